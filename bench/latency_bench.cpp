// A full install of 1,000 resources of 4 KiB through the real `lum update` (a single
// archive, the same as an archive set of 16 archives and as one of 50), from a local
// nginx (HTTPS, HTTP/2) behind a relay that delays each direction by 10 ms (a 20 ms round
// trip, a good home connection), against `curl --parallel --parallel-max 16 --http2` of
// the same files through the same relay, alternating, in one run. With a round trip per
// request the latency is what costs; the peer keeps 16 requests in flight.
//
// The same once more from an nginx that speaks HTTP/1.1 only, where the launcher opens no
// more than its few connections to the server, against `curl --parallel --parallel-max N
// --http1.1` with the same N.
//
// Prints `bench <name> <value> <unit> target <op> <value>` lines; the ratios are medians of
// each round's pair. LUM_BENCH_ROUNDS sets the rounds (default 5), LUM_BENCH_COUNT the
// resources (1000), LUM_BENCH_ARCHIVES the archives of the larger set (50).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "launcher/base/digest.h"
#include "launcher/base/hash.h"
#include "platform/http.h"
#include "tests/support/child_process.h"
#include "tests/support/latency_relay.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace {

using namespace lum;
using namespace lum::bench;

constexpr size_t kResourceSize = 4096;

// 4 KiB that differ for every seed; returns their SHA-256 text.
std::string writeResource(const std::string& path, uint64_t seed) {
  std::string data(kResourceSize, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (seed * 0xD1B54A32D192ED03ull);
  for (size_t i = 0; i < data.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data[i] = static_cast<char>(x);
  }
  std::ofstream(path, std::ios::binary) << data;
  return hexLower(sha256Of(std::as_bytes(std::span(data.data(), data.size()))));
}

}  // namespace

