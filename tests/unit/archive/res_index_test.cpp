/*
 * Tests the entry point for reading archive indexes, which picks the legacy or the BVR2 reader by
 * the first eight bytes, and covers the legacy format in depth. Archives are assembled in memory,
 * changed at known field positions, written to a temporary file and read back. Most checks compare
 * the complete error text, so a rule that fires too early or too late is noticed as well. The file
 * hashing function is tested at the end, including how far it reports to have come when a read
 * fails.
 */
#include "launcher/archive/res_index.h"

#include <gtest/gtest.h>

#include "launcher/archive/bvr2.h"
#include "tests/support/error_text.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/archive/faulty_files.h"
#include "tests/unit/archive/fixtures.h"

namespace lum {
namespace {

using test::Bytes;
using test::Resource;
using test::errorText;

// Holds the temporary directory and two ways in: read() with format detection, and readLegacy()
// without it.
class ResIndexTest : public ::testing::Test {
 protected:
  Result<RESIndex> read(const Bytes& bytes) {
    test::writeFile(dir_ / "archive", bytes);
    return readRESIndex(platform::realFileSystem(), dir_ / "archive");
  }
  // The legacy reader on its own, for what format detection would not let through.
  Result<RESIndex> readLegacy(const Bytes& bytes) {
    test::writeFile(dir_ / "archive", bytes);
    auto file = platform::realFileSystem().open(dir_ / "archive", platform::OpenMode::Read);
    EXPECT_TRUE(file.has_value());
    return readLegacyRESIndex(**file);
  }
  std::string path(const std::string& name) { return dir_ / name; }

