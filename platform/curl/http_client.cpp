// HTTP over libcurl.
//
// Each client owns one multi handle, driven by one thread of its own (the engine). The
// engine thread makes every libcurl call on handles that are in the multi handle, so no
// handle is ever used by two threads at once, and the multi handle is the client's one
// connection cache. Callers talk to the engine through Transfer records (each with its
// own lock) and wake it with curl_multi_wakeup.
//
// The body is received on the engine thread and queued in chunks, while the caller reads
// it on its own thread (and may hash and write it there meanwhile). The queue holds at
// most about ReceiveQueueLimit bytes: above that the transfer is paused until the reader has
// caught up, so a slow disk never makes memory grow.
//
// A server that is not known to multiplex gets at most MaxConnectionsPerServer requests
// at once (each would take a connection of its own over HTTP/1.1); the engine keeps the
// others in its own queue, in the order they came, and hands them to libcurl when a place
// is free. Their time limits start then: waiting for a place is not the server's delay.
// Requests somebody waits for go first, and those made ahead of time that nobody waits
// for yet take one place fewer: however long their answers take, the request the caller
// waits for finds a place at once.
// libcurl's own per-host limit would park them inside libcurl, where a parked transfer
// cannot be told from one that resolves the name or connects.
//
// A speed limit (HTTPClientSettings::Rate) works the same way: a piece of body that finds
// the shared bucket empty pauses its transfer, and the engine loop resumes the held
// transfers, those held longest first, as soon as the bucket has refilled.
//
// Every transfer is finished exactly once, by the engine (Engine::finish): when libcurl
// reports it done, when it is cancelled or overdue, when its reader abandons it, or when
// the engine stops. A transfer that never reached the engine is cleaned up by its record.

#include "platform/http.h"

#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/curl/proxy_environment.h"
#include "platform/curl/reason_phrase.h"

namespace lum::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kChunkSize = 256 * 1024;
constexpr size_t kSpareChunks = 4;
// A read that has some bytes but not all it asked for returns after this long, so that
// a slow body still reports progress.
constexpr auto kPartialReadWait = 100ms;
// How often the engine looks at cancellation and deadlines while transfers run, and how
// often it looks at idle connections otherwise.
constexpr auto kActiveTick = 50ms;
constexpr auto kIdleTick = 1000ms;

Error curlError(CURLcode code, const char* detail) {
  std::string text = (detail != nullptr && *detail != '\0') ? detail : curl_easy_strerror(code);
  ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TimedOut : ErrorKind::Other;
  return Error(std::move(text), kind);
}

