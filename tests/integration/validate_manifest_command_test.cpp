// The real `lum validate-manifest`: its output streams and exit codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/lum_command.h"
#include "tests/support/temp_dir.h"

namespace lum {
namespace {

using test::LumRun;

LumRun validate(const std::string& file) { return test::runLum({"validate-manifest", file}); }

TEST(ValidateManifestCommand, PrintsOkOrTheExactError) {
  test::TempDir dir;
  const std::string hash(64, 'E');
  const std::string exe = R"("exe":{"file":"Lumenfall.exe","size":9,"sha256":")" + hash + R"("})";
  struct Case {
    std::string name, content;
    int code;
    std::string out, err;
  } cases[] = {
      {"valid.json", R"({"format":1,"gameVersion":"2.0",)" + exe + R"(,"resources":[]})", 0, "ok\n", ""},
      {"string-size.json", R"({"format":1,"exe":{"size":"9"}})", 1, "",
       "manifest.json ist ungültig: cannot unmarshal string into exe.size of type int64\n"},
      {"duplicate.json",
       R"({"format":1,"gameVersion":"2.0",)" + exe +
           R"(,"resources":[{"path":"Textures/Stone.png","file":"a","sha256":")" + hash +
           R"("},{"path":"textures/stone.png","file":"b","sha256":")" + hash + R"("}]})",
       1, "", "doppelter Resource-Pfad: textures/stone.png\n"},
      {"format.json", R"({"format":2})", 1, "", "nicht unterstütztes Manifest-Format 2\n"},
  };
  for (const Case& c : cases) {
    test::writeFile(dir / c.name, c.content);
    LumRun r = validate(dir / c.name);
    EXPECT_EQ(r.ExitCode, c.code) << c.name;
    EXPECT_EQ(r.Out, c.out) << c.name;
    EXPECT_EQ(r.Err, c.err) << c.name;
  }

  // A syntax error: one line with the prefix, nothing on stdout.
  test::writeFile(dir / "broken.json", "{\"format\":1} {}");
  LumRun broken = validate(dir / "broken.json");
  EXPECT_EQ(broken.ExitCode, 1);
  EXPECT_EQ(broken.Out, "");
  EXPECT_TRUE(broken.Err.starts_with("manifest.json ist ungültig: ")) << broken.Err;
  EXPECT_EQ(broken.Err.find('\n'), broken.Err.size() - 1) << broken.Err;

  LumRun missing = validate(dir / "missing.json");
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_EQ(missing.Out, "");
  EXPECT_EQ(missing.Err, "open " + (dir / "missing.json") + ": " +
                             test::systemText(test::code::notFound()) + "\n");
}

// The reader's peak memory is a small multiple of the document, also when every byte of a
// long string is invalid UTF-8 and is read as U+FFFD (three bytes each). Measured as the
// program's peak resident size: the parser reserves far more address space than it uses.
TEST(ValidateManifestCommand, PeakMemoryIsASmallMultipleOfTheDocument) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory would dominate the measurement";
#endif
  test::TempDir dir;
  constexpr size_t kDocument = 32 << 20;
  const std::string head = R"({"format":1,"gameVersion":")", tail = R"("})";
  const size_t length = kDocument - head.size() - tail.size();
  struct Case {
    std::string name;
    char fill;
    double documents;  // the peak allowed, in documents
  } cases[] = {
      // As read, one padded copy or the parser's strings, the decoded string.
      {"valid.json", 'a', 3.75},
      // As read, the rewritten document and the parser's strings or the decoded string,
      // the last two three times the size of the original.
      {"invalid-utf8.json", '\xff', 8},
  };
  for (const Case& c : cases) {
    test::writeFile(dir / c.name, head + std::string(length, c.fill) + tail);
    LumRun r = validate(dir / c.name);
    EXPECT_EQ(r.ExitCode, 1) << c.name;
    EXPECT_EQ(r.Err, "exe.file: ungültiger Server-Pfad\n") << c.name;
    if (r.PeakMemory == 0) GTEST_SKIP() << "the peak memory of a program is not known here";
    EXPECT_LE(static_cast<double>(r.PeakMemory), c.documents * kDocument)
        << c.name << ": " << (r.PeakMemory >> 20) << " MiB for a document of "
        << (kDocument >> 20) << " MiB";
  }
}

}  // namespace
}  // namespace lum
