/*
 * Checks the reader and the writer of a tab-separated catalog of archives (A rows) and resources
 * (R rows), and the hashing of whole files. Row builders put together texts, valid or broken on
 * purpose; readText stores them in a real file and parses that, and the outcome is compared field
 * by field or by its exact error text. Lists go the other way through rfRuntimeCatalog, whose
 * output must read back equal. Read errors come from a FaultFileSystem laid over the real one,
 * which also records operations so that the tests can see the file being closed. The tests share
 * only constants and helpers.
 */
#include "launcher/rf/catalog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "launcher/base/hash.h"
#include "platform/fake/fault_file_system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using platform::fake::FaultFileSystem;
using platform::fake::OpKind;
using platform::fake::Operation;
using platform::fake::Verdict;

using test::realFs;

// Three different well-formed hashes of 64 lower-case hex digits, so a hash that lands in the
// wrong row or field shows up as a mismatch.
const std::string H1(64, 'a');
// This one holds letters as well as digits, so writing it in upper case gives a really different
// text; the manifest test depends on that.
const std::string H2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string H3(64, '7');

// Builds an archive row of eight fields, counting the kind. Numbers are passed as text so that a
// test can write "+1", "007" or nothing at all. The reserved field is the fourth in the row but
// comes after the active flag among the parameters, because few cases set it. A TAB inside an
// argument adds a field: the format "BVR2\tx" makes a row of nine.
std::string aLine(std::string number, std::string folder, std::string sha, std::string size,
                  std::string active, std::string reserved = "", std::string format = "BVR2") {
  return "A\t" + number + "\t" + folder + "\t" + reserved + "\t" + sha + "\t" + size + "\t" +
         active + "\t" + format + "\n";
}

// Builds a resource row of nine fields, counting the kind. The last two parameters stand in the
// opposite order to the row: the reserved field is written before the closing "1".
std::string rLine(std::string archive, std::string physical, std::string logical,
                  std::string sha, std::string size, std::string crc, std::string last = "1",
                  std::string reserved = "") {
  return "R\t" + archive + "\t" + physical + "\t" + logical + "\t" + sha + "\t" + size + "\t" +
         crc + "\t" + reserved + "\t" + last + "\n";
}

// An active archive 1 for catalogs whose resource rows are under test.
const std::string kHead = "LFRF1\n" + aLine("1", "base", H1, "606", "1");

// Goes through a file rather than a buffer, so opening, reading in pieces and splitting into lines
// are tested along with the parsing. The directory object lives only for this call, so each text
// starts from a fresh one.
Result<RFCatalog> readText(const std::string& text) {
  test::TempDir dir;
  test::writeFile(dir / "Lumenfall.RFI", text);
  return readRFCatalog(realFs(), dir / "Lumenfall.RFI");
}

// A failed ASSERT in a helper leaves only the helper, not the test that called it. The size check
// must come first, since it keeps the index within both lists. Comparing single fields makes a
// failure name the field, and the trace adds the row.
void expectSameArchives(const std::vector<RFArchive>& got, const std::vector<RFArchive>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Number, want[i].Number);
    EXPECT_EQ(got[i].Folder, want[i].Folder);
    EXPECT_EQ(got[i].SHA256, want[i].SHA256);
    EXPECT_EQ(got[i].Size, want[i].Size);
    EXPECT_EQ(got[i].Active, want[i].Active);
  }
}

TEST(ArchiveName, IsTheNumberInPlainDecimal) {
  // Only the first entry spells out its type; the list's element type is deduced from it and the
  // other braces convert to it. The largest number, 2^32 - 1, would come out as -1 if it were
  // formatted as a signed 32-bit value.
  for (auto [number, name] : {std::pair<uint32_t, const char*>{1, "Lumenfall.RF1"},
                              {12, "Lumenfall.RF12"},
                              {4294967295u, "Lumenfall.RF4294967295"}}) {
    RFArchive archive;
    archive.Number = number;
    EXPECT_EQ(Name(archive), name);
  }
}

