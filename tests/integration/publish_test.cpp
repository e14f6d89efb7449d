// `lum publish` through the real binary: repeatable output that the launcher's own rules
// accept, archive descriptors equal to the BVR2 files the launcher builds, the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "launcher/manifest/decode.h"
#include "launcher/patch/apply.h"
#include "launcher/trust/channel.h"
#include "launcher/trust/freshness.h"
#include "tools/publish/publish.h"
#include "tests/integration/update_support.h"
#include "tests/support/portable.h"
#include "tests/unit/archive/fixtures.h"

namespace lum::test {
namespace {

// Every file below `root` with its content.
Tree readTree(const std::string& root) {
  Tree tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // Keys are relative to `root`, so trees published into different folders compare equal.
    // Folders are not recorded, so an empty one makes no difference.
    if (e.is_regular_file()) tree[std::filesystem::relative(e.path(), root).string()] = readFile(e.path().string());
  }
  return tree;
}

// The tests run the real command on files in a temporary folder and then check what it left there,
// mostly by parsing the manifest. GoogleTest builds a new fixture for each test, so names such as
// "out" or "res" do not clash between them.
class PublishTest : public ::testing::Test {
 protected:
  // Returns the finished run unchecked, so that a test can look at a refusal as well as a success.
  // `extra` goes behind the fixed arguments.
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
    // An unreadable manifest is recorded as a failure and replaced by an empty one, so the calling
    // test goes on to its own checks without reading a failed result.
    return m ? *m : Manifest{};
  }

  TempDir dir_;
};

TEST_F(PublishTest, SingleArchiveReleaseIsRepeatableAndContentAddressed) {
  // The two pictures have one content and so one hash: both entries must point to the same stored
  // file, which the loop below checks through `Remote`.
  const Tree resources = {{"textures/stone.png", content(5000, 1)},
                          {"textures/copy.png", content(5000, 1)},  // same content
                          {"readme.txt", "hello"},
                          {"empty", ""}};
  ASSERT_EQ(publish(resources, dir_ / "a").ExitCode, 0);
  LumRun second = publish(resources, dir_ / "b");
  ASSERT_EQ(second.ExitCode, 0) << second.Err;
  // Compares every file of both outputs, the manifest included, so a time stamp or an unstable
  // order anywhere would show.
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
    // The first two hex digits name a subfolder: a hash starting with "ab12" is stored as
    // "files/ab/ab12...".
    EXPECT_EQ(r.Remote, "files/" + r.SHA256.substr(0, 2) + "/" + r.SHA256);
    EXPECT_EQ(readFile(dir_ / ("a/" + r.Remote)), data);
    EXPECT_EQ(r.CRC32, 0u);  // only an archive set publishes it
  }
  EXPECT_EQ(m.EXE.SHA256, sha256Hex("the game program"));

  // Publishing into the same folder again writes nothing new.
  LumRun again = publish(resources, dir_ / "a");
  // The line break in the search text ties the 0 to the start of its line; without it "10 Dateien
  // neu geschrieben" would match too.
  EXPECT_NE(again.Out.find("\n0 Dateien neu geschrieben"), std::string::npos) << again.Out;
}

// What a patch or compressed copy gives when applied to `base`; "" when it fails.
std::string applied(const std::string& base, const std::string& patchFile) {
  std::string out;
  // The applier asks the first callback for pieces of the old file and hands the new bytes to the
  // second, which collects them. A compressed copy is applied with an empty base, so it has to
  // produce everything from its own bytes.
  patch::Applier applier(
      base.size(),
      [&](uint64_t offset, std::span<std::byte> to) -> Result<void> {
        std::memcpy(to.data(), base.data() + offset, to.size());
        return {};
      },
      [&](std::span<const std::byte> b) -> Result<void> {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return {};
      });
  const std::string bytes = readFile(patchFile);
  // `finished()` is asked as well, since a patch cut short could be fed without an error. As ""
  // stands for failure, expected results must not be empty.
  if (!applier.feed(std::as_bytes(std::span(bytes.data(), bytes.size()))) || !applier.finished()) return "";
  return out;
}

// Gives lines that differ only in a counter and the seed, so they compress well, and cuts them to
// exactly `size` bytes. The table of the test below expects no compressed copy for data from
// content().
std::string compressible(size_t size, uint32_t seed) {
  std::string s;
  while (s.size() < size) s += fmt::format("line {} of the village chronicle, seed {}\n", s.size() / 40, seed);
  return s.substr(0, size);
}

