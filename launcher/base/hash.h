// The two checksums of the system: SHA-256 (the platform's, see platform/sha256.h) and
// CRC-32 with the IEEE polynomial of zip and PNG (through libdeflate). Both stream: feed
// any number of blocks, then read the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "launcher/base/digest.h"
#include "platform/sha256.h"

namespace lum {

// A streaming SHA-256; its digest is a Digest32.
using Sha256 = platform::Sha256;
static_assert(std::is_same_v<Sha256::Digest, Digest32>);

// The SHA-256 of one buffer.
Digest32 sha256Of(std::span<const std::byte> data);

// Continues a CRC-32 over `data`; start with crc 0.
uint32_t crc32Update(uint32_t crc, std::span<const std::byte> data);

}  // namespace lum
