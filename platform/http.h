// HTTP as the logic sees it: one GET at a time per call, the response's status and
// headers, and its body read in pieces. Redirects are never followed here: a 3xx answer
// comes back as it is, with the absolute target in redirectURL(), so that the caller
// decides whether to follow. Proxies come from the process environment at each request.
//
// Ownership and threads: an HTTPClient is shared (std::shared_ptr); get() may be called
// from any thread, also while other requests of the same client are open. A response is
// used by one thread at a time. A response keeps what it needs: it stays valid, and its
// transfer goes on, after its client is gone.
//
// Failure: get() fails when no response header arrived (no connection, TLS failure,
// time-out, cancellation through the Context). Body reads report the library's transfer
// errors. Nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/context.h"
#include "errors/result.h"

namespace lum::platform {

struct HTTPHeader {
  std::string Name;
  std::string Value;
};

// One speed limit over the body bytes of every transfer that shares it, over all its
// clients, connections and streams: a token bucket. A transfer that finds the bucket empty
// is paused by its engine and resumed when the bucket has refilled, so nothing sleeps while
// receiving. Holding it paused also stops transfers altogether. The bucket holds at most
// kBurst of a second's worth, so that a limit is never exceeded by more than that plus one
// piece per transfer; a changed limit applies to the next piece. Any thread.
class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kBurst = 0.1;

  // Bytes per second; 0 for none.
  void setLimit(uint64_t bytesPerSecond);
  uint64_t limit() const;
  void setHeld(bool held);
  bool held() const;

  // Takes `bytes` from the bucket when it is not empty (it may go below zero by that
  // piece, which the next ones wait for); false when the piece has to wait.
  bool take(size_t bytes, Clock::time_point now);
  // How long until take() may succeed: zero when it would now, a second at most.
  std::chrono::milliseconds untilAvailable(Clock::time_point now) const;

 private:
  void refill(Clock::time_point now) const;

  mutable std::mutex mu_;
  uint64_t limit_ = 0;
  bool held_ = false;
  mutable double tokens_ = 0;
  mutable Clock::time_point refilled_{};
};

struct HTTPClientSettings {
  // Sent on every request, in this order, beside the Host and the Accept-Encoding the
  // transport itself needs. No other header is added.
  std::vector<HTTPHeader> Headers;
  // One more certificate authority (a PEM file) trusted beside the system store; empty
  // for none.
  std::string ExtraCAFile;
  // Ask for gzip and hand out the decoded body.
  bool RequestGzip = true;

  std::chrono::milliseconds ConnectTimeout{15'000};         // TCP dial, name lookup included
  std::chrono::milliseconds TLSHandshakeTimeout{15'000};
  std::chrono::milliseconds ResponseHeaderTimeout{30'000};  // after the request was sent
  std::chrono::milliseconds ContinueTimeout{2'000};         // for a 100 Continue answer
  // After the header: no body byte for this long, while the reader keeps up, fails the
  // transfer. A server that stops sending in the middle must not hold a run for ever; a
  // slow body that keeps arriving is never cut.
  std::chrono::milliseconds BodyStallTimeout{30'000};
  std::chrono::seconds KeepAliveInterval{30};
  std::chrono::seconds IdleConnectionTimeout{60};
  int MaxIdleConnections = 16;
  // Requests to one server (scheme, host and port) that run at once while it is not known
  // to multiplex: over HTTP/1.1 each needs a connection of its own, and a server should not
  // get more than a few from one player. Once a response from it came over HTTP/2, every
  // request runs at once as a stream of one connection. The others wait for a free place;
  // their time limits start when they get one. A request that somebody waits for gets a
  // free place before those made ahead of time (HTTPGetOptions::WaitedFor), and these
  // leave one place free for it.
  int MaxConnectionsPerServer = 6;
  // The most a transfer keeps in its receive queue before it is paused for its reader (it
  // resumes below half of it); a body smaller than that holds only itself. What callers
  // that run many transfers at once budget for each.
  size_t ReceiveQueueLimit = 4 * 1024 * 1024;
  // There is no limit on the whole request: a slow but steady body takes what it needs.
  // The speed limit this client's body bytes count against, shared with other clients;
  // none when empty. While a transfer waits for it, its stall limit does not run.
  std::shared_ptr<TransferRate> Rate;
};

// The outcome of one body read.
struct BodyRead {
  size_t Count = 0;              // bytes placed at the start of the buffer
  bool End = false;              // the body ended cleanly after these bytes
  std::optional<Error> Failure;  // the transfer failed after these bytes
};

// A response whose header has arrived. Destroying it abandons the rest of the body: the
// transfer is stopped and bytes not yet asked for are never handed out.
class HTTPResponse {
 public:
  virtual ~HTTPResponse() = default;

  virtual int statusCode() const = 0;
  // The status as received: code and reason phrase ("404 Not Found"). Over HTTP/2, which
  // carries no reason phrase, the standard phrase of the code.
  virtual const std::string& status() const = 0;
  // "1.1" or "2".
  virtual const std::string& protocolVersion() const = 0;
  // The first header of that name (any letter case), if present.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // For a 3xx answer with a Location: the absolute URL it points to; else empty.
  virtual const std::string& redirectURL() const = 0;

  // Fills `buffer` with the next body bytes. Blocks until the buffer is full, the body
  // ended or failed, or a while has passed with some bytes at hand (so that a slow body
  // still shows progress). Never hands out bytes beyond what it is asked for.
  virtual BodyRead read(std::span<std::byte> buffer) = 0;
};

// What one GET asks for beyond the client's settings.
struct HTTPGetOptions {
  // Ask only for the body from this byte on ("Range: bytes=N-"), without gzip so that the
  // range counts the file's own bytes. A server that honours it answers 206 with a
  // Content-Range; one that does not answers 200 with the whole body.
  uint64_t RangeFrom = 0;
  // With a range, the last byte asked for ("Range: bytes=N-M", also from 0); 0: to the end.
  uint64_t RangeLast = 0;
  // A request made ahead of time carries a flag that is set once somebody waits for it.
  // Until then it takes a place at a server that is not known to multiplex only while
  // another place stays free, so that the request somebody waits for is never queued
  // behind requests for later needs (which may wait long for their answers). Without a
  // flag the request is waited for from the start, as a GET usually is.
  std::shared_ptr<const std::atomic<bool>> WaitedFor;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // Sends a GET for the absolute `url` ("http" or "https") and waits for the response
  // header. The request is bound to `context`: a cancellation aborts it at any point,
  // also during the body, and a cancelled context fails at once.
  virtual Result<std::unique_ptr<HTTPResponse>> get(const std::string& url,
                                                    const Context& context,
                                                    const HTTPGetOptions& options = {}) = 0;

  // The settings the client was made with.
  virtual const HTTPClientSettings& settings() const = 0;
};

// A client with `settings` and its own connection cache (at most MaxIdleConnections idle
// connections, each closed after IdleConnectionTimeout). Creation cannot fail: should the
// HTTP library not start, every request reports why.
std::shared_ptr<HTTPClient> newHTTPClient(const HTTPClientSettings& settings);

}  // namespace lum::platform
