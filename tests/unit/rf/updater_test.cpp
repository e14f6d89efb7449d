// The set updater against a real nginx serving a release: downloads through the
// launcher's HTTPS client, the status it leaves, and what it leaves on disk.
#include "launcher/rf/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include "launcher/base/path.h"
#include "launcher/rf/catalog.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/window_messages.h"
#include "launcher/status/work_context.h"
#include "platform/fake/fault_file_system.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/tree_snapshot.h"
#include "tests/unit/rf/set_fixture.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using platform::fake::FaultFileSystem;
using platform::fake::OpKind;
using platform::fake::Operation;
using test::exists;
using test::realFs;
using test::SetRelease;
using test::snapshotTree;

// Every (Phase, Status) the window would have painted, in order, without repeats.
std::mutex seenMutex;
// Read and written under seenMutex. SetUp empties it, so a test finds the entries of its latest
// run.
std::vector<std::pair<int64_t, std::string>> seen;

// The message carries no status of its own: the recorder takes a snapshot when it is called, so
// two changes that come before one snapshot show up as a single entry. Comparing with the last
// entry alone drops direct repeats but keeps a status that comes back later.
void recordStatus(WindowMessage message, uint64_t) {
  if (message != WindowMessage::StatusChanged) return;
  UIState s = snapshot();
  std::lock_guard lock(seenMutex);
  if (seen.empty() || seen.back() != std::pair{s.Phase, s.Status}) seen.push_back({s.Phase, s.Status});
}

// The three lengths differ (3000, 10 and 70000 bytes), so a byte count in the statistics tells
// which resources it includes.
const std::string kA(3000, 'a'), kB = "bytes of b", kC(70000, 'c');

// Archive 1 holds a and b, archive 2 holds c. The game program keeps its default text of 17 bytes.
SetRelease release() {
  SetRelease r;
  r.Resources = {{1, "tex/a.dds", kA}, {1, "tex/b.dds", kB}, {2, "snd/c.ogg", kC}};
  r.Archives = {{1, true}, {2, true}};
  return r;
}

using Shown = std::pair<int64_t, std::string>;

// Serves one published release from a single nginx per test, while the installation folder can be
// replaced between the cases of a test. A test arranges the folder through at(), may alter
// `manifest`, and then calls update().
class RFUpdaterTest : public ::testing::Test {
 public:
  // Also called in the middle of a test, by freshInstallation() and before a second run, so each
  // step has to bear repeating: the server files are written again with the same bytes and the
  // status starts over.
  void SetUp() override {
    for (const auto& [name, bytes] : published.serverFiles()) {
      // Creates the parents from the outside in: "files/tex/a.dds" gives "files", then
      // "files/tex". "Lumenfall.exe" has no slash and needs no folder.
      for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        lum::test::createFolder((server / name.substr(0, slash)));
      }
      test::writeFile(server / name, bytes);
    }
    // The status is reset before `seen` is cleared, because on a repeated call the recorder is
    // still installed and anything posted by these two calls must not count as part of the run.
    resetStatus(UIState{});
    beginLauncherWork(true);
    {
      std::lock_guard lock(seenMutex);
      seen.clear();
    }
    setWindowPoster(recordStatus);
  }
  void TearDown() override { setWindowPoster(nullptr); }

  // Follows `install`, so after freshInstallation() the same name leads into the new folder.
  std::string at(const std::string& name) const { return *install / name; }
  // Starts over with an empty installation folder and a fresh status record.
  void freshInstallation() {
    // The manifest is rebuilt as well, since a case may have changed it. The server keeps running
    // and its log keeps growing.
    install = std::make_unique<test::TempDir>();
    manifest = published.manifest();
    SetUp();
  }

  // The installation holding exactly the published set and game program.
  void installPublished() {
    // Leaves out the catalog Lumenfall.RFI, so the set is complete but not yet recorded as
    // current.
    for (uint32_t n : {1u, 2u}) {
      test::writeFile(at("Lumenfall.RF" + std::to_string(n)), published.archiveFile(n));
    }
    test::writeFile(at("Lumenfall.exe"), published.Game);
  }

  // Runs the updater once; a first run on an empty installation also writes the catalog.
  Result<void> update(platform::FileSystem& fs) {
    // The server's certificate comes from the test's own CA, which the client accepts through
    // ExtraCAFile.
    UpdateServerClient client =
        makeHTTPClient({.BaseURL = nginx.baseURL(), .ExtraCAFile = ca.caFile()});
    return runRFUpdater(fs, install->path(), client, manifest);
  }

  // Counts the lines of the access log since nginx started, one for each request. Tests with
  // several cases therefore compare the counts before and after a run.
  size_t requests() const {
    std::string log = nginx.accessLog();
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // The order of these members matters: `manifest` is computed from `published`, and nginx needs
  // `ca` and `server` to exist before it and to outlive it.
  SetRelease published = release();
  Manifest manifest = published.manifest();
  test::TempDir server;
  std::unique_ptr<test::TempDir> install = std::make_unique<test::TempDir>();
  test::TestCA ca;
  test::NginxServer nginx{ca, server.path()};
};

