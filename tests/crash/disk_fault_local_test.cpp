// A full or failing disk at every write, flush and durable move of the steps that work on
// local files only: the set preparation and the activation
// transaction of the archive set. Each fault is injected once, in-process, over a real
// temp folder (tests/crash/disk_fault_matrix.h).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "launcher/rf/prepare.h"
#include "launcher/workfolder/transaction.h"
#include "launcher/status/ui_state.h"
#include "tests/crash/disk_fault_matrix.h"
#include "tests/unit/rf/set_fixture.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using test::DiskFlow;
using test::TreeSnapshot;
using test::snapshotTree;

bool below(const std::string& name, const std::string& folder) {
  return name == folder || name.starts_with(folder + "/");
}

// Everything outside the work folder.
TreeSnapshot outsideWork(const TreeSnapshot& tree) {
  return test::withoutEntries(tree, [](const std::string& name) { return below(name, "Update.tmp"); });
}

struct Target {
  std::string Name;
  std::optional<std::string> Before;  // nothing: the target is new to the installation
  std::string After;
};

// Files no activation may touch.
const std::map<std::string, std::string> kBystanders = {
    {"LUM.exe", "the launcher"},
    {"Lumenfall.RF4", "archive four, current"},
};

void writeInstallation(const std::string& root, const std::vector<Target>& targets) {
  for (const Target& t : targets) {
    if (t.Before) test::writeFile(root + "/" + t.Name, *t.Before);
  }
  for (const auto& [name, content] : kBystanders) test::writeFile(root + "/" + name, content);
  ASSERT_EQ(lum::test::createFolder((root + "/Update.tmp")), 0);
}

// The targets all at their old content (absent where they were absent), the bystanders
// untouched.
void expectOld(const std::string& root, const std::vector<Target>& targets,
               const TreeSnapshot& before) {
  TreeSnapshot now = snapshotTree(root);
  for (const Target& t : targets) {
    SCOPED_TRACE(t.Name);
    auto it = now.find(t.Name);
    if (t.Before) {
      ASSERT_NE(it, now.end()) << "missing";
      EXPECT_EQ(it->second, *t.Before);
    } else {
      EXPECT_EQ(it, now.end()) << "a new target stayed after the failure";
    }
  }
  EXPECT_EQ(outsideWork(now), outsideWork(before));
}

void expectNew(const std::string& root, const std::vector<Target>& targets) {
  TreeSnapshot now = snapshotTree(root);
  for (const Target& t : targets) EXPECT_EQ(now[t.Name], t.After) << t.Name;
  for (const auto& [name, content] : kBystanders) EXPECT_EQ(now[name], content) << name;
}

