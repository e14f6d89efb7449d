// The speed limit of the HTTP engine against a local nginx (HTTPS), in one run:
//   - for each limit (0.5, 5, 50 MiB/s) and number of transfers (1, 6, 16), over HTTP/1.1
//     and HTTP/2: the rate the reader got in every whole window of 10 s, as the worst
//     deviation from the limit;
//   - a hold in the middle of a limited download: how long until no byte arrives;
//   - a pause of six downloads (downloadToFile, the launcher's bucket) that outlasts the
//     server's patience (nginx's send_timeout): what the server sent again after resuming,
//     for each file that was open, counted in nginx's access log;
//   - no limit: a client whose transfers count against a bucket without a limit against one
//     without any bucket, interleaved, medians.
// Prints `bench <name> <value> <unit> target <op> <value>` lines. LUM_BENCH_QUICK=1 takes
// windows of 2 s instead of 10 (a run of a few minutes instead of about half an hour);
// LUM_BENCH_ROUNDS sets the rounds of the last comparison (default 5), LUM_BENCH_MIB its
// size (default 256).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "errors/context.h"
#include "launcher/net/fetch.h"
#include "launcher/net/http_client.h"
#include "launcher/net/player_controls.h"
#include "launcher/status/ui_state.h"
#include "platform/file_system_instances.h"
#include "platform/http.h"
#include "tests/support/body_pattern.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace lum;
using namespace lum::bench;
constexpr uint64_t kMiB = 1 << 20;

// The window the rate is judged over, and how many whole windows each case lasts.
std::chrono::seconds window() { return std::chrono::seconds(envInt("LUM_BENCH_QUICK", 0) ? 2 : 10); }
constexpr int kWindows = 3;

Context background() { return Context(); }

// Reads every URL at once, each on a thread; adds every byte to `received` as it arrives.
void readAll(platform::HTTPClient& client, const std::vector<std::string>& urls,
             std::atomic<uint64_t>& received) {
  std::vector<std::thread> readers;
  for (const std::string& url : urls) {
    readers.emplace_back([&, url] {
      auto response = check(client.get(url, background()), "GET");
      std::vector<std::byte> buffer(256 << 10);
      for (;;) {
        platform::BodyRead got = response->read(buffer);
        received += got.Count;
        if (got.Failure) die("body: " + got.Failure->text());
        if (got.End) return;
      }
    });
  }
  for (std::thread& t : readers) t.join();
}

platform::HTTPClientSettings settingsFor(const test::TestCA& ca,
                                         std::shared_ptr<platform::TransferRate> rate) {
  platform::HTTPClientSettings s;
  s.ExtraCAFile = ca.caFile();
  s.Rate = std::move(rate);
  return s;
}

// The transfers of `urls` under `limit`, sampled every window: the worst deviation of a
// whole window's rate from the limit (the last, cut short by the end, left out).
double worstWindow(const test::TestCA& ca, const std::vector<std::string>& urls, uint64_t limit) {
  auto rate = std::make_shared<platform::TransferRate>();
  rate->setLimit(limit);
  auto client = platform::newHTTPClient(settingsFor(ca, rate));
  std::atomic<uint64_t> received{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    readAll(*client, urls, received);
    done = true;
  });
  std::vector<double> rates;
  // The windows start with the first byte: connecting and the TLS handshakes are no part
  // of the limit.
  while (received == 0 && !done) std::this_thread::sleep_for(1ms);
  Clock::time_point windowStart = Clock::now();
  uint64_t atStart = received;
  while (!done) {
    std::this_thread::sleep_for(10ms);
    Clock::time_point now = Clock::now();
    if (now - windowStart < window()) continue;
    const uint64_t at = received;
    rates.push_back(static_cast<double>(at - atStart) /
                    std::chrono::duration<double>(now - windowStart).count());
    windowStart = now;
    atStart = at;
  }
  reader.join();
  if (rates.empty()) die("the download ended within the first window");
  double worst = 0;
  std::string seen;
  for (size_t i = 0; i < rates.size(); ++i) {
    worst = std::max(worst, std::fabs(rates[i] / static_cast<double>(limit) - 1));
    seen += fmt::format(" {:.3f}", rates[i] / static_cast<double>(limit));
  }
  fmt::print(stderr, "windows of {} x {} B/s:{}\n", urls.size(), limit, seen);
  return worst;
}

// Seconds from a hold in the middle of a limited download until bytes stopped arriving
// (the last byte's time; 200 ms of silence end the look).
double holdToZero(const test::TestCA& ca, const std::string& url) {
  auto rate = std::make_shared<platform::TransferRate>();
  rate->setLimit(5 * kMiB);
  auto client = platform::newHTTPClient(settingsFor(ca, rate));
  std::atomic<uint64_t> received{0};
  std::thread reader([&] { readAll(*client, {url}, received); });
  while (received < 2 * kMiB) std::this_thread::sleep_for(5ms);
  rate->setHeld(true);
  const Clock::time_point held = Clock::now();
  Clock::time_point lastByte = held;
  uint64_t last = received;
  while (Clock::now() - lastByte < 1500ms) {
    std::this_thread::sleep_for(2ms);
    if (received != last) {
      last = received;
      lastByte = Clock::now();
    }
    if (Clock::now() - lastByte > 200ms && Clock::now() - held > 200ms) break;
  }
  rate->setHeld(false);
  rate->setLimit(0);
  reader.join();
  return std::chrono::duration<double>(lastByte - held).count();
}

