// `lum publish` through the real binary: repeatable output that the launcher's own rules
// accept, archive descriptors equal to the BVR2 files the launcher builds, the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "launcher/manifest/decode.h"
#include "launcher/trust/freshness.h"
#include "tests/integration/update_support.h"
#include "tests/unit/archive/fixtures.h"

namespace lum::test {
namespace {

// Every file below `root` with its content.
Tree readTree(const std::string& root) {
  Tree tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) tree[std::filesystem::relative(e.path(), root).string()] = readFile(e.path().string());
  }
  return tree;
}

class PublishTest : public ::testing::Test {
 protected:
  LumRun publish(const Tree& resources, const std::string& out, std::vector<std::string> extra = {}) {
    writeTree(dir_ / "res", resources);
    writeFile(dir_ / "exe", "the game program");
    std::vector<std::string> args = {"publish", "--exe", dir_ / "exe", "--resources", dir_ / "res",
                                     "--version", "3.1", "--out", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return runLum(args);
  }

  Manifest manifestIn(const std::string& out) {
    Result<Manifest> m = parseManifest(readFile(out + "/manifest.json"));
    EXPECT_TRUE(m) << (m ? "" : m.error().text());
    return m ? *m : Manifest{};
  }

  TempDir dir_;
};

TEST_F(PublishTest, SingleArchiveReleaseIsRepeatableAndContentAddressed) {
  const Tree resources = {{"textures/stone.png", content(5000, 1)},
                          {"textures/copy.png", content(5000, 1)},  // same content
                          {"readme.txt", "hello"},
                          {"empty", ""}};
  ASSERT_EQ(publish(resources, dir_ / "a").ExitCode, 0);
  LumRun second = publish(resources, dir_ / "b");
  ASSERT_EQ(second.ExitCode, 0) << second.Err;
  EXPECT_EQ(readTree(dir_ / "a"), readTree(dir_ / "b"));
  EXPECT_EQ(runLum({"validate-manifest", dir_ / "a/manifest.json"}).Out, "ok\n");

  const Manifest m = manifestIn(dir_ / "a");
  EXPECT_EQ(m.GameVersion, "3.1");
  EXPECT_TRUE(m.Archives.empty());
  EXPECT_FALSE(m.Launcher);
  ASSERT_EQ(m.Resources.size(), 4u);
  for (const ManifestFile& r : m.Resources) {
    SCOPED_TRACE(r.Path);
    const std::string& data = resources.at(r.Path);
    EXPECT_EQ(r.SHA256, sha256Hex(data));
    EXPECT_EQ(r.Size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(r.Remote, "files/" + r.SHA256.substr(0, 2) + "/" + r.SHA256);
    EXPECT_EQ(readFile(dir_ / ("a/" + r.Remote)), data);
    EXPECT_EQ(r.CRC32, 0u);  // only an archive set publishes it
  }
  EXPECT_EQ(m.EXE.SHA256, sha256Hex("the game program"));

  // Publishing into the same folder again writes nothing new.
  LumRun again = publish(resources, dir_ / "a");
  EXPECT_NE(again.Out.find("\n0 Dateien neu geschrieben"), std::string::npos) << again.Out;
}

TEST_F(PublishTest, ArchiveSetDescribesTheArchivesTheLauncherBuilds) {
  const Tree resources = {{"alpha/Tex/b.png", content(700, 1)}, {"alpha/a.png", content(300, 2)},
                          {"Zeta/z.ogg", content(900, 3)}};
  writeTree(dir_ / "res", resources);
  std::filesystem::create_directories(dir_ / "res/beta");  // an archive without resources
  writeFile(dir_ / "exe", "the game program");
  writeFile(dir_ / "lum", "launcher");
  LumRun run = runLum({"publish", "--exe", dir_ / "exe", "--resources", dir_ / "res", "--version",
                       "3.1", "--out", dir_ / "out", "--set", "--launcher", dir_ / "lum",
                       "--launcher-version", "1.0.14"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  const Manifest m = manifestIn(dir_ / "out");
  EXPECT_EQ(m.ResourceFormat, 1);
  ASSERT_TRUE(m.Launcher);
  EXPECT_EQ(m.Launcher->Version, "1.0.14");
  EXPECT_EQ(m.Launcher->SHA256, sha256Hex("launcher"));

  // Numbered in byte order of the folder names: "Zeta" < "alpha" < "beta".
  ASSERT_EQ(m.Archives.size(), 3u);
  const std::vector<std::pair<std::string, std::vector<Resource>>> expected = {
      {"Zeta", {{"Resource/Zeta/z.ogg", resources.at("Zeta/z.ogg")}}},
      // Index order ignores ASCII case: "alpha/a.png" < "alpha/tex/b.png".
      {"alpha", {{"Resource/alpha/a.png", resources.at("alpha/a.png")},
                 {"Resource/alpha/Tex/b.png", resources.at("alpha/Tex/b.png")}}},
      {"beta", {}},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    const RFArchive& a = m.Archives[i];
    const std::string archive = bvr2Archive(expected[i].second);
    EXPECT_EQ(a.Number, i + 1);
    EXPECT_EQ(a.Folder, expected[i].first);
    EXPECT_TRUE(a.Active);
    EXPECT_EQ(a.Size, static_cast<int64_t>(archive.size()));
    EXPECT_EQ(a.SHA256, sha256Hex(archive));
  }
  for (const ManifestFile& r : m.Resources) {
    SCOPED_TRACE(r.Path);
    const std::string folder = r.Path.substr(0, r.Path.find('/'));
    EXPECT_EQ(m.Archives[r.Archive - 1].Folder, folder);
    EXPECT_EQ(r.Physical, r.Path.substr(folder.size() + 1));
    EXPECT_EQ(r.CRC32, crcOf(resources.at(r.Path)));
  }
}

TEST_F(PublishTest, Refusals) {
  struct Case {
    const char* Name;
    Tree Resources;
    std::vector<std::string> Extra;
    std::function<void()> Prepare;
    int ExitCode;
    std::string Error;  // a part of the message on stderr
  };
  // A Windows folder holds no name with a colon; one that starts with "~" it does.
#ifdef _WIN32
  const std::string refusedName = "~a";
#else
  const std::string refusedName = "a:b";
#endif
  bool linked = true;  // Wine creates no links: there the row cannot be shown
  std::vector<Case> cases = {
      {"a name the launcher refuses", {{refusedName, "x"}}, {}, nullptr, 1,
       "absolute/unsichere Resource-Pfade sind nicht erlaubt"},
      {"a file outside any folder of a set", {{"loose.bin", "x"}, {"base/a", "y"}}, {"--set"},
       nullptr, 1, "in einem Archiv-Satz gehört jede Resource in einen Ordner"},
      {"a symbolic link", {{"a", "x"}}, {},
       [&] {
         linked = createSymlink(dir_ / "res/a", dir_ / "res/link") == 0;
#ifndef _WIN32
         ASSERT_TRUE(linked);
#endif
       },
       1, "weder Datei noch Ordner"},
      {"a launcher without its version", {{"a", "x"}}, {"--launcher", dir_ / "exe"}, nullptr, 1,
       "--launcher und --launcher-version gehören zusammen"},
      {"no version", {{"a", "x"}}, {"--version", ""}, nullptr, 2, "Aufruf: lum publish"},
  };
#ifndef _WIN32
  // A Windows folder cannot hold two names that differ only in case.
  cases.push_back({"names differing only in case", {{"A.png", "x"}, {"a.png", "y"}}, {}, nullptr,
                   1, "doppelter Resource-Pfad: a.png"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    writeTree(dir_ / "res", c.Resources);
    linked = true;
    if (c.Prepare) c.Prepare();
    if (!linked) {
      std::cout << "not shown here: " << c.Name << " (no symbolic links)\n";
      continue;
    }
    writeFile(dir_ / "exe", "program");
    std::vector<std::string> args = {"publish", "--exe", dir_ / "exe", "--resources", dir_ / "res",
                                     "--version", "1", "--out", dir_ / "out"};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    std::filesystem::remove_all(dir_ / "out");
    LumRun r = runLum(args);
    EXPECT_EQ(r.ExitCode, c.ExitCode);
    EXPECT_NE(r.Err.find(c.Error), std::string::npos) << r.Err;
    EXPECT_FALSE(exists(dir_ / "out/manifest.json"));
  }
}

// A folder's signed releases count on from the highest published into it, whatever came
// between (an unsigned release, another channel); a chosen sequence that would leave later
// releases nowhere to go, or that is not greater, is refused with a text naming the flag.
TEST_F(PublishTest, SignedSequencesNeverGoBackInAFolder) {
  LumRun made = runLum({"keygen", "--out", dir_ / "key"});
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  const std::string out = dir_ / "out";
  const std::vector<std::string> sign = {"--sign-key", dir_ / "key"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), sign.begin(), sign.end());
    return extra;
  };
  struct Step {
    std::vector<std::string> Extra;
    uint64_t Sequence;   // 0: refused, or unsigned
    std::string Channel; // of the signed release
    std::string Error;   // the refusal on stderr; empty for a release
    int ExitCode = 1;
  };
  const Step steps[] = {
      {with({"--sequence", "5"}), 5, "stable", ""},
      {{}, 0, "", ""},                // an unsigned release in between
      {sign, 6, "stable", ""},        // counts on from 5, not from 1
      {with({"--sequence", "6"}), 0, "",
       "--sequence 6 ist nicht größer als die Sequenz 6, die schon in " + out +
           " veröffentlicht wurde: Launcher würden das Release als älter ablehnen"},
      {with({"--channel", "beta"}), 1, "beta", ""},  // a channel counts on its own
      {with({"--sequence", "4611686018427387904"}), 4611686018427387904u, "stable", ""},
      {sign, 4611686018427387905u, "stable", ""},
      {with({"--sequence", "9223372036854775807"}), 0, "",
       "--sequence 9223372036854775807 ist zu groß: höchstens 4611686018427387904, damit "
       "spätere Releases größere finden"},
      {with({"--sequence", "99999999999999999999"}), 0, "",
       "--sequence 99999999999999999999 ist zu groß: höchstens 4611686018427387904, damit "
       "spätere Releases größere finden"},
      {with({"--channel", "Beta"}), 0, "",
       "--channel: ungültiger Kanalname \"Beta\": erlaubt sind 1 bis 32 Zeichen a-z, 0-9 und -, "
       "am Anfang ein Buchstabe oder eine Ziffer"},
      {{"--channel", "beta"}, 0, "", "Aufruf: lum publish", 2},  // signed releases only
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.Extra));
    const std::string before = exists(out + "/manifest.json") ? readFile(out + "/manifest.json") : "";
    LumRun r = publish({{"a", "x"}}, out, step.Extra);
    if (!step.Error.empty()) {
      EXPECT_EQ(r.ExitCode, step.ExitCode);
      EXPECT_TRUE(r.Err.starts_with(step.Error)) << r.Err;
      EXPECT_EQ(readFile(out + "/manifest.json"), before);
      continue;
    }
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    Result<Freshness> f = readFreshness(readFile(out + "/manifest.json"));
    if (step.Sequence == 0) {
      EXPECT_FALSE(f);
      continue;
    }
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->Sequence, step.Sequence);
    EXPECT_EQ(f->Channel, step.Channel);
  }
  EXPECT_EQ(readFile(out + "/published.sequence"), "beta 1\nstable 4611686018427387905\n");

  // A folder from before the record and before channels: its manifest's sequence counts.
  std::filesystem::remove(out + "/published.sequence");
  std::string old = readFile(out + "/manifest.json");
  old.erase(old.find("  \"channel\""), std::string_view("  \"channel\": \"stable\",\n").size());
  writeFile(out + "/manifest.json", old);
  ASSERT_EQ(publish({{"a", "x"}}, out, sign).ExitCode, 0);
  Result<Freshness> next = readFreshness(readFile(out + "/manifest.json"));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->Sequence, 4611686018427387906u);
}

}  // namespace
}  // namespace lum::test
