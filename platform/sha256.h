// SHA-256 as the platform's cryptography computes it: OpenSSL's EVP interface on Linux,
// the system's BCrypt (CNG) on Windows; both use the CPU's SHA instructions where there
// are any. It streams: feed any number of blocks, then read the digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace lum::platform {

// A streaming SHA-256. Not copyable; one thread at a time. A failure of the platform's
// cryptography (it has none but running out of memory for a context of fixed size) ends
// the process: there is no way to hash on, and a wrong digest must never come out.
class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::byte> data);
  void update(std::span<const uint8_t> data) { update(std::as_bytes(data)); }
  // The digest of everything fed so far; the hash starts afresh afterwards.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lum::platform
