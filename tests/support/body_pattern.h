// The deterministic bytes the fault server sends (tests/servers/fault_server.py): byte i
// is (j * 7 + j / 251 + seed) & 255 with j = i % 65521. Not periodic in any power of two,
// so a block that lands at a wrong offset shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lum::test {

inline std::string patternBytes(size_t n, unsigned seed = 0) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    size_t j = i % 65521;
    out[i] = static_cast<char>((j * 7 + j / 251 + seed) & 255);
  }
  return out;
}

}  // namespace lum::test
