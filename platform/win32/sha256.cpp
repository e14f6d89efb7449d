// SHA-256 through the system's BCrypt (CNG), which uses the CPU's SHA instructions where
// there are any. One algorithm provider for the process; one hash object per Sha256.
#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <limits>

namespace lum::platform {

namespace {

BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    // Fails only when the system's cryptography is broken: there is no way to hash on.
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) std::abort();
    return h;
  }();
  return provider;
}

BCRYPT_HASH_HANDLE newHash() {
  BCRYPT_HASH_HANDLE h = nullptr;
  if (BCryptCreateHash(sha256Provider(), &h, nullptr, 0, nullptr, 0, 0) < 0) std::abort();
  return h;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->hash = newHash(); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> data) {
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), std::numeric_limits<ULONG>::max());
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data()));
    if (BCryptHashData(state_->hash, bytes, static_cast<ULONG>(n), 0) < 0) std::abort();
    data = data.subspan(n);
  }
}

Sha256::Digest Sha256::finish() {
  Digest out{};
  if (BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0) < 0) {
    std::abort();
  }
  // A finished hash object cannot take more data: start a new one.
  BCryptDestroyHash(state_->hash);
  state_->hash = newHash();
  return out;
}

}  // namespace lum::platform
