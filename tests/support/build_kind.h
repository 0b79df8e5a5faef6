#pragma once
// What the build does to the timings and memory figures a few tests check.

namespace morvanta::testing {

// True in a build with the thread checker, which runs code many times slower and keeps shadow
// memory for every byte a program touches, so that timings and resident sizes of its processes
// are far above those of a normal build.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadChecked = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadChecked = true;
#else
inline constexpr bool kThreadChecked = false;
#endif
#else
inline constexpr bool kThreadChecked = false;
#endif

}  // namespace morvanta::testing