TEST(RFCatalog, ReadsTheDocumentedExampleAndWritesItBackByteForByte) {
  const std::string example = "LFRF1\n" + aLine("1", "base", H1, "606", "1") +
                              aLine("2", "music", H2, "44", "0") +
                              rLine("1", "stone.dds", "Resource/tex/stone.dds", H3, "512", "777");
  Result<RFCatalog> catalog = readText(example);
  // ASSERT, because the catalog is dereferenced below. The error text is streamed only when the
  // check fails, so error() is not called on a result that holds a value.
  ASSERT_TRUE(catalog.has_value()) << catalog.error().text();
  // In these initialisers an archive takes its size before its hash, while a resource below takes
  // the hash first, as both kinds of row do.
  expectSameArchives(catalog->Archives, {{1, "base", 606, H1, true}, {2, "music", 44, H2, false}});
  EXPECT_EQ(catalog->Sources,
            (std::vector<RFSource>{{1, "stone.dds", "Resource/tex/stone.dds", H3, 512, 777}}));
  // Equality to the byte is possible because the example is already in the written form: LF ends,
  // empty reserved fields and numbers without sign or leading zeros.
  EXPECT_EQ(rfRuntimeCatalog(catalog->Archives, catalog->Sources), example);
}

TEST(RFCatalog, WrittenListsSurviveTheRoundTrip) {
  // Values at the limits: the largest 32-bit number and the largest signed 64-bit size. The folder
  // "..dots" only begins with two dots and must not be taken for "..". The numbers run downwards,
  // so a reader or writer that sorted the rows would fail the comparison.
  const std::vector<RFArchive> archives = {
      {4294967295u, "x", 44, H2, true},
      {3, "..dots", 9223372036854775807, H1, false},
      {1, "base", 1000, H3, true},
  };
  // These name only archives 1 and 4294967295, since archive 3 is inactive and a reference to it
  // would be refused. The physical name "p" occurs in two archives; it is the logical paths that
  // have to differ.
  const std::vector<RFSource> sources = {
      {1, "dir/phys name.bin", "Resource/Ä/ü file.dds", H1, 0, 0},
      {4294967295u, "p", "Resource/x/", H2, 9223372036854775807, 4294967295u},
      {1, "p", "Resource/..x", H3, 1, 1},
  };
  std::string text = rfRuntimeCatalog(archives, sources);
  Result<RFCatalog> read = readText(text);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  expectSameArchives(read->Archives, archives);
  EXPECT_EQ(read->Sources, sources);
  EXPECT_EQ(rfRuntimeCatalog(read->Archives, read->Sources), text);
  EXPECT_EQ(rfRuntimeCatalog({}, {}), "LFRF1\n");

  // What the reader tolerates (CR LF ends, leading zeros, "+", filled reserved fields, no
  // final line feed) comes back in the one written form.
  std::string loose = "LFRF1\r\n" + aLine("007", "base", H1, "+606", "1", "note") +
                      rLine("0007", "p", "Resource/a", H3, "+0012", "0777", "1", "kept?");
  // Changes the archive row alone, the only place where "BVR2" stands before a line feed. The text
  // then mixes CR LF ends with a last line that has no end.
  loose.replace(loose.find("BVR2\n"), 5, "BVR2\r\n");
  loose.pop_back();  // the last line without its LF
  Result<RFCatalog> canonical = readText(loose);
  ASSERT_TRUE(canonical.has_value()) << canonical.error().text();
  // "007" and "0007" both mean archive 7, so the reference holds although the texts differ.
  // "+0012" becomes 12, and "0777" becomes 777, read as decimal and not as octal. The texts "note"
  // and "kept?" are dropped.
  EXPECT_EQ(rfRuntimeCatalog(canonical->Archives, canonical->Sources),
            "LFRF1\n" + aLine("7", "base", H1, "606", "1") +
                rLine("7", "p", "Resource/a", H3, "12", "777"));
}

