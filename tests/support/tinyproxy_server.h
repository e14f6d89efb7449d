// A real tinyproxy on 127.0.0.1 as a test fixture: an HTTP proxy (plain requests and
// CONNECT tunnels) with a log that names every request it relayed. Stopped when the
// object goes.
#pragma once

#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lum::test {

class TinyProxy {
 public:
  TinyProxy();
  ~TinyProxy();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // The log so far; relayed requests show as "Request (file descriptor N): CONNECT host:port".
  std::string log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace lum::test
