/*
 * Pins down the BVR2 archive format from both sides: how stored paths are normalised, which
 * indexes the reader accepts, and what layout and bytes the writer produces. The reading tests
 * build an archive with bvr2Archive, which shares no code with the writer, damage single fields
 * and compare the exact error text. The writing tests go from a Manifest through buildBVREntries
 * to writeBVR2HeaderAndIndex, called once to reserve the index and again once the CRC-32 values
 * are known. The last test joins the two sides and reads back what was written. An empty expected
 * error stands for success throughout.
 */
#include "launcher/archive/bvr2.h"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_map>

#include "launcher/archive/verify.h"
#include "launcher/base/digest.h"
#include "tests/support/error_text.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/archive/faulty_files.h"
#include "tests/unit/archive/fixtures.h"

namespace lum {
namespace {

using test::Bytes;
using test::Resource;
using test::errorText;

// Size and SHA-256 are taken from `data`, so the entry agrees with a file that holds exactly these
// bytes. Remote differs from Path on purpose: a layout that mixed up the two would show.
ManifestFile resource(const std::string& path, const std::string& data) {
  ManifestFile f;
  f.Path = path;
  f.Remote = "files/" + path;
  f.Size = static_cast<int64_t>(data.size());
  f.SHA256 = hexLower(sha256Of(test::asBytes(data)));
  return f;
}

// Gives each test its own temporary directory with one archive path in it. The tests that write
// through a file handle use the same path as read().
class BVR2Test : public ::testing::Test {
 protected:
  // Goes through readRESIndex, so the magic is examined before the BVR2 reader sees the bytes.
  // Each call replaces the file of the previous one, which lets a loop run many cases in one
  // directory.
  Result<RESIndex> read(const Bytes& bytes) {
    test::writeFile(path(), bytes);
    return readRESIndex(platform::realFileSystem(), path());
  }
  std::string path() const { return dir_ / "archive"; }

