// What one run has seen of the hosts it fetches from: the update server's base URLs and a
// release's mirrors. A host that failed kPassOverAfter times in a row (and has not served
// anything since) is passed over: it is tried only after every other host of a request.
// One record per run, shared by every copy of the run's client; any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lum {

class HostHealth {
 public:
  static constexpr int kPassOverAfter = 2;

  // `hosts` (base URLs) in the order to try them: those not passed over in their given
  // order, then those passed over in theirs.
  std::vector<std::string> order(const std::vector<std::string>& hosts) const;
  void succeeded(const std::string& host);
  void failed(const std::string& host);
  bool passedOver(const std::string& host) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> failuresInARow_;  // guarded by mu_
};

}  // namespace lum