Error timeoutError(std::string what, std::chrono::milliseconds limit) {
  return Error(fmt::format("{} timed out after {} ms", what, limit.count()),
               ErrorKind::TimedOut);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A piece of the body queue: kChunkSize bytes of storage, `size` of them filled.
struct Chunk {
  std::unique_ptr<std::byte[]> data = std::make_unique_for_overwrite<std::byte[]>(kChunkSize);
  size_t size = 0;
};

struct ResponseHead {
  int code = 0;
  std::string status;
  std::string version;
  std::vector<HTTPHeader> headers;
  std::string redirect;
};

// One request, shared by the engine and the response. The first group is set up by the
// caller before the transfer is submitted and is the engine's afterwards (url, context,
// origin and https are never changed); the second is the engine's alone; the rest is
// guarded by `mu`.
struct Transfer {
  Transfer(std::string u, Context c, size_t limit)
      : url(std::move(u)), context(std::move(c)), queueLimit(limit) {}
  ~Transfer() {
    // Only a transfer that never reached the engine still has its handle here.
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(requestHeaders);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const std::string url;
  const Context context;
  const size_t queueLimit;  // HTTPClientSettings::ReceiveQueueLimit
  std::string range;  // CURLOPT_RANGE keeps a pointer to it
  // Set for a request made ahead of time once somebody waits for it (HTTPGetOptions).
  std::shared_ptr<const std::atomic<bool>> waitedFor;
  CURL* easy = nullptr;
  curl_slist* requestHeaders = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The server the request goes to, "scheme://host:port": requests to one origin share
  // its connections.
  std::string origin;
  bool https = false;

  // Engine thread only.
  bool admitted = false;       // handed to libcurl (else it waits in the engine's queue)
  Clock::time_point started;   // when it was admitted
  bool headDone = false;       // the final response header has been seen
  std::string protocol;        // of the final response header, once headDone
  bool protocolNoted = false;  // the engine has noted it for the origin
  ResponseHead head;           // collected until headDone
  // The sockets libcurl opened for this transfer, and when one of them was first seen
  // connected: libcurl itself tells the end of the TCP connect only together with the end
  // of the TLS handshake, which have limits of their own.
  std::vector<curl_socket_t> sockets;
  std::optional<Clock::time_point> connectedAt;
  // When the body last made progress: the end of the header, a received piece, or the
  // resuming of a paused transfer. While it is paused for its reader (heldForReader) the
  // silence is ours, not the server's.
  Clock::time_point lastProgress;
  bool heldForReader = false;
  // Paused because the speed limit's bucket was empty; the engine resumes it.
  bool heldForRate = false;
  // Open while the bucket was held (the player's pause): a server may have closed the
  // connection meanwhile, so a failure is the pause's, not the transfer's.
  bool heldByPause = false;
  Clock::time_point heldSince;
  std::shared_ptr<TransferRate> rate;

  std::mutex mu;
  std::condition_variable changed;
  bool headReady = false;  // `published` may be read
  ResponseHead published;
  std::deque<Chunk> chunks;
  size_t frontOffset = 0;  // bytes of chunks.front() already handed out
  size_t queued = 0;       // bytes received and not yet handed out
  std::vector<Chunk> spare;
  size_t readerWants = 0;  // a reader waits until this many bytes are queued
  bool paused = false;     // the write callback paused the transfer: the queue is full
  bool abandoned = false;  // the reader is gone; nothing more is received
  bool finished = false;
  std::optional<Error> failure;

  // Made ahead of time, and nobody waits for it yet.
  bool ahead() const { return waitedFor && !waitedFor->load(); }
};

class Engine {
 public:
  explicit Engine(HTTPClientSettings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const HTTPClientSettings& settings() const { return settings_; }
  Result<void> usable() const;
  Result<void> submit(const std::shared_ptr<Transfer>& transfer);
  void resume(const std::shared_ptr<Transfer>& transfer);
  void abandon(const std::shared_ptr<Transfer>& transfer);

 private:
  void run();
  // Applies the callers' requests; true when the engine is to stop.
  bool takeRequests();
  void collectDone();
  // Notes which servers multiplex, from the response headers that came in.
  void noteProtocols();
  void supervise(Clock::time_point now);
  std::optional<Error> overdue(Transfer& t, Clock::time_point now) const;
  void closeIdleConnections(Clock::time_point now);
  // Resumes the transfers held for the speed limit once its bucket has refilled; returns
  // how long the engine may wait before it looks again.
  std::chrono::milliseconds releaseRateHeld(Clock::time_point now);
  // Hands the waiting transfers to libcurl as far as their servers have room: those
  // somebody waits for first, then those made ahead of time, each in their order.
  void admit();
  void finish(const std::shared_ptr<Transfer>& t, std::optional<Error> failure);
  void failAll(const Error& error);
  CURLM* newMulti() const;

  const HTTPClientSettings settings_;
  std::optional<Error> startError_;

  std::mutex mu_;
  // Guarded by mu_. The multi handle is replaced only under mu_ (closeIdleConnections),
  // so that a wake-up never reaches a handle that is being cleaned up.
  CURLM* multi_ = nullptr;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> resuming_;
  std::vector<std::shared_ptr<Transfer>> abandoning_;
  bool stopping_ = false;

  // Engine thread only.
  struct Origin {
    int running = 0;           // its transfers in libcurl's care
    bool multiplexes = false;  // its last response came over HTTP/2 or later
  };
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::deque<std::shared_ptr<Transfer>> waiting_;
  std::unordered_map<std::string, Origin> origins_;
  Clock::time_point lastUse_;
  bool connectionsMayBeOpen_ = false;

  std::thread thread_;
};

// --- libcurl callbacks (engine thread) ---

// The absolute URL a redirect's Location names, resolved against the request's URL; empty
// when there is none or it cannot be parsed.
std::string redirectTarget(const Transfer& t) {
  const std::string* location = nullptr;
  for (const HTTPHeader& h : t.head.headers) {
    if (equalsNoCase(h.Name, "Location")) {
      location = &h.Value;
      break;
    }
  }
  if (location == nullptr || location->empty()) return {};
  CURLU* url = curl_url();
  if (url == nullptr) return {};
  std::string resolved;
  char* text = nullptr;
  // Any scheme parses, so that the caller can refuse it by name.
  if (curl_url_set(url, CURLUPART_URL, t.url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    resolved = text;
  }
  curl_free(text);
  curl_url_cleanup(url);
  return resolved;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  if (t.headDone) return length;  // trailers of a chunked body
  std::string_view line = trimBlanks(std::string_view(data, length));
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer or a proxy's reply came before.
    t.head = ResponseHead{};
    size_t space = line.find(' ');
    std::string_view protocol = line.substr(5, space == std::string_view::npos ? line.npos
                                                                                 : space - 5);
    t.head.version = std::string(protocol);
    std::string_view rest =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    int code = 0;
    for (char c : rest.substr(0, 3)) {
      if (c < '0' || c > '9') break;
      code = code * 10 + (c - '0');
    }
    t.head.code = code;
    if (protocol.starts_with("1.")) {
      t.head.status = std::string(rest);
    } else {
      // HTTP/2 and later carry no reason phrase.
      t.head.status = fmt::format("{} {}", code, curl::reasonPhrase(code));
    }
    return length;
  }
  if (!line.empty()) {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t.head.headers.push_back({std::string(trimBlanks(line.substr(0, colon))),
                                std::string(trimBlanks(line.substr(colon + 1)))});
    }
    return length;
  }
  // The blank line that ends a header block.
  if (t.head.code >= 100 && t.head.code < 200) return length;  // the final answer follows
  if (t.head.code >= 300 && t.head.code < 400) t.head.redirect = redirectTarget(t);
  t.headDone = true;
  t.protocol = t.head.version;
  t.lastProgress = Clock::now();
  {
    std::lock_guard lock(t.mu);
    t.published = std::move(t.head);
    t.headReady = true;
  }
  t.changed.notify_all();
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  Clock::time_point now = Clock::now();
  t.lastProgress = now;
  std::unique_lock lock(t.mu);
  if (t.abandoned) return 0;  // ends the transfer; nobody reads on
  if (t.queued >= t.queueLimit) {
    // libcurl keeps these bytes and hands them over again after the reader resumed us.
    t.paused = true;
    t.heldForReader = true;
    lock.unlock();
    t.changed.notify_all();
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t.rate && !t.rate->take(length, now)) {
    // Kept by libcurl as well, until the engine finds the bucket refilled.
    t.heldForRate = true;
    t.heldSince = now;
    return CURL_WRITEFUNC_PAUSE;
  }
  const auto* in = reinterpret_cast<const std::byte*>(data);
  size_t left = length;
  while (left > 0) {
    if (t.chunks.empty() || t.chunks.back().size == kChunkSize) {
      if (!t.spare.empty()) {
        t.chunks.push_back(std::move(t.spare.back()));
        t.spare.pop_back();
        t.chunks.back().size = 0;
      } else {
        t.chunks.emplace_back();
      }
    }
    Chunk& back = t.chunks.back();
    size_t n = std::min(left, kChunkSize - back.size);
    std::memcpy(back.data.get() + back.size, in, n);
    back.size += n;
    in += n;
    left -= n;
  }
  t.queued += length;
  bool wake = t.readerWants != 0 && t.queued >= t.readerWants;
  lock.unlock();
  if (wake) t.changed.notify_all();
  return length;
}

int onSocket(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->sockets.push_back(socket);
  return CURL_SOCKOPT_OK;
}

// True once one of the transfer's sockets has a peer: its TCP connect is done.
bool tcpConnected(const Transfer& t) {
  for (curl_socket_t socket : t.sockets) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return true;
  }
  return false;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.context.cancelled() ? 1 : 0;  // a non-zero answer aborts the transfer
}

#ifndef _WIN32
// Adds the extra certificate authority to the store libcurl has set up from the system.
CURLcode addExtraAuthority(CURL*, void* sslContext, void* user) {
  const auto& file = *static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store == nullptr || X509_STORE_load_file(store, file.c_str()) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}
#endif

// --- Engine ---

std::once_flag globalInitOnce;
CURLcode globalInitResult = CURLE_OK;

Engine::Engine(HTTPClientSettings settings) : settings_(std::move(settings)) {
  std::call_once(globalInitOnce, [] { globalInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (globalInitResult != CURLE_OK) {
    startError_ = curlError(globalInitResult, nullptr);
    return;
  }
  multi_ = newMulti();
  if (multi_ == nullptr) {
    startError_ = Error("the HTTP library could not start (no memory)");
    return;
  }
  lastUse_ = Clock::now();
  thread_ = std::thread([this] { run(); });
}

Engine::~Engine() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      curl_multi_wakeup(multi_);
    }
    thread_.join();
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

CURLM* Engine::newMulti() const {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  if (curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long{settings_.MaxIdleConnections}) !=
      CURLM_OK) {
    curl_multi_cleanup(multi);
    return nullptr;
  }
  return multi;
}

Result<void> Engine::usable() const {
  if (startError_) return std::unexpected(*startError_);
  return ok();
}

Result<void> Engine::submit(const std::shared_ptr<Transfer>& transfer) {
  std::lock_guard lock(mu_);
  if (stopping_) return std::unexpected(Error("the HTTP client has been closed"));
  incoming_.push_back(transfer);
  curl_multi_wakeup(multi_);
  return ok();
}

void Engine::resume(const std::shared_ptr<Transfer>& transfer) {
  std::lock_guard lock(mu_);
  resuming_.push_back(transfer);
  curl_multi_wakeup(multi_);
}

void Engine::abandon(const std::shared_ptr<Transfer>& transfer) {
  std::lock_guard lock(mu_);
  abandoning_.push_back(transfer);
  curl_multi_wakeup(multi_);
}

void Engine::run() {
  for (;;) {
    if (takeRequests()) break;
    int running = 0;
    CURLMcode rc = curl_multi_perform(multi_, &running);
    noteProtocols();
    collectDone();
    Clock::time_point now = Clock::now();
    supervise(now);
    closeIdleConnections(now);
    // Places freed above are taken at once: libcurl asks to be called again right away
    // for a transfer just added, so the poll below does not wait for it.
    admit();
    auto tick = active_.empty() ? kIdleTick : std::min(kActiveTick, releaseRateHeld(now));
    if (rc == CURLM_OK) {
      rc = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(tick.count()), nullptr);
    }
    if (rc != CURLM_OK) {
      // The multi handle itself failed: no transfer of it would ever end otherwise.
      failAll(Error(curl_multi_strerror(rc)));
      std::this_thread::sleep_for(kActiveTick);
    }
  }
  failAll(Error("the HTTP client has been closed"));
}