TEST_F(RFUpdaterTest, AnOlderInstallationEndsWithTheNewSetAndItsStatistics) {
  // The older set had a and c; b and the game program are new.
  SetRelease older;
  // c lies in archive 1 here but in archive 2 of the published set, so reusing it means finding it
  // across archives.
  older.Resources = {{1, "tex/a.dds", kA}, {1, "snd/c.ogg", kC}};
  test::writeFile(at("Lumenfall.RF1"), older.archiveFile(1));
  test::writeFile(at("Lumenfall.exe"), "game program, old");

  Result<void> result = update(realFs());
  ASSERT_TRUE(result) << result.error().text();

  EXPECT_EQ(test::readFile(at("Lumenfall.RF1")), published.archiveFile(1));
  EXPECT_EQ(test::readFile(at("Lumenfall.RF2")), published.archiveFile(2));
  EXPECT_EQ(test::readFile(at("Lumenfall.exe")), published.Game);
  Result<RFCatalog> catalog = readRFCatalog(realFs(), at("Lumenfall.RFI"));
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->Archives.size(), 2u);
  EXPECT_EQ(catalog->Archives[1].SHA256, manifest.Archives[1].SHA256);
  EXPECT_EQ(catalog->Sources.size(), 3u);
  EXPECT_FALSE(exists(at("Update.tmp")));

  UIState s = snapshot();
  EXPECT_EQ(s.Phase, phase::Finished);
  EXPECT_EQ(s.Status, "Update abgeschlossen");
  EXPECT_EQ(s.Detail, "Alle RF-Archive geprueft und aktiviert");
  EXPECT_EQ(s.Percent, 100);
  EXPECT_EQ(s.WorkDone, s.WorkTotal);
  // All the bytes of the new release count as work, whether fetched or reused: 3000 + 10 + 70000 +
  // 17 = 73027.
  EXPECT_EQ(s.WorkTotal, static_cast<int64_t>(kA.size() + kB.size() + kC.size() + published.Game.size()));
  EXPECT_TRUE(s.Ready);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.LocalVersion, "2.5.0");
  // Three resources and the game program.
  EXPECT_EQ(s.TotalFiles, 4);
  EXPECT_EQ(s.CurrentIndex, 4);
  EXPECT_EQ(s.CurrentFile, "");
  // Only b and the game program are missing locally: 10 + 17 = 27 bytes.
  EXPECT_EQ(s.DownloadTotal, static_cast<int64_t>(kB.size() + published.Game.size()));
  ASSERT_FALSE(s.Notes.empty());
  // This note covers resources without the game program: 10 bytes needed, 10 loaded, 73000 reused.
  EXPECT_EQ(s.Notes.back(), "RF Nutzdaten: benoetigt=" + std::to_string(kB.size()) + ", geladen=" +
                                std::to_string(kB.size()) + ", lokal wiederverwendet=" +
                                std::to_string(kA.size() + kC.size()) + " Bytes");
  std::lock_guard lock(seenMutex);
  std::vector<Shown> phases;
  for (const auto& p : seen) {
    // Keeps the first status of each run of equal phases, so the checks below don't depend on how
    // many progress texts a phase shows.
    if (phases.empty() || phases.back().first != p.first) phases.push_back(p);
  }
  // Stops the test here if phases are missing, as the indexes below would run past the end.
  ASSERT_GE(phases.size(), 4u);
  EXPECT_EQ(phases[0], Shown(phase::Comparing, "Archivuebergreifende Ressourcenpruefung"));
  EXPECT_EQ(phases[1].first, phase::Transferring);
  EXPECT_EQ(phases[phases.size() - 2], Shown(phase::ActivatingSet, "Update wird installiert ..."));
  EXPECT_EQ(phases.back(), Shown(phase::Finished, "Update abgeschlossen"));
}

