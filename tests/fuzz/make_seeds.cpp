// Writes the seed corpus of a fuzz target: the fixtures of the unit tests (archives, a
// small archive-set release with its manifest and catalog, self-update plans), valid and
// damaged in the ways the tests damage them.
//   make_seeds TARGET FOLDER
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/text.h"
#include "launcher/rf/catalog.h"
#include "launcher/selfupdate/plan.h"
#include "tests/unit/archive/fixtures.h"
#include "tests/unit/rf/set_fixture.h"

namespace {

using lum::test::Bytes;
using lum::test::Resource;
namespace t = lum::test;

// Builds complete input strings for one fuzz target and writes each to its own numbered file. main
// picks a builder by target name, the builder returns a vector of whole inputs, and the loop at
// the end stores them in that order. The manifest and catalog builders both start from setRelease;
// manifestJSON and rfRuntimeCatalog turn its records into text. The other builders use archive
// fixtures, encoded plans or literal text. A new target needs a builder and a branch in main.
std::vector<Bytes> resIndexSeeds() {
  const std::vector<Resource> legacy = {{"textures/stone.png", "stone"}, {"a.txt", "abc"}};
  const std::vector<Resource> bvr = {{"Resource/a.txt", "abc"}, {"Resource/tex/b.png", "12345"}};
  const Bytes l = t::legacyArchive("1.2.3", legacy);
  const Bytes b = t::bvr2Archive(bvr);
  // The record offsets depend on the version text and the paths, so they must be asked for with
  // the same arguments that built the archives; otherwise the patches below hit other bytes.
  const size_t l1 = t::legacyRecordAt("1.2.3", legacy, 1);
  const size_t b1 = t::bvrRecordAt(bvr, 1);
  // The archives are const, so each patched seed starts from an intact one and carries just its
  // own damage. Counts of 3 and 1 stand one above and one below the two real entries. In l1 + 4 +
  // 5 the 5 is the length of "a.txt", so renaming that resource moves the patched field. The value
  // written there is 2^64 - 2, which wraps around when 2 or more is added.
  return {
      l,
      t::legacyArchive("", {}),
      t::legacyArchive("0.9", {{"Textures/A.png", "A"}, {"textures/a.png", "a"}, {"e", ""}}),
      t::putU32(l, t::kLegacyCount, 3),
      t::putU32(l, t::kLegacyCount, 1),
      t::putU64(l, t::kLegacyIndexSize, 1000),
      t::putU32(l, t::kLegacyVersionLen, 4096),
      t::putU32(l, l1, 0),
      t::putU64(l, l1 + 4 + 5, ~uint64_t{0} - 1),
      t::legacyArchive("1", {{"a\\b", "x"}}),
      t::legacyArchive("1", {{"a", "x"}, {"a", "y"}}),
      t::shorten(l, 10),
      b,
      t::bvr2Archive({}),
      t::bvr2Archive({{"resource\\B\\c.png", ""}, {"./RESOURCE/d", "dddd"}}),
      t::bvr2Archive({{"Resource/" + std::string(4000, 'p'), "long"}}),
      t::bvr2Archive({{"Resource/A.png", "1"}, {"resource/a.png", "2"}}),
      t::bvr2Archive({{"Resource/a:b", "x"}}),
      t::bvr2Archive({{"Resource/", "x"}}),
      t::putU32(b, t::kBVRCount, 3),
      t::putU32(b, b1 + t::kRecReserved, 1),
      t::putU64(b, b1 + t::kRecOffset, 0),
      t::putU64(b, b1 + t::kRecSize, 4),
      t::putU64(b, t::kBVRFileSize, b.size() + 1),
      t::flipByte(b, b1 + t::kRecCRC),
      t::shorten(b, 1),
      b.substr(0, 43),
      b.substr(0, 8),
  };
}


// Supplies the surrounding quotes as well as the escapes; callers add none.
std::string quoted(std::string_view text) {
  std::string out;
  lum::appendJSONString(out, text);
  return out;
}

// Changes ASCII letters only and leaves other bytes alone, whatever the locale.
std::string upper(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

// Returns a whole object, braces included. manifestJSON relies on the opening brace being the
// first character.
std::string fileJSON(const lum::ManifestFile& f, bool withSetFields) {
  std::string out = "{";
  if (withSetFields) {
    out += "\"archive\":" + std::to_string(f.Archive) + ",\"physical\":" + quoted(f.Physical) +
           ",\"crc32\":" + std::to_string(f.CRC32) + ",";
  }
  // The executable and the launcher have no path, so the member is left out for them. The comma is
  // safe because "file" always follows.
  if (!f.Path.empty()) out += "\"path\":" + quoted(f.Path) + ",";
  out += "\"file\":" + quoted(f.Remote) + ",\"size\":" + std::to_string(f.Size) +
         ",\"sha256\":" + quoted(f.SHA256) + "}";
  return out;
}

// The document a publisher would write for `m`.
std::string manifestJSON(const lum::Manifest& m) {
  // A manifest without archives gets neither the archive list nor "resourceFormat", and its
  // resources omit the three set members.
  const bool set = !m.Archives.empty();
  std::string out = "{";
  if (m.Launcher) {
    std::string body = fileJSON(*m.Launcher, false);
    // substr(1) drops the opening brace of the file object so that the version can go in front of
    // its members: {"file":"LUM.exe",...} becomes
    // "launcher":{"version":"1.0.14","file":"LUM.exe",...}. The closing brace still comes from
    // fileJSON.
    out += "\"launcher\":{\"version\":" + quoted(m.Launcher->Version) + "," + body.substr(1) + ",";
  }
  if (set) {
    out += "\"archives\":[";
    for (size_t i = 0; i < m.Archives.size(); ++i) {
      const lum::RFArchive& a = m.Archives[i];
      if (i > 0) out += ",";
      out += "{\"number\":" + std::to_string(a.Number) + ",\"folder\":" + quoted(a.Folder) +
             ",\"size\":" + std::to_string(a.Size) + ",\"sha256\":" + quoted(a.SHA256) +
             ",\"active\":" + (a.Active ? "true" : "false") + "}";
    }
    out += "],\"resourceFormat\":" + std::to_string(m.ResourceFormat) + ",";
  }
  // The time is a fixed text and does not come from m.PublishedUTC, so setting that field changes
  // nothing here.
  out += "\"format\":" + std::to_string(m.Format) + ",\"gameVersion\":" + quoted(m.GameVersion) +
         ",\"publishedUtc\":\"2026-12-01T10:00:00Z\",\"exe\":" + fileJSON(m.EXE, false) +
         ",\"resources\":[";
  for (size_t i = 0; i < m.Resources.size(); ++i) {
    if (i > 0) out += ",";
    out += fileJSON(m.Resources[i], set);
  }
  return out + "]}";
}

// The resources sit in archives 1 and 2, while 3 is inactive and holds none. That keeps the set
// valid, since the manifest target requires a resource's archive to be active. The last resource
// is empty, which covers size 0.
lum::test::SetRelease setRelease() {
  lum::test::SetRelease release;
  release.Resources = {{1, "tex/stone.dds", "stone"}, {1, "a.txt", "abc"}, {2, "music/x.ogg", ""}};
  release.Archives = {{1, true}, {2, true}, {3, false}};
  return release;
}

lum::Manifest singleManifest() {
  lum::Manifest m;
  m.Format = 1;
  m.GameVersion = "2.4.1";
  // These initialisers are positional, so they must follow the member order of ManifestFile.
  m.EXE = {0, 0, "", "", "Lumenfall.exe", 123, std::string(64, 'a')};
  // The hash is in upper case with spaces around it, to exercise the tolerance of the hash
  // decoder.
  m.Resources.push_back({0, 0, "", "textures/stone.png", "files/textures/stone.png", 5,
                         "  " + std::string(64, 'B') + " "});
  m.Resources.push_back({0, 0, "", "a b/c~d.txt", "~x/a:b c.bin", 0, std::string(64, '0')});
  lum::LauncherRelease launcher;
  launcher.Version = "1.0.14";
  launcher.Remote = "LUM.exe";
  // The largest launcher size that checkValid in the manifest target admits; one byte more would
  // break its bound.
  launcher.Size = 268'435'456;
  launcher.SHA256 = std::string(64, 'c');
  m.Launcher = launcher;
  return m;
}

std::vector<Bytes> manifestSeeds() {
  const lum::Manifest set = setRelease().manifest();
  const lum::Manifest single = singleManifest();
  // An archive set whose rows the catalog must carry: a hash in upper case with a line
  // end after it, a path with a TAB.
  lum::Manifest oddHash = set;
  oddHash.Resources[0].SHA256 = upper(oddHash.Resources[0].SHA256) + "\n";
  lum::Manifest tabPath = set;
  // The catalog separates its fields with TABs, so this path leads checkCatalog into the branch
  // where the set is refused.
  tabPath.Resources[1].Path = "a\tb.txt";
  const std::string s = manifestJSON(single);
  // The handwritten documents cover keys in mixed case, unknown nested members, repeated keys,
  // nulls in place of values, and keys spelled with escapes or with letters such as U+212A that
  // fold to ASCII. Two later seeds put a second value after a valid document and cut one in half.
  return {
      manifestJSON(set),
      manifestJSON(oddHash),
      manifestJSON(tabPath),
      s,
      manifestJSON([] { lum::Manifest m = singleManifest(); m.Launcher.reset(); m.Resources.clear(); return m; }()),
      R"({"FORMAT":1,"GameVERSION":"v","PUBLISHEDUTC":"t","ResourceFORMAT":1,)"
      R"("Exe":{"FILE":"x.exe","SIZE":3,"ShA256":"h"},)"
      R"("Launcher":{"VERSION":"1.0","File":"LUM.exe","SIZE":7,"SHA256":"l"},)"
      R"("ARCHIVES":[{"NUMBER":2,"Folder":"rf","ACTIVE":true,"SIZE":50,"Sha256":"s"}],)"
      R"("RESOURCES":[{"PATH":"p","FILE":"f","Archive":2,"CRC32":7,"Physical":"ph","Size":9}]})",
      R"({"comment":{"deep":[1,2.5,{"x":null}],"big":123456789012345678901234567890},)"
      R"("huge":-1e400,"tiny":1e-400,"format":1,"exe":{"note":"n","size":1,"path":"p"},)"
      R"("resources":[{"extra":[true,false],"size":2}],"launcher":{"channel":"beta"}})",
      R"({"resources":[{"path":"a","size":1},{"path":"b"}],"resources":[{"path":"c"}],)"
      R"("archives":[{"number":1}],"archives":[{"folder":"f"},{"number":5}]})",
      R"({"format":1,"format":null,"gameVersion":null,"exe":{"size":4},"exe":null,)"
      R"("resources":[null,{"path":null,"size":null}],"archives":[{"active":null}]})",
      R"({"\u0066ormat":1,"gameVersio\u006e":"g\ud800\xff","ſize":1,"\u212Aey":2})",
      s + " {}",
      s.substr(0, s.size() / 2),
      "[1,2,3]",
      "",
  };
}

std::vector<Bytes> catalogSeeds() {
  const lum::test::SetRelease release = setRelease();
  const lum::Manifest m = release.manifest();
  std::vector<lum::RFSource> sources;
  for (const lum::ManifestFile& f : m.Resources) {
    // The catalog row carries the stored path, so the logical path gets its prefix here: "a.txt"
    // becomes "Resource/a.txt".
    sources.push_back({f.Archive, f.Physical, "Resource/" + f.Path, f.SHA256, f.Size, f.CRC32});
  }
  const std::string catalog = lum::rfRuntimeCatalog(m.Archives, sources);
  std::string crlf;
  // Both arms must be std::string for the conditional to compile; each "\n" becomes "\r\n".
  for (char c : catalog) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string sha(64, 'd');
  // The doubled TAB is an empty field and has to stay, or the later fields shift. 44 is the
  // smallest archive size checkValid accepts.
  const std::string aLine = "A\t1\tbase\t\t" + sha + "\t44\t1\tBVR2\n";
  // 4294967295 is the largest 32-bit number, and in that seed the R row comes before the A row it
  // refers to. Other seeds vary the header's ending, add signs and leading zeros, or give two
  // paths that differ only in case.
  return {
      catalog,
      crlf,
      "LFRF1\n",
      "LFRF1",
      "LFRF1 \n",
      // Long lines are left to the fuzzer to grow: instrumented, a 64 KiB line costs
      // tens of milliseconds per run.
      "LFRF1\n" + aLine + "R\t1\tp\tResource/" + std::string(600, 'x') + "\t" + sha + "\t0\t0\t\t1\n",
      "LFRF1\nR\t4294967295\tp\tResource/a\t" + sha + "\t+1\t007\t\t1\nA\t4294967295\tf\tnote\t" +
          sha + "\t+44\t1\tBVR2\n",
      "LFRF1\n" + aLine + "R\t1\tp\tResource/A\t" + sha + "\t1\t1\t\t1\nR\t1\tq\tResource/a\t" +
          sha + "\t1\t1\t\t1\n",
      "LFRF1\n" + aLine + "\n",
      catalog.substr(0, catalog.size() - 10),
  };
}

std::vector<Bytes> selfPlanSeeds() {
  lum::selfPlan plan{4242, std::string(64, 'A'), 1234, "1.0.14",
                     "0123456789abcdef0123456789abcdef", std::string(64, 'b'), 999};
  const std::string p = lum::encodeSelfPlan(plan);
  // Quotes, a backslash, control characters and the lowest 64-bit number go through the encoder,
  // so this seed holds its escaped forms.
  lum::selfPlan odd{-1, "\"quoted\"\\", 0, "1.0 \u00e4\x01\x1f\x7f", "", "", INT64_MIN};
  return {
      p,
      lum::encodeSelfPlan(odd),
      R"({"parent":1,"sha":"x","PARENT":2,"Nonce":null,"other":[1,{"a":2}],"OldSize":9223372036854775807})",
      R"({"Parent":1.0})",
      R"({"Size":"1"})",
      R"({"Version":"\ud83d\ude00\u00e4\/"})",
      "[]",
      p.substr(0, p.size() - 1),
  };
}

std::vector<Bytes> recoveryPlanSeeds() {
  // The second seed is one string: the two adjacent literals join because no comma stands between
  // them. It also ends without a line feed.
  return {
      "Lumenfall.RF2\nLumenfall.RF5\nLumenfall.RFI\nLumenfall.exe\n",
      "Lumenfall.RF4294967295\nRES-DATA/.catalog\nAtelier.exe\nPacker.exe\nPatchClient.exe\n"
      "ReleaseDesk.exe",
      "Lumenfall.RF1\r\n",
      "Lumenfall.RES\n",
      "Lumenfall.RF0\n",
      "../Lumenfall.exe\n",
      "\n",
      "",
  };
}

std::vector<Bytes> bvrPathSeeds() {
  // "Resource/" has 9 characters, so 4086 more make 4095, the longest path the target's size check
  // allows, and 4087 make 4096, the first one beyond it.
  return {
      "Resource/textures/stone.png",
      "resource\\B\\c.png",
      "././RESOURCE/d",
      "Resource/" + std::string(4086, 'p'),
      "Resource/" + std::string(4087, 'p'),
      "Resource/a/../b",
      "Resource/./a",
      "Resource//a",
      "Resource/a:b",
      "Resource/",
      "Resourcex/a",
      "/Resource/a",
      ".\\Resource\\a",
      "Resource/~a",
  };
}

std::vector<Bytes> pathRuleSeeds() {
  // The explicit length 3 keeps the NUL; built from the bare literal, the string would end after
  // "a". The last seed pairs a valid two-byte UTF-8 character with 0xFF, a byte that never occurs
  // in UTF-8.
  return {
      "a/b.c", "...", "a..b", ".hidden", "a//b", "./a", "a/", "a/./b", "a/../b", "..",
      "../a", "/a", "~a", "C:x", "a\\b", "~x/y", "a:b", "http://x/y", "a b/%25?#.bin",
      "Lumenfall.RF12", "Lumenfall.RF0", "RES-DATA/.catalog", "a\tb", std::string("a\0b", 3),
      "\xc3\xa4/\xff",
  };
}

// Signature files as `lum publish` writes them and as the tests damage them, and the
// freshness members of a manifest.
std::vector<Bytes> signatureFileSeeds() {
  // 128 hex digits hold 64 bytes, the length of an Ed25519 signature.
  const std::string line = "ed25519 " + std::string(64, 'a') + " " + std::string(128, 'b') + "\n";
  return {
      "lum-signature 1\n" + line,
      "lum-signature 1\n" + line + line,
      "lum-signature 1\n",
      "lum-signature 1\r\n" + line,
      "lum-signature 1\n" + line.substr(0, line.size() - 1),
      "lum-signature 2\n" + line,
      "{\"format\": 1, \"sequence\": 7, \"expires\": \"2027-01-31T12:00:00Z\"}",
      "{\"sequence\": 7, \"sequence\": 8, \"expires\": \"2024-02-29T23:59:59Z\"}",
      "2027-01-31T12:00:00Z",
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds TARGET FOLDER\n");
    return 2;
  }
  const std::string target = argv[1];
  std::vector<Bytes> seeds;
  if (target == "res_index") {
    seeds = resIndexSeeds();
  } else if (target == "manifest") {
    seeds = manifestSeeds();
  } else if (target == "rf_catalog") {
    seeds = catalogSeeds();
  } else if (target == "self_plan") {
    seeds = selfPlanSeeds();
  } else if (target == "recovery_plan") {
    seeds = recoveryPlanSeeds();
  } else if (target == "bvr_path") {
    seeds = bvrPathSeeds();
  } else if (target == "path_rules") {
    seeds = pathRuleSeeds();
  } else if (target == "signature_file") {
    seeds = signatureFileSeeds();
  } else {
    // An unknown name fails here instead of leaving a corpus folder empty. Status 2 means wrong
    // usage, 1 a file that could not be written.
    std::fprintf(stderr, "make_seeds: unknown target %s\n", target.c_str());
    return 2;
  }
  for (size_t i = 0; i < seeds.size(); ++i) {
    // Names follow the position in the vector, so inserting a seed renumbers those after it, and a
    // shorter list leaves the higher files of an earlier run in place. The folder must already
    // exist, as ofstream does not create it.
    const std::string path = std::string(argv[2]) + "/seed-" + std::to_string(i);
    // Binary mode keeps line feeds as they are on Windows, where text mode would turn "\n" into
    // "\r\n" and change the seeds.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << seeds[i];
    if (!out) {
      std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