void Engine::failAll(const Error& error) {
  std::vector<std::shared_ptr<Transfer>> left(waiting_.begin(), waiting_.end());
  for (auto& [easy, t] : active_) left.push_back(t);
  for (auto& t : left) finish(t, error);
}

bool Engine::takeRequests() {
  std::vector<std::shared_ptr<Transfer>> incoming, resuming, abandoning;
  bool stop = false;
  {
    std::lock_guard lock(mu_);
    incoming.swap(incoming_);
    resuming.swap(resuming_);
    abandoning.swap(abandoning_);
    stop = stopping_;
  }
  for (auto& t : incoming) waiting_.push_back(t);
  admit();
  for (auto& t : resuming) {
    if (t->easy == nullptr || !active_.contains(t->easy)) continue;
    // Unpausing may hand over the bytes libcurl kept at once, through onBody. The time
    // the reader took is not the server's stall.
    t->lastProgress = Clock::now();
    t->heldForReader = false;
    CURLcode rc = curl_easy_pause(t->easy, CURLPAUSE_CONT);
    if (rc != CURLE_OK) finish(t, curlError(rc, t->errorBuffer));
  }
  for (auto& t : abandoning) {
    if (t->easy != nullptr && active_.contains(t->easy)) finish(t, std::nullopt);
  }
  return stop;
}

