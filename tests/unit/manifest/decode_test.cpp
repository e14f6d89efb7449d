#include "launcher/manifest/decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "launcher/manifest/rules.h"
#include "tests/support/error_text.h"

namespace lum {
namespace {

const std::string kHash(64, 'a');
// parseManifest() puts this before a reader error; the tests cut it off by its length to get at
// the reader's own text.
const std::string kInvalid = "manifest.json ist ungültig: ";

// A complete valid document; `resources` is the JSON text of the "resources" array.
std::string validDocument(const std::string& resources = "[]") {
  // The argument is pasted in unchecked, so it must be JSON already. The object's closing brace is
  // the last character, which lets a caller remove it and add further members.
  return R"({"format":1,"gameVersion":"2.4.1","publishedUtc":"2024-05-01T10:00:00Z",)"
         R"("exe":{"file":"Lumenfall.exe","size":123,"sha256":")" + kHash + R"("},)"
         R"("resources":)" + resources + "}";
}

// Gives depth arrays inside each other. Placed in an object they make one level more, so 9999 here
// means 10000 in the document.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One document that must decode, with the checks to run on the result. The checks are not called
// when decoding fails.
struct ReadCase {
  const char* name;
  std::string json;
  std::function<void(const Manifest&)> check;
};

// What the reader makes of valid documents: names in any case, duplicates, null, strings.
TEST(DecodeTest, ReaderRulesFillTheRecords) {
  const ReadCase cases[] = {
      {"names in any case at every level",
       R"({"FORMAT":1,"GameVERSION":"v","PUBLISHEDUTC":"t","ResourceFORMAT":1,)"
       R"("Exe":{"FILE":"x.exe","SIZE":3,"ShA256":"h"},)"
       R"("Launcher":{"VERSION":"1.0","File":"LUM.exe","SIZE":7,"SHA256":"l"},)"
       R"("ARCHIVES":[{"NUMBER":2,"Folder":"rf","ACTIVE":true,"SIZE":50,"Sha256":"s"}],)"
       R"("RESOURCES":[{"PATH":"p","FILE":"f","Archive":2,"CRC32":7,"Physical":"ph","Size":9}]})",
       [](const Manifest& m) {
         EXPECT_EQ(m.Format, 1);
         EXPECT_EQ(m.GameVersion, "v");
         EXPECT_EQ(m.PublishedUTC, "t");
         EXPECT_EQ(m.ResourceFormat, 1);
         EXPECT_EQ(m.EXE.Remote, "x.exe");
         EXPECT_EQ(m.EXE.Size, 3);
         EXPECT_EQ(m.EXE.SHA256, "h");
         ASSERT_TRUE(m.Launcher.has_value());
         EXPECT_EQ(m.Launcher->Version, "1.0");
         EXPECT_EQ(m.Launcher->Remote, "LUM.exe");
         EXPECT_EQ(m.Launcher->Size, 7);
         EXPECT_EQ(m.Launcher->SHA256, "l");
         ASSERT_EQ(m.Archives.size(), 1u);
         EXPECT_EQ(m.Archives[0].Number, 2u);
         EXPECT_EQ(m.Archives[0].Folder, "rf");
         EXPECT_TRUE(m.Archives[0].Active);
         EXPECT_EQ(m.Archives[0].Size, 50);
         EXPECT_EQ(m.Archives[0].SHA256, "s");
         ASSERT_EQ(m.Resources.size(), 1u);
         EXPECT_EQ(m.Resources[0].Path, "p");
         EXPECT_EQ(m.Resources[0].Remote, "f");
         EXPECT_EQ(m.Resources[0].Archive, 2u);
         EXPECT_EQ(m.Resources[0].CRC32, 7u);
         EXPECT_EQ(m.Resources[0].Physical, "ph");
         EXPECT_EQ(m.Resources[0].Size, 9);
       }},
      {"patch and compressed sources of every kind of file, merged member by member",
       R"({"exe":{"file":"x","patch":{"file":"p","size":5,"sha256":"ps","base":"b","baseSize":8,"note":[1]}},)"
       R"("launcher":{"version":"1","compressed":{"file":"c","size":3,"sha256":"cs"}},)"
       R"("resources":[{"path":"r","Patch":{"file":"p1"},"patch":{"size":2},"compressed":null},)"
       R"({"path":"s"}]})",
       [](const Manifest& m) {
         ASSERT_TRUE(m.EXE.Sources);
         const FileSource& patch = m.EXE.Sources->Patch;
         EXPECT_EQ(patch.Remote, "p");
         EXPECT_EQ(patch.Size, 5);
         EXPECT_EQ(patch.SHA256, "ps");
         EXPECT_EQ(patch.BaseSHA256, "b");
         EXPECT_EQ(patch.BaseSize, 8);
         EXPECT_EQ(m.EXE.Sources->Compressed.Remote, "");
         ASSERT_TRUE(m.Launcher && m.Launcher->Sources);
         EXPECT_EQ(m.Launcher->Sources->Compressed.Remote, "c");
         EXPECT_EQ(m.Launcher->Sources->Compressed.Size, 3);
         EXPECT_EQ(m.Launcher->Sources->Compressed.SHA256, "cs");
         ASSERT_EQ(m.Resources.size(), 2u);
         ASSERT_TRUE(m.Resources[0].Sources);
         EXPECT_EQ(m.Resources[0].Sources->Patch.Remote, "p1");
         EXPECT_EQ(m.Resources[0].Sources->Patch.Size, 2);
         EXPECT_EQ(m.Resources[0].Sources->Compressed.Remote, "");
         EXPECT_FALSE(m.Resources[1].Sources);
       }},
      {"long s folds to s, other letters do not fold to ASCII",
       "{\"re\u017fources\":[{\"\u017fize\":4}],\"exe\":{\"f\u0130le\":\"x\",\"f\u0131le\":\"y\"}}",
       [](const Manifest& m) {
         ASSERT_EQ(m.Resources.size(), 1u);
         EXPECT_EQ(m.Resources[0].Size, 4);
         EXPECT_EQ(m.EXE.Remote, "");
       }},
      {"escaped member names", R"({"\u0066ormat":1,"gameVersio\u006e":"g"})",
       [](const Manifest& m) {
         EXPECT_EQ(m.Format, 1);
         EXPECT_EQ(m.GameVersion, "g");
       }},
      {"other members ignored anywhere, whatever they hold",
       R"({"comment":{"deep":[1,2.5,{"x":null}],"big":123456789012345678901234567890},)"
       R"("huge":-1e400,"tiny":1e-400,"format":1,"exe":{"note":"n","size":1,"path":"p"},)"
       R"("resources":[{"extra":[true,false],"size":2}],"launcher":{"channel":"beta"}})",
       [](const Manifest& m) {
         EXPECT_EQ(m.Format, 1);
         EXPECT_EQ(m.EXE.Size, 1);
         EXPECT_EQ(m.EXE.Path, "p");
         ASSERT_EQ(m.Resources.size(), 1u);
         EXPECT_EQ(m.Resources[0].Size, 2);
         ASSERT_TRUE(m.Launcher.has_value());
         EXPECT_EQ(m.Launcher->Version, "");
       }},
      {"a later member wins, also under another spelling", R"({"format":1,"gameVersion":"a","FORMAT":3,"gameVersion":"b"})",
       [](const Manifest& m) {
         EXPECT_EQ(m.Format, 3);
         EXPECT_EQ(m.GameVersion, "b");
       }},
      {"a later object merges member by member",
       R"({"exe":{"file":"a.exe","size":1,"sha256":"h"},"exe":{"size":2},)"
       R"("launcher":{"version":"1","size":3},"launcher":{"file":"LUM.exe"}})",
       [](const Manifest& m) {
         EXPECT_EQ(m.EXE.Remote, "a.exe");
         EXPECT_EQ(m.EXE.Size, 2);
         EXPECT_EQ(m.EXE.SHA256, "h");
         ASSERT_TRUE(m.Launcher.has_value());
         EXPECT_EQ(m.Launcher->Version, "1");
         EXPECT_EQ(m.Launcher->Size, 3);
         EXPECT_EQ(m.Launcher->Remote, "LUM.exe");
       }},
      {"a later array is decoded into the earlier elements and sets the length",
       R"({"resources":[{"path":"a","size":1},{"path":"b"}],"resources":[{"path":"c"}],)"
       R"("archives":[{"number":1}],"archives":[{"folder":"f"},{"number":5}]})",
       [](const Manifest& m) {
         ASSERT_EQ(m.Resources.size(), 1u);
         EXPECT_EQ(m.Resources[0].Path, "c");
         EXPECT_EQ(m.Resources[0].Size, 1);
         ASSERT_EQ(m.Archives.size(), 2u);
         EXPECT_EQ(m.Archives[0].Number, 1u);
         EXPECT_EQ(m.Archives[0].Folder, "f");
         EXPECT_EQ(m.Archives[1].Number, 5u);
       }},
      {"null leaves values alone",
       R"({"format":1,"format":null,"gameVersion":null,"exe":{"size":4},"exe":null,)"
       R"("resources":[null,{"path":null,"size":null}],"archives":[{"active":null}]})",
       [](const Manifest& m) {
         EXPECT_EQ(m.Format, 1);
         EXPECT_EQ(m.GameVersion, "");
         EXPECT_EQ(m.EXE.Size, 4);
         ASSERT_EQ(m.Resources.size(), 2u);
         EXPECT_EQ(m.Resources[0].Path, "");
         EXPECT_EQ(m.Resources[1].Size, 0);
         ASSERT_EQ(m.Archives.size(), 1u);
         EXPECT_FALSE(m.Archives[0].Active);
       }},
      {"null empties the launcher and the lists",
       R"({"launcher":{"version":"1"},"launcher":null,"resources":[{}],"resources":null,)"
       R"("archives":[{}],"archives":[]})",
       [](const Manifest& m) {
         EXPECT_FALSE(m.Launcher.has_value());
         EXPECT_TRUE(m.Resources.empty());
         EXPECT_TRUE(m.Archives.empty());
       }},
      {"an empty launcher object is a launcher entry", R"({"launcher":{}})",
       [](const Manifest& m) { EXPECT_TRUE(m.Launcher.has_value()); }},
      {"null document", " null ", [](const Manifest& m) { EXPECT_EQ(m.Format, 0); }},
      {"integer limits",
       R"({"exe":{"size":9223372036854775807,"archive":4294967295,"crc32":0},)"
       R"("resources":[{"size":-9223372036854775808},{"size":-0}]})",
       [](const Manifest& m) {
         EXPECT_EQ(m.EXE.Size, INT64_MAX);
         EXPECT_EQ(m.EXE.Archive, UINT32_MAX);
         EXPECT_EQ(m.Resources[0].Size, INT64_MIN);
         EXPECT_EQ(m.Resources[1].Size, 0);
       }},
      {"invalid UTF-8 in strings becomes U+FFFD, byte by byte",
       "{\"gameVersion\":\"a\xff" "b\xc3\",\"publishedUtc\":\"\xed\xa0\x80|\xe2\x82\"}",
       [](const Manifest& m) {
         EXPECT_EQ(m.GameVersion, "a\uFFFD" "b\uFFFD");
         EXPECT_EQ(m.PublishedUTC, "\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD");
       }},
      {"escaped unpaired surrogates become U+FFFD",
       R"({"gameVersion":"\ud800x\udc00\ud800\ud800\ud83d\ude00\uD800\u0041","exe":{"file":"\"\\ud800"}})",
       [](const Manifest& m) {
         EXPECT_EQ(m.GameVersion, "\uFFFDx\uFFFD\uFFFD\uFFFD\U0001F600\uFFFDA");
         EXPECT_EQ(m.EXE.Remote, "\"\\ud800");  // an escaped backslash, no escape
       }},
      {"white space around the value", " \t\r\n{\"format\":1}\n\t ",
       [](const Manifest& m) { EXPECT_EQ(m.Format, 1); }},
      {"nesting 10000 deep in an ignored member", "{\"x\":" + nested(9999) + "}",
       [](const Manifest&) {}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Manifest> m = decodeManifest(c.json);
    if (!m) {
      ADD_FAILURE() << m.error().text();
      continue;
    }
    c.check(*m);
  }
}