TEST(DiskFaultMatrix, SetTransactionEndsOldOrNewAtEveryFaultAndRefusedMove) {
  const std::vector<Target> targets = {
      {"Lumenfall.RF1", "old archive one", "new archive one, a little longer"},
      {"Lumenfall.RF3", std::nullopt, "archive three, new to the set"},
      {"Lumenfall.RFI", "LFRF1\nold catalog\n", "LFRF1\nnew catalog\n"},
      {"Lumenfall.exe", "old game", "new game"},
  };
  auto preparedFor = [&](const std::string& root) {
    rfPrepared prepared;
    prepared.folder = root + "/Update.tmp/prepared";
    for (const Target& t : targets) {
      updateReplacement move;
      move.source = prepared.folder + "/" + t.Name;
      move.target = root + "/" + t.Name;
      prepared.moves.push_back(move);
    }
    return prepared;
  };
  // The operation that creates the commit marker in a run without faults.
  uint64_t markerCreated = 0;
  {
    test::TempDir dir;
    writeInstallation(dir.path(), targets);
    ASSERT_EQ(lum::test::createFolder((dir / "Update.tmp/prepared")), 0);
    for (const Target& t : targets) test::writeFile(dir / "Update.tmp/prepared/" + t.Name, t.After);
    test::FaultFileSystem fs(test::realFs());
    fs.setRecording(true);
    ASSERT_TRUE(test::succeeded(activateRFUpdate(fs, dir.path(), preparedFor(dir.path()))));
    for (const test::Operation& op : fs.recorded()) {
      if (op.Kind == test::OpKind::Open && op.mutating() && op.Path.ends_with("/transaction/committed")) {
        markerCreated = op.Number;
      }
    }
    ASSERT_GT(markerCreated, 0u);
  }
  DiskFlow flow;
  flow.Name = "activateRFUpdate";
  flow.UndoFlushesFolders = true;
  flow.SetUp = [&](const std::string& root) {
    writeInstallation(root, targets);
    ASSERT_EQ(lum::test::createFolder((root + "/Update.tmp/prepared")), 0);
    for (const Target& t : targets) test::writeFile(root + "/Update.tmp/prepared/" + t.Name, t.After);
  };
  flow.Run = [&](platform::FileSystem& fs, const std::string& root) {
    return activateRFUpdate(fs, root, preparedFor(root));
  };
  // A fault once the commit marker exists (its content, its flush) leaves the marker
  // standing: when the run then clears the transaction away, it reports the new set it
  // installed.
  flow.MaySucceed = [&](const test::FaultPoint& point) { return point.Number > markerCreated; };
  flow.CheckFailed = [&](const std::string& root, const TreeSnapshot& before,
                         const test::FaultPoint& point) {
    // The commit marker's name decides. A failure before it exists leaves the old set;
    // one after it was created (its content, its flush, the clearing away of the
    // finished transaction) leaves the new set. Whatever is left of the transaction
    // folder, the next recovery clears it away and changes nothing else.
    std::string folder = root + "/Update.tmp/transaction";
    bool committed = point.Number > markerCreated;
    if (committed) {
      expectNew(root, targets);
    } else {
      expectOld(root, targets, before);
      // The undo after the failure ran without faults: no plan calls for another one.
      // Files staged before the plan existed may stay for the next recovery.
      EXPECT_FALSE(test::exists(folder + "/plan")) << "plan of an undone transaction left";
    }
    if (test::exists(folder)) {
      ASSERT_TRUE(test::succeeded(recoverRFUpdate(test::realFs(), root)));
      EXPECT_FALSE(test::exists(folder));
      if (committed) {
        expectNew(root, targets);
      } else {
        expectOld(root, targets, before);
      }
    }
  };
  EXPECT_GT(test::runDiskFaultMatrix(flow), 0);
  EXPECT_GT(test::runDiskFaultMatrix(flow, test::kCrossDevice), 0);
}

TEST(DiskFaultMatrix, SetPreparationNeverTouchesTheInstallation) {
  using test::SetRelease;
  const std::string kA(300, 'a'), kB = "bytes of b", kC(1000, 'c'), kOld = "an old texture";
  SetRelease old;
  old.Resources = {{1, "tex/a.dds", kA}, {1, "tex/old.dds", kOld}, {2, "snd/c.ogg", kC}};
  // Archive 1 is rebuilt from local bytes and a download, archive 2 from a download only;
  // both are written, read back and flushed, and so is the new catalog.
  SetRelease release;
  release.Resources = {{1, "tex/a.dds", kA}, {1, "tex/b.dds", kB}, {2, "snd/d.ogg", "fresh sound"}};
  release.Archives = {{1, true}, {2, true}};
  const Manifest manifest = release.manifest();
  const std::map<std::string, std::string> served = release.serverFiles();

  DiskFlow flow;
  flow.Name = "prepareRFSet";
  flow.SetUp = [&](const std::string& root) {
    test::writeFile(root + "/Lumenfall.RF1", old.archiveFile(1));
    test::writeFile(root + "/Lumenfall.RF2", old.archiveFile(2));
    test::writeFile(root + "/Lumenfall.exe", "old game");
  };
  flow.Run = [&](platform::FileSystem& fs, const std::string& root) -> Result<void> {
    resetStatus(UIState{});
    RebuildDownloads download = test::servedDownload(served);
    rfPrepared prepared;
    return prepareRFSet(fs, root, download, manifest, prepared, RFPrepareOptions{1});
  };
  flow.CheckFailed = [&](const std::string& root, const TreeSnapshot& before,
                         const test::FaultPoint&) {
    EXPECT_EQ(outsideWork(snapshotTree(root)), outsideWork(before));
  };
  EXPECT_GT(test::runDiskFaultMatrix(flow), 0);
}

}  // namespace
}  // namespace lum
