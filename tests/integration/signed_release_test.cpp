// Signed releases end to end: keys from `lum keygen`, releases from `lum publish
// --sign-key` served by the test nginx, installed by `lum update --trust-key`. Every attack
// a taken-over server can make is refused with its text and leaves the installation as it
// was, byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "launcher/trust/keys.h"
#include "launcher/trust/signature_file.h"
#include "tests/integration/update_support.h"
#include "tests/support/portable.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/waiting.h"

namespace lum::test {
namespace {

// The test's own publisher: keys made by `lum keygen`.
struct Key {
  std::string File;
  std::string Public;
};

Key keygen(const TempDir& dir, const std::string& name) { return {dir / name, keygenInto(dir / name)}; }

class SignedReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A refused signature file is fetched five times; the waits between are not the test.
    env_.set("LUM_TEST_RETRY_MS_PER_SECOND", "1");
  }

  std::vector<std::string> signedBy(const std::vector<Key>& keys,
                                    std::vector<std::string> extra = {}) {
    for (const Key& k : keys) extra.insert(extra.end(), {"--sign-key", k.File});
    return extra;
  }

  LumRun update(const std::string& installation, const std::vector<Key>& trusted,
                bool check = false, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"update", installation, "--server", server_.baseURL(),
                                     "--ca-file", server_.caFile()};
    for (const Key& k : trusted) args.insert(args.end(), {"--trust-key", k.Public});
    if (check) args.push_back("--check");
    args.insert(args.end(), extra.begin(), extra.end());
    return runLum(args);
  }

  std::string manifestPath() const { return server_.releaseFolder() + "/manifest.json"; }
  // The signature requests logged since `mark`, once at least one is. nginx writes a
  // request's line after it has answered, so a client that has already ended can be
  // ahead of the log.
  int signatureRequestsLoggedSince(size_t mark) const {
    eventually([&] { return signatureRequestsSince(mark) > 0; });
    return signatureRequestsSince(mark);
  }
  int signatureRequestsSince(size_t mark) const {
    const std::string log = server_.accessLogSince(mark);
    int n = 0;
    for (size_t at = log.find(" /lumenfall/signatures/"); at != std::string::npos;
         at = log.find(" /lumenfall/signatures/", at + 1)) {
      ++n;
    }
    return n;
  }
  std::string signaturePath() const {
    return server_.releaseFolder() + "/" + signatureFileName(readFile(manifestPath()));
  }

  ScopedEnv env_;
  TempDir keys_;
  const Key publisher_ = keygen(keys_, "publisher.key");
  const Key stranger_ = keygen(keys_, "stranger.key");
  ReleaseServer server_;
  TempDir dir_;
  std::string installation_ = dir_ / "game";
};

