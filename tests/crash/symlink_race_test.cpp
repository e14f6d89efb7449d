// A folder inside the installation that another process turns into a symbolic link to a
// folder outside it, again and again, while the launcher works there: the work folder,
// the transaction folder, the self-update folder, the catalog's folder. Whatever the
// timing, nothing may ever be written outside the installation: a canary folder, the
// links' destination, stays empty. The launcher's checks see a real folder and the use
// comes a moment later, so only a file system that follows no link below the
// installation at the moment of use can guarantee this.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <span>
#include <functional>
#include <thread>

#include "launcher/workfolder/paths.h"
#include "launcher/rf/prepare.h"
#include "launcher/status/ui_state.h"
#include "launcher/workfolder/transaction.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_snapshot.h"
#include "tests/unit/rf/set_fixture.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using test::realFs;

std::span<const std::byte> bytesOf(const char* text) {
  return std::as_bytes(std::span(text, std::strlen(text)));
}

// Swaps `component` (relative to `root`) between the real folder and a link to `canary`
// for as long as it is armed; when disarmed, it puts the real folder back and waits.
class Racer {
 public:
  Racer(std::string root, std::string component, std::string canary)
      : path_(root + "/" + component), aside_(root + "/.aside"), canary_(std::move(canary)),
        thread_([this] { run(); }) {}
  ~Racer() {
    stop_ = true;
    thread_.join();
  }

  void arm() { armed_ = true; }
  // Returns once the racer has seen the request outside a swap: the real folder is back.
  void disarm() {
    armed_ = false;
    int request = ++requests_;
    while (parked_ != request) std::this_thread::yield();
  }
  int swaps() const { return swaps_; }

 private:
  void run() {
    while (!stop_) {
      if (!armed_) {
        parked_ = requests_.load();
        std::this_thread::yield();
        continue;
      }
      // A real folder goes aside and a link takes its name; then back.
      if (::rename(path_.c_str(), aside_.c_str()) == 0) {
        if (lum::test::createSymlink(canary_, path_) == 0) {
          ++swaps_;
          for (int i = 0; i < 50; ++i) std::this_thread::yield();
          ::unlink(path_.c_str());
        }
        ::rename(aside_.c_str(), path_.c_str());
      }
      std::this_thread::yield();
    }
  }

