// The update check driver in the test process against the test nginx: what failures and
// cancellations leave behind, the counts of the single-archive branch, requests refused
// while a game or a run is in progress, and the check owed after the real stand-in game.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "launcher/app/check_driver.h"
#include "launcher/app/game_start.h"
#include "launcher/archive/res_index.h"
#include "launcher/status/process_state.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/window_messages.h"
#include "launcher/status/work_context.h"
#include "launcher/archive/bvr2.h"
#include "launcher/manifest/decode.h"
#include "launcher/rf/catalog.h"
#include "launcher/workfolder/names.h"
#include "launcher/net/http_client.h"
#include "launcher/workfolder/space.h"
#include "launcher/base/path.h"
#include "platform/fake/fault_file_system.h"
#include "tests/integration/game_test_support.h"
#include "tests/integration/update_support.h"
#include "tests/support/tree_snapshot.h"
#include "tools/publish/publish.h"
#include "tests/support/loopback.h"
#include "tests/support/portable.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;

// A client of `base` that trusts `ca` and does not sleep between attempts (a download's
// wait still reports a cancellation, as the real one does).
UpdateServerClientFactory quickClients(std::string base, std::string ca) {
  return [base, ca] {
    UpdateServerClient client = makeHTTPClient({.BaseURL = base, .ExtraCAFile = ca});
    client.Waits.Sleep = [](std::chrono::milliseconds) {};
    client.Waits.WaitRetry = [](int64_t) { return launcherContext().err(); };
    return client;
  };
}

// A port that accepts connections and never answers: a run that fetches from it waits
// until it is cancelled.
class SilentPort {
 public:
  std::string baseURL() const {
    return "https://" + loopbackHost() + ":" + std::to_string(port_.port()) + "/lumenfall/";
  }

 private:
  SilentLoopbackPort port_;
};

// The window as far as the driver needs one: every StatusChanged and GameEnded calls
// launcherCheckAfterGame on a thread of its own, the way the window procedure does.
class WindowLoop {
 public:
  explicit WindowLoop(UpdateServices services) : services_(std::move(services)) {
    {
      std::lock_guard registered(registry());
      current() = this;
    }
    setWindowPoster(&WindowLoop::post);
    thread_ = std::thread([this] { loop(); });
  }
  ~WindowLoop() {
    setWindowPoster(nullptr);
    {
      // A detached game watcher may be posting right now: it finishes before this goes.
      std::lock_guard registered(registry());
      current() = nullptr;
    }
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  int gameEnded() const { return gameEnded_.load(); }

 private:
  // Guards current() and every use of the loop it names by a post; never destroyed,
  // since a watcher may post while the test program ends.
  static std::mutex& registry() {
    static std::mutex& mu = *new std::mutex;
    return mu;
  }
  static WindowLoop*& current() {
    static WindowLoop* loop = nullptr;
    return loop;
  }
  static void post(WindowMessage m, uint64_t) {
    std::lock_guard registered(registry());
    WindowLoop* w = current();
    if (w == nullptr) return;
    {
      std::lock_guard lock(w->mu_);
      w->queue_.push_back(m);
    }
    w->cv_.notify_all();
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      WindowMessage m = queue_.front();
      queue_.pop_front();
      lock.unlock();
      if (m == WindowMessage::GameEnded) ++gameEnded_;
      if (m == WindowMessage::StatusChanged || m == WindowMessage::GameEnded) {
        launcherCheckAfterGame(services_);
      }
      lock.lock();
    }
  }

  UpdateServices services_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WindowMessage> queue_;
  bool stop_ = false;
  std::atomic<int> gameEnded_{0};
  std::thread thread_;
};

class UpdateDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLauncherFlags();
    resetStatus(initialStatus("test", StatusClock::now()));
    std::filesystem::create_directories(installation_);
  }

  UpdateServices services(platform::FileSystem* fs = &platform::realFileSystem()) {
    UpdateServices s;
    s.Files = fs;
    s.InstallationFolder = installation_;
    s.BaseURL = server_.baseURL();
    s.MakeClient = quickClients(server_.baseURL(), server_.caFile());
    return s;
  }

  // One check from start to end, as the window starts it.
  UIState check(bool install, const UpdateServices& s) {
    beginLauncherCheck(install, s);
    EXPECT_TRUE(waitForLauncherChecks(scaled(30s)));
    return snapshot();
  }

  // The installation's files, to compare before and after.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(installation_)) {
      const std::string path = e.path().generic_string();
      if (path.find("/Update.tmp/") != std::string::npos) continue;
      if (e.is_regular_file()) all[path] = readFile(path);
    }
    return all;
  }

  ReleaseServer server_;
  TempDir dir_;
  std::string installation_ = dir_ / "game";
};

