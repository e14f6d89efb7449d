// The free-space check's prediction against the disk use it predicts: for a full install,
// an update and a resume (an update killed once a quarter of the release is staged, run again), in
// both layouts, the real `lum update` against a local nginx on a tmpfs of its own (a mount
// in a namespace of its own): the need it refuses below, found to the block by bisection
// on the tmpfs's size, against the peak of the used space during a run with room to
// spare, sampled as fast as a shell loop samples (about every millisecond).
//
// Prints `bench <name> <value> <unit> target <op> <value>` lines: the predicted need over
// the measured peak, which must be at least 1 (else the run would fail on a full disk
// after the check let it start) and at most 1.05. LUM_BENCH_MIB sets the release size
// (default 128), in resources of 1 MiB.
#include <sys/stat.h>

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
constexpr uint64_t kBlock = 4096;

// One `lum update` of a copy of `installation` on a fresh tmpfs whose free space is
// `free` bytes beyond what the copy takes (0: room to spare); the exit code, and the peak
// of the space the run added to the volume.
struct Measured {
  int ExitCode = -1;
  uint64_t Peak = 0;
  std::string Output;
};

Measured onTmpfs(const std::string& mount, const std::string& installation, uint64_t free,
                 const std::vector<std::string>& update, const std::string& log) {
  // $1 mount, $2 installation, $3 free, $4 out file, then the update command.
  const std::string script =
      "m=$1; src=$2; free=$3; out=$4; shift 4;"
      " mount -t tmpfs -o size=8g tmpfs \"$m\" && cp -a \"$src/.\" \"$m/\" || exit 99;"
      " set -- \"$@\"; used() { u=$(stat -f -c '%b %f %S' \"$m\"); set -- $u; echo $((($1-$2)*$3)); };"
      " base=$(used);"
      " if [ \"$free\" != 0 ]; then mount -o remount,size=$((base + free)) tmpfs \"$m\" || exit 98; fi;"
      " \"$@\" >\"$out.log\" 2>&1 & pid=$!; peak=$base;"
      " while kill -0 $pid 2>/dev/null; do u=$(used); [ $u -gt $peak ] && peak=$u; done;"
      " wait $pid; rc=$?; u=$(used); [ $u -gt $peak ] && peak=$u;"
      " echo \"$rc $((peak - base))\" >\"$out\"; exit 0";
  std::vector<std::string> argv = {"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script, "sh",
                                   mount, installation, std::to_string(free), log};
  for (const std::string& a : update) argv.push_back(a == "INSTALLATION" ? mount : a);
  std::filesystem::create_directories(mount);
  mustSucceed(timed(argv, log + ".sh"), "the run on a tmpfs", log + ".sh");
  Measured m;
  std::ifstream(log) >> m.ExitCode >> m.Peak;
  std::ifstream out(log + ".log");
  m.Output.assign(std::istreambuf_iterator<char>(out), {});
  return m;
}

// The least free space the update accepts: the MiB its refusal names, then bisection to
// the block inside that MiB.
uint64_t predictedNeed(const std::string& mount, const std::string& installation,
                       const std::vector<std::string>& update, const std::string& log) {
  Measured refused = onTmpfs(mount, installation, kBlock, update, log);
  const std::string says = "benötigt ";
  const size_t at = refused.Output.find(says);
  if (refused.ExitCode != 1 || at == std::string::npos) {
    die("no refusal with one block free: " + refused.Output);
  }
  const uint64_t mib = std::stoull(refused.Output.substr(at + says.size()));
  uint64_t low = (mib - 1) << 20, high = mib << 20;  // refused at low, accepted at high
  while (high - low > kBlock) {
    const uint64_t mid = (low + high) / 2 / kBlock * kBlock;
    Measured probe = onTmpfs(mount, installation, mid, update, log);
    const bool refusedHere = probe.ExitCode == 1 && probe.Output.find(says) != std::string::npos;
    // A run the check let through counts as accepted, also one that then found the disk
    // full: that is the miss this benchmark is for.
    if (!refusedHere && probe.ExitCode != 0 &&
        probe.Output.find("No space left") == std::string::npos) {
      die("a probe failed otherwise: " + probe.Output);
    }
    (refusedHere ? low : high) = mid;
  }
  return high;
}

