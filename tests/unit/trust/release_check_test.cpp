// The check of a signed release as an update run makes it: each refusal with its text and
// the installation's record untouched, the record raised only by an accepted release, and
// no check at all without keys.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>

#include "launcher/trust/release_check.h"
#include "launcher/trust/sequence_record.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_snapshot.h"

namespace lum {
namespace {

using namespace std::chrono;
using test::TempDir;

KeySeed seedOf(uint8_t n) {
  KeySeed s{};
  s.fill(n);
  return s;
}

const KeySeed kPublisher = seedOf(1);
const KeySeed kStranger = seedOf(2);
const UtcTime kNow = sys_days(year(2026) / 12 / 18) + hours(20);

std::string manifestText(uint64_t sequence, std::string_view expires,
                         std::string_view gameVersion = "1.0") {
  return fmt::format(
      "{{\"format\": 1, \"sequence\": {}, \"expires\": \"{}\", \"gameVersion\": \"{}\", "
      "\"exe\": {{\"file\": \"files/game\", \"size\": 4, \"sha256\": \"{}\"}}, \"resources\": []}}\n",
      sequence, expires, gameVersion, std::string(64, 'a'));
}

std::string signatureFor(const std::string& manifest, std::initializer_list<KeySeed> signers) {
  std::vector<ManifestSignature> signatures;
  for (const KeySeed& s : signers) {
    signatures.push_back({ed25519PublicKey(s), ed25519Sign(s, messageBytes(manifest))});
  }
  return signatureFileText(signatures);
}

// A server: file names to contents; anything else is missing.
struct Server {
  std::map<std::string, std::string> Files;
  int Requests = 0;

  ReleaseFileSource source() {
    return [this](const std::string& name, int64_t limit) -> Result<std::string> {
      ++Requests;
      auto it = Files.find(name);
      if (it == Files.end()) return std::unexpected(Error("HTTP 404 Not Found"));
      if (static_cast<int64_t>(it->second.size()) > limit) {
        return std::unexpected(Error("Serverantwort ist zu groß"));
      }
      return it->second;
    };
  }

