// Store files: made under a fresh store name once complete, opened and
// locked, deleted and handed on; store names; and the flushes that put
// files and directory entries on disk.
#include "Store.h"

#include "Cv.h"
#include "ErrMsg.h"
#include "FLock.h"
#include "Str.h"
#include "TestHook.h"
#include "Thread.h"
#include "Vm.h"
#include "Wake.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// The channel of a store file.
struct StoreFile {
    char* path;
    char* extension; // set only while the file is being created
    int fd;
    int links;    // its names when Store_OpenFile opened it
    bool unnamed; // made without a name (Store_CreateUnnamedFile), not yet given one
};

namespace {

const char storeAlphabet[] = "ABCDEFGHJKMNPRSTUVWXYZ0123456789";
enum { COUNTER_MASK = 8191 };

// The seconds of the next store name and its counter, as (seconds << 13) |
// counter: a name is the clock's next value, so that the names of one process
// sort in the order they were made.  A counter that wraps within a second
// carries into the next one (names a little ahead of the clock), and the
// seconds follow the clock when it is ahead.
enum { COUNTER_BITS = 13 };
std::atomic<unsigned long long> nameClock{0};
std::atomic<pid_t> nameOwner{0}; // the process that set the clock going
std::atomic<bool> diskFlush{true};
TestHook<StoreSyncFn> syncData{fdatasync};
TestHook<StoreSyncFn> syncEntries{fsync};

// The store lock, made on first use (Store_Init makes it at start-up).
Cv** lockOfStore()
{
    static Cv* lock = [] {
        Cv* made = nullptr;
        Cv_Create(&made);
        return made;
    }();
    return &lock;
}

int failDirectory(const char* service, const char* text, const char* path)
{
    RtlErr(service, text);
    ErrMsg_PostParameter("Directory name", path);
    return -1;
}

int failRename(const char* text, const char* source, const char* targetName, const char* target)
{
    RtlErr("rename", text);
    ErrMsg_PostParameter("Source filename", source);
    ErrMsg_PostParameter(targetName, target);
    return -1;
}

// Sets the name clock of this process going at counter (now's seconds).
void startNameClock(unsigned counter)
{
    auto seconds = static_cast<unsigned long long>(time(nullptr));
    nameClock.store((seconds << COUNTER_BITS) | (counter & COUNTER_MASK), std::memory_order_relaxed);
    nameOwner.store(Thread_ProcessId(), std::memory_order_relaxed);
}

// The next store name of this process; counts each wrap of the counter to
// 0 in *wraps.
void nextName(char* output, int* wraps)
{
    // Each process starts its counter at a random point, so that processes
    // (forked ones included) do not walk the same sequence of names.
    if (nameOwner.load(std::memory_order_relaxed) != Thread_ProcessId()) {
        unsigned seed = 0;
        if (getrandom(&seed, sizeof seed, 0) != sizeof seed)
            seed = 0;
        startNameClock(seed);
    }
    auto floor = static_cast<unsigned long long>(time(nullptr)) << COUNTER_BITS;
    unsigned long long value = nameClock.load(std::memory_order_relaxed);
    unsigned long long next = 0;
    do {
        next = value + 1;
        if (next < floor)
            next = floor | (next & COUNTER_MASK);
    } while (!nameClock.compare_exchange_weak(value, next, std::memory_order_relaxed));
    unsigned counter = static_cast<unsigned>(next & COUNTER_MASK);
    if (counter == 0)
        (*wraps)++;
    Store_FormatName(static_cast<time_t>(next >> COUNTER_BITS), counter, output);
}

int closeRetrying(int fd)
{
    // Linux releases the descriptor even when close reports EINTR.
    int r = close(fd);
    return r != 0 && errno == EINTR ? 0 : r;
}

// Descriptors of deleted files are closed by a thread of the store's own:
// the close of a deleted file's last descriptor gives its blocks back,
// which on a file system that discards freed blocks at once waits for the
// disk.  The deleter goes on at once (the file's name is gone already);
// beyond CLOSER_QUEUE waiting descriptors, or without the thread, it closes
// the file itself.
enum { CLOSER_QUEUE = 64 };

struct Closer {
    std::mutex lock;
    std::condition_variable ready;
    std::vector<int> waiting;
    bool started = false;
};

// Never destroyed: the thread runs until the process ends.  A fork waits
// for the lock, and the child, which has no such thread, starts with a
// closer of its own (the inherited one's waiting descriptors closed).
Closer* closerNow = nullptr;

Closer& closer()
{
    static std::once_flag once;
    std::call_once(once, [] {
        closerNow = new Closer;
        pthread_atfork([] { closerNow->lock.lock(); }, [] { closerNow->lock.unlock(); },
                       [] {
                           for (int inherited : closerNow->waiting)
                               close(inherited);
                           closerNow = new Closer; // the old one's state is its parent's
                       });
    });
    return *closerNow;
}

void closeWaiting(void* argument)
{
    Closer& c = *static_cast<Closer*>(argument);
    std::vector<int> taken;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(c.lock);
            c.ready.wait(guard, [&c] { return !c.waiting.empty(); });
            taken.swap(c.waiting);
        }
        for (int fd : taken)
            closeRetrying(fd); // the file is gone: nothing to report
        taken.clear();
    }
}

