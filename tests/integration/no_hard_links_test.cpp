// Installations on a drive without hard links: a real exFAT file system (an image on a
// loop device, mounted through FUSE) where the machine lets the test mount one; without
// the rights for that the test is skipped and says so. `lum update` installs a release
// there and updates it, and a crash at every change of the update's run to the disk is
// followed by the next start's recovery, which must leave exactly the old or exactly the
// new release.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "tests/integration/update_support.h"

namespace lum::test {
namespace {

// Runs a shell command without its error output; its exit code, or -1.
int shell(const std::string& command) {
  const int status = std::system((command + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh exFAT file system mounted at a folder of `dir`, or nothing where mounting is
// not allowed here (not root, no loop device, no FUSE).
class ExfatMount {
 public:
  explicit ExfatMount(const TempDir& dir) : image_(dir / "exfat.img"), point_(dir / "exfat") {
    if (::geteuid() != 0) return;
    std::filesystem::create_directories(point_);
    if (shell("truncate -s 64M " + quote(image_) + " && mkfs.exfat " + quote(image_) + " >/dev/null") != 0) return;
    TempDir out;
    if (shell("losetup -f --show " + quote(image_) + " > " + quote(out / "loop")) != 0) return;
    loop_ = readFile(out / "loop");
    while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
    if (shell("mount.exfat-fuse " + quote(loop_) + " " + quote(point_)) != 0) return;
    mounted_ = true;
  }
  ~ExfatMount() {
    if (mounted_) (void)shell("umount " + quote(point_));
    if (!loop_.empty()) (void)shell("losetup -d " + quote(loop_));
  }

  bool mounted() const { return mounted_; }
  const std::string& path() const { return point_; }

 private:
  std::string image_, point_, loop_;
  bool mounted_ = false;
};

struct LumResult {
  int ExitCode = -1;
  std::string Err;
  uint64_t Mutations = 0;
};

LumResult lumUpdate(const ReleaseServer& server, const std::string& dir, bool check,
              const std::string& crashAt = "") {
  TempDir capture;
  std::string command = "env LUM_TEST_COUNT_MUTATIONS=1";
  if (!crashAt.empty()) command += " LUM_TEST_CRASH_AT_MUTATION=" + crashAt;
  command += " " + quote(binDir() + "/lum") + " update " + quote(dir) + " --server " +
             quote(server.baseURL()) + " --ca-file " + quote(server.caFile());
  if (check) command += " --check";
  command += " >/dev/null 2>" + quote(capture / "err") + " </dev/null";
  const int status = std::system(command.c_str());
  LumResult r;
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.Err = readFile(capture / "err");
  std::smatch m;
  if (std::regex_search(r.Err, m, std::regex("lum-test-mutations (\\d+)"))) r.Mutations = std::stoull(m[1]);
  return r;
}

// The installed pair, or nothing for a file that is missing.
struct Pair {
  std::optional<std::string> Archive, Program;
  bool operator==(const Pair&) const = default;
};

Pair installedPair(const std::string& dir) {
  auto read = [](const std::string& path) -> std::optional<std::string> {
    if (!exists(path)) return std::nullopt;
    return readFile(path);
  };
  return {read(dir + "/Lumenfall.RES"), read(dir + "/Lumenfall.exe")};
}

void copyInstallation(const std::string& from, const std::string& to) {
  std::filesystem::remove_all(to);
  std::filesystem::create_directories(to);
  for (const char* name : {"Lumenfall.RES", "Lumenfall.exe"}) {
    std::filesystem::copy_file(from + "/" + name, to + "/" + name);
  }
}

TEST(NoHardLinks, UpdatesOnExfatAndEveryCrashEndsOldOrNew) {
  TempDir dir;
  ExfatMount exfat(dir);
  if (!exfat.mounted()) GTEST_SKIP() << "no exFAT mount possible here (needs root, a loop device and FUSE)";
  {
    // The premise: this file system refuses hard links.
    writeFile(exfat.path() + "/probe", "x");
    EXPECT_NE(::link((exfat.path() + "/probe").c_str(), (exfat.path() + "/probe2").c_str()), 0);
  }
  ReleaseServer server;
  server.publish(kV1, content(5'000, 7), "1.0");
  const std::string first = exfat.path() + "/first";
  LumResult installed = lumUpdate(server, first, false);
  ASSERT_EQ(installed.ExitCode, 0) << installed.Err;
  const Pair old = installedPair(first);

  server.publish(v2(), content(5'200, 8), "2.0");
  const std::string reference = exfat.path() + "/reference";
  copyInstallation(first, reference);
  LumResult updated = lumUpdate(server, reference, false);
  ASSERT_EQ(updated.ExitCode, 0) << updated.Err;
  const Pair fresh = installedPair(reference);
  ASSERT_NE(fresh, old);
  EXPECT_FALSE(exists(reference + "/Update.tmp"));
  ASSERT_GT(updated.Mutations, 0u);

  int crashes = 0, endedOld = 0, endedNew = 0;
  for (uint64_t n = 1; n <= updated.Mutations; ++n) {
    SCOPED_TRACE("crash before change " + std::to_string(n));
    const std::string game = exfat.path() + "/game";
    copyInstallation(first, game);
    LumResult crashed = lumUpdate(server, game, false, std::to_string(n));
    if (crashed.ExitCode == 0) continue;  // a run that changed less this time
    ASSERT_EQ(crashed.ExitCode, 86) << crashed.Err;
    ++crashes;
    // The next start: its automatic check recovers first.
    LumResult next = lumUpdate(server, game, true);
    const Pair now = installedPair(game);
    ASSERT_TRUE(now == old || now == fresh) << "neither the old nor the new release";
    EXPECT_EQ(next.ExitCode, now == fresh ? 0 : 2) << next.Err;
    (now == fresh ? endedNew : endedOld) += 1;
    EXPECT_FALSE(exists(game + "/Update.tmp/activation")) << "the transaction stayed";
  }
  EXPECT_GT(endedOld, 0);
  EXPECT_GT(endedNew, 0);
  std::printf("exFAT: %d crash points, %d ended old, %d ended new\n", crashes, endedOld, endedNew);
}

}  // namespace
}  // namespace lum::test
