// What the installation lock tells a Windows player: the folder with backslashes and what
// to do. (Under Wine no folder refuses this user's writes, so only the texts can be
// checked here; the programs' answers are checked on Linux.)
#include "launcher/status/installation_lock.h"

#include <gtest/gtest.h>

#include "tests/support/portable.h"

namespace lum {
namespace {

TEST(InstallationLockTextsTest, TheFolderIsSpelledAsWindowsDoes) {
  if (!test::kWindows) GTEST_SKIP() << "the Windows build spells folders with backslashes";
  EXPECT_EQ(installationNotWritable("C:/Program Files/Lumenfall").text(),
            "Kein Schreibrecht im Spielordner C:\\Program Files\\Lumenfall. Lumenfall mit dem "
            "Setup „Nur für mich“ installieren oder das Setup mit „Für alle Benutzer dieses "
            "Computers“ ausführen.");
}

}  // namespace
}  // namespace lum
