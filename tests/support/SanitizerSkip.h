// The one sanctioned way for a test case to skip: in a thread-sanitizer
// build, where the sanitizer itself stands in the way of what the case
// checks (it reports the fault first and ends the process its own way).
// CTest counts a skip that carries the mark as skipped and fails every
// other skip (tests/CMakeLists.txt), so that no case passes by not checking.
#pragma once

#include <gtest/gtest.h>

#define QLM_SANITIZER_SKIP_MARK "[ SANITIZER SKIP ] "

#if defined(__SANITIZE_THREAD__)
#define QLM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QLM_THREAD_SANITIZER 1
#endif
#endif

#if defined(QLM_THREAD_SANITIZER)
#define QLM_SKIP_UNDER_THREAD_SANITIZER(reason) GTEST_SKIP() << QLM_SANITIZER_SKIP_MARK << reason
#else
#define QLM_SKIP_UNDER_THREAD_SANITIZER(reason) static_cast<void>(0)
#endif
