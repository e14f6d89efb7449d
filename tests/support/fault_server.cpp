/*
 * Runs the fault server script as a child process and steers it over plain HTTP. The constructor
 * starts it, waits for its port file and reads the three ports, which the other methods rely on.
 * Counters, rules, events and gates are reached by GET requests to httpPort_, so asking about TLS
 * connections does not open one.
 */
#include "tests/support/fault_server.h"

#include <regex>
#include <sstream>
#include <stdexcept>

#ifndef LUM_TEST_SERVERS_DIR
#error "LUM_TEST_SERVERS_DIR must name tests/servers"
#endif

namespace lum::test {

namespace {

// The quotes around the name belong to the pattern, so "http" does not match the "https" entry. A
// missing entry throws with the whole text.
int portIn(const std::string& json, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + name + "\"\\s*:\\s*(\\d+)"))) {
    throw std::runtime_error("fault server: no " + name + " port in " + json);
  }
  return std::stoi(m[1]);
}

std::string percentEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would be out of range for isalnum and would index
  // before the start of hex.
  for (unsigned char c : text) {
    // A slash stays as it is, while the characters that would split a query are encoded: "/a?b=1"
    // becomes "/a%3Fb%3D1".
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

FaultServer::FaultServer(const TestCA& ca, const std::string& root) {
  const std::string portFile = dir_ / "ports.json";
  std::vector<std::string> command{python3(), std::string(LUM_TEST_SERVERS_DIR) + "/fault_server.py",
                                   "--cert",  serverPath(ca.certFile()),
                                   "--key",   serverPath(ca.keyFile()),
                                   "--port-file", serverPath(portFile)};
  if (!root.empty()) {
    command.push_back("--root");
    command.push_back(serverPath(root));
  }
  process_ = std::make_unique<ChildProcess>(command);
  // The ports can be read once this returns. If it throws, the already set process_ is destroyed
  // with the other members, which stops the server.
  waitForFileOf(*process_, portFile, "the fault server");
  std::string ports = readFile(portFile);
  httpsPort_ = portIn(ports, "https");
  httpPort_ = portIn(ports, "http");
  stallPort_ = portIn(ports, "stall");
}

// Members go in reverse order of declaration, so process_ stops the server before dir_ goes.
FaultServer::~FaultServer() = default;

std::string FaultServer::url(const std::string& target) const {
  return "https://" + loopbackHost() + ":" + std::to_string(httpsPort_) + "/" + target;
}

std::string FaultServer::plainURL(const std::string& target) const {
  return "http://" + loopbackHost() + ":" + std::to_string(httpPort_) + "/" + target;
}

int FaultServer::requestCount(const std::string& target) const {
  // url() adds the slash itself but this lookup does not: a request to url("a") is counted under
  // "/a".
  return std::stoi(plainHTTPGet(httpPort_, "/count?target=" + percentEncoded(target)));
}

int FaultServer::openTLSConnections() const {
  return std::stoi(plainHTTPGet(httpPort_, "/connections"));
}

std::string FaultServer::filesURL(const std::string& relative) const {
  return url("files/" + relative);
}

void FaultServer::addRule(const FaultRule& rule) const {
  std::string target = "/control/rule?match=" + percentEncoded(rule.Match) +
                       "&mode=" + percentEncoded(rule.Mode) +
                       "&times=" + std::to_string(rule.Times) +
                       "&skip=" + std::to_string(rule.Skip);
  // Params goes in unencoded because it carries its own "&" and "="; special characters inside its
  // values must already be encoded.
  if (!rule.Params.empty()) target += "&" + rule.Params;
  if (plainHTTPGet(httpPort_, target) != "ok") {
    throw std::runtime_error("the fault server refused the rule " + target);
  }
}

void FaultServer::clearRules(bool forgetRequests) const {
  if (plainHTTPGet(httpPort_, forgetRequests ? "/control/clear?counts=1" : "/control/clear") != "ok") {
    throw std::runtime_error("the fault server did not clear its rules");
  }
}

int FaultServer::fileRequests(const std::string& suffix) const {
  return std::stoi(plainHTTPGet(httpPort_, "/control/requests?match=" + percentEncoded(suffix)));
}

std::vector<std::string> FaultServer::fileEvents() const {
  std::vector<std::string> events;
  std::istringstream lines(plainHTTPGet(httpPort_, "/control/events"));
  // An empty answer gives an empty list, and a newline at the very end adds no empty event.
  for (std::string line; std::getline(lines, line);) events.push_back(line);
  return events;
}

void FaultServer::openGate(const std::string& name) const {
  if (plainHTTPGet(httpPort_, "/control/open?gate=" + percentEncoded(name)) != "ok") {
    throw std::runtime_error("the fault server did not open the gate " + name);
  }
}

}  // namespace lum::test