// A manifest may publish a resource hash in any case and with white space around it;
// the rows for the catalog must still read back, and a path the catalog cannot carry
// must be caught before the catalog is written.
TEST(RFCatalog, RowsOfAManifestReadBackOrAreRefused) {
  struct Case {
    std::string name;
    std::string path;
    std::string sha;
    // Whether rfCheckCatalogSources accepts the path. The hash does not decide it, since each form
    // used here is brought to H2 beforehand.
    bool writable;
  } cases[] = {
      {"canonical hash", "tex/a.dds", H2, true},
      {"hash in upper case", "tex/a.dds", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", true},
      {"hash with a line end after it", "tex/a.dds", H2 + "\n", true},
      {"hash with a TAB and blanks around it", "tex/a.dds", "\t " + H2 + " ", true},
      {"path with a TAB", "tex/a\tb.dds", H2, false},
      {"path with a line end", "tex/a\nR.dds", H2, false},
      {"path with a CR", "tex/a\r", H2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest manifest;
    manifest.Archives = {{1, "base", 606, H1, true}};
    ManifestFile resource;
    resource.Archive = 1;
    resource.Physical = "a.dds";
    resource.Path = c.path;
    resource.SHA256 = c.sha;
    resource.Size = 12;
    resource.CRC32 = 77;
    manifest.Resources = {resource};

    const std::vector<RFSource> sources = rfCatalogSources(manifest);
    ASSERT_EQ(sources.size(), 1u);
    // The hash arrives trimmed and in lower case, but the path only gets its "Resource/" prefix
    // and keeps a TAB or line end. Converting does not refuse anything, so the check below has to
    // run before the rows are written.
    EXPECT_EQ(sources[0], (RFSource{1, "a.dds", "Resource/" + c.path, H2, 12, 77}));
    Result<void> check = rfCheckCatalogSources(sources);
    EXPECT_EQ(check.has_value(), c.writable);
    if (!c.writable) {
      EXPECT_EQ(check.error().text(), "invalid/duplicate RF resource");
      // A refused list is not written: a TAB in the path would split it into two fields, and a
      // line feed would split the row into two lines.
      continue;
    }
    Result<RFCatalog> read = readText(rfRuntimeCatalog(manifest.Archives, sources));
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->Sources, sources);
  }
}

TEST(RFCatalog, RefusesEveryBrokenRuleWithItsMessage) {
  const std::string kUnsupported = "unsupported RF catalog";
  const std::string kDescriptor = "invalid RF archive descriptor";
  const std::string kResource = "invalid/duplicate RF resource";
  const std::string kRow = "invalid RF catalog row";
  const std::string kReference = "resource references missing/inactive RF archive";
  const std::string kOk;
  // A resource row for archive 1 that is valid apart from the path given, so the path alone
  // decides the outcome.
  auto good = [](std::string logical) { return rLine("1", "p", logical, H3, "1", "2"); };
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // Limits are tried from both sides where that matters: an archive size of 43 is refused and 44
  // accepted, a number of 4294967295 accepted and 4294967296 refused. Signs depend on the field:
  // archive numbers and checksums take none, while a resource size of "-0" passes and "-1" does
  // not. Duplicates are judged by value, so 7 and "007" clash, as do paths that differ only in
  // case, including Ä and ä.
  const std::vector<Case> cases = {
      {"empty file", "", kUnsupported},
      {"magic only", "LFRF1\n", kOk},
      {"magic without line feed", "LFRF1", kOk},
      {"magic with CR LF", "LFRF1\r\n", kOk},
      {"magic with trailing blank", "LFRF1 \n", kUnsupported},
      {"magic with two CRs", "LFRF1\r\r\n", kUnsupported},
      {"magic in lower case", "lfrf1\n", kUnsupported},
      {"other version", "LFRF2\n", kUnsupported},
      {"blank line before magic", "\nLFRF1\n", kUnsupported},
      {"empty line", "LFRF1\n\n", kRow},
      {"empty line at the end", kHead + "\n", kRow},
      {"A line with seven fields", "LFRF1\nA\t1\tbase\t\t" + H1 + "\t606\t1\n", kRow},
      {"A line with nine fields", "LFRF1\n" + aLine("1", "base", H1, "606", "1", "", "BVR2\tx"), kRow},
      {"R line with eight fields", kHead + "R\t1\tp\tResource/a\t" + H3 + "\t1\t2\t1\n", kRow},
      {"unknown kind", "LFRF1\nB\t1\tbase\t\t" + H1 + "\t606\t1\tBVR2\n", kRow},
      {"kind in lower case", "LFRF1\na\t1\tbase\t\t" + H1 + "\t606\t1\tBVR2\n", kRow},
      {"space separated", "LFRF1\nA 1 base  " + H1 + " 606 1 BVR2\n", kRow},
      // A lines.
      {"largest archive number", "LFRF1\n" + aLine("4294967295", "b", H1, "44", "1"), kOk},
      {"archive number 0", "LFRF1\n" + aLine("0", "b", H1, "44", "1"), kDescriptor},
      {"archive number beyond 32 bits", "LFRF1\n" + aLine("4294967296", "b", H1, "44", "1"), kDescriptor},
      {"archive number with sign", "LFRF1\n" + aLine("+1", "b", H1, "44", "1"), kDescriptor},
      {"archive number empty", "LFRF1\n" + aLine("", "b", H1, "44", "1"), kDescriptor},
      {"archive number twice", "LFRF1\n" + aLine("7", "b", H1, "44", "0") + aLine("007", "c", H1, "44", "1"), kDescriptor},
      {"folder with slash", "LFRF1\n" + aLine("1", "a/b", H1, "44", "1"), kDescriptor},
      {"folder empty", "LFRF1\n" + aLine("1", "", H1, "44", "1"), kDescriptor},
      {"folder ..", "LFRF1\n" + aLine("1", "..", H1, "44", "1"), kDescriptor},
      {"folder with backslash", "LFRF1\n" + aLine("1", "a\\b", H1, "44", "1"), kDescriptor},
      {"reserved field filled", "LFRF1\n" + aLine("1", "b", H1, "44", "1", "anything"), kOk},
      {"hash with upper-case digit", "LFRF1\n" + aLine("1", "b", "A" + H1.substr(1), "44", "1"), kDescriptor},
      {"hash too short", "LFRF1\n" + aLine("1", "b", H1.substr(1), "44", "1"), kDescriptor},
      {"hash not hex", "LFRF1\n" + aLine("1", "b", "g" + H1.substr(1), "44", "1"), kDescriptor},
      {"size 43", "LFRF1\n" + aLine("1", "b", H1, "43", "1"), kDescriptor},
      {"size 44", "LFRF1\n" + aLine("1", "b", H1, "44", "1"), kOk},
      {"size not a number", "LFRF1\n" + aLine("1", "b", H1, "44x", "1"), kDescriptor},
      {"size beyond 64 bits", "LFRF1\n" + aLine("1", "b", H1, "9223372036854775808", "1"), kDescriptor},
      {"active flag 2", "LFRF1\n" + aLine("1", "b", H1, "44", "2"), kDescriptor},
      {"active flag empty", "LFRF1\n" + aLine("1", "b", H1, "44", ""), kDescriptor},
      {"active flag true", "LFRF1\n" + aLine("1", "b", H1, "44", "true"), kDescriptor},
      {"format in lower case", "LFRF1\n" + aLine("1", "b", H1, "44", "1", "", "bvr2"), kDescriptor},
      {"format LFRES", "LFRF1\n" + aLine("1", "b", H1, "44", "1", "", "LFRES001"), kDescriptor},
      // R lines.
      {"resource", kHead + good("Resource/a"), kOk},
      {"resource before its archive", "LFRF1\n" + good("Resource/a") + aLine("1", "b", H1, "44", "1"), kOk},
      {"logical prefix in lower case", kHead + good("resource/a"), kResource},
      {"logical without prefix", kHead + good("Textures/a"), kResource},
      {"logical prefix only", kHead + good("Resource/"), kOk},
      {"logical with ..", kHead + good("Resource/../x"), kResource},
      {"logical with doubled slash", kHead + good("Resource//x"), kResource},
      {"logical twice", kHead + good("Resource/a") + good("Resource/a"), kResource},
      {"logical twice ignoring case", kHead + good("Resource/Tex/A.dds") + good("Resource/tex/a.DDS"), kResource},
      {"logical twice ignoring non-ASCII case", kHead + good("Resource/\u00c4rger.dds") + good("Resource/\u00e4rger.dds"), kResource},
      {"physical unsafe", kHead + rLine("1", "/abs", "Resource/a", H3, "1", "2"), kResource},
      {"physical empty", kHead + rLine("1", "", "Resource/a", H3, "1", "2"), kResource},
      {"resource hash upper case", kHead + rLine("1", "p", "Resource/a", "F" + H3.substr(1), "1", "2"), kResource},
      {"resource size negative", kHead + rLine("1", "p", "Resource/a", H3, "-1", "2"), kResource},
      {"resource size -0", kHead + rLine("1", "p", "Resource/a", H3, "-0", "2"), kOk},
      {"crc beyond 32 bits", kHead + rLine("1", "p", "Resource/a", H3, "1", "4294967296"), kResource},
      {"crc with sign", kHead + rLine("1", "p", "Resource/a", H3, "1", "+2"), kResource},
      {"largest crc", kHead + rLine("1", "p", "Resource/a", H3, "1", "4294967295"), kOk},
      {"archive number not a number", kHead + rLine("one", "p", "Resource/a", H3, "1", "2"), kResource},
      {"last field 0", kHead + rLine("1", "p", "Resource/a", H3, "1", "2", "0"), kResource},
      {"last field empty", kHead + rLine("1", "p", "Resource/a", H3, "1", "2", ""), kResource},
      {"reserved field filled", kHead + rLine("1", "p", "Resource/a", H3, "1", "2", "1", "x"), kOk},
      // The archive cross-check runs after the whole file.
      {"resource of an inactive archive", "LFRF1\n" + aLine("1", "b", H1, "44", "0") + good("Resource/a"), kReference},
      {"resource of an unlisted archive", kHead + rLine("2", "p", "Resource/a", H3, "1", "2"), kReference},
      {"resource of archive 0", kHead + rLine("0", "p", "Resource/a", H3, "1", "2"), kReference},
      {"broken row after a dangling resource", kHead + rLine("2", "p", "Resource/a", H3, "1", "2") + "junk\n", kRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RFCatalog> catalog = readText(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(catalog.has_value()) << catalog.error().text();
    } else {
      // ASSERT, because error() is read next. A text that is wrongly accepted therefore ends the
      // whole test, while a wrong message only fails its own case and the loop goes on.
      ASSERT_FALSE(catalog.has_value());
      EXPECT_EQ(catalog.error().text(), c.error);
    }
  }
}

// A valid resource line of exactly `length` bytes before its line end.
std::string resourceLineOfLength(size_t length, const std::string& logical) {
  // Measures the row with an empty physical name and fills the rest with "p". For "Resource/a" the
  // bare row has 87 bytes, so a length of 65535 needs 65448 of them. The length must not be below
  // the bare size, or the unsigned subtraction wraps round to a huge count.
  std::string base = rLine("1", "", logical, H3, "1", "2");
  base.pop_back();  // without the LF
  std::string physical(length - base.size(), 'p');
  return rLine("1", physical, logical, H3, "1", "2").substr(0, length);
}

TEST(RFCatalog, LinesMustFitInSixtyFourKiB) {
  const std::string kTooLong = "RF catalog line too long";
  // The limit of 65536 bytes includes the line end: 65535 and an LF fit, as do 65534 and CR LF,
  // but 65535 and CR LF make 65537. A last line of 65536 bytes is refused even without an LF. An
  // overlong first line is reported as an unsupported catalog instead.
  std::string fits = resourceLineOfLength(65535, "Resource/a");
  std::string over = resourceLineOfLength(65536, "Resource/a");
  ASSERT_EQ(fits.size(), 65535u);
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"longest line with its LF", kHead + fits + "\n" + rLine("1", "q", "Resource/b", H3, "1", "2"), ""},
      {"longest last line", kHead + fits, ""},
      {"longest line with CR LF", kHead + resourceLineOfLength(65534, "Resource/a") + "\r\n", ""},
      {"one byte more", kHead + over + "\n", kTooLong},
      {"one byte more as last line", kHead + over, kTooLong},
      {"CR that does not fit", kHead + fits + "\r\n", kTooLong},
      {"first line too long", std::string(70000, 'L') + "\n", "unsupported RF catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RFCatalog> catalog = readText(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(catalog.has_value()) << catalog.error().text();
      // The long row comes first among the resources. Its physical name must arrive at full
      // length, which shows that the line was not cut to fit.
      EXPECT_GT(catalog->Sources.front().Physical.size(), 65000u);
    } else {
      ASSERT_FALSE(catalog.has_value());
      EXPECT_EQ(catalog.error().text(), c.error);
    }
  }
}

