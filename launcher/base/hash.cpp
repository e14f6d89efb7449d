/*
 * Thin wrappers: SHA-256 of one whole buffer, and a CRC-32 step whose result seeds the next call.
 */
#include "launcher/base/hash.h"

#include <libdeflate.h>

namespace lum {

Digest32 sha256Of(std::span<const std::byte> data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

uint32_t crc32Update(uint32_t crc, std::span<const std::byte> data) {
  return libdeflate_crc32(crc, data.data(), data.size());
}

}  // namespace lum
