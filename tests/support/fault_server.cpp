#include "tests/support/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#ifndef LUM_TEST_SERVERS_DIR
#error "LUM_TEST_SERVERS_DIR must name tests/servers"
#endif

namespace lum::test {

namespace {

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
  for (unsigned char c : text) {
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

// A bare HTTP/1.0 GET over a socket of its own: the fixture must not depend on the client
// under test.
std::string plainGet(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot reach the fault server");
  }
  std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

}  // namespace

FaultServer::FaultServer(const TestCA& ca, const std::string& root) {
  const std::string portFile = dir_ / "ports.json";
  std::vector<std::string> command{python3(), std::string(LUM_TEST_SERVERS_DIR) + "/fault_server.py",
                                   "--cert",  ca.certFile(),
                                   "--key",   ca.keyFile(),
                                   "--port-file", portFile};
  if (!root.empty()) {
    command.push_back("--root");
    command.push_back(root);
  }
  process_ = std::make_unique<ChildProcess>(command);
  waitForFileOf(*process_, portFile, "the fault server");
  std::string ports = readFile(portFile);
  httpsPort_ = portIn(ports, "https");
  httpPort_ = portIn(ports, "http");
  stallPort_ = portIn(ports, "stall");
}

FaultServer::~FaultServer() = default;

std::string FaultServer::url(const std::string& target) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_) + "/" + target;
}

std::string FaultServer::plainURL(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + "/" + target;
}

int FaultServer::requestCount(const std::string& target) const {
  return std::stoi(plainGet(httpPort_, "/count?target=" + percentEncoded(target)));
}

int FaultServer::openTLSConnections() const {
  return std::stoi(plainGet(httpPort_, "/connections"));
}

std::string FaultServer::filesURL(const std::string& relative) const {
  return url("files/" + relative);
}

void FaultServer::addRule(const FaultRule& rule) const {
  std::string target = "/control/rule?match=" + percentEncoded(rule.Match) +
                       "&mode=" + percentEncoded(rule.Mode) +
                       "&times=" + std::to_string(rule.Times) +
                       "&skip=" + std::to_string(rule.Skip);
  if (!rule.Params.empty()) target += "&" + rule.Params;
  if (plainGet(httpPort_, target) != "ok") {
    throw std::runtime_error("the fault server refused the rule " + target);
  }
}

void FaultServer::clearRules(bool forgetRequests) const {
  if (plainGet(httpPort_, forgetRequests ? "/control/clear?counts=1" : "/control/clear") != "ok") {
    throw std::runtime_error("the fault server did not clear its rules");
  }
}

int FaultServer::fileRequests(const std::string& suffix) const {
  return std::stoi(plainGet(httpPort_, "/control/requests?match=" + percentEncoded(suffix)));
}

}  // namespace lum::test