void Engine::admit() {
  if (waiting_.empty()) return;
  const int limit = std::max(1, settings_.MaxConnectionsPerServer);
  // Requests made ahead of time leave one place to a request that somebody waits for.
  const int aheadLimit = std::max(1, limit - 1);
  std::unordered_map<std::string, int> aheadRunning;
  for (auto& [easy, t] : active_) {
    if (t->ahead()) ++aheadRunning[t->origin];
  }
  for (const bool aheadPass : {false, true}) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      std::shared_ptr<Transfer> t = *it;
      if (t->ahead() != aheadPass) {
        ++it;
        continue;
      }
      Origin& origin = origins_[t->origin];
      if (!origin.multiplexes &&
          (origin.running >= limit || (aheadPass && aheadRunning[t->origin] >= aheadLimit))) {
        ++it;
        continue;
      }
      it = waiting_.erase(it);
      t->started = Clock::now();
      // Waiting for a connection that is still being set up, in case it multiplexes, is
      // only for requests somebody waits for while no request made ahead of time runs at
      // that server: libcurl parks such a transfer, and once the connection turns out to
      // be HTTP/1.1 it wakes it only when another transfer ends, so a transfer parked
      // behind a request whose answer is slow would wait for that answer.
      const bool pipewait = !aheadPass && aheadRunning[t->origin] == 0;
      curl_easy_setopt(t->easy, CURLOPT_PIPEWAIT, long{pipewait});
      CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
      if (rc != CURLM_OK) {
        // Never reached libcurl's care: report it, the record frees the handle.
        {
          std::lock_guard lock(t->mu);
          t->finished = true;
          t->failure = Error(curl_multi_strerror(rc));
        }
        t->changed.notify_all();
        continue;
      }
      t->admitted = true;
      ++origin.running;
      if (aheadPass) ++aheadRunning[t->origin];
      active_[t->easy] = t;
      connectionsMayBeOpen_ = true;
    }
  }
}

