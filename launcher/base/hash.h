// The two checksums of the system: SHA-256 (OpenSSL's EVP interface on Linux, which uses
// the CPU's SHA instructions; the system's BCrypt on Windows) and CRC-32 with the IEEE
// polynomial of zip and PNG (through libdeflate). Both stream: feed any number of
// blocks, then read the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "launcher/base/digest.h"

namespace lum {

// A streaming SHA-256. Not copyable; one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::byte> data);
  void update(std::span<const uint8_t> data);
  // The digest of everything fed so far; the hash starts afresh afterwards.
  Digest32 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 of one buffer.
Digest32 sha256Of(std::span<const std::byte> data);

// Continues a CRC-32 over `data`; start with crc 0.
uint32_t crc32Update(uint32_t crc, std::span<const std::byte> data);

}  // namespace lum