  test::TempDir dir_;
};

// Checks the two path functions side by side: normalizeBVRStoredPath cleans the stored form,
// logicalFromBVRStored also strips the Resource/ prefix. The long paths mark the length limit:
// "Resource/" has 9 bytes, so 4086 more give 4095, which passes, and 4087 give 4096, which is
// refused.
TEST(BVR2PathTest, StoredPathsAreNormalisedAndMappedToLogicalPaths) {
  const std::string unsafe = "unsicherer BVR2-Resource-Pfad";
  const std::string outside = "BVR2-Pfad liegt nicht unter Resource/: ";
  // An empty `normalized` means that both functions must fail with `error`. If `normalized` is set
  // but `error` is too, normalising succeeds and just the step to the logical path fails, as for
  // "Resource/", which leaves nothing after the prefix.
  struct Case { std::string stored, normalized, logical, error; } cases[] = {
      {"Resource/a.txt", "Resource/a.txt", "a.txt", ""},
      {"Resource\\tex\\a.png", "Resource/tex/a.png", "tex/a.png", ""},
      {"./././Resource/a", "Resource/a", "a", ""},
      {".\\Resource\\a", "Resource/a", "a", ""},
      {"RESOURCE/A/b", "RESOURCE/A/b", "A/b", ""},
      {"rEsOuRcE/x", "rEsOuRcE/x", "x", ""},
      {"Resource/" + std::string(4086, 'x'), "Resource/" + std::string(4086, 'x'),
       std::string(4086, 'x'), ""},
      {"Resource/" + std::string(4087, 'x'), "", "", unsafe},
      {"", "", "", unsafe},
      {"./", "", "", unsafe},
      {"/Resource/a", "", "", unsafe},
      {"\\Resource\\a", "", "", unsafe},
      {"Resource/a:b", "", "", unsafe},
      {std::string("Resource/a\0b", 12), "", "", unsafe},
      {"Resource/../a", "", "", unsafe},
      {"Resource/./a", "", "", unsafe},
      {"Resource/a/..", "", "", unsafe},
      {"..", "", "", unsafe},
      {"Resource/", "Resource/", "", outside + "Resource/"},
      {"Resource", "Resource", "", outside + "Resource"},
      {"Resourc/a", "Resourc/a", "", outside + "Resourc/a"},
      {".../a", ".../a", "", outside + ".../a"},
      // The rest must be a valid logical path.
      {"Resource//a", "Resource//a", "", "absolute/unsichere Resource-Pfade sind nicht erlaubt"},
      {"Resource/~a", "Resource/~a", "", "absolute/unsichere Resource-Pfade sind nicht erlaubt"},
      {"Resource/a//b", "Resource/a//b", "", "Resource-Pfad enthält unsichere Segmente"},
      {"Resource/a/", "Resource/a/", "", "Resource-Pfad enthält unsichere Segmente"},
  };
  for (const Case& c : cases) {
    Result<std::string> n = normalizeBVRStoredPath(c.stored);
    Result<std::string> l = logicalFromBVRStored(c.stored);
    // Both results hold an error here, so the loop must move on before the code below dereferences
    // them.
    if (c.normalized.empty()) {
      EXPECT_EQ(errorText(n), c.error) << c.stored;
      EXPECT_EQ(errorText(l), c.error) << c.stored;
      continue;
    }
    ASSERT_TRUE(n) << c.stored;
    EXPECT_EQ(*n, c.normalized);
    // Compared before `l` is dereferenced: the text is empty on success, and the logical path is
    // looked at in that case alone.
    EXPECT_EQ(errorText(l), c.error) << c.stored;
    if (l) {
      EXPECT_EQ(*l, c.logical);
    }
  }
}

TEST_F(BVR2Test, IndexIsRead) {
  // Stored paths in the forms readers accept; the index carries their normal form.
  const std::vector<Resource> resources = {
      {"Resource/a.txt", "abc"}, {"resource\\B\\c.png", ""}, {"./RESOURCE/d", "dddd"}};
  // The stored paths sort as a.txt, b/c.png, d once normalised and lowered, so the mixed spellings
  // still form a valid order.
  Result<RESIndex> r = read(test::bvr2Archive(resources));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Format, "BVR2");
  EXPECT_EQ(r->GameVersion, "");
  EXPECT_EQ(r->ManifestSHA, Digest32{});
  // Order and the keys of Entries use logical paths. The letter case after the prefix survives:
  // "B/c.png" keeps its capital although sorting ignores it.
  EXPECT_EQ(r->Order, (std::vector<std::string>{"a.txt", "B/c.png", "d"}));
  // Header, three 28-byte records and the raw path lengths, 44 + 84 + 42 = 170. The third path
  // counts with 12 bytes, including the "./" that normalising removes later, because the file
  // holds it as given.
  const uint64_t dataOffset = 44 + 28 * 3 + 14 + 16 + 12;
  // The empty resource takes no space, so it shares offset 173 with the one after it. Equal
  // offsets are therefore valid in an index.
  const struct { std::string path, stored; int64_t offset, size; uint32_t crc; } want[] = {
      {"a.txt", "Resource/a.txt", int64_t(dataOffset), 3, 0x352441C2},
      {"B/c.png", "resource/B/c.png", int64_t(dataOffset + 3), 0, 0},
      {"d", "RESOURCE/d", int64_t(dataOffset + 3), 4, test::crcOf("dddd")},
  };
  for (const auto& w : want) {
    const RESEntry& e = r->Entries.at(w.path);
    EXPECT_EQ(e.Path, w.path);
    EXPECT_EQ(e.StoredPath, w.stored);
    EXPECT_EQ(e.Offset, w.offset);
    EXPECT_EQ(e.Size, w.size);
    EXPECT_EQ(e.CRC32, w.crc);
    // A BVR2 record has a CRC-32 but no SHA-256, and the flag tells callers not to rely on the
    // SHA256 field.
    EXPECT_FALSE(e.HasSHA256);
  }
}

// Takes a valid archive and changes one thing at a time, so that each error text can be tied to
// one rule. Where a change would trip an earlier check, a second field is adjusted along with it.
TEST_F(BVR2Test, HeaderAndIndexAreChecked) {
  const std::vector<Resource> two = {{"Resource/a.txt", "abc"}, {"Resource/tex/b.png", "12345"}};
  const Bytes base = test::bvr2Archive(two);
  const Bytes empty = test::bvr2Archive({});
  const size_t r0 = test::bvrRecordAt(two, 0);
  const size_t r1 = test::bvrRecordAt(two, 1);
  // Works out to 132: the index takes 88 bytes after the header. The data adds 3 + 5 bytes, so the
  // valid file is 140 bytes long and the second resource starts at 135.
  const uint64_t dataOffset = 44 + 28 + 14 + 28 + 18;
  const std::string bounds = "invalid BVR2 index bounds";
  const std::string extent = "invalid BVR2 resource extent";
  const std::string mismatch = "BVR2 index/payload length mismatch";
  const std::string unsorted = "unsorted/duplicate BVR2 path";

  // One record with a one-byte path "x" (29 bytes of index) under a header that claims
  // `dataOffset`: the record bound passes from 73 on.
  auto oneTiny = [&](uint64_t claimedDataOffset) {
    // Data offset, file size, record offset and real length all follow the claimed value, which
    // leaves the room for the index as the one thing that differs. With 72 there are 28 bytes for
    // a record that needs at least 29. With 73 the bound holds, and the path "x" is refused
    // instead.
    Bytes b = test::bvr2Archive({{"x", ""}});
    b = test::putU64(b, test::kBVRDataOffset, claimedDataOffset);
    b = test::putU64(b, test::kBVRFileSize, claimedDataOffset);
    b = test::putU64(b, 44 + test::kRecOffset, claimedDataOffset);
    b.resize(claimedDataOffset);
    return b;
  };
  // The count bound assumes 29 bytes per record: 4 records need 116 of the 88 bytes and fail at
  // once, while 3 need 87, pass, and run out during reading. Extents must follow each other
  // without gaps, so the second record must start at 135. The size near 2^64 is chosen for
  // overflow: 135 + (2^64 - 2) wraps to 133, which would look as if it lay inside the file.
  struct Case { std::string name; Bytes bytes; std::string error; } cases[] = {
      {"valid", base, ""},
      {"empty archive", empty, ""},
      {"43 bytes", empty.substr(0, 43), "truncated BVR2 header"},
      {"45 bytes", empty + "x", bounds},
      {"format 3", test::putU32(base, test::kBVRFormat, 3), bounds},
      {"header size 45", test::putU32(base, test::kBVRHeaderSize, 45), bounds},
      {"index offset 45", test::putU64(base, test::kBVRIndexOffset, 45), bounds},
      {"data offset 43", test::putU64(empty, test::kBVRDataOffset, 43), bounds},
      {"file size below data offset",
       test::putU64(test::putU64(base, test::kBVRFileSize, dataOffset - 1), test::kBVRDataOffset,
                    dataOffset), bounds},
      {"file size differs", test::putU64(base, test::kBVRFileSize, base.size() + 1), bounds},
      {"shortened", test::shorten(base, 1), bounds},
      {"count 1, data offset 72", oneTiny(72), bounds},
      {"count 1, data offset 73", oneTiny(73), "BVR2-Pfad liegt nicht unter Resource/: x"},
      {"count 4, 88 index bytes", test::putU32(base, test::kBVRCount, 4), bounds},
      {"count 3, 88 index bytes", test::putU32(base, test::kBVRCount, 3), "truncated BVR2 index"},
      {"count 1 of 2", test::putU32(base, test::kBVRCount, 1), mismatch},
      {"reserved 1", test::putU32(base, r1 + test::kRecReserved, 1), extent},
      {"path length 0", test::putU32(base, r0 + test::kRecPathLen, 0), extent},
      {"path length 4096", test::putU32(base, r0 + test::kRecPathLen, 4096), extent},
      {"path past index", test::putU32(base, r1 + test::kRecPathLen, 19), extent},
      {"gap", test::putU64(base, r0 + test::kRecOffset, dataOffset + 1), extent},
      {"overlap", test::putU64(base, r1 + test::kRecOffset, dataOffset + 2), extent},
      {"offset near 2^64", test::putU64(base, r1 + test::kRecOffset, ~uint64_t{0}), extent},
      {"past file size", test::putU64(base, r1 + test::kRecSize, 6), extent},
      {"size near 2^64", test::putU64(base, r1 + test::kRecSize, ~uint64_t{0} - 1), extent},
      {"short total", test::putU64(base, r1 + test::kRecSize, 4), mismatch},
      {"stored CRC not checked", test::flipByte(base, r0 + test::kRecCRC), ""},
      {"data not read", test::flipByte(base, base.size() - 1), ""},
      {"unsafe path", test::bvr2Archive({{"Resource/a:b", "x"}}), "unsicherer BVR2-Resource-Pfad"},
      {"prefix only", test::bvr2Archive({{"Resource/", "x"}}),
       "BVR2-Pfad liegt nicht unter Resource/: Resource/"},
      {"bad logical path", test::bvr2Archive({{"Resource/a//b", "x"}}),
       "Resource-Pfad enthält unsichere Segmente"},
      {"case duplicate", test::bvr2Archive({{"Resource/A.png", "1"}, {"resource/a.png", "2"}}),
       unsorted},
      {"normalised duplicate", test::bvr2Archive({{"Resource/a", "1"}, {"./Resource\\a", "2"}}),
       unsorted},
      {"unsorted", test::bvr2Archive({{"Resource/b", "1"}, {"Resource/a", "2"}}), unsorted},
  };
  // Two damaged archives are expected to pass, one with a flipped stored CRC and one with a
  // flipped data byte. Reading the index does not compare data with checksums; that is left to
  // verification.
  for (const Case& c : cases) {
    EXPECT_EQ(errorText(read(c.bytes)), c.error) << c.name;
  }
}

// The order is part of the format, so reader and writer must agree on it byte for byte. Comparing
// as signed char would put 0xC3 before 'z', and lowering beyond ASCII would turn the last pair
// into a duplicate.
TEST_F(BVR2Test, SortKeyLowersAsciiOnlyAndComparesUnsignedBytes) {
  struct Case { std::string first, second; bool sorted; } cases[] = {
      {"Resource/a", "Resource/B", true},
      {"Resource/B", "Resource/a", false},
      {"Resource/a", "Resource/a/b", true},  // a prefix sorts first
      {"Resource/a/b", "Resource/a", false},
      {"Resource/a.b", "Resource/a/b", true},  // '.' < '/'
      {"Resource/_", "Resource/a", true},      // '_' < 'a' once 'A'..'Z' are lowered
      {"Resource/_", "Resource/A", true},
      {"Resource/a", "Resource/_", false},
      {"Resource/z", "Resource/\xc3\xa4", true},  // bytes above 0x7F sort last
      {"Resource/\xc3\xa4", "Resource/z", false},
      {"Resource/\xc3\x84", "Resource/\xc3\xa4", true},  // non-ASCII letters keep their case
  };
  for (const Case& c : cases) {
    // The data is the same in each case, so the order of the two paths alone decides the result.
    Result<RESIndex> r = read(test::bvr2Archive({{c.first, "1"}, {c.second, "2"}}));
    EXPECT_EQ(errorText(r), c.sorted ? "" : "unsorted/duplicate BVR2 path")
        << c.first << " then " << c.second;
  }
}

TEST_F(BVR2Test, ReadErrorsPassThroughUnchanged) {
  test::writeFile(path(), test::bvr2Archive({{"Resource/a.txt", "abc"}}));
  // A limit of 8 leaves the eight magic bytes readable and hits the rest of the header. A limit of
  // 50 spares the 44-byte header and hits the index. Both must give the plain read error with no
  // prefix.
  for (uint64_t failFrom : {uint64_t{8}, uint64_t{50}}) {
    test::FaultyFileSystem fs;
    fs.FailRead = test::from(failFrom);
    EXPECT_EQ(errorText(readRESIndex(fs, path())), "read " + path() + ": " + test::systemText(test::code::ioError()));
  }
}

TEST(BVR2BuildTest, EntriesAreSortedAndLaidOut) {
  Manifest m;
  // Listed out of order and in mixed case: a plain byte sort would give B, C, a, whereas the
  // lowered key gives a, B, C.
  m.Resources = {resource("B", "b"), resource("a", "aa"), resource("C", "ccc")};
  Result<BVRLayout> layout = buildBVREntries(m);
  ASSERT_TRUE(layout) << layout.error().text();
  ASSERT_EQ(layout->Entries.size(), 3u);
  // Each record takes 28 bytes plus a 10-byte stored path such as "Resource/a". The literal 158
  // below guards against a mistake in this formula.
  EXPECT_EQ(layout->DataOffset, 44u + (28 + 10) * 3);
  EXPECT_EQ(layout->DataOffset, 158u);
  const struct { std::string logical; int64_t offset, size; } want[] = {
      {"a", 158, 2}, {"B", 160, 1}, {"C", 161, 3}};
  for (size_t i = 0; i < 3; ++i) {
    const BVRBuildEntry& e = layout->Entries[i];
    EXPECT_EQ(e.Logical, want[i].logical);
    EXPECT_EQ(e.Stored, "Resource/" + want[i].logical);
    EXPECT_EQ(e.Remote.Path, want[i].logical);
    EXPECT_EQ(e.Remote.Remote, "files/" + want[i].logical);
    EXPECT_EQ(e.Offset, want[i].offset);
    EXPECT_EQ(e.Size, want[i].size);
    // A manifest entry carries no CRC-32, so the field stays 0 until the caller has the data and
    // fills it in.
    EXPECT_EQ(e.CRC32, 0u);
  }
  EXPECT_EQ(layout->FileSize, 164u);

  // With no resources the archive is just its header, so data offset and file size coincide at 44.
  Result<BVRLayout> none = buildBVREntries(Manifest{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Entries.empty());
  EXPECT_EQ(none->DataOffset, 44u);
  EXPECT_EQ(none->FileSize, 44u);
}

TEST(BVR2BuildTest, UnwritableManifestsAreRejected) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Overrides the size and keeps the hash of empty data, so sizes near the limit can be tested
  // without creating such data.
  auto sized = [](const std::string& path, int64_t size) {
    ManifestFile f = resource(path, "");
    f.Size = size;
    return f;
  };
  const std::string tooBig = "BVR2 wird zu groß";
  // The file size must fit into int64_t. One file "a" costs 44 + 28 + 10 = 82 bytes besides its
  // data, so kMax - 82 just fits. With three files the data starts at 158, and an unsigned sum
  // would wrap to 156 after two files of kMax bytes, so checking the wrapped sum at that point
  // would miss the overflow. In the duplicate case "x" separates the two paths, so comparing
  // neighbours in manifest order would not find them.
  struct Case {
    std::string name;
    std::vector<ManifestFile> resources;
    std::string error;
  } cases[] = {
      {"case duplicate", {sized("tex/A.png", 1), sized("x", 1), sized("tex/a.png", 1)},
       "doppelter/unsortierbarer BVR2-Pfad: Resource/tex/a.png"},
      {"unsafe path", {sized("a:b", 1)}, "unsicherer BVR2-Resource-Pfad"},
      {"dot segment", {sized("a/../b", 1)}, "unsicherer BVR2-Resource-Pfad"},
      {"negative size", {sized("a", 1), sized("b", -1)}, tooBig},
      {"largest file", {sized("a", kMax - 82)}, ""},
      {"one byte more", {sized("a", kMax - 81)}, tooBig},
      {"sum past the limit", {sized("a", kMax / 2), sized("b", kMax / 2), sized("c", 1000)},
       tooBig},
      {"sum past 2^64", {sized("a", kMax), sized("b", kMax), sized("c", kMax)}, tooBig},
  };
  for (const Case& c : cases) {
    Manifest m;
    m.Resources = c.resources;
    EXPECT_EQ(errorText(buildBVREntries(m)), c.error) << c.name;
  }
}

TEST_F(BVR2Test, WriterReproducesTheDocumentedExample) {
  // Integers are little-endian: "56000000..." is 86, the end of header, record and path (44 + 28 +
  // 14), and "59000000..." is 89, after three bytes of data. The CRC-32 0x352441C2 therefore
  // appears as c2412435.
  const Bytes want = *hexDecode(
      "425652320d0a1a00"    // magic
      "02000000" "2c000000" "01000000"
      "2c00000000000000" "5600000000000000" "5900000000000000"
      "0e000000" "00000000" "5600000000000000" "0300000000000000" "c2412435"
      "5265736f757263652f612e747874"  // Resource/a.txt
      "616263");                      // abc
  Manifest m;
  m.Resources = {resource("a.txt", "abc")};
  Result<BVRLayout> layout = buildBVREntries(m);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->DataOffset, 86u);
  EXPECT_EQ(layout->FileSize, 89u);

