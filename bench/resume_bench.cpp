// An install that is killed at about half of its downloads and then run again, through
// the real `lum update` against a local nginx (HTTPS, HTTP/2): the bytes of the release's
// files that the server sent in both runs together, against the release's own size, for a
// single archive and for an archive set.
//
// Prints `bench <name> <value> <unit> target <op> <value>` lines. LUM_BENCH_MIB sets the
// release size (default 200), in resources of 1 MiB.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/release_server.h"
#include "tests/support/child_process.h"

namespace {

using namespace lum;
using namespace lum::bench;

constexpr size_t kResourceSize = 1 << 20;

// Bytes of the files below `release` + "/files/" that nginx answered after `mark`
// (a request counts its whole file: nginx logs what it started to send).
int64_t servedSince(const test::NginxServer& nginx, size_t mark, const std::string& root,
                    const std::string& release, int* requests = nullptr) {
  std::istringstream lines(nginx.accessLog().substr(mark));
  std::string method, path, line;
  int64_t total = 0;
  int n = 0;
  while (std::getline(lines, line)) {
    std::istringstream(line) >> method >> path;
    if (!path.starts_with("/" + release + "/files/")) continue;
    std::error_code ec;
    total += static_cast<int64_t>(std::filesystem::file_size(root + path, ec));
    ++n;
  }
  if (requests != nullptr) *requests = n;
  return total;
}

}  // namespace

int main() {
  const size_t count = size_t(std::max(8, envInt("LUM_BENCH_MIB", 200)));
  const std::string bin = binDir();
  const std::string lum = bin + "/lum";
  ReleaseServer server;
  auto& [ca, work, root, nginx, log] = server;
  const std::string res = work / "res";
  writeResources(res, count, kResourceSize);
  const int64_t releaseBytes = static_cast<int64_t>(count * kResourceSize);
  for (const char* release : {"single", "set"}) {
    std::vector<std::string> publish = {lum, "publish", "--exe", bin + "/Lumenfall.exe",
                                        "--resources", res, "--out", root + "/" + release,
                                        "--version", "1"};
    if (std::string(release) == "set") publish.push_back("--set");
    mustSucceed(timed(publish, log), "lum publish", log);

    const std::string installation = work / (std::string("game-") + release);
    const std::vector<std::string> update = {lum, "update", installation, "--server",
                                             nginx.url(std::string(release) + "/"), "--ca-file",
                                             ca.caFile()};
    const size_t mark = nginx.accessLog().size();
    {
      test::ChildProcess killed(update, test::ChildOptions::quiet());
      int requests = 0;
      while (killed.running()) {
        servedSince(nginx, mark, root, release, &requests);
        if (requests >= static_cast<int>(count / 2)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      killed.kill();
    }
    const int64_t firstRun = servedSince(nginx, mark, root, release);
    mustSucceed(timed(update, log), "the resumed lum update", log);
    const int64_t total = servedSince(nginx, mark, root, release);
    fmt::print(stderr, "{}: killed after {:.0f} % of the release, {:.2f} of it in all\n", release,
               100.0 * double(firstRun) / double(releaseBytes), double(total) / double(releaseBytes));
    fmt::print("bench resume-{}-bytes-vs-release {:.2f} ratio target <= 1.10\n", release,
               double(total) / double(releaseBytes));
  }
  return 0;
}
