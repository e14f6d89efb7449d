// Checks shared by the fuzz targets. A broken promise aborts, which libFuzzer reports as a
// crash with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace lum::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether `relative`, joined to some folder, names something strictly below that folder
// on both Linux and Windows: no absolute start, no drive or stream colon, and no walk
// above the folder through "..", with either slash counting as a separator. Written
// without the launcher's own path helpers so that a fault there cannot hide here.
inline bool staysBelowRoot(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.front() == '\\') return false;
  if (relative.find(':') != std::string_view::npos) return false;
  if (relative.find('\0') != std::string_view::npos) return false;
  long depth = 0;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return depth > 0;
}

// Every "/"-separated component is non-empty and neither "." nor "..".
inline bool cleanComponents(std::string_view path) {
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace lum::fuzz
