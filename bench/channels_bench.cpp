// Channels and the next release ahead of its day, through the real `lum publish` and `lum
// update` against a local nginx (HTTPS, HTTP/2), signed releases, for a single archive and
// an archive set. A second release changes every tenth resource of the first.
//
// - On the day, after the download ahead: what the update fetched (files, manifest and
//   signature together) against the release's size (target at most 1 %), and against the
//   peer, the same update by a player who skipped the days ahead.
// - A switch from stable to beta and back, both in one release folder: the bytes of the
//   files fetched each way against the bytes of the resources that differ (target at most
//   1.0).
//
// Prints `bench <name> <value> <unit> target <op> <value>` lines. LUM_BENCH_MIB sets the
// release size (default 64), in resources of 1 MiB.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace {

using namespace lum;
using namespace lum::bench;

constexpr size_t kResourceSize = 1 << 20;

// Bytes of what nginx answered with 200 after `mark` below `/release/`: all of it, or only
// the files below "files/".
int64_t servedSince(const test::NginxServer& nginx, size_t mark, const std::string& root,
                    const std::string& release, bool filesOnly) {
  std::istringstream lines(nginx.accessLog().substr(mark));
  std::string method, path, protocol, status, line;
  int64_t total = 0;
  while (std::getline(lines, line)) {
    std::istringstream(line) >> method >> path >> protocol >> status;
    if (status != "200" || !path.starts_with("/" + release + "/")) continue;
    if (filesOnly && !path.starts_with("/" + release + "/files/")) continue;
    std::error_code ec;
    total += static_cast<int64_t>(std::filesystem::file_size(root + path, ec));
  }
  return total;
}

struct Bench {
  std::string Lum, Exe, Root, Log, Key, CA, PublicKey;
  test::NginxServer* Nginx = nullptr;

  void publish(const std::string& release, const std::string& resources, const char* version,
               bool set, std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {Lum, "publish", "--exe", Exe, "--resources", resources,
                                     "--out", Root + "/" + release, "--version", version,
                                     "--sign-key", Key};
    if (set) argv.push_back("--set");
    argv.insert(argv.end(), extra.begin(), extra.end());
    mustSucceed(timed(argv, Log), "lum publish", Log);
  }
  void update(const std::string& release, const std::string& installation,
              bool check = false) const {
    std::vector<std::string> argv = {Lum, "update", installation, "--server",
                                     Nginx->url(release + "/"), "--ca-file", CA,
                                     "--trust-key", PublicKey};
    if (check) argv.push_back("--check");
    mustSucceed(timed(argv, Log), "lum update", Log);
  }
};

}  // namespace

int main() {
  const size_t count = size_t(std::max(20, envInt("LUM_BENCH_MIB", 64)));
  const std::string bin = binDir();
  test::TestCA ca;
  test::TempDir work;
  const std::string root = work / "server";
  std::filesystem::create_directories(root);
  test::NginxServer nginx(ca, root);
  Bench b{bin + "/lum", bin + "/Lumenfall.exe", root, work / "lum.log", work / "key",
          ca.caFile(), "", &nginx};
  {
    const std::string out = run("'" + b.Lum + "' keygen --out '" + b.Key + "'");
    b.PublicKey = out.substr(0, out.find('\n'));
  }
  const std::string v1 = work / "v1", v2 = work / "v2";
  writeResources(v1, count, kResourceSize);
  std::filesystem::copy(v1, v2, std::filesystem::copy_options::recursive);
  int64_t changed = 0;
  for (size_t i = 0; i < count; i += 10) {
    writeIncompressible(resourcePath(v2, i), kResourceSize, 1'000'000 + i);
    changed += static_cast<int64_t>(kResourceSize);
  }
  const int64_t releaseBytes = static_cast<int64_t>(count * kResourceSize);

  for (bool set : {false, true}) {
    const std::string layout = set ? "set" : "single";
    // The day after the download ahead, beside a player who skipped the days ahead.
    const std::string release = "ahead-" + layout;
    const std::string ahead = work / ("ahead-game-" + layout), skipped = work / ("skip-game-" + layout);
    b.publish(release, v1, "1", set);
    b.update(release, ahead);
    b.update(release, skipped);
    b.publish(release, v2, "2", set, {"--opens", "2099-01-01T00:00:00Z"});
    size_t mark = nginx.accessLog().size();
    b.update(release, ahead, /*check=*/true);
    const int64_t staged = servedSince(nginx, mark, root, release, true);
    b.publish(release, v2, "2", set);
    mark = nginx.accessLog().size();
    b.update(release, ahead);
    const int64_t day = servedSince(nginx, mark, root, release, false);
    mark = nginx.accessLog().size();
    b.update(release, skipped);
    const int64_t peer = servedSince(nginx, mark, root, release, false);
    fmt::print(stderr, "{}: staged ahead {} bytes, on the day {} bytes, a player who skipped {} bytes\n",
               layout, staged, day, peer);
    fmt::print("bench ahead-{}-day-vs-release {:.5f} ratio target <= 0.01\n", layout,
               double(day) / double(releaseBytes));
    fmt::print("bench ahead-{}-day-vs-skipped {:.5f} ratio target <= 0.01\n", layout,
               double(day) / double(peer));

    // Stable to beta and back in one folder.
    const std::string channels = "channels-" + layout;
    const std::string game = work / ("channel-game-" + layout);
    b.publish(channels, v1, "1", set);
    b.publish(channels, v2, "2-beta", set, {"--channel", "beta"});
    b.update(channels, game);
    for (const char* to : {"beta", "stable"}) {
      test::writeFile(game + "/LUM.channel", std::string(to) + "\n");
      mark = nginx.accessLog().size();
      b.update(channels, game);
      const int64_t fetched = servedSince(nginx, mark, root, channels, true);
      fmt::print("bench switch-{}-to-{}-vs-differing {:.3f} ratio target <= 1.0\n", layout, to,
                 double(fetched) / double(changed));
    }
  }
  return 0;
}
