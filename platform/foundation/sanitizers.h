#pragma once

// ORVANE_SANITIZED is defined when the address or the thread sanitizer is built in (g++ and clang
// say so differently). Such a build keeps its own allocator and its own large mappings, so what
// depends on a limited address space does not hold there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANE_SANITIZED 1
#endif
#endif
