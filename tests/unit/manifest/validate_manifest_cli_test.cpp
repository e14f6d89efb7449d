// The real `lum validate-manifest`: its output streams and exit codes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace lum {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

// The command goes through the shell, so paths stand in single quotes to survive blanks and must
// not contain a single quote themselves. Both streams land in files named out and err inside dir,
// which the next run overwrites, so a manifest under test must not use those names.
Outcome validate(const test::TempDir& dir, const std::string& file) {
  const char* bin = std::getenv("LUM_BIN_DIR");
  if (bin == nullptr) ADD_FAILURE() << "LUM_BIN_DIR is not set";
  std::string command = "'" + std::string(bin ? bin : ".") + "/lum' validate-manifest '" + file +
                        "' >'" + (dir / "out") + "' 2>'" + (dir / "err") + "'";
  int status = std::system(command.c_str());
  // std::system returns a wait status, not the exit code, so it has to be unpacked. A command that
  // did not exit normally gives -1, which matches no expected code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::readFile(dir / "out"),
          test::readFile(dir / "err")};
}

TEST(ValidateManifestCommand, PrintsOkOrTheExactError) {
  test::TempDir dir;
  const std::string hash(64, 'E');
  const std::string exe = R"("exe":{"file":"Lumenfall.exe","size":9,"sha256":")" + hash + R"("})";
  // duplicate.json holds two paths that differ in case alone, and the message quotes the second.
  // format.json also lacks gameVersion and exe, yet just the format is reported.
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
    Outcome r = validate(dir, dir / c.name);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }

  // A syntax error: one line with the prefix, nothing on stdout.
  test::writeFile(dir / "broken.json", "{\"format\":1} {}");
  Outcome broken = validate(dir, dir / "broken.json");
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_TRUE(broken.err.starts_with("manifest.json ist ungültig: ")) << broken.err;
  // The first line feed must also be the last byte, which rules out a second line. On empty text
  // both sides would be npos, so the prefix check above is what catches that.
  EXPECT_EQ(broken.err.find('\n'), broken.err.size() - 1) << broken.err;

  // An open error names the full path and comes without the manifest prefix.
  Outcome missing = validate(dir, dir / "missing.json");
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "open " + (dir / "missing.json") + ": No such file or directory\n");
}

}  // namespace
}  // namespace lum
