// A release whose first host fails every file, through the real `lum update`: the fault
// server serves the manifest and answers each file with 503 (or breaks it off half way
// with a reset, or sends it with one byte changed), the release names a local nginx (HTTPS, HTTP/2) as its mirror. For a
// single archive and for an archive set: the bytes the update received from both hosts
// against the release's own size, the most requests one file got at the failing
// host, and the time against the same update from a healthy first host (the peer).
//
// Prints `bench <name> <value> <unit> target <op> <value>` lines. LUM_BENCH_MIB sets the
// release size (default 100), in resources of 1 MiB.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/release_server.h"
#include "launcher/manifest/decode.h"
#include "tests/support/fault_server.h"

namespace {

using namespace lum;
using namespace lum::bench;

constexpr size_t kResourceSize = 1 << 20;

// Body bytes nginx sent for the files below "/<release>/files/" after `mark`.
int64_t sentSince(const test::NginxServer& nginx, size_t mark, const std::string& release) {
  std::istringstream lines(nginx.accessLog().substr(mark));
  int64_t total = 0;
  for (std::string line; std::getline(lines, line);) {
    std::string method, path;
    std::istringstream(line) >> method >> path;
    const size_t sent = line.find("sent=");
    if (!path.starts_with("/" + release + "/files/") || sent == std::string::npos) continue;
    total += std::stoll(line.substr(sent + 5));
  }
  return total;
}

// The bytes the update received from both hosts, as `lum update` reports them at its end
// ("..., N Bytes heruntergeladen"): every byte that arrived, kept or not.
int64_t received(const std::string& log) {
  std::ifstream in(log);
  int64_t bytes = -1;
  for (std::string line; std::getline(in, line);) {
    const size_t end = line.find(" Bytes heruntergeladen");
    if (!line.starts_with("Ergebnis: ") || end == std::string::npos) continue;
    const size_t start = line.rfind(' ', end - 1) + 1;
    bytes = std::stoll(line.substr(start, end - start));
  }
  if (bytes < 0) die("lum update reported no total in " + log);
  return bytes;
}

struct Fault {
  const char* Name;
  const char* Mode;
  const char* Params;
  // Held to the byte target. Wrong bytes show only once a file is complete, and the
  // downloads ahead have started up to DownloadAhead::kMaxInFlight files at the failing
  // host by then: those come twice, whatever the release's size.
  bool Bounded;
};

}  // namespace

int main() {
  const size_t count = size_t(std::max(8, envInt("LUM_BENCH_MIB", 100)));
  const std::string bin = binDir();
  const std::string lum = bin + "/lum";
  ReleaseServer server;
  auto& [ca, work, root, nginx, log] = server;
  test::FaultServer fault(ca, root);
  const std::string res = work / "res";
  writeResources(res, count, kResourceSize);
  const Fault faults[] = {{"503", "status", "code=503", true},
                          {"reset", "reset", "", true},
                          {"wrong-bytes", "flip", "", false}};

  for (const std::string release : {"single", "set"}) {
    const std::string mirror = nginx.url(release + "/");
    std::vector<std::string> publish = {lum, "publish", "--exe", bin + "/Lumenfall.exe",
                                        "--resources", res, "--out", root + "/" + release,
                                        "--version", "1", "--mirror", mirror};
    if (release == "set") publish.push_back("--set");
    mustSucceed(timed(publish, log), "lum publish", log);
    std::ifstream in(root + "/" + release + "/manifest.json", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Manifest manifest = check(parseManifest(text), "manifest");
    std::vector<ManifestFile> files = manifest.Resources;
    files.push_back(manifest.EXE);
    int64_t releaseBytes = 0;
    for (const ManifestFile& file : files) releaseBytes += file.Size;

    const auto update = [&](const std::string& name, const std::string& server) {
      return timed({lum, "update", work / (release + "-" + name), "--server", server,
                    "--ca-file", ca.caFile()},
                   log);
    };
    const Run healthy = update("healthy", mirror);
    mustSucceed(healthy, "lum update from a healthy host", log);

    for (const Fault& f : faults) {
      fault.clearRules(true);
      for (const ManifestFile& file : files) {
        fault.addRule({.Match = file.Remote, .Mode = f.Mode, .Params = f.Params});
      }
      const size_t mark = nginx.accessLog().size();
      const Run failing = update(f.Name, fault.filesURL(release + "/"));
      mustSucceed(failing, "lum update with a failing first host", log);
      int most = 0;
      int tried = 0;
      for (const ManifestFile& file : files) {
        const int n = fault.fileRequests(file.Remote);
        most = std::max(most, n);
        tried += n > 0 ? 1 : 0;
      }
      const double bytes = double(received(log)) / double(releaseBytes);
      const double fromMirror = double(sentSince(nginx, mark, release)) / double(releaseBytes);
      fmt::print(stderr,
                 "{} {}: {} of {} files tried at the failing host, {:.3f} of the release "
                 "received ({:.3f} sent by the mirror), {:.2f} s (healthy first host {:.2f} s)\n",
                 release, f.Name, tried, files.size(), bytes, fromMirror, failing.Seconds,
                 healthy.Seconds);
      fmt::print("bench mirror-{}-{}-bytes-vs-release {:.3f} ratio{}\n", f.Name, release, bytes,
                 f.Bounded ? " target <= 1.05" : "");
      fmt::print("bench mirror-{}-{}-tries-per-file-at-failing-host {} tries target <= 2\n",
                 f.Name, release, most);
      fmt::print("bench mirror-{}-{}-time-vs-healthy-host {:.2f} ratio\n", f.Name, release,
                 failing.Seconds / healthy.Seconds);
    }
  }
  return 0;
}
