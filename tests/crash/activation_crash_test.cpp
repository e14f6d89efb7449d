// The verified activation killed at every crash point: a child process runs it over the
// real file system and ends at mutating operation N; the parent then inspects the
// installation. Whatever N, every target holds its complete old or its complete new
// content (a target that did not exist before may be absent), and neither the old nor
// the new content is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>

#include "launcher/activation/activation.h"
#include "platform/fake/fault_file_system.h"
#include "tests/support/temp_dir.h"

namespace lum {
namespace {

using platform::fake::FaultFileSystem;
using platform::fake::kCrashExitCode;
using platform::fake::OpKind;
using platform::fake::Operation;
using platform::fake::Verdict;

struct Target {
  std::string name;
  std::optional<std::string> before;  // nothing: the target does not exist yet
  std::string after;
  bool folder = false;  // a folder stands at the target (`before` is then kNotAFile)
};

const std::string kNotAFile = "<not a file>";

struct Scenario {
  std::string name;
  std::vector<Target> targets;
  bool succeeds;
  // Extra faults of the run; may be empty.
  std::function<void(FaultFileSystem&, const std::string& install)> faults;
};

std::optional<std::string> contentOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return kNotAFile;
  return test::readFile(path);
}

std::vector<std::string> backupContents(const std::string& update) {
  std::vector<std::string> out;
  auto entries = platform::realFileSystem().listDirectory(update);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.Name.starts_with(".lumenfall-rollback-")) out.push_back(test::readFile(update + "/" + e.Name));
  }
  return out;
}

std::vector<updateReplacement> prepare(const std::string& install, const Scenario& s) {
  EXPECT_EQ(::mkdir((install + "/Update.tmp").c_str(), 0700), 0);
  std::vector<updateReplacement> list;
  for (const Target& t : s.targets) {
    if (t.folder) {
      EXPECT_EQ(::mkdir((install + "/" + t.name).c_str(), 0755), 0);
    } else if (t.before) {
      test::writeFile(install + "/" + t.name, *t.before);
    }
    updateReplacement r;
    r.source = install + "/Update.tmp/" + t.name + ".new";
    r.target = install + "/" + t.name;
    test::writeFile(r.source, t.after);
    list.push_back(r);
  }
  return list;
}

// Runs the activation in a child that ends at mutating operation `crashPoint`; its exit
// status: kCrashExitCode when it got there, else 0 for success and 1 for a failure.
int runChild(const std::string& install, const Scenario& s,
             std::vector<updateReplacement> list, uint64_t crashPoint) {
  pid_t pid = ::fork();
  if (pid == 0) {
    FaultFileSystem fs(platform::realFileSystem());
    fs.crashAtMutation(crashPoint);
    if (s.faults) s.faults(fs, install);
    Result<void> result = activateVerifiedFiles(fs, install, list);
    ::_exit(result ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status);
}

void checkTargets(const std::string& install, const Scenario& s, bool finished) {
  std::vector<std::string> backups = backupContents(install + "/Update.tmp");
  // Once every new file is in place the old ones may go: their backups are deleted last.
  bool allNew = true;
  for (const Target& t : s.targets) allNew = allNew && contentOf(install + "/" + t.name) == t.after;
  for (const Target& t : s.targets) {
    SCOPED_TRACE(t.name);
    std::optional<std::string> now = contentOf(install + "/" + t.name);
    std::optional<std::string> source = contentOf(install + "/Update.tmp/" + t.name + ".new");
    bool isOld = now == t.before;
    bool isNew = now == t.after;
    EXPECT_TRUE(isOld || isNew) << (now ? "partial or foreign content: " + *now : "missing");
    // The old content survives at the target or in a backup.
    if (t.before && !isOld && !allNew) {
      EXPECT_NE(std::find(backups.begin(), backups.end(), *t.before), backups.end())
          << "old content lost";
    }
    // Before any undo, the new content survives at the target or at its source.
    if (s.succeeds && !isNew) {
      EXPECT_EQ(source, t.after) << "new content lost";
    }
    if (finished) {
      EXPECT_TRUE(s.succeeds ? isNew : isOld);
      if (s.succeeds) {
        EXPECT_FALSE(source.has_value()) << "source left after success";
      }
    }
  }
  if (finished) {
    EXPECT_TRUE(backups.empty());
  }
}

TEST(ActivationCrash, EveryCrashPointLeavesOldOrNewFiles) {
  const std::vector<Target> targets = {
      {"Lumenfall.RES", "old archive bytes", "new archive bytes, longer than before"},
      {"Packer.exe", std::nullopt, "new packer"},
      {"Lumenfall.exe", "old game", "new game"},
  };
  std::vector<Target> withFolder = targets;
  withFolder.push_back({"Atelier.exe", kNotAFile, "never placed", true});
  const std::vector<Scenario> scenarios = {
      {"all take effect", targets, true, nullptr},
      {"absent target first", {targets[1], targets[0], targets[2]}, true, nullptr},
      // A folder at the last target: everything is undone.
      {"undone after a refused target", withFolder, false, nullptr},
      // The last replace fails after it took effect: it is undone along with the rest.
      {"undone after a failed replace", targets, false,
       [](FaultFileSystem& fs, const std::string& install) {
         std::string game = install + "/Lumenfall.exe";
         fs.addRule([game](const Operation& op) {
           return op.Kind == OpKind::ReplaceKeepingBackup && op.Path == game;
         }, Verdict::failAfter(EIO));
       }},
  };

  int total = 0;
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    int tried = 0;
    for (uint64_t point = 1;; ++point) {
      SCOPED_TRACE("crash point " + std::to_string(point));
      ASSERT_LT(point, 200u) << "the activation never finished";
      test::TempDir dir;
      std::vector<updateReplacement> list = prepare(dir.path(), s);
      int status = runChild(dir.path(), s, list, point);
      if (status == kCrashExitCode) {
        ++tried;
        checkTargets(dir.path(), s, false);
        continue;
      }
      // No crash point left: the run went to its end.
      EXPECT_EQ(status, s.succeeds ? 0 : 1);
      checkTargets(dir.path(), s, true);
      break;
    }
    EXPECT_GT(tried, 5);
    std::printf("crash points tried for \"%s\": %d\n", s.name.c_str(), tried);
    total += tried;
  }
  std::printf("crash points tried: %d, %s\n", total,
              HasFailure() ? "some failing" : "all passing");
  RecordProperty("crash_points", total);
}

}  // namespace
}  // namespace lum
