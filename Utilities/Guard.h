// Scope guards for the records and locks of the libraries.
//
// The rule: a record that crosses a module's interface stays a plain record
// handed over as a T** handle, which the callee may free and clear (a
// commit, an abort, a failure that discards it).  Inside a module the code
// that owns such a record, or takes a lock, holds it in a guard, so that
// every way out of the scope releases it: ScopedHandle for records,
// ProcessLockGuard for the process-wide lock, CvGuard (Cv.h) for a Cv,
// ScopedDescriptor for a file descriptor.
#pragma once

#include "Thread.h"

#include <cerrno>
#include <unistd.h>

// Owns a T* and hands it to Release(T**) at the end of the scope unless it
// is null by then: a call given handle() that consumed the record (a
// commit) leaves nothing to release.
template <typename T, auto Release> class ScopedHandle {
public:
    ScopedHandle() = default;
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    // The caller's variable as the interface takes it.
    T** handle() { return &pointer_; }
    T* get() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

    // Hands the record over to the caller, who releases it from now on.
    T* release()
    {
        T* pointer = pointer_;
        pointer_ = nullptr;
        return pointer;
    }

    // Releases the record now.
    void reset()
    {
        if (pointer_ != nullptr)
            Release(&pointer_);
        pointer_ = nullptr;
    }

private:
    T* pointer_ = nullptr;
};

// Thread_ProcessLock for a scope.
class ProcessLockGuard {
public:
    ProcessLockGuard() { Thread_ProcessLock(); }
    ~ProcessLockGuard() { Thread_ProcessUnlock(); }
    ProcessLockGuard(const ProcessLockGuard&) = delete;
    ProcessLockGuard& operator=(const ProcessLockGuard&) = delete;
};

// A file descriptor (or -1) closed at the end of the scope, errno kept.
struct ScopedDescriptor {
    explicit ScopedDescriptor(int descriptor) : fd(descriptor) {}
    ~ScopedDescriptor()
    {
        if (fd >= 0) {
            int saved = errno;
            close(fd);
            errno = saved;
        }
    }
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
    int fd;
};
