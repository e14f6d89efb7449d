#include "launcher/rf/prepare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "launcher/base/path.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"
#include "platform/fake/fault_file_system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/waiting.h"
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

// The update server as the preparation sees it: writes the bytes it holds for a
// resource and reports their CRC-32, or fails like a missing file.
struct Server {
  std::map<std::string, std::string> files;
  std::vector<std::string> fetched;  // resource paths, in the order asked for

  RebuildDownloads operation() {
    RebuildDownloads downloads;
    downloads.Fetch = [this](platform::File& file, const DownloadAhead::Job& job,
                             std::optional<size_t>) -> Result<uint32_t> {
      fetched.push_back(job.Entry.Path);
      auto found = files.find(job.Entry.Remote);
      if (found == files.end()) return std::unexpected(Error("HTTP 404 Not Found"));
      LUM_TRY(file.writeAt(static_cast<uint64_t>(job.Offset), test::asBytes(found->second)));
      return test::crcOf(found->second);
    };
    return downloads;
  }
};

std::string upper(std::string text) {
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

size_t openDescriptors() { return test::openFileCount(); }

// The sizes 300, 10 and 1000 have distinct sums, so a byte total tells which resources it covers:
// 310 is a and b, 1300 is a and c, 1010 is b and c.
const std::string kA(300, 'a'), kB = "bytes of b", kC(1000, 'c'), kOld = "an old texture";

// The new set: archive 1 with two textures, archive 2 with a sound, archive 3 inactive.
SetRelease newSet() {
  SetRelease r;
  // No resource belongs to archive 3, and as it is inactive too, no expected list of moves
  // contains a Lumenfall.RF3.
  r.Resources = {{1, "tex/a.dds", kA}, {1, "tex/b.dds", kB}, {2, "snd/c.ogg", kC}};
  r.Archives = {{1, true}, {2, true}, {3, false}};
  return r;
}

struct Installed {
  std::string name;
  std::string bytes;
};

// An older set: archive 1 held a and an old texture, archive 2 held c and b.
std::vector<Installed> olderSet() {
  SetRelease old;
  // Here b sits in archive 2, while the new set wants it in archive 1, so reusing it means finding
  // it by content and not by its place. The list of archives can stay empty because archiveFile
  // reads only the resources.
  old.Resources = {{1, "tex/a.dds", kA}, {1, "tex/old.dds", kOld}, {2, "snd/c.ogg", kC},
                   {2, "tex/b.dds", kB}};
  return {{"Lumenfall.RF1", old.archiveFile(1)}, {"Lumenfall.RF2", old.archiveFile(2)}};
}

TEST(PrepareRFSetTest, BuildsEachArchiveFromLocalBytesAndDownloadsOnlyTheRest) {
  struct Case {
    std::string name;
    std::function<std::vector<Installed>()> installed;
    std::function<void(SetRelease&, Manifest&)> change;  // may be empty
    std::string error;                                   // empty: success
    std::vector<std::string> moves;                      // file names, in order
    std::vector<std::string> fetched;
    int64_t needed, downloaded, reused;
    int64_t fresh, changed, unchanged;
  };
  const int64_t a = kA.size(), b = kB.size(), c = kC.size();
  const std::vector<Case> cases = {
      {"a first set from nothing", [] { return std::vector<Installed>{}; }, nullptr, "",
       {"Lumenfall.RF1", "Lumenfall.RF2", "Lumenfall.RFI"},
       {"tex/a.dds", "tex/b.dds", "snd/c.ogg"}, a + b + c, a + b + c, 0, 3, 0, 0},
      {"every byte from the older set", olderSet, nullptr, "",
       {"Lumenfall.RF1", "Lumenfall.RF2", "Lumenfall.RFI"}, {}, 0, 0, a + b + c, 0, 0, 3},
      {"a legacy single archive as the source of a first set",
       [] {
         return std::vector<Installed>{
             {"Lumenfall.RES", test::legacyArchive("1.9", {{"tex/a.dds", kA}, {"snd/c.ogg", kC}})}};
       },
       nullptr, "", {"Lumenfall.RF1", "Lumenfall.RF2", "Lumenfall.RFI"}, {"tex/b.dds"}, b, b,
       a + c, 1, 0, 2},
      {"damaged old bytes are downloaded",
       [] {
         std::vector<Installed> old = olderSet();
         // The last byte of archive 2 is the last byte of b.
         old[1].bytes = test::flipByte(old[1].bytes, old[1].bytes.size() - 1);
         return old;
       },
       nullptr, "", {"Lumenfall.RF1", "Lumenfall.RF2", "Lumenfall.RFI"}, {"tex/b.dds"}, b, b,
       a + c, 0, 1, 2},
      {"an old entry that fails its stored CRC-32 is downloaded",
       [] {
         std::vector<Installed> old = olderSet();
         // b is the second record of archive 2 (after snd/c.ogg).
         std::vector<test::Resource> records = {{"Resource/snd/c.ogg", kC},
                                                {"Resource/tex/b.dds", kB}};
         size_t crc = test::bvrRecordAt(records, 1) + test::kRecCRC;
         old[1].bytes = test::putU32(old[1].bytes, crc, test::crcOf(kB) ^ 1);
         return old;
       },
       nullptr, "", {"Lumenfall.RF1", "Lumenfall.RF2", "Lumenfall.RFI"}, {"tex/b.dds"}, b, b,
       a + c, 0, 1, 2},
      {"an upper-case hash names the same local copy", olderSet,
       [](SetRelease&, Manifest& m) { m.Resources[0].SHA256 = upper(m.Resources[0].SHA256); },
       "", {"Lumenfall.RF1", "Lumenfall.RF2", "Lumenfall.RFI"}, {}, 0, 0, a + b + c, 0, 0, 3},
      {"shared content is downloaded once", [] { return std::vector<Installed>{}; },
       [](SetRelease& r, Manifest& m) {
         r.Resources.push_back({2, "snd/copy.ogg", kA});
         m = r.manifest();
       },
       "", {"Lumenfall.RF1", "Lumenfall.RF2", "Lumenfall.RFI"},
       {"tex/a.dds", "tex/b.dds", "snd/c.ogg"}, a + b + c, a + b + c, a, 4, 0, 0},
      {"an archive whose resources do not add up", olderSet,
       [](SetRelease&, Manifest& m) { m.Archives[1].Size += 1; },
       "RF size differs from resource layout", {"Lumenfall.RF1"}, {}, 0, 0, a + b, 0, 0, 3},
      {"a resource whose bytes differ from its CRC-32", [] { return std::vector<Installed>{}; },
       [](SetRelease&, Manifest& m) { m.Resources[1].CRC32 ^= 1; },
       "RF manifest CRC differs: tex/b.dds", {}, {"tex/a.dds", "tex/b.dds"}, a + b + c, a + b, 0,
       3, 0, 0},
      {"an archive whose hash differs", olderSet,
       [](SetRelease&, Manifest& m) { m.Archives[0].SHA256 = std::string(64, 'e'); },
       "RF archive SHA-256 differs: Lumenfall.RF1", {}, {}, 0, 0, a + b, 0, 0, 3},
      {"a failed download", [] { return std::vector<Installed>{}; },
       [](SetRelease& r, Manifest&) { r.Resources[2].Path = "gone"; }, "HTTP 404 Not Found",
       {"Lumenfall.RF1"}, {"tex/a.dds", "tex/b.dds", "snd/c.ogg"}, a + b + c, a + b, 0, 3, 0, 0},
  };

  // One reader thread, and as many as the machine has: the same outcome.
  for (unsigned workers : {1u, 0u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (workers == 1 ? ", one thread" : ", parallel reads"));
      test::TempDir dir;
      for (const Installed& file : c.installed()) test::writeFile(dir / file.name, file.bytes);
      test::TreeSnapshot before = snapshotTree(dir.path());
      SetRelease release = newSet();
      Manifest manifest = release.manifest();
      if (c.change) c.change(release, manifest);
      Server server{release.serverFiles(), {}};
      resetStatus(UIState{});
      size_t descriptors = openDescriptors();

      rfPrepared prepared;
      Result<void> result = prepareRFSet(realFs(), dir.path(), server.operation(), manifest, prepared,
                                         RFPrepareOptions{workers});

      EXPECT_EQ(openDescriptors(), descriptors) << "a file was left open";
      if (c.error.empty()) {
        ASSERT_TRUE(result) << result.error().text();
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.error);
      }
      EXPECT_EQ(prepared.folder, dir / "Update.tmp/prepared");
      std::vector<std::string> moves;
      for (const updateReplacement& move : prepared.moves) {
        std::string name = baseName(move.target);
        moves.push_back(name);
        EXPECT_EQ(move.source, prepared.folder + "/" + name);
        EXPECT_EQ(move.target, dir / name);
        if (name.starts_with("Lumenfall.RF") && name != "Lumenfall.RFI") {
          uint32_t number = static_cast<uint32_t>(std::stoul(name.substr(12)));
          EXPECT_EQ(test::readFile(move.source), release.archiveFile(number)) << name;
        }
      }
      EXPECT_EQ(moves, c.moves);
      EXPECT_EQ(server.fetched, c.fetched);
      EXPECT_EQ(prepared.needed, c.needed);
      EXPECT_EQ(prepared.downloaded, c.downloaded);
      EXPECT_EQ(prepared.reused, c.reused);
      UIState s = snapshot();
      EXPECT_EQ(s.DownloadTotal, c.needed);
      EXPECT_EQ(s.NewCount, c.fresh);
      EXPECT_EQ(s.ChangedCount, c.changed);
      EXPECT_EQ(s.UnchangedCount, c.unchanged);
      EXPECT_EQ(s.WorkDone, c.reused);
      // Nothing of the installation changed, the old single archive included.
      test::TreeSnapshot after = snapshotTree(dir.path());
      std::erase_if(after, [](const auto& e) { return e.first.starts_with("Update.tmp"); });
      EXPECT_EQ(after, before);
    }
  }
}