// One document that must be refused. Where the wording is the library's, the expected text stays
// empty, so that the test does not depend on it.
struct ErrorCase {
  const char* name;
  std::string json;
  std::string want;  // the reader's text after the prefix; empty: any text
};

// Documents the reader refuses, and the texts of the refusals that are ours.
TEST(DecodeTest, InvalidDocuments) {
  const ErrorCase cases[] = {
      {"size as a string", R"({"exe":{"size":"5"}})", "cannot unmarshal string into exe.size of type int64"},
      {"fraction", R"({"format":1.0})", "cannot unmarshal number into format of type int64"},
      {"exponent", R"({"resources":[{},{"size":1e2}]})",
       "cannot unmarshal number into resources[1].size of type int64"},
      {"negative archive", R"({"resources":[{"archive":-1}]})",
       "cannot unmarshal number -1 into resources[0].archive of type uint32"},
      {"archive 2^32", R"({"resources":[{"archive":4294967296}]})",
       "cannot unmarshal number 4294967296 into resources[0].archive of type uint32"},
      {"crc32 2^32", R"({"resources":[{"crc32":4294967296}]})",
       "cannot unmarshal number 4294967296 into resources[0].crc32 of type uint32"},
      {"archive number -1", R"({"archives":[{"number":-1}]})",
       "cannot unmarshal number -1 into archives[0].number of type uint32"},
      {"size 2^63", R"({"exe":{"size":9223372036854775808}})",
       "cannot unmarshal number 9223372036854775808 into exe.size of type int64"},
      {"size beyond 64 bits", R"({"exe":{"size":123456789012345678901234567890}})",
       "cannot unmarshal number into exe.size of type int64"},
      {"size 2^64-1", R"({"exe":{"size":18446744073709551615}})",
       "cannot unmarshal number 18446744073709551615 into exe.size of type int64"},
      {"size 2^64", R"({"exe":{"size":18446744073709551616}})",
       "cannot unmarshal number into exe.size of type int64"},
      {"size below -2^63", R"({"exe":{"size":-9223372036854775809}})",
       "cannot unmarshal number into exe.size of type int64"},
      {"size beyond double", R"({"launcher":{"size":1e400}})",
       "cannot unmarshal number into launcher.size of type int64"},
      {"number as string", R"({"gameVersion":2})", "cannot unmarshal number into gameVersion of type string"},
      {"string as bool", R"({"archives":[{"active":"true"}]})",
       "cannot unmarshal string into archives[0].active of type bool"},
      {"number as bool", R"({"archives":[{"active":1}]})",
       "cannot unmarshal number into archives[0].active of type bool"},
      {"array as object", R"({"exe":[]})", "cannot unmarshal array into exe of type ManifestFile"},
      {"string as launcher", R"({"launcher":"1.0"})",
       "cannot unmarshal string into launcher of type LauncherRelease"},
      {"object as list", R"({"resources":{}})", "cannot unmarshal object into resources of type []ManifestFile"},
      {"number as element", R"({"resources":[{},7]})",
       "cannot unmarshal number into resources[1] of type ManifestFile"},
      {"bool as element", R"({"archives":[true]})", "cannot unmarshal bool into archives[0] of type RFArchive"},
      {"first error wins", R"({"format":"1","gameVersion":2})",
       "cannot unmarshal string into format of type int64"},
      {"later wrong duplicate", R"({"format":1,"FORMAT":"1"})", "cannot unmarshal string into format of type int64"},
      {"array document", "[]", "cannot unmarshal array into value of type Manifest"},
      {"string document", R"("manifest")", "cannot unmarshal string into value of type Manifest"},
      {"number document", "1e999", "cannot unmarshal number into value of type Manifest"},

      // Invalid JSON, wherever it is: the texts are simdjson's.
      {"second object", validDocument() + "{}", ""},
      {"trailing text", validDocument() + " x", ""},
      {"trailing NUL", validDocument() + std::string(1, '\0'), ""},
      {"byte order mark", "\xEF\xBB\xBF" + validDocument(), ""},
      {"empty", "", ""},
      {"only white space", " \n", ""},
      {"cut short", validDocument().substr(0, 40), ""},
      {"trailing comma in an ignored member", R"({"x":[1,],"format":1})", ""},
      {"leading zero in an ignored member", R"({"x":01})", ""},
      {"control character in a string", "{\"gameVersion\":\"a\tb\"}", ""},
      {"bad escape", R"({"gameVersion":"\x"})", ""},
      {"cut \\u escape", R"({"gameVersion":"\ud8"})", ""},
      {"invalid UTF-8 outside a string", "{\"format\":1,\xff}", ""},
      {"invalid UTF-8 and a syntax error", "{\"gameVersion\":\"\xff\",}", ""},
      {"big number and a syntax error", R"({"x":123456789012345678901234567890,})", ""},
      {"single quotes", R"({'format':1})", ""},
      {"form feed as white space", "{\"format\":1}\f", ""},
      {"nesting 10001 deep", "{\"x\":" + nested(10000) + "}", ""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Manifest> m = parseManifest(c.json);
    if (m) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    const std::string& text = m.error().text();
    EXPECT_TRUE(text.starts_with(kInvalid)) << text;
    if (m.error().cause() == nullptr || !text.starts_with(kInvalid)) {
      ADD_FAILURE() << "no reader error kept: " << text;
      continue;
    }
    EXPECT_EQ(m.error().cause()->text(), text.substr(kInvalid.size()));
    if (c.want.empty()) {
      EXPECT_GT(text.size(), kInvalid.size());
    } else {
      EXPECT_EQ(text.substr(kInvalid.size()), c.want);
    }
  }
}

// Decoding and validation together: validation errors come without the prefix, and a
// valid manifest keeps its texts as published.
TEST(DecodeTest, ParseManifestValidatesAndKeepsPublishedTexts) {
  const std::string upper = " " + std::string(64, 'C') + " ";
  std::string doc = validDocument(
      R"([{"path":"Textures/Stone.png","file":"files/1.bin","size":0,"sha256":")" + upper +
      R"("},{"path":"maps/a.map","file":"files/2.bin","size":5,"sha256":")" + kHash + R"("}])");
  Result<Manifest> m = parseManifest(doc);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  ASSERT_EQ(m->Resources.size(), 2u);
  EXPECT_EQ(m->Resources[0].SHA256, upper);
  EXPECT_EQ(m->Resources[0].Path, "Textures/Stone.png");
  EXPECT_EQ(decodeHash32(m->Resources[0].SHA256).value(), decodeHash32(std::string(64, 'c')).value());
  EXPECT_EQ(m->GameVersion, "2.4.1");
  EXPECT_EQ(m->PublishedUTC, "2024-05-01T10:00:00Z");

  struct Case { std::string json, want; } cases[] = {
      {validDocument(R"([{"path":"Textures/Stone.png","file":"a","sha256":")" + kHash +
                     R"("},{"path":"textures/stone.png","file":"b","sha256":")" + kHash + R"("}])"),
       "doppelter Resource-Pfad: textures/stone.png"},
      {validDocument(R"([{},{},{},{"path":"x","file":"y","sha256":"abc"}])"),
       "resources[0].path: ungültiger Resource-Pfad"},
      {R"({"format":2,"Format":2})", "nicht unterstütztes Manifest-Format 2"},
      {"null", "nicht unterstütztes Manifest-Format 0"},
      {R"({"resourceFormat":1,"format":1})", "RF manifest has no archive descriptors"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::errorText(parseManifest(c.json)), c.want) << c.json;
  }
}

}  // namespace
}  // namespace lum

