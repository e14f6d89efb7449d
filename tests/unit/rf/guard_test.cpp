/*
 * Runs rfManifestMatchesInstallation against temporary folders holding different mixes of
 * Lumenfall.RES and Lumenfall.RFI. A manifest without archives has to be refused once something
 * stands at the RFI name, whether or not a RES lies beside it; a manifest with archives passes in
 * either kind of folder. The table works on the real file system, and a last step after it injects
 * a failing status query through FaultFileSystem.
 */
#include "launcher/rf/guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fake/fault_file_system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using platform::fake::FaultFileSystem;
using platform::fake::OpKind;
using platform::fake::Operation;
using platform::fake::Verdict;

TEST(DowngradeGuard, AnInstalledSetIsNeverReplacedByASingleArchive) {
  if (!lum::test::makesSymbolicLinks()) GTEST_SKIP() << lum::test::kNoSymbolicLinks;
  const std::string kRefusal =
      "Servermanifest enthaelt keinen RF-Satz; automatische Rueckstufung wird verweigert";
  // What stands at the Lumenfall.RFI name. The dangling link tells a query of the entry itself
  // from one that follows it: following would find nothing and take the folder for one without a
  // set.
  enum class Catalog { None, File, Folder, DanglingLink };
  struct Case {
    std::string name;
    Catalog catalog;
    bool singleArchiveToo;  // "Lumenfall.RES" present as well
    bool setManifest;       // the manifest lists archives
    bool refused;
  };
  const std::vector<Case> cases = {
      {"single installation", Catalog::None, true, false, false},
      {"empty folder", Catalog::None, false, false, false},
      {"set installation", Catalog::File, false, false, true},
      {"set installation with a stale RES", Catalog::File, true, false, true},
      {"catalog is a folder", Catalog::Folder, false, false, true},
      {"catalog is a dangling link", Catalog::DanglingLink, false, false, true},
      {"set manifest on a set", Catalog::File, false, true, false},
      {"set manifest on a single installation", Catalog::None, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir install;
    if (c.singleArchiveToo) test::writeFile(install / "Lumenfall.RES", "res");
    switch (c.catalog) {
      case Catalog::None: break;
      case Catalog::File: test::writeFile(install / "Lumenfall.RFI", "LFRF1\n"); break;
      case Catalog::Folder: ASSERT_EQ(lum::test::createFolder((install / "Lumenfall.RFI")), 0); break;
      case Catalog::DanglingLink:
        ASSERT_EQ(lum::test::createSymlink("nowhere", (install / "Lumenfall.RFI")), 0);
        break;
    }
    Manifest manifest;
    // One entry makes this a set manifest; no such archive file is put into the folder.
    if (c.setManifest) manifest.Archives.push_back(RFArchive{1, "base", 44, std::string(64, 'a'), true});
    Result<void> verdict =
        rfManifestMatchesInstallation(platform::realFileSystem(), install.path(), manifest);
    if (c.refused) {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error().text(), kRefusal);
    } else {
      EXPECT_TRUE(verdict.has_value()) << verdict.error().text();
    }
  }

  // A status query that fails for another reason than "does not exist" is passed on.
  test::TempDir install;
  FaultFileSystem fs(platform::realFileSystem());
  // The folder is empty and so is the manifest, which the "empty folder" row accepts, so the error
  // below can come only from this rule.
  fs.addRule([](const Operation& op) { return op.Kind == OpKind::StatNoFollow; },
             Verdict::fail(lum::test::code::accessDenied()));
  Result<void> denied = rfManifestMatchesInstallation(fs, install.path(), Manifest{});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().text(), "lstat " + install / "Lumenfall.RFI" + std::string(": ") + lum::test::systemText(lum::test::code::accessDenied()));
  EXPECT_TRUE(isAccessDenied(denied.error()));
}

}  // namespace
}  // namespace lum