TEST(RFCatalog, ReadsNoMoreThanTheFirstSixtyFourMiB) {
  // Whole lines fill exactly the first 64 MiB; whatever follows is never read, so junk
  // there goes unnoticed, while the same junk one byte earlier is a broken row.
  const size_t kLimit = 64u << 20;
  std::string text = kHead;
  size_t last = 0;
  for (int i = 0;; ++i) {
    size_t remaining = kLimit - text.size();
    // Stops when one last line can fill the rest, its LF included, and still keep within the line
    // limit. The header has 92 bytes and each row below adds 60001, so 1118 rows leave 27654 bytes
    // and last becomes 27653.
    if (remaining <= 65536) {
      last = remaining - 1;
      break;
    }
    // The running number keeps the logical paths distinct, since a repeated one would be refused
    // as a duplicate. The filler shrinks as the number grows, so each row stays at 60000 bytes.
    text += resourceLineOfLength(60000, "Resource/" + std::to_string(i)) + "\n";
  }
  Result<RFCatalog> capped =
      readText(text + resourceLineOfLength(last, "Resource/last") + "\njunk\n");
  ASSERT_TRUE(capped.has_value()) << capped.error().text();
  // The row whose LF is the very last byte within the limit must still be there, so the cap does
  // not cost a complete line.
  EXPECT_EQ(capped->Sources.back().Logical, "Resource/last");

  // The row is five bytes shorter, exactly the length of "junk" and its LF, so the junk now ends
  // on the limit and is read.
  Result<RFCatalog> junk =
      readText(text + resourceLineOfLength(last - 5, "Resource/last") + "\njunk\n");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().text(), "invalid RF catalog row");
}

