/*
 * Builds the clients for talking to the update server and carries out their GETs. A run takes its
 * client from a replaceable factory, which by default calls makeHTTPClient; that gives each client
 * its own transport and health record, while the download rate is shared by the whole process.
 * fileHosts ranks a client's hosts by its record, and httpGet walks redirects itself so that it
 * can check each target's scheme before requesting it.
 */
#include "launcher/net/http_client.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "launcher/base/settings.h"
#include "launcher/base/text.h"
#include "launcher/status/work_context.h"

namespace lum {

namespace {

constexpr int kMaxRequestsPerChain = 10;

struct FactorySlot {
  std::mutex mu;
  // A lambda, because makeHTTPClient is overloaded and its bare name would be ambiguous here.
  UpdateServerClientFactory factory = [] { return makeHTTPClient(); };
};

FactorySlot& factorySlot() {
  static FactorySlot slot;
  return slot;
}

bool isFollowedRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Lower case, so that "HTTPS:" matches too; a URL without a colon gives an empty scheme, which
// httpGet refuses.
std::string schemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  return asciiLower(url.substr(0, colon));
}

}  // namespace

const std::shared_ptr<platform::TransferRate>& downloadRate() {
  static const auto rate = std::make_shared<platform::TransferRate>();
  return rate;
}

Result<uint64_t> parseRateLimit(std::string_view text) {
  auto bad = [&] {
    return std::unexpected(
        errorf("ungültige Rate \"{}\": Bytes pro Sekunde, z. B. 500K oder 5M", text));
  };
  std::string_view number = text;
  double unit = 1;
  if (!number.empty()) {
    char last = number.back();
    if (last == 'K' || last == 'k') unit = 1024;
    if (last == 'M' || last == 'm') unit = 1024.0 * 1024;
    if (unit != 1) number.remove_suffix(1);
  }
  // Twelve characters keep the value below 10^12, so even with M the product is about 1.05e18 and
  // fits uint64_t.
  if (number.empty() || number.size() > 12) return bad();
  double value = 0;
  // "1.5M" gives 1, then 1 + 0.1 * 5 = 1.5, times 1048576 = 1572864. A second point finds scale
  // nonzero and is refused.
  double scale = 0;  // once a point was seen: the place of the next digit
  for (char c : number) {
    if (c == '.' && scale == 0) {
      scale = 0.1;
    } else if (c >= '0' && c <= '9') {
      if (scale == 0) {
        value = value * 10 + (c - '0');
      } else {
        value += scale * (c - '0');
        scale /= 10;
      }
    } else {
      return bad();
    }
  }
  // A lone point passes the loop with value 0 and would otherwise mean no limit.
  if (number == "." ) return bad();
  double bytes = value * unit;
  // "0.5" would be truncated to 0 and so lift the limit instead of setting a tiny one.
  if (bytes != 0 && bytes < 1) return bad();
  return static_cast<uint64_t>(bytes);
}

RetryWaits realRetryWaits() {
  // Sleep drops the result of the wait, so its caller has to notice a cancellation itself;
  // WaitRetry hands it on.
  return RetryWaits{
      .Sleep = [](std::chrono::milliseconds d) { (void)launcherContext().wait(d); },
      .WaitRetry = [](int64_t seconds) { return waitLauncherRetry(seconds); },
  };
}

UpdateServerClient makeHTTPClient() { return makeHTTPClient(UpdateServerClientOptions{}); }

UpdateServerClient makeHTTPClient(const UpdateServerClientOptions& options) {
  platform::HTTPClientSettings settings;
  settings.Headers = {
      {"User-Agent", "Lumenfall-PatchClient/" + launcherVersion()},
      {"Cache-Control", "no-cache"},
  };
  settings.ExtraCAFile = options.ExtraCAFile.empty() ? extraCAFile() : options.ExtraCAFile;
  settings.Rate = downloadRate();
  // The remaining settings keep the transport's defaults, which are the launcher's.
  return UpdateServerClient{
      .Transport = platform::newHTTPClient(settings),
      .BaseURL = options.BaseURL.empty() ? updateBaseURL() : options.BaseURL,
      .Waits = realRetryWaits(),
      .Mirrors = {},
      .Health = std::make_shared<HostHealth>(),
  };
}

std::vector<std::string> fileHosts(const UpdateServerClient& client) {
  std::vector<std::string> hosts = {client.BaseURL};
  for (const std::string& mirror : client.Mirrors) {
    // A mirror equal to BaseURL or to an earlier mirror is skipped, so no host is asked twice in
    // one round.
    if (std::find(hosts.begin(), hosts.end(), mirror) == hosts.end()) hosts.push_back(mirror);
  }
  return client.Health ? client.Health->order(hosts) : hosts;
}

UpdateServerClient obtainUpdateServerClient() {
  UpdateServerClientFactory factory;
  {
    FactorySlot& slot = factorySlot();
    std::lock_guard lock(slot.mu);
    // Copied under the lock but called after it is released, so a factory may itself replace the
    // stored one without deadlock.
    factory = slot.factory;
  }
  return factory();
}

UpdateServerClientFactory setUpdateServerClientFactory(UpdateServerClientFactory factory) {
  FactorySlot& slot = factorySlot();
  std::lock_guard lock(slot.mu);
  return std::exchange(slot.factory, std::move(factory));
}

Result<std::unique_ptr<platform::HTTPResponse>> httpGet(const UpdateServerClient& client,
                                                        const std::string& url,
                                                        const Context& context,
                                                        const platform::HTTPGetOptions& options) {
  std::string target = url;
  for (int requests = 1;; ++requests) {
    LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::HTTPResponse> response,
                         client.Transport->get(target, context, options));
    // A redirect status without a target cannot be followed and goes back to the caller as the
    // answer.
    if (!isFollowedRedirect(response->statusCode()) || response->redirectURL().empty()) {
      return response;
    }
    std::string next = response->redirectURL();
    response.reset();  // its body is never read
    if (schemeOf(next) != "https") {
      return std::unexpected(Error("HTTPS-Weiterleitung auf unverschluesseltes Protokoll abgelehnt"));
    }
    if (requests >= kMaxRequestsPerChain) {
      return std::unexpected(Error("zu viele HTTPS-Weiterleitungen"));
    }
    target = std::move(next);
  }
}

}  // namespace lum
