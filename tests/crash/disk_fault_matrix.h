// Test helper: runs one file operation of the launcher again and again over a real temp
// folder, each time with a single disk fault (lum::test::code::noSpace() or lum::test::code::ioError()) at one of the writes, one of
// the flushes or one of the durable moves that a successful run performs, and checks
// what every failure must leave: a failed call whose error carries the system's own text
// and code, no second flush of a file or folder whose flush failed, and an installation
// the flow's own check accepts.
//
// The fault points come from one recorded successful run. They are named by kind, path
// and the how-many-th operation of that kind on that path, not by their global number,
// so flows whose helper threads interleave their operations differently from run to run
// still hit the same point.
//
// Tests only; runs on the test's thread (the flows may start threads of their own).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fake/fault_file_system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/portable.h"

namespace lum::test {

using platform::fake::FaultFileSystem;
using platform::fake::OpKind;
using platform::fake::Operation;
using platform::fake::Verdict;

inline bool isMove(OpKind kind) {
  return kind == OpKind::MoveNoReplace || kind == OpKind::MoveReplace ||
         kind == OpKind::ReplaceKeepingBackup;
}

// Writes and flushes: what a full or failing disk can refuse.
inline bool isFaultable(OpKind kind) {
  return kind == OpKind::WriteAt || kind == OpKind::Truncate || kind == OpKind::Sync ||
         kind == OpKind::SyncDirectory || isMove(kind);
}

struct FaultPoint {
  OpKind Kind = OpKind::WriteAt;
  std::string Path;
  int Occurrence = 1;  // the how-many-th operation of Kind on Path
  uint64_t Number = 0;  // its position among all operations of the recorded run
  // The operation runs and then fails: for a move, the rename took effect and the flush
  // of its folders failed.
  bool After = false;

  std::string describe(const std::string& root) const {
    std::string shown = Path.starts_with(root) ? Path.substr(root.size()) : Path;
    return std::string(platform::fake::opName(Kind)) + " #" + std::to_string(Occurrence) +
           " of " + shown + (After ? " (after it took effect)" : "");
  }
};

// Every write, truncation, flush and durable move of `ops`; moves twice, failing before
// and after they took effect.
inline std::vector<FaultPoint> faultPointsOf(const std::vector<Operation>& ops) {
  std::vector<FaultPoint> points;
  std::map<std::pair<OpKind, std::string>, int> seen;
  for (const Operation& op : ops) {
    if (!isFaultable(op.Kind)) continue;
    int n = ++seen[{op.Kind, op.Path}];
    points.push_back({op.Kind, op.Path, n, op.Number, false});
    if (isMove(op.Kind)) points.push_back({op.Kind, op.Path, n, op.Number, true});
  }
  return points;
}

// Makes `point` fail with `code` in `fs`; the flag tells whether it was reached.
inline std::shared_ptr<std::atomic<bool>> armFault(FaultFileSystem& fs, const FaultPoint& point,
                                                  int code) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto count = std::make_shared<std::atomic<int>>(0);
  fs.addHook([point, code, fired, count](const Operation& op) {
    if (op.Kind != point.Kind || op.Path != point.Path) return Verdict::proceed();
    if (++*count != point.Occurrence) return Verdict::proceed();
    *fired = true;
    return point.After ? Verdict::failAfter(code) : Verdict::fail(code);
  });
  return fired;
}

// Watches for a flush repeated after it failed: the same file flushed again (File::sync,
// or a durable move of it, which flushes it first), or the same folder again. After a
// failed fsync the kernel may have dropped the dirty pages and cleared the error, so a
// second one can succeed with the data lost.
class FlushWatch {
 public:
  // `folders`: folders count too. A flow that undoes its steps after a failure flushes
  // the folders it undoes in again: that flush makes the undo durable and retries
  // nothing of the failed step, whose outcome is reported.
  explicit FlushWatch(bool folders) : folders_(folders) {}

  void attach(FaultFileSystem& fs) {
    fs.addObserver([this](const Operation& op, const Error* failure) { see(op, failure); });
  }

  std::vector<std::string> retries() const {
    std::lock_guard lock(mutex_);
    return retries_;
  }

 private:
  std::string keyOf(const Operation& op) {
    if (op.Kind == OpKind::Sync) return "file " + op.Path;
    if (op.Kind == OpKind::MoveNoReplace || op.Kind == OpKind::MoveReplace) return "file " + op.Path;
    if (op.Kind == OpKind::ReplaceKeepingBackup) return "file " + op.Other;
    if (op.Kind == OpKind::SyncDirectory && folders_) return "folder " + op.Path;
    return {};
  }

  void see(const Operation& op, const Error* failure) {
    std::string key = keyOf(op);
    if (key.empty()) return;
    std::lock_guard lock(mutex_);
    if (failed_.contains(key)) {
      retries_.push_back(std::string(platform::fake::opName(op.Kind)) + " flushed " + key +
                         " again after its flush failed");
    }
    // A move refused for its names (taken, missing, another volume) flushed nothing.
    bool flushFailed = failure != nullptr && (!isMove(op.Kind) || failure->is(ErrorKind::IOError) ||
                                              failure->is(ErrorKind::NoSpace));
    if (flushFailed) failed_.insert(key);
  }

  const bool folders_;
  mutable std::mutex mutex_;
  std::set<std::string> failed_;
  std::vector<std::string> retries_;
};

// Watches for a move refused with lum::test::code::crossDevice() being made up for by a copy: after the refusal,
// nothing may create or write the file the move was to produce.
class CopyWatch {
 public:
  void attach(FaultFileSystem& fs) {
    fs.addObserver([this](const Operation& op, const Error* failure) { see(op, failure); });
  }