void closeDeleted(int fd)
{
    Closer& c = closer();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        if (!c.started) {
            c.started = Thread_Detach(closeWaiting, &c) == 1;
            if (!c.started)
                ErrMsg_Clear();
        }
        if (c.started && c.waiting.size() < CLOSER_QUEUE) {
            c.waiting.push_back(fd);
            c.ready.notify_one();
            return;
        }
    }
    closeRetrying(fd);
}

int storeWrite(IoChannel channel, const char* data, int n)
{
    auto* f = static_cast<StoreFile*>(channel);
    for (;;) {
        ssize_t r = write(f->fd, data, static_cast<size_t>(n));
        if (r >= 0)
            return static_cast<int>(r);
        if (errno != EINTR)
            return RtlErrFile("write", "Can't write file", f->path);
    }
}

int storeRead(IoChannel channel, char* buffer, int n)
{
    auto* f = static_cast<StoreFile*>(channel);
    for (;;) {
        ssize_t r = read(f->fd, buffer, static_cast<size_t>(n));
        if (r >= 0)
            return static_cast<int>(r);
        if (errno != EINTR)
            return RtlErrFile("read", "Can't read file", f->path);
    }
}

int storeRewind(IoChannel channel)
{
    auto* f = static_cast<StoreFile*>(channel);
    if (lseek(f->fd, 0, SEEK_SET) < 0)
        return RtlErrFile("lseek", "Can't rewind file", f->path);
    return 0;
}

void openHandle(const std::string& path, const char* extension, int fd, BufIo** handle)
{
    auto* f = static_cast<StoreFile*>(Vm_Alloc(sizeof(StoreFile)));
    f->path = Str_Alloc(path.c_str());
    f->extension = extension != nullptr ? Str_Alloc(extension) : nullptr;
    f->fd = fd;
    f->links = 1;
    f->unnamed = false;
    BufIo_Open(f, storeWrite, storeRead, storeRewind, nullptr, handle);
}

void freeStoreFile(StoreFile** f)
{
    Str_Free(&(*f)->path);
    Str_Free(&(*f)->extension);
    Vm_Free(f);
}

// Flushes the handle's buffer and frees the handle; the channel stays.
StoreFile* releaseHandle(BufIo** handle, int* result)
{
    auto* f = static_cast<StoreFile*>(BufIo_IoChannel(handle));
    if (BufIo_Close(handle) < 0)
        *result = -1;
    return f;
}

std::string directoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Called when the counter has wrapped twice within one call: every name of
// the current second is taken in that directory.  Names of the next second
// differ, so wait for it and go on; give up only after several seconds.
bool namesExhausted(int* wraps, time_t started)
{
    if (time(nullptr) - started >= 10)
        return true;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    usleep(static_cast<useconds_t>(1000000 - now.tv_nsec / 1000));
    *wraps = 0;
    return false;
}

// How placeUnderFreshName gives the file its name.
enum Placing {
    PLACE_RENAME,     // source renamed (where it can't be, linked and its old name removed)
    PLACE_MOVE,       // source renamed (where it can't be, linked: its old name stays)
    PLACE_DESCRIPTOR, // source is "/proc/self/fd/N" of a file without a name
};