void Engine::noteProtocols() {
  for (auto& [easy, t] : active_) {
    if (!t->headDone || t->protocolNoted) continue;
    t->protocolNoted = true;
    // A redirect or an error page tells the protocol as well as any answer.
    origins_[t->origin].multiplexes = !t->protocol.empty() && t->protocol.front() >= '2';
  }
}

void Engine::collectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    CURLcode code = msg->data.result;
    if (code == CURLE_OK) {
      finish(t, std::nullopt);
    } else if (t->context.cancelled()) {
      finish(t, cancellationError());
    } else if (t->heldByPause) {
      finish(t, Error(curlError(code, t->errorBuffer).text(), ErrorKind::BrokenWhilePaused));
    } else {
      finish(t, curlError(code, t->errorBuffer));
    }
  }
}

std::optional<Error> Engine::overdue(Transfer& t, Clock::time_point now) const {
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - t.started);
  curl_off_t secured = 0, sent = 0;
  curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &secured);
  curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
  if (sent == 0) {
    // Still connecting (a reused connection gets past this at once).
    if (!t.connectedAt && tcpConnected(t)) t.connectedAt = now;
    if (!t.connectedAt) {
      if (elapsed > settings_.ConnectTimeout) {
        return timeoutError("connecting to the server", settings_.ConnectTimeout);
      }
    } else if (t.https && secured == 0 && now - *t.connectedAt > settings_.TLSHandshakeTimeout) {
      return timeoutError("the TLS handshake", settings_.TLSHandshakeTimeout);
    }
  } else if (elapsed - std::chrono::microseconds(sent) > settings_.ResponseHeaderTimeout) {
    return timeoutError("waiting for the response header", settings_.ResponseHeaderTimeout);
  }
  return std::nullopt;
}

