// The token bucket of platform/http.h.
#include <algorithm>

#include "platform/http.h"

namespace lum::platform {

void TransferRate::setLimit(uint64_t bytesPerSecond) {
  std::lock_guard lock(mu_);
  // Setting the same limit again leaves the bucket as it is.
  if (bytesPerSecond == limit_) return;
  limit_ = bytesPerSecond;
  // A new limit starts from an empty bucket: the old one's savings do not carry over.
  tokens_ = 0;
  // Time before the change must not earn tokens at the new rate.
  refilled_ = Clock::now();
}

uint64_t TransferRate::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

// Releasing starts from an empty bucket, so the time spent held earns nothing.
void TransferRate::setHeld(bool held) {
  std::lock_guard lock(mu_);
  if (held_ && !held) {
    tokens_ = 0;
    refilled_ = Clock::now();
  }
  held_ = held;
}

bool TransferRate::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// The caller holds `mu_`. A `now` no later than the last refill adds nothing, and savings stop at
// `kBurst` seconds of the limit.
void TransferRate::refill(Clock::time_point now) const {
  if (now <= refilled_) return;
  double seconds = std::chrono::duration<double>(now - refilled_).count();
  double burst = static_cast<double>(limit_) * kBurst;
  tokens_ = std::min(burst, tokens_ + seconds * static_cast<double>(limit_));
  refilled_ = now;
}

// One token is enough to grant the whole request, and the balance may go negative: at 1000 bytes
// per second, 1 token less 500 bytes leaves -499.
bool TransferRate::take(size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (held_) return false;
  if (limit_ == 0) return true;
  refill(now);
  if (tokens_ <= 0) return false;
  tokens_ -= static_cast<double>(bytes);
  return true;
}

std::chrono::milliseconds TransferRate::untilAvailable(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (held_) return std::chrono::seconds(1);
  if (limit_ == 0) return {};
  refill(now);
  if (tokens_ > 0) return {};
  // The time until the balance is one token: from -499 at 1000 per second 0.5 s, given as 501 ms
  // because the cast cuts off fractions. Waits are capped at one second.
  double seconds = (1.0 - tokens_) / static_cast<double>(limit_);
  auto wait = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0) + 1);
  return std::min<std::chrono::milliseconds>(wait, std::chrono::seconds(1));
}

}  // namespace lum::platform
