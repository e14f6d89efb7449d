// Updates that take patches and compressed copies: releases made by `lum publish --base`,
// served by the test nginx, installed by `lum update` in both layouts. For each release
// the installation must end exactly as published, and the bytes the server sent must be
// those of the cheapest way it could verify: a patch where it held the base, else the
// compressed copy, else the file; a way missing or damaged on the server costs its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "launcher/archive/build_res.h"
#include "launcher/archive/bvr2.h"
#include "launcher/archive/res_index.h"
#include "launcher/manifest/decode.h"
#include "launcher/patch/apply.h"
#include "launcher/patch/make.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"
#include "platform/fake/fault_file_system.h"
#include "tests/integration/update_support.h"
#include "tests/support/scoped_env.h"
#include "tools/publish/publish.h"

namespace lum::test {
namespace {

// Text that compresses well and differs by seed.
std::string chronicle(size_t size, uint32_t seed) {
  std::string s;
  while (s.size() < size) {
    s += "year " + std::to_string(s.size() / 50 + seed) + ": the lanterns of the harbour were lit\n";
  }
  return s.substr(0, size);
}

std::string overwritten(std::string data, size_t at, uint32_t seed) {
  const std::string fresh = content(1500, seed);
  data.replace(at, fresh.size(), fresh);
  return data;
}

// The bytes the server sent of the release's files since `mark`, as they travelled
// (whole answers and ranges alike).
int64_t wireSince(const ReleaseServer& server, size_t mark) {
  std::istringstream lines(server.accessLogSince(mark));
  int64_t total = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string method, path, protocol, status;
    fields >> method >> path >> protocol >> status;
    const size_t sent = line.find(" sent=");
    if (!path.starts_with("/lumenfall/files/") || (status != "200" && status != "206") ||
        sent == std::string::npos) {
      continue;
    }
    total += std::stoll(line.substr(sent + 6));
  }
  return total;
}

enum class Way { Patch, Compressed, File };

class PatchUpdateTest : public ::testing::TestWithParam<bool> {
 protected:
  bool set() const { return GetParam(); }

  Manifest published() const {
    Result<Manifest> m = parseManifest(readFile(server_.releaseFolder() + "/manifest.json"));
    EXPECT_TRUE(m) << (m ? "" : m.error().text());
    return m ? *m : Manifest{};
  }

  void publish(const Tree& tree, const std::string& exe, const std::string& version,
               std::vector<std::string> extra = {"--base"}) {
    if (set()) extra.push_back("--set");
    server_.publish(tree, exe, version, extra);
  }

  // The bytes `ways` cost in the release being served: each named file ("" for the game
  // program) by the way given.
  int64_t cost(const std::vector<std::pair<std::string, Way>>& ways) const {
    const Manifest m = published();
    int64_t total = 0;
    for (const auto& [path, way] : ways) {
      const ManifestFile* f = &m.EXE;
      for (const ManifestFile& r : m.Resources) {
        if (r.Path == path) f = &r;
      }
      EXPECT_TRUE(path.empty() || f != &m.EXE) << path;
      if (way == Way::File) {
        total += f->Size;
        continue;
      }
      EXPECT_TRUE(f->Sources) << path;
      if (!f->Sources) continue;
      const FileSource& s = way == Way::Patch ? f->Sources->Patch : f->Sources->Compressed;
      EXPECT_FALSE(s.Remote.empty()) << path;
      total += s.Size;
    }
    return total;
  }

  // Updates `installation` and checks it holds exactly the release served.
  LumRun update(const std::string& installation, const std::string& exe) {
    LumRun run = server_.update(installation);
    EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    const std::string manifest = server_.releaseFolder() + "/manifest.json";
    if (set()) {
      EXPECT_EQ(server_.update(installation, true).ExitCode, 0) << "not current after the update";
    } else {
      LumRun verified = runLum({"verify-archive", installation + "/Lumenfall.RES", manifest});
      EXPECT_EQ(verified.ExitCode, 0) << verified.Err;
    }
    EXPECT_EQ(readFile(installation + "/Lumenfall.exe"), exe);
    EXPECT_FALSE(exists(installation + "/Update.tmp"));
    return run;
  }