// Gives the file source a fresh store name + "." + extension in directory,
// never replacing an existing file.  The new name in *published; *linked
// (PLACE_MOVE only) tells whether source kept its name.
int placeUnderFreshName(const char* source, const std::string& directory, const char* extension, Placing how,
                        std::string* published, bool* linked = nullptr)
{
    std::string target, last;
    int wraps = 0;
    time_t started = time(nullptr);
    for (;;) {
        char name[16];
        nextName(name, &wraps);
        if (wraps >= 2 && namesExhausted(&wraps, started)) {
            errno = EEXIST;
            return failRename("Too many attempts to rename file", source, "Last name tried", last.c_str());
        }
        target = directory + "/" + name + "." + extension;
        last = target;
        int r;
        if (how == PLACE_DESCRIPTOR) {
            r = linkat(AT_FDCWD, source, AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW);
        } else {
            r = renameat2(AT_FDCWD, source, AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
            if (r != 0 && errno == EINVAL) {
                // A file system without the no-replace rename: link, and
                // (for a created file) unlink.
                r = link(source, target.c_str());
                if (r == 0 && how == PLACE_MOVE)
                    *linked = true;
                else if (r == 0 && unlink(source) != 0)
                    return RtlErrFile("remove", "Can't delete file", source);
            }
        }
        if (r == 0)
            break;
        if (errno != EEXIST && (errno != EACCES || how != PLACE_RENAME))
            return failRename("Can't rename file", source, "Target filename", target.c_str());
    }
    *published = target.substr(directory.size() + 1);
    return 0;
}

// A file linked into a directory while held is told to the directory's
// watches in other processes by a close there after it was let go; its
// own descriptor's close is not told there (it was opened by another name,
// or by none), so a descriptor opened by the new name is closed after.
// The descriptor, or -1 (the watches then see it at their next look).
int openToTell(const std::string& path)
{
    return open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
}

// Moves a closed ".tmp" file to a fresh store name + "." + extension,
// never replacing an existing file.
int renameCreated(const char* source, const char* extension, std::string* published)
{
    std::string directory = directoryOf(source);
    if (placeUnderFreshName(source, directory, extension, PLACE_RENAME, published) < 0)
        return -1;
    return Store_FlushDirectory(directory.c_str());
}

// Flushes of one directory's entries, shared by the writers that wait for
// one at the same time: a writer joins after its own change (a rename or a
// new name) and returns when a flush that began after it joined has ended,
// with that flush's outcome.  One flush runs at a time per directory; the
// writers that join while it runs are covered together by the next one.
struct FlushOutcome {
    const char* service = nullptr; // the failed call, or null
    int error = 0;
};

struct FlushWaiter {
    bool done = false;
    FlushOutcome outcome;
};

struct DirectoryFlush {
    std::condition_variable finished;
    std::vector<FlushWaiter*> waiting; // joined, not yet covered by a flush
    bool running = false;
    int users = 0; // writers inside; the entry goes with the last
};

struct DirectoryFlushes {
    std::mutex lock;
    std::unordered_map<std::string, DirectoryFlush> byPath;
};

// Never destroyed: detached threads may still flush while the process
// exits.
DirectoryFlushes& directoryFlushes()
{
    static auto* flushes = new DirectoryFlushes;
    return *flushes;
}

FlushOutcome syncDirectory(const char* path)
{
    FlushOutcome outcome;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        outcome.service = "open";
        outcome.error = errno;
        return outcome;
    }
    if (syncEntries(fd) != 0) {
        outcome.service = "fsync";
        outcome.error = errno;
    }
    close(fd);
    return outcome;
}

} // namespace

int Store_Init()
{
    return *lockOfStore() != nullptr ? 0 : -1;
}

std::string Store_JoinPath(const char* directory, const char* name)
{
    return std::string(directory) + "/" + name;
}

void Store_FormatName(time_t now, unsigned counter, char* output)
{
    unsigned long t = static_cast<unsigned long>(now);
    unsigned index[8] = {
        static_cast<unsigned>(t >> 22),
        static_cast<unsigned>(t >> 17),
        static_cast<unsigned>(t >> 12),
        static_cast<unsigned>(t >> 7),
        static_cast<unsigned>(t >> 2),
        static_cast<unsigned>(((t & 3) << 3) | ((counter >> 10) & 7)),
        counter >> 5,
        counter,
    };
    for (int i = 0; i < 8; i++)
        output[i] = storeAlphabet[index[i] & 31];
    output[8] = '\0';
}