TEST(RFCatalog, PlatformErrorsPassThroughAndTheFileIsClosed) {
  test::TempDir dir;
  Result<RFCatalog> missing = readRFCatalog(realFs(), dir / "Lumenfall.RFI");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotFound(missing.error()));
  // The slash operator binds more tightly than plus, so the path is joined first and the words are
  // put around it. The system's own text is looked up, as it differs between platforms.
  EXPECT_EQ(missing.error().text(), "open " + dir / "Lumenfall.RFI" + std::string(": ") + lum::test::systemText(lum::test::code::notFound()));

  std::string path = dir / "Lumenfall.RFI";
  // Long enough that a second read is needed after the first line.
  test::writeFile(path, kHead + resourceLineOfLength(40000, "Resource/a") + "\n");
  // The first round fails before any line is known, the second in the middle of the file. Each
  // round has its own file system and counter, so neither the count nor the recording carries
  // over.
  for (uint64_t failingRead : {1u, 2u}) {
    SCOPED_TRACE(failingRead);
    FaultFileSystem fs(realFs());
    fs.setRecording(true);
    uint64_t reads = 0;
    fs.addHook([&](const Operation& op) {
      // The counter goes up only for reads, because the comparison of the kind comes first and
      // cuts the expression short. Just the one chosen read fails.
      return op.Kind == OpKind::ReadAt && ++reads == failingRead ? Verdict::fail(lum::test::code::ioError())
                                                                 : Verdict::proceed();
    });
    Result<RFCatalog> broken = readRFCatalog(fs, path);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().text(), "read " + path + std::string(": ") + lum::test::systemText(lum::test::code::ioError()));
    EXPECT_EQ(broken.error().platformCode(), lum::test::code::ioError());
    // Close must be the last operation even after a failed read; otherwise the error path would
    // leave the file open.
    EXPECT_EQ(fs.recorded().back().Kind, OpKind::Close);
  }
  // The same check without a fault, so that closing is covered on the successful path too.
  FaultFileSystem fs(realFs());
  fs.setRecording(true);
  ASSERT_TRUE(readRFCatalog(fs, path).has_value());
  EXPECT_EQ(fs.recorded().back().Kind, OpKind::Close);
}