TEST_F(RFUpdaterTest, OnlyWhatDiffersIsFetchedAndInstalled) {
  struct Case {
    std::string name;
    std::function<void(RFUpdaterTest&)> change;  // applied to an installed published set
    size_t requests;                              // to the server
    int64_t downloadTotal;
  } cases[] = {
      {"everything current", nullptr, 0, 0},
      {"only the game program differs",
       [](RFUpdaterTest& t) { test::writeFile(t.at("Lumenfall.exe"), "game program, old"); }, 1,
       static_cast<int64_t>(release().Game.size())},
      {"no game program", [](RFUpdaterTest& t) { ::unlink(t.at("Lumenfall.exe").c_str()); }, 1,
       static_cast<int64_t>(release().Game.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshInstallation();
    installPublished();
    // A first run writes the catalog; from then on the set is current.
    ASSERT_TRUE(update(realFs()));
    // Taken before the change and without the game program, which the cases alter. What remains,
    // the catalog included, must be identical after the second run.
    test::TreeSnapshot archives = snapshotTree(install->path());
    archives.erase("Lumenfall.exe");
    // The first case has no change, and calling an empty std::function throws.
    if (c.change) c.change(*this);
    size_t before = requests();
    // Clears the first run's status, so the checks below see the second run alone.
    SetUp();

    FaultFileSystem fs(realFs());
    fs.setRecording(true);
    ASSERT_TRUE(update(fs));
    EXPECT_EQ(requests() - before, c.requests);
    bool transaction = false;
    for (const Operation& op : fs.recorded()) {
      // A transaction shows as its plan being moved into place; `Other` is the target of the move.
      // The recording is needed because the folder is gone once the run has ended.
      transaction = transaction || (op.Kind == OpKind::MoveReplace &&
                                    op.Other.ends_with("/Update.tmp/transaction/plan"));
    }
    EXPECT_EQ(transaction, c.requests > 0) << "installed without need";
    EXPECT_EQ(test::readFile(at("Lumenfall.exe")), published.Game);
    test::TreeSnapshot now = snapshotTree(install->path());
    now.erase("Lumenfall.exe");
    EXPECT_EQ(now, archives) << "the set was touched";
    UIState s = snapshot();
    EXPECT_EQ(s.DownloadTotal, c.downloadTotal);
    EXPECT_EQ(s.Status, "Update abgeschlossen");
    if (c.requests == 0) {
      ASSERT_FALSE(s.Notes.empty());
      EXPECT_EQ(s.Notes.back(), "RF Nutzdaten: benoetigt=0, geladen=0, lokal wiederverwendet=0 Bytes");
    }
  }
}

TEST_F(RFUpdaterTest, FailuresLeaveTheInstallationAsItWasAndNoWorkFolder) {
  struct Case {
    std::string name;
    std::function<void(RFUpdaterTest&, FaultFileSystem&)> setup;
    std::function<std::string(const RFUpdaterTest&)> error;
    bool prepares;  // the preparation began
  } cases[] = {
      {"cancelled after the last download",
       [](RFUpdaterTest&, FaultFileSystem& fs) {
         // The user cancels just as the game program has arrived.
         fs.addObserver([](const Operation& op, const Error*) {
           if (op.Kind == OpKind::Close && op.Path.ends_with("/prepared/Lumenfall.exe")) {
             cancelLauncherWork();
           }
         });
       },
       [](const RFUpdaterTest&) { return cancellationError().text(); }, true},
      {"a resource whose CRC-32 differs",
       [](RFUpdaterTest& t, FaultFileSystem&) { t.manifest.Resources[1].CRC32 ^= 1; },
       [](const RFUpdaterTest&) { return std::string("RF manifest CRC differs: tex/b.dds"); }, true},
      {"an interrupted transaction that cannot be finished",
       [](RFUpdaterTest& t, FaultFileSystem&) {
         lum::test::createFolder(t.at("Update.tmp"));
         lum::test::createFolder(t.at("Update.tmp/transaction"));
         // The recovery refuses this plan, so the run ends before any preparation.
         test::writeFile(t.at("Update.tmp/transaction/plan"), "Lumenfall.RES\n");
       },
       [](const RFUpdaterTest&) { return std::string("unsafe RF recovery plan"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the case's setup: it restores the manifest that a case may have altered and
    // begins new work after a case that cancelled.
    freshInstallation();
    test::writeFile(at("Lumenfall.exe"), "game program, old");
    FaultFileSystem fs(realFs());
    fs.setRecording(true);
    c.setup(*this, fs);
    // Taken after the setup, so that what the case itself planted is not mistaken for a change
    // made by the updater.
    test::TreeSnapshot before = snapshotTree(install->path());
    size_t requestsBefore = requests();

    Result<void> result = update(fs);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error(*this));
    const test::TreeSnapshot after = snapshotTree(install->path());
    EXPECT_EQ(test::withoutWorkFolder(after), test::withoutWorkFolder(before));
    if (c.prepares) {
      // Prepared archives stay for the next run to resume; nothing else does.
      EXPECT_EQ(test::workFolderBesidesStaged(after), std::vector<std::string>{});
      EXPECT_GT(requests(), requestsBefore);
    } else {
      // The recovery comes first: when it fails, nothing is requested from the server and no file
      // operation reaches the "prepared" folder.
      EXPECT_EQ(requests(), requestsBefore);
      for (const Operation& op : fs.recorded()) {
        EXPECT_EQ(op.Path.find("/prepared"), std::string::npos) << op.Path;
      }
    }
  }
}

}  // namespace
}  // namespace lum
