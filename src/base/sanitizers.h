#pragma once
// Whether this build runs under ThreadSanitizer, for the few places whose
// ground the sanitizer itself changes (it runs a thread of its own).

#if defined(__SANITIZE_THREAD__)
#define KV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KV_THREAD_SANITIZER 1
#endif
#endif

namespace kv {

#ifdef KV_THREAD_SANITIZER
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace kv
