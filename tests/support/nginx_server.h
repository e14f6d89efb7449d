// A real nginx for the ordinary path: HTTPS on 127.0.0.1 with a TestCA certificate,
// HTTP/2 and gzip on, serving a folder. Runs as the test's own user in the foreground
// with its configuration, logs and temporary files in a folder of its own; stopped when
// the object goes.
#pragma once

#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace lum::test {

struct NginxOptions {
  // Lines added inside the server block, e.g. a location of a test's own.
  std::string ServerConfig;
  // HTTP/2 beside HTTP/1.1 (by ALPN); off, nginx speaks HTTP/1.1 only.
  bool HTTP2 = true;
};

class NginxServer {
 public:
  // Serves the files below `root` (which must stay as long as the server).
  NginxServer(const TestCA& ca, std::string root, const NginxOptions& options = {});
  ~NginxServer();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>/" (the host as loopbackHost() names it)
  std::string baseURL() const;
  std::string url(const std::string& path) const { return baseURL() + path; }
  // The access log so far: one line per request with the protocol, status and gzip use,
  // "sent=<body bytes sent>", and ending with "connection=<serial number of the
  // connection>".
  std::string accessLog() const;
  // How many connections the requests logged so far came on.
  size_t connectionsLogged() const;

 private:
  TempDir prefix_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace lum::test
