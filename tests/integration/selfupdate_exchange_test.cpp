// The self-update and the migration between real processes: two builds of the stand-in
// launcher (the real entry and self-update over a window double) in a real installation
// folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/base/digest.h"
#include "launcher/base/hash.h"
#include "launcher/selfupdate/plan.h"
#include "platform/installation_lock.h"
#include "platform/process.h"
#include "platform/random.h"
#include "tests/support/nginx_server.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/waiting.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using test::exists;
using test::readFile;
using test::writeFile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string launcherBuild(const std::string& identity) {
  return test::programFile("selfupdate_launcher_" + identity);
}

void installProgram(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms(0755));
}

std::string randomNonce() {
  std::array<std::byte, 16> bytes{};
  EXPECT_TRUE(platform::cryptoRandom(bytes).has_value());
  return hexLower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), 16));
}

using test::eventually;

using Report = std::map<std::string, std::string>;

// An installation with the old build as "LUM.exe" and the new build staged as the
// candidate, the reports of every launcher in a folder of their own.
struct ExchangeTest : ::testing::Test {
  ExchangeTest() {
    installProgram(launcherBuild("old"), Target);
    installProgram(launcherBuild("new"), Candidate);
    Old = readFile(Target);
    New = readFile(Candidate);
    lum::test::setEnvironment("LUM_TEST_REPORT_DIR", Reports.path().c_str());
    lum::test::setEnvironment("LUM_TEST_LIFETIME_MS", "800");
    for (const char* name : {"LUM_TEST_LIFETIME_MS_old", "LUM_TEST_LIFETIME_MS_new",
                             "LUM_TEST_CLOSE_WHEN_COMPLETE_new",
                             "LUM_TEST_WINDOW", "LUM_TEST_WINDOW_new", "LUM_TEST_SELF_UPDATE",
                             "LUM_TEST_SELF_UPDATE_old"}) {
      lum::test::removeEnvironment(name);
    }
  }

  std::string in(const std::string& name) const { return SelfFolder + "/" + name; }

  selfPlan plan(int64_t parent) const {
    selfPlan p;
    p.Parent = parent;
    p.SHA = test::sha256Hex(New);
    p.Size = static_cast<int64_t>(New.size());
    p.Version = "1.0.14";
    p.Nonce = Nonce;
    p.OldSHA = test::sha256Hex(Old);
    p.OldSize = static_cast<int64_t>(Old.size());
    return p;
  }

  std::unique_ptr<platform::Process> start(const std::string& program,
                                           std::vector<std::string> arguments = {}) {
    auto process = platform::startProcess({program, std::move(arguments), Installation, false});
    EXPECT_TRUE(process.has_value()) << process.error().text();
    return std::move(*process);
  }

  // Runs a program to its end (at most `limit`) and returns its exit code.
  int run(const std::string& program, std::vector<std::string> arguments,
          std::chrono::milliseconds limit = 30s) {
    std::unique_ptr<platform::Process> process = start(program, std::move(arguments));
    auto code = process->waitFor(limit);
    EXPECT_TRUE(code.has_value() && code->has_value()) << program << " did not end";
    if (!code || !*code) {
      (void)process->terminate();
      return -1;
    }
    return **code;
  }

  // Starts the old launcher as the one that staged the update; it ends by itself.
  std::unique_ptr<platform::Process> startOldLauncher() { return start(Target); }

  std::vector<std::string> startedLines() const {
    std::vector<std::string> lines;
    std::string path = Reports / "started.log";
    if (!exists(path)) return lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<Report> reports() const {
    std::vector<Report> found;
    for (const auto& entry : std::filesystem::directory_iterator(Reports.path())) {
      if (entry.path().extension() != ".report") continue;
      Report r;
      std::istringstream in(readFile(entry.path().string()));
      for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
      }
      found.push_back(r);
    }
    return found;
  }

  // The report of the launcher started with exactly `arguments`, once it is written.
  std::optional<Report> reportOf(const std::string& arguments,
                                 std::chrono::milliseconds limit = 10s) const {
    std::optional<Report> found;
    eventually([&] {
      for (const Report& r : reports()) {
        if (r.at("arguments") == arguments) found = r;
      }
      return found.has_value();
    }, limit);
    return found;
  }

