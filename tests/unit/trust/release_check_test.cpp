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

// Runs acceptManifest against a server held in memory and a real temporary folder that holds the
// sequence record. Manifests are built as text, signed with keys made from fixed seeds, and stored
// under the name derived from their content, where the check asks for them. The tests then compare
// the exact error text and the state of LUM.sequence, or of the whole folder. Signing has to use
// the very bytes that are later checked, so manifest texts are rebuilt from the same arguments.
KeySeed seedOf(uint8_t n) {
  KeySeed s{};
  s.fill(n);
  return s;
}

const KeySeed kPublisher = seedOf(1);
const KeySeed kStranger = seedOf(2);
// A fixed 20:00:00 UTC keeps the tests independent of the machine's clock. The expired manifest
// ends at 19:49:59, 10 minutes and 1 second earlier; the accepted steps further down end at
// 20:09:59, 9 minutes and 59 seconds later.
const UtcTime kNow = sys_days(year(2026) / 12 / 18) + hours(20);

std::string manifestText(uint64_t sequence, std::string_view expires,
                         std::string_view gameVersion = "1.0", std::string_view channel = "stable") {
  // Doubled braces are fmt's escape for a single one. Equal arguments give equal bytes, which lets
  // a test build the same manifest twice and still have its signature fit.
  return fmt::format(
      "{{\"format\": 1, \"sequence\": {}, \"expires\": \"{}\", \"channel\": \"{}\", "
      "\"gameVersion\": \"{}\", \"exe\": {{\"file\": \"files/game\", \"size\": 4, "
      "\"sha256\": \"{}\"}}, \"resources\": []}}\n",
      sequence, expires, channel, gameVersion, std::string(64, 'a'));
}

