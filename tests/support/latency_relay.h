// A relay on 127.0.0.1 that delays each direction of every connection by a set time
// (tests/servers/latency_relay.py), in front of one of the test servers: a server that
// looks far away. Stopped when the object goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lum::test {

class LatencyRelay {
 public:
  // Relays to 127.0.0.1:`targetPort`, holding every piece back by `delay` in each
  // direction (a round trip of twice that).
  LatencyRelay(int targetPort, std::chrono::milliseconds delay);
  ~LatencyRelay();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>/" + path
  std::string url(const std::string& path) const;
  // How many connections the relay has accepted so far.
  int connections() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace lum::test
