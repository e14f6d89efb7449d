// How the platform spells paths: whether drive letters, UNC names and backslashes make
// a path absolute. A constant, so the logic's path helpers need no platform test of
// their own.
#pragma once

namespace lum::platform {

#if defined(_WIN32)
inline constexpr bool kWindowsPaths = true;
#else
inline constexpr bool kWindowsPaths = false;
#endif

}  // namespace lum::platform
