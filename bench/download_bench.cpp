// downloadToFile of a 1 GiB file from a local nginx (HTTPS, HTTP/2) against the curl
// program fetching the same file from the same server, alternating, in one run:
//   curl -o FILE             the peer: receives and writes, hashes nothing
//   curl -o FILE; sync FILE  the same, then flushed to the disk as downloadToFile does
//   downloadToFile           receives, writes, hashes SHA-256 and CRC-32, flushes to the disk
//   downloadInto             the same without the flush
//   curl -o /dev/null        receiving alone
// and `openssl speed -evp sha256` (16 KiB blocks), what one core hashes. A download can be
// no faster than the slower of the link and the hash, and with its flush no faster than
// the disk either: the ratios are taken against those bounds. Also the peak resident
// memory of the download above the idle process.
//
// Prints `bench <name> <value> <unit> target <op> <value>` lines; the figures are
// medians. LUM_BENCH_ROUNDS sets the number of rounds (default 3), LUM_BENCH_MIB the size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "launcher/base/hash.h"
#include "launcher/net/fetch.h"
#include "launcher/status/ui_state.h"
#include "platform/files.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace lum;
using namespace lum::bench;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Lets VmHWM start again from the current resident size.
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes `size` bytes that do not compress (xorshift), and returns their SHA-256 text.
std::string writeBody(const std::string& path, size_t size) {
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t x = 0x9E3779B97F4A7C15ull;
  Sha256 sha;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  for (size_t done = 0; done < size;) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t n = std::min(size - done, block.size() * sizeof(uint64_t));
    auto bytes = std::as_bytes(std::span(block)).first(n);
    std::fwrite(bytes.data(), 1, n, f);
    sha.update(bytes);
    done += n;
  }
  std::fclose(f);
  return hexLower(sha.finish());
}

// Seconds for curl to fetch `url` into `output`, and to flush it too when `flush`.
double timeCurl(const std::string& curl, const std::string& url, const std::string& ca,
                const std::string& output, bool flush = false) {
  auto start = Clock::now();
  test::runCommand({curl, "--silent", "--show-error", "--fail", "--cacert", ca, "-o", output, url});
  // `sync FILE` is an fsync of that file.
  if (flush) test::runCommand({test::findProgram("sync"), output});
  return seconds(Clock::now() - start);
}

// Removes a file a measurement wrote and waits until the disk has settled: the file
// system discards the freed blocks and writes back what was left dirty, which would
// otherwise slow down whichever measurement comes next.
void removeAndSettle(platform::FileSystem& fs, const std::string& path) {
  (void)fs.removeFile(path);
  test::runCommand({test::findProgram("sync")});
}

}  // namespace

int main() {
  const int rounds = std::max(1, envInt("LUM_BENCH_ROUNDS", 3));
  const size_t size = size_t(envInt("LUM_BENCH_MIB", 1024)) << 20;
  const double mb = double(size) / 1e6;

  test::TestCA ca;
  test::TempDir root;
  test::TempDir out;
  ManifestFile entry;
  entry.Remote = "big.bin";
  entry.Size = static_cast<int64_t>(size);
  entry.SHA256 = writeBody(root / "big.bin", size);
  test::NginxServer nginx(ca, root.path());
  const std::string curl = test::findProgram("curl");
  const std::string url = nginx.url("big.bin");

  UpdateServerClient client =
      makeHTTPClient({.BaseURL = nginx.baseURL(), .ExtraCAFile = ca.caFile()});
  platform::FileSystem& fs = platform::realFileSystem();
  UIState state = initialStatus("bench", StatusClock::now());
  state.WorkTotal = entry.Size;
  state.DownloadTotal = entry.Size;

  const double shaRate = bench::opensslSpeed() / 1e6;
  std::vector<double> curlFile, curlFlushed, curlNull, ours, oursNoFlush;
  long peakAboveIdle = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::string curlOut = out / "curl.bin";
    curlFile.push_back(timeCurl(curl, url, ca.caFile(), curlOut));
    removeAndSettle(fs, curlOut);

    resetStatus(state);
    const std::string ourOut = out / "ours.bin";
    resetPeakRSS();
    long idle = statusKiB("VmRSS");
    auto start = Clock::now();
    Result<void> done = downloadToFile(client, fs, ourOut, entry);
    ours.push_back(seconds(Clock::now() - start));
    peakAboveIdle = std::max(peakAboveIdle, statusKiB("VmHWM") - idle);
    if (!done) {
      std::fprintf(stderr, "download failed: %s\n", done.error().text().c_str());
      return 1;
    }
    removeAndSettle(fs, ourOut);

    // The same without the final flush to the disk, which curl does not do.
    {
      resetStatus(state);
      auto file = fs.open(ourOut, platform::OpenMode::CreateTruncate, 0755);
      auto t0 = Clock::now();
      Result<uint32_t> crc = downloadInto(client, **file, 0, entry);
      oursNoFlush.push_back(seconds(Clock::now() - t0));
      if (!crc) {
        std::fprintf(stderr, "download failed: %s\n", crc.error().text().c_str());
        return 1;
      }
      (void)(*file)->close();
      removeAndSettle(fs, ourOut);
    }

    curlFlushed.push_back(timeCurl(curl, url, ca.caFile(), curlOut, true));
    removeAndSettle(fs, curlOut);
    curlNull.push_back(timeCurl(curl, url, ca.caFile(), "/dev/null"));
    std::fprintf(stderr, "round %d: curl -o FILE %.0f MB/s (flushed %.0f), downloadToFile %.0f "
                 "MB/s (without flush %.0f), curl -o /dev/null %.0f MB/s\n",
                 r + 1, mb / curlFile.back(), mb / curlFlushed.back(), mb / ours.back(),
                 mb / oursNoFlush.back(), mb / curlNull.back());
  }

  const double curlFileRate = mb / bench::median(curlFile);
  const double curlFlushedRate = mb / bench::median(curlFlushed);
  const double curlNullRate = mb / bench::median(curlNull);
  const double ourRate = mb / bench::median(ours);
  const double ourNoFlushRate = mb / bench::median(oursNoFlush);
  const double bound = std::min(curlFileRate, shaRate);
  const double flushedBound = std::min(curlFlushedRate, shaRate);
  std::printf("bench curl-o-file-throughput %.0f MB/s target >= 0\n", curlFileRate);
  std::printf("bench curl-o-file-flushed-throughput %.0f MB/s target >= 0\n", curlFlushedRate);
  std::printf("bench openssl-speed-sha256-16k %.0f MB/s target >= 0\n", shaRate);
  std::printf("bench downloadToFile-throughput %.0f MB/s target >= 0\n", ourRate);
  // The same work as the peer that flushes: the figure that holds on any disk.
  std::printf("bench downloadToFile-vs-min-curl-flushed-sha256 %.2f ratio target >= 0.9\n",
              ourRate / flushedBound);
  std::printf("bench downloadInto-noflush-vs-min-curl-sha256 %.2f ratio target >= 0.9\n",
              ourNoFlushRate / bound);
  // Against the peer that leaves its bytes in the page cache: reachable only where the disk
  // keeps up with the link.
  std::printf("bench downloadToFile-vs-min-curl-sha256 %.2f ratio target >= 0.9\n",
              ourRate / bound);
  // Receiving alone, for scale: no target of its own.
  std::printf("bench downloadToFile-vs-curl-o-devnull %.2f ratio target >= 0.0\n",
              ourRate / curlNullRate);
  std::printf("bench downloadToFile-peak-rss-above-idle %.1f MiB target <= 32\n",
              double(peakAboveIdle) / 1024.0);
  return 0;
}
