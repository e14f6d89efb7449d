// What both platforms' shared blocks agree on: the local names allowed and the byte order
// of the words. For the implementations in posix/ and win32/ only.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

namespace lum::platform {

// Letters, digits, '.', '_' and '-', at most 200 of them (room for the platform's
// prefix below every limit on names), not "." or "..".
inline bool validSharedBlockName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return name != "." && name != "..";
}

// A word as the block stores it (little-endian), and back.
inline uint32_t littleEndian(uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace lum::platform
