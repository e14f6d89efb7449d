// Interrupted updates resume: what an earlier run staged and can verify is
// kept, the rest is fetched again, and the result is byte for byte the release. The runs
// are the real `lum update`, killed from outside (SIGKILL, TerminateProcess) at seeded
// random moments of its downloads, against nginx behind a relay that makes the server
// look far away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <stdexcept>

#include "launcher/app/check_driver.h"
#include "launcher/archive/build_res.h"
#include "launcher/archive/staged.h"
#include "launcher/archive/bvr2.h"
#include "launcher/archive/verify.h"
#include "launcher/manifest/decode.h"
#include "launcher/net/fetch.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"
#include "platform/fake/fault_file_system.h"
#include "platform/http.h"
#include "tests/integration/update_support.h"
#include "tests/support/fault_server.h"
#include "tests/support/latency_relay.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/waiting.h"
#include "tools/publish/publish.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kResources = 160;
constexpr size_t kResourceSize = 48 * 1024;

// The tests count attempts, not waits: every retry comes at once.
UpdateServerClient withoutWaits(UpdateServerClient client) {
  client.Waits.Sleep = [](std::chrono::milliseconds) {};
  client.Waits.WaitRetry = [](int64_t) { return launcherContext().err(); };
  return client;
}

UpdateServerClient clientOf(const ReleaseServer& server) {
  return withoutWaits(makeHTTPClient({.BaseURL = server.baseURL(), .ExtraCAFile = server.caFile()}));
}

// What a staged file holds of a release's resources: those whose bytes are the release's
// (how many, how many bytes), and of the others the bytes after the start they have right.
struct StagedState {
  size_t Intact = 0;
  int64_t IntactBytes = 0;
  int64_t Missing = 0;
};

StagedState stagedState(const std::string& bytes, const BVRLayout& layout, const Tree& wanted) {
  StagedState state;
  for (const BVRBuildEntry& e : layout.Entries) {
    const std::string& want = wanted.at(e.Logical);
    const std::string there =
        bytes.size() > static_cast<size_t>(e.Offset) ? bytes.substr(e.Offset, e.Size) : "";
    if (there == want) {
      ++state.Intact;
      state.IntactBytes += e.Size;
      continue;
    }
    size_t same = 0;
    while (same < there.size() && there[same] == want[same]) ++same;
    state.Missing += e.Size - static_cast<int64_t>(same);
  }
  return state;
}

Tree release() {
  Tree t;
  for (size_t i = 0; i < kResources; ++i) {
    t[fmt::format("data/r{:03}", i)] = content(kResourceSize, static_cast<uint32_t>(i));
  }
  return t;
}

// The real update driver in this process against a fault server: one installing check at
// a time, its client without waits.
class InProcessDriver {
 public:
  InProcessDriver(const TestCA& ca, const FaultServer& server) {
    services_.Files = &platform::realFileSystem();
    services_.BaseURL = server.filesURL("");
    services_.MakeClient = [caFile = ca.caFile()] {
      platform::HTTPClientSettings settings;
      settings.ExtraCAFile = caFile;
      UpdateServerClient client;
      client.Transport = platform::newHTTPClient(settings);
      return withoutWaits(std::move(client));
    };
  }

  // One installing check of `installation`; `during`, when given, runs on this thread
  // while it works.
  UIState check(const std::string& installation, const std::function<void()>& during = nullptr) {
    services_.InstallationFolder = installation;
    resetStatus(initialStatus("test", StatusClock::now()));
    beginLauncherCheck(true, services_);
    if (during) during();
    EXPECT_TRUE(waitForLauncherChecks(scaled(60s)));
    return snapshot();
  }

 private:
  UpdateServices services_;
};

