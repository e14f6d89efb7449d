// Digest values and their hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lum {

// A SHA-256 digest.
using Digest32 = std::array<uint8_t, 32>;

// Lower-case hexadecimal text of `bytes`.
std::string hexLower(std::span<const uint8_t> bytes);

// Decodes hexadecimal text of either case into bytes; no value on an odd length or a
// character that is not a hex digit.
std::optional<std::string> hexDecode(std::string_view text);

}  // namespace lum