  test::TempDir Dir;
  test::TempDir Reports;
  std::string Installation = Dir.path();
  std::string UpdateFolder = Installation + "/Update.tmp";
  std::string SelfFolder = UpdateFolder + "/lum-self";
  std::string Target = Installation + "/LUM.exe";
  std::string Candidate = SelfFolder + "/LUM.candidate.exe";
  std::string Old, New;
  std::string Nonce = randomNonce();
};

TEST_F(ExchangeTest, TheExchangeRunsBetweenRealProcesses) {
  ASSERT_NE(Old, New);
  // Taken before the old launcher starts: its 800 ms count from a later moment, however
  // long this process is kept from running in between.
  auto begin = Clock::now();
  std::unique_ptr<platform::Process> old = startOldLauncher();
  writeFile(in("plan.json"), encodeSelfPlan(plan(old->id())));
  // Lives on after the exchange until its completion has cleaned up.
  test::setEnvironment("LUM_TEST_LIFETIME_MS_new", "60000");
  test::setEnvironment("LUM_TEST_CLOSE_WHEN_COMPLETE_new", "1");

  EXPECT_EQ(run(Candidate, {"--lum-self-helper", Nonce}), 0);
  // The helper waited for the old launcher, which ran its normal start meanwhile.
  EXPECT_GE(Clock::now() - begin, 800ms);
  auto oldEnded = old->waitFor(0ms);
  EXPECT_TRUE(oldEnded && oldEnded->has_value()) << "the old launcher outlived the helper";
  std::optional<Report> oldReport = reportOf("");
  ASSERT_TRUE(oldReport);
  EXPECT_EQ(oldReport->at("identity"), "old");
  (void)old->wait();

  EXPECT_EQ(readFile(Target), New);
  EXPECT_FALSE(exists(in("failure")));
  // The new launcher confirmed, and once the helper had ended it removed the self-update
  // folder and, with nothing else pending, "Update.tmp".
  EXPECT_TRUE(eventually([&] { return !exists(UpdateFolder); }, 5s));
  std::optional<Report> newReport = reportOf("--lum-self-complete " + Nonce);
  ASSERT_TRUE(newReport);
  EXPECT_EQ(newReport->at("identity"), "new");
  EXPECT_EQ(newReport->at("failed"), "0");
  EXPECT_EQ(newReport->at("checked"), "1");
}

TEST_F(ExchangeTest, TheWholeSelfUpdateRunsFromTheServer) {
  // The release on the server: the new build as the launcher entry of the manifest.
  test::TestCA ca;
  test::TempDir release;
  installProgram(launcherBuild("new"), release / "LUM-1.0.14.exe");
  writeFile(release / "manifest.json",
            "{\"format\":1,\"gameVersion\":\"2.4.0\",\"exe\":{\"file\":\"Lumenfall.exe\","
            "\"size\":1,\"sha256\":\"" + std::string(64, '0') + "\"},\"resources\":[],"
            "\"launcher\":{\"version\":\"1.0.14\",\"file\":\"LUM-1.0.14.exe\",\"size\":" +
                std::to_string(New.size()) + ",\"sha256\":\"" + test::sha256Hex(New) + "\"}}");
  test::NginxServer nginx(ca, release.path());
  std::filesystem::remove_all(UpdateFolder);
  lum::test::setEnvironment("LUM_TEST_BASE_URL", nginx.baseURL().c_str());
  lum::test::setEnvironment("LUM_TEST_CA_FILE", ca.caFile().c_str());
  test::setEnvironment("LUM_TEST_SELF_UPDATE_old", "1");
  test::setEnvironment("LUM_TEST_LIFETIME_MS_old", "20000");  // it closes when the helper runs
  test::setEnvironment("LUM_TEST_LIFETIME_MS_new", "60000");
  test::setEnvironment("LUM_TEST_CLOSE_WHEN_COMPLETE_new", "1");

  // The old launcher stages the update, starts the helper and closes its window.
  std::unique_ptr<platform::Process> old = start(Target);
  auto code = old->waitFor(test::scaled(30s));
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0);
  std::optional<Report> oldReport = reportOf("");
  ASSERT_TRUE(oldReport);
  EXPECT_EQ(oldReport->at("failed"), "0") << oldReport->at("error");

  // The helper exchanged LUM.exe, the new launcher confirmed and cleaned up.
  EXPECT_TRUE(eventually([&] { return !exists(UpdateFolder); }, 10s));
  EXPECT_EQ(readFile(Target), New);
  std::string helperNonce;
  for (const std::string& line : startedLines()) {
    size_t at = line.find(" new --lum-self-helper ");
    if (at != std::string::npos) helperNonce = line.substr(at + 23);
  }
  ASSERT_EQ(helperNonce.size(), 32u);
  std::optional<Report> newReport = reportOf("--lum-self-complete " + helperNonce);
  ASSERT_TRUE(newReport);
  EXPECT_EQ(newReport->at("identity"), "new");
  EXPECT_EQ(newReport->at("failed"), "0");
  for (const char* name : {"LUM_TEST_BASE_URL", "LUM_TEST_CA_FILE"}) lum::test::removeEnvironment(name);
}

