// The launcher gate on installations in temporary folders: the launcher comparison, the
// decision of the automatic check for an archive set and a single archive, cancellation.
#include "launcher/app/launcher_gate.h"

#include <gtest/gtest.h>

#include <functional>

#include "launcher/base/digest.h"
#include "launcher/base/hash.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/archive/fixtures.h"

namespace lum {
namespace {


// Size and SHA256 both come from the same bytes, so the entry matches a file written with that
// data and no other. An empty path stands for the game program or the launcher; Remote then
// becomes "files/program" rather than ending at the slash.
ManifestFile fileOf(const std::string& path, const std::string& data) {
  ManifestFile f;
  f.Path = path;
  f.Remote = "files/" + (path.empty() ? std::string("program") : path);
  f.Size = static_cast<int64_t>(data.size());
  f.SHA256 = test::sha256Hex(data);
  return f;
}

// Number 2 gives the folder "f2". The catalog lines built in the archive set test repeat that
// pattern, so the two have to change together.
RFArchive archiveOf(uint32_t number, const std::string& data, bool active) {
  RFArchive a;
  a.Number = number;
  a.Folder = "f" + std::to_string(number);
  a.Size = static_cast<int64_t>(data.size());
  a.SHA256 = test::sha256Hex(data);
  a.Active = active;
  return a;
}

class GateTest : public ::testing::Test {
 protected:
  // The status belongs to the whole process, so it is reset before each test. The game program on
  // disk matches the manifest's EXE entry from the start; a check then finds only the differences
  // a test makes itself.
  void SetUp() override {
    resetStatus(initialStatus("test", StatusClock::now()));
    test::writeFile(dir_ / "Lumenfall.exe", exe_);
    manifest_.Format = 1;
    manifest_.GameVersion = "2.0";
    manifest_.EXE = fileOf("", exe_);
    services_.Files = &platform::realFileSystem();
    services_.InstallationFolder = dir_.path();
  }

  // launcherGate has no parameter for the install flag. It reaches the gate through the work begun
  // here, so this call has to come first.
  Result<bool> gate(bool install) {
    beginLauncherWork(install);
    return launcherGate(services_, manifest_);
  }

