// The rebuild of a single archive with its downloads in flight together, against the
// fault server behind a relay that delays each direction (so transfers really overlap):
// whatever the server does, the user sees what one download after the other shows (the
// status texts and positions, the notes, the waits, each resource's attempts, the
// result), and a cancellation stops every transfer at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "launcher/archive/build_res.h"
#include "launcher/archive/bvr2.h"
#include "launcher/archive/verify.h"
#include "launcher/net/fetch.h"
#include "launcher/rf/updater.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/window_messages.h"
#include "launcher/status/work_context.h"
#include "platform/http.h"
#include "tests/integration/update_support.h"
#include "tests/support/fault_server.h"
#include "tests/support/latency_relay.h"
#include "tests/support/waiting.h"
#include "tools/publish/publish.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;

// What the window shows, apart from the byte counters (which run ahead with the
// transfers, as they should).
struct Shown {
  int64_t Index = 0;
  std::string File;
  int64_t Phase = 0;
  std::string Status;
  std::string Detail;
  std::vector<std::string> Notes;
  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& s) {
  out << s.Index << " " << s.File << " " << s.Phase << " " << s.Status << " | " << s.Detail;
  for (const std::string& n : s.Notes) out << " [" << n << "]";
  return out;
}

// Every distinct state painted, in order. The snapshot is taken under the recorder's lock,
// so the records are in the order of the states themselves, whichever thread posted.
std::mutex shownMutex;
std::vector<Shown> shown;

void recordShown(WindowMessage message, uint64_t) {
  if (message != WindowMessage::StatusChanged) return;
  std::lock_guard lock(shownMutex);
  UIState s = snapshot();
  Shown now{s.CurrentIndex, s.CurrentFile, s.Phase, s.Status, s.Detail, s.Notes};
  if (shown.empty() || !(shown.back() == now)) shown.push_back(std::move(now));
}

// One download after the other, in the archive's order, into a fresh file: the order
// that the rebuild must keep showing.
Result<void> oneAfterTheOther(const UpdateServerClient& client, const std::string& path,
                              const Manifest& manifest) {
  LUM_ASSIGN_OR_RETURN(BVRLayout layout, buildBVREntries(manifest));
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       realFs().open(path, platform::OpenMode::CreateTruncate, 0644));
  const size_t n = layout.Entries.size();
  for (size_t i = 0; i < n; ++i) {
    const BVRBuildEntry& entry = layout.Entries[i];
    updateState([&](UIState& s) {
      s.CurrentIndex = static_cast<int64_t>(i + 1);
      s.CurrentFile = entry.Logical;
      s.Detail = fmt::format("BVR2 Resource {} von {}", i + 1, n);
    });
    LUM_TRY(downloadInto(client, *file, entry.Offset, entry.Remote),
            "Download {} fehlgeschlagen: {}", entry.Logical);
  }
  updateState([](UIState& s) {
    s.Status = "BVR2-Archiv wird verifiziert …";
    s.Detail = "Index, CRC32 und SHA-256 aller Ressourcen werden geprüft";
  });
  return ok();
}

struct Rule {
  std::string Resource;  // its logical path
  std::string Mode;
  std::string Params;
  int Times = 0;
};

struct Observed {
  std::vector<Shown> Sequence;
  std::vector<int64_t> Waits;
  std::optional<std::string> Error;
  std::map<std::string, int> Requests;  // by logical path
};

class ParallelDownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Tree resources;
    for (int i = 0; i < 30; ++i) {
      resources[fmt::format("res/r{:02}", i)] = content(2000 + 250 * static_cast<size_t>(i), i);
    }
    resources["res/empty"] = "";
    resources["res/large"] = content(3 << 20, 99);
    writeTree(work_ / "res", resources);
    writeFile(work_ / "exe", "program");
    publish::Request request;
    request.ExeFile = work_ / "exe";
    request.ResourcesFolder = work_ / "res";
    request.GameVersion = "1";
    request.OutFolder = release_.path();
    auto out = publish::publishRelease(platform::realFileSystem(), request);
    if (!out) throw std::runtime_error("publish: " + out.error().text());
    manifest_ = out->Release;
    setWindowPoster(recordShown);
  }
  void TearDown() override { setWindowPoster(nullptr); }

  // The same resources, or those in `folder`, published as an archive set (the files are
  // shared by content).
  Manifest publishSet(const std::string& folder = "res") {
    publish::Request request;
    request.ExeFile = work_ / "exe";
    request.ResourcesFolder = work_ / folder;
    request.GameVersion = "1";
    request.OutFolder = release_.path();
    request.ArchiveSet = true;
    auto out = publish::publishRelease(platform::realFileSystem(), request);
    if (!out) throw std::runtime_error("publish: " + out.error().text());
    return out->Release;
  }

  // The logical paths of the resources in the archive's order, which is the rebuild's.
  std::vector<std::string> archiveOrder() const {
    auto layout = buildBVREntries(manifest_);
    if (!layout) throw std::runtime_error("layout: " + layout.error().text());
    std::vector<std::string> paths;
    for (const BVRBuildEntry& e : layout->Entries) paths.push_back(e.Logical);
    return paths;
  }

  const ManifestFile& resource(const std::string& path) const {
    for (const ManifestFile& r : manifest_.Resources) {
      if (r.Path == path) return r;
    }
    throw std::runtime_error("no resource " + path);
  }

  UpdateServerClient client(std::shared_ptr<std::vector<int64_t>> waits) {
    platform::HTTPClientSettings settings;
    settings.ExtraCAFile = ca_.caFile();
    // No case waits for a stall; on a loaded machine a healthy transfer through the relay
    // may pause for seconds, which must not count as a failure.
    settings.BodyStallTimeout = scaled(30s);
    UpdateServerClient c;
    c.Transport = platform::newHTTPClient(settings);
    c.BaseURL = relay_.url("files/");
    c.Waits.Sleep = [](std::chrono::milliseconds) {};
    c.Waits.WaitRetry = [waits](int64_t seconds) {
      waits->push_back(seconds);  // only the rebuild's own thread waits
      return launcherContext().err();
    };
    return c;
  }

  // The rebuild of the release into a fresh "Lumenfall.RES.new", nothing to reuse.
  Result<void> rebuild(const UpdateServerClient& c) {
    return buildRES(c, realFs(), out_ / "none", out_ / "Lumenfall.RES.new", nullptr, manifest_);
  }

  // Starts `run` on a thread of its own, from a fresh status and work context, with a
  // client whose waits go into `waits`; its outcome goes into `done`.
  std::thread start(std::function<Result<void>(const UpdateServerClient&)> run,
                    Result<void>& done,
                    std::shared_ptr<std::vector<int64_t>> waits =
                        std::make_shared<std::vector<int64_t>>()) {
    resetStatus(initialStatus("test", StatusClock::now()));
    beginLauncherWork(true);
    return std::thread(
        [this, run = std::move(run), &done, c = client(std::move(waits))] { done = run(c); });
  }

  template <typename Run>
  Observed observe(const std::vector<Rule>& rules, Run run) {
    server_.clearRules(true);
    for (const Rule& r : rules) {
      server_.addRule({.Match = resource(r.Resource).Remote, .Mode = r.Mode, .Params = r.Params,
                       .Times = r.Times});
    }
    resetStatus(initialStatus("test", StatusClock::now()));
    beginLauncherWork(true);
    {
      std::lock_guard lock(shownMutex);
      shown.clear();
    }
    auto waits = std::make_shared<std::vector<int64_t>>();
    Result<void> done = run(client(waits));
    Observed o;
    {
      std::lock_guard lock(shownMutex);
      o.Sequence = shown;
    }
    o.Waits = *waits;
    if (!done) o.Error = done.error().text();
    for (const ManifestFile& r : manifest_.Resources) {
      o.Requests[r.Path] = server_.fileRequests(r.Remote);
    }
    return o;
  }

  TestCA ca_;
  TempDir work_;
  TempDir release_;
  TempDir out_;
  FaultServer server_{ca_, release_.path()};
  LatencyRelay relay_{server_.httpsPort(), 5ms};
  Manifest manifest_;
};