  auto file = platform::realFileSystem().open(path(), platform::OpenMode::CreateTruncate);
  ASSERT_TRUE(file);
  // First call: the index reserved with CRC-32 0; then the data; then the final index.
  ASSERT_TRUE(writeBVR2HeaderAndIndex(**file, layout->Entries, layout->DataOffset,
                                      layout->FileSize));
  // Byte 68 is the CRC field of the first record, 24 bytes into it. Apart from that field, the
  // reserved index must already equal the final one, and nothing may be written past byte 86.
  EXPECT_EQ(test::readFile(path()), test::putU32(want.substr(0, 86), 44 + 24, 0));
  ASSERT_TRUE((*file)->writeAt(86, test::asBytes("abc")));
  // The writer takes the checksum from the entry, so this has to happen before the second call.
  layout->Entries[0].CRC32 = test::crcOf("abc");
  // Rewrites bytes 0 to 85 in place. The comparison with `want` also proves that the data at 86
  // survives.
  ASSERT_TRUE(writeBVR2HeaderAndIndex(**file, layout->Entries, layout->DataOffset,
                                      layout->FileSize));
  ASSERT_TRUE((*file)->close());
  EXPECT_EQ(test::readFile(path()), want);
  EXPECT_EQ(layout->Entries[0].CRC32, 0x352441C2u);

