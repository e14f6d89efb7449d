/*
 * Wraps blocking IPv4 TCP sockets on the loopback address for both Winsock and POSIX. The helpers
 * at the top hide the platform differences, and newSocket() starts Winsock before the first socket
 * is made. A LoopbackConnection collects received bytes in buffer_ through fill(), from which
 * readLine() and readAll() take their results. plainHTTPGet() builds a one-shot request on top of
 * it.
 */
#include "tests/support/loopback.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <cstdint>
#include <stdexcept>

namespace lum::test {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;

void closeSocket(Socket s) { ::closesocket(s); }

std::string lastSocketError() { return "Winsock error " + std::to_string(WSAGetLastError()); }

void startSockets() {
  // The static initializer runs once even with several threads; if it throws, the next call tries
  // again.
  static const bool started = [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    return true;
  }();
  (void)started;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;

void closeSocket(Socket s) { ::close(s); }

std::string lastSocketError() { return std::strerror(errno); }

void startSockets() {}
#endif

// Port 0 asks the system to choose a free port when the address is bound; getsockname then tells
// which.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

Socket newSocket() {
  startSockets();
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) throw std::runtime_error("socket: " + lastSocketError());
  return s;
}

bool connectTo(Socket s, int port) {
  sockaddr_in addr = loopback(port);
  return ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

std::string loopbackHost() {
#ifdef _WIN32
  return "localhost";
#else
  return "127.0.0.1";
#endif
}

// The socket is closed again so that the caller's server can bind the port. Nothing reserves it
// after that, so it should be used soon.
int freeLoopbackPort() {
  Socket s = newSocket();
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error text is taken before closeSocket, which may overwrite the last error.
    std::string error = lastSocketError();
    closeSocket(s);
    throw std::runtime_error("bind: " + error);
  }
  closeSocket(s);
  return ntohs(addr.sin_port);
}

bool acceptsConnections(int port) {
  Socket s = newSocket();
  bool connected = connectTo(s, port);
  closeSocket(s);
  return connected;
}

LoopbackConnection::LoopbackConnection(int port) {
  Socket s = newSocket();
  if (!connectTo(s, port)) {
    std::string error = lastSocketError();
    closeSocket(s);
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + error);
  }
  // Requests and answers are single lines: no waiting for more to fill a segment.
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // A long long holds either platform's socket type; the other methods cast it back to Socket.
  socket_ = static_cast<long long>(s);
}

LoopbackConnection::~LoopbackConnection() { closeSocket(static_cast<Socket>(socket_)); }

void LoopbackConnection::send(const std::string& bytes) {
  size_t sent = 0;
  // One send may take only part of the bytes, so the loop goes on from where it stopped.
  while (sent < bytes.size()) {
    auto n = ::send(static_cast<Socket>(socket_), bytes.data() + sent,
                    static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) throw std::runtime_error("send: " + lastSocketError());
    sent += static_cast<size_t>(n);
  }
}

// Appends what one recv delivers. False means that the peer closed or that recv failed; callers
// cannot tell which.
bool LoopbackConnection::fill() {
  char chunk[4096];
  for (;;) {
    auto n = ::recv(static_cast<Socket>(socket_), chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
#ifndef _WIN32
    if (n < 0 && errno == EINTR) continue;
#endif
    return false;
  }
}

// Returns the line without its newline and keeps what follows for the next read: with "a\nb"
// buffered it returns "a" and leaves "b".
std::string LoopbackConnection::readLine() {
  size_t end;
  while ((end = buffer_.find('\n')) == std::string::npos) {
    if (!fill()) throw std::runtime_error("the connection closed before a whole line came");
  }
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  return line;
}

// Blocks until the peer closes or recv fails, then returns everything not yet consumed by
// readLine().
std::string LoopbackConnection::readAll() {
  while (fill()) {
  }
  std::string all = std::move(buffer_);
  buffer_.clear();
  return all;
}

SilentLoopbackPort::SilentLoopbackPort() {
  Socket s = newSocket();
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  // Connections are never accepted here: the system completes them in the listen queue, so a
  // client connects and then hears nothing.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string error = lastSocketError();
    closeSocket(s);
    throw std::runtime_error("silent port: " + error);
  }
  socket_ = static_cast<long long>(s);
  port_ = ntohs(addr.sin_port);
}

SilentLoopbackPort::~SilentLoopbackPort() { closeSocket(static_cast<Socket>(socket_)); }

// With HTTP/1.0 and no keep-alive the server closes after its answer, which is what ends
// readAll(). The status line is not examined, so an error page's body is returned like any other;
// an answer without a blank line gives an empty string.
std::string plainHTTPGet(int port, const std::string& target) {
  LoopbackConnection connection(port);
  connection.send("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  std::string answer = connection.readAll();
  size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

}  // namespace lum::test