// --base: a patch for each changed file from the release before, a compressed copy where
// it saves 3 %, both stored by content; everything else as without --base.
TEST_F(PublishTest, BaseGivesPatchesOfChangedFilesAndCompressedCopiesWhereTheyPay) {
  std::string changed = content(300'000, 1);
  const Tree v1 = {{"a/changed.bin", changed}, {"a/same.bin", content(50'000, 2)},
                   {"b/text.txt", compressible(80'000, 3)}, {"b/gone.bin", content(1000, 4)}};
  Tree v2 = v1;
  // Overwrites 2000 bytes in the middle and leaves the length alone. `v1` holds its own copy of
  // the string, so the old release keeps the old bytes.
  std::memcpy(changed.data() + 123'456, content(2000, 5).data(), 2000);
  v2["a/changed.bin"] = changed;
  v2["b/text.txt"] = compressible(81'000, 6);
  v2["b/new.bin"] = content(20'000, 7);
  v2.erase("b/gone.bin");
  // The program loses its last 1000 bytes and gains two, 59,002 in all; the launcher only grows at
  // its end, to 70,006. Patches must thus cope with a shorter and a longer file, not just with an
  // edit in place.
  const std::string exe1 = content(60'000, 8), exe2 = exe1.substr(0, 59'000) + "v2";
  const std::string lum1 = compressible(70'000, 9), lum2 = lum1 + "1.0.14";

  for (const bool set : {false, true}) {
    SCOPED_TRACE(set ? "archive set" : "single archive");
    const std::string out = dir_ / (set ? "set" : "single");
    auto release = [&](const Tree& tree, const std::string& exe, const std::string& lum,
                       const std::string& to, std::vector<std::string> extra) {
      // Starts from an empty folder, or "b/gone.bin" of the first release could slip into the
      // second.
      std::filesystem::remove_all(dir_ / "res");
      writeTree(dir_ / "res", tree);
      writeFile(dir_ / "lum", lum);
      writeFile(dir_ / "program", exe);
      std::vector<std::string> args = {"publish", "--exe", dir_ / "program", "--resources",
                                       dir_ / "res", "--version", "3.1", "--out", to,
                                       "--launcher", dir_ / "lum", "--launcher-version", "1"};
      if (set) args.push_back("--set");
      args.insert(args.end(), extra.begin(), extra.end());
      LumRun run = runLum(args);
      EXPECT_EQ(run.ExitCode, 0) << run.Err;
    };
    release(v1, exe1, lum1, out, {});
    // Read now, because the next release into `out` replaces this manifest. Its paths are needed
    // again further down.
    const Manifest m1 = manifestIn(out);
    // Without a folder after it, --base takes the release already in `out`, so the v1 release has
    // to come first.
    release(v2, exe2, lum2, out, {"--base"});
    release(v2, exe2, lum2, dir_ / "plain", {});
    const Manifest m2 = manifestIn(out);

    // Without the new members the manifest is the one published without --base.
    Manifest stripped = m2;
    stripped.EXE.Sources.reset();
    stripped.Launcher->Sources.reset();
    for (ManifestFile& r : stripped.Resources) r.Sources.reset();
    EXPECT_EQ(publish::manifestJSON(stripped), publish::manifestJSON(manifestIn(dir_ / "plain")));
    // Cleared for the next round of the loop, which publishes the other layout under the same
    // name.
    std::filesystem::remove_all(dir_ / "plain");

    // `File` points into `m2`, which must stay unchanged while the table is in use.
    struct Expected {
      const ManifestFile* File;
      std::string Old, New;  // Old empty: no patch
      bool Compressed;
    };
    // Dereferences the search result directly, so the path must be in the manifest; the pointer is
    // good as long as `m` is.
    auto resource = [](const Manifest& m, const std::string& path) {
      return &*std::find_if(m.Resources.begin(), m.Resources.end(),
                            [&](const ManifestFile& r) { return r.Path == path; });
    };
    const std::vector<Expected> expected = {
        {&m2.EXE, exe1, exe2, false},
        {&*m2.Launcher, lum1, lum2, true},
        {resource(m2, "a/changed.bin"), v1.at("a/changed.bin"), changed, false},
        {resource(m2, "a/same.bin"), "", v2.at("a/same.bin"), false},
        {resource(m2, "b/text.txt"), v1.at("b/text.txt"), v2.at("b/text.txt"), true},
        {resource(m2, "b/new.bin"), "", v2.at("b/new.bin"), false},
    };
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.File->Path.empty() ? e.File->Remote : e.File->Path);
      // Stands in for missing sources, so that "no patch" and "no compressed copy" are checked the
      // same way whether `Sources` is absent or only half filled.
      const FileSource none;
      const FileSource& p = e.File->Sources ? e.File->Sources->Patch : none;
      const FileSource& c = e.File->Sources ? e.File->Sources->Compressed : none;
      EXPECT_EQ(p.Remote.empty(), e.Old.empty());
      if (!e.Old.empty()) {
        // Hash and size name the exact old file the patch fits; it is of no use on top of anything
        // else.
        EXPECT_EQ(p.BaseSHA256, sha256Hex(e.Old));
        EXPECT_EQ(p.BaseSize, static_cast<int64_t>(e.Old.size()));
        EXPECT_EQ(p.Remote, publish::contentName(p.SHA256));
        EXPECT_EQ(sha256Hex(readFile(out + "/" + p.Remote)), p.SHA256);
        EXPECT_EQ(p.Size, static_cast<int64_t>(readFile(out + "/" + p.Remote).size()));
        // Shows that only the difference is stored: for "a/changed.bin" that is 2000 new bytes out
        // of 300,000, which fits well under the bound.
        EXPECT_LT(p.Size, 4000);
        // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both contents, up to 300,000 bytes
        // each, on a mismatch.
        EXPECT_TRUE(applied(e.Old, out + "/" + p.Remote) == e.New);
      }
      EXPECT_EQ(c.Remote.empty(), !e.Compressed);
      if (e.Compressed) {
        EXPECT_EQ(c.Remote, publish::contentName(c.SHA256));
        // Multiplied before the division, to keep the integer result exact to the byte: 81,000
        // bytes allow a copy of at most 78,570, and 70,006 allow 67,905.
        EXPECT_LE(c.Size, static_cast<int64_t>(e.New.size()) * 97 / 100);
        EXPECT_TRUE(applied("", out + "/" + c.Remote) == e.New);
      }
    }
    EXPECT_EQ(m1.Resources.size(), 4u);

    // An explicit base folder, one of whose files is damaged: that file gets no patch.
    release(v1, exe1, lum1, dir_ / "v1", {});
    // The path comes from the manifest in `out` but is used in "v1": files are named by their
    // content, so the same bytes have the same name in both folders.
    const std::string damaged = dir_ / ("v1/" + resource(m1, "a/changed.bin")->Remote);
    // Keeps the old length, so a look at the size alone would not notice the damage; only the hash
    // tells.
    writeFile(damaged, std::string(v1.at("a/changed.bin").size(), 'x'));
    release(v2, exe2, lum2, dir_ / "other", {"--base", dir_ / "v1"});
    const Manifest other = manifestIn(dir_ / "other");
    EXPECT_FALSE(resource(other, "a/changed.bin")->Sources);
    // One damaged file must not cost the others their patches, nor fail the release.
    ASSERT_TRUE(resource(other, "b/text.txt")->Sources);
    EXPECT_FALSE(resource(other, "b/text.txt")->Sources->Patch.Remote.empty());
    std::filesystem::remove_all(dir_ / "other");
    std::filesystem::remove_all(dir_ / "v1");
  }
}

// The expected archives are built here from the resources, not read from the output: publishing
// puts only descriptors in the manifest, and these must fit what is built elsewhere from the same
// files.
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
  // Inside an archive the names start with "Resource/", while the paths in the manifest do not.
  // The order of the entries is part of the expectation, since it changes the bytes and thus the
  // hash.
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
    // Archive numbers start at 1, so "Zeta" at index 0 is number 1.
    EXPECT_EQ(a.Number, i + 1);
    EXPECT_EQ(a.Folder, expected[i].first);
    EXPECT_TRUE(a.Active);
    EXPECT_EQ(a.Size, static_cast<int64_t>(archive.size()));
    EXPECT_EQ(a.SHA256, sha256Hex(archive));
  }
  for (const ManifestFile& r : m.Resources) {
    SCOPED_TRACE(r.Path);
    const std::string folder = r.Path.substr(0, r.Path.find('/'));
    // Back from the number to the index. For "alpha/Tex/b.png" the folder is "alpha", the archive
    // number 2 and the index 1, and `Physical` is the rest, "Tex/b.png", with its case kept.
    EXPECT_EQ(m.Archives[r.Archive - 1].Folder, folder);
    EXPECT_EQ(r.Physical, r.Path.substr(folder.size() + 1));
    EXPECT_EQ(r.CRC32, crcOf(resources.at(r.Path)));
  }
}

// --mirror names further hosts of the files in the manifest, in order; without it the
// manifest says nothing of mirrors.
TEST_F(PublishTest, MirrorsAreNamedInTheirOrder) {
  const Tree resources = {{"a", "x"}};
  ASSERT_EQ(publish(resources, dir_ / "plain").ExitCode, 0);
  // Searches the raw text, because a parsed manifest could not tell a missing list from an empty
  // one.
  EXPECT_EQ(readFile(dir_ / "plain/manifest.json").find("mirrors"), std::string::npos);
  LumRun r = publish(resources, dir_ / "mirrored",
                     {"--mirror", "https://b.example/lumenfall/", "--mirror",
                      "https://a.example/cdn/"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  // The b host is given before the a host, so a sorted list would fail here.
  EXPECT_EQ(manifestIn(dir_ / "mirrored").Mirrors,
            (std::vector<std::string>{"https://b.example/lumenfall/", "https://a.example/cdn/"}));
  EXPECT_EQ(runLum({"validate-manifest", dir_ / "mirrored/manifest.json"}).Out, "ok\n");
}

TEST_F(PublishTest, Refusals) {
  // `Prepare` runs after the row's files are written, for what a Tree cannot describe. Exit code 1
  // goes with a refused input, 2 with a call that only earns the usage text.
  struct Case {
    const char* Name;
    Tree Resources;
    std::vector<std::string> Extra;
    std::function<void()> Prepare;
    int ExitCode;
    std::string Error;  // a part of the message on stderr
  };
  // A Windows folder holds no name with a colon; one that starts with "~" it does.
  const std::string refusedName = kWindows ? "~a" : "a:b";
  bool linked = true;  // Wine creates no links: there the row cannot be shown
  std::vector<Case> cases = {
      {"a name the launcher refuses", {{refusedName, "x"}}, {}, nullptr, 1,
       "absolute/unsichere Resource-Pfade sind nicht erlaubt"},
      {"a file outside any folder of a set", {{"loose.bin", "x"}, {"base/a", "y"}}, {"--set"},
       nullptr, 1, "in einem Archiv-Satz gehört jede Resource in einen Ordner"},
      {"a symbolic link", {{"a", "x"}}, {},
       [&] {
         // Sets the outer `linked`, which the loop reads afterwards. The ASSERT leaves just this
         // lambda, not the test; the loop then skips the row, with the failure already recorded.
         linked = createSymlink(dir_ / "res/a", dir_ / "res/link") == 0;
         if (makesSymbolicLinks()) {
           ASSERT_TRUE(linked);
         }
       },
       1, "weder Datei noch Ordner"},
      {"a launcher without its version", {{"a", "x"}}, {"--launcher", dir_ / "exe"}, nullptr, 1,
       "--launcher und --launcher-version gehören zusammen"},
      {"no version", {{"a", "x"}}, {"--version", ""}, nullptr, 2, "Aufruf: lum publish"},
      {"a mirror over plain http", {{"a", "x"}},
       {"--mirror", "https://cdn.example/l/", "--mirror", "http://cdn.example/l/"}, nullptr, 1,
       "--mirror http://cdn.example/l/: keine https://-Adresse"},
      {"a mirror with credentials", {{"a", "x"}}, {"--mirror", "https://u:p@cdn.example/l/"},
       nullptr, 1, "Adresse enthält Zugangsdaten"},
  };
  // A Windows folder cannot hold two names that differ only in case.
  if (!kWindows) {
    cases.push_back({"names differing only in case", {{"A.png", "x"}, {"a.png", "y"}}, {},
                     nullptr, 1, "doppelter Resource-Pfad: a.png"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    writeTree(dir_ / "res", c.Resources);
    // Reset for each row, as only the link row changes it; otherwise one failed link would skip
    // the rows after it too.
    linked = true;
    if (c.Prepare) c.Prepare();
    if (!linked) {
      std::cout << "not shown here: " << c.Name << " (no symbolic links)\n";
      continue;
    }
    writeFile(dir_ / "exe", "program");
    std::vector<std::string> args = {"publish", "--exe", dir_ / "exe", "--resources", dir_ / "res",
                                     "--version", "1", "--out", dir_ / "out"};
    // The row's arguments come last, so the "no version" row can follow the fixed `--version 1`
    // with an empty one and expect that to count.
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    // Removed before the run, so that a manifest found afterwards can only come from this row.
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
  // Takes its list by value and puts the signing flags in front, leaving `sign` untouched for the
  // steps that use it alone.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), sign.begin(), sign.end());
    return extra;
  };
  // The steps build on each other in one folder: the expected sequence depends on what the earlier
  // ones published, so they cannot be reordered or run singly.
  struct Step {
    std::vector<std::string> Extra;
    uint64_t Sequence;   // 0: refused, or unsigned
    std::string Channel; // of the signed release
    std::string Error;   // the refusal on stderr; empty for a release
    int ExitCode = 1;
  };
  // A chosen sequence may be at most 4611686018427387904, but counting on may pass it: the next
  // signed release gets the number ending in 905. The twenty-digit number does not fit into 64
  // bits and must still get the same refusal, not wrap around to a small value.
  const Step steps[] = {
      {with({"--sequence", "5"}), 5, "stable", ""},
      {{}, 0, "", ""},                // an unsigned release in between
      {sign, 6, "stable", ""},        // counts on from 5, not from 1
      {with({"--sequence", "6"}), 0, "",
       "--sequence 6 ist nicht größer als die Sequenz 6, die schon in " + out +
           " veröffentlicht wurde: Launcher würden das Release als älter ablehnen"},
      {with({"--channel", "beta"}), 1, "beta", ""},  // a channel counts on its own, in its own manifest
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
      {{"--channel", "beta"}, 0, "beta", ""},  // unsigned, naming its channel alone
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.Extra));
    // Kept to show that a refused step leaves the stable manifest byte for byte as it was.
    const std::string before = exists(out + "/manifest.json") ? readFile(out + "/manifest.json") : "";
    LumRun r = publish({{"a", "x"}}, out, step.Extra);
    if (!step.Error.empty()) {
      EXPECT_EQ(r.ExitCode, step.ExitCode);
      // The refusal has to open the error output, not just occur somewhere in it.
      EXPECT_TRUE(r.Err.starts_with(step.Error)) << r.Err;
      EXPECT_EQ(readFile(out + "/manifest.json"), before);
      continue;
    }
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // Each channel has a manifest of its own; a step that names none publishes to the stable one.
    const std::string manifest =
        readFile(out + "/" + channelManifestName(step.Channel.empty() ? "stable" : step.Channel));
    Result<Freshness> f = readFreshness(manifest);
    if (step.Sequence == 0) {
      // An unsigned manifest must not yield a sequence, even in a folder that already has signed
      // releases.
      EXPECT_FALSE(f);
      // An unsigned stable release stays as before; another channel's names it.
      const std::string named = step.Channel.empty() ? "\"channel\"" : "\"channel\": \"beta\"";
      EXPECT_EQ(manifest.find(named) != std::string::npos, !step.Channel.empty()) << manifest;
      continue;
    }
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->Sequence, step.Sequence);
    EXPECT_EQ(f->Channel, step.Channel);
  }
  // Holds one line per channel with its highest signed sequence. The refused and unsigned steps
  // have left no trace in it.
  EXPECT_EQ(readFile(out + "/published.sequence"), "beta 1\nstable 4611686018427387905\n");

  // A folder from before the record and before channels: its manifest's sequence counts.
  std::filesystem::remove(out + "/published.sequence");
  std::string old = readFile(out + "/manifest.json");
  // Cuts exactly one line out of the text, its line break included. The length comes from the
  // literal, so this depends on how the manifest is indented and on "stable" being its channel.
  old.erase(old.find("  \"channel\""), std::string_view("  \"channel\": \"stable\",\n").size());
  writeFile(out + "/manifest.json", old);
  ASSERT_EQ(publish({{"a", "x"}}, out, sign).ExitCode, 0);
  Result<Freshness> next = readFreshness(readFile(out + "/manifest.json"));
  ASSERT_TRUE(next) << next.error().text();
  // With the record gone, the number ending in 905 is found only in the manifest, left there by
  // the last signed stable step; one more gives 906. Starting again at 1 would be going back.
  EXPECT_EQ(next->Sequence, 4611686018427387906u);
}

}  // namespace
}  // namespace lum::test
