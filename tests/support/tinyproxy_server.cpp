/*
 * Writes a configuration into a temporary folder, starts tinyproxy with it and returns from the
 * constructor once the port answers, so a test can use url() at once.
 */
#include "tests/support/tinyproxy_server.h"

#include <stdexcept>

namespace lum::test {

TinyProxy::TinyProxy() {
  const std::string tinyproxy = findProgram("tinyproxy");
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A free port can be taken before tinyproxy binds it, so each attempt asks for another.
    port_ = freeLoopbackPort();
    const std::string config = dir_ / "tinyproxy.conf";
    writeFile(config, "Port " + std::to_string(port_) +
                          "\n"
                          "Listen 127.0.0.1\n"
                          "Timeout 60\n"
                          "LogFile \"" + serverPath(dir_ / "tinyproxy.log") + "\"\n"
                          "LogLevel Connect\n"
                          "MaxClients 20\n"
                          "Allow 127.0.0.1\n");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{tinyproxy, "-d", "-c", serverPath(config)}, ChildOptions::quiet());
    if (waitForPort(port_, *process_)) return;
    process_.reset();
  }
  throw std::runtime_error("tinyproxy did not start");
}

// Members go in reverse order: the process ends before the folder with its log is removed.
TinyProxy::~TinyProxy() = default;

std::string TinyProxy::url() const {
  return "http://" + loopbackHost() + ":" + std::to_string(port_);
}

std::string TinyProxy::log() const {
  // A log that cannot be read yet counts as empty.
  try {
    return readFile(dir_ / "tinyproxy.log");
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace lum::test
