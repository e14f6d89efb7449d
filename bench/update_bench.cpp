// Updates through the real `lum update`: a 2 GiB release of 1 MiB resources in 16 folders,
// one resource in ten changed (in every folder), served by a local nginx (HTTPS, HTTP/2),
// once as a single archive and once as an archive set of 16 archives (every archive
// changed). Measured against the work no updater can avoid, in the same run, each round a
// pair of the two:
//   curl of the changed files                (what has to come over the network)
//   openssl dgst -sha256 of the old archives (the check of what is installed)
//   openssl dgst -sha256 of the new archives (the final verification)
// and the peak resident memory of the `lum update` process.
//
// Prints `bench <name> <value> <unit> target <op> <value>` lines; the ratios are medians
// of the rounds' ratios. LUM_BENCH_ROUNDS sets the rounds (default 5), LUM_BENCH_MIB the
// release size (2048, at least 160), LUM_BENCH_LAYOUT "single" or "set" one case alone.
// The scratch files (about four times the release) go below $TMPDIR.
#include <algorithm>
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

namespace {

using namespace lum::bench;
using namespace lum;
namespace fs = std::filesystem;

constexpr size_t kResourceSize = 1 << 20;
constexpr size_t kFolders = 16;  // resourcePath spreads the resources over 16 folders

// One resource in ten, in every folder: the resources of every tenth row of 16.
bool changes(size_t i) { return (i / kFolders) % 10 == 0; }

// The archives of an installation: the single archive, or the set's archive files.
std::vector<std::string> archivesOf(const std::string& installation) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(installation)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && (name == "Lumenfall.RES" ||
                                (name.starts_with("Lumenfall.RF") && name != "Lumenfall.RFI"))) {
      out.push_back(e.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Hard links of every file of `from` in `to` (the update replaces files, never writes into
// one it did not create).
void linkTree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(target);
    } else if (e.is_regular_file()) {
      fs::create_hard_link(e.path(), target);
    }
  }
}

struct Figures {
  double Ours = 0, Peer = 0, Ratio = 0;
  long PeakKiB = 0;
};

// One layout: release 1 installed, release 2 published, then `rounds` pairs of the update
// from release 1 and the peer's work.
Figures measure(const std::string& layout, size_t count, int rounds) {
  const bool set = layout == "set";
  const std::string bin = binDir();
  const std::string lum = bin + "/lum";
  const std::string curl = test::findProgram("curl");
  const std::string openssl = test::findProgram("openssl");

  test::TestCA ca;
  test::TempDir work;
  fs::create_directories(work / "server");
  test::NginxServer nginx(ca, work / "server");
  const std::string base = nginx.url("lumenfall/");
  const std::string log = work / "lum.log";

  const std::string res = work / "res";
  writeResources(res, count, kResourceSize);
  std::vector<std::string> publish = {lum, "publish", "--exe", bin + "/Lumenfall.exe",
                                      "--resources", res, "--out", work / "server/lumenfall"};
  if (set) publish.push_back("--set");
  auto publishAs = [&](const std::string& version) {
    std::vector<std::string> a = publish;
    a.push_back("--version");
    a.push_back(version);
    mustSucceed(timed(a, log), "lum publish", log);
  };
  publishAs("1");
  const std::string installation = work / "game";
  const std::vector<std::string> update = {lum, "update", installation, "--server", base,
                                           "--ca-file", ca.caFile()};
  mustSucceed(timed(update, log), "the first lum update", log);
  const std::string kept = work / "release1";
  linkTree(installation, kept);

  std::vector<std::string> changed;
  for (size_t i = 0; i < count; ++i) {
    if (!changes(i)) continue;
    const std::string path = resourcePath(res, i);
    writeIncompressible(path, kResourceSize, i + 1'000'000);
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string sha = hexLower(sha256Of(std::as_bytes(std::span(data.data(), data.size()))));
    changed.push_back(base + "files/" + sha.substr(0, 2) + "/" + sha);
  }
  publishAs("2");
  fs::remove_all(res);  // published: no longer needed, and it would take the disk's room
  const std::string curlConfig = work / "curl.cfg";
  {
    std::ofstream cfg(curlConfig);
    for (size_t i = 0; i < changed.size(); ++i) {
      cfg << "url = \"" << changed[i] << "\"\noutput = \"" << (work / "curl") << "/" << i << "\"\n";
    }
  }
  auto dgst = [&](const std::vector<std::string>& files) {
    std::vector<std::string> argv = {openssl, "dgst", "-sha256"};
    argv.insert(argv.end(), files.begin(), files.end());
    Run hashed = timed(argv, work / "openssl.log");
    mustSucceed(hashed, "openssl", work / "openssl.log");
    return hashed.Seconds;
  };

  std::vector<double> ours, peers, ratios;
  Figures f;
  for (int r = 0; r < rounds; ++r) {
    linkTree(kept, installation);
    fs::create_directories(work / "curl");
    Run fetched = timed({curl, "--silent", "--show-error", "--fail", "--http2", "--cacert",
                         ca.caFile(), "--parallel-max", "1", "-K", curlConfig},
                        work / "curl.log");
    mustSucceed(fetched, "curl", work / "curl.log");
    fs::remove_all(work / "curl");
    const double hashedOld = dgst(archivesOf(installation));

    Run updated = timed(update, log);
    mustSucceed(updated, "lum update", log);

    const double hashedNew = dgst(archivesOf(installation));
    const double peer = fetched.Seconds + hashedOld + hashedNew;
    ours.push_back(updated.Seconds);
    peers.push_back(peer);
    ratios.push_back(updated.Seconds / peer);
    f.PeakKiB = std::max(f.PeakKiB, updated.PeakKiB);
    std::fprintf(stderr,
                 "%s round %d: lum update %.2f s; curl %.2f s + sha256 old %.2f s + new %.2f s = "
                 "%.2f s; ratio %.2f; peak %.1f MiB\n",
                 layout.c_str(), r + 1, updated.Seconds, fetched.Seconds, hashedOld, hashedNew,
                 peer, updated.Seconds / peer, double(updated.PeakKiB) / 1024);
  }
  f.Ours = median(ours);
  f.Peer = median(peers);
  f.Ratio = median(ratios);
  return f;
}

}  // namespace

int main() {
  const int rounds = std::max(1, envInt("LUM_BENCH_ROUNDS", 5));
  const size_t count = size_t(std::max(160, envInt("LUM_BENCH_MIB", 2048)));
  const char* only = std::getenv("LUM_BENCH_LAYOUT");
  for (const std::string layout : {"single", "set"}) {
    if (only != nullptr && layout != only) continue;
    const Figures f = measure(layout, count, rounds);
    const std::string name = "update-" + layout + "-" + std::to_string(count) + "MiB-10pct";
    std::printf("bench %s-wall %.2f s target >= 0\n", name.c_str(), f.Ours);
    std::printf("bench %s-unavoidable-work %.2f s target >= 0\n", name.c_str(), f.Peer);
    std::printf("bench %s-vs-unavoidable-work %.2f ratio target <= 1.2\n", name.c_str(), f.Ratio);
    std::printf("bench %s-peak-rss %.1f MiB target <= 64\n", name.c_str(),
                double(f.PeakKiB) / 1024);
    std::fflush(stdout);
  }
  return 0;
}
