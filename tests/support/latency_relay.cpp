/*
 * Runs the latency relay script as a child process and learns its port from a file, which the
 * constructor waits for before it returns. Afterwards the connection count comes back through a
 * second file in the same folder, read afresh on each call.
 */
#include "tests/support/latency_relay.h"

#include <regex>
#include <stdexcept>

#ifndef LUM_TEST_SERVERS_DIR
#error "LUM_TEST_SERVERS_DIR must name tests/servers"
#endif

namespace lum::test {

LatencyRelay::LatencyRelay(int targetPort, std::chrono::milliseconds delay) {
  const std::string portFile = dir_ / "port.json";
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      python3(), std::string(LUM_TEST_SERVERS_DIR) + "/latency_relay.py", "--target",
      std::to_string(targetPort), "--delay-ms", std::to_string(delay.count()), "--port-file",
      serverPath(portFile), "--count-file", serverPath(dir_ / "connections")});
  waitForFileOf(*process_, portFile, "the latency relay");
  std::smatch m;
  const std::string text = readFile(portFile);
  if (!std::regex_search(text, m, std::regex("\"port\"\\s*:\\s*(\\d+)"))) {
    throw std::runtime_error("latency relay: no port in " + text);
  }
  port_ = std::stoi(m[1]);
}

LatencyRelay::~LatencyRelay() = default;

std::string LatencyRelay::url(const std::string& path) const {
  return "https://" + loopbackHost() + ":" + std::to_string(port_) + "/" + path;
}

int LatencyRelay::connections() const {
  const std::string file = dir_ / "connections";
  if (!exists(file)) return 0;  // none accepted yet
  std::string text = readFile(file);
  // An existing but still empty file counts as no connections, since std::stoi would throw on an
  // empty string.
  return text.empty() ? 0 : std::stoi(text);
}

}  // namespace lum::test