TEST_F(ParallelDownloadsTest, WhatTheUserSeesIsTheOrderOfOneDownloadAfterTheOther) {
  struct Case {
    std::string Name;
    std::vector<Rule> Rules;
    // The failing resource, when the rebuild fails: resources after it in the archive's
    // order are not compared by their requests, the rebuild may have fetched them ahead.
    std::string FailsAt;
  };
  const std::vector<Case> cases = {
      {"a clean release", {}, ""},
      {"one changed byte, once", {{"res/r03", "flip", "", 1}}, ""},
      {"two failing at once",
       {{"res/r05", "short", "", 2}, {"res/r06", "status", "code=503", 1}},
       ""},
      {"a reset in the middle of a body and a cut large one",
       {{"res/r10", "reset", "", 1}, {"res/large", "short", "", 1}},
       ""},
      {"two failing for good: the first in the archive's order is reported",
       {{"res/r12", "status", "code=404", 0}, {"res/r07", "flip", "", 0}},
       "res/r07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = out_ / "Lumenfall.RES.new";
    const size_t connectionsBefore = static_cast<size_t>(relay_.connections());
    std::filesystem::remove(path);  // a file left by the case before would be resumed
    Observed together = observe(c.Rules, [&](const UpdateServerClient& cl) {
      return buildRES(cl, realFs(), out_ / "none", path, nullptr, manifest_);
    });
    // Several connections through the relay: the transfers did overlap.
    EXPECT_GT(static_cast<size_t>(relay_.connections()) - connectionsBefore, 1u);
    if (c.FailsAt.empty()) {
      ASSERT_FALSE(together.Error) << *together.Error;
      EXPECT_TRUE(verifyBVR2AgainstManifest(realFs(), path, manifest_));
    }
    Observed alone = observe(c.Rules, [&](const UpdateServerClient& cl) {
      return oneAfterTheOther(cl, out_ / "alone.new", manifest_);
    });
    EXPECT_EQ(together.Error, alone.Error);
    if (!c.FailsAt.empty()) {
      ASSERT_TRUE(together.Error);
      EXPECT_TRUE(together.Error->starts_with("Download " + c.FailsAt + " fehlgeschlagen"))
          << *together.Error;
    }
    EXPECT_EQ(together.Waits, alone.Waits);
    ASSERT_EQ(together.Sequence.size(), alone.Sequence.size());
    for (size_t i = 0; i < alone.Sequence.size(); ++i) {
      ASSERT_EQ(together.Sequence[i], alone.Sequence[i]) << "state " << i;
    }
    // Every resource up to the failing one was asked for as often as one after the other.
    auto layout = buildBVREntries(manifest_);
    ASSERT_TRUE(layout);
    for (const BVRBuildEntry& e : layout->Entries) {
      EXPECT_EQ(together.Requests[e.Remote.Path], alone.Requests[e.Remote.Path]) << e.Remote.Path;
      if (e.Remote.Path == c.FailsAt) break;
    }
  }
}

TEST_F(ParallelDownloadsTest, ACancellationStopsEveryTransferAtOnce) {
  // Every resource trickles for far longer than the test waits: only a cancellation that
  // reaches all transfers ends the rebuild in time.
  server_.clearRules(true);
  server_.addRule({.Match = "", .Mode = "trickle", .Params = "delay=200", .Times = 0});
  auto waits = std::make_shared<std::vector<int64_t>>();
  Result<void> done = ok();
  std::thread rebuilding =
      start([&](const UpdateServerClient& c) { return rebuild(c); }, done, waits);
  // Waits until several transfers have sent bytes (each trickles one byte at a time).
  EXPECT_TRUE(eventually([&] { return snapshot().Downloaded >= 20; }, scaled(30s)));
  EXPECT_GT(server_.openTLSConnections(), 1);
  cancelLauncherWork();
  rebuilding.join();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text().find("Vorgang abgebrochen"), std::string::npos)
      << done.error().text();
  EXPECT_TRUE(eventually([&] { return server_.openTLSConnections() == 0; }, scaled(10s)));
  EXPECT_EQ(*waits, std::vector<int64_t>{1});  // the first resource's wait ends it
}