// Each signer signs the manifest's exact bytes, and the entries keep the order of the list.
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
  // Counts failed lookups as well, so 0 proves that nothing was asked for at all.
  int Requests = 0;

  ReleaseFileSource source() {
    // The function holds a pointer to this Server, which must therefore outlive it. A file of
    // exactly `limit` bytes is still served; one byte more is an error.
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
    // The name depends on the manifest's content, so one Server can hold signatures for several
    // manifests, while signing the same one again replaces its entry.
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
  // Every case meets a record of 3 for "stable", so the manifests with sequence 5 cannot fail as
  // rollbacks. Cases that build their manifest again inside Serve must repeat the arguments
  // exactly: any other byte changes the signature's name, and the case would end in the 404 error
  // instead of its own.
  const Case cases[] = {
      {"unsigned", good, [](Server&) {}, "Release-Signatur nicht abrufbar: HTTP 404 Not Found"},
      {"signed by another key", good, [&](Server& s) { s.sign(good, {kStranger}); },
       "Release ist mit keinem vertrauenswürdigen Schlüssel signiert"},
      {"another manifest's signature under this name", good,
       [&](Server& s) {
         // The key is trusted, but it signed a manifest with gameVersion 1.1 that is filed under
         // the name of the 1.0 one.
         s.Files[signatureFileName(good)] = signatureFor(manifestText(5, "2027-01-01T00:00:00Z", "1.1"), {kPublisher});
       },
       "Release-Signatur passt nicht zu diesem manifest.json"},
      {"a stranger's good signature and a trusted key's wrong one", good,
       [&](Server& s) {
         // The stranger's signature fits the manifest but its key is not trusted; the publisher's
         // key is trusted but signed one blank more. Neither half may make up for the other, and
         // the error speaks of the mismatch because a trusted key is present.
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
      {"another channel's release at this channel's address",
       manifestText(50, "2027-01-01T00:00:00Z", "1.0", "beta"),
       [](Server& s) { s.sign(manifestText(50, "2027-01-01T00:00:00Z", "1.0", "beta"), {kPublisher}); },
       "Manifest gehört zum Kanal \"beta\", dieser Launcher folgt \"stable\""},
      {"signed but invalid", manifestText(5, "2027-01-01T00:00:00Z", " "),
       [](Server& s) { s.sign(manifestText(5, "2027-01-01T00:00:00Z", " "), {kPublisher}); },
       "gameVersion fehlt"},
  };
  const std::vector<PublicKey> keys = {ed25519PublicKey(kPublisher)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new folder for each case keeps one case's record from influencing the next.
    TempDir folder;
    platform::FileSystem& fs = platform::realFileSystem();
    ASSERT_TRUE(recordAcceptedSequence(fs, folder.path(), "stable", 3));
    // Taken after the record is written, so the comparison at the end shows only what
    // acceptManifest did.
    const test::TreeSnapshot before = test::snapshotTree(folder.path());
    Server server;
    c.Serve(server);
    Result<Manifest> accepted =
        acceptManifest({keys, "stable"}, c.Manifest, server.source(), {&fs, folder.path()}, kNow);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().text(), c.Error);
    // Comparing the whole tree also catches an extra file left behind, not just a changed record.
    EXPECT_EQ(test::snapshotTree(folder.path()), before);
  }
}

TEST(ReleaseCheckTest, AnAcceptedReleaseRaisesItsChannelsRecordAndNeverLowersIt) {
  TempDir folder;
  platform::FileSystem& fs = platform::realFileSystem();
  const SequenceRecord record{&fs, folder.path()};
  // Two keys trusted (a rotation), releases signed by either, or by a stranger and the
  // publisher together.
  const std::vector<PublicKey> keys = {ed25519PublicKey(kStranger), ed25519PublicKey(seedOf(3))};
  Server server;
  struct Step {
    std::string_view Channel;
    uint64_t Sequence;
    // An initializer_list does not own its elements. The keys live as long as `steps` because its
    // braces initialise the lists directly; a Step copied to outlive the array would refer to keys
    // that are gone.
    std::initializer_list<KeySeed> Signers;
    // The whole content of LUM.sequence after the step, or empty when the release must be refused.
    std::string RecordAfter;
  };
  // The steps build on one another through the shared folder, so their order matters. The usual
  // roles are swapped here: kStranger is trusted and kPublisher is not, which makes the step with
  // sequence 9 the one with a mixed pair of signatures. "beta" is recorded after "stable" but
  // stands before it in the file.
  const Step steps[] = {
      {"stable", 4, {seedOf(3)}, "stable 4\n"},
      {"stable", 4, {kStranger}, "stable 4\n"},  // the same sequence again: accepted
      {"stable", 9, {kPublisher, kStranger}, "stable 9\n"},  // one trusted signature suffices
      // A launcher that follows another channel keeps its own line: the channels' numbers
      // never hold one another back.
      {"beta", 50, {kStranger}, "beta 50\nstable 9\n"},
      {"stable", 10, {kStranger}, "beta 50\nstable 10\n"},
      {"beta", 2, {kStranger}, ""},
  };
  // A missing record reads as 0 rather than as an error, so a new installation can accept its
  // first release.
  EXPECT_EQ(*readAcceptedSequence(fs, folder.path(), "stable"), 0u);
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("{} {}", step.Channel, step.Sequence));
    const std::string manifest = manifestText(step.Sequence, "2026-12-18T20:09:59Z", "1.0", step.Channel);
    server.Files[signatureFileName(manifest)] = signatureFor(manifest, step.Signers);
    Result<Manifest> accepted =
        acceptManifest({keys, step.Channel}, manifest, server.source(), record, kNow);
    // The expected text carries the numbers of the one refused step, 2 against the recorded 50. A
    // further refused step with other numbers would need its own text.
    if (step.RecordAfter.empty()) {
      ASSERT_FALSE(accepted);
      EXPECT_EQ(accepted.error().text(),
                "Manifest ist älter als das zuletzt angenommene (Sequenz 2, angenommen war schon 50)");
      continue;
    }
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(accepted->GameVersion, "1.0");
    EXPECT_EQ(test::readFile(folder / "LUM.sequence"), step.RecordAfter);
  }
  // Five releases have been accepted by now, and none of them may leave this file behind.
  EXPECT_FALSE(test::exists(folder / "LUM.sequence.new"));
}

// The form from before channels holds the number of the one feed the installation
// followed: it counts for the channel checked, and the next accepted release writes the
// file in the form with channels.
TEST(ReleaseCheckTest, TheRecordFromBeforeChannelsStillCounts) {
  TempDir folder;
  platform::FileSystem& fs = platform::realFileSystem();
  // A bare number without a channel is the older form.
  test::writeFile(folder / "LUM.sequence", "7\n");
  const std::vector<PublicKey> keys = {ed25519PublicKey(kPublisher)};
  Server server;
  // The two sequences lie on either side of the recorded 7. Both are signed and served, so only
  // the record can explain why 6 is refused.
  const std::string old = manifestText(6, "2027-01-01T00:00:00Z");
  const std::string next = manifestText(8, "2027-01-01T00:00:00Z");
  server.sign(old, {kPublisher});
  server.sign(next, {kPublisher});
  Result<Manifest> rollback = acceptManifest({keys, "stable"}, old, server.source(), {&fs, folder.path()}, kNow);
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error().text(),
            "Manifest ist älter als das zuletzt angenommene (Sequenz 6, angenommen war schon 7)");
  // A refusal does not convert the file to the newer form either.
  EXPECT_EQ(test::readFile(folder / "LUM.sequence"), "7\n");
  Result<Manifest> accepted = acceptManifest({keys, "stable"}, next, server.source(), {&fs, folder.path()}, kNow);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(test::readFile(folder / "LUM.sequence"), "stable 8\n");
}