namespace lum {
namespace {

// The update check accepts manifests of up to 32 MiB; too large for the fuzzer, so the
// size itself is covered here: a document of exactly that size with many resources
// decodes completely.
TEST(DecodeTest, ADocumentOfThirtyTwoMiBDecodesCompletely) {
  constexpr size_t kLimit = 33'554'432;
  constexpr int kResources = 20'000;
  std::string resources = "[";
  for (int i = 0; i < kResources; ++i) {
    if (i > 0) resources += ',';
    // The counter makes every path different, as repeated paths would be refused. An entry takes
    // about 130 bytes, so the whole list is near 2.6 MB and leaves the rest to the padding.
    resources += R"({"path":"data/r)" + std::to_string(i) + R"(.bin","file":"f)" +
                 std::to_string(i) + R"(","size":)" + std::to_string(i) + R"(,"sha256":")" +
                 kHash + R"("})";
  }
  resources += "]";
  std::string document = validDocument(resources);
  // Removing the brace reopens the object, so that an unknown member can follow as the last one.
  document.pop_back();  // the closing brace
  document += R"(,"padding":")";
  // The 2 keeps room for the closing quote and brace added next. The document must still be
  // shorter than the limit here, as the unsigned subtraction would wrap otherwise.
  document.append(kLimit - document.size() - 2, 'x');
  document += "\"}";
  ASSERT_EQ(document.size(), kLimit);
  Result<Manifest> m = parseManifest(document);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  ASSERT_EQ(m->Resources.size(), size_t{kResources});
  // The last entry shows that the list was read to its end: counting starts at 0, so entry 20000
  // has number 19999.
  EXPECT_EQ(m->Resources.back().Path, "data/r19999.bin");
  EXPECT_EQ(m->Resources.back().Size, 19999);
}