  const std::string path_, aside_, canary_;
  std::atomic<bool> armed_{false}, stop_{false};
  std::atomic<int> requests_{0}, parked_{0};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

struct Scenario {
  std::string Name;
  std::string Component;  // the folder the racer swaps
  // Builds the installation in `root` (the racer is idle).
  std::function<void(const std::string& root)> SetUp;
  // The launcher's work over `fs`; its outcome does not matter here.
  std::function<void(platform::FileSystem& fs, const std::string& root)> Work;
};

void makeFolder(const std::string& path) { ASSERT_EQ(lum::test::createFolder(path), 0) << path; }

std::vector<Scenario> scenarios() {
  auto installation = [](const std::string& root) {
    test::writeFile(root + "/Lumenfall.RES", "old archive");
    test::writeFile(root + "/Lumenfall.exe", "old game");
    makeFolder(root + "/Update.tmp");
  };
  return {
      {"the transaction of the single archive", "Update.tmp",
       [=](const std::string& root) {
         installation(root);
         test::writeFile(root + "/Update.tmp/Lumenfall.RES.new", "new archive");
         test::writeFile(root + "/Update.tmp/Lumenfall.exe.new", "new game");
       },
       [](platform::FileSystem& fs, const std::string& root) {
         std::vector<updateReplacement> list(2);
         list[0].source = root + "/Update.tmp/Lumenfall.RES.new";
         list[0].target = root + "/Lumenfall.RES";
         list[1].source = root + "/Update.tmp/Lumenfall.exe.new";
         list[1].target = root + "/Lumenfall.exe";
         (void)activateSingleArchiveUpdate(fs, root, list);
       }},
      {"the transaction of the archive set", "Update.tmp/transaction",
       [=](const std::string& root) {
         installation(root);
         makeFolder(root + "/Update.tmp/prepared");
         test::writeFile(root + "/Update.tmp/prepared/Lumenfall.RF1", "new archive one");
         test::writeFile(root + "/Update.tmp/prepared/Lumenfall.RFI", "LFRF1\n");
         makeFolder(root + "/Update.tmp/transaction");
       },
       [](platform::FileSystem& fs, const std::string& root) {
         rfPrepared prepared;
         prepared.folder = root + "/Update.tmp/prepared";
         for (std::string name : {"Lumenfall.RF1", "Lumenfall.RFI"}) {
           updateReplacement move;
           move.source = prepared.folder + "/" + name;
           move.target = root + "/" + name;
           prepared.moves.push_back(move);
         }
         (void)activateRFUpdate(fs, root, prepared);
       }},
      {"the preparation of the archive set", "Update.tmp/prepared",
       [=](const std::string& root) {
         installation(root);
         makeFolder(root + "/Update.tmp/prepared");
       },
       [](platform::FileSystem& fs, const std::string& root) {
         test::SetRelease release;
         release.Resources = {{1, "tex/a.dds", "texture bytes"}, {2, "snd/b.ogg", "sound bytes"}};
         release.Archives = {{1, true}, {2, true}};
         std::map<std::string, std::string> served = release.serverFiles();
         RebuildDownloads download = test::servedDownload(served);
         rfPrepared prepared;
         (void)prepareRFSet(fs, root, download, release.manifest(), prepared, RFPrepareOptions{1});
       }},
      {"the self-update folder", "Update.tmp/lum-self",
       [=](const std::string& root) {
         installation(root);
         makeFolder(root + "/Update.tmp/lum-self");
       },
       [](platform::FileSystem& fs, const std::string& root) {
         // What the staging does there: make sure of the folder, write the candidate and
         // the plan, drop old markers.
         if (!rfMakeUpdateDirectory(fs, root, "lum-self")) return;
         std::string folder = root + "/Update.tmp/lum-self";
         (void)rfWriteSync(fs, folder + "/LUM.candidate.exe", bytesOf("new launcher"));
         (void)rfWriteSync(fs, folder + "/plan.json", bytesOf("{}"));
         (void)fs.removeFile(folder + "/ready");
       }},
      {"the catalog's folder", "RES-DATA",
       [=](const std::string& root) {
         installation(root);
         makeFolder(root + "/RES-DATA");
         test::writeFile(root + "/RES-DATA/.catalog", "old catalog");
         test::writeFile(root + "/Update.tmp/catalog.new", "new catalog");
       },
       [](platform::FileSystem& fs, const std::string& root) {
         (void)rfMoveFile(fs, root + "/Update.tmp/catalog.new", root + "/RES-DATA/.catalog");
       }},
  };
}

// Runs every scenario `rounds` times with the racer armed over the file system `fsFor`
// gives for the installation; returns how many entries reached the canary folder, each
// a failure when `mustStayEmpty`.
int race(const std::function<platform::FileSystem&(const std::string& root)>& fsFor, int rounds,
         bool mustStayEmpty) {
  int escaped = 0;
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.Name);
    test::TempDir dir, canary;
    std::string root = dir / "installation";
    Racer racer(root, s.Component, canary.path());
    int outside = 0;
    for (int round = 0; round < rounds; ++round) {
      EXPECT_TRUE(realFs().removeAll(root));
      makeFolder(root);
      s.SetUp(root);
      racer.arm();
      s.Work(fsFor(root), root);
      racer.disarm();
      test::TreeSnapshot leaked = test::snapshotTree(canary.path());
      outside += static_cast<int>(leaked.size());
      if (mustStayEmpty && !leaked.empty() && !::testing::Test::HasFailure()) {
        ADD_FAILURE() << "written outside the installation: " << leaked.begin()->first;
      }
      if (!leaked.empty()) {
        EXPECT_TRUE(realFs().removeAll(canary.path()));
        makeFolder(canary.path());
      }
    }
    std::printf("%s: %d rounds, %d swaps, %d entries outside\n", s.Name.c_str(), rounds,
                racer.swaps(), outside);
    escaped += outside;
  }
  return escaped;
}

TEST(SymlinkRace, NothingIsWrittenOutsideTheInstallation) {
  if (!lum::test::makesSymbolicLinks()) GTEST_SKIP() << lum::test::kNoSymbolicLinks;
  EXPECT_EQ(race([](const std::string& root) -> platform::FileSystem& {
              return platform::realFileSystemBelow(root);
            }, 150, true),
            0);
}

// The same race over the plain file system, which follows links in every component but
// the last: shows that the protection above is needed. Not part of the suite (its count
// depends on the timing); run with --gtest_also_run_disabled_tests.
TEST(SymlinkRace, DISABLED_PlainFileSystemFollowsTheSwappedFolders) {
  int escaped = race([](const std::string&) -> platform::FileSystem& {
    return platform::realFileSystem();
  }, 150, false);
  std::printf("entries written outside through the plain file system: %d\n", escaped);
}

}  // namespace
}  // namespace lum