// Installs what a preparation made, the way the transaction leaves it.
void install(const rfPrepared& prepared) {
  // A rename replaces an existing target in one step. The fatal assertion leaves only this helper,
  // so a calling test continues after a failure here.
  for (const updateReplacement& move : prepared.moves) {
    ASSERT_EQ(::rename(move.source.c_str(), move.target.c_str()), 0) << move.target;
  }
}

// An open counts only if it can change the file, so reading the installed archives is allowed.
// Operations of other kinds are not considered.
bool writesAnything(const std::vector<Operation>& ops) {
  for (const Operation& op : ops) {
    if ((op.Kind == OpKind::Open && op.mutating()) || op.Kind == OpKind::WriteAt) return true;
  }
  return false;
}

TEST(PrepareRFSetTest, ACurrentSetWritesNothingAndOnlyACatalogChangeMovesTheCatalog) {
  test::TempDir dir;
  SetRelease release = newSet();
  Server server{release.serverFiles(), {}};
  rfPrepared first;
  ASSERT_TRUE(prepareRFSet(realFs(), dir.path(), server.operation(), release.manifest(), first));
  install(first);
  const int64_t total = static_cast<int64_t>(kA.size() + kB.size() + kC.size());

  // The two changes touch fields that only the catalog carries, not the bytes of an archive. The
  // moves of these cases are never installed, so each case meets the set that the first
  // preparation left.
  struct Case {
    std::string name;
    std::function<void(SetRelease&, Manifest&)> change;
    std::vector<std::string> moves;
  } cases[] = {
      {"all current", nullptr, {}},
      {"another folder of an archive", [](SetRelease&, Manifest& m) { m.Archives[2].Folder = "music"; },
       {"Lumenfall.RFI"}},
      {"another physical name", [](SetRelease&, Manifest& m) { m.Resources[2].Physical = "c2.ogg"; },
       {"Lumenfall.RFI"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest manifest = release.manifest();
    if (c.change) c.change(release, manifest);
    // The first preparation downloaded all three resources through this same server, and those
    // entries would hide whether the current case asks for anything.
    server.fetched.clear();
    resetStatus(UIState{});
    FaultFileSystem fs(realFs());
    fs.setRecording(true);
    rfPrepared prepared;
    ASSERT_TRUE(prepareRFSet(fs, dir.path(), server.operation(), manifest, prepared));
    std::vector<std::string> moves;
    for (const updateReplacement& move : prepared.moves) moves.push_back(baseName(move.target));
    EXPECT_EQ(moves, c.moves);
    EXPECT_TRUE(server.fetched.empty());
    EXPECT_EQ(prepared.needed + prepared.downloaded + prepared.reused, 0);
    // Unlike in the test above, nothing is counted as reused, yet the work done is the full 1310
    // bytes: resources in archives that stay as they are count as finished.
    EXPECT_EQ(snapshot().WorkDone, total) << "every resource counts as done";
    EXPECT_EQ(snapshot().UnchangedCount, 3);
    // The other two cases have to write a new catalog to the prepared folder, so the check for no
    // writes fits only the case without moves.
    if (moves.empty()) {
      EXPECT_FALSE(writesAnything(fs.recorded()));
    }
  }
}

// The manifest's hash texts may be in any case and padded; the catalog the preparation
// writes must still be one the catalog reader accepts. A path the catalog cannot carry
// (a TAB or a line end in it) stops the preparation before anything is written.
TEST(PrepareRFSetTest, TheWrittenCatalogReadsBackWhateverTheManifestsHashTexts) {
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string error;  // empty: the preparation succeeds
  } cases[] = {
      {"hashes in upper case with a line end", [](Manifest& m) {
         // Only the resource hashes change. The folder holds no older archives, so all the content
         // comes from the server and the altered texts still have to match it.
         for (ManifestFile& r : m.Resources) r.SHA256 = upper(r.SHA256) + "\n";
       }, ""},
      {"a path with a TAB", [](Manifest& m) { m.Resources[1].Path = "tex/b\tR.dds"; },
       "invalid/duplicate RF resource"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    SetRelease release = newSet();
    Server server{release.serverFiles(), {}};
    Manifest manifest = release.manifest();
    c.change(manifest);
    resetStatus(UIState{});
    FaultFileSystem fs(realFs());
    fs.setRecording(true);
    rfPrepared prepared;
    Result<void> result = prepareRFSet(fs, dir.path(), server.operation(), manifest, prepared);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
      // The server could deliver this resource, since its Remote is unchanged. An empty fetched
      // list therefore shows that the path itself was refused, before any download.
      EXPECT_FALSE(writesAnything(fs.recorded()));
      EXPECT_TRUE(server.fetched.empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error().text();
    install(prepared);
    Result<RFCatalog> catalog = readRFCatalog(realFs(), dir / "Lumenfall.RFI");
    ASSERT_TRUE(catalog.has_value()) << catalog.error().text();
    // Fatal because the loop below indexes both lists by the same position.
    ASSERT_EQ(catalog->Sources.size(), manifest.Resources.size());
    for (size_t i = 0; i < manifest.Resources.size(); ++i) {
      // Compared with a freshly made manifest, not the altered one: the catalog must hold the
      // lower-case text without the line end.
      EXPECT_EQ(catalog->Sources[i].SHA256, release.manifest().Resources[i].SHA256);
    }
  }
}

// A finished archive that the disk cannot read back is the disk's fault, not the
// release's: the error says so instead of calling the archive's hash wrong.
TEST(PrepareRFSetTest, AReadErrorWhileTheFinishedArchiveIsHashedIsReportedAsOne) {
  test::TempDir dir;
  SetRelease release = newSet();
  Server server{release.serverFiles(), {}};
  const Manifest manifest = release.manifest();
  const std::string archive = dir / "Update.tmp/prepared/Lumenfall.RF1";
  const uint64_t end = static_cast<uint64_t>(manifest.Archives[0].Size);
  FaultFileSystem fs(realFs());
  // Only a reader of the whole file asks for the bytes at its end.
  fs.addRule([&](const Operation& op) {
    return op.Kind == OpKind::ReadAt && op.Path == archive && op.Offset == end;
  }, platform::fake::Verdict::fail(test::code::ioError()));
  resetStatus(UIState{});
  rfPrepared prepared;
  Result<void> result = prepareRFSet(fs, dir.path(), server.operation(), manifest, prepared);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "RF archive could not be hashed: Lumenfall.RF1: read " +
                                       archive + ": " + test::systemText(test::code::ioError()));
  EXPECT_TRUE(prepared.moves.empty());
}

// Copies from local data make no request that would notice a cancellation: the
// preparation looks at it before every resource.
TEST(PrepareRFSetTest, ACancellationStopsARebuildFromLocalData) {
  test::TempDir dir;
  for (const Installed& file : olderSet()) test::writeFile(dir / file.name, file.bytes);
  SetRelease release = newSet();
  Server server{release.serverFiles(), {}};
  FaultFileSystem fs(realFs());
  // The player cancels as the first archive is begun.
  fs.addObserver([](const Operation& op, const Error*) {
    if (op.Kind == OpKind::WriteAt && op.Path.ends_with("/prepared/Lumenfall.RF1")) {
      cancelLauncherWork();
    }
  });
  beginLauncherWork(true);
  resetStatus(UIState{});
  rfPrepared prepared;
  Result<void> result = prepareRFSet(fs, dir.path(), server.operation(), release.manifest(), prepared);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), cancellationError().text());
  EXPECT_EQ(prepared.reused, 0);
  EXPECT_TRUE(server.fetched.empty());
  EXPECT_TRUE(prepared.moves.empty());
  beginLauncherWork(true);  // the later tests' work is not cancelled
}

