// Shared pieces of the client tests: a fresh status record and work context per test, a
// client for a server of the test that records its waits instead of sleeping, and the
// manifest entry of a body of the fault server's pattern.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "launcher/base/digest.h"
#include "launcher/base/hash.h"
#include "launcher/manifest/manifest.h"
#include "launcher/net/http_client.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"
#include "tests/support/body_pattern.h"
#include "tests/support/sha256_hex.h"

namespace lum::test {

inline std::span<const std::byte> bytesOf(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}


inline uint32_t crc32Of(const std::string& data) { return crc32Update(0, bytesOf(data)); }

// The manifest entry of `content` served as `remote`.
inline ManifestFile entryFor(const std::string& remote, const std::string& content,
                             const std::string& path = "data/test.bin") {
  ManifestFile e;
  e.Remote = remote;
  e.Path = path;
  e.Size = static_cast<int64_t>(content.size());
  e.SHA256 = sha256Hex(content);
  return e;
}

// Part of the TLS library's text for a server that closed the connection before the body
// was complete: OpenSSL's counts what is missing (`openssl`); Schannel says the server
// closed abruptly.
inline std::string cutShortText([[maybe_unused]] const std::string& openssl) {
#ifdef _WIN32
  return "closed abruptly";
#else
  return openssl;
#endif
}

// Part of the TLS library's text for a connection reset in the body. Under Wine, Schannel
// reports a reset as it reports a close.
inline std::string resetText() {
#ifdef _WIN32
  return "closed abruptly";
#else
  return "reset";
#endif
}

// The waits a client asked for, in order.
struct WaitLog {
  std::vector<std::chrono::milliseconds> Sleeps;  // fetchBytes
  std::vector<int64_t> Retries;                   // downloads, in seconds
};

// A client of `baseURL` trusting `caFile` whose waits are recorded and return at once;
// a download's wait still reports a cancellation of the work, as waitLauncherRetry does.
inline UpdateServerClient recordingClient(const std::string& baseURL, const std::string& caFile,
                                  WaitLog& log) {
  UpdateServerClient client = makeHTTPClient({.BaseURL = baseURL, .ExtraCAFile = caFile});
  client.Waits.Sleep = [&log](std::chrono::milliseconds d) { log.Sleeps.push_back(d); };
  client.Waits.WaitRetry = [&log](int64_t seconds) {
    log.Retries.push_back(seconds);
    return launcherContext().err();
  };
  return client;
}

inline std::vector<std::chrono::milliseconds> fetchWaits() {
  using std::chrono::milliseconds;
  return {milliseconds(800), milliseconds(1600), milliseconds(2400), milliseconds(3200),
          milliseconds(4000)};
}

// Every test starts from the initial status record and a new, uncancelled operation.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UIState initial = initialStatus("test", StatusClock::now());
    initial.WorkTotal = 1 << 30;
    initial.DownloadTotal = 1 << 30;
    resetStatus(initial);
    beginLauncherWork(true);
  }
};

}  // namespace lum::test