int main() {
  const int rounds = std::max(1, envInt("LUM_BENCH_ROUNDS", 5));
  const size_t count = size_t(std::max(2, envInt("LUM_BENCH_COUNT", 1000)));
  const size_t manyArchives = size_t(std::max(2, envInt("LUM_BENCH_ARCHIVES", 50)));
  const std::string bin = binDir();
  const std::string lum = bin + "/lum";
  const std::string curl = test::findProgram("curl");

  test::TestCA ca;
  test::TempDir work;
  std::filesystem::create_directories(work / "server");
  test::NginxServer nginx(ca, work / "server");
  test::LatencyRelay relay(nginx.port(), std::chrono::milliseconds(10));
  test::NginxServer nginx1(ca, work / "server", {.ServerConfig = "", .HTTP2 = false});
  test::LatencyRelay relay1(nginx1.port(), std::chrono::milliseconds(10));
  const int cap = platform::HTTPClientSettings{}.MaxConnectionsPerServer;
  const std::string base = relay.url("lumenfall/");
  const std::string log = work / "lum.log";

  const std::string res = work / "res";
  // The same resources in `manyArchives` folders, one archive each.
  const std::string resMany = work / "res-many";
  std::vector<std::string> urls;
  for (size_t i = 0; i < count; ++i) {
    std::string folder = res + "/set" + std::to_string(i % 16);
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/r" + std::to_string(i) + ".bin";
    std::string sha = writeResource(file, i);
    urls.push_back(base + "files/" + sha.substr(0, 2) + "/" + sha);
    const std::string many = resMany + fmt::format("/set{:03}", i % manyArchives);
    std::filesystem::create_directories(many);
    std::filesystem::copy_file(file, many + "/r" + std::to_string(i) + ".bin");
  }
  mustSucceed(timed({lum, "publish", "--exe", bin + "/Lumenfall.exe", "--resources", res, "--out",
                     work / "server/lumenfall", "--version", "1"},
                    log),
              "lum publish", log);
  // The same files as an archive set: the server stores a file by its content, so the
  // peer's requests fetch the same bytes from either.
  mustSucceed(timed({lum, "publish", "--exe", bin + "/Lumenfall.exe", "--resources", res, "--out",
                     work / "server/set", "--version", "1", "--set"},
                    log),
              "lum publish --set", log);
  mustSucceed(timed({lum, "publish", "--exe", bin + "/Lumenfall.exe", "--resources", resMany,
                     "--out", work / "server/many", "--version", "1", "--set"},
                    log),
              "lum publish --set of many archives", log);
  const std::string setBase = relay.url("set/");
  const std::string manyBase = relay.url("many/");
  const std::string curlConfig = work / "curl.cfg";
  const std::string curlConfig1 = work / "curl1.cfg";
  {
    std::ofstream cfg(curlConfig);
    std::ofstream cfg1(curlConfig1);
    for (size_t i = 0; i < urls.size(); ++i) {
      cfg << "url = \"" << urls[i] << "\"\noutput = \"" << (work / "curl") << "/" << i << "\"\n";
      std::string url1 = relay1.url(urls[i].substr(relay.url("").size()));
      cfg1 << "url = \"" << url1 << "\"\noutput = \"" << (work / "curl") << "/" << i << "\"\n";
    }
  }

  const std::string installation = work / "game";
  std::vector<double> ours, oursSet, oursMany, peers, ours1, peers1;
  std::vector<double> ratio, ratioSet, ratioMany, ratio1;
  int connections1 = 0;
  long peakKiB = 0;
  for (int r = 0; r < rounds; ++r) {
    std::filesystem::remove_all(work / "curl");
    std::filesystem::create_directories(work / "curl");
    Run fetched = timed({curl, "--silent", "--show-error", "--fail", "--http2", "--cacert",
                         ca.caFile(), "--parallel", "--parallel-max", "16", "-K", curlConfig},
                        work / "curl.log");
    mustSucceed(fetched, "curl", work / "curl.log");

    std::filesystem::remove_all(installation);
    Run installed = timed({lum, "update", installation, "--server", base, "--ca-file", ca.caFile()},
                          log);
    mustSucceed(installed, "lum update", log);
    std::filesystem::remove_all(installation);
    Run installedSet = timed(
        {lum, "update", installation, "--server", setBase, "--ca-file", ca.caFile()}, log);
    mustSucceed(installedSet, "lum update of the set", log);
    std::filesystem::remove_all(installation);
    Run installedMany = timed(
        {lum, "update", installation, "--server", manyBase, "--ca-file", ca.caFile()}, log);
    mustSucceed(installedMany, "lum update of the set of many archives", log);
    oursSet.push_back(installedSet.Seconds);
    oursMany.push_back(installedMany.Seconds);
    ours.push_back(installed.Seconds);
    peers.push_back(fetched.Seconds);
    ratio.push_back(installed.Seconds / fetched.Seconds);
    ratioSet.push_back(installedSet.Seconds / fetched.Seconds);
    ratioMany.push_back(installedMany.Seconds / fetched.Seconds);
    peakKiB = std::max({peakKiB, installed.PeakKiB, installedSet.PeakKiB, installedMany.PeakKiB});

    std::filesystem::remove_all(work / "curl");
    std::filesystem::create_directories(work / "curl");
    Run fetched1 =
        timed({curl, "--silent", "--show-error", "--fail", "--http1.1", "--cacert", ca.caFile(),
               "--parallel", "--parallel-max", std::to_string(cap), "-K", curlConfig1},
              work / "curl.log");
    mustSucceed(fetched1, "curl over HTTP/1.1", work / "curl.log");
    std::filesystem::remove_all(installation);
    const int before = relay1.connections();
    Run installed1 = timed({lum, "update", installation, "--server", relay1.url("lumenfall/"),
                            "--ca-file", ca.caFile()},
                           log);
    mustSucceed(installed1, "lum update over HTTP/1.1", log);
    connections1 = std::max(connections1, relay1.connections() - before);
    ours1.push_back(installed1.Seconds);
    peers1.push_back(fetched1.Seconds);
    ratio1.push_back(installed1.Seconds / fetched1.Seconds);
    fmt::print(stderr,
               "round {}: lum update {:.2f} s (archive set {:.2f} s, of {} archives {:.2f} s), "
               "curl --parallel {:.2f} s; HTTP/1.1: lum update {:.2f} s, curl --parallel-max {} "
               "{:.2f} s\n",
               r + 1, installed.Seconds, installedSet.Seconds, manyArchives,
               installedMany.Seconds, fetched.Seconds, installed1.Seconds, cap,
               fetched1.Seconds);
  }
  fmt::print("bench latency-install-lum-update {:.2f} s target >= 0\n", median(ours));
  fmt::print("bench latency-install-curl-parallel-16 {:.2f} s target >= 0\n", median(peers));
  fmt::print("bench latency-install-vs-curl-parallel {:.2f} ratio target <= 1.5\n",
             median(ratio));
  fmt::print("bench latency-install-set-vs-curl-parallel {:.2f} ratio target <= 1.5\n",
             median(ratioSet));
  fmt::print("bench latency-install-set-{}-archives {:.2f} s target >= 0\n", manyArchives,
             median(oursMany));
  fmt::print("bench latency-install-set-{}-archives-vs-curl-parallel {:.2f} ratio target <= 1.2\n",
             manyArchives, median(ratioMany));
  fmt::print("bench latency-install-http1-lum-update {:.2f} s target >= 0\n", median(ours1));
  fmt::print("bench latency-install-http1-curl-parallel-{} {:.2f} s target >= 0\n", cap,
             median(peers1));
  fmt::print("bench latency-install-http1-vs-curl-parallel-{} {:.2f} ratio target <= 1.1\n", cap,
             median(ratio1));
  fmt::print("bench latency-install-http1-connections {} count target <= {}\n", connections1,
             cap);
  fmt::print("bench latency-install-peak-rss {:.1f} MiB target >= 0\n", peakKiB / 1024.0);
  return 0;
}
