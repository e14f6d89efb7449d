#pragma once
// The SHA-256 of some bytes as a manifest writes it: 64 lower-case hex digits.

#include <span>
#include <string>
#include <string_view>

#include "launcher/base/digest.h"
#include "launcher/base/hash.h"

namespace lum::test {

inline std::string sha256Hex(std::string_view data) {
  return hexLower(sha256Of(std::as_bytes(std::span(data.data(), data.size()))));
}

}  // namespace lum::test
