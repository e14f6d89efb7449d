// The archive commands of the real `lum` program: exact output, exact error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/lum_command.h"
#include "tests/support/portable.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/archive/fixtures.h"

namespace lum {
namespace {

using test::LumRun;
using test::runLum;

// Runs `inspect` and `verify-archive` on archives built in memory and compares the exit code,
// standard output and standard error with exact texts. The fixture writes every archive to one
// fixed name in its temporary folder, so each table case overwrites the one before it just ahead
// of its own run. Exit code 0 goes with output alone, 1 with an error text, and 2 with a call that
// lacks an argument.
class ArchiveCommandTest : public ::testing::Test {
 protected:
  std::string archive(const test::Bytes& bytes) {
    test::writeFile(dir_ / "archive", bytes);
    return dir_ / "archive";
  }

  test::TempDir dir_;
};

TEST_F(ArchiveCommandTest, InspectPrintsTheIndexOrTheReadersError) {
  // Where the data begins: 64, 5 for the version text, then for each entry 52 plus the length of
  // its path (18 and 5), together 196. The first entry holds 5 bytes, so the second is expected at
  // 201.
  const size_t legacyData = 64 + 5 + (52 + 18) + (52 + 5);
  struct Case {
    std::string name;
    test::Bytes bytes;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {"legacy",
       test::legacyArchive("1.2.3", {{"textures/stone.png", "stone"}, {"a.txt", "abc"}}), 0,
       "format LFRES001\nversion 1.2.3\n"
       "textures/stone.png\t" + std::to_string(legacyData) + "\t5\t0\n"
       "a.txt\t" + std::to_string(legacyData + 5) + "\t3\t0\n",
       ""},
      {"bvr2", test::bvr2Archive({{"Resource/a.txt", "abc"}, {"Resource/b", ""}}), 0,
       "format BVR2\na.txt\t124\t3\t891568578\nb\t127\t0\t0\n", ""},
      {"empty bvr2", test::bvr2Archive({}), 0, "format BVR2\n", ""},
      {"damaged", test::shorten(test::bvr2Archive({}), 1), 1, "", "truncated BVR2 header\n"},
      {"unknown", "not an archive", 1, "", "unbekanntes Lumenfall.RES-Format\n"},
  };
  // The BVR2 names are printed without their stored `Resource/` prefix, and an entry without bytes
  // still gets its line, with CRC-32 0. A refused archive must leave standard output empty,
  // without even a format line.
  for (const Case& c : cases) {
    LumRun r = runLum({"inspect", archive(c.bytes)});
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.Out, c.out) << c.name;
    EXPECT_EQ(r.Err, c.err) << c.name;
  }
  LumRun missing = runLum({"inspect", dir_ / "missing"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_EQ(missing.Err, "open " + dir_ / "missing" + ": " + test::systemText(test::code::notFound()) + "\n");
  EXPECT_EQ(runLum({"inspect"}).ExitCode, 2);
}

TEST_F(ArchiveCommandTest, VerifyArchiveChecksAgainstTheManifest) {
  // Describes one resource of 3 bytes with the given hash. The valid case passes with no
  // Lumenfall.exe in the folder, so the program's entry has to be well formed but is not compared
  // with a file.
  auto manifest = [](int format, const std::string& resourceSHA) {
    return "{\"format\":" + std::to_string(format) +
           ",\"gameVersion\":\"1.0\",\"exe\":{\"file\":\"Lumenfall.exe\",\"size\":1,"
           "\"sha256\":\"" + std::string(64, 'e') + "\"},\"resources\":[{\"path\":\"a.txt\","
           "\"file\":\"files/a.txt\",\"size\":3,\"sha256\":\"" + resourceSHA + "\"}]}";
  };
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const test::Bytes good = test::bvr2Archive({{"Resource/a.txt", "abc"}});
  // The refusals differ from the valid case in one respect each: `abd` is as long as `abc`, so
  // only the hash tells them apart, and the legacy archive holds the right bytes in the wrong
  // format.
  struct Case {
    std::string name;
    test::Bytes archive;
    std::string manifest;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {"valid", good, manifest(1, abc), 0, "ok\n", ""},
      {"upper-case hash", good,
       manifest(1, " BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"), 0, "ok\n",
       ""},
      {"other data", test::bvr2Archive({{"Resource/a.txt", "abd"}}), manifest(1, abc), 1, "",
       "BVR2 SHA-256 stimmt nicht: a.txt\n"},
      {"legacy archive", test::legacyArchive("1.0", {{"a.txt", "abc"}}), manifest(1, abc), 1, "",
       "erzeugtes Archiv ist nicht BVR2\n"},
      {"damaged archive", test::shorten(good, 1), manifest(1, abc), 1, "",
       "invalid BVR2 index bounds\n"},
      {"invalid manifest", good, manifest(2, abc), 1, "",
       "nicht unterstütztes Manifest-Format 2\n"},
  };
  for (const Case& c : cases) {
    test::writeFile(dir_ / "manifest.json", c.manifest);
    LumRun r = runLum({"verify-archive", archive(c.archive), dir_ / "manifest.json"});
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.Out, c.out) << c.name;
    EXPECT_EQ(r.Err, c.err) << c.name;
  }

  // A document that is not JSON, and a manifest that is not there.
  test::writeFile(dir_ / "manifest.json", "{");
  LumRun broken = runLum({"verify-archive", archive(good), dir_ / "manifest.json"});
  EXPECT_EQ(broken.ExitCode, 1);
  EXPECT_TRUE(broken.Err.starts_with("manifest.json ist ungültig: ")) << broken.Err;
  // The parser's wording after the prefix is left open, but the whole error must stay on one line.
  EXPECT_EQ(std::count(broken.Err.begin(), broken.Err.end(), '\n'), 1);
  LumRun missing = runLum({"verify-archive", archive(good), dir_ / "gone.json"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_EQ(missing.Err, "open " + dir_ / "gone.json" + ": " + test::systemText(test::code::notFound()) + "\n");
  EXPECT_EQ(runLum({"verify-archive", archive(good)}).ExitCode, 2);
}

}  // namespace
}  // namespace lum