TEST_F(UpdateDriverTest, FailuresAndCancellationsLeaveTheOldInstallationAndNoWorkFolder) {
  server_.publish(kV1, content(3'000, 7), "1.0");
  ASSERT_TRUE(check(true, services()).Ready);
  const auto before = files();
  const std::string exe2 = content(3'100, 8);
  server_.publish(v2(), exe2, "2.0");
  const std::string served = server_.releaseFolder() + "/";
  const std::string stone = served + publish::contentName(sha256Hex(v2().at("textures/stone.png")));
  const std::string program = served + publish::contentName(sha256Hex(exe2));

  struct Case {
    const char* Name;
    std::string Broken;   // a server file changed for this case ("" none)
    bool Remove;          // removed instead of changed
    std::function<void(platform::fake::FaultFileSystem&)> Fault;
    std::string Error;    // the start of the recorded error
  };
  auto cancelAtOpen = [](std::string name) {
    return [name](platform::fake::FaultFileSystem& fs) {
      fs.addHook([name](const platform::fake::Operation& op) {
        if (op.Kind == platform::fake::OpKind::Open && op.Path.ends_with(name)) cancelLauncherWork();
        return platform::fake::Verdict::proceed();
      });
    };
  };
  const Case cases[] = {
      {"resource missing on the server", stone, true, nullptr,
       "Download textures/stone.png fehlgeschlagen: HTTP 404"},
      {"resource changed on the server", stone, false, nullptr,
       "Download textures/stone.png fehlgeschlagen: SHA-256 stimmt nicht"},
      {"game program missing on the server", program, true, nullptr, "HTTP 404"},
      {"manifest missing", served + "manifest.json", true, nullptr,
       "Server nicht erreichbar: HTTP 404 404 Not Found"},
      {"activation of the game program fails", "", false,
       [&](platform::fake::FaultFileSystem& fs) {
         fs.addRule(
             [](const platform::fake::Operation& op) {
               // The new program's move into place (not the undo's move back).
               return op.Kind == platform::fake::OpKind::MoveReplace &&
                      op.Path.find("/Update.tmp/activation/new-") != std::string::npos &&
                      op.Other.ends_with("/Lumenfall.exe");
             },
             platform::fake::Verdict::fail(lum::test::code::ioError()));
       },
       installation_ + "/Lumenfall.exe konnte nicht aktiviert werden: "},
      {"cancelled while the archive is rebuilt", "", false, cancelAtOpen("Lumenfall.RES.new"),
       "Vorgang abgebrochen"},
      {"cancelled before the game program is loaded", "", false,
       cancelAtOpen("Lumenfall.exe.new"), "Vorgang abgebrochen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string saved;
    if (!c.Broken.empty()) {
      saved = readFile(c.Broken);
      if (c.Remove) {
        std::filesystem::remove(c.Broken);
      } else {
        writeFile(c.Broken, content(saved.size(), 99));
      }
    }
    platform::fake::FaultFileSystem fs(platform::realFileSystem());
    if (c.Fault) c.Fault(fs);

    UIState s = check(true, services(&fs));
    EXPECT_TRUE(s.Failed);
    EXPECT_EQ(s.Status, "Aktualisierung fehlgeschlagen");
    EXPECT_TRUE(s.Error.starts_with(c.Error)) << s.Error;
    EXPECT_EQ(files(), before);
    // A rebuilt archive stays for the next run to resume; nothing else does.
    EXPECT_EQ(workFolderBesidesStaged(installation_), std::vector<std::string>{});
    if (!c.Broken.empty()) writeFile(c.Broken, saved);
  }

  // With the server whole again the same installation updates.
  UIState s = check(true, services());
  EXPECT_EQ(s.Status, "Update abgeschlossen") << s.Error;
}

// Too little free space ends the run after the manifest, before anything is fetched or
// written; with room the same installation updates.
TEST_F(UpdateDriverTest, TooLittleFreeSpaceEndsTheRunBeforeTheFirstDownload) {
  for (const std::vector<std::string>& layout : {std::vector<std::string>{}, {"--set"}}) {
    SCOPED_TRACE(layout.empty() ? "single archive" : "archive set");
    std::filesystem::remove_all(installation_);
    std::filesystem::create_directories(installation_);
    server_.publish(kV1, content(3'000, 7), "1.0", layout);
    ASSERT_TRUE(check(true, services()).Ready);
    server_.publish(v2(), content(3'100, 8), "2.0", layout);
    const auto before = files();
    for (uint64_t free : {uint64_t{0}, kSpaceBlock}) {
      SCOPED_TRACE(free);
      platform::fake::FaultFileSystem fs(platform::realFileSystem());
      fs.setFreeSpace(free);
      const size_t mark = server_.mark();
      UIState s = check(true, services(&fs));
      EXPECT_TRUE(s.Failed);
      EXPECT_EQ(s.Error, "Nicht genug Speicherplatz: benötigt 1 MiB, frei 0 MiB auf " +
                             shownPath(installation_));
      EXPECT_EQ(server_.accessLogSince(mark).find("/files/"), std::string::npos)
          << server_.accessLogSince(mark);
      EXPECT_EQ(files(), before);
      EXPECT_FALSE(std::filesystem::exists(installation_ + "/Update.tmp"));
    }
    platform::fake::FaultFileSystem roomy(platform::realFileSystem());
    roomy.setFreeSpace(1 << 20);
    EXPECT_EQ(check(true, services(&roomy)).Status, "Update abgeschlossen");
  }
}

// What a cancelled run kept of its archives takes of the volume already: the next run
// needs only the rest. A volume with room for the rest and the program (and a little) lets
// it go on and complete, where counting the kept files as not there would refuse.
TEST_F(UpdateDriverTest, WhatACancelledRunKeptCountsForTheSpaceItTakes) {
  const Tree big = {{"data/big.bin", content(6 << 20, 21)}, {"data/small.bin", content(9'000, 22)}};
  for (const std::vector<std::string>& layout : {std::vector<std::string>{}, {"--set"}}) {
    SCOPED_TRACE(layout.empty() ? "single archive" : "archive set");
    std::filesystem::remove_all(installation_);
    std::filesystem::create_directories(installation_);
    server_.publish(big, content(3'000, 7), "2.0", layout);
    Result<Manifest> manifest = decodeManifest(readFile(server_.releaseFolder() + "/manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error().text();
    std::vector<std::pair<std::string, uint64_t>> staged;  // where the archives are built
    if (manifest->Archives.empty()) {
      Result<BVRLayout> bvr = buildBVREntries(*manifest);
      ASSERT_TRUE(bvr);
      staged.emplace_back(installation_ + "/" + workFolderPath(kStagedArchiveName), bvr->FileSize);
    } else {
      for (const RFArchive& a : manifest->Archives) {
        staged.emplace_back(installation_ + "/" + workFolderPath(kPreparedFolderName) + "/" + Name(a),
                            static_cast<uint64_t>(a.Size));
      }
    }
    // Cancelled once a third of the big resource has come.
    downloadRate()->setLimit(4 << 20);
    beginLauncherCheck(true, services());
    ASSERT_TRUE(eventually([] { return snapshot().Downloaded >= 2 << 20; }, 30s));
    cancelLauncherWork();
    ASSERT_TRUE(waitForLauncherChecks(scaled(30s)));
    downloadRate()->setLimit(0);
    ASSERT_TRUE(snapshot().Failed);
    uint64_t rest = static_cast<uint64_t>(manifest->EXE.Size) + (256 << 10);
    uint64_t kept = 0;
    for (const auto& [path, size] : staged) {
      Result<platform::FileStatus> st = platform::realFileSystem().statNoFollow(path);
      const uint64_t there = st ? st->Allocated : 0;
      kept += there;
      rest += size - std::min(size, there);
    }
    ASSERT_GT(kept, uint64_t{1} << 20) << "nothing kept to count";
    platform::fake::FaultFileSystem fs(platform::realFileSystem());
    fs.setFreeSpace(rest);
    const UIState s = check(true, services(&fs));
    EXPECT_EQ(s.Status, "Update abgeschlossen") << s.Error;
  }
}

TEST_F(UpdateDriverTest, CountsOfTheComparison) {
  const std::string exe = content(3'000, 7);
  server_.publish(kV1, exe, "1.0");
  ASSERT_TRUE(check(true, services()).Ready);
  Tree fewer = kV1;
  fewer.erase("textures/wood.png");

  struct Case {
    const char* Name;
    Tree Release;
    bool RemoveArchive;
    int64_t New, Changed, Unchanged, TotalFiles;
    std::string Status;
  };
  const Case cases[] = {
      {"no archive, current program: every resource new", kV1, true, 3, 0, 0, 3,
       "Update abgeschlossen"},
      {"current", kV1, false, 0, 0, 3, 3, "Lumenfall ist aktuell"},
      {"an entry the manifest no longer names: rebuilt", fewer, false, 0, 0, 2, 2,
       "Update abgeschlossen"},
      // After the previous case: wood.png is new again, stone.png changed.
      {"changed and new resources", v2(), false, 2, 1, 1, 4, "Update abgeschlossen"},
  };
  int version = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string gameVersion = "1." + std::to_string(version++);
    server_.publish(c.Release, exe, gameVersion);
    if (c.RemoveArchive) std::filesystem::remove(installation_ + "/Lumenfall.RES");
    UIState s = check(true, services());
    EXPECT_EQ(s.Status, c.Status) << s.Error;
    EXPECT_EQ(s.NewCount, c.New);
    EXPECT_EQ(s.ChangedCount, c.Changed);
    EXPECT_EQ(s.UnchangedCount, c.Unchanged);
    EXPECT_EQ(s.TotalFiles, c.TotalFiles);
    EXPECT_EQ(s.CurrentIndex, c.TotalFiles);
    EXPECT_EQ(s.LocalVersion, gameVersion);
    EXPECT_EQ(s.Percent, 100);
    EXPECT_EQ(s.WorkDone, s.WorkTotal);
    EXPECT_TRUE(s.Ready);
    EXPECT_FALSE(s.Running);
    EXPECT_EQ(runLum({"verify-archive", installation_ + "/Lumenfall.RES",
                      server_.releaseFolder() + "/manifest.json"})
                  .ExitCode,
              0);
  }
}

// A read error in the installed archive: one in a resource's data costs a download of that
// resource (the update repairs the archive), one in the index stays the error of an archive
// that cannot be read.
TEST_F(UpdateDriverTest, AnUnreadableBlockOfTheInstalledArchiveIsFetchedAgain) {
  const std::string exe = content(3'000, 7);
  server_.publish(kV1, exe, "1.0");
  ASSERT_TRUE(check(true, services()).Ready);
  server_.publish(v2(), exe, "2.0");
  const std::string archive = installation_ + "/Lumenfall.RES";
  Result<RESIndex> index = readRESIndex(platform::realFileSystem(), archive);
  ASSERT_TRUE(index);
  // Unchanged in v2, so reused unless it cannot be read.
  const RESEntry& wood = index->Entries.at("textures/wood.png");
  const Tree release = v2();

  struct Case {
    const char* Name;
    uint64_t At;  // reads of the installed archive that touch this byte fail with EIO
    std::string Error;
  };
  const Case cases[] = {
      {"in the index", 20,
       "vorhandenes Lumenfall.RES hat ein unbekanntes/inkompatibles Format: read " + archive +
           ": " + systemText(code::ioError())},
      {"in an unchanged resource", static_cast<uint64_t>(wood.Offset + wood.Size / 2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    platform::fake::FaultFileSystem fs(platform::realFileSystem());
    fs.addRule(
        [&](const platform::fake::Operation& op) {
          return op.Kind == platform::fake::OpKind::ReadAt && op.Path == archive &&
                 op.Offset <= c.At && c.At < op.Offset + op.Length;
        },
        platform::fake::Verdict::fail(code::ioError()));
    const UIState s = check(true, services(&fs));
    if (!c.Error.empty()) {
      EXPECT_EQ(s.Error, c.Error);
      continue;
    }
    ASSERT_EQ(s.Status, "Update abgeschlossen") << s.Error;
    // The changed and the new resource, and the one that could not be read; nothing else.
    EXPECT_EQ(s.Downloaded, static_cast<int64_t>(release.at("textures/stone.png").size() +
                                                 release.at("sounds/wind.ogg").size() +
                                                 release.at("textures/wood.png").size()));
    EXPECT_EQ(runLum({"verify-archive", archive, server_.releaseFolder() + "/manifest.json"}).ExitCode, 0);
  }
}

TEST_F(UpdateDriverTest, RequestsWhileAGameOrARunIsInProgress) {
  server_.publish(kV1, content(3'000, 7), "1.0");
  const size_t mark = server_.mark();

  // The game runs: an installing request fails, an automatic one changes nothing.
  gameRunning = 1;
  checkAfterGame = 1;
  beginLauncherCheck(false, services());
  UIState s = snapshot();
  EXPECT_FALSE(s.Running);
  EXPECT_FALSE(s.Failed);
  EXPECT_EQ(s.Status, "Verbindung wird vorbereitet …");
  beginLauncherCheck(true, services());
  s = snapshot();
  EXPECT_TRUE(s.Failed);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Error, "Bitte Lumenfall vor dem Update beenden.");
  EXPECT_EQ(checkAfterGame.load(), 1u);  // still owed
  gameRunning = 0;

  // A run is in progress (its server never answers): another request is dropped.
  SilentPort silent;
  UpdateServices stalled = services();
  stalled.BaseURL = silent.baseURL();
  stalled.MakeClient = quickClients(silent.baseURL(), server_.caFile());
  beginLauncherCheck(false, stalled);
  EXPECT_EQ(checkAfterGame.load(), 0u);  // any check that starts clears it
  ASSERT_TRUE(eventually([] { return snapshot().Status == "Server wird geprüft …"; }, 5s));
  beginLauncherCheck(true, services());
  s = snapshot();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Status, "Server wird geprüft …");
  EXPECT_FALSE(installRequested());

  cancelLauncherWork();
  ASSERT_TRUE(waitForLauncherChecks(scaled(30s)));
  s = snapshot();
  EXPECT_TRUE(s.Failed);
  EXPECT_TRUE(s.Error.starts_with("Server nicht erreichbar: ")) << s.Error;
  EXPECT_EQ(server_.manifestRequestsSince(mark), 0);
}

TEST_F(UpdateDriverTest, AnUnexpectedFaultEndsTheRunAndTheFinalStepsStillRun) {
  std::filesystem::create_directories(installation_ + "/Update.tmp");
  writeFile(installation_ + "/Update.tmp/left-over", "x");
  UpdateServices s = services();
  s.MakeClient = []() -> UpdateServerClient { throw std::runtime_error("kein Speicher mehr"); };
  UIState after = check(false, s);
  EXPECT_TRUE(after.Failed);
  EXPECT_FALSE(after.Running);
  EXPECT_EQ(after.Error, "interner Fehler: kein Speicher mehr");
  EXPECT_FALSE(exists(installation_ + "/Update.tmp"));
  EXPECT_EQ(after.ClientVersion, "nicht installiert");
}

// The real stand-in game as "Lumenfall.exe": when it ends, the owed automatic check runs,
// at once or, when a check is still running then, right after that one.
TEST_F(UpdateDriverTest, TheCheckOwedAfterTheGameRunsWhenNothingElseDoes) {
  server_.publish(kV1, readFile(standInGame()), "1.0");
  ASSERT_TRUE(check(true, services()).Ready);
  std::filesystem::permissions(installation_ + "/Lumenfall.exe", std::filesystem::perms(0755));
  Knobs knobs;
  knobs.set("LUM_STANDIN_RUN_MS", "300");
  SilentPort silent;
  UpdateServices stalled = services();
  stalled.BaseURL = silent.baseURL();
  stalled.MakeClient = quickClients(silent.baseURL(), server_.caFile());

  for (bool checkStillRunning : {false, true}) {
    SCOPED_TRACE(checkStillRunning ? "a check still runs when the game ends" : "nothing runs");
    resetStatus(initialStatus("test", StatusClock::now()));
    const size_t mark = server_.mark();
    WindowLoop window(services());
    if (checkStillRunning) {
      beginLauncherCheck(false, stalled);
      ASSERT_TRUE(eventually([] { return snapshot().Status == "Server wird geprüft …"; }, 5s));
    }
    launchGame(false, gameStartServices(installation_));
    ASSERT_EQ(gameRunning.load(), 1u);
    ASSERT_TRUE(eventually([&] { return window.gameEnded() == 1; }, 10s));
    if (checkStillRunning) {
      // The owed check must wait for the run. No event shows that it waits: it would show
      // as a manifest request, and the pause gives such a request the time to come.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(checkAfterGame.load(), 1u);
      EXPECT_EQ(snapshot().Status, "Server wird geprüft …");
      cancelLauncherWork();
    }
    ASSERT_TRUE(eventually([&] { return server_.manifestRequestsSince(mark) == 1; }, 10s));
    ASSERT_TRUE(eventually([] { return !snapshot().Running; }, 10s));
    ASSERT_TRUE(waitForLauncherChecks(scaled(30s)));
    UIState s = snapshot();
    EXPECT_EQ(s.Status, "Spielbereit") << s.Error;
    EXPECT_EQ(checkAfterGame.load(), 0u);
    EXPECT_EQ(s.ClientVersion, LUM_STANDIN_GAME_VERSION);
  }
}

}  // namespace
}  // namespace lum::test
