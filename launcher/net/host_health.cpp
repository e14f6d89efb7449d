/*
 * Counts failures in a row per host under one mutex and moves hosts that reached the limit behind
 * the others; one success erases the count, so a host without an entry ranks as good.
 */
#include "launcher/net/host_health.h"

#include <algorithm>

namespace lum {

std::vector<std::string> HostHealth::order(const std::vector<std::string>& hosts) const {
  std::vector<std::string> ordered = hosts;
  std::lock_guard lock(mu_);
  // With b at 2 failures, a, b, c becomes a, c, b.
  std::stable_partition(ordered.begin(), ordered.end(), [&](const std::string& host) {
    auto it = failuresInARow_.find(host);
    return it == failuresInARow_.end() || it->second < kPassOverAfter;
  });
  return ordered;
}

void HostHealth::succeeded(const std::string& host) {
  std::lock_guard lock(mu_);
  failuresInARow_.erase(host);
}

void HostHealth::failed(const std::string& host) {
  std::lock_guard lock(mu_);
  ++failuresInARow_[host];
}

bool HostHealth::passedOver(const std::string& host) const {
  std::lock_guard lock(mu_);
  auto it = failuresInARow_.find(host);
  return it != failuresInARow_.end() && it->second >= kPassOverAfter;
}

}  // namespace lum
