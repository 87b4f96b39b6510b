// What test cases may do differently in a sanitizer build.
//
// QLM_SKIP_UNDER_THREAD_SANITIZER(reason) is the one sanctioned way for a
// case to skip: in a thread-sanitizer build, where the sanitizer itself
// stands in the way of what the case checks (it reports the fault first and
// ends the process its own way).  The test programs' main (TestMain.cpp)
// lets a skip that carries the mark through and fails every other skip, so
// that no case passes by not checking.
//
// QLM_SANITIZED_SIZE(normal, sanitized): a case whose point is size or
// depth, not threads, may use a smaller size where every allocation costs
// many times its normal price; the normal build still runs it whole.
#pragma once

#include <gtest/gtest.h>

#define QLM_SANITIZER_SKIP_MARK "[ SANITIZER SKIP ] "

#if defined(__SANITIZE_ADDRESS__)
#define QLM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QLM_ADDRESS_SANITIZER 1
#endif
#endif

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

#if defined(QLM_THREAD_SANITIZER) || defined(QLM_ADDRESS_SANITIZER)
#define QLM_SANITIZED_SIZE(normal, sanitized) (sanitized)
#else
#define QLM_SANITIZED_SIZE(normal, sanitized) (normal)
#endif