int Store_ReadName(const char* name, unsigned long long* bits)
{
    unsigned long long k = 0;
    for (int i = 0; i < 8; i++) {
        const char* at = name[i] != '\0' ? std::strchr(storeAlphabet, name[i]) : nullptr;
        if (at == nullptr)
            return 0;
        k = k << 5 | static_cast<unsigned long long>(at - storeAlphabet);
    }
    *bits = k;
    return 1;
}

void Store_SetNameCounter(unsigned counter)
{
    startNameClock(counter);
}

void Store_SetDiskFlush(int flush)
{
    diskFlush.store(flush != 0, std::memory_order_relaxed);
}

void Store_SetSyncHooks(StoreSyncFn fileData, StoreSyncFn directory)
{
    syncData.set(fileData);
    syncEntries.set(directory);
}

int Store_FlushFile(int descriptor, const char* path)
{
    if (!diskFlush.load(std::memory_order_relaxed) || syncData(descriptor) == 0)
        return 0;
    return RtlErrFile("fdatasync", "Can't flush file to disk", path);
}

int Store_FlushDirectory(const char* path)
{
    if (!diskFlush.load(std::memory_order_relaxed))
        return 0;
    DirectoryFlushes& all = directoryFlushes();
    std::unique_lock<std::mutex> guard(all.lock);
    DirectoryFlush& d = all.byPath[path];
    d.users++;
    FlushWaiter me;
    d.waiting.push_back(&me);
    while (!me.done) {
        if (d.running) {
            d.finished.wait(guard);
            continue;
        }
        // Lead the next flush: it covers every writer waiting now, each of
        // whose changes was made before it joined, so before the flush.
        d.running = true;
        std::vector<FlushWaiter*> covered;
        covered.swap(d.waiting);
        guard.unlock();
        FlushOutcome outcome = syncDirectory(path);
        guard.lock();
        for (FlushWaiter* w : covered) {
            w->outcome = outcome;
            w->done = true;
        }
        d.running = false;
        d.finished.notify_all();
    }
    if (--d.users == 0)
        all.byPath.erase(path);
    guard.unlock();
    if (me.outcome.service == nullptr)
        return 0;
    // Posted by each writer the failed flush covered, in its own thread.
    errno = me.outcome.error;
    return failDirectory(me.outcome.service, "Can't flush directory to disk", path);
}

int Store_FlushWaiters(const char* path)
{
    DirectoryFlushes& all = directoryFlushes();
    std::lock_guard<std::mutex> guard(all.lock);
    auto found = all.byPath.find(path);
    return found == all.byPath.end() ? 0 : static_cast<int>(found->second.waiting.size());
}

int Store_CreateFile(const char* directory, const char* extension, BufIo** handle)
{
    *handle = nullptr;
    std::string path, last;
    int wraps = 0;
    time_t started = time(nullptr);
    int fd = -1;
    bool madeDirectory = false;
    while (fd < 0) {
        char name[16];
        nextName(name, &wraps);
        if (wraps >= 2 && namesExhausted(&wraps, started)) {
            errno = EEXIST;
            RtlErr("open", "Too many attempts to create file");
            ErrMsg_PostParameter("Last name tried", last.c_str());
            return -1;
        }
        path = Store_JoinPath(directory, name) + ".tmp";
        last = path;
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Held from the moment it exists: a cleaner that took it in that
            // instant (and may have removed it) leaves it to the next name.
            int held = FLock_LockNamed(path.c_str(), fd, 0);
            if (held == 1)
                break;
            if (held < 0) {
                ErrMsg_PostMessage("Can't lock newly-created file");
                ErrMsg_PostParameter("Filename", path.c_str());
                if (unlink(path.c_str()) != 0)
                    RtlErrFile("remove", "Can't delete newly-created file", path.c_str());
                close(fd);
                return -1;
            }
            close(fd);
            fd = -1;
            continue;
        }
        if (errno == EEXIST)
            continue;
        if (errno == ENOENT && !madeDirectory) {
            // The directory is missing, or another process has just made
            // it after this open failed: make it if need be, then try again.
            madeDirectory = true;
            if (Store_FindDirectory(directory) == 0 && Store_CreateDirectory(directory) < 0)
                return -1;
            continue;
        }
        return RtlErrFile("open", "Can't create file", path.c_str());
    }
    openHandle(path, extension != nullptr ? extension : "", fd, handle);
    return 0;
}

