// The update check against a server that misbehaves in every way we know of: the fault
// server serves a real release (made by the release builder behind `lum publish`) and
// makes the requests for one file of it fail in one way per row. Each row runs an
// installing check on a copy of the same old installation with the real driver and
// checks how often the file was asked for, the error recorded, the notes of the last
// attempt, and that the installation is exactly the old one (or exactly the new one
// where the row succeeds) with nothing left in "Update.tmp" but a staged archive to resume.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "launcher/app/check_driver.h"
#include "launcher/status/process_state.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/window_messages.h"
#include "launcher/status/work_context.h"
#include "platform/http.h"
#include "tests/integration/update_support.h"
#include "tests/support/fault_server.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/waiting.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;

// How long the run's client waits for a body that stopped: shorter than the real 30 s so
// the rows stay quick, but far longer than the second between two bytes of a trickle.
// The stall row, which waits it out five times, takes a shorter one, still long enough
// that no sound transfer of that run (every one has it) pauses as long on a loaded
// machine.
constexpr std::chrono::milliseconds kStallTimeout = 5s;
const std::chrono::milliseconds kShortStallTimeout = scaled(1000ms);

enum class Outcome { OldInstallation, NewInstallation };

// One way to fail, with what the rules prescribe for it. Texts are the part after the
// flow's own prefix; Exact false means only that start is fixed (the transport's texts
// belong to libcurl).
struct Row {
  std::string Name;
  std::string Mode;
  std::string Params;
  int Attempts;
  Outcome After;
  std::string Error;
  bool Exact = true;
  std::chrono::milliseconds Stall = kStallTimeout;
};

// How an attempt that failed in a row's way is noted (the rules differ by the kind of
// failure and by the flow).
enum class Noted { Nothing, Transport, Retry };

class FaultMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLauncherFlags();
  }

  // Publishes `resources` with `exe` into the served folder.
  Manifest publish(const Tree& resources, const std::string& exe, const std::string& version,
                   bool set) {
    return publishInProcess(work_, release_.path(), resources, exe, version, set);
  }

  UpdateServices services(const std::string& installation, std::chrono::milliseconds stall,
                          std::shared_ptr<CountedWaits> waits) {
    UpdateServices s;
    s.Files = &platform::realFileSystem();
    s.InstallationFolder = installation;
    s.BaseURL = server_.filesURL("");
    s.MakeClient = [base = s.BaseURL, ca = ca_.caFile(), stall, waits] {
      UpdateServerClient client = countingClient(ca, stall, waits);
      client.BaseURL = base;
      return client;
    };
    return s;
  }

  // One installing check on `installation`, as the "UPDATE" button starts it.
  UIState update(const std::string& installation,
                 std::chrono::milliseconds stall = kStallTimeout,
                 std::shared_ptr<CountedWaits> waits = std::make_shared<CountedWaits>()) {
    resetStatus(initialStatus("test", StatusClock::now()));
    beginLauncherCheck(true, services(installation, stall, std::move(waits)));
    EXPECT_TRUE(waitForLauncherChecks(scaled(60s)));
    return snapshot();
  }

  // Installs `v1`, then publishes `v2` and makes a reference installation of it.
  void prepare(const Tree& v1, const std::string& exe1, const Tree& v2, const std::string& exe2,
               bool set) {
    publish(v1, exe1, "1.0", set);
    std::filesystem::create_directories(old_);
    UIState s = update(old_);
    ASSERT_EQ(s.Status, "Update abgeschlossen") << s.Error;
    oldTree_ = snapshotTree(old_);
    manifest_ = publish(v2, exe2, "2.0", set);
    std::filesystem::copy(old_, new_, std::filesystem::copy_options::recursive);
    s = update(new_);
    ASSERT_EQ(s.Status, "Update abgeschlossen") << s.Error;
    newTree_ = snapshotTree(new_);
    ASSERT_NE(oldTree_, newTree_);
  }

  std::string remoteOf(const std::string& path) const {
    for (const ManifestFile& f : manifest_.Resources) {
      if (f.Path == path) return f.Remote;
    }
    throw std::runtime_error("no resource " + path);
  }

  // Runs every row with the requests for `remote` failing; `prefix` is what the flow puts
  // before the failure's own text, `name` the entry's name in the retry note.
  void runRows(const std::vector<Row>& rows, const std::string& remote, const std::string& prefix,
               bool manifest, const std::string& name) {
    int number = 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.Name + " (" + remote + ")");
      const std::string installation = work_ / ("row-" + std::to_string(++number));
      std::filesystem::copy(old_, installation, std::filesystem::copy_options::recursive);
      server_.clearRules(true);
      untrusted_.clearRules(true);
      server_.addRule({.Match = remote, .Mode = row.Mode, .Params = row.Params});

      auto waits = std::make_shared<CountedWaits>();
      UIState s = update(installation, row.Stall, waits);

      EXPECT_EQ(server_.fileRequests(remote), row.Attempts);
      EXPECT_EQ(untrusted_.fileRequests(""), 0);  // nothing gets past its handshake
      // A failing transfer is tried five times, with a wait after each; a row of one
      // attempt got its bytes, whatever became of them.
      const int failed = row.After == Outcome::OldInstallation && row.Attempts == 5 ? 5 : 0;
      EXPECT_EQ(manifest ? waits->Fetch : waits->Download, failed);
      EXPECT_EQ(manifest ? waits->Download : waits->Fetch, 0);
      if (row.After == Outcome::NewInstallation) {
        EXPECT_EQ(s.Status, "Update abgeschlossen") << s.Error;
        EXPECT_EQ(snapshotTree(installation), newTree_);
      } else {
        EXPECT_TRUE(s.Failed);
        EXPECT_EQ(s.Status, "Aktualisierung fehlgeschlagen");
        const std::string expected = prefix + row.Error;
        if (row.Exact) {
          EXPECT_EQ(s.Error, expected);
        } else {
          EXPECT_TRUE(s.Error.starts_with(expected)) << s.Error;
          EXPECT_GT(s.Error.size(), expected.size()) << "no reason given";
        }
        EXPECT_EQ(withoutWorkFolder(snapshotTree(installation)), oldTree_);
        expectNotes(s, row, manifest, name);
      }
      // Only a staged archive stays, for the next run to resume.
      EXPECT_EQ(workFolderBesidesStaged(installation), std::vector<std::string>{});
      std::filesystem::remove_all(installation);
    }
  }

  // The note of the fifth failed attempt, which kind the rules give that failure.
  static void expectNotes(const UIState& s, const Row& row, bool manifest,
                          const std::string& name) {
    if (row.Attempts != 5) return;
    auto has = [&](const std::string& text) {
      return std::ranges::find(s.Notes, text) != s.Notes.end();
    };
    if (manifest) {
      EXPECT_TRUE(has("Serverkontakt fehlgeschlagen – Versuch 5/5"));
      return;
    }
    const bool transport = has("Verbindung unterbrochen – Versuch 5/5");
    const bool retried = has("Download wird wiederholt (5/5): " + name);
    switch (noted(row)) {
      case Noted::Nothing:
        EXPECT_FALSE(transport || retried);
        break;
      case Noted::Transport:
        EXPECT_TRUE(transport && !retried);
        break;
      case Noted::Retry:
        EXPECT_TRUE(retried && !transport);
        break;
    }
  }

  // A failed request is noted as a broken connection, a failed body as a repeated
  // download, a status other than 200 not at all.
  static Noted noted(const Row& row) {
    if (row.Mode == "status") return Noted::Nothing;
    if (row.Mode == "to-http" || row.Mode == "chain" || row.Mode == "loop" ||
        row.Mode == "redirect") {
      return Noted::Transport;
    }
    return Noted::Retry;
  }

  // The rows every flow shares, with the four whose outcome differs between the document
  // and the files: an HTML page with status 200, a body longer than the file, an endless
  // body and a gzip bomb.
  std::vector<Row> rows(Row page, Row tooLong, Row endless, Row bomb) const {
    const std::string stranger = "to=" + untrusted_.filesURL("anything");
    std::vector<Row> all = {
        {"reset in the middle of the body", "reset", "", 5, Outcome::OldInstallation, "", false},
        {"short body, then a clean close", "short", "", 5, Outcome::OldInstallation, "", false},
        std::move(page),
        std::move(tooLong),
        std::move(endless),
        std::move(bomb),
        {"a trickle of one byte per second", "trickle", "bytes=2&delay=1000", 1,
         Outcome::NewInstallation, ""},
        {"a stall after the header", "stall", "", 5, Outcome::OldInstallation,
         fmt::format("waiting for the body timed out after {} ms", kShortStallTimeout.count()),
         true, kShortStallTimeout},
        {"a redirect to http", "to-http", "", 5, Outcome::OldInstallation,
         "HTTPS-Weiterleitung auf unverschluesseltes Protokoll abgelehnt"},
        {"9 redirects", "chain", "hops=9", 1, Outcome::NewInstallation, ""},
        {"10 redirects", "chain", "hops=10", 5, Outcome::OldInstallation,
         "zu viele HTTPS-Weiterleitungen"},
        {"a redirect loop", "loop", "", 5, Outcome::OldInstallation,
         "zu viele HTTPS-Weiterleitungen"},
        // Reached through a redirect from the trusted server, which counts the attempts.
        {"a certificate no trusted authority signed", "redirect", stranger, 5,
         Outcome::OldInstallation, "", false},
    };
    return all;
  }

  TestCA ca_, stranger_;
  TempDir release_, work_;
  FaultServer server_{ca_, release_.path()};
  // The same files behind a certificate of an authority the client does not know.
  FaultServer untrusted_{stranger_, release_.path()};
  std::string old_ = work_ / "old";
  std::string new_ = work_ / "new";
  TreeSnapshot oldTree_, newTree_;
  Manifest manifest_;
};