// Six downloads of `size` bytes each through downloadToFile at 20 MiB/s, paused once 40 MiB
// have come, for longer than nginx waits for a reader (its send_timeout of 1 s), then
// resumed: the bytes nginx sent beyond the files' own, for each file that was open at the
// pause, in MiB. What had reached the sockets stays and is read on resuming; the rest of
// a request the server gave up on comes with a Range request.
double refetchPerOpenFile(const test::TestCA& ca, const std::string& root, uint64_t size,
                          bool http2) {
  const int files = 6;
  std::filesystem::create_directories(root + "/pause");
  std::vector<ManifestFile> entries;
  for (int i = 0; i < files; ++i) {
    const std::string bytes = test::patternBytes(size, 40 + i);
    test::writeFile(root + fmt::format("/pause/{}.bin", i), bytes);
    ManifestFile e;
    e.Remote = fmt::format("pause/{}.bin", i);
    e.Size = static_cast<int64_t>(size);
    e.SHA256 = test::sha256Hex(bytes);
    e.Path = e.Remote;
    entries.push_back(e);
  }
  test::NginxServer nginx(ca, root, {.ServerConfig = "send_timeout 1s;\n", .HTTP2 = http2});
  const size_t mark = nginx.accessLog().size();
  test::TempDir out;
  resetStatus(UIState{});
  updateState([](UIState& s) { s.Running = true; });
  downloadRate()->setLimit(20 * kMiB);
  UpdateServerClient client = makeHTTPClient({.BaseURL = nginx.baseURL(), .ExtraCAFile = ca.caFile()});
  std::vector<std::thread> downloads;
  for (const ManifestFile& e : entries) {
    downloads.emplace_back([&, e] {
      check(downloadToFile(client, platform::realFileSystem(), out / (e.Remote.substr(6)), e),
            "downloadToFile");
    });
  }
  while (snapshot().Downloaded < static_cast<int64_t>(40 * kMiB)) std::this_thread::sleep_for(5ms);
  pauseDownloads();
  // Long enough for nginx to give up on every held request.
  std::this_thread::sleep_for(3s);
  resumeDownloads();
  for (std::thread& t : downloads) t.join();
  downloadRate()->setLimit(0);
  const std::string log = nginx.accessLog().substr(mark);
  uint64_t sent = 0;
  for (size_t at = 0; (at = log.find("sent=", at)) != std::string::npos; at += 5) {
    sent += std::stoull(log.substr(at + 5));
  }
  const uint64_t again = sent > files * size ? sent - files * size : 0;
  return static_cast<double>(again) / kMiB / files;
}

}  // namespace

int main() {
  test::TestCA ca;
  test::TempDir root;
  const uint64_t limits[] = {kMiB / 2, 5 * kMiB, 50 * kMiB};
  const int counts[] = {1, 6, 16};
  // A little more than kWindows windows' worth at each limit, split over the transfers.
  const uint64_t span = static_cast<uint64_t>(window().count()) * kWindows + 1;
  for (uint64_t limit : limits) {
    for (int count : counts) {
      const std::string folder = fmt::format("l{}n{}", limit, count);
      std::filesystem::create_directories(root / folder);
      for (int i = 0; i < count; ++i) {
        test::writeFile(root / (folder + fmt::format("/{}.bin", i)),
                        test::patternBytes(limit * span / count, i));
      }
    }
  }
  const uint64_t big = static_cast<uint64_t>(envInt("LUM_BENCH_MIB", 256)) * kMiB;
  test::writeFile(root / "big.bin", test::patternBytes(big));

  for (bool http2 : {false, true}) {
    test::NginxServer nginx(ca, root.path(), {.ServerConfig = "", .HTTP2 = http2});
    const char* protocol = http2 ? "h2" : "h1";
    for (uint64_t limit : limits) {
      for (int count : counts) {
        std::vector<std::string> urls;
        for (int i = 0; i < count; ++i) {
          urls.push_back(nginx.url(fmt::format("l{}n{}/{}.bin", limit, count, i)));
        }
        const double worst = worstWindow(ca, urls, limit);
        std::printf("bench rate-limit-%s-%gMiBps-%dx-worst-%llds-window-deviation %.3f ratio "
                    "target <= 0.05\n",
                    protocol, static_cast<double>(limit) / kMiB, count,
                    static_cast<long long>(window().count()), worst);
        std::fflush(stdout);
      }
    }
    std::printf("bench rate-hold-%s-to-zero %.3f s target <= 1\n", protocol,
                holdToZero(ca, nginx.url("big.bin")));
    std::fflush(stdout);
    std::printf("bench rate-pause-%s-refetch-per-open-file %.3f MiB target <= 1\n", protocol,
                refetchPerOpenFile(ca, root / fmt::format("pause-{}", protocol), 48 * kMiB,
                                   http2));
    std::fflush(stdout);
  }

  // No limit: the bucket's path against no bucket, interleaved.
  test::NginxServer nginx(ca, root.path());
  const int rounds = static_cast<int>(envInt("LUM_BENCH_ROUNDS", 5));
  std::vector<double> without, unlimited;
  for (int r = 0; r < rounds; ++r) {
    for (bool bucket : {false, true}) {
      auto client = platform::newHTTPClient(
          settingsFor(ca, bucket ? std::make_shared<platform::TransferRate>() : nullptr));
      std::atomic<uint64_t> received{0};
      const double s = seconds([&] { readAll(*client, {nginx.url("big.bin")}, received); });
      (bucket ? unlimited : without).push_back(static_cast<double>(big) / s / 1e6);
    }
  }
  std::printf("bench no-limit-throughput %.0f MB/s target >= 0\n", median(unlimited));
  std::printf("bench no-bucket-throughput %.0f MB/s target >= 0\n", median(without));
  std::printf("bench no-limit-vs-no-bucket %.3f ratio target >= 0.98\n",
              median(unlimited) / median(without));
  return 0;
}