TEST(PrepareRFSetTest, ALinkAtThePreparedFolderStopsBeforeAnythingIsRead) {
  if (!lum::test::makesSymbolicLinks()) GTEST_SKIP() << lum::test::kNoSymbolicLinks;
  test::TempDir dir;
  for (const Installed& file : olderSet()) test::writeFile(dir / file.name, file.bytes);
  ASSERT_EQ(lum::test::createFolder((dir / "Update.tmp")), 0);
  ASSERT_EQ(lum::test::createFolder((dir / "elsewhere")), 0);
  ASSERT_EQ(lum::test::createSymlink((dir / "elsewhere"), (dir / "Update.tmp/prepared")), 0);
  SetRelease release = newSet();
  Server server{release.serverFiles(), {}};
  FaultFileSystem fs(realFs());
  fs.setRecording(true);
  rfPrepared prepared;
  Result<void> result = prepareRFSet(fs, dir.path(), server.operation(), release.manifest(), prepared);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "unsafe update directory: " + dir / "Update.tmp/prepared");
  for (const Operation& op : fs.recorded()) {
    EXPECT_NE(op.Kind, OpKind::Open) << op.Path;
  }
  EXPECT_TRUE(server.fetched.empty());
  EXPECT_TRUE(realFs().listDirectory(dir / "elsewhere")->empty());
}

