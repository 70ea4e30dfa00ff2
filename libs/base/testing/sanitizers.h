// Whether this build runs under a sanitizer, for tests whose bounds depend on
// it: shadow memory needs a huge address space, and every instrumented memory
// access makes code several times slower, so real-time bounds scale by
// kSanitizerTimeScale (part of TimeScale(), libs/base/testing/time_scale.h).
#pragma once

namespace base::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A time bound measured on a plain build, times this, holds under a sanitizer.
inline constexpr int kSanitizerTimeScale = kSanitized ? 10 : 1;

}  // namespace base::testing