TEST_F(ExchangeTest, RefusedHelpersLeaveLUMexeAlone) {
  struct Case {
    const char* name;
    std::string helper;  // where the helper runs from
    std::string nonce;
    std::string recorded;  // the failure reported to the old launcher; "" = none
  };
  std::vector<Case> cases = {
      {"another name", in("LUM.helper.exe"), Nonce, "Ungültiger Selbstupdate-Pfad"},
      {"another folder", UpdateFolder + "/elsewhere/LUM.candidate.exe", Nonce, ""},
      {"a nonce of 31 characters", Candidate, Nonce.substr(0, 31), ""},
      {"a nonce of 33 characters", Candidate, Nonce + "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(in("failure"));
    writeFile(in("plan.json"), encodeSelfPlan(plan(0)));
    installProgram(launcherBuild("new"), c.helper);
    EXPECT_EQ(run(c.helper, {"--lum-self-helper", c.nonce}), 0);
    EXPECT_EQ(readFile(Target), Old);
    EXPECT_FALSE(exists(in("LUM.previous.exe")));
    if (c.recorded.empty()) {
      // The failure is recorded before the old launcher is restarted: neither happened.
      EXPECT_FALSE(exists(in("failure")));
      continue;
    }
    EXPECT_EQ(readFile(in("failure")), c.recorded);
    std::optional<Report> restarted = reportOf("--lum-self-failed " + c.nonce);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->at("identity"), "old");
    EXPECT_EQ(restarted->at("error"), "Launcher-Selbstupdate: " + c.recorded);
    EXPECT_EQ(restarted->at("checked"), "0");
  }
}

TEST_F(ExchangeTest, ALauncherChangedDuringTheUpdateIsKept) {
  writeFile(in("plan.json"), encodeSelfPlan(plan(0)));
  std::string changed = Old + "changed";
  writeFile(Target, changed);  // still the old program, with bytes appended
  EXPECT_EQ(run(Candidate, {"--lum-self-helper", Nonce}), 0);
  EXPECT_EQ(readFile(Target), changed);
  const std::string message = "LUM.exe wurde während des Updates geändert; Austausch abgebrochen";
  EXPECT_EQ(readFile(in("failure")), message);
  std::optional<Report> restarted = reportOf("--lum-self-failed " + Nonce);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->at("error"), "Launcher-Selbstupdate: " + message);
}

// The helper restarts the old launcher after a failed exchange while it still holds the
// installation: the restarted launcher takes the lock over once the helper ends instead of
// giving up as a second start would (the player would be left without a launcher).
TEST_F(ExchangeTest, TheOldLauncherRestartedAfterAFailureWaitsForTheHelpersLock) {
  auto helperLock =
      platform::lockInstallation(Installation + "/LUM.lock", platform::LockMode::Exclusive, 0ms);
  ASSERT_TRUE(helperLock.has_value() && *helperLock) << "the test could not take the lock";
  std::unique_ptr<platform::Process> restarted = start(Target, {"--lum-self-failed", Nonce});
  ASSERT_TRUE(restarted);
  // A launcher that gives up ends at once; one that waits is still there when the lock
  // goes. (On a slow machine the lock may go before it looked: then it simply takes it.)
  auto ended = restarted->waitFor(1s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->has_value()) << "the restarted launcher gave up on the held installation";
  helperLock->reset();
  EXPECT_TRUE(reportOf("--lum-self-failed " + Nonce));
  (void)restarted->waitFor(30s);
}