// Publishes the game program work/"exe" and the resources in work/"res" into `out` as
// game version "<version>.0", in either layout.
Manifest publishWork(const TempDir& work, const std::string& out, int version, bool set) {
  publish::Request request;
  request.ExeFile = work / "exe";
  request.ResourcesFolder = work / "res";
  request.GameVersion = std::to_string(version) + ".0";
  request.OutFolder = out;
  request.ArchiveSet = set;
  auto published = publish::publishRelease(platform::realFileSystem(), request);
  if (!published) throw std::runtime_error("publish: " + published.error().text());
  return published->Release;
}

// How many resource files nginx has answered since `mark`.
int answered(const ReleaseServer& server, size_t mark) {
  int n = 0;
  for (const auto& [path, count] : server.requestsSince(mark)) {
    if (path.starts_with("/lumenfall/files/")) n += static_cast<int>(count);
  }
  return n;
}

TEST(ResumeTest, KilledRunsResumeWithoutFetchingTheirBytesAgain) {
  const uint64_t seed = [] {
    const char* v = std::getenv("LUM_TEST_SEED");
    return v ? std::stoull(v) : 1;
  }();
  SCOPED_TRACE("LUM_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);

  ReleaseServer server;
  LatencyRelay relay(server.port(), 10ms);
  int64_t releaseBytes = 0;
  for (const auto& [path, data] : release()) releaseBytes += static_cast<int64_t>(data.size());
  struct Case {
    std::string Name;
    std::vector<std::string> Publish;  // further arguments of `lum publish`
  };
  const Case cases[] = {{"a single archive", {}}, {"an archive set", {"--set"}}};
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    server.publish(release(), "program 1", std::to_string(++version) + ".0", c.Publish);
    TempDir dir;
    const std::string reference = dir / "reference";
    ASSERT_EQ(server.update(reference).ExitCode, 0);

    const std::string game = dir / "game";
    const std::vector<std::string> update = {programFile("lum"), "update", game, "--server",
                                             relay.url("lumenfall/"), "--ca-file",
                                             server.caFile()};
    const size_t mark = server.mark();
    // Two kills at random moments of the downloads, then a run to the end.
    int64_t lost = 0;  // what the killed runs may have had in flight
    for (int kill = 0; kill < 2; ++kill) {
      const size_t before = server.mark();
      const int at = std::uniform_int_distribution<int>(static_cast<int>(kResources) / 4,
                                                        static_cast<int>(kResources) / 2)(random);
      ChildProcess run(update, ChildOptions::quiet());
      EXPECT_TRUE(eventually([&] { return answered(server, before) >= at || !run.running(); },
                             scaled(60s)));
      run.kill();
      EXPECT_EQ(run.exitCode(), kKilledExitCode) << "the run ended before it was killed";
      lost += 16 * static_cast<int64_t>(kResourceSize);
    }
    LumRun finished = runLum(std::vector<std::string>(update.begin() + 1, update.end()));
    ASSERT_EQ(finished.ExitCode, 0) << finished.Err;

    // The installations are the same, work folder aside.
    TreeSnapshot want = snapshotTree(reference), got = snapshotTree(game);
    std::erase_if(got, [](const auto& e) { return e.first.starts_with("Update.tmp"); });
    std::erase_if(want, [](const auto& e) { return e.first.starts_with("Update.tmp"); });
    EXPECT_EQ(want, got);
    // Every resource came over the network about once in all: the killed runs' verified
    // resources were kept, only what was in flight at a kill came again.
    const int64_t fetched = server.downloadedSince(mark);
    EXPECT_GE(fetched, releaseBytes);
    EXPECT_LE(fetched, releaseBytes + lost + 64 * 1024) << "release " << releaseBytes;
  }
}