TEST(ReleaseCheckTest, ADamagedRecordRefusesEveryReleaseWithItsReason) {
  const std::string manifest = manifestText(5, "2027-01-01T00:00:00Z");
  const std::vector<PublicKey> keys = {ed25519PublicKey(kPublisher)};
  Server server;
  // The release is properly signed and in date, so the record is the only possible reason for a
  // refusal.
  server.sign(manifest, {kPublisher});
  const std::string beyond = "Zeile 1: die Sequenz liegt über der größten, die ein Release "
                             "tragen kann (9223372036854775807)";
  const struct {
    std::string Content;
    std::string Reason;
  } cases[] = {
      {"", "Zeile 1 ist nicht \"KANAL SEQUENZ\""},
      {"5", "Zeile 1 endet nicht mit einem Zeilenende"},
      {"five\n", "Zeile 1 ist nicht \"KANAL SEQUENZ\""},
      {"-1\n", "Zeile 1 ist nicht \"KANAL SEQUENZ\""},
      {"+5\n", "Zeile 1 ist nicht \"KANAL SEQUENZ\""},
      {"5\n6\n", "Zeile 1 ist nicht \"KANAL SEQUENZ\""},
      {"stable 5\nstable 6\n", "Kanal \"stable\" steht zweimal"},
      {"stable 5\nBeta 6\n", "Zeile 2 ist nicht \"KANAL SEQUENZ\""},
      {"stable  5\n", "Zeile 1 ist nicht \"KANAL SEQUENZ\""},
      {"stable 5", "Zeile 1 endet nicht mit einem Zeilenende"},
      // Numbers no release can carry: every release would be refused for ever.
      {"9223372036854775808\n", beyond},
      {"18446744073709551615\n", beyond},
      {"99999999999999999999999\n", beyond},
      {"stable 18446744073709551615\n", beyond},
      {std::string(5000, '1') + "\n", "größer als 4096 Bytes"},
  };
  for (const auto& c : cases) {
    // Shortened because one content is 5001 bytes long.
    SCOPED_TRACE(c.Content.substr(0, 40));
    TempDir folder;
    test::writeFile(folder / "LUM.sequence", c.Content);
    Result<Manifest> accepted =
        acceptManifest({keys, "stable"}, manifest, server.source(),
                       {&platform::realFileSystem(), folder.path()}, kNow);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().text(), "LUM.sequence ist beschädigt: " + c.Reason);
    // The damaged file stays as it was: resetting it would forget which sequence had been
    // accepted.
    EXPECT_EQ(test::readFile(folder / "LUM.sequence"), c.Content);
  }
  // The largest sequence a release can carry is a record like any other.
  TempDir top;
  // The refusal must be the ordinary rollback error and not the one for damage, which shows that
  // the limit itself is still a valid number.
  test::writeFile(top / "LUM.sequence", "stable 9223372036854775807\n");
  Result<Manifest> refused = acceptManifest({keys, "stable"}, manifest,
                                            server.source(), {&platform::realFileSystem(), top.path()}, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Manifest ist älter als das zuletzt angenommene (Sequenz 5, "
                                    "angenommen war schon 9223372036854775807)");
}

// Without keys the manifest is read exactly as before: no request, no record, and the
// freshness members are ignored whatever they hold.
TEST(ReleaseCheckTest, WithoutKeysNothingIsChecked) {
  TempDir folder;
  Server server;
  const std::string manifest =
      "{\"format\": 1, \"sequence\": \"none\", \"expires\": 12, \"gameVersion\": \"1.0\", "
      "\"exe\": {\"file\": \"g\", \"size\": 1, \"sha256\": \"" + std::string(64, 'a') + "\"}}";
  // The empty braces give no keys and no channel. "sequence" as a text and "expires" as a number
  // would be invalid freshness members if they were read.
  Result<Manifest> accepted = acceptManifest({}, manifest, server.source(),
                                             {&platform::realFileSystem(), folder.path()}, kNow);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(server.Requests, 0);
  // An empty tree means that the accepted manifest did not start a record.
  EXPECT_TRUE(test::snapshotTree(folder.path()).empty());

  // Parsing still happens without keys. Only the start of the error is compared, which leaves the
  // detail after it free to change.
  Result<Manifest> invalid = acceptManifest({}, "{", server.source(),
                                            {&platform::realFileSystem(), folder.path()}, kNow);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().text().starts_with("manifest.json ist ungültig: "));
}

}  // namespace
}  // namespace lum