void Engine::supervise(Clock::time_point now) {
  std::vector<std::pair<std::shared_ptr<Transfer>, Error>> ending;
  for (auto& t : waiting_) {
    if (t->context.cancelled()) ending.emplace_back(t, cancellationError());
  }
  for (auto& [easy, t] : active_) {
    if (t->context.cancelled()) {
      ending.emplace_back(t, cancellationError());
    } else if (!t->headDone) {
      if (std::optional<Error> late = overdue(*t, now)) ending.emplace_back(t, *late);
    } else if (!t->heldForReader && !t->heldForRate &&
               now - t->lastProgress > settings_.BodyStallTimeout) {
      ending.emplace_back(t, timeoutError("waiting for the body", settings_.BodyStallTimeout));
    }
  }
  for (auto& [t, error] : ending) finish(t, error);
}

std::chrono::milliseconds Engine::releaseRateHeld(Clock::time_point now) {
  std::vector<std::shared_ptr<Transfer>> held;
  for (auto& [easy, t] : active_) {
    // Whatever a transfer waits for while the player holds the bucket (the bucket itself,
    // its reader, who waits for another), it takes nothing from its connection meanwhile.
    if (t->rate && t->rate->held()) t->heldByPause = true;
    if (t->heldForRate) held.push_back(t);
  }
  if (held.empty()) return kActiveTick;
  // Every held transfer shares one bucket.
  std::chrono::milliseconds wait = held.front()->rate->untilAvailable(now);
  if (wait > 0ms) return std::clamp<std::chrono::milliseconds>(wait, 1ms, kActiveTick);
  std::sort(held.begin(), held.end(),
            [](const auto& a, const auto& b) { return a->heldSince < b->heldSince; });
  for (auto& t : held) {
    if (!t->heldForRate || !active_.contains(t->easy)) continue;
    // The time spent waiting for the bucket is not the server's stall. Unpausing hands
    // over the kept bytes at once, which may find the bucket empty again.
    t->heldForRate = false;
    t->lastProgress = Clock::now();
    CURLcode rc = curl_easy_pause(t->easy, CURLPAUSE_CONT);
    if (rc != CURLE_OK) finish(t, curlError(rc, t->errorBuffer));
  }
  return 1ms;
}

void Engine::closeIdleConnections(Clock::time_point now) {
  // libcurl closes a connection that stayed idle too long only when it looks for one to
  // reuse. When the whole client has been idle that long, every cached connection has,
  // so a fresh multi handle closes them all.
  if (!active_.empty()) {
    lastUse_ = now;
    return;
  }
  if (!connectionsMayBeOpen_ || now - lastUse_ < settings_.IdleConnectionTimeout) return;
  CURLM* fresh = newMulti();
  if (fresh == nullptr) return;  // keep the old one; libcurl still ages its connections
  CURLM* old = nullptr;
  {
    std::lock_guard lock(mu_);
    old = multi_;
    multi_ = fresh;
  }
  curl_multi_cleanup(old);
  connectionsMayBeOpen_ = false;
}

void Engine::finish(const std::shared_ptr<Transfer>& t, std::optional<Error> failure) {
  if (t->admitted) {
    active_.erase(t->easy);
    curl_multi_remove_handle(multi_, t->easy);
    --origins_[t->origin].running;
    t->admitted = false;
  } else {
    std::erase(waiting_, t);
  }
  curl_easy_cleanup(t->easy);
  t->easy = nullptr;
  curl_slist_free_all(t->requestHeaders);
  t->requestHeaders = nullptr;
  lastUse_ = Clock::now();
  {
    std::lock_guard lock(t->mu);
    if (!t->finished) {
      t->finished = true;
      if (failure) {
        t->failure = std::move(failure);
      } else if (!t->headReady) {
        t->failure = Error("the server sent no response header");
      }
    }
  }
  t->changed.notify_all();
}

