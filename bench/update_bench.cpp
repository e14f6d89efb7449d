// A single-archive update through the real `lum update`: a 2 GiB archive of 1 MiB
// resources, 10 % of them changed, served by a local nginx (HTTPS, HTTP/2). Measured
// against the work no updater can avoid, in the same run:
//   curl of the changed files              (what has to come over the network)
//   openssl dgst -sha256 of the old archive (the check of what is installed)
//   openssl dgst -sha256 of the new archive (the final verification)
// and the peak resident memory of the `lum update` process.
//
// Prints `bench <name> <value> <unit> target <op> <value>` lines; the figures are medians.
// LUM_BENCH_ROUNDS sets the rounds (default 3), LUM_BENCH_MIB the archive size (2048).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "launcher/base/digest.h"
#include "launcher/base/hash.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

extern char** environ;

namespace {

using namespace lum::bench;
using Clock = std::chrono::steady_clock;
using namespace lum;

constexpr size_t kResourceSize = 1 << 20;


}  // namespace

int main() {
  const int rounds = std::max(1, envInt("LUM_BENCH_ROUNDS", 3));
  const size_t count = size_t(std::max(10, envInt("LUM_BENCH_MIB", 2048)));
  const std::string bin = binDir();
  const std::string lum = bin + "/lum";
  const std::string curl = test::findProgram("curl");
  const std::string openssl = test::findProgram("openssl");

  test::TestCA ca;
  test::TempDir work;
  std::filesystem::create_directories(work / "server");
  test::NginxServer nginx(ca, work / "server");
  const std::string base = nginx.url("lumenfall/");
  const std::string log = work / "lum.log";

  // Release 1: `count` resources of 1 MiB in 16 folders.
  const std::string res = work / "res";
  writeResources(res, count, kResourceSize);
  const std::vector<std::string> publish = {lum, "publish", "--exe", bin + "/Lumenfall.exe",
                                            "--resources", res, "--out", work / "server/lumenfall",
                                            "--version"};
  auto publishAs = [&](const std::string& version) {
    std::vector<std::string> a = publish;
    a.push_back(version);
    mustSucceed(timed(a, log), "lum publish", log);
  };
  publishAs("1");
  const std::string installation = work / "game";
  const std::vector<std::string> update = {lum, "update", installation, "--server", base,
                                           "--ca-file", ca.caFile()};
  mustSucceed(timed(update, log), "the first lum update", log);
  const std::string archive = installation + "/Lumenfall.RES";
  const std::string kept = work / "release1.RES";
  std::filesystem::create_hard_link(archive, kept);  // the update only ever reads it

  // Release 2: every tenth resource changed.
  std::vector<std::string> changed;
  for (size_t i = 0; i < count; i += 10) {
    std::string path = resourcePath(res, i);
    writeIncompressible(path, kResourceSize, i + 1'000'000);
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string sha = hexLower(sha256Of(std::as_bytes(std::span(data.data(), data.size()))));
    changed.push_back(base + "files/" + sha.substr(0, 2) + "/" + sha);
  }
  publishAs("2");
  const std::string curlConfig = work / "curl.cfg";
  {
    std::ofstream cfg(curlConfig);
    for (size_t i = 0; i < changed.size(); ++i) {
      cfg << "url = \"" << changed[i] << "\"\noutput = \"" << (work / "curl") << "/" << i << "\"\n";
    }
  }
  std::filesystem::create_directories(work / "curl");

  std::vector<double> ours, peers, curlTimes, oldHash, newHash;
  long peakKiB = 0;
  for (int r = 0; r < rounds; ++r) {
    std::filesystem::remove(archive);
    std::filesystem::create_hard_link(kept, archive);

    Run fetched = timed({curl, "--silent", "--show-error", "--fail", "--http2", "--cacert",
                         ca.caFile(), "--parallel-max", "1", "-K", curlConfig},
                        work / "curl.log");
    mustSucceed(fetched, "curl", work / "curl.log");
    std::filesystem::remove_all(work / "curl");
    std::filesystem::create_directories(work / "curl");
    Run hashedOld = timed({openssl, "dgst", "-sha256", archive}, work / "openssl.log");
    mustSucceed(hashedOld, "openssl", work / "openssl.log");

    Run updated = timed(update, log);
    mustSucceed(updated, "lum update", log);

    Run hashedNew = timed({openssl, "dgst", "-sha256", archive}, work / "openssl.log");
    mustSucceed(hashedNew, "openssl", work / "openssl.log");

    const double peer = fetched.Seconds + hashedOld.Seconds + hashedNew.Seconds;
    ours.push_back(updated.Seconds);
    peers.push_back(peer);
    curlTimes.push_back(fetched.Seconds);
    oldHash.push_back(hashedOld.Seconds);
    newHash.push_back(hashedNew.Seconds);
    peakKiB = std::max(peakKiB, updated.PeakKiB);
    std::fprintf(stderr,
                 "round %d: lum update %.2f s; curl %.2f s + sha256 old %.2f s + new %.2f s = "
                 "%.2f s; ratio %.2f; peak %.1f MiB\n",
                 r + 1, updated.Seconds, fetched.Seconds, hashedOld.Seconds, hashedNew.Seconds,
                 peer, updated.Seconds / peer, double(updated.PeakKiB) / 1024);
  }

  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / peers[i]);
  std::printf("bench update-%zuMiB-10pct-wall %.2f s target >= 0\n", count, median(ours));
  std::printf("bench update-unavoidable-work %.2f s target >= 0\n", median(peers));
  std::printf("bench update-vs-unavoidable-work %.2f ratio target <= 1.5\n", median(ratios));
  std::printf("bench update-peak-rss %.1f MiB target <= 64\n", double(peakKiB) / 1024);
  return 0;
}