int Store_CreateUnnamedFile(const char* directory, const char* extension, BufIo** handle)
{
    *handle = nullptr;
    // The name is given through the descriptor's entry under /proc.
    static const bool possible = access("/proc/self/fd", X_OK) == 0;
    bool madeDirectory = false;
    while (possible) {
        int fd = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 && errno == ENOENT && !madeDirectory) {
            madeDirectory = true;
            if (Store_FindDirectory(directory) == 0 && Store_CreateDirectory(directory) < 0)
                return -1;
            continue;
        }
        if (fd < 0 && (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL))
            break; // a kernel or file system without it
        if (fd < 0)
            return RtlErrFile("open", "Can't create file", directory);
        // Its path in messages: the directory and a name it never has.
        char name[16];
        int wraps = 0;
        nextName(name, &wraps);
        std::string path = Store_JoinPath(directory, name) + ".tmp";
        // Held before it has a name, so that it is held from the moment
        // it has one until it is on disk.
        if (FLock_Lock(path.c_str(), fd, 0) != 1) {
            ErrMsg_PostMessage("Can't lock newly-created file");
            ErrMsg_PostParameter("Filename", path.c_str());
            close(fd);
            return -1;
        }
        openHandle(path, extension != nullptr ? extension : "", fd, handle);
        static_cast<StoreFile*>(BufIo_IoChannel(handle))->unnamed = true;
        return 0;
    }
    return Store_CreateFile(directory, extension, handle);
}

int Store_OpenFile(const char* directory, const char* file, BufIo** handle)
{
    *handle = nullptr;
    std::string path = Store_JoinPath(directory, file);
    CvGuard guard(lockOfStore());
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM || errno == EISDIR ||
            errno == ELOOP)
            return 0;
        return RtlErrFile("open", "Can't open file", path.c_str());
    }
    int r = FLock_Lock(path.c_str(), fd, 0);
    struct stat st {};
    if (r == 1) {
        // A file its last holder deleted, or handed on to another directory
        // (Store_MoveFile), while we were opening it is no longer here.
        struct stat named {};
        if (fstat(fd, &st) != 0)
            r = RtlErrFile("fstat", "Can't open file", path.c_str());
        else if (st.st_nlink == 0)
            r = 0;
        else if (stat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev)
            r = 0;
    }
    if (r != 1) {
        close(fd);
        return r;
    }
    openHandle(path, nullptr, fd, handle);
    static_cast<StoreFile*>(BufIo_IoChannel(handle))->links = static_cast<int>(st.st_nlink);
    return 1;
}

int Store_CloseFile(BufIo** handle)
{
    if (*handle == nullptr)
        return 0;
    int result = 0;
    StoreFile* f = releaseHandle(handle, &result);
    bool created = f->extension != nullptr;
    if (created && result == 0 && Store_FlushFile(f->fd, f->path) < 0)
        result = -1;
    // Renamed (or, without a name, linked) while still held, so that no
    // instant shows a ".tmp" file that nobody holds while its writer lives.
    // An incomplete file keeps its ".tmp" name, for the clean-up; one
    // without a name goes with its close.
    std::string published;
    int there = -1;
    if (created && result == 0 && f->unnamed) {
        std::string directory = directoryOf(f->path);
        std::string self = "/proc/self/fd/" + std::to_string(f->fd);
        result = placeUnderFreshName(self.c_str(), directory, f->extension, PLACE_DESCRIPTOR, &published);
        if (result == 0)
            result = Store_FlushDirectory(directory.c_str());
        if (result == 0)
            there = openToTell(Store_JoinPath(directory.c_str(), published.c_str()));
    } else if (created && result == 0) {
        result = renameCreated(f->path, f->extension, &published);
    }
    if (created && result == 0) {
        // In its place: nothing can be lost now, and the file must not be
        // reported as failed.  The lock is let go before the close: the
        // close is told to directory watches before the kernel drops the
        // locks of the open file, and a watcher in another process that
        // found the file still held at its close would wait for it in vain.
        FLock_Unlock(f->path, f->fd);
        close(f->fd);
        if (there >= 0)
            close(there);
        // Free for its taker now: whoever waits for it is woken.
        Wake_Published(directoryOf(f->path).c_str(), published.c_str());
    } else {
        if (FLock_Unlock(f->path, f->fd) < 0)
            result = -1;
        if (closeRetrying(f->fd) != 0)
            result = RtlErrFile("close", "Can't close file", f->path);
    }
    freeStoreFile(&f);
    return result;
}