// Rows of the downloads: a status is "HTTP %d" alone; a body that is too long or endless
// is cut at the entry's size, so the hash decides and the file is taken.
std::vector<Row> downloadStatusRows() {
  return {
      {"404", "status", "code=404", 5, Outcome::OldInstallation, "HTTP 404"},
      {"500", "status", "code=500", 5, Outcome::OldInstallation, "HTTP 500"},
      {"503", "status", "code=503", 5, Outcome::OldInstallation, "HTTP 503"},
  };
}

std::vector<Row> withDownloadRows(std::vector<Row> shared) {
  shared.insert(shared.begin() + 2,
                {"one flipped byte", "flip", "", 5, Outcome::OldInstallation,
                 "SHA-256 stimmt nicht"});
  for (Row& r : downloadStatusRows()) shared.push_back(std::move(r));
  return shared;
}

const Row kDownloadPage = {"an HTML error page with status 200", "html", "", 5,
                           Outcome::OldInstallation, "Serverantwort endet nach ", false};
const Row kDownloadTooLong = {"a body longer than the file", "extra", "extra=5000", 1,
                              Outcome::NewInstallation, ""};
const Row kDownloadEndless = {"an endless body", "endless", "", 1, Outcome::NewInstallation, ""};
// The bomb's first bytes are zeros, not the file.
const Row kDownloadBomb = {"a gzip bomb", "gzip", "size=67108864", 5, Outcome::OldInstallation,
                           "SHA-256 stimmt nicht"};