TEST_F(SignedReleaseTest, KeygenWritesAPrivateFileAndNeverOverwritesOne) {
  // Windows has no mode bits: there the key's descriptor admits its user alone, which
  // platform_win32_test checks.
  if (!kWindows) {
    EXPECT_EQ(std::filesystem::status(publisher_.File).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_EQ(publisher_.Public.size(), 64u);
  EXPECT_NE(publisher_.Public, stranger_.Public);
  const std::string before = readFile(publisher_.File);
  LumRun again = runLum({"keygen", "--out", publisher_.File});
  EXPECT_EQ(again.ExitCode, 1);
  EXPECT_EQ(again.Err,
            publisher_.File + " besteht bereits; ein vorhandener Schlüssel wird nie überschrieben\n");
  EXPECT_EQ(readFile(publisher_.File), before);
}

TEST_F(SignedReleaseTest, EveryAttackIsRefusedAndChangesNothing) {
  const std::string exe = content(3'000, 7);
  struct Attack {
    const char* Name;
    // What the taken-over server does after the installation has v1 (sequence 1).
    std::function<void()> Serve;
    std::string Error;  // the whole line, or its beginning where the server's words follow
  };
  std::string v1Manifest, v1Signature;
  const Attack attacks[] = {
      {"manifest changed by one byte",
       [&] {
         std::string m = readFile(manifestPath());
         m[m.find("\"1.0\"") + 1] = '9';
         writeFile(manifestPath(), m);
       },
       "Release-Signatur nicht abrufbar: HTTP 404"},
      {"signed by another key",
       [&] { server_.publish(v2(), exe, "2.0", signedBy({stranger_})); },
       "Release ist mit keinem vertrauenswürdigen Schlüssel signiert\n"},
      {"unsigned", [&] { server_.publish(v2(), exe, "2.0"); },
       "Release-Signatur nicht abrufbar: HTTP 404"},
      {"unsigned, naming another launcher",
       [&] {
         // Unchecked, this manifest would have the launcher offer its self-update (exit 3).
         writeFile(installation_ + "/LUM.exe", "the publisher's launcher");
         writeFile(dir_ / "evil", "another launcher");
         server_.publish(kV1, exe, "1.0", {"--launcher", dir_ / "evil", "--launcher-version", "6.6.6"});
       },
       "Release-Signatur nicht abrufbar: HTTP 404"},
      {"signature of another manifest",
       [&] {
         server_.publish(v2(), exe, "2.0", signedBy({publisher_}));
         writeFile(signaturePath(), v1Signature);
       },
       "Release-Signatur passt nicht zu diesem manifest.json\n"},
      {"rollback to an older sequence",
       [&] {
         server_.publish(v2(), exe, "2.0", signedBy({publisher_}));
         LumRun accepted = update(installation_, {publisher_}, true);  // sees sequence 2
         ASSERT_EQ(accepted.ExitCode, 2) << accepted.Err;
         writeFile(manifestPath(), v1Manifest);  // its own signature is still there
       },
       "Manifest ist älter als das zuletzt angenommene (Sequenz 1, angenommen war schon 2)\n"},
      {"expired",
       [&] {
         server_.publish(v2(), exe, "2.0",
                         signedBy({publisher_}, {"--expires", "2020-01-01T00:00:00Z"}));
       },
       "Manifest ist abgelaufen (gültig bis 2020-01-01T00:00:00Z)\n"},
      {"another channel's release, signed by the same key",
       [&] {
         server_.publish(v2(), exe, "2.0",
                         signedBy({publisher_}, {"--channel", "beta", "--sequence", "50"}));
         // Served at the stable channel's address, its signature beside it.
         writeFile(manifestPath(),
                   readFile(server_.releaseFolder() + "/channels/beta/manifest.json"));
       },
       "Manifest gehört zum Kanal \"beta\", dieser Launcher folgt \"stable\"\n"},
      {"oversized signature file",
       [&] {
         server_.publish(v2(), exe, "2.0", signedBy({publisher_}));
         writeFile(signaturePath(), readFile(signaturePath()) + std::string(5'000, '#'));
       },
       "Release-Signatur nicht abrufbar: Serverantwort ist zu groß\n"},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.Name);
    std::filesystem::remove_all(server_.releaseFolder());
    std::filesystem::remove_all(installation_);
    server_.publish(kV1, exe, "1.0", signedBy({publisher_}));
    v1Manifest = readFile(manifestPath());
    v1Signature = readFile(signaturePath());
    LumRun installed = update(installation_, {publisher_});
    ASSERT_EQ(installed.ExitCode, 0) << installed.Err;
    EXPECT_EQ(readFile(installation_ + "/Lumenfall.exe"), exe);

    a.Serve();
    const TreeSnapshot before = snapshotTree(installation_);
    for (bool check : {true, false}) {
      const size_t mark = server_.mark();
      LumRun refused = update(installation_, {publisher_}, check);
      // A signature file that is not there is asked for once: no attempt can mend that.
      if (a.Error.ends_with("HTTP 404")) {
        EXPECT_EQ(signatureRequestsLoggedSince(mark), 1);
      }
      EXPECT_EQ(refused.ExitCode, 1) << refused.Out;
      EXPECT_TRUE(refused.Err.starts_with(a.Error)) << refused.Err;
      EXPECT_EQ(refused.Err.find('\n'), refused.Err.size() - 1) << refused.Err;
      EXPECT_NE(refused.Out.find("Aktualisierung fehlgeschlagen"), std::string::npos) << refused.Out;
      EXPECT_EQ(snapshotTree(installation_), before);
    }
  }
}

TEST_F(SignedReleaseTest, ASignedLauncherReleaseIsOffered) {
  writeFile(dir_ / "launcher", "the next launcher");
  server_.publish(kV1, content(1'000, 4), "1.0",
                  signedBy({publisher_}, {"--launcher", dir_ / "launcher", "--launcher-version", "1.0.14"}));
  std::filesystem::create_directories(installation_);
  writeFile(installation_ + "/LUM.exe", "the running launcher");
  LumRun offered = update(installation_, {publisher_}, true);
  EXPECT_EQ(offered.ExitCode, 3) << offered.Err;
  EXPECT_NE(offered.Out.find("LUM.exe: 1.0.13 -> 1.0.14"), std::string::npos) << offered.Out;
}

TEST_F(SignedReleaseTest, KeysRotateWithoutAGap) {
  const Key next = keygen(keys_, "next.key");
  const std::string exe = content(2'000, 9);
  // During the rotation the publisher signs with both keys: launchers built with either
  // accept the release.
  server_.publish(kV1, exe, "1.0", signedBy({publisher_, next}));
  for (const Key& trusted : {publisher_, next}) {
    SCOPED_TRACE(trusted.Public);
    LumRun run = update(dir_ / ("with-" + trusted.Public.substr(0, 8)), {trusted});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
  }
  // Once every launcher carries the new key, releases are signed with it alone.
  server_.publish(v2(), exe, "2.0", signedBy({next}));
  LumRun both = update(installation_, {publisher_, next});
  EXPECT_EQ(both.ExitCode, 0) << both.Err;
  EXPECT_EQ(readFile(installation_ + "/LUM.sequence"), "stable 2\n");
  LumRun oldOnly = update(dir_ / "old-only", {publisher_});
  EXPECT_EQ(oldOnly.ExitCode, 1);
  EXPECT_EQ(oldOnly.Err, "Release ist mit keinem vertrauenswürdigen Schlüssel signiert\n");

  LumRun verified = runLum({"verify-release", server_.baseURL(), "--trust-key", publisher_.Public,
                            "--trust-key", next.Public, "--ca-file", server_.caFile()});
  EXPECT_EQ(verified.ExitCode, 0) << verified.Err;
  EXPECT_TRUE(verified.Out.starts_with("ok: Sequenz 2, gültig bis ")) << verified.Out;
  EXPECT_TRUE(verified.Out.ends_with("Schlüssel " + next.Public + "\n")) << verified.Out;
  LumRun folder = runLum({"verify-release", server_.releaseFolder(), "--trust-key", publisher_.Public});
  EXPECT_EQ(folder.ExitCode, 1);
  EXPECT_EQ(folder.Err, "Release ist mit keinem vertrauenswürdigen Schlüssel signiert\n");
}

// The freshness members are read with the manifest reader's rules: a signed manifest with
// invalid UTF-8 in a text and deep nesting in a member nobody reads, which validate-manifest
// accepts, is accepted signed too.
TEST_F(SignedReleaseTest, WhatTheManifestReaderAcceptsIsAcceptedSigned) {
  server_.publish(kV1, content(1'000, 2), "1.0", signedBy({publisher_}));
  std::string manifest = readFile(manifestPath());
  std::filesystem::remove(signaturePath());
  manifest.insert(manifest.find("  \"gameVersion\""),
                  "  \"comment\": \"caf\xe9\", \"deep\": " + std::string(2'000, '[') +
                      std::string(2'000, ']') + ",\n");
  writeFile(manifestPath(), manifest);
  Result<KeySeed> seed = parsePrivateKeyFile(readFile(publisher_.File));
  ASSERT_TRUE(seed);
  writeFile(signaturePath(),
            signatureFileText({{ed25519PublicKey(*seed), ed25519Sign(*seed, messageBytes(manifest))}}));
  ASSERT_EQ(runLum({"validate-manifest", manifestPath()}).Out, "ok\n");

  LumRun verified = runLum({"verify-release", server_.releaseFolder(), "--trust-key", publisher_.Public});
  EXPECT_EQ(verified.ExitCode, 0) << verified.Err;
  LumRun installed = update(installation_, {publisher_});
  EXPECT_EQ(installed.ExitCode, 0) << installed.Err;
}

// lum verify-release keeps the launcher's limits: a huge signature file in a folder is
// refused without being read whole, and a missing one on a server is asked for once.
TEST_F(SignedReleaseTest, VerifyReleaseKeepsTheLaunchersLimits) {
  server_.publish(kV1, content(1'000, 2), "1.0", signedBy({publisher_}));
  const std::string name = signatureFileName(readFile(manifestPath()));
  std::filesystem::resize_file(signaturePath(), int64_t{1} << 30);  // sparse: 1 GiB of zeros
  LumRun huge = runLum({"verify-release", server_.releaseFolder(), "--trust-key", publisher_.Public});
  EXPECT_EQ(huge.ExitCode, 1);
  EXPECT_EQ(huge.Err, "Release-Signatur nicht abrufbar: " + name + " ist größer als 4096 Bytes\n");
  if (huge.PeakMemory != 0) {
    EXPECT_LT(huge.PeakMemory, uint64_t{256} << 20);
  }

  std::filesystem::remove(signaturePath());
  const size_t mark = server_.mark();
  LumRun missing = runLum({"verify-release", server_.baseURL(), "--trust-key", publisher_.Public,
                           "--ca-file", server_.caFile()});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_EQ(missing.Err, "Release-Signatur nicht abrufbar: HTTP 404 404 Not Found\n");
  EXPECT_EQ(signatureRequestsLoggedSince(mark), 1);
}

// A beta release served at the stable address is refused and freezes nothing; a player
// who follows beta installs it, and the same installation then takes stable's next release
// with its far lower sequence: each channel keeps its own number.
TEST_F(SignedReleaseTest, EachChannelKeepsItsOwnSequence) {
  const std::string exe = content(2'000, 3);
  server_.publish(kV1, exe, "1.0", signedBy({publisher_}, {"--sequence", "2"}));
  ASSERT_EQ(update(installation_, {publisher_}).ExitCode, 0);
  server_.publish(v2(), exe, "2.0-beta",
                  signedBy({publisher_}, {"--channel", "beta", "--sequence", "50"}));
  const std::string stableManifest = readFile(manifestPath());
  writeFile(manifestPath(), readFile(server_.releaseFolder() + "/channels/beta/manifest.json"));
  LumRun refused = update(installation_, {publisher_});
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_EQ(refused.Err, "Manifest gehört zum Kanal \"beta\", dieser Launcher folgt \"stable\"\n");
  LumRun beta = update(installation_, {publisher_}, false, {"--channel", "beta"});
  ASSERT_EQ(beta.ExitCode, 0) << beta.Err;
  EXPECT_EQ(readFile(installation_ + "/LUM.sequence"), "beta 50\nstable 2\n");
  writeFile(manifestPath(), stableManifest);

  server_.publish(kV1, exe, "1.1", signedBy({publisher_}, {"--sequence", "3"}));
  LumRun stable = update(installation_, {publisher_});
  EXPECT_EQ(stable.ExitCode, 0) << stable.Err;
  EXPECT_EQ(readFile(installation_ + "/LUM.sequence"), "beta 50\nstable 3\n");
}

// A key file pasted where a public key belongs ("$(cat KEYFILE)") is refused by every
// command that takes one, its secret never printed; lum publish signs with a key file that
// others can read, and says so.
TEST_F(SignedReleaseTest, APrivateKeyNeverShowsAndIsRefusedAsAPublicKey) {
  std::string pasted = readFile(publisher_.File);
  pasted.pop_back();  // as $(cat) gives it
  const std::string secret = pasted.substr(pasted.find('\n') + 1);
  const std::string refusal = "--trust-key: ein privater Schlüssel (eine Datei von lum keygen) "
                              "steht, wo ein öffentlicher hingehört: er wird nicht angenommen und "
                              "nicht ausgegeben; der öffentliche Schlüssel dazu ist " +
                              publisher_.Public + "\n";
  const struct {
    std::vector<std::string> Args;
    int ExitCode;
  } calls[] = {
      {{"update", installation_, "--server", server_.baseURL(), "--ca-file", server_.caFile(),
        "--trust-key", pasted}, 1},
      {{"verify-release", server_.releaseFolder(), "--trust-key", pasted}, 2},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.Args[0]);
    LumRun r = runLum(call.Args);
    EXPECT_EQ(r.ExitCode, call.ExitCode);
    EXPECT_EQ(r.Err, refusal);
    EXPECT_EQ(r.Out.find(secret), std::string::npos);
  }
  EXPECT_FALSE(exists(installation_ + "/LUM.sequence"));

  const std::string warning = "Warnung: " + publisher_.File + " ist für andere Benutzer lesbar";
  LumRun quiet = server_.publishRun(kV1, content(100, 1), "1.0", signedBy({publisher_}));
  EXPECT_EQ(quiet.ExitCode, 0) << quiet.Err;
  EXPECT_EQ(quiet.Err.find("Warnung"), std::string::npos) << quiet.Err;  // keygen's own file
  if (kWindows) return;  // no mode bits that could let others read the key
  std::filesystem::permissions(publisher_.File, std::filesystem::perms::group_read |
                                                    std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  LumRun warned = server_.publishRun(kV1, content(100, 1), "1.0", signedBy({publisher_}));
  EXPECT_EQ(warned.ExitCode, 0) << warned.Err;
  EXPECT_NE(warned.Err.find(warning), std::string::npos) << warned.Err;
}

// Publishing into the folder nginx serves while clients fetch: each client sees one
// release's manifest with that release's signature, never one with the other's.
TEST_F(SignedReleaseTest, PublishingWhileClientsFetchNeverMixesAPair) {
  const std::string exe = content(2'000, 5);
  server_.publish(kV1, exe, "1.0", signedBy({publisher_}));
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (int i = 0; i < 12; ++i) {
      server_.publish(i % 2 == 0 ? v2() : kV1, exe, "1." + std::to_string(i + 1),
                      signedBy({publisher_}));
    }
    done = true;
  });
  int checks = 0;
  do {
    LumRun verified = runLum({"verify-release", server_.baseURL(), "--trust-key",
                              publisher_.Public, "--ca-file", server_.caFile()});
    EXPECT_EQ(verified.ExitCode, 0) << verified.Err;
    ++checks;
  } while (!done || checks < 3);
  publisher.join();
  LumRun last = update(installation_, {publisher_});
  EXPECT_EQ(last.ExitCode, 0) << last.Err;
  EXPECT_EQ(readFile(installation_ + "/LUM.sequence"), "stable 13\n");
}

}  // namespace
}  // namespace lum::test