  std::vector<std::string> copies() const {
    std::lock_guard lock(mutex_);
    return copies_;
  }

 private:
  void see(const Operation& op, const Error* failure) {
    std::lock_guard lock(mutex_);
    if (isMove(op.Kind) && failure != nullptr && failure->is(ErrorKind::CrossDevice)) {
      if (op.Kind == OpKind::ReplaceKeepingBackup) {
        refused_.insert(op.Path);
        refused_.insert(op.Backup);
      } else {
        refused_.insert(op.Other);
      }
      return;
    }
    bool creates = op.Kind == OpKind::Open && op.mutating();
    if ((creates || op.Kind == OpKind::WriteAt) && refused_.contains(op.Path)) {
      copies_.push_back(std::string(platform::fake::opName(op.Kind)) + " of " + op.Path +
                        " after its move was refused as cross-device");
    }
  }

  mutable std::mutex mutex_;
  std::set<std::string> refused_;
  std::vector<std::string> copies_;
};

// Which faults a matrix injects.
struct FaultSet {
  std::vector<int> Codes = {lum::test::code::noSpace(), lum::test::code::ioError()};
  bool MovesOnly = false;  // only the durable moves, and only before they take effect
};

// A move refused because its two names lie on different volumes.
inline const FaultSet kCrossDevice{{lum::test::code::crossDevice()}, true};

// One flow under test.
struct DiskFlow {
  std::string Name;
  // Builds the fixture in the fresh folder `root`.
  std::function<void(const std::string& root)> SetUp;
  // The operation under test over `fs`.
  std::function<Result<void>(platform::FileSystem& fs, const std::string& root)> Run;
  // Checks the folder after a failed run; `before` is its snapshot from before the run,
  // `point` the fault (its path relative to `root` with a leading "@").
  std::function<void(const std::string& root, const TreeSnapshot& before,
                     const FaultPoint& point)>
      CheckFailed;
  // The flow undoes its steps after a failure and flushes the folders it undoes in.
  bool UndoFlushesFolders = false;
  // A fault at `point` may end in success: its outcome stood before the fault (the
  // folder is then checked by CheckFailed all the same). Absent: never.
  std::function<bool(const FaultPoint& point)> MaySucceed;
};

inline ::testing::AssertionResult succeeded(const Result<void>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().text();
}

// The fault points of one successful run of `flow`, relative to the root they ran in
// (the root is replaced by "@" so that each case can map them to its own root).
inline std::vector<FaultPoint> recordFaultPoints(const DiskFlow& flow, const FaultSet& set) {
  TempDir dir;
  flow.SetUp(dir.path());
  FaultFileSystem fs(realFs());
  fs.setRecording(true);
  EXPECT_TRUE(succeeded(flow.Run(fs, dir.path()))) << "the run without faults failed";
  std::vector<FaultPoint> points;
  for (FaultPoint p : faultPointsOf(fs.recorded())) {
    if (set.MovesOnly && (!isMove(p.Kind) || p.After)) continue;
    if (p.Path.starts_with(dir.path())) p.Path = "@" + p.Path.substr(dir.path().size());
    points.push_back(p);
  }
  return points;
}

// Runs `flow` once per fault point and error code; returns how many faults were injected.
inline int runDiskFaultMatrix(const DiskFlow& flow, const FaultSet& set = {}) {
  SCOPED_TRACE(flow.Name);
  std::vector<FaultPoint> points = recordFaultPoints(flow, set);
  EXPECT_FALSE(points.empty());
  int injected = 0;
  for (const FaultPoint& recorded : points) {
    for (int code : set.Codes) {
      TempDir dir;
      FaultPoint point = recorded;
      if (point.Path.starts_with("@")) point.Path = dir.path() + point.Path.substr(1);
      SCOPED_TRACE(point.describe(dir.path()) + " fails with " + lum::test::systemText(code));
      flow.SetUp(dir.path());
      TreeSnapshot before = snapshotTree(dir.path());
      FaultFileSystem fs(realFs());
      auto fired = armFault(fs, point, code);
      FlushWatch watch(!flow.UndoFlushesFolders);
      watch.attach(fs);
      CopyWatch copies;
      copies.attach(fs);
      Result<void> result = flow.Run(fs, dir.path());
      if (!*fired) {
        // Only threads that divide the work differently get here; the point is still
        // covered by the runs where it is reached.
        EXPECT_TRUE(succeeded(result));
        continue;
      }
      ++injected;
      if (result) {
        if (!flow.MaySucceed || !flow.MaySucceed(recorded)) {
          ADD_FAILURE() << "the call succeeded although the fault was injected";
        }
      } else {
        const std::string& text = result.error().text();
        EXPECT_NE(text.find(lum::test::systemText(code)), std::string::npos) << text;
        EXPECT_EQ(result.error().firstPlatformCode(), code) << text;
      }
      for (const std::string& retry : watch.retries()) ADD_FAILURE() << retry;
      for (const std::string& copy : copies.copies()) ADD_FAILURE() << copy;
      flow.CheckFailed(dir.path(), before, recorded);
      if (::testing::Test::HasFailure()) return injected;  // one clear report, not hundreds
    }
  }
  std::printf("%s: %zu fault points, %d faults injected (%s)\n", flow.Name.c_str(),
              points.size(), injected, set.MovesOnly ? "moves refused as cross-device" : "writes and flushes");
  return injected;
}

// The snapshot without the entries for which `drop` holds.
inline TreeSnapshot withoutEntries(TreeSnapshot tree,
                                   const std::function<bool(const std::string&)>& drop) {
  std::erase_if(tree, [&](const auto& entry) { return drop(entry.first); });
  return tree;
}

}  // namespace lum::test