TEST(ResumeTest, AStagedFileIsKeptOnlyWhereItsBytesVerify) {
  resetStatus(initialStatus("test", StatusClock::now()));
  beginLauncherWork(true);
  ReleaseServer server;
  server.publish(release(), "program 1", "1.0");
  Result<Manifest> m = parseManifest(readFile(server.releaseFolder() + "/manifest.json"));
  ASSERT_TRUE(m);
  UpdateServerClient client = clientOf(server);
  auto layout = buildBVREntries(*m);
  ASSERT_TRUE(layout);
  TempDir dir;
  const std::string staged = dir / "Lumenfall.RES.new";

  struct Case {
    std::string Name;
    // What happens to the staged file between the interrupted run and the next one.
    std::function<void()> Change;
    bool Kept;  // the next run keeps the staged resources that verify
    // Bytes the next run may fetch twice: a resource whose kept start was changed is
    // continued, found wrong as a whole and fetched again whole.
    int64_t Twice = 0;
    // Resources the change spoils among those the interrupted run had written.
    size_t Spoiled = 0;
  };
  auto overwrite = [&](int64_t at, const std::string& bytes) {
    std::fstream f(staged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const size_t failAt = 80;  // the write of this resource fails: the disk is full
  const std::vector<Case> cases = {
      {"left as the interrupted run left it", [] {}, true},
      {"kept resources half lost and changed on the disk",
       [&] {
         const BVRBuildEntry& e = layout->Entries[3];
         overwrite(e.Offset + e.Size / 2, std::string(static_cast<size_t>(e.Size / 2), '\0'));
         overwrite(layout->Entries[7].Offset + 5, "x");
         // Cut short at its middle, with a byte of its start changed.
         const BVRBuildEntry& cut = layout->Entries[11];
         overwrite(cut.Offset + cut.Size / 2, std::string(static_cast<size_t>(cut.Size / 2), '\0'));
         overwrite(cut.Offset + 100, "y");
       },
       true, static_cast<int64_t>(kResourceSize), 3},
      {"its index changed (another release's layout)", [&] { overwrite(kBVR2HeaderSize + 30, "?"); },
       false},
      {"not an archive", [&] { writeFile(staged, "half of something"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(staged);
    {
      platform::fake::FaultFileSystem fs(realFs());
      fs.addRule(
          [&](const platform::fake::Operation& op) {
            return op.Kind == platform::fake::OpKind::WriteAt && op.Path == staged &&
                   op.Offset == static_cast<uint64_t>(layout->Entries[failAt].Offset);
          },
          platform::fake::Verdict::fail(code::noSpace()));
      ASSERT_FALSE(buildRES(client, fs, dir / "none", staged, nullptr, *m));
    }
    c.Change();
    // The resources whose bytes in the staged file are the release's (the downloads ran
    // ahead, so some after the failed one may be there too), and of the others the
    // bytes at their start that are (some downloads were cut when the run ended).
    const StagedState state = stagedState(readFile(staged), *layout, release());
    const size_t intact = state.Intact;
    const int64_t missing = state.Missing;
    if (c.Kept) {
      // The interrupted run wrote the resources before the failed one; those after it
      // only where their downloads had run ahead far enough, which no machine promises.
      EXPECT_GE(intact + c.Spoiled, failAt - 2);
    }
    const size_t fetched = c.Kept ? kResources - intact : kResources;
    // Counted by the run itself: the server logs the interrupted run's abandoned requests
    // only when it notices them, which may be during this run.
    resetStatus(initialStatus("test", StatusClock::now()));
    Result<void> built = buildRES(client, realFs(), dir / "none", staged, nullptr, *m);
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_TRUE(verifyBVR2AgainstManifest(realFs(), staged, *m));
    // Never a verified resource again, never less than what was not there; a resource cut
    // short continues after its start.
    const int64_t downloaded = snapshot().Downloaded;
    EXPECT_LE(downloaded, static_cast<int64_t>(fetched * kResourceSize) + c.Twice);
    EXPECT_GE(downloaded, c.Kept ? missing : static_cast<int64_t>(kResources * kResourceSize));
    EXPECT_TRUE(snapshot().Notes.empty()) << snapshot().Notes.front();
  }
}

// A power loss in the middle of a rebuild's downloads, then a run again: what the disk
// kept and verifies is not fetched again, everything else is, and the result is byte
// for byte the release. Two disks: one that keeps what was flushed (the rebuild flushes
// as it goes), and the strict one that empties every file written since its last flush.
TEST(ResumeTest, APowerLossKeepsWhatWasFlushedAndNothingElse) {
  resetStatus(initialStatus("test", StatusClock::now()));
  beginLauncherWork(true);
  constexpr size_t kCount = 64;
  constexpr size_t kSize = 256 * 1024;  // 16 MiB in all: flushed every 8 MiB
  Tree resources;
  for (size_t i = 0; i < kCount; ++i) {
    resources[fmt::format("data/p{:02}", i)] = content(kSize, static_cast<uint32_t>(500 + i));
  }
  ReleaseServer server;
  server.publish(resources, "program 1", "1.0");
  Result<Manifest> m = parseManifest(readFile(server.releaseFolder() + "/manifest.json"));
  ASSERT_TRUE(m);
  UpdateServerClient client = clientOf(server);
  auto layout = buildBVREntries(*m);
  ASSERT_TRUE(layout);
  const int64_t releaseBytes = static_cast<int64_t>(kCount * kSize);
  const uint64_t last = static_cast<uint64_t>(layout->Entries[kCount * 3 / 4].Offset);
  const uint64_t half = static_cast<uint64_t>(layout->Entries[kCount / 2].Offset);
  TempDir dir;
  ASSERT_TRUE(buildRES(client, realFs(), dir / "none", dir / "reference", nullptr, *m));
  const std::string reference = readFile(dir / "reference");

  for (const auto lost :
       {platform::fake::LostWrites::ZeroTheirBytes, platform::fake::LostWrites::EmptyTheFile}) {
    const bool keeps = lost == platform::fake::LostWrites::ZeroTheirBytes;
    SCOPED_TRACE(keeps ? "a disk that keeps what was flushed" : "a disk that empties the file");
    const std::string work = dir / (keeps ? "keeps" : "empties");
    std::filesystem::create_directories(work);
    const std::string staged = work + "/Lumenfall.RES.new";
    {
      platform::fake::FaultFileSystem fs(realFs());
      fs.enablePowerLoss({}, 0, lost);
      fs.haltInsteadOfExit();
      // The power goes at a write of the downloads into the second half once the rebuild
      // has flushed the file during its work (its first flush, of the new file, aside).
      // One such write has landed, so that the file is not as flushed. The downloads of
      // the last quarter wait for that flush, however fast they are.
      std::atomic<int> flushes{0}, written{0};
      std::mutex mu;
      std::condition_variable flushed;
      fs.addObserver([&](const platform::fake::Operation& op, const Error* failure) {
        if (failure != nullptr || op.Path != staged) return;
        if (op.Kind == platform::fake::OpKind::Sync) {
          std::lock_guard lock(mu);
          ++flushes;
          flushed.notify_all();
        }
        if (op.Kind == platform::fake::OpKind::WriteAt && op.Offset >= half && flushes >= 2) {
          ++written;
        }
      });
      fs.addHook([&](const platform::fake::Operation& op) {
        if (op.Kind == platform::fake::OpKind::WriteAt && op.Path == staged && op.Offset >= last) {
          std::unique_lock lock(mu);
          EXPECT_TRUE(flushed.wait_for(lock, scaled(60s), [&] { return flushes >= 2; }));
        }
        return platform::fake::Verdict::proceed();
      });
      fs.addRule(
          [&](const platform::fake::Operation& op) {
            return written.load() >= 1 && op.Kind == platform::fake::OpKind::WriteAt &&
                   op.Path == staged;
          },
          platform::fake::Verdict::crash());
      resetStatus(initialStatus("test", StatusClock::now()));
      ASSERT_FALSE(buildRES(client, fs, dir / "none", staged, nullptr, *m));
      ASSERT_TRUE(fs.haltedWith());
    }
    // What the disk holds after the power loss: resources that are the release's, and of
    // the others the bytes at their start that are.
    const StagedState state =
        stagedState(exists(staged) ? readFile(staged) : "", *layout, resources);
    const int64_t intact = state.IntactBytes;
    const int64_t missing = state.Missing;
    if (keeps) {
      EXPECT_GE(intact, 8 << 20) << "the flush during the rebuild kept nothing";
    } else {
      EXPECT_EQ(intact, 0);
    }

    resetStatus(initialStatus("test", StatusClock::now()));
    Result<void> built = buildRES(client, realFs(), dir / "none", staged, nullptr, *m);
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_TRUE(readFile(staged) == reference) << "not byte for byte the release";
    const int64_t downloaded = snapshot().Downloaded;
    // Every byte the power loss took came again; nothing that the disk kept and verifies.
    EXPECT_GE(downloaded, missing);
    EXPECT_LE(downloaded, releaseBytes - intact);
    std::cout << "resume-figure power-loss " << (keeps ? "keeps-flushed" : "empties")
              << " fetched-by-the-next-run/release "
              << static_cast<double>(downloaded) / static_cast<double>(releaseBytes) << "\n";
  }
}

TEST(ResumeTest, ACutDownloadAsksOnlyForTheRest) {
  TestCA ca;
  TempDir root;
  constexpr int64_t kSize = 3 << 20;
  const std::string data = content(kSize, 7);
  writeFile(root / "big.bin", data);
  FaultServer server(ca, root.path());
  UpdateServerClient client =
      withoutWaits(makeHTTPClient({.BaseURL = server.filesURL(""), .ExtraCAFile = ca.caFile()}));
  ManifestFile entry;
  entry.Path = "big";
  entry.Remote = "big.bin";
  entry.Size = kSize;
  entry.SHA256 = sha256Hex(data);

  struct Case {
    std::string Name;
    std::vector<FaultRule> Rules;
    int64_t Received;  // body bytes that came over the network in all
    int Requests;
  };
  const int64_t cut = 1 << 20;
  const std::string cutAt = "send=" + std::to_string(cut);
  const std::vector<Case> cases = {
      {"cut once, the rest asked for", {{"big.bin", "short", cutAt, 1}}, kSize, 2},
      {"reset twice, each time the rest",
       {{"big.bin", "reset", "at=" + std::to_string(cut), 1},
        {"big.bin", "reset", "at=" + std::to_string(cut), 1}},
       kSize + cut, 3},
      {"a server that ignores the range sends it all again",
       {{"big.bin", "short", cutAt, 1}, {"big.bin", "norange", "", 1}}, kSize + cut, 2},
      {"changed bytes are never continued", {{"big.bin", "flip", "", 1}}, 2 * kSize, 2},
      // Cut, the rest refused (then fetched whole, and cut again): the next attempt asks
      // for it whole at once, not for a range this server refuses.
      {"a server that refused the range is not asked for one again",
       {{"big.bin", "short", cutAt, 1},
        {"big.bin", "range", "answer=416", 1},
        {"big.bin", "reset", "at=" + std::to_string(cut), 1},
        {"big.bin", "range", "answer=416", 0}},
       kSize + 2 * cut, 4},
  };
  TempDir out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    server.clearRules(true);
    for (const FaultRule& r : c.Rules) server.addRule(r);
    resetStatus(initialStatus("test", StatusClock::now()));
    beginLauncherWork(true);
    ASSERT_TRUE(downloadToFile(client, realFs(), out / "big.bin", entry));
    EXPECT_EQ(readFile(out / "big.bin"), data);
    const UIState s = snapshot();
    EXPECT_EQ(s.Downloaded, c.Received);
    EXPECT_EQ(s.WorkDone, kSize);  // what was kept counts once
    EXPECT_EQ(server.fileRequests("big.bin"), c.Requests);
  }
}

// A run that failed or was cancelled in the middle of a download keeps what it fetched:
// the next run fetches only the rest, down to the part of a large resource that had not
// arrived (asked for with a Range request). Both layouts, the real driver in this
// process, against the fault server serving a real release.
TEST(ResumeTest, FailedAndCancelledRunsLeaveOnlyTheRestToFetch) {
  resetLauncherFlags();
  constexpr int64_t kBig = 4 << 20;
  constexpr int64_t kCut = 2 << 20;  // where the big resource's transfers stop
  Tree resources;
  for (uint32_t i = 0; i < 24; ++i) resources[fmt::format("base/r{:02}", i)] = content(64 * 1024, i);
  // Last in the archive's order, so that every other resource is in when it fails.
  resources["zz/big.bin"] = content(kBig, 99);
  const std::string exe = content(5'000, 7);

  TestCA ca;
  TempDir served, work;
  FaultServer server(ca, served.path());
  writeTree(work / "res", resources);
  writeFile(work / "exe", exe);

  InProcessDriver driver(ca, server);

  struct Case {
    std::string Name;
    FaultRule Rule;  // for the big resource, in the first run
    bool Cancel;     // the first run is cancelled once the cut part has arrived
    std::string Error;
  };
  const Case cases[] = {
      {"the network fails for good", {.Match = "", .Mode = "reset", .Params = fmt::format("at={}", kCut)}, false,
       "Download zz/big.bin fehlgeschlagen: "},
      {"the player cancels", {.Match = "", .Mode = "stall", .Params = fmt::format("send={}", kCut)}, true,
       "Vorgang abgebrochen"},
  };
  int version = 0;
  for (const bool set : {false, true}) {
    const Manifest published = publishWork(work, served.path(), ++version, set);
    std::string bigRemote;
    int64_t releaseBytes = published.EXE.Size;
    for (const ManifestFile& f : published.Resources) {
      releaseBytes += f.Size;
      if (f.Path == "zz/big.bin") bigRemote = f.Remote;
    }
    const std::string reference = work / fmt::format("reference-{}", version);
    std::filesystem::create_directories(reference);
    server.clearRules(true);
    ASSERT_EQ(driver.check(reference).Status, "Update abgeschlossen");

    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(set ? "an archive set, " : "a single archive, ") + c.Name);
      const std::string game = work / fmt::format("game-{}-{}", version, c.Cancel);
      std::filesystem::create_directories(game);
      server.clearRules(true);
      FaultRule rule = c.Rule;
      rule.Match = bigRemote;
      server.addRule(rule);
      const UIState first = driver.check(game, [&] {
        if (!c.Cancel) return;
        // Everything but the program and the big resource's rest has arrived.
        EXPECT_TRUE(eventually(
            [&] {
              return snapshot().Downloaded >=
                     releaseBytes - static_cast<int64_t>(exe.size()) - (kBig - kCut);
            },
            scaled(60s)));
        cancelLauncherWork();
      });
      ASSERT_TRUE(first.Failed);
      // The set's downloads report their errors without a prefix.
      EXPECT_NE(first.Error.find(set && !c.Cancel ? "" : c.Error), std::string::npos) << first.Error;

      server.clearRules(true);
      const UIState second = driver.check(game);
      ASSERT_EQ(second.Status, "Update abgeschlossen") << second.Error;
      EXPECT_EQ(withoutWorkFolder(snapshotTree(game)), withoutWorkFolder(snapshotTree(reference)));
      EXPECT_FALSE(exists(game + "/Update.tmp"));
      // The program and the big resource's rest, from a little before the cut (the block
      // where it lies is asked for again), in one request each.
      EXPECT_GE(second.Downloaded, static_cast<int64_t>(exe.size()) + kBig - kCut);
      EXPECT_LE(second.Downloaded,
                static_cast<int64_t>(exe.size()) + kBig - kCut + kInPlaceBlock);
      EXPECT_EQ(server.fileRequests(bigRemote), 1);
      EXPECT_EQ(server.fileRequests(published.EXE.Remote), 1);
      // The remaining time was reckoned from what this run had to fetch, not from the
      // release: the bytes kept from the first run are not counted.
      EXPECT_EQ(second.DownloadTotal, second.Downloaded);
      std::cout << "resume-figure " << (set ? "set " : "single ") << (c.Cancel ? "cancelled" : "failed")
                << " fetched-by-the-next-run/release " << static_cast<double>(second.Downloaded) / releaseBytes
                << " fetched-in-all/release "
                << static_cast<double>(first.Downloaded + second.Downloaded) / releaseBytes << "\n";
    }
  }
}


// A release of small resources and a big one, served by the fault server, in either
// layout; its reference installation; and an installation whose update failed with every
// transfer of the big resource cut at its middle, so that its work folder keeps the staged
// archives with the big resource's bytes up to the cut in place. Cases start from copies
// of that installation.
class KeptStagedArchiveTest : public ::testing::Test {
 protected:
  static constexpr int64_t kBig = 2 << 20;
  static constexpr int64_t kCut = 1 << 20;

  void SetUp() override {
    resetLauncherFlags();
    Tree resources;
    for (uint32_t i = 0; i < 8; ++i) resources[fmt::format("base/r{}", i)] = content(64 * 1024, i);
    resources["zz/big.bin"] = content(kBig, 99);  // last in the archive's order
    writeTree(work_ / "res", resources);
    writeFile(work_ / "exe", content(5'000, 7));
  }

  // Publishes the release in one layout, installs the reference and makes the interrupted
  // installation.
  void publishAndInterrupt(bool set) {
    for (const ManifestFile& f : publishWork(work_, served_.path(), ++version_, set).Resources) {
      if (f.Path == "zz/big.bin") bigRemote_ = f.Remote;
    }
    reference_ = fresh("reference");
    server_.clearRules(true);
    ASSERT_EQ(driver_.check(reference_).Status, "Update abgeschlossen");

    interrupted_ = fresh("interrupted");
    server_.addRule({.Match = bigRemote_, .Mode = "reset", .Params = fmt::format("at={}", kCut)});
    ASSERT_TRUE(driver_.check(interrupted_).Failed);
    server_.clearRules(true);
    ASSERT_FALSE(stagedArchives(interrupted_).empty());
  }

  // The folder of that name for this layout, removed.
  std::string cleared(const std::string& name) {
    const std::string path = work_ / fmt::format("{}-{}", name, version_);
    std::filesystem::remove_all(path);
    return path;
  }

  // An empty folder of that name for this layout.
  std::string fresh(const std::string& name) {
    const std::string path = cleared(name);
    std::filesystem::create_directories(path);
    return path;
  }

  // A copy of the interrupted installation.
  std::string interruptedCopy(const std::string& name) {
    const std::string path = cleared(name);
    std::filesystem::copy(interrupted_, path, std::filesystem::copy_options::recursive);
    return path;
  }

  // The staged archives kept in an installation's work folder.
  static std::vector<std::string> stagedArchives(const std::string& installation) {
    std::vector<std::string> found;
    const std::string single = installation + "/Update.tmp/Lumenfall.RES.new";
    if (std::filesystem::is_regular_file(single)) found.push_back(single);
    const std::string prepared = installation + "/Update.tmp/prepared";
    if (std::filesystem::is_directory(prepared)) {
      for (const auto& e : std::filesystem::directory_iterator(prepared)) {
        if (e.is_regular_file()) found.push_back(e.path().string());
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // The reference's files, and no work folder (compared whole: a difference of archives
  // would fill the log).
  void expectTheRelease(const std::string& installation) {
    EXPECT_TRUE(withoutWorkFolder(snapshotTree(installation)) ==
                withoutWorkFolder(snapshotTree(reference_)))
        << installation << " is not the release";
    EXPECT_FALSE(exists(installation + "/Update.tmp"));
  }

  TestCA ca_;
  TempDir served_, work_;
  FaultServer server_{ca_, served_.path()};
  InProcessDriver driver_{ca_, server_};
  int version_ = 0;
  std::string bigRemote_, reference_, interrupted_;
};

// A server that answers the request for the rest in a way that cannot be used: the
// resource is fetched whole at once, and the same server installs a fresh installation.
TEST_F(KeptStagedArchiveTest, AnUnusableAnswerToARangeRequestFetchesTheResourceWhole) {
  struct Case {
    std::string Name;
    std::string Params;
    int Requests;  // for the big resource
  };
  const Case cases[] = {
      {"206 from another start", "answer=start", 2},
      {"206 with another total", "answer=total", 2},
      {"206 with an unknown total", "answer=unknown", 2},
      {"416", "answer=416", 2},
      {"206 that sends none of the rest", "answer=short", 2},
      // The bytes that came are continued once, and that answer brings none.
      {"206 that sends all but 1000 bytes", "answer=short&missing=1000", 3},
  };
  for (const bool set : {false, true}) {
    SCOPED_TRACE(set ? "an archive set" : "a single archive");
    publishAndInterrupt(set);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      const std::string game = interruptedCopy("game");
      server_.clearRules(true);
      server_.addRule({.Match = bigRemote_, .Mode = "range", .Params = c.Params});
      const UIState s = driver_.check(game);
      EXPECT_EQ(s.Status, "Update abgeschlossen") << s.Error;
      expectTheRelease(game);
      EXPECT_EQ(server_.fileRequests(bigRemote_), c.Requests);
    }
    SCOPED_TRACE("a fresh installation");
    const std::string game = fresh("fresh");
    server_.clearRules(true);
    server_.addRule({.Match = bigRemote_, .Mode = "range", .Params = "answer=start"});
    const UIState s = driver_.check(game);
    EXPECT_EQ(s.Status, "Update abgeschlossen") << s.Error;
    expectTheRelease(game);
    EXPECT_EQ(server_.fileRequests(bigRemote_), 1);
  }
}

// Only a kept file that is the installation's own is resumed: at a staged archive's
// name, a second name of a file elsewhere (a hard link) starts the archive afresh and
// leaves that file as it was, and a folder there is cleared away; either way the run
// installs the release.
TEST_F(KeptStagedArchiveTest, WhatIsNotAFileOfItsOwnAtAStagedNameIsNotResumed) {
  for (const bool set : {false, true}) {
    SCOPED_TRACE(set ? "an archive set" : "a single archive");
    publishAndInterrupt(set);
    {
      SCOPED_TRACE("a second name of a file elsewhere");
      const std::string game = interruptedCopy("linked");
      const std::string elsewhere = fresh("elsewhere");
      std::map<std::string, std::string> before;
      for (const std::string& staged : stagedArchives(game)) {
        const std::string other = elsewhere + "/" + std::filesystem::path(staged).filename().string();
        std::filesystem::rename(staged, other);
        std::filesystem::create_hard_link(other, staged);
        before[other] = readFile(other);
      }
      const UIState s = driver_.check(game);
      EXPECT_EQ(s.Status, "Update abgeschlossen") << s.Error;
      expectTheRelease(game);
      for (const auto& [other, bytes] : before) {
        EXPECT_TRUE(readFile(other) == bytes) << other << " was written";
      }
    }
    {
      SCOPED_TRACE("a folder");
      const std::string game = interruptedCopy("folder");
      for (const std::string& staged : stagedArchives(game)) {
        std::filesystem::remove(staged);
        std::filesystem::create_directories(staged + "/inside");
        writeFile(staged + "/inside/file", "x");
      }
      const UIState s = driver_.check(game);
      EXPECT_EQ(s.Status, "Update abgeschlossen") << s.Error;
      expectTheRelease(game);
    }
  }
}

}  // namespace
}  // namespace lum::test