  void sign(const std::string& manifest, std::initializer_list<KeySeed> signers) {
    Files[signatureFileName(manifest)] = signatureFor(manifest, signers);
  }
};

TEST(ReleaseCheckTest, RefusalsChangeNothing) {
  const std::string good = manifestText(5, "2027-01-01T00:00:00Z");
  struct Case {
    std::string Name;
    std::string Manifest;
    std::function<void(Server&)> Serve;
    std::string Error;
  };
  const Case cases[] = {
      {"unsigned", good, [](Server&) {}, "Release-Signatur nicht abrufbar: HTTP 404 Not Found"},
      {"signed by another key", good, [&](Server& s) { s.sign(good, {kStranger}); },
       "Release ist mit keinem vertrauenswürdigen Schlüssel signiert"},
      {"another manifest's signature under this name", good,
       [&](Server& s) {
         s.Files[signatureFileName(good)] = signatureFor(manifestText(5, "2027-01-01T00:00:00Z", "1.1"), {kPublisher});
       },
       "Release-Signatur passt nicht zu diesem manifest.json"},
      {"a stranger's good signature and a trusted key's wrong one", good,
       [&](Server& s) {
         std::vector<ManifestSignature> both = {
             {ed25519PublicKey(kStranger), ed25519Sign(kStranger, messageBytes(good))},
             {ed25519PublicKey(kPublisher), ed25519Sign(kPublisher, messageBytes(good + " "))}};
         s.Files[signatureFileName(good)] = signatureFileText(both);
       },
       "Release-Signatur passt nicht zu diesem manifest.json"},
      {"garbled signature file", good,
       [&](Server& s) { s.Files[signatureFileName(good)] = "lum-signature 1\nnonsense\n"; },
       "Release-Signatur ist ungültig: Zeile 2 ist nicht \"ed25519 <Schlüssel> <Signatur>\" in "
       "kleinen Hex-Zeichen"},
      {"oversized signature file", good,
       [&](Server& s) { s.Files[signatureFileName(good)] = signatureFor(good, {kPublisher}) + std::string(5000, '#'); },
       "Release-Signatur nicht abrufbar: Serverantwort ist zu groß"},
      {"rollback", manifestText(2, "2027-01-01T00:00:00Z"),
       [](Server& s) {
         const std::string old = manifestText(2, "2027-01-01T00:00:00Z");
         s.sign(old, {kPublisher});
       },
       "Manifest ist älter als das zuletzt angenommene (Sequenz 2, angenommen war schon 3)"},
      {"expired", manifestText(5, "2026-12-18T19:49:59Z"),
       [](Server& s) { s.sign(manifestText(5, "2026-12-18T19:49:59Z"), {kPublisher}); },
       "Manifest ist abgelaufen (gültig bis 2026-12-18T19:49:59Z)"},
      {"signed without freshness",
       "{\"format\": 1, \"gameVersion\": \"1.0\", \"exe\": {\"file\": \"g\", \"size\": 1, "
       "\"sha256\": \"" + std::string(64, 'a') + "\"}}",
       [](Server& s) {
         s.sign("{\"format\": 1, \"gameVersion\": \"1.0\", \"exe\": {\"file\": \"g\", \"size\": 1, "
                "\"sha256\": \"" + std::string(64, 'a') + "\"}}",
                {kPublisher});
       },
       "signiertes Manifest ohne gültige Frische-Angaben: \"sequence\" fehlt"},
      {"signed but invalid", manifestText(5, "2027-01-01T00:00:00Z", " "),
       [](Server& s) { s.sign(manifestText(5, "2027-01-01T00:00:00Z", " "), {kPublisher}); },
       "gameVersion fehlt"},
  };
  const std::vector<PublicKey> keys = {ed25519PublicKey(kPublisher)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir folder;
    platform::FileSystem& fs = platform::realFileSystem();
    ASSERT_TRUE(recordAcceptedSequence(fs, folder.path(), 3));
    const test::TreeSnapshot before = test::snapshotTree(folder.path());
    Server server;
    c.Serve(server);
    Result<Manifest> accepted =
        acceptManifest(keys, c.Manifest, server.source(), {&fs, folder.path()}, kNow);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().text(), c.Error);
    EXPECT_EQ(test::snapshotTree(folder.path()), before);
  }
}

TEST(ReleaseCheckTest, AnAcceptedReleaseRaisesTheRecordAndNeverLowersIt) {
  TempDir folder;
  platform::FileSystem& fs = platform::realFileSystem();
  const SequenceRecord record{&fs, folder.path()};
  // Two keys trusted (a rotation), releases signed by either, or by a stranger and the
  // publisher together.
  const std::vector<PublicKey> keys = {ed25519PublicKey(kStranger), ed25519PublicKey(seedOf(3))};
  Server server;
  struct Step {
    uint64_t Sequence;
    std::initializer_list<KeySeed> Signers;
    uint64_t RecordAfter;
  };
  const Step steps[] = {
      {4, {seedOf(3)}, 4},
      {4, {kStranger}, 4},              // the same sequence again: accepted, record unchanged
      {9, {kPublisher, kStranger}, 9},  // one trusted signature among others suffices
  };
  EXPECT_EQ(*readAcceptedSequence(fs, folder.path()), 0u);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Sequence);
    const std::string manifest = manifestText(step.Sequence, "2026-12-18T20:09:59Z");
    server.Files[signatureFileName(manifest)] = signatureFor(manifest, step.Signers);
    Result<Manifest> accepted = acceptManifest(keys, manifest, server.source(), record, kNow);
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(accepted->GameVersion, "1.0");
    EXPECT_EQ(*readAcceptedSequence(fs, folder.path()), step.RecordAfter);
  }
  EXPECT_EQ(test::readFile(folder / "LUM.sequence"), "9\n");
  EXPECT_FALSE(test::exists(folder / "LUM.sequence.new"));
}

TEST(ReleaseCheckTest, ADamagedRecordRefusesEveryRelease) {
  const std::string manifest = manifestText(5, "2027-01-01T00:00:00Z");
  Server server;
  server.sign(manifest, {kPublisher});
  for (const char* damaged : {"", "5", "five\n", "-1\n", "+5\n", "5\n6\n", "99999999999999999999999\n"}) {
    SCOPED_TRACE(damaged);
    TempDir folder;
    test::writeFile(folder / "LUM.sequence", damaged);
    Result<Manifest> accepted =
        acceptManifest({{ed25519PublicKey(kPublisher)}}, manifest, server.source(),
                       {&platform::realFileSystem(), folder.path()}, kNow);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().text(), "LUM.sequence ist beschädigt: erwartet wird eine Zahl");
    EXPECT_EQ(test::readFile(folder / "LUM.sequence"), damaged);
  }
}

// Without keys the manifest is read exactly as before: no request, no record, and the
// freshness members are ignored whatever they hold.
TEST(ReleaseCheckTest, WithoutKeysNothingIsChecked) {
  TempDir folder;
  Server server;
  const std::string manifest =
      "{\"format\": 1, \"sequence\": \"none\", \"expires\": 12, \"gameVersion\": \"1.0\", "
      "\"exe\": {\"file\": \"g\", \"size\": 1, \"sha256\": \"" + std::string(64, 'a') + "\"}}";
  Result<Manifest> accepted = acceptManifest({}, manifest, server.source(),
                                             {&platform::realFileSystem(), folder.path()}, kNow);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(server.Requests, 0);
  EXPECT_TRUE(test::snapshotTree(folder.path()).empty());

  Result<Manifest> invalid = acceptManifest({}, "{", server.source(),
                                            {&platform::realFileSystem(), folder.path()}, kNow);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().text().starts_with("manifest.json ist ungültig: "));
}

}  // namespace
}  // namespace lum
