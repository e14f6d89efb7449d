/*
 * Runs validateManifest on manifests that start out valid and have a field or a few changed, and
 * compares the resulting error text with the exact message expected. singleArchive() builds a
 * manifest without archive descriptors, and archiveSet() extends that same manifest with them.
 * Each table row names a builder, a change and the wanted text, and one loop builds a new manifest
 * per row, so no row sees another's changes. Rows that break several rules at once pin the order
 * of the checks, because the message of the earlier rule has to win. A second test looks at the
 * error object itself and the cause it carries.
 */
#include "launcher/manifest/validate.h"

#include <gtest/gtest.h>

#include <limits>

#include <functional>
#include <string>

#include "tests/support/error_text.h"

namespace lum {
namespace {

// Sixty-four lower-case hex digits satisfy both hash rules tested below: the strict one for
// archives, which refuses capitals and blanks, and the looser one for the launcher and resources.
const std::string kHash(64, 'a');

// Fills in an entry that passes the size and hash rules, so a test has to spell out just the two
// names. Callers pass a size where the default of 10 does not suit them.
ManifestFile file(std::string path, std::string remote, int64_t size = 10) {
  ManifestFile f;
  f.Path = std::move(path);
  f.Remote = std::move(remote);
  f.Size = size;
  f.SHA256 = kHash;
  return f;
}

// A valid single-archive manifest with a launcher entry and three resources.
Manifest singleArchive() {
  Manifest m;
  m.Format = 1;
  m.GameVersion = "2.4.1";
  // The empty Path is accepted for the executable, although the same value in a resource is
  // refused with "ungültiger Resource-Pfad".
  m.EXE = file("", "Lumenfall.exe");
  // The second resource has size 0 on purpose: an empty resource is valid, while size 0 is an
  // error for the executable and the launcher. Tests address these entries by index, so their
  // order matters to the positions in the expected messages.
  m.Resources = {file("textures/stone.png", "files/stone.bin"),
                 file("sounds/rain.ogg", "files/rain.bin", 0),
                 file("maps/north.map", "files/north.bin")};
  LauncherRelease launcher;
  launcher.Version = "1.0.13";
  launcher.Remote = "LUM.exe";
  launcher.Size = 1000;
  launcher.SHA256 = kHash;
  m.Launcher = launcher;
  return m;
}

// The same release as an archive set: two active archives and one inactive.
Manifest archiveSet() {
  // Starting from the other builder keeps the launcher, executable and resource names the same, so
  // a row that differs between the two bases differs through its archive data.
  Manifest m = singleArchive();
  m.ResourceFormat = 1;
  // Size 44 is the smallest that passes, as the row with 43 shows. The third archive is well
  // formed but inactive, which lets a row point a resource at it and expect the same refusal as
  // for an unknown number.
  m.Archives = {{1, "rf1", 44, kHash, true}, {2, "rf2", 5000, kHash, true},
                {3, "old", 5000, kHash, false}};
  for (size_t i = 0; i < m.Resources.size(); ++i) {
    // The first resource goes to archive 1 and the others to archive 2. Nothing refers to the
    // inactive archive 3, otherwise the unchanged set would already be invalid.
    m.Resources[i].Archive = i == 0 ? 1 : 2;
    // Gives "data/0", "data/1" and "data/2": relative names with forward slashes and no "."
    // component, since the rows below show that a backslash, a "." component or an empty name is
    // refused.
    m.Resources[i].Physical = "data/" + std::to_string(i);
  }
  return m;
}

using test::errorText;

// One row of the table. The name is printed when the row fails, so it should identify the row by
// itself.
struct Case {
  const char* name;
  // A function and not a finished manifest, so that each row changes its own copy.
  std::function<Manifest()> base;
  std::function<void(Manifest&)> change;
  std::string want;  // empty: valid
};

// Every rule with its message, and the order in which they are checked.
TEST(ValidateTest, RulesAndMessagesInOrder) {
  // Wanted whenever a resource format is set and the archive list is empty, even for format 2.
  // With archives present, a format other than 1 gives the next message instead.
  const std::string noDescriptors = "RF manifest has no archive descriptors";
  const std::string unsupported = "unsupported RF resource format";
  // One text covers the number, folder, size and hash of a descriptor, so these rows cannot tell
  // which of the four was refused. Each therefore breaks a single descriptor field.
  const std::string badArchive = "invalid RF archive descriptor";
  // Also the answer to a bad physical name, not just to an archive that is absent, unknown or
  // inactive.
  const std::string missingArchive = "resource references missing RF archive";
  const std::string badLauncher = "Ungültige Launcher-Metadaten";
  // Appears bare for the launcher, but behind a prefix such as "resources[2].sha256: " for a
  // resource.
  const std::string badHashLength = "SHA-256 muss 64 Hex-Zeichen haben";
  // A row with one change tests a rule; a row with more tests precedence. For example, "set
  // without archives" also sets format 2 and launcher size 0, yet wants the descriptor message.
  // When adding a rule, add a row that combines it with its neighbour, or its place in the order
  // stays untested.
  const Case cases[] = {
      {"single archive", singleArchive, [](Manifest&) {}, ""},
      {"archive set", archiveSet, [](Manifest&) {}, ""},
      {"no launcher", singleArchive, [](Manifest& m) { m.Launcher.reset(); }, ""},
      {"no resources", singleArchive, [](Manifest& m) { m.Resources.clear(); }, ""},

      // The archive-set checks come first, before format and everything else.
      {"set without archives", singleArchive,
       [](Manifest& m) { m.ResourceFormat = 1; m.Format = 2; m.Launcher->Size = 0; }, noDescriptors},
      {"format 2 without archives", singleArchive, [](Manifest& m) { m.ResourceFormat = 2; },
       noDescriptors},
      {"archives with format 0", archiveSet, [](Manifest& m) { m.ResourceFormat = 0; }, unsupported},
      {"archives with format 2", archiveSet, [](Manifest& m) { m.ResourceFormat = 2; }, unsupported},
      {"archive number 0", archiveSet, [](Manifest& m) { m.Archives[1].Number = 0; }, badArchive},
      {"archive number twice", archiveSet, [](Manifest& m) { m.Archives[2].Number = 1; }, badArchive},
      {"folder with slash", archiveSet, [](Manifest& m) { m.Archives[0].Folder = "a/b"; }, badArchive},
      {"folder trailing slash", archiveSet, [](Manifest& m) { m.Archives[0].Folder = "a/"; }, badArchive},
      {"folder ..", archiveSet, [](Manifest& m) { m.Archives[0].Folder = ".."; }, badArchive},
      {"folder empty", archiveSet, [](Manifest& m) { m.Archives[0].Folder = ""; }, badArchive},
      {"folder drive", archiveSet, [](Manifest& m) { m.Archives[0].Folder = "C:x"; }, badArchive},
      {"archive size 43", archiveSet, [](Manifest& m) { m.Archives[0].Size = 43; }, badArchive},
      {"archive hash upper case", archiveSet,
       [](Manifest& m) { m.Archives[0].SHA256 = std::string(64, 'A'); }, badArchive},
      {"archive hash with blank", archiveSet,
       [](Manifest& m) { m.Archives[0].SHA256 = " " + std::string(63, 'a'); }, badArchive},
      {"bad archive before bad launcher", archiveSet,
       [](Manifest& m) { m.Archives[0].Size = 0; m.Launcher->Version = ""; }, badArchive},
      {"resource without archive", archiveSet, [](Manifest& m) { m.Resources[2].Archive = 0; },
       missingArchive},
      {"resource in unknown archive", archiveSet, [](Manifest& m) { m.Resources[2].Archive = 9; },
       missingArchive},
      {"resource in inactive archive", archiveSet, [](Manifest& m) { m.Resources[1].Archive = 3; },
       missingArchive},
      {"physical with backslash", archiveSet,
       [](Manifest& m) { m.Resources[0].Physical = "data\\0"; }, missingArchive},
      {"physical with . component", archiveSet,
       [](Manifest& m) { m.Resources[0].Physical = "data/./0"; }, missingArchive},
      {"physical empty", archiveSet, [](Manifest& m) { m.Resources[0].Physical = ""; }, missingArchive},
      {"missing archive of a later resource before an earlier bad path", archiveSet,
       [](Manifest& m) { m.Resources[0].Path = "/abs"; m.Resources[2].Archive = 3; }, missingArchive},
      {"missing archive before format and exe", archiveSet,
       [](Manifest& m) { m.Format = 2; m.EXE.Size = 0; m.Resources[2].Archive = 0; }, missingArchive},
      {"format before a bad resource in a set", archiveSet,
       [](Manifest& m) { m.Format = 2; m.Resources[0].Path = "/abs"; }, "nicht unterstütztes Manifest-Format 2"},
      {"crc32 0 is no rule", archiveSet, [](Manifest& m) { m.Resources[0].CRC32 = 0; }, ""},

      // The launcher entry, still before the format.
      {"launcher 256 MiB", singleArchive, [](Manifest& m) { m.Launcher->Size = 268435456; }, ""},
      {"launcher 256 MiB + 1", singleArchive, [](Manifest& m) { m.Launcher->Size = 268435457; },
       badLauncher},
      {"launcher size 0", singleArchive, [](Manifest& m) { m.Launcher->Size = 0; }, badLauncher},
      {"launcher version empty", singleArchive,
       [](Manifest& m) { m.Launcher->Version = ""; m.Format = 2; }, badLauncher},
      {"launcher version blank", singleArchive, [](Manifest& m) { m.Launcher->Version = " "; }, ""},
      {"launcher file", singleArchive, [](Manifest& m) { m.Launcher->Remote = "/LUM.exe"; },
       "ungültiger Server-Pfad"},
      {"launcher hash", singleArchive, [](Manifest& m) { m.Launcher->SHA256 = "abc"; }, badHashLength},
      {"launcher hash upper case", singleArchive,
       [](Manifest& m) { m.Launcher->SHA256 = " " + std::string(64, 'F') + "\n"; }, ""},

      {"format 2", singleArchive, [](Manifest& m) { m.Format = 2; }, "nicht unterstütztes Manifest-Format 2"},
      {"format 0", singleArchive, [](Manifest& m) { m.Format = 0; m.GameVersion = ""; },
       "nicht unterstütztes Manifest-Format 0"},
      {"format -1", singleArchive, [](Manifest& m) { m.Format = -1; }, "nicht unterstütztes Manifest-Format -1"},
      {"game version blank", singleArchive, [](Manifest& m) { m.GameVersion = " \t\n"; }, "gameVersion fehlt"},
      {"game version ideographic space", singleArchive,
       [](Manifest& m) { m.GameVersion = "\u3000"; }, "gameVersion fehlt"},

      {"exe file empty", singleArchive, [](Manifest& m) { m.EXE.Remote = ""; m.EXE.Size = 0; },
       "exe.file: ungültiger Server-Pfad"},
      {"exe file unsafe", singleArchive, [](Manifest& m) { m.EXE.Remote = "bin/../x.exe"; },
       "exe.file: Server-Pfad enthält unsichere Segmente"},
      {"exe size 0", singleArchive, [](Manifest& m) { m.EXE.Size = 0; m.EXE.SHA256 = ""; },
       "exe.size ist ungültig"},
      {"exe hash", singleArchive, [](Manifest& m) { m.EXE.SHA256 = std::string(63, 'a') + "g"; },
       "exe.sha256: ungültiger SHA-256"},

      // Resources: the position counts from 0; within one resource the rules run in order.
      {"resource path", singleArchive, [](Manifest& m) { m.Resources[1].Path = "a//b"; m.Resources[1].Remote = ""; },
       "resources[1].path: Resource-Pfad enthält unsichere Segmente"},
      {"resource path absolute", singleArchive, [](Manifest& m) { m.Resources[2].Path = "C:x"; },
       "resources[2].path: absolute/unsichere Resource-Pfade sind nicht erlaubt"},
      {"resource path empty", singleArchive, [](Manifest& m) { m.Resources[0].Path = ""; },
       "resources[0].path: ungültiger Resource-Pfad"},
      {"duplicate path", singleArchive, [](Manifest& m) {
         // The two spellings differ in case alone, and the message quotes the later resource's
         // spelling, not the first one's.
         m.Resources[0].Path = "Textures/Stone.png";
         m.Resources[2].Path = "textures/stone.png";
       }, "doppelter Resource-Pfad: textures/stone.png"},
      {"duplicate path, dotted capital I", singleArchive, [](Manifest& m) {
         m.Resources[0].Path = "i.png";
         m.Resources[1].Path = "\u0130.png";
       }, "doppelter Resource-Pfad: \u0130.png"},
      {"duplicate path, sigma", singleArchive, [](Manifest& m) {
         // Capital and small sigma are two code points for one letter and must collide as well.
         m.Resources[0].Path = "\u03a3\u03a3";
         m.Resources[1].Path = "\u03c3\u03c3";
       }, "doppelter Resource-Pfad: \u03c3\u03c3"},
      {"sharp s is not ss", singleArchive, [](Manifest& m) {
         // The counterpart to the rows above: a comparison that expanded one letter into two would
         // make these paths equal and refuse a valid manifest.
         m.Resources[0].Path = "stra\u00dfe";
         m.Resources[1].Path = "strasse";
       }, ""},
      {"duplicate path before bad file", singleArchive, [](Manifest& m) {
         // The third resource keeps its path "maps/north.map", which now matches the second one.
         // Its empty server path is wrong too, but the duplicate is reported first.
         m.Resources[1].Path = "Maps/North.map";
         m.Resources[2].Remote = "";
       }, "doppelter Resource-Pfad: maps/north.map"},
      {"resource file", singleArchive, [](Manifest& m) { m.Resources[1].Remote = "/x"; m.Resources[1].Size = -1; },
       "resources[1].file: ungültiger Server-Pfad"},
      {"resource file with scheme", singleArchive, [](Manifest& m) { m.Resources[1].Remote = "https://x/y"; },
       "resources[1].file: ungültiger Server-Pfad"},
      {"resource size -1", singleArchive, [](Manifest& m) { m.Resources[1].Size = -1; m.Resources[1].SHA256 = ""; },
       "resources[1].size ist ungültig"},
      {"resource hash", singleArchive, [](Manifest& m) { m.Resources[2].SHA256 = std::string(65, 'a'); },
       "resources[2].sha256: SHA-256 muss 64 Hex-Zeichen haben"},
      // Each size fits in 64 bits, their sum does not.
      {"sizes beyond 64 bits together", singleArchive,
       [](Manifest& m) {
         // The maximum is 2^63 - 1, so half of it plus one is 2^62. The first resource's 10 bytes
         // plus one such size still fit; adding the second passes 2^63 - 1, so the total has to be
         // checked without letting the signed sum overflow.
         m.Resources[1].Size = std::numeric_limits<int64_t>::max() / 2 + 1;
         m.Resources[2].Size = std::numeric_limits<int64_t>::max() / 2 + 1;
       },
       "resources: Gesamtgröße ist ungültig"},
      {"resource hash upper case", singleArchive,
       [](Manifest& m) { m.Resources[2].SHA256 = "\t" + std::string(64, 'B') + " "; }, ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run lists every row that fails.
  for (const Case& c : cases) {
    Manifest m = c.base();
    c.change(m);
    // A row for a valid manifest wants the empty string, so errorText has to give that for a
    // result without an error.
    EXPECT_EQ(errorText(validateManifest(m)), c.want) << c.name;
  }
}

// The inner rule's error stays attached as the cause of a wrapped message.
TEST(ValidateTest, WrappedMessagesKeepTheirCause) {
  Manifest m = singleArchive();
  // Three characters break the length rule, and "x" is not a hex digit either; the length message
  // is the one expected.
  m.Resources[2].SHA256 = "xyz";
  Result<void> r = validateManifest(m);
  // Stops the test here if validation succeeded, because reading error() from a result that holds
  // no error is undefined.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "resources[2].sha256: SHA-256 muss 64 Hex-Zeichen haben");
  // The cause is dereferenced next, so a missing one has to end the test and not crash it.
  ASSERT_NE(r.error().cause(), nullptr);
  // The cause has the bare text without the "resources[2].sha256: " prefix, which shows that the
  // position is added around the inner error and not written into it.
  EXPECT_EQ(r.error().cause()->text(), "SHA-256 muss 64 Hex-Zeichen haben");
}

}  // namespace
}  // namespace lum