// With several workers the archives' local copies are made side by side, each archive by
// one writer: the second archive is copied while the first is still being checked, and no
// two threads write the copies into one file.
TEST(PrepareRFSetTest, TheNextArchiveIsCopiedWhileOneIsCheckedEachFileByOneWriter) {
  test::TempDir dir;
  for (const Installed& file : olderSet()) test::writeFile(dir / file.name, file.bytes);
  SetRelease release = newSet();
  Server server{release.serverFiles(), {}};
  const std::string first = dir / "Update.tmp/prepared/Lumenfall.RF1";
  const std::string second = dir / "Update.tmp/prepared/Lumenfall.RF2";
  std::mutex mu;
  std::condition_variable changed;
  bool secondCopied = false;
  std::map<std::string, std::set<std::thread::id>> writers;  // of resource data, per file
  FaultFileSystem fs(realFs());
  fs.addObserver([&](const Operation& op, const Error*) {
    // The header and index are written at the start; a resource's bytes lie after them.
    if (op.Kind != OpKind::WriteAt || op.Offset == 0 || (op.Path != first && op.Path != second)) {
      return;
    }
    std::lock_guard lock(mu);
    writers[op.Path].insert(std::this_thread::get_id());
    if (op.Path == second) secondCopied = true;
    changed.notify_all();
  });
  // Only the checks of the finished archive read it; their first read waits until the
  // second archive has been copied, or gives up.
  std::atomic<bool> checked = false, sideBySide = false;
  fs.addHook([&](const Operation& op) {
    if (op.Kind == OpKind::ReadAt && op.Path == first && !checked.exchange(true)) {
      std::unique_lock lock(mu);
      sideBySide = changed.wait_for(lock, test::scaled(std::chrono::seconds(10)),
                                    [&] { return secondCopied; });
    }
    return platform::fake::Verdict::proceed();
  });
  resetStatus(UIState{});
  rfPrepared prepared;
  Result<void> result =
      prepareRFSet(fs, dir.path(), server.operation(), release.manifest(), prepared, RFPrepareOptions{4});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(sideBySide) << "the second archive was copied only after the first was checked";
  EXPECT_TRUE(server.fetched.empty());
  for (const std::string& archive : {first, second}) {
    EXPECT_EQ(writers[archive].size(), 1u) << archive;
  }
}

}  // namespace
}  // namespace lum