  test::TempDir dir_;
  std::string exe_ = "game program";
  Manifest manifest_;
  UpdateServices services_;
};

TEST_F(GateTest, LauncherEntry) {
  const std::string launcher = "launcher bytes";
  test::writeFile(dir_ / "LUM.exe", launcher);
  LauncherRelease release;
  // The assignment goes through the base, so it fills only the manifest file part of the release;
  // Version has to be set on its own.
  static_cast<ManifestFile&>(release) = fileOf("", launcher);
  release.Version = "1.0.14";
  std::string upper = release.SHA256;
  // std::toupper is defined only for unsigned char values and EOF, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* Name;
    std::optional<std::string> SHA256;  // of the entry; none: no launcher entry
    std::function<Result<std::string>()> Program;
    bool Offered;
  };
  const auto program = [&]() -> Result<std::string> { return dir_ / "LUM.exe"; };
  // Two rows look alike but end differently. A program function that returns an error counts as a
  // difference, so the update is offered although the hash in the entry is the right one. An empty
  // function means there is nothing to compare, and no update is offered even for a foreign hash.
  const Case cases[] = {
      {"no entry: never a self-update", std::nullopt, program, false},
      {"same content", release.SHA256, program, false},
      {"same content, hash in upper case", upper, program, false},
      {"other content", test::sha256Hex("other"), program, true},
      {"program path unknown", release.SHA256,
       [] { return Result<std::string>(std::unexpected(Error("no path"))); }, true},
      {"no program to compare", test::sha256Hex("other"), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Without a fresh status, LauncherUpdate and the texts of an offered case would still be there
    // in the next one, and the check for the untouched text would fail.
    resetStatus(initialStatus("test", StatusClock::now()));
    manifest_.Launcher.reset();
    if (c.SHA256) {
      manifest_.Launcher = release;
      // Only the hash varies. Size stays that of the real launcher bytes, so "other content" can
      // be noticed by its hash alone.
      manifest_.Launcher->SHA256 = *c.SHA256;
    }
    services_.LauncherProgram = c.Program;
    // Even an installing run stops for a launcher update: the gate then returns false and the work
    // is over. Without an offer it returns true and the caller may go on.
    Result<bool> proceed = gate(true);
    ASSERT_TRUE(proceed) << proceed.error().text();
    EXPECT_EQ(*proceed, !c.Offered);
    UIState s = snapshot();
    EXPECT_EQ(s.LauncherUpdate, c.Offered);
    if (c.Offered) {
      EXPECT_FALSE(s.Running);
      // 1.0.13 is the version this launcher is built with, the same one the build report prints,
      // and 1.0.14 comes from the release above. Raising the launcher's version means changing
      // this text too.
      EXPECT_EQ(s.Status, "LUM.exe: 1.0.13 -> 1.0.14");
      EXPECT_EQ(s.Detail, "Zuerst den Launcher aktualisieren. Offline spielen bleibt möglich.");
      EXPECT_EQ(s.ServerVersion, "2.0");
    } else {
      EXPECT_EQ(s.Status, "Verbindung wird vorbereitet …");  // untouched
    }
    // The manifest is remembered on both ways out, also when the launcher update holds the game
    // update back.
    ASSERT_TRUE(lastManifest().has_value());
    EXPECT_EQ(lastManifest()->GameVersion, "2.0");
  }

  // An invalid entry fails the check.
  manifest_.Launcher = release;
  // LauncherProgram is still empty from the last case, so the entry is validated even when there
  // is no program to compare it with.
  manifest_.Launcher->Size = 0;
  Result<bool> invalid = gate(true);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "Ungültige Launcher-Metadaten");
}

TEST_F(GateTest, AutomaticCheckOfAnArchiveSet) {
  const std::string rf1 = "archive one", rf2 = "archive two", rf3 = "inactive";
  manifest_.ResourceFormat = 1;
  manifest_.Archives = {archiveOf(1, rf1, true), archiveOf(2, rf2, true), archiveOf(3, rf3, false)};
  // The catalog the update writes for this set, and the one of a release before it that
  // also had archive 4 (a release that drops an archive leaves its file in place).
  auto line = [&](uint32_t n, const std::string& data, int active) {
    // line(1, rf1, 1) gives the tab-separated fields A, 1, f1, an empty one, the hash, 11 for the
    // length of "archive one", 1 and BVR2. The gate compares the catalog with what the manifest
    // yields, so a change of this format has to be made here as well.
    return "A\t" + std::to_string(n) + "\tf" + std::to_string(n) + "\t\t" + test::sha256Hex(data) + "\t" +
           std::to_string(data.size()) + "\t" + std::to_string(active) + "\tBVR2\n";
  };
  const std::string catalog = "LFRF1\n" + line(1, rf1, 1) + line(2, rf2, 1) + line(3, rf3, 0);
  const std::string older = catalog + line(4, "dropped", 1);

  struct Case {
    const char* Name;
    std::function<void()> Change;
    bool Current;
  };
  // "archive 0ne" is as long as "archive one", so the size cannot give it away and the content has
  // to be hashed. With the older catalog every archive and the program still match; only the
  // catalog itself shows that the set is not current.
  const Case cases[] = {
      {"every active archive matches", [] {}, true},
      {"an inactive archive is missing", [&] { (void)platform::realFileSystem().removeFile(dir_ / "Lumenfall.RF3"); }, true},
      {"an active archive is missing", [&] { (void)platform::realFileSystem().removeFile(dir_ / "Lumenfall.RF2"); }, false},
      {"an active archive differs", [&] { test::writeFile(dir_ / "Lumenfall.RF1", "archive 0ne"); }, false},
      {"the game program differs", [&] { test::writeFile(dir_ / "Lumenfall.exe", "other"); }, false},
      {"the catalog is missing", [&] { (void)platform::realFileSystem().removeFile(dir_ / "Lumenfall.RFI"); }, false},
      {"the catalog is the older release's", [&] { test::writeFile(dir_ / "Lumenfall.RFI", older); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // All five files are written again for each case, because the change of the case before may
    // have removed or overwritten one.
    test::writeFile(dir_ / "Lumenfall.exe", exe_);
    test::writeFile(dir_ / "Lumenfall.RF1", rf1);
    test::writeFile(dir_ / "Lumenfall.RF2", rf2);
    test::writeFile(dir_ / "Lumenfall.RF3", rf3);
    test::writeFile(dir_ / "Lumenfall.RFI", catalog);
    c.Change();
    Result<bool> proceed = gate(false);
    ASSERT_TRUE(proceed) << proceed.error().text();
    // An automatic check never lets the caller go on to install, whether the game is current or
    // not; its result is found in the status only.
    EXPECT_FALSE(*proceed);
    UIState s = snapshot();
    EXPECT_FALSE(s.Running);
    EXPECT_TRUE(s.Online);
    EXPECT_EQ(s.Ready, c.Current);
    EXPECT_EQ(s.GameUpdate, !c.Current);
    EXPECT_EQ(s.Status, c.Current ? "Spielbereit" : "Spielupdate verfügbar: 2.0");
    EXPECT_EQ(s.Detail, c.Current ? "Lumenfall ist aktuell."
                                   : "UPDATE lädt und installiert. Offline spielen installiert nichts.");
  }

  // A cancellation while the archives are looked at ends the check with its error.
  test::writeFile(dir_ / "Lumenfall.exe", exe_);
  // The work is begun directly instead of through gate(), because its context is needed to cancel
  // before the gate starts. The context is not handed over: the gate finds the current work by
  // itself.
  Context work = beginLauncherWork(false);
  work.cancel();
  Result<bool> cancelled = launcherGate(services_, manifest_);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(isCancelled(cancelled.error()));
}

TEST_F(GateTest, AutomaticCheckOfTheSingleArchive) {
  const std::vector<test::Resource> resources = {{"a.txt", "alpha"}, {"b/c.bin", "charlie"}};
  for (const test::Resource& r : resources) manifest_.Resources.push_back(fileOf(r.Path, r.Data));
  std::vector<test::Resource> stored;
  // The manifest names "a.txt", a BVR2 archive stores it as "Resource/a.txt", while the legacy
  // archive below is built with the plain paths. Both have to count as the same resource.
  for (const test::Resource& r : resources) stored.push_back({"Resource/" + r.Path, r.Data});
  const std::string bvr2 = test::bvr2Archive(stored);

  struct Case {
    const char* Name;
    std::string Archive;
    bool Current;
  };
  // The match has to be exact in both directions: the archive with "Resource/d" holds every
  // resource of the manifest unchanged and is still not current.
  const Case cases[] = {
      {"BVR2 holding exactly the resources", bvr2, true},
      {"legacy holding exactly the resources", test::legacyArchive("1.9", resources), true},
      // The bytes changed, the stored CRC-32 did not: its digest is not trusted.
      {"BVR2 with damaged data", test::flipByte(bvr2, bvr2.size() - 2), false},
      {"BVR2 with one entry more",
       test::bvr2Archive({stored[0], stored[1], {"Resource/d", "delta"}}), false},
      {"not an archive", "garbage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The game program from SetUp stays in place and matches, so the archive alone decides each
    // case.
    test::writeFile(dir_ / "Lumenfall.RES", c.Archive);
    Result<bool> proceed = gate(false);
    ASSERT_TRUE(proceed) << proceed.error().text();
    UIState s = snapshot();
    EXPECT_EQ(s.Ready, c.Current);
    EXPECT_EQ(s.GameUpdate, !c.Current);
    if (c.Current) {
      EXPECT_EQ(s.LocalVersion, "2.0");
    }
  }

  // An installing check is not compared here at all.
  test::writeFile(dir_ / "Lumenfall.RES", "garbage");
  // The reset brings back the initial text, which the last check has replaced; finding it again
  // afterwards shows that the gate left the status alone.
  resetStatus(initialStatus("test", StatusClock::now()));
  Result<bool> install = gate(true);
  ASSERT_TRUE(install);
  EXPECT_TRUE(*install);
  EXPECT_EQ(snapshot().Status, "Verbindung wird vorbereitet …");
}

}  // namespace
}  // namespace lum