int Store_DeleteFile(BufIo** handle)
{
    if (*handle == nullptr)
        return 0;
    int result = 0;
    StoreFile* f = releaseHandle(handle, &result);
    {
        // Unlinked while still locked: whoever locks it next sees no link.
        CvGuard guard(lockOfStore());
        if (!f->unnamed && unlink(f->path) != 0)
            result = RtlErrFile("remove", "Can't delete file", f->path);
    }
    // One never named (a transaction abandoned) goes with this call: no
    // trace of it may outlive its writer's end.
    if (result == 0 && !f->unnamed)
        closeDeleted(f->fd);
    else if (closeRetrying(f->fd) != 0)
        RtlErrFile("close", "Can't close file", f->path);
    freeStoreFile(&f);
    return result;
}

int Store_MoveFile(BufIo** handle, const char* directory, const char* extension)
{
    auto* f = static_cast<StoreFile*>(BufIo_IoChannel(handle));
    // Renamed while held: the file has one name at every instant, so that
    // a stop at any point leaves it here or there, never in both for two
    // takers to find.  An opener by the old name that locks it after it is
    // let go finds that name gone.
    std::string published;
    bool linked = false;
    if (placeUnderFreshName(f->path, directory, extension, PLACE_MOVE, &published, &linked) < 0)
        return -1;
    std::string target = Store_JoinPath(directory, published.c_str());
    int result = 0;
    if (Store_FlushDirectory(directory) < 0) {
        // Not known to be on disk there: the file keeps only its old name.
        if (linked ? unlink(target.c_str()) == 0
                   : renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, f->path, RENAME_NOREPLACE) == 0)
            return -1;
        RtlErrFile(linked ? "remove" : "rename", "Can't take back file", target.c_str());
        if (linked)
            return -1;
        result = -1; // it stays handed on
    }
    int there = openToTell(target);
    std::string source = directoryOf(f->path);
    f = releaseHandle(handle, &result);
    {
        // Linked (where the rename can't be made), its old name goes while
        // it is still locked, under the lock that Store_OpenFile takes:
        // whoever opened it by that name finds it gone.  Unlocked before
        // the close, as Store_CloseFile does.
        CvGuard guard(lockOfStore());
        if (linked && unlink(f->path) != 0)
            result = RtlErrFile("remove", "Can't delete file", f->path);
        FLock_Unlock(f->path, f->fd);
        close(f->fd);
    }
    if (there >= 0)
        close(there);
    Wake_Published(directory, published.c_str());
    // The old name's removal on disk too before the caller counts its input
    // gone: a stop of the system after this finds it in one place.
    if (Store_FlushDirectory(source.c_str()) < 0)
        result = -1;
    freeStoreFile(&f);
    return result;
}

int Store_FileLinks(BufIo** handle)
{
    return static_cast<StoreFile*>(BufIo_IoChannel(handle))->links;
}

int Store_ReadAt(BufIo** handle, long long offset, char* buffer, int n)
{
    auto* f = static_cast<StoreFile*>(BufIo_IoChannel(handle));
    int done = 0;
    while (done < n) {
        ssize_t r = pread(f->fd, buffer + done, static_cast<size_t>(n - done), static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return RtlErrFile("read", "Can't read file", f->path);
        if (r == 0)
            break;
        done += static_cast<int>(r);
    }
    return done;
}

int Store_SyncAll(BufIo** handle)
{
    auto* f = static_cast<StoreFile*>(BufIo_IoChannel(handle));
    if (!diskFlush.load(std::memory_order_relaxed) || syncfs(f->fd) == 0)
        return 0;
    return RtlErrFile("syncfs", "Can't flush file to disk", f->path);
}

const char* Store_FilePath(BufIo** handle)
{
    return static_cast<StoreFile*>(BufIo_IoChannel(handle))->path;
}
