// The speed limit of the HTTP engine against a local nginx (HTTPS), in one run:
//   - for each limit and number of transfers, over HTTP/1.1 and HTTP/2: the rate the reader
//     got in every 2 s window after the first (which holds the bucket's burst), as the
//     worst deviation from the limit;
//   - a hold in the middle of a limited download: how long until no byte arrives;
//   - no limit: a client whose transfers count against a bucket without a limit against one
//     without any bucket, interleaved, medians.
// Prints `bench <name> <value> <unit> target <op> <value>` lines. LUM_BENCH_ROUNDS sets the
// rounds of the last comparison (default 5), LUM_BENCH_MIB its size (default 256).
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
#include "platform/http.h"
#include "tests/support/body_pattern.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace lum;
using namespace lum::bench;
constexpr uint64_t kMiB = 1 << 20;
constexpr auto kWindow = 2s;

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
// window's rate from the limit, the first window left out.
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
  Clock::time_point windowStart = Clock::now();
  uint64_t atStart = 0;
  while (!done) {
    std::this_thread::sleep_for(10ms);
    Clock::time_point now = Clock::now();
    if (now - windowStart < kWindow) continue;
    const uint64_t at = received;
    rates.push_back(static_cast<double>(at - atStart) /
                    std::chrono::duration<double>(now - windowStart).count());
    windowStart = now;
    atStart = at;
  }
  reader.join();
  if (rates.size() < 2) die("the download ended within the first window");
  double worst = 0;
  for (size_t i = 1; i < rates.size(); ++i) {
    worst = std::max(worst, std::fabs(rates[i] / static_cast<double>(limit) - 1));
  }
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

}  // namespace

int main() {
  test::TestCA ca;
  test::TempDir root;
  const uint64_t limits[] = {kMiB / 2, 5 * kMiB, 50 * kMiB};
  const int counts[] = {1, 6, 16};
  // Seven seconds' worth at each limit, split over the transfers: three windows after the
  // first.
  for (uint64_t limit : limits) {
    for (int count : counts) {
      const std::string folder = fmt::format("l{}n{}", limit, count);
      std::filesystem::create_directories(root / folder);
      for (int i = 0; i < count; ++i) {
        test::writeFile(root / (folder + fmt::format("/{}.bin", i)),
                        test::patternBytes(limit * 7 / count, i));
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
        std::printf("bench rate-limit-%s-%gMiBps-%dx-worst-window-deviation %.3f ratio target "
                    "<= 0.05\n",
                    protocol, static_cast<double>(limit) / kMiB, count, worst);
        std::fflush(stdout);
      }
    }
    std::printf("bench rate-hold-%s-to-zero %.3f s target <= 1\n", protocol,
                holdToZero(ca, nginx.url("big.bin")));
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