// The disk space the files below `folder` take (their allocated blocks); 0 when missing.
uint64_t allocatedBelow(const std::string& folder) {
  std::error_code ec;
  uint64_t total = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

}  // namespace

int main() {
  const size_t count = size_t(std::max(8, envInt("LUM_BENCH_MIB", 128)));
  const std::string bin = binDir();
  const std::string lum = bin + "/lum";
  if (timed({"/usr/bin/unshare", "-rm", "/bin/true"}, "/dev/null").ExitCode != 0) {
    die("no mount namespace for this user: the tmpfs cannot be made");
  }
  ReleaseServer server;
  auto& [ca, work, root, nginx, log] = server;
  // Release 1, and release 2 with every other resource changed.
  const std::string res1 = work / "res1", res2 = work / "res2";
  writeResources(res1, count, kResourceSize);
  writeResources(res2, count, kResourceSize);
  for (size_t i = 1; i < count; i += 2) {
    writeIncompressible(resourcePath(res2, i), kResourceSize, 1000 + i);
  }
  for (const char* layout : {"single", "set"}) {
    const std::string release = layout;
    const std::string url = nginx.url(release + "/");
    auto publish = [&](const std::string& res, const std::string& version) {
      std::vector<std::string> argv = {lum, "publish", "--exe", bin + "/Lumenfall.exe",
                                       "--resources", res, "--out", root + "/" + release,
                                       "--version", version};
      if (release == "set") argv.push_back("--set");
      mustSucceed(timed(argv, log), "lum publish", log);
    };
    auto updateOf = [&](const std::string& installation) {
      return std::vector<std::string>{lum, "update", installation, "--server", url,
                                      "--ca-file", ca.caFile()};
    };
    const std::string empty = work / (release + "-empty");
    const std::string old = work / (release + "-old");
    const std::string cut = work / (release + "-cut");
    std::filesystem::create_directories(empty);
    publish(res1, "1");
    mustSucceed(timed(updateOf(old), log), "the install of release 1", log);
    publish(res2, "2");
    // The resume: an update from release 1, killed in the middle.
    std::filesystem::copy(old, cut, std::filesystem::copy_options::recursive);
    {
      std::vector<std::string> limited = updateOf(cut);
      limited.insert(limited.end(), {"--limit-rate", "40M"});
      test::ChildProcess killed(limited, test::ChildOptions::quiet());
      // About half of the changed resources' bytes staged (besides what the new archives
      // take from the local copies).
      // A quarter of the release staged: the set has half of its archives to build, the
      // single archive all of it.
      const uint64_t before = allocatedBelow(cut);
      uint64_t seen = before;
      while (killed.running() && (seen = allocatedBelow(cut)) < before + count / 4 * kResourceSize) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      fmt::print(stderr, "{}: killed at {} B more than the {} B before\n", layout, seen - before, before);
      // By the handle, which signals only while its program runs (a bare kill of an ended
      // child's id, -1, would signal every process of the user).
      killed.kill();
      if (killed.exitCode() == 0) {
        die(fmt::format("the killed update left nothing to resume (it ended with {})",
                        killed.exitCode()));
      }
    }
    struct Case {
      const char* Name;
      std::string Installation;
    } cases[] = {{"install", empty}, {"update", old}, {"resume", cut}};
    for (const Case& c : cases) {
      const std::string mount = work / "volume";
      const std::vector<std::string> update = updateOf("INSTALLATION");
      const uint64_t need = predictedNeed(mount, c.Installation, update, log);
      const Measured run = onTmpfs(mount, c.Installation, 0, update, log);
      if (run.ExitCode != 0) die(std::string(c.Name) + ": the run failed: " + run.Output);
      fmt::print(stderr, "{} {}: need {} B, peak {} B\n", layout, c.Name, need, run.Peak);
      fmt::print("bench space-{}-{}-need-vs-peak {:.5f} ratio target >= 1\n", layout, c.Name,
                 double(need) / double(run.Peak));
      fmt::print("bench space-{}-{}-need-over-peak {:.5f} ratio target <= 1.05\n", layout, c.Name,
                 double(need) / double(run.Peak));
      std::fflush(stdout);
    }
  }
  return 0;
}
