// The scriptable fault server (tests/servers/fault_server.py) as a test fixture: HTTPS
// with a TestCA certificate, the same behaviours over plain HTTP, and a port that accepts
// connections and never answers. The paths and their behaviours are listed at the top
// of the script. Stopped when the object goes.
//
// Files mode: given a root folder, the server also serves the files below it under
// "/files/" and takes rules that make the next requests for some of them fail in a chosen
// way (the modes and their parameters are listed in the script).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace lum::test {

// The next Times requests (0: all) for files whose decoded path ends with Match, after
// Skip of them were let through, fail with Mode. Params are the mode's further query
// parameters, "at=1000" or "code=503&...".
struct FaultRule {
  std::string Match;
  std::string Mode;
  std::string Params;
  int Times = 0;
  int Skip = 0;
};

class FaultServer {
 public:
  // Serves with the server certificate of `ca`; with a `root`, the files below it too.
  explicit FaultServer(const TestCA& ca, const std::string& root = "");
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

  // Files mode. "https://127.0.0.1:<https>/files/" + relative path: the base URL of a
  // release in the root folder is filesURL("").
  std::string filesURL(const std::string& relative) const;
  // Adds a rule after the ones already there (they are asked in that order).
  void addRule(const FaultRule& rule) const;
  // Removes every rule; with `forgetRequests` also the counts of fileRequests.
  void clearRules(bool forgetRequests = false) const;
  // How many requests for files ending with `suffix` came in (failed or not); the hops of
  // a redirect chain are not counted.
  int fileRequests(const std::string& suffix) const;
  // What happened to requests for files, in order: "request /files/REL" as each came in,
  // "gone /files/REL" as the client left one of mode "hang".
  std::vector<std::string> fileEvents() const;
  // Lets the answers of rules with "gate=NAME" go.
  void openGate(const std::string& name) const;

 private:
  TempDir dir_;
  int httpsPort_ = 0;
  int httpPort_ = 0;
  int stallPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace lum::test
