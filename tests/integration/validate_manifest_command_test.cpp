// The real `lum validate-manifest`: its output streams and exit codes; and the reader's peak
// memory in it and in `lum update --check`.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/lum_command.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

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

// The reader's peak memory is a small multiple of the document, also for what a hostile
// server can send: a long string whose every byte is invalid UTF-8 (each read as U+FFFD,
// three bytes), the same in a member nobody reads, brackets nested over and over. Both
// ways a manifest is read: `lum validate-manifest` from a file, and `lum update --check`
// fetching it over HTTPS. Measured as the program's peak resident size above the same
// command's with a document of a few bytes (the program's own libraries), less a few MiB
// for the buffers that read the file or receive the response. The bound is per byte of
// the document: 8 MiB shows it as well as the 32 MiB that the update check accepts, in a
// quarter of the time of the debug build.
TEST(ValidateManifestCommand, PeakMemoryIsASmallMultipleOfTheDocument) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory would dominate the measurement";
#endif
  test::TempDir dir;
  const std::string serverRoot = dir / "server";
  const std::string manifest = serverRoot + "/lumenfall/manifest.json";
  std::filesystem::create_directories(serverRoot + "/lumenfall");
  std::filesystem::create_directories(dir / "game");
  test::writeFile(manifest, R"({"format":1,"gameVersion":"1"})");
  if (validate(manifest).PeakMemory == 0) GTEST_SKIP() << "the peak memory of a program is not known here";
  test::TestCA ca;
  test::NginxServer nginx(ca, serverRoot);
  const std::string check[] = {"update", dir / "game", "--server", nginx.url("lumenfall/"),
                               "--ca-file", ca.caFile(), "--check"};

  // The peaks of both commands on the manifest file as it stands; both must refuse it for
  // its missing "exe" (which comes before any rule of the resources).
  const auto peaks = [&](const std::string& name) {
    LumRun file = validate(manifest);
    LumRun fetched = test::runLum(std::vector<std::string>(std::begin(check), std::end(check)));
    const std::string refusal = "exe.file: ungültiger Server-Pfad";
    EXPECT_EQ(file.ExitCode, 1) << name;
    EXPECT_EQ(file.Err, refusal + "\n") << name;
    EXPECT_NE(fetched.ExitCode, 0) << name;
    EXPECT_NE(fetched.Err.find(refusal), std::string::npos) << name << ": " << fetched.Err;
    return std::pair(file.PeakMemory, fetched.PeakMemory);
  };

  constexpr size_t kDocument = 8 << 20;
  constexpr double kReadBuffers = 2 << 20;      // reading the file in blocks
  constexpr double kTransferBuffers = 6 << 20;  // the connection's and the transfer's
  // Every document is kDocument long: `middle` repeated between `head` and `tail`. It is
  // written piece by piece, never held here: a program started from this process counts
  // this process's resident size until it replaces it with its own.
  struct Document {
    std::string Head, Middle, Tail;
    void writeTo(const std::string& path) const {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      size_t size = Head.size();
      out << Head;
      for (; size + Middle.size() + Tail.size() <= kDocument; size += Middle.size()) out << Middle;
      out << std::string(kDocument - size - Tail.size(), ' ') << Tail;  // spaces before the tail
    }
  };
  const std::string version = R"({"format":1,"gameVersion":")";
  const std::string ignored = R"({"format":1,"gameVersion":"1","x":)";
  const std::string nest = std::string(100, '[') + std::string(100, ']') + ",";
  struct Case {
    std::string name;
    Document document;
    double documents;  // the peak allowed above the small document's, in documents
  } cases[] = {
      // The document as read and the decoded string (reading the file briefly holds twice
      // the document while its buffer grows).
      {"a long string", {version, "a", "\"}"}, 2},
      // The document and the decoded string, three times its size.
      {"invalid UTF-8 in a kept string", {version, "\xff", "\"}"}, 4},
      {"invalid UTF-8 in an ignored member", {ignored + "\"", "\xff", "\"}"}, 2},
      {"nested arrays in an ignored member", {ignored + "[", nest, "[]]}"}, 2},
      // The records themselves, 144 bytes for every three written, counted ahead: grown
      // step by step, the list would briefly hold a second buffer of up to its own size.
      {"a list of empty objects", {R"({"format":1,"gameVersion":"1","resources":[)", "{},", "{}]}"}, 54},
  };
  const auto [fileIdle, fetchedIdle] = peaks("small");
  for (const Case& c : cases) {
    c.document.writeTo(manifest);
    ASSERT_EQ(std::filesystem::file_size(manifest), kDocument) << c.name;
    const auto [file, fetched] = peaks(c.name);
    const auto share = [&](uint64_t peak, uint64_t idle, double buffers) {
      return (static_cast<double>(peak) - static_cast<double>(idle) - buffers) / kDocument;
    };
    EXPECT_LE(share(file, fileIdle, kReadBuffers), c.documents)
        << c.name << ", validate-manifest: " << (file >> 20) << " MiB, " << (fileIdle >> 20)
        << " MiB for a small document";
    EXPECT_LE(share(fetched, fetchedIdle, kTransferBuffers), c.documents)
        << c.name << ", update --check: " << (fetched >> 20) << " MiB, " << (fetchedIdle >> 20)
        << " MiB for a small document";
  }
}

}  // namespace
}  // namespace lum