TEST_F(ExchangeTest, ANewLauncherThatNeverConfirmsIsEndedAndTheOldOneRestored) {
  writeFile(in("plan.json"), encodeSelfPlan(plan(0)));
  test::setEnvironment("LUM_TEST_WINDOW_new", "stuck-minimised");
  test::setEnvironment("LUM_TEST_LIFETIME_MS_new", "60000");
  auto begin = Clock::now();
  EXPECT_EQ(run(Candidate, {"--lum-self-helper", Nonce}, 50s), 0);
  auto took = Clock::now() - begin;
  // The launcher's own limit: 100 polls, 100 ms apart; far less than the minute the new
  // launcher would stay.
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 50s);
  test::removeEnvironment("LUM_TEST_WINDOW_new");

  EXPECT_EQ(readFile(Target), Old);
  EXPECT_FALSE(exists(in("ready")));
  const std::string message = "Neue LUM.exe hat ihren Start nicht bestätigt";
  EXPECT_EQ(readFile(in("failure")), message);
  // The new launcher was started and has been ended.
  bool sawNew = false;
  for (const std::string& line : startedLines()) {
    if (line.find(" new --lum-self-complete " + Nonce) == std::string::npos) continue;
    sawNew = true;
    EXPECT_FALSE(test::processRunning(static_cast<uint32_t>(std::stoul(line)))) << line;
  }
  EXPECT_TRUE(sawNew);
  // The restarted old launcher shows the failure instead of checking, and so does every
  // later start until a new staging.
  for (std::string arguments : {"--lum-self-failed " + Nonce, std::string()}) {
    if (arguments.empty()) start(Target);
    std::optional<Report> report = reportOf(arguments);
    ASSERT_TRUE(report) << arguments;
    EXPECT_EQ(report->at("identity"), "old");
    EXPECT_EQ(report->at("failed"), "1");
    EXPECT_EQ(report->at("error"), "Launcher-Selbstupdate: " + message);
    EXPECT_EQ(report->at("checked"), "0");
  }
}

TEST_F(ExchangeTest, AnEmptyFailureReportShowsNothing) {
  writeFile(in("plan.json"), encodeSelfPlan(plan(0)));
  writeFile(in("failure"), "");
  start(Target);
  std::optional<Report> report = reportOf("");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("failed"), "0");
  EXPECT_EQ(report->at("error"), "");
  EXPECT_EQ(report->at("checked"), "1");
}

TEST_F(ExchangeTest, TheLegacyProgramMovesToItsNewName) {
  struct Case {
    const char* name;
    std::string existing;  // build already installed as "LUM.exe"; "" = none
    bool legacyDeleted;
  };
  std::vector<Case> cases = {
      {"LUM.exe missing", "", true},
      {"LUM.exe present and identical", "old", true},
      {"LUM.exe present and different", "new", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows lets go of the last case's programs a moment after their processes end.
    ASSERT_TRUE(test::removeOnceReleased(UpdateFolder));
    ASSERT_TRUE(test::removeOnceReleased(Target));
    if (!c.existing.empty()) installProgram(launcherBuild(c.existing), Target);
    std::string legacy = Installation + "/patchclient.EXE";
    installProgram(launcherBuild("old"), legacy);

    std::unique_ptr<platform::Process> process = start(legacy);
    auto code = process->waitFor(test::scaled(30s));
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, 0);
    EXPECT_EQ(readFile(Target), readFile(launcherBuild(c.existing.empty() ? "old" : c.existing)));
    EXPECT_FALSE(exists(UpdateFolder + "/LUM.migration.exe"));
    std::string arguments = "--lum-migrated " + std::to_string(process->id());
    std::optional<Report> migrated = reportOf(arguments);
    ASSERT_TRUE(migrated);
    // The legacy process did not start a window of its own.
    for (const Report& r : reports()) EXPECT_NE(r.at("pid"), std::to_string(process->id()));
    if (c.legacyDeleted) {
      EXPECT_TRUE(eventually([&] { return !exists(legacy); }, 5s));
    } else {
      EXPECT_TRUE(exists(legacy));
    }
    // The next case replaces LUM.exe, which Windows refuses while the program runs: it
    // starts once the migrated launcher has ended (its report comes just before).
    const auto migratedPid = static_cast<uint32_t>(std::stoul(migrated->at("pid")));
    EXPECT_TRUE(eventually([&] { return !test::processRunning(migratedPid); }));
  }
}

}  // namespace
}  // namespace lum