TEST_F(FaultMatrixTest, TheManifestFetch) {
  ASSERT_NO_FATAL_FAILURE(prepare(kV1, content(3'000, 7), v2(), content(3'100, 8), false));
  // The manifest has no hash: a changed or added byte shows as a document that does not
  // decode, after one attempt that the transport took as good.
  std::vector<Row> all = rows(
      {"an HTML error page with status 200", "html", "", 1, Outcome::OldInstallation,
       "manifest.json ist ungültig: ", false},
      {"a body longer than the document", "extra", "extra=5000", 1, Outcome::OldInstallation,
       "manifest.json ist ungültig: ", false},
      {"an endless body", "endless", "", 5, Outcome::OldInstallation,
       "Serverantwort ist zu groß"},
      // 64 MiB decoded from about 64 KiB on the wire: the limit counts decoded bytes.
      {"a gzip bomb", "gzip", "size=67108864", 5, Outcome::OldInstallation,
       "Serverantwort ist zu groß"});
  // The first byte, so that the document's structure breaks: a flip inside a text value
  // decodes (the reader repairs broken UTF-8) and then fails the rules or the hash of a
  // file the text names.
  all.insert(all.begin() + 2, {"one flipped byte", "flip", "at=0", 1, Outcome::OldInstallation,
                               "manifest.json ist ungültig: ", false});
  // Exactly the limit, decoded, is still read whole (and then is no document).
  all.push_back({"a gzip body of exactly 32 MiB decoded", "gzip", "size=33554432", 1,
                 Outcome::OldInstallation, "manifest.json ist ungültig: ", false});
  for (const auto& [code, text] : {std::pair{404, "Not Found"}, {500, "Internal Server Error"},
                                   {503, "Service Unavailable"}}) {
    all.push_back({std::to_string(code), "status", "code=" + std::to_string(code), 5,
                   Outcome::OldInstallation, fmt::format("HTTP {} {} {}", code, code, text)});
  }
  // Only the fetch's own failures carry its prefix; a document that arrived but does not
  // decode is reported as the decoder says.
  std::vector<Row> fetched, decoded;
  for (Row& r : all) (r.Attempts == 1 && r.After == Outcome::OldInstallation ? decoded : fetched)
      .push_back(std::move(r));
  runRows(fetched, "manifest.json", "Server nicht erreichbar: ", true, "");
  runRows(decoded, "manifest.json", "", true, "");
}

TEST_F(FaultMatrixTest, ASingleArchiveUpdate) {
  ASSERT_NO_FATAL_FAILURE(prepare(kV1, content(3'000, 7), v2(), content(3'100, 8), false));
  const std::vector<Row> all =
      withDownloadRows(rows(kDownloadPage, kDownloadTooLong, kDownloadEndless, kDownloadBomb));
  // A resource is downloaded into its place in the new "Lumenfall.RES", the program into
  // a file of its own; a failure of either leaves the old installation.
  runRows(all, remoteOf("textures/stone.png"), "Download textures/stone.png fehlgeschlagen: ",
          false, "textures/stone.png");
  runRows(all, manifest_.EXE.Remote, "", false, "");
}

TEST_F(FaultMatrixTest, AnArchiveSetUpdate) {
  // One archive per top-level folder; only "base" changes, beside the program.
  const Tree v1 = {{"base/stone.png", content(40'000, 1)},
                   {"base/wood.png", content(30'000, 2)},
                   {"sounds/rain.ogg", content(50'000, 3)}};
  Tree changed = v1;
  changed["base/stone.png"] = content(41'000, 11);
  ASSERT_NO_FATAL_FAILURE(prepare(v1, content(3'000, 7), changed, content(3'100, 8), true));
  const std::vector<Row> all =
      withDownloadRows(rows(kDownloadPage, kDownloadTooLong, kDownloadEndless, kDownloadBomb));
  // The set's downloads report their errors unchanged; the transaction is never begun.
  runRows(all, remoteOf("base/stone.png"), "", false, "base/stone.png");
  runRows(all, manifest_.EXE.Remote, "", false, "");
}

}  // namespace
}  // namespace lum::test
