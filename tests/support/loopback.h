// TCP on 127.0.0.1 for the test fixtures, on Linux and Windows alike: free ports, a check
// that something accepts, and a plain connection that writes and reads lines. Tests only:
// errors throw std::runtime_error.
#pragma once

#include <string>

namespace lum::test {

// The host name of 127.0.0.1 in the URLs the fixtures give out: the address itself on
// Linux; "localhost" on Windows, as Schannel under Wine refuses a certificate for an IP
// address (the test certificates name both).
std::string loopbackHost();

// A TCP port on 127.0.0.1 that was free a moment ago. Servers that cannot be told to
// take port 0 get one of these and are restarted on a new one should it be taken.
int freeLoopbackPort();

// True when something accepts a TCP connection on 127.0.0.1:port now.
bool acceptsConnections(int port);

class LoopbackConnection {
 public:
  // Connects to 127.0.0.1:port; throws when nothing accepts.
  explicit LoopbackConnection(int port);
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  void send(const std::string& bytes);
  // The next line without its "\n"; throws when the other side closes first.
  std::string readLine();
  // Everything up to the other side's close.
  std::string readAll();

 private:
  bool fill();  // false at the other side's close
  long long socket_ = -1;
  std::string buffer_;
};

// A port on 127.0.0.1 that accepts connections (the system completes them up to its
// backlog) and never answers: a client that fetches from it waits until it gives up or
// is cancelled.
class SilentLoopbackPort {
 public:
  SilentLoopbackPort();  // throws when no port can be had
  ~SilentLoopbackPort();
  SilentLoopbackPort(const SilentLoopbackPort&) = delete;
  SilentLoopbackPort& operator=(const SilentLoopbackPort&) = delete;

  int port() const { return port_; }

 private:
  long long socket_ = -1;
  int port_ = 0;
};

// The body of a bare HTTP/1.0 GET of `target` from 127.0.0.1:port over a connection of
// its own (a fixture must not depend on the client under test); empty without one.
std::string plainHTTPGet(int port, const std::string& target);

}  // namespace lum::test