  ReleaseServer server_;
  TempDir dir_;
};

TEST_P(PatchUpdateTest, EachReleaseFetchesTheCheapestWayItCanVerify) {
  const std::string big = content(400'000, 1);
  Tree v1 = {{"a/big.bin", big},
             {"a/same.bin", content(60'000, 2)},
             {"b/chronicle.txt", chronicle(200'000, 3)},
             {"b/gone.bin", content(5'000, 4)}};
  const std::string exe1 = content(80'000, 5);
  publish(v1, exe1, "1");
  const std::string game = dir_ / "game";
  update(game, exe1);
  // An installation left at the first release, for a release two versions ahead.
  const std::string behind = dir_ / "behind";
  std::filesystem::copy(game, behind, std::filesystem::copy_options::recursive);

  struct Release {
    const char* Name;
    std::function<void(Tree&, std::string&)> Change;
    std::vector<std::pair<std::string, Way>> Expected;
    std::function<void(const Manifest&)> OnServer;  // what is done to the served files
    bool Behind = false;                            // the installation two versions behind
  };
  auto serverFile = [&](const std::string& remote) { return server_.releaseFolder() + "/" + remote; };
  auto patchOf = [](const Manifest& m, const std::string& path) -> const FileSource& {
    for (const ManifestFile& r : m.Resources) {
      if (r.Path == path) return r.Sources->Patch;
    }
    return m.EXE.Sources->Patch;
  };
  std::vector<Release> releases = {
      {"one resource changed",
       [](Tree& t, std::string&) { t["a/big.bin"] = overwritten(t["a/big.bin"], 200'000, 11); },
       {{"a/big.bin", Way::Patch}}, nullptr},
      {"several changed, one deleted, one new, the program changed",
       [](Tree& t, std::string& exe) {
         t["a/big.bin"] = overwritten(t["a/big.bin"], 10'000, 12);
         t["b/chronicle.txt"] = chronicle(201'000, 3);
         t.erase("b/gone.bin");
         t["b/new.bin"] = content(30'000, 13);
         exe = overwritten(exe, 40'000, 14);
       },
       {{"a/big.bin", Way::Patch}, {"b/chronicle.txt", Way::Patch}, {"b/new.bin", Way::File},
        {"", Way::Patch}}, nullptr},
      {"a resource moved to another archive and changed",
       [](Tree& t, std::string&) {
         t["b/big.bin"] = overwritten(t["a/big.bin"], 300'000, 15);
         t.erase("a/big.bin");
       },
       // The set names its resources in their archives (the folders), so the moved one is
       // the same resource; a single archive has only paths, and a new path is a new file.
       {{"b/big.bin", set() ? Way::Patch : Way::File}}, nullptr},
      {"two versions ahead: no base, the compressed copy or the file",
       [](Tree& t, std::string&) { t["b/chronicle.txt"] = chronicle(202'000, 3); },
       {{"b/big.bin", Way::File}, {"b/chronicle.txt", Way::Compressed}, {"b/new.bin", Way::File},
        {"", Way::File}},
       nullptr, true},
      {"a damaged patch on the server: its file instead",
       [](Tree& t, std::string&) { t["b/big.bin"] = overwritten(t["b/big.bin"], 1'000, 16); },
       {{"b/big.bin", Way::File}},
       [&](const Manifest& m) {
         const FileSource& p = patchOf(m, "b/big.bin");
         writeFile(serverFile(p.Remote), content(static_cast<size_t>(p.Size), 17));
       }},
      {"a server without the patches and compressed copies: the files",
       [](Tree& t, std::string& exe) {
         t["b/chronicle.txt"] = chronicle(203'000, 3);
         exe = overwritten(exe, 1'000, 18);
       },
       {{"b/chronicle.txt", Way::File}, {"", Way::File}},
       [&](const Manifest& m) {
         for (const ManifestFile* f : {&m.EXE, &m.Resources[0], &m.Resources[1], &m.Resources[2],
                                       &m.Resources[3]}) {
           if (!f->Sources) continue;
           for (const FileSource* s : {&f->Sources->Patch, &f->Sources->Compressed}) {
             if (!s->Remote.empty()) std::filesystem::remove(serverFile(s->Remote));
           }
         }
       }},
      {"a damaged compressed copy on the server: its file instead",
       [](Tree& t, std::string&) { t["b/chronicle.txt"] = chronicle(204'000, 3); },
       // Behind since the release with the damaged patch: those files come whole too.
       {{"b/chronicle.txt", Way::File}, {"b/big.bin", Way::File}, {"", Way::File}},
       [&](const Manifest& m) {
         for (const ManifestFile& f : m.Resources) {
           if (f.Path != "b/chronicle.txt") continue;
           const FileSource& c = f.Sources->Compressed;
           std::string bytes = readFile(serverFile(c.Remote));
           bytes[bytes.size() / 2] ^= 0x55;
           writeFile(serverFile(c.Remote), bytes);
         }
       },
       true},
  };

  Tree tree = v1;
  std::string exe = exe1;
  int version = 1;
  for (const Release& r : releases) {
    SCOPED_TRACE(r.Name);
    r.Change(tree, exe);
    publish(tree, exe, std::to_string(++version));
    const int64_t expected = cost(r.Expected);
    if (r.OnServer) r.OnServer(published());
    const size_t mark = server_.mark();
    LumRun run = update(r.Behind ? behind : game, exe);
    EXPECT_EQ(run.Out.find("Download wird wiederholt"), std::string::npos) << run.Out;
    if (r.OnServer) {
      // A damaged way travelled, whole or in part, before it was refused.
      const Manifest m = published();
      int64_t ways = 0;
      for (const ManifestFile& f : m.Resources) {
        if (f.Sources) ways += f.Sources->Patch.Size + f.Sources->Compressed.Size;
      }
      EXPECT_GE(wireSince(server_, mark), expected);
      EXPECT_LE(wireSince(server_, mark), expected + ways);
    } else {
      EXPECT_EQ(wireSince(server_, mark), expected);
      // The progress counted the bytes on the wire.
      EXPECT_NE(run.Out.find(fmt::format(", {} Bytes heruntergeladen\n", expected)), std::string::npos)
          << run.Out;
    }
    if (r.Behind) {
      // The main installation follows from there.
      std::filesystem::remove_all(game);
      std::filesystem::copy(behind, game, std::filesystem::copy_options::recursive);
    }
  }
}

// A signed release covers its patches through the signed bytes of the manifest: taken as
// published, and a manifest whose patch member was changed is refused before anything of
// it is fetched.
TEST_P(PatchUpdateTest, ASignedReleaseCoversItsPatches) {
  ScopedEnv env;
  env.set("LUM_TEST_RETRY_MS_PER_SECOND", "1");  // the refused signature's retries
  LumRun made = runLum({"keygen", "--out", dir_ / "publisher.key"});
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  const std::string trusted = made.Out.substr(0, made.Out.find('\n'));
  auto update = [&](const std::string& installation, bool check = false) {
    std::vector<std::string> args = {"update", installation, "--server", server_.baseURL(),
                                     "--ca-file", server_.caFile(), "--trust-key", trusted};
    if (check) args.push_back("--check");
    return runLum(args);
  };
  Tree tree = {{"a/big.bin", content(300'000, 1)}, {"b/other.bin", content(20'000, 2)}};
  const std::string exe = content(10'000, 3);
  publish(tree, exe, "1", {"--sign-key", dir_ / "publisher.key"});
  const std::string game = dir_ / "game";
  ASSERT_EQ(update(game).ExitCode, 0);

  tree["a/big.bin"] = overwritten(tree["a/big.bin"], 100'000, 4);
  publish(tree, exe, "2", {"--base", "--sign-key", dir_ / "publisher.key"});
  const std::string manifestPath = server_.releaseFolder() + "/manifest.json";
  const std::string signedText = readFile(manifestPath);
  // The patch's size written otherwise: the signature no longer fits.
  const size_t at = signedText.find("\"patch\": {");
  ASSERT_NE(at, std::string::npos);
  const size_t size = signedText.find("\"size\": ", at) + 8;
  std::string changed = signedText;
  changed.insert(size, "1");
  writeFile(manifestPath, changed);
  size_t mark = server_.mark();
  LumRun refused = update(game);
  EXPECT_NE(refused.ExitCode, 0) << refused.Out;
  EXPECT_EQ(wireSince(server_, mark), 0);

  writeFile(manifestPath, signedText);
  mark = server_.mark();
  LumRun run = update(game);
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(wireSince(server_, mark), cost({{"a/big.bin", Way::Patch}}));
  EXPECT_EQ(readFile(game + "/Lumenfall.exe"), exe);
  LumRun current = update(game, true);
  EXPECT_EQ(current.ExitCode, 0) << "not current: " << current.Out;
}

// A rebuild killed, or cut by a power loss, in the middle of applying a patch: the next
// run keeps the segments found intact, fetches the patch only from the first one missing,
// and ends byte for byte with the release.
TEST(PatchResumeTest, AKillOrAPowerLossMidApplyFetchesOnlyWhatWasNotApplied) {
  resetStatus(initialStatus("test", StatusClock::now()));
  beginLauncherWork(true);
  constexpr size_t kSize = 8 << 20;
  constexpr uint64_t kSegment = 512 << 10;
  std::string big = content(kSize, 1);
  Tree v1 = {{"data/big", big}, {"data/small", content(3000, 2)}};
  ReleaseServer server;
  server.publish(v1, "program", "1");
  for (size_t at = 0; at < kSize; at += kSegment) {  // new bytes in every segment
    const std::string fresh = content(128 << 10, static_cast<uint32_t>(at + 7));
    big.replace(at + 1000, fresh.size(), fresh);
  }
  Tree v2 = v1;
  v2["data/big"] = big;
  server.publish(v2, "program", "2", {"--base"});

  // The published patch made again in small segments, so that a few MiB show many.
  const std::string manifestPath = server.releaseFolder() + "/manifest.json";
  Result<Manifest> m = parseManifest(readFile(manifestPath));
  ASSERT_TRUE(m);
  ManifestFile& entry = m->Resources[0];
  ASSERT_EQ(entry.Path, "data/big");
  ASSERT_TRUE(entry.Sources);
  FileSources sources = *entry.Sources;
  {
    const std::string old = v1.at("data/big");
    auto bytes = [](const std::string& data) {
      return patch::Input{data.size(), [&data](uint64_t at, std::span<std::byte> out) -> Result<void> {
                            std::memcpy(out.data(), data.data() + at, out.size());
                            return {};
                          }};
    };
    patch::MakeOptions options;
    options.SegmentTarget = kSegment;
    const std::string path = server.releaseFolder() + "/" + sources.Patch.Remote;
    auto out = realFs().open(path, platform::OpenMode::CreateTruncate);
    ASSERT_TRUE(out && patch::makePatch(bytes(old), bytes(big), **out, options));
    ASSERT_TRUE((*out)->close());
  }
  const std::string patchBytes = readFile(server.releaseFolder() + "/" + sources.Patch.Remote);
  sources.Patch.Size = static_cast<int64_t>(patchBytes.size());
  sources.Patch.SHA256 = sha256Hex(patchBytes);
  entry.Sources = SharedSources(sources);
  writeFile(manifestPath, publish::manifestJSON(*m));
  const auto header = patch::decodeHeader(std::as_bytes(std::span(patchBytes.data(), patchBytes.size())));
  ASSERT_TRUE(header);
  ASSERT_EQ(header->Segments.size(), kSize / kSegment);

  UpdateServerClient client = makeHTTPClient({.BaseURL = server.baseURL(), .ExtraCAFile = server.caFile()});
  client.Waits.Sleep = [](std::chrono::milliseconds) {};
  client.Waits.WaitRetry = [](int64_t) { return launcherContext().err(); };
  TempDir dir;
  // The installed archive of the first release, and the second built in full for reference.
  Result<Manifest> first = parseManifest(R"({"format":1,"gameVersion":"1","exe":{"file":"x","size":1,"sha256":")" +
                                         std::string(64, '0') + R"("},"resources":[)" +
                                         [&] {
                                           std::string r;
                                           for (const auto& [path, data] : v1) {
                                             r += (r.empty() ? "" : ",") + fmt::format(
                                                 R"({{"path":"{}","file":"files/{}/{}","size":{},"sha256":"{}"}})",
                                                 path, sha256Hex(data).substr(0, 2), sha256Hex(data),
                                                 data.size(), sha256Hex(data));
                                           }
                                           return r;
                                         }() + "]}");
  ASSERT_TRUE(first) << first.error().text();
  const std::string installed = dir / "Lumenfall.RES";
  ASSERT_TRUE(buildRES(client, realFs(), dir / "none", installed, nullptr, *first));
  Result<RESIndex> index = readRESIndex(realFs(), installed);
  ASSERT_TRUE(index);
  ASSERT_TRUE(buildRES(client, realFs(), installed, dir / "reference", &*index, *m));
  const std::string reference = readFile(dir / "reference");
  auto layout = buildBVREntries(*m);
  ASSERT_TRUE(layout);
  int64_t bigOffset = 0;
  for (const BVRBuildEntry& e : layout->Entries) {
    if (e.Logical == "data/big") bigOffset = e.Offset;
  }

  for (const bool powerLoss : {false, true}) {
    SCOPED_TRACE(powerLoss ? "a power loss" : "a kill");
    const std::string staged = dir / (powerLoss ? "lost.new" : "killed.new");
    {
      platform::fake::FaultFileSystem fs(realFs());
      if (powerLoss) fs.enablePowerLoss({}, 0, platform::fake::LostWrites::ZeroTheirBytes);
      fs.haltInsteadOfExit();
      // Ends the run at its write of the tenth segment of the patched resource.
      fs.addRule(
          [&](const platform::fake::Operation& op) {
            return op.Kind == platform::fake::OpKind::WriteAt && op.Path == staged &&
                   op.Offset == static_cast<uint64_t>(bigOffset) + 10 * kSegment;
          },
          platform::fake::Verdict::crash());
      resetStatus(initialStatus("test", StatusClock::now()));
      ASSERT_FALSE(buildRES(client, fs, installed, staged, &*index, *m));
      ASSERT_TRUE(fs.haltedWith());
    }
    resetStatus(initialStatus("test", StatusClock::now()));
    const size_t mark = server.mark();
    Result<void> built = buildRES(client, realFs(), installed, staged, &*index, *m);
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_TRUE(readFile(staged) == reference) << "not byte for byte the release";
    const int64_t fetched = wireSince(server, mark);
    const int64_t rest = static_cast<int64_t>(patchBytes.size() - header->Segments[10].FrameOffset);
    if (powerLoss) {
      // Nothing of the patched resource was flushed: it comes again, by its patch.
      EXPECT_LE(fetched, static_cast<int64_t>(patchBytes.size()) + (1 << 20));
    } else {
      // The header first, in an answer of at most 64 KiB, then the rest of the patch (and
      // the small resource whole: the index read here holds no hashes to copy it by).
      const int64_t small = static_cast<int64_t>(v1.at("data/small").size());
      EXPECT_GE(fetched, rest + small);
      EXPECT_LE(fetched, rest + small + (64 << 10)) << "patch " << patchBytes.size();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PatchUpdateTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ArchiveSet" : "SingleArchive";
                         });

}  // namespace
}  // namespace lum::test
