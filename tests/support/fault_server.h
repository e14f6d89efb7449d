// The scriptable fault server (tests/servers/fault_server.py) as a test fixture: HTTPS
// with a TestCA certificate, the same behaviours over plain HTTP, and a port that accepts
// connections and never answers. The paths and their behaviours are listed at the top
// of the script. Stopped when the object goes.
#pragma once

#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace lum::test {

class FaultServer {
 public:
  // Serves with the server certificate of `ca`.
  explicit FaultServer(const TestCA& ca);
  ~FaultServer();

  int httpsPort() const { return httpsPort_; }
  int httpPort() const { return httpPort_; }
  int stallPort() const { return stallPort_; }

  // "https://127.0.0.1:<https>/" + target, and the same over plain HTTP.
  std::string url(const std::string& target) const;
  std::string plainURL(const std::string& target) const;

  // How many requests had exactly `target` (path and query, with its leading "/"). Asked
  // over plain HTTP with a separate connection.
  int requestCount(const std::string& target) const;
  // How many TLS connections are open at the server now.
  int openTLSConnections() const;

 private:
  TempDir dir_;
  int httpsPort_ = 0;
  int httpPort_ = 0;
  int stallPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace lum::test
