// `lum update` and `lum publish` end to end: releases made by the real `lum publish`,
// served by the test nginx, installed by the real `lum update`; what the server sent is
// counted from its access log.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <filesystem>
#include <regex>

#include "launcher/archive/bvr2.h"
#include "launcher/manifest/decode.h"
#include "launcher/rf/catalog.h"
#include "launcher/workfolder/space.h"
#include "tests/integration/update_support.h"
#include "tests/support/loopback.h"
#include "tests/support/portable.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tree_snapshot.h"
#include "tests/unit/archive/fixtures.h"
#ifdef _WIN32
#include "platform/win32/wide.h"
#endif

namespace lum::test {
namespace {

// The sum is compared with downloadedSince. It takes each path by itself, so equal contents under
// two paths would count twice, and an empty file adds nothing.
int64_t sizeOf(const Tree& tree) {
  int64_t n = 0;
  for (const auto& [path, data] : tree) n += static_cast<int64_t>(data.size());
  return n;
}

// The installation holds exactly what the published release names.
void expectInstalled(const std::string& dir, const ReleaseServer& server, const std::string& exe) {
  // The manifest is read from the release folder as it stands now, so this has to be called before
  // the next release is published.
  LumRun verified = runLum({"verify-archive", dir + "/Lumenfall.RES", server.releaseFolder() + "/manifest.json"});
  EXPECT_EQ(verified.ExitCode, 0) << verified.Err;
  EXPECT_EQ(readFile(dir + "/Lumenfall.exe"), exe);
  EXPECT_FALSE(exists(dir + "/Update.tmp"));
}

// Which file `path` names: one written anew, even with the same bytes, is another.
uint64_t fileIdOf(const std::string& path) {
#ifdef _WIN32
  HANDLE h = CreateFileW(platform::win32::longPath(path).value().c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(GetFileInformationByHandle(h, &info)) << path;
  CloseHandle(h);
  return (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
#else
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
#endif
}

class UpdateCommandTest : public ::testing::Test {
 protected:
  ReleaseServer server_;
  TempDir dir_;
  // The fixture does not create this folder; a first update has to cope with its absence.
  std::string installation_ = dir_ / "game";
};

// On a tmpfs of its own (a mount in a namespace of its own, where the system lets this user
// make one) whose free space is exactly what the update needs, the update succeeds; one page
// less, and it ends after the manifest with the two figures, nothing fetched or changed.
TEST_F(UpdateCommandTest, TheFreeSpaceOfTheVolumeDecidesBeforeTheFirstDownload) {
  if (kWindows || runProgram("/usr/bin/unshare", {"-rm", "/bin/true"}).ExitCode != 0) {
    GTEST_SKIP() << "needs a tmpfs of an exact size, mounted by this user in a namespace of "
                    "its own (Linux)";
  }
  for (const std::vector<std::string>& layout : {std::vector<std::string>{}, {"--set"}}) {
    SCOPED_TRACE(layout.empty() ? "single archive" : "archive set");
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(installation_);
    server_.publish(kV1, content(3'000, 7), "1.0", layout);
    ASSERT_EQ(server_.update(installation_).ExitCode, 0);
    const std::string exe2 = content(3'100, 8);
    server_.publish(v2(), exe2, "2.0", layout);
    Result<Manifest> manifest = decodeManifest(readFile(server_.releaseFolder() + "/manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error().text();
    // Every archive of a set is new on disk (kV1 and v2 differ in both folders).
    std::vector<PlannedWrite> writes = {{exe2.size(), 0}};
    for (const RFArchive& archive : manifest->Archives) {
      writes.push_back({static_cast<uint64_t>(archive.Size), 0});
    }
    if (manifest->Archives.empty()) {
      Result<BVRLayout> bvr = buildBVREntries(*manifest);
      ASSERT_TRUE(bvr) << bvr.error().text();
      writes.push_back({bvr->FileSize, 0});
    } else {
      // A set writes its new catalog too, and the transaction records each move (the
      // program, the catalog and every archive).
      writes.push_back({rfManifestCatalog(*manifest).size(), 0});
      writes.push_back({(manifest->Archives.size() + 2) * kSpaceBlock, 0});
    }
    const uint64_t need = spaceNeeded(writes);

    // The installation copied onto the tmpfs, the tmpfs shrunk to what it holds and `free`,
    // the update, and what it left (but its work folder) listed with hashes.
    auto updateWithFree = [&](uint64_t free, const std::string& listing) {
      return updateOnTmpfs(dir_ / "volume", installation_, free,
                           {"--server", server_.baseURL(), "--ca-file", server_.caFile()},
                           listing);
    };
    const std::string before = dir_ / "before.txt";
    ASSERT_EQ(updateWithFree(1 << 26, before).ExitCode, 0);  // with room to spare
    // The installation as it is, for the refused run to leave.
    const std::string untouched = dir_ / "untouched.txt";
    ASSERT_EQ(runProgram("/bin/sh", {"-c", "cd \"$1\" && find . -type f | sort | xargs sha256sum >\"$2\"",
                                     "sh", installation_, untouched}).ExitCode, 0);

    const size_t mark = server_.mark();
    const std::string refusedListing = dir_ / "refused.txt";
    const ProgramRun refused = updateWithFree(need - kSpaceBlock, refusedListing);
    EXPECT_EQ(refused.ExitCode, 1) << refused.Err;
    EXPECT_NE(refused.Err.find("Nicht genug Speicherplatz: benötigt "), std::string::npos) << refused.Err;
    EXPECT_EQ(server_.accessLogSince(mark).find("/files/"), std::string::npos);
    EXPECT_EQ(readFile(refusedListing), readFile(untouched));

    const ProgramRun fits = updateWithFree(need, dir_ / "fits.txt");
    EXPECT_EQ(fits.ExitCode, 0) << fits.Err;
    EXPECT_EQ(readFile(dir_ / "fits.txt"), readFile(before));
  }
}

TEST_F(UpdateCommandTest, ReleasesInstallDownloadingOnlyWhatChanged) {
  Tree v1 = {{"textures/stone.png", content(40'000, 1)}, {"textures/wood.png", content(30'000, 2)},
             {"sounds/rain.ogg", content(50'000, 3)},     {"text/empty.txt", ""},
             {"maps/harbour.map", content(20'000, 4)}};
  const std::string exe1 = content(9'000, 10);
  server_.publish(v1, exe1, "1.0");

  // An empty folder: everything is downloaded, once.
  size_t mark = server_.mark();
  LumRun first = server_.update(installation_);
  ASSERT_EQ(first.ExitCode, 0) << first.Err;
  EXPECT_NE(first.Out.find("Update abgeschlossen"), std::string::npos) << first.Out;
  EXPECT_EQ(server_.downloadedSince(mark), sizeOf(v1) + static_cast<int64_t>(exe1.size()));
  expectInstalled(installation_, server_, exe1);

  // Current: the automatic check recognises it, the installing one downloads nothing.
  mark = server_.mark();
  LumRun check = server_.update(installation_, true);
  EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
  EXPECT_NE(check.Out.find("Spielbereit"), std::string::npos) << check.Out;
  LumRun again = server_.update(installation_);
  EXPECT_EQ(again.ExitCode, 0) << again.Err;
  EXPECT_NE(again.Out.find("Lumenfall ist aktuell"), std::string::npos) << again.Out;
  EXPECT_EQ(server_.downloadedSince(mark), 0);

  // Two changed, one new, one gone: only the changed and the new bytes travel.
  Tree v2 = v1;
  v2["textures/stone.png"] = content(41'000, 21);
  v2["sounds/rain.ogg"] = content(50'000, 22);
  v2["sounds/wind.ogg"] = content(12'345, 23);
  v2.erase("maps/harbour.map");
  server_.publish(v2, exe1, "2.0");
  LumRun offered = server_.update(installation_, true);
  EXPECT_EQ(offered.ExitCode, 2) << offered.Out << offered.Err;
  EXPECT_NE(offered.Out.find("Spielupdate verfügbar: 2.0"), std::string::npos) << offered.Out;

  mark = server_.mark();
  LumRun second = server_.update(installation_);
  ASSERT_EQ(second.ExitCode, 0) << second.Err;
  EXPECT_NE(second.Out.find("Ergebnis: 1 neu • 2 geändert • 2 unverändert, 103345 Bytes heruntergeladen\n"),
            std::string::npos)
      << second.Out;
  EXPECT_EQ(server_.downloadedSince(mark), 41'000 + 50'000 + 12'345);
  expectInstalled(installation_, server_, exe1);

  // Only the game program changed: it alone is downloaded, the archive stays untouched.
  const std::string exe3 = content(9'500, 30);
  server_.publish(v2, exe3, "3.0");
  const uint64_t archiveBefore = fileIdOf(installation_ + "/Lumenfall.RES");
  mark = server_.mark();
  LumRun third = server_.update(installation_);
  ASSERT_EQ(third.ExitCode, 0) << third.Err;
  EXPECT_EQ(server_.downloadedSince(mark), static_cast<int64_t>(exe3.size()));
  EXPECT_EQ(fileIdOf(installation_ + "/Lumenfall.RES"), archiveBefore);
  expectInstalled(installation_, server_, exe3);
}

// Without --server, the build's base URLs (here the test configuration's list): the
// manifest comes from the next when one is down, without a retry.
TEST_F(UpdateCommandTest, TheBuildsBaseURLsAreAskedForTheManifestInTurn) {
  const std::string exe = content(9'000, 10);
  server_.publish(kV1, exe, "1.0");
  const std::string down =
      "https://" + loopbackHost() + ":" + std::to_string(freeLoopbackPort()) + "/lumenfall/";
  ScopedEnv env;
  env.set("LUM_TEST_BASE_URL", down + ";" + server_.baseURL());
  LumRun run = runLum({"update", installation_, "--ca-file", server_.caFile()});
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_NE(run.Out.find("Update abgeschlossen"), std::string::npos) << run.Out;
  EXPECT_EQ(run.Out.find("Versuch"), std::string::npos) << run.Out;
  expectInstalled(installation_, server_, exe);
}

TEST_F(UpdateCommandTest, LegacyArchiveIsMigratedFromLocalDataAndDamagedDataIsDownloaded) {
  const Tree v1 = {{"a/one.bin", content(30'000, 1)},
                   {"a/two.bin", content(20'000, 2)},
                   {"b/three.bin", content(10'000, 3)}};
  const std::string exe = content(5'000, 9);
  server_.publish(v1, exe, "1.0");

  struct Case {
    const char* Name;
    std::string Damaged;  // a resource whose bytes differ from its stored digest
    int64_t Downloaded;
  };
  const Case cases[] = {{"intact", "", 0}, {"damaged", "a/two.bin", 20'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Resource> resources;
    for (const auto& [path, data] : v1) resources.push_back({path, data});
    std::string legacy = legacyArchive("0.9", resources);
    if (!c.Damaged.empty()) {
      const std::string& data = v1.at(c.Damaged);
      // One byte inside the stored resource changes, so its digest in the archive no longer fits.
      // rfind takes the last place where the data occurs, and 7 is just an offset within its
      // 20'000 bytes.
      legacy = flipByte(legacy, legacy.rfind(data) + 7);
    }
    // Nothing that the previous case left in the folder may serve as local data.
    std::filesystem::remove_all(installation_);
    std::filesystem::create_directories(installation_);
    writeFile(installation_ + "/Lumenfall.RES", legacy);
    // The program is already the released one, so the bytes counted below can only be for the
    // archive: none when it is intact, 20'000 when a/two.bin is damaged.
    writeFile(installation_ + "/Lumenfall.exe", exe);

    size_t mark = server_.mark();
    LumRun run = server_.update(installation_);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_NE(run.Out.find("Hinweis: Bestehendes LFRES001 wird lokal in das echte BVR2-Format migriert"),
              std::string::npos)
        << run.Out;
    // Both sides are bools: the note must be there exactly when something is damaged. In the
    // intact case Damaged is empty, so the search is for the bare note text and must find nothing.
    EXPECT_EQ(run.Out.find("Lokale Resource beschädigt – wird neu geladen: " + c.Damaged) !=
                  std::string::npos,
              !c.Damaged.empty())
        << run.Out;
    EXPECT_EQ(server_.downloadedSince(mark), c.Downloaded);
    EXPECT_TRUE(runLum({"inspect", installation_ + "/Lumenfall.RES"}).Out.starts_with("format BVR2\n"));
    expectInstalled(installation_, server_, exe);
  }
}

// A named pipe under the name of the archive or of the game program must not hang the
// check in its open (nothing would ever write to it, and nothing could cancel the wait):
// the run ends with an error that names the file.
TEST_F(UpdateCommandTest, ANamedPipeInPlaceOfAnInstalledFileEndsTheRunWithAnError) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps named pipes in their own namespace (\\\\.\\pipe\\), never in a "
                  "folder, and no other file there blocks an open that way";
#else
  server_.publish(kV1, content(3'000, 7), "1.0");
  struct Case {
    const char* Pipe;
    std::string Error;  // the start of the error line
  };
  const Case cases[] = {
      {"Lumenfall.RES", "vorhandenes Lumenfall.RES hat ein unbekanntes/inkompatibles Format: open " +
                            installation_ + "/Lumenfall.RES: not a regular file"},
      {"Lumenfall.exe", "unsicheres Updateziel: " + installation_ + "/Lumenfall.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Pipe);
    std::filesystem::remove_all(installation_);
    std::filesystem::create_directories(installation_);
    ASSERT_EQ(::mkfifo((installation_ + "/" + c.Pipe).c_str(), 0600), 0);
    LumRun run = runLum({"update", installation_, "--server", server_.baseURL(), "--ca-file",
                         server_.caFile()});
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    EXPECT_TRUE(run.Err.starts_with(c.Error)) << run.Err;
  }
#endif
}

// A transaction folder that is a link may hide an interrupted transaction, which the
// launcher never enters: the installation's state is in doubt, so every check stops, the
// automatic one included, and the line names the folder.
TEST_F(UpdateCommandTest, ALinkAtATransactionFolderStopsEveryCheckAndIsNamed) {
  if (!makesSymbolicLinks()) GTEST_SKIP() << kNoSymbolicLinks;
  server_.publish(kV1, content(3'000, 7), "1.0");
  ASSERT_EQ(server_.update(installation_).ExitCode, 0);
  const std::string elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  writeFile(elsewhere + "/plan", "Lumenfall.exe\n");
  for (const char* folder : {"Update.tmp/transaction", "Update.tmp/activation"}) {
    for (bool check : {true, false}) {
      SCOPED_TRACE(std::string(folder) + (check ? ", automatic" : ", installing"));
      std::filesystem::remove_all(installation_ + "/Update.tmp");
      std::filesystem::create_directories(installation_ + "/Update.tmp");
      ASSERT_EQ(createSymlink(elsewhere, installation_ + "/" + folder), 0);
      const TreeSnapshot before = snapshotTree(installation_);
      size_t mark = server_.mark();
      LumRun run = server_.update(installation_, check);
      EXPECT_EQ(run.ExitCode, 1) << run.Out;
      EXPECT_EQ(run.Err, "Transaktionsordner " + installation_ + "/" + folder +
                             " wird nicht betreten: RF links forbidden\n");
      EXPECT_EQ(server_.accessLogSince(mark), "") << "asked the server";
      EXPECT_EQ(snapshotTree(installation_), before);
      EXPECT_EQ(readFile(elsewhere + "/plan"), "Lumenfall.exe\n");
    }
  }
}

TEST_F(UpdateCommandTest, ExitCodesForTheLauncherEntryHashCaseAndRefusals) {
  const Tree v1 = {{"data/a.bin", content(10'000, 1)}, {"data/b.bin", content(11'000, 2)}};
  const std::string exe = content(4'000, 3);
  const std::string launcher = content(7'000, 4);
  writeFile(dir_ / "launcher", launcher);
  server_.publish(v1, exe, "1.0", {"--launcher", dir_ / "launcher", "--launcher-version", "1.0.14"});
  ASSERT_EQ(server_.update(installation_).ExitCode, 0);
  const std::string manifestPath = server_.releaseFolder() + "/manifest.json";
  const std::string published = readFile(manifestPath);

  // Hash texts in upper case name the same content.
  auto upperCase = [&](const std::string& text, const std::string& data) {
    std::string lower = sha256Hex(data), upper = lower;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return std::regex_replace(text, std::regex(lower), upper);
  };
  const std::string upper = upperCase(upperCase(published, exe), launcher);

  struct Case {
    const char* Name;
    std::string Manifest;
    std::optional<std::string> LUMexe;  // DIR's "LUM.exe"
    bool Check;
    int ExitCode;
    std::string Says;
  };
  const Case cases[] = {
      {"no LUM.exe: nothing to compare", published, std::nullopt, false, 0, "Lumenfall ist aktuell"},
      {"current LUM.exe", published, launcher, true, 0, "Spielbereit"},
      {"other LUM.exe, installing", published, "old launcher", false, 3, "LUM.exe: 1.0.13 -> 1.0.14"},
      {"other LUM.exe, automatic", published, "old launcher", true, 3, "LUM.exe: 1.0.13 -> 1.0.14"},
      {"upper-case hashes, automatic", upper, launcher, true, 0, "Spielbereit"},
      {"upper-case hashes, installing", upper, launcher, false, 0, "Lumenfall ist aktuell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    writeFile(manifestPath, c.Manifest);
    std::filesystem::remove(installation_ + "/LUM.exe");
    if (c.LUMexe) writeFile(installation_ + "/LUM.exe", *c.LUMexe);
    size_t mark = server_.mark();
    LumRun run = server_.update(installation_, c.Check);
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out << run.Err;
    EXPECT_NE(run.Out.find(c.Says), std::string::npos) << run.Out;
    EXPECT_EQ(server_.downloadedSince(mark), 0);
  }
  std::filesystem::remove(installation_ + "/LUM.exe");

  // Failures: the error text alone on one line on stderr, the installation untouched.
  const std::string archive = readFile(installation_ + "/Lumenfall.RES");
  struct Refusal {
    const char* Name;
    std::string Manifest;
    bool Catalog;  // the installation holds an archive set
    std::string Error;
  };
  const Refusal refusals[] = {
      {"single archive for a set installation", published, true,
       "Servermanifest enthaelt keinen RF-Satz; automatische Rueckstufung wird verweigert\n"},
      {"invalid manifest", std::regex_replace(published, std::regex("\"format\": 1"), "\"format\": 2"),
       false, "nicht unterstütztes Manifest-Format 2\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.Name);
    writeFile(manifestPath, r.Manifest);
    if (r.Catalog) writeFile(installation_ + "/Lumenfall.RFI", "LFRF1\n");
    LumRun run = server_.update(installation_);
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Err, r.Error);
    EXPECT_EQ(readFile(installation_ + "/Lumenfall.RES"), archive);
    EXPECT_FALSE(exists(installation_ + "/Update.tmp"));
    std::filesystem::remove(installation_ + "/Lumenfall.RFI");
  }
}

TEST_F(UpdateCommandTest, ArchiveSetReleasesGoToTheSetUpdater) {
  // A single-archive installation first: its archive serves the set as local data.
  Tree v1 = {{"base/stone.png", content(30'000, 1)}, {"base/wood.png", content(20'000, 2)},
             {"music/theme.ogg", content(40'000, 3)}};
  const std::string exe = content(6'000, 4);
  server_.publish(v1, exe, "1.0");
  ASSERT_EQ(server_.update(installation_).ExitCode, 0);

  server_.publish(v1, exe, "2.0", {"--set"});
  size_t mark = server_.mark();
  LumRun offered = server_.update(installation_, true);
  EXPECT_EQ(offered.ExitCode, 2) << offered.Out << offered.Err;
  LumRun set = server_.update(installation_);
  ASSERT_EQ(set.ExitCode, 0) << set.Err;
  EXPECT_NE(set.Out.find("Alle RF-Archive geprueft und aktiviert"), std::string::npos) << set.Out;
  EXPECT_EQ(server_.downloadedSince(mark), 0);  // every byte came from Lumenfall.RES
  for (const char* file : {"Lumenfall.RF1", "Lumenfall.RF2", "Lumenfall.RFI", "Lumenfall.RES"}) {
    EXPECT_TRUE(exists(installation_ + "/" + file)) << file;
  }
  EXPECT_FALSE(exists(installation_ + "/Update.tmp"));

  // The archives are the ones the manifest describes: the automatic check finds them
  // current, and an installing check has nothing to do.
  LumRun check = server_.update(installation_, true);
  EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
  EXPECT_NE(check.Out.find("Spielbereit"), std::string::npos) << check.Out;

  // A game program and resources whose hashes are published in upper case name the same
  // bytes: the check finds the installation current and the update fetches nothing.
  const std::string manifestPath = server_.releaseFolder() + "/manifest.json";
  const std::string published = readFile(manifestPath);
  std::string upper = published;
  for (const std::string& data : {exe, v1["base/stone.png"], v1["music/theme.ogg"]}) {
    // The hash only: the server's file names stay as published.
    const std::string key = "\"sha256\": \"", lower = sha256Hex(data);
    std::string text = lower;
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper = std::regex_replace(upper, std::regex(key + lower), key + text);
  }
  ASSERT_NE(upper, published);
  writeFile(manifestPath, upper);
  mark = server_.mark();
  check = server_.update(installation_, true);
  EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
  EXPECT_NE(check.Out.find("Spielbereit"), std::string::npos) << check.Out;
  LumRun again = server_.update(installation_);
  EXPECT_EQ(again.ExitCode, 0) << again.Err;
  EXPECT_EQ(server_.downloadedSince(mark), 0) << "Lumenfall.exe fetched again";
  // An archive to rebuild takes the resources whose hashes are in upper case from the
  // installed single archive, which is still there.
  writeFile(installation_ + "/Lumenfall.RF1", "damaged");
  mark = server_.mark();
  again = server_.update(installation_);
  EXPECT_EQ(again.ExitCode, 0) << again.Err;
  EXPECT_EQ(server_.downloadedSince(mark), 0) << "a resource fetched again";
  writeFile(manifestPath, published);

  // One resource of one archive changes: only its bytes travel.
  Tree v3 = v1;
  v3["music/theme.ogg"] = content(40'500, 33);
  server_.publish(v3, exe, "3.0", {"--set"});
  const std::string untouched = readFile(installation_ + "/Lumenfall.RF1");
  mark = server_.mark();
  LumRun changed = server_.update(installation_);
  ASSERT_EQ(changed.ExitCode, 0) << changed.Err;
  EXPECT_EQ(server_.downloadedSince(mark), 40'500);
  EXPECT_EQ(readFile(installation_ + "/Lumenfall.RF1"), untouched);
  EXPECT_EQ(server_.update(installation_, true).ExitCode, 0);

  // From now on a single-archive release is refused.
  server_.publish(v3, exe, "4.0");
  LumRun refused = server_.update(installation_);
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_EQ(refused.Err,
            "Servermanifest enthaelt keinen RF-Satz; automatische Rueckstufung wird verweigert\n");
}

}  // namespace
}  // namespace lum::test
