// The launcher's HTTPS client: one transport configuration (platform/http.h) with the
// base URL of the update server, the process-wide factory every run takes a fresh client
// from, and the GET with the launcher's redirect policy.
//
// A client is a small value; copies share one transport and its connection cache. It may
// be used by several sequential calls of one run, from the thread of that run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/context.h"
#include "errors/result.h"
#include "launcher/net/host_health.h"
#include "platform/http.h"

namespace lum {

// The waits between attempts. makeHTTPClient fills in the real ones; a test may put in
// shorter ones to keep its failure paths quick.
struct RetryWaits {
  // fetchBytes: sleeps; the real one ends early when the work is cancelled.
  std::function<void(std::chrono::milliseconds)> Sleep;
  // The downloads: waitLauncherRetry (ends early with the cancellation error).
  std::function<Result<void>(int64_t seconds)> WaitRetry;
};

RetryWaits realRetryWaits();

struct UpdateServerClient {
  std::shared_ptr<platform::HTTPClient> Transport;
  // The update server's base URL, ending in "/": server file names resolve below it.
  std::string BaseURL;
  RetryWaits Waits;
  // Further base URLs serving the same files (a release's mirrors), tried in this order
  // after BaseURL when it fails; empty: BaseURL alone.
  std::vector<std::string> Mirrors;
  // What the run has seen of its hosts, shared by the copies of the client; none: every
  // request tries the hosts in their given order.
  std::shared_ptr<HostHealth> Health;
};

// BaseURL and the Mirrors, each once, in the order a download tries them now.
std::vector<std::string> fileHosts(const UpdateServerClient& client);

// What a client is made for. Empty fields take the build settings: updateBaseURL() and
// extraCAFile() (which only a test configuration sets).
struct UpdateServerClientOptions {
  std::string BaseURL;
  std::string ExtraCAFile;
};

// A new client with the launcher's settings: proxies from the environment, 15 s to
// connect and 15 s for the TLS handshake, 30 s keep-alive, 30 s to the response header
// and at most 30 s without a body byte after it, HTTP/2 where the server offers it, at
// most 16 idle connections kept for 60 s each, at most 6 requests at once to a server
// until it answered over HTTP/2 (then all at once), no limit on a whole request, the system
// certificate store, gzip, and the launcher's User-Agent and Cache-Control headers on
// every request.
// The speed limit and the pause of every client makeHTTPClient makes: one bucket for the
// whole process, set from the player's choice (lum update --limit-rate, the window's menu).
const std::shared_ptr<platform::TransferRate>& downloadRate();

// A rate as the player writes it: bytes per second, with K or M for KiB or MiB ("500K",
// "5M", "1.5M"); "0" for no limit. Fails with a text that names the value.
Result<uint64_t> parseRateLimit(std::string_view text);

UpdateServerClient makeHTTPClient();
UpdateServerClient makeHTTPClient(const UpdateServerClientOptions& options);

// The process-wide client factory, a stored operation whose value is makeHTTPClient.
// Every update run and every self-update takes a fresh client from it; tests replace it.
using UpdateServerClientFactory = std::function<UpdateServerClient()>;
UpdateServerClient obtainUpdateServerClient();
// Stores `factory` and returns the one it replaces. Any thread.
UpdateServerClientFactory setUpdateServerClientFactory(UpdateServerClientFactory factory);

// A GET of the absolute `url` bound to `context`, following redirects to https targets
// only: a target with another scheme fails with "HTTPS-Weiterleitung auf
// unverschluesseltes Protokoll abgelehnt", and a redirect after 10 requests of one chain
// with "zu viele HTTPS-Weiterleitungen" (so at most 9 redirects are followed). The
// response returned is the first that is not a followed redirect, whatever its status.
Result<std::unique_ptr<platform::HTTPResponse>> httpGet(const UpdateServerClient& client,
                                                        const std::string& url,
                                                        const Context& context,
                                                        const platform::HTTPGetOptions& options = {});

}  // namespace lum