TEST(RFHash, HashesTheWholeFile) {
  test::TempDir dir;
  test::writeFile(dir / "abc", "abc");
  test::writeFile(dir / "empty", "");
  // Longer than one read block, and not a multiple of it.
  std::string big(3 * (1 << 20) + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so it never lines up with blocks whose size is a
  // power of two. A block that was skipped, read twice or taken out of order would change the
  // hash.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  test::writeFile(dir / "big", big);
  struct Case {
    std::string name;
    std::string sha;
    int64_t size;
  };
  // The first two hashes are the well-known SHA-256 values of "abc" and of no data. The big file
  // is compared with a hash taken over the same bytes in memory in one call, which tests the
  // joining of the blocks.
  const std::vector<Case> cases = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 3},
      {"empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0},
      {"big", hexLower(sha256Of(std::as_bytes(std::span(big)))), static_cast<int64_t>(big.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RFFileHash> hash = rfHash(realFs(), dir / c.name);
    ASSERT_TRUE(hash.has_value()) << hash.error().text();
    EXPECT_EQ(hash->SHA256, c.sha);
    EXPECT_EQ(hash->Size, c.size);
  }

  EXPECT_TRUE(isNotFound(rfHash(realFs(), dir / "missing").error()));
  FaultFileSystem fs(realFs());
  // Lets the reading begin and fails it later, which is why the big file is used. The result must
  // then be the read error, not a hash of the part that was read.
  fs.addRule([](const Operation& op) { return op.Kind == OpKind::ReadAt && op.Number > 2; },
             Verdict::fail(lum::test::code::ioError()));
  Result<RFFileHash> broken = rfHash(fs, dir / "big");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "read " + dir / "big" + std::string(": ") + lum::test::systemText(lum::test::code::ioError()));
}

}  // namespace
}  // namespace lum