// While the user waits for a resource whose transfer went ahead, the headline is its
// download, as one download after the other shows it, not the check of the resource
// before it: in both layouts, the first attempt of the held resource is a helper's.
TEST_F(ParallelDownloadsTest, TheHeadlineIsTheDownloadTheUserWaitsFor) {
  const Manifest set = publishSet();
  const std::string held = archiveOrder()[5];
  TempDir game;
  struct Case {
    std::string Name;
    std::function<Result<void>(const UpdateServerClient&)> Run;
  };
  const std::vector<Case> cases = {
      {"a single archive", [&](const UpdateServerClient& c) { return rebuild(c); }},
      {"an archive set",
       [&](const UpdateServerClient& c) { return runRFUpdater(realFs(), game.path(), c, set); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The held resource's answer waits at the server until the test has looked.
    server_.clearRules(true);
    server_.addRule(
        {.Match = resource(held).Remote, .Mode = "file", .Params = "gate=held", .Times = 1});
    Result<void> done = ok();
    std::thread run = start(c.Run, done);
    UIState seen;
    const bool downloading = eventually([&] {
      seen = snapshot();
      return seen.CurrentFile == held && seen.Phase == phase::Transferring &&
             seen.Status == "Update wird heruntergeladen ...";
    });
    server_.openGate("held");
    run.join();
    EXPECT_TRUE(downloading) << "shown while " << held << " was held: " << seen.CurrentFile
                             << ", phase " << seen.Phase << ", " << seen.Status;
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(server_.fileRequests(resource(held).Remote), 1);
  }
}

// The resource the user waits for answers 404 while the six after it never answer their
// header (HTTP/1.1: a few connections, the helpers' requests made first): its five
// attempts still go out one after the other with their waits, none of them queued behind
// the silent requests, whose time limit (30 s to the header) never comes into it.
TEST_F(ParallelDownloadsTest, TheResourceTheUserWaitsForIsNotQueuedBehindLaterOnes) {
  const std::vector<std::string> order = archiveOrder();
  const std::string missing = resource(order[0]).Remote;
  server_.clearRules(true);
  // The answer to its second attempt waits until the silent requests hold their
  // connections, so that they hold them when its later attempts go out.
  server_.addRule({.Match = missing, .Mode = "status", .Params = "code=404", .Times = 1});
  server_.addRule({.Match = missing, .Mode = "status", .Params = "code=404&gate=held", .Times = 1});
  server_.addRule({.Match = missing, .Mode = "status", .Params = "code=404", .Times = 0});
  std::vector<std::string> silent;
  for (size_t i = 1; i <= 6; ++i) {
    silent.push_back(resource(order[i]).Remote);
    server_.addRule({.Match = silent.back(), .Mode = "hang", .Params = ""});
  }
  auto waits = std::make_shared<std::vector<int64_t>>();
  Result<void> done = ok();
  std::thread rebuilding =
      start([&](const UpdateServerClient& c) { return rebuild(c); }, done, waits);
  // Every place of the server's few but the one of that attempt.
  const int others = platform::HTTPClientSettings{}.MaxConnectionsPerServer - 1;
  const bool held = eventually([&] {
    int arrived = 0;
    for (const std::string& remote : silent) arrived += server_.fileRequests(remote);
    return arrived >= others;
  });
  server_.openGate("held");
  rebuilding.join();
  EXPECT_TRUE(held) << "the silent requests did not arrive";
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "Download " + order[0] + " fehlgeschlagen: HTTP 404");
  EXPECT_EQ(*waits, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // All five attempts came in before any silent request ended.
  const std::vector<std::string> events = server_.fileEvents();
  std::vector<size_t> attempts;
  std::optional<size_t> firstGone;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == "request /files/" + missing) attempts.push_back(i);
    if (events[i].starts_with("gone ") && !firstGone) firstGone = i;
  }
  ASSERT_EQ(attempts.size(), 5u) << ::testing::PrintToString(events);
  if (firstGone) {
    EXPECT_LT(attempts.back(), *firstGone) << ::testing::PrintToString(events);
  }
}

// An archive set has no round trip per archive: while the first archive still waits for
// its last resource, the downloads of the next one are already out.
TEST_F(ParallelDownloadsTest, TheNextArchivesDownloadsGoOutWhileOneIsStillBeingBuilt) {
  Tree resources;
  for (int i = 0; i < 4; ++i) {
    resources[fmt::format("a/r{}", i)] = content(3000 + 100 * static_cast<size_t>(i), 10 + i);
    resources[fmt::format("b/r{}", i)] = content(3000 + 100 * static_cast<size_t>(i), 20 + i);
  }
  writeTree(work_ / "two", resources);
  const Manifest set = publishSet("two");
  ASSERT_EQ(set.Archives.size(), 2u);
  // The first archive's last resource in its order, and the second archive's resources.
  Manifest first = set;
  std::erase_if(first.Resources,
                [&](const ManifestFile& r) { return r.Archive != set.Archives[0].Number; });
  auto layout = buildBVREntries(first);
  ASSERT_TRUE(layout);
  const std::string last = layout->Entries.back().Remote.Remote;
  std::vector<std::string> next;
  for (const ManifestFile& r : set.Resources) {
    if (r.Archive != set.Archives[0].Number) next.push_back(r.Remote);
  }
  server_.clearRules(true);
  server_.addRule({.Match = last, .Mode = "file", .Params = "gate=held", .Times = 1});
  TempDir game;
  Result<void> done = ok();
  std::thread run = start(
      [&](const UpdateServerClient& c) { return runRFUpdater(realFs(), game.path(), c, set); },
      done);
  const bool overlapped = eventually([&] {
    int asked = 0;
    for (const std::string& remote : next) asked += server_.fileRequests(remote);
    return asked > 0;
  });
  server_.openGate("held");
  run.join();
  EXPECT_TRUE(overlapped) << "the second archive's downloads waited for the first archive";
  ASSERT_TRUE(done) << done.error().text();
  for (const std::string& remote : next) EXPECT_EQ(server_.fileRequests(remote), 1) << remote;
}

}  // namespace
}  // namespace lum::test