  test::FaultyFileSystem fs;
  // A limit of 0 fails any write that has a length, so the error must surface from the writer
  // itself.
  fs.FailWrite = test::from(0);
  auto failing = fs.open(path(), platform::OpenMode::ReadWrite, 0644);
  ASSERT_TRUE(failing);
  EXPECT_EQ(errorText(writeBVR2HeaderAndIndex(**failing, layout->Entries, 86, 89)),
            "write " + path() + ": " + test::systemText(test::code::noSpace()));
}

// Many records and long paths cross the reader's buffer boundaries; what the writer
// lays out, the reader and the verification accept.
TEST_F(BVR2Test, WrittenArchivesReadBackAndVerify) {
  Manifest m;
  // Keyed by logical path, since the layout is sorted and its entries no longer line up with the
  // manifest.
  std::unordered_map<std::string, std::string> dataOf;
  for (int i = 0; i < 3000; ++i) {
    std::string path = "dir" + std::to_string(i % 7) + "/File" + std::to_string(i) + ".bin";
    // Six of the paths get a tail of 3000 or 3500 bytes. The longest stored path has 3527 bytes,
    // still below the accepted maximum of 4095.
    if (i % 500 == 0) path += "/" + std::string(3000 + i % 1000, 'p');
    // Lengths run from 0 to 12, so empty resources are mixed in among the others. For example, i =
    // 14 gives the single byte "o".
    dataOf[path] = std::string(static_cast<size_t>(i % 13), static_cast<char>('a' + i % 26));
    m.Resources.push_back(resource(path, dataOf[path]));
  }
  Result<BVRLayout> layout = buildBVREntries(m);
  ASSERT_TRUE(layout);
  auto file = platform::realFileSystem().open(path(), platform::OpenMode::CreateTruncate);
  ASSERT_TRUE(file);
  ASSERT_TRUE(writeBVR2HeaderAndIndex(**file, layout->Entries, layout->DataOffset,
                                      layout->FileSize));
  // Taken by reference, because the CRC-32 set here must reach layout->Entries for the second
  // index write.
  for (BVRBuildEntry& e : layout->Entries) {
    const std::string& data = dataOf.at(e.Logical);
    ASSERT_TRUE((*file)->writeAt(static_cast<uint64_t>(e.Offset), test::asBytes(data)));
    e.CRC32 = test::crcOf(data);
  }
  ASSERT_TRUE(writeBVR2HeaderAndIndex(**file, layout->Entries, layout->DataOffset,
                                      layout->FileSize));
  ASSERT_TRUE((*file)->close());

  Result<RESIndex> index = readRESIndex(platform::realFileSystem(), path());
  ASSERT_TRUE(index) << index.error().text();
  ASSERT_EQ(index->Order.size(), layout->Entries.size());
  for (size_t i = 0; i < layout->Entries.size(); ++i) {
    const BVRBuildEntry& built = layout->Entries[i];
    EXPECT_EQ(index->Order[i], built.Logical);
    // Hides the fixture's read() inside this loop; here it is the entry as the reader returned it.
    const RESEntry& read = index->Entries.at(built.Logical);
    EXPECT_EQ(read.StoredPath, built.Stored);
    EXPECT_EQ(read.Offset, built.Offset);
    EXPECT_EQ(read.Size, built.Size);
    EXPECT_EQ(read.CRC32, built.CRC32);
  }
  // Checks the finished file against the same manifest the layout came from, so sizes and hashes
  // there describe the data written above.
  EXPECT_EQ(errorText(verifyBVR2AgainstManifest(platform::realFileSystem(), path(), m)), "");
}

}  // namespace
}  // namespace lum