// --- Requests ---

// "scheme://host:port" of `url` (the port filled in where the URL leaves it out); the URL
// itself when it cannot be parsed, which libcurl then rejects.
std::string originOf(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return url;
  std::string origin = url;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = fmt::format("{}://{}:{}", scheme, host, port);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return origin;
}

// Sets up the handle of `t`. On failure the record keeps the handle and frees it.
Result<void> configure(Transfer& t, const HTTPClientSettings& s, const HTTPGetOptions& options) {
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return std::unexpected(Error("the HTTP library could not start a request"));
  t.https = t.url.size() >= 6 && equalsNoCase(std::string_view(t.url).substr(0, 6), "https:");
  t.origin = originOf(t.url);
  t.rate = s.Rate;

  for (const HTTPHeader& h : s.Headers) {
    curl_slist* more = curl_slist_append(t.requestHeaders, (h.Name + ": " + h.Value).c_str());
    if (more == nullptr) return std::unexpected(Error("no memory for the request headers"));
    t.requestHeaders = more;
  }
  // libcurl would send "Accept: */*" of its own; nothing but our headers goes out.
  curl_slist* more = curl_slist_append(t.requestHeaders, "Accept:");
  if (more == nullptr) return std::unexpected(Error("no memory for the request headers"));
  t.requestHeaders = more;

  curl::ProxyChoice proxy = curl::proxyFor(t.url);
  CURL* e = t.easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, t.url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are the caller's decision (it checks every target).
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  // libcurl's connect time-out covers name lookup, TCP and TLS together; the engine
  // holds the two phases to their own limits (Engine::overdue).
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>((s.ConnectTimeout + s.TLSHandshakeTimeout).count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.KeepAliveInterval.count()));
  set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.KeepAliveInterval.count()));
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(s.ContinueTimeout.count()));
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(s.IdleConnectionTimeout.count()));
  // A range counts the bytes of the file itself, not of an encoding of it.
  const bool ranged = options.RangeFrom > 0 || options.RangeLast > 0;
  if (s.RequestGzip && !ranged) set(CURLOPT_ACCEPT_ENCODING, "gzip");
  if (ranged) {
    t.range = std::to_string(options.RangeFrom) + "-" +
              (options.RangeLast > 0 ? std::to_string(options.RangeLast) : "");
    set(CURLOPT_RANGE, t.range.c_str());
  }
  set(CURLOPT_HTTPHEADER, t.requestHeaders);
  // An empty proxy turns libcurl's own reading of the environment off; so does an empty
  // exception list.
  set(CURLOPT_PROXY, proxy.Proxy.c_str());
  set(CURLOPT_NOPROXY, proxy.NoProxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.ExtraCAFile.empty()) {
#ifdef _WIN32
    // Schannel has no way to add one authority to the system's store: with a CA file it
    // verifies against that file alone. Only a test configuration sets one (its servers
    // are all signed by it); a release build always verifies against the system store.
    set(CURLOPT_CAINFO, s.ExtraCAFile.c_str());
#else
    // The cached store would be shared with handles that must not see the extra CA.
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, &addExtraAuthority);
    set(CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&s.ExtraCAFile));
#endif
  }
  set(CURLOPT_BUFFERSIZE, 256L * 1024L);
  set(CURLOPT_ERRORBUFFER, t.errorBuffer);
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_SOCKOPTFUNCTION, &onSocket);
  set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&t));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  if (rc != CURLE_OK) return std::unexpected(curlError(rc, nullptr));
  return ok();
}

class CurlResponse final : public HTTPResponse {
 public:
  CurlResponse(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer,
               ResponseHead head)
      : engine_(std::move(engine)), t_(std::move(transfer)), head_(std::move(head)) {}