  test::TempDir dir_;
};

// The same text covers two situations: a file that really ends, and a legacy record that runs past
// the declared index size while the file goes on.
const std::string kEnd = "unexpected end of data";

TEST_F(ResIndexTest, FormatIsDetectedByMagic) {
  // The length is given because the magic ends in a zero byte; without it the string would stop
  // after seven bytes.
  const Bytes bvrMagic("BVR2\r\n\x1a\0", 8);
  // The wrong magics are padded to 64 and 47 bytes, enough for the matching header, so they are
  // refused for their content and not for their length.
  struct Case { Bytes bytes; std::string format, error; } cases[] = {
      {"", "", "RES-Header: " + kEnd},
      {"LFRES00", "", "RES-Header: " + kEnd},
      // The magic alone reaches the legacy reader, which needs its whole header.
      {"LFRES001", "", "RES-Header: " + kEnd},
      {"lfres001" + Bytes(56, '\0'), "", "unbekanntes Lumenfall.RES-Format"},
      {"BVR1\r\n\x1a" + Bytes(40, '\0'), "", "unbekanntes Lumenfall.RES-Format"},
      {bvrMagic, "", "truncated BVR2 header"},
      {test::legacyArchive("1.0", {}), "LFRES001", ""},
      {test::bvr2Archive({}), "BVR2", ""},
  };
  for (const Case& c : cases) {
    Result<RESIndex> r = read(c.bytes);
    EXPECT_EQ(errorText(r), c.error) << testing::PrintToString(c.bytes);
    if (r) {
      EXPECT_EQ(r->Format, c.format);
    }
  }
  // A failed open keeps its not-found code and gets no "RES-Header: " prefix, so callers can tell
  // a missing archive from a damaged one.
  Result<RESIndex> missing = readRESIndex(platform::realFileSystem(), path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "open " + path("missing") + ": " + test::systemText(test::code::notFound()));
}

TEST_F(ResIndexTest, LegacyIndexIsReadCompletely) {
  // Paths that differ only in letter case are different resources.
  const std::vector<Resource> resources = {
      {"textures/Stone.png", "stone"}, {"textures/stone.png", "STONE!"}, {"empty", ""}};
  const std::string manifestSHA(32, '\x42');
  Result<RESIndex> r = read(test::legacyArchive("1.4.2-beta", resources, manifestSHA));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Format, "LFRES001");
  EXPECT_EQ(r->GameVersion, "1.4.2-beta");
  EXPECT_EQ(std::string(r->ManifestSHA.begin(), r->ManifestSHA.end()), manifestSHA);
  EXPECT_EQ(r->Order,
            (std::vector<std::string>{"textures/Stone.png", "textures/stone.png", "empty"}));
  ASSERT_EQ(r->Entries.size(), 3u);
  // Gives 271: a 64-byte header, 10 bytes of version text, and records of 52 bytes plus path. The
  // 52 are 4 for the path length, 8 each for offset and size, and 32 for the SHA-256.
  const uint64_t dataStart = 64 + 10 + (52 + 18) * 2 + (52 + 5);
  const struct { std::string path; int64_t offset, size; } want[] = {
      {"textures/Stone.png", int64_t(dataStart), 5},
      {"textures/stone.png", int64_t(dataStart + 5), 6},
      {"empty", int64_t(dataStart + 11), 0},
  };
  for (size_t i = 0; i < 3; ++i) {
    const RESEntry& e = r->Entries.at(want[i].path);
    EXPECT_EQ(e.Path, want[i].path);
    EXPECT_EQ(e.StoredPath, want[i].path);
    EXPECT_EQ(e.Offset, want[i].offset);
    EXPECT_EQ(e.Size, want[i].size);
    EXPECT_TRUE(e.HasSHA256);
    EXPECT_EQ(std::string(e.SHA256.begin(), e.SHA256.end()), test::sha256Bytes(resources[i].Data));
    // Legacy records store a SHA-256 and no CRC-32, so this field stays 0, the reverse of a BVR2
    // entry.
    EXPECT_EQ(e.CRC32, 0u);
  }
}

TEST_F(ResIndexTest, LegacyHeaderAndRecordsAreChecked) {
  const std::string version = "2.0";
  const std::vector<Resource> two = {{"textures/stone.png", "stone"}, {"a.txt", "abc"}};
  const Bytes base = test::legacyArchive(version, two);
  // The records start at 67 and 137, the index ends at 194 and the file at 202. The second
  // resource occupies bytes 199 to 201, which is what the extent cases below build on.
  const size_t rec0 = test::legacyRecordAt(version, two, 0);
  const size_t rec1 = test::legacyRecordAt(version, two, 1);
  const size_t rec1Offset = rec1 + 4 + 5;  // after PathLen and "a.txt"
  const size_t rec1Size = rec1Offset + 8;
  const uint64_t fileSize = base.size();
  // Ends with the last byte of the second record, so removing one more byte cuts the index itself
  // and not just the data.
  const Bytes indexOnly = base.substr(0, rec1 + 52 + 5);

  // Plausibility limits: each at its bound passes (and the file then turns out too
  // short), one more is implausible.
  auto header = [](uint32_t count, uint64_t indexSize, uint32_t versionLen) {
    // Appends as much version text as it declares, so that the reader gets past the version. In
    // the "limits" case the missing 512 MiB index is then what fails.
    Bytes b = test::legacyArchive("", {});
    b = test::putU32(b, test::kLegacyCount, count);
    b = test::putU64(b, test::kLegacyIndexSize, indexSize);
    b = test::putU32(b, test::kLegacyVersionLen, versionLen);
    return b + Bytes(versionLen, 'v');
  };
  const std::string cut = "Legacy-Lumenfall.RES-Index ist abgeschnitten";
  const std::string implausible = "Legacy-Lumenfall.RES-Header ist unplausibel";
  const std::string outsideFile = "Legacy-RES-Dateneintrag liegt außerhalb der Datei";
  const std::string badLength = "ungültige Pfadlänge im Legacy-RES";

  auto withPath = [&](const std::string& p) {
    // The first record stays valid and fixed, which also makes the duplicate case work: passing
    // its path again collides with it.
    return test::legacyArchive(version, {{"textures/stone.png", "stone"}, {p, "abc"}});
  };
  // For the second resource 199 + 3 = 202 ends exactly at the end of the file, and a size of 4 is
  // one too many. The huge values aim at overflow: offset 2^64 - 2 plus 3 wraps to 1, and 199 plus
  // size 2^64 - 1 wraps to 198, both of which would seem to lie inside the file. The "quoted" case
  // fixes how a path appears in messages: control and invalid bytes as escapes, valid UTF-8
  // unchanged.
  struct Case { std::string name; Bytes bytes; std::string error; } cases[] = {
      {"valid", base, ""},
      {"format 2", test::putU32(base, 8, 2), "unbekanntes Legacy-Lumenfall.RES-Format"},
      {"limits", header(1'000'000, 536'870'912, 4096), cut},
      {"count+1", header(1'000'001, 0, 0), implausible},
      {"indexSize+1", header(0, 536'870'913, 0), implausible},
      {"versionLen+1", header(0, 0, 4097), implausible},
      {"version cut", base.substr(0, 64 + 2), kEnd},
      {"index cut", indexOnly.substr(0, indexOnly.size() - 1), cut},
      {"count 0", test::putU32(base, test::kLegacyCount, 0), ""},
      {"count 0, index fits", test::putU32(test::putU64(base, test::kLegacyIndexSize,
                                                         fileSize - 64 - 3),
                                           test::kLegacyCount, 0), ""},
      // Bytes of the index region after the last record are not looked at.
      {"trailing index bytes", test::putU32(base, test::kLegacyCount, 1), ""},
      // The reader stops at IndexSize even though the file goes on.
      {"count beyond index", test::putU32(base, test::kLegacyCount, 3), kEnd},
      {"index too small", test::putU64(base, test::kLegacyIndexSize,
                                       (52 + 18) + (52 + 5) - 1), kEnd},
      {"path length 0", test::putU32(base, rec0, 0), badLength},
      {"path length 1 MiB + 1", test::putU32(base, rec0, 1'048'577), badLength},
      // A path length that passes but runs past the index region.
      {"path length 1 MiB", test::putU32(base, rec0, 1'048'576), kEnd},
      {"backslash", withPath("a\\b"), "Legacy-RES-Pfad \"a\\\\b\": ungültiger Resource-Pfad"},
      {"dot dot", withPath("../a"),
       "Legacy-RES-Pfad \"../a\": Resource-Pfad enthält unsichere Segmente"},
      {"quoted", withPath("C:\x01\xff\"ü\t"),
       "Legacy-RES-Pfad \"C:\\x01\\xff\\\"ü\\t\": absolute/unsichere Resource-Pfade sind "
       "nicht erlaubt"},
      {"ends at end of file", test::putU64(base, rec1Size, 3), ""},
      {"one byte further", test::putU64(base, rec1Size, 4), outsideFile},
      {"offset past end", test::putU64(base, rec1Offset, fileSize + 1), outsideFile},
      {"offset at end, size 0", test::putU64(test::putU64(base, rec1Size, 0), rec1Offset,
                                             fileSize), ""},
      {"offset near 2^64", test::putU64(base, rec1Offset, ~uint64_t{0} - 1), outsideFile},
      {"size near 2^64", test::putU64(base, rec1Size, ~uint64_t{0}), outsideFile},
      {"duplicate", withPath("textures/stone.png"), "doppelter Pfad im Legacy-RES"},
  };
  for (const Case& c : cases) {
    Result<RESIndex> r = read(c.bytes);
    EXPECT_EQ(errorText(r), c.error) << c.name;
  }
  // The magic is checked again by the reader itself.
  EXPECT_EQ(errorText(readLegacy(test::flipByte(base, 3))),
            "unbekanntes Legacy-Lumenfall.RES-Format");
}

TEST_F(ResIndexTest, LegacyCountZeroGivesEmptyIndexWithVersion) {
  // The record and data of "a" are still in the file, yet a count of 0 must yield no entries while
  // the version is read as usual.
  Result<RESIndex> r = read(test::putU32(test::legacyArchive("0.9", {{"a", "x"}}),
                                         test::kLegacyCount, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GameVersion, "0.9");
  EXPECT_TRUE(r->Entries.empty());
  EXPECT_TRUE(r->Order.empty());
}

TEST_F(ResIndexTest, ReadErrorsPassThroughUnchanged) {
  const Bytes base = test::legacyArchive("2.0", {{"a.txt", "abc"}});
  test::writeFile(path("archive"), base);
  // The header is 64 bytes and the version text ends at 67, so each limit lets the earlier parts
  // through and fails the next one. A failure in the header gets the "RES-Header: " prefix, later
  // ones do not.
  struct Case { uint64_t failFrom; std::string error; } cases[] = {
      {0, "RES-Header: read " + path("archive") + ": " + test::systemText(test::code::ioError())},
      {64, "read " + path("archive") + ": " + test::systemText(test::code::ioError())},   // version text
      {70, "read " + path("archive") + ": " + test::systemText(test::code::ioError())},   // index
  };
  for (const Case& c : cases) {
    test::FaultyFileSystem fs;
    fs.FailRead = test::from(c.failFrom);
    EXPECT_EQ(errorText(readRESIndex(fs, path("archive"))), c.error) << c.failFrom;
  }
}

TEST_F(ResIndexTest, HashFileStreamsTheWholeFile) {
  std::string big(3 * 1024 * 1024 + 5, '\0');
  // i * 7 alone would repeat every 256 bytes. Adding i / 4096 shifts the values by one from each
  // 4096-byte block to the next, so a neighbouring block read twice would change the hash.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  struct Case { std::string content; } cases[] = {{""}, {"abc"}, {big}};
  for (const Case& c : cases) {
    test::writeFile(path("f"), c.content);
    Result<FileHash> h = hashFile(platform::realFileSystem(), path("f"));
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->Hex, hexLower(sha256Of(test::asBytes(c.content))));
    EXPECT_EQ(h->Size, static_cast<int64_t>(c.content.size()));
  }
  // Uses a second file because "f" must keep the large content for the read error below.
  test::writeFile(path("e"), "");
  // A literal digest checks the result without sha256Of, which supplies the expected values in the
  // loop above.
  EXPECT_EQ(hashFile(platform::realFileSystem(), path("e"))->Hex,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  EXPECT_TRUE(isNotFound(hashFile(platform::realFileSystem(), path("missing")).error()));

  // A read error reports how far the hash got.
  test::FaultyFileSystem fs;
  // The byte at 2 MiB is still readable, the one after it is not, so a read that starts at 2 MiB
  // and is longer than one byte fails as a whole.
  fs.FailRead = test::from(2 * 1024 * 1024 + 1);
  // Starts at a value that is no valid count, so the check below shows that hashFile sets it on
  // failure too.
  int64_t count = -1;
  Result<FileHash> failed = hashFile(fs, path("f"), &count);
  EXPECT_EQ(errorText(failed), "read " + path("f") + ": " + test::systemText(test::code::ioError()));
  // Counts the bytes of completed reads; the single readable byte after 2 MiB is not included.
  EXPECT_EQ(count, 2 * 1024 * 1024);
}

}  // namespace
}  // namespace lum