// A list long enough that the reader counts its remaining elements ahead, instead of
// growing the list step by step, reads exactly as a short one: every element, a type
// fault in the part counted ahead at its place, a syntax fault there as a syntax fault.
TEST(DecodeTest, AListCountedAheadReadsAsAShortOne) {
  constexpr int kElements = 300'000;  // beyond the 2^18 elements from which lists are counted
  std::string list = "[";
  for (int i = 0; i < kElements; ++i) list += (i > 0 ? "," : "") + ("{\"size\":" + std::to_string(i) + "}");
  list += "]";
  const auto document = [](const std::string& resources) {
    return R"({"resources":)" + resources + "}";
  };
  Result<Manifest> m = decodeManifest(document(list));
  ASSERT_TRUE(m.has_value()) << m.error().text();
  ASSERT_EQ(m->Resources.size(), size_t{kElements});
  for (int i : {0, 262'143, 262'144, kElements - 1}) EXPECT_EQ(m->Resources[i].Size, i);

  std::string typed = list;
  typed.replace(typed.rfind(std::to_string(kElements - 1)), std::to_string(kElements - 1).size(), "\"x\"");
  EXPECT_EQ(test::errorText(decodeManifest(document(typed))),
            kInvalid + "cannot unmarshal string into resources[299999].size of type int64");
  std::string broken = list;
  broken.insert(broken.size() - 1, ",");
  const std::string text = test::errorText(decodeManifest(document(broken)));
  EXPECT_TRUE(text.starts_with(kInvalid)) << text;
  EXPECT_FALSE(text.starts_with(kInvalid + "cannot unmarshal")) << text;
}

}  // namespace
}  // namespace lum