  ~CurlResponse() override {
    bool running = false;
    {
      std::lock_guard lock(t_->mu);
      t_->abandoned = true;
      running = !t_->finished;
    }
    if (running) engine_->abandon(t_);
  }

  int statusCode() const override { return head_.code; }
  const std::string& status() const override { return head_.status; }
  const std::string& protocolVersion() const override { return head_.version; }
  const std::string& redirectURL() const override { return head_.redirect; }

  std::optional<std::string> header(std::string_view name) const override {
    for (const HTTPHeader& h : head_.headers) {
      if (equalsNoCase(h.Name, name)) return h.Value;
    }
    return std::nullopt;
  }

  BodyRead read(std::span<std::byte> buffer) override {
    BodyRead out;
    if (buffer.empty()) return out;
    Transfer& t = *t_;
    std::unique_lock lock(t.mu);
    size_t want = buffer.size();
    t.readerWants = want;
    t.changed.wait_until(lock, Clock::now() + kPartialReadWait,
                         [&] { return t.queued >= want || t.finished || t.paused; });
    if (t.queued == 0 && !t.finished) {
      t.readerWants = 1;
      t.changed.wait(lock, [&] { return t.queued > 0 || t.finished; });
    }
    t.readerWants = 0;
    out.Count = takeQueued(buffer);
    bool resume = t.paused && t.queued < t.queueLimit / 2;
    if (resume) t.paused = false;
    if (t.finished && t.queued == 0) {
      if (t.failure) {
        out.Failure = t.failure;
      } else {
        out.End = true;
      }
    }
    lock.unlock();
    if (resume) engine_->resume(t_);
    return out;
  }

 private:
  // Moves queued bytes into `buffer`; called under the transfer's lock.
  size_t takeQueued(std::span<std::byte> buffer) {
    Transfer& t = *t_;
    size_t done = 0;
    while (done < buffer.size() && t.queued > 0) {
      Chunk& front = t.chunks.front();
      size_t n = std::min(buffer.size() - done, front.size - t.frontOffset);
      std::memcpy(buffer.data() + done, front.data.get() + t.frontOffset, n);
      done += n;
      t.frontOffset += n;
      t.queued -= n;
      if (t.frontOffset == front.size && (t.chunks.size() > 1 || front.size == kChunkSize)) {
        if (t.spare.size() < kSpareChunks) t.spare.push_back(std::move(front));
        t.chunks.pop_front();
        t.frontOffset = 0;
      }
    }
    return done;
  }

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Transfer> t_;
  ResponseHead head_;
};

class CurlClient final : public HTTPClient {
 public:
  explicit CurlClient(const HTTPClientSettings& settings)
      : engine_(std::make_shared<Engine>(settings)) {}

  const HTTPClientSettings& settings() const override { return engine_->settings(); }

  Result<std::unique_ptr<HTTPResponse>> get(const std::string& url, const Context& context,
                                            const HTTPGetOptions& options) override {
    if (context.cancelled()) return std::unexpected(cancellationError());
    LUM_TRY(engine_->usable());
    auto t = std::make_shared<Transfer>(url, context, engine_->settings().ReceiveQueueLimit);
    t->waitedFor = options.WaitedFor;
    LUM_TRY(configure(*t, engine_->settings(), options));
    LUM_TRY(engine_->submit(t));
    std::unique_lock lock(t->mu);
    t->changed.wait(lock, [&] { return t->headReady || t->finished; });
    if (!t->headReady) return std::unexpected(*t->failure);
    ResponseHead head = t->published;
    lock.unlock();
    return std::make_unique<CurlResponse>(engine_, std::move(t), std::move(head));
  }

 private:
  // Shared with open responses, which keep the engine running until they are gone.
  std::shared_ptr<Engine> engine_;
};

}  // namespace

std::shared_ptr<HTTPClient> newHTTPClient(const HTTPClientSettings& settings) {
  return std::make_shared<CurlClient>(settings);
}

}  // namespace lum::platform
