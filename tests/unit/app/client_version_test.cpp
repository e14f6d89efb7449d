/*
 * Reads the installed game's version out of its program file: the characters that follow a marker,
 * up to the first one that cannot belong to a version. The table writes each content as
 * Lumenfall.exe into a fresh folder, and fixed German texts take the version's place when none can
 * be read. The last step goes through the process-wide status instead of a return value.
 */
#include "launcher/app/client_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "launcher/status/ui_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

const std::string kMarker = "LUMENFALL_CLIENT_VERSION=";

TEST(ClientVersionTest, MarkerTable) {
  const std::string pad(70000, 'x');  // pushes the marker across the first 64 KiB read
  // The length 10 keeps the NUL and "rest" in the string. In the straddling case the 25-byte
  // marker starts at 65526, so its first 10 bytes lie before the 64 KiB boundary.
  struct Case { std::string name, content, want; } cases[] = {
      {"nul ends", "MZ..." + kMarker + std::string("1.2.3\0rest", 10), "1.2.3"},
      {"space ends", kMarker + "V2 tail", "V2"},
      {"lower-case v is no version char", kMarker + "2.0v", "2.0"},
      {"empty version skipped", kMarker + " " + std::string(70000, 'y') + kMarker + "3.1!",
       "3.1"},
      {"straddles two reads", std::string(65536 - 10, 'z') + kMarker + "10.4.7;", "10.4.7"},
      {"after a long prefix", pad + kMarker + "4.0.1\n", "4.0.1"},
      {"runs to the last byte", "abc" + kMarker + "1.2", "unbekannt"},
      {"no marker", pad, "unbekannt"},
      {"empty file", "", "unbekannt"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::writeFile(dir / "Lumenfall.exe", c.content);
    EXPECT_EQ(installedClientVersion(platform::realFileSystem(), dir.path()), c.want) << c.name;
  }
}

TEST(ClientVersionTest, MissingUnreadableAndTheStatusField) {
  test::TempDir dir;
  auto& fs = platform::realFileSystem();
  EXPECT_EQ(installedClientVersion(fs, dir.path()), "nicht installiert");
  ASSERT_EQ(lum::test::createFolder((dir / "Lumenfall.exe")), 0);
  // A folder opens but every read fails.
  EXPECT_EQ(installedClientVersion(fs, dir.path()), "nicht lesbar");

  test::TempDir game;
  test::writeFile(game / "Lumenfall.exe", kMarker + "7.7;");
  refreshInstalledClientVersion(fs, game.path());
  EXPECT_EQ(snapshot().ClientVersion, "7.7");
}

}  // namespace
}  // namespace lum
