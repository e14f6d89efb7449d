// SHA-256 through OpenSSL's EVP interface, which uses the CPU's SHA instructions.
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace lum::platform {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {
void startDigest(EVP_MD_CTX* ctx) {
  // Fails only when OpenSSL itself is broken (no memory for a context of fixed size):
  // there is no way to hash on, so stop rather than report wrong digests.
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
}
}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) std::abort();
  startDigest(state_->ctx);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) std::abort();
}

Sha256::Digest Sha256::finish() {
  Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &length) != 1 || length != out.size()) {
    std::abort();
  }
  startDigest(state_->ctx);
  return out;
}

}  // namespace lum::platform
