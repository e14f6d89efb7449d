// The update check with a release that names a mirror: the fault server serves the release
// as its first host and fails every file of it in one way per row, a real nginx serves the
// same folder as the mirror (or the other way round, for a healthy first host). Both
// layouts, with the real driver, row by row on copies of one old installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>

#include "launcher/app/check_driver.h"
#include "launcher/base/settings.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"
#include "platform/http.h"
#include "tests/integration/update_support.h"
#include "tests/support/fault_server.h"
#include "tests/support/loopback.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/waiting.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;

// A body that stops is given up after this long: far longer than any pause of a sound
// transfer here, short enough for the stall row.
const std::chrono::milliseconds kStallTimeout = scaled(1000ms);

// The method, path and status of each request in an nginx access log, sorted: what a run
// asked for, whatever the order its parallel downloads took.
std::vector<std::string> requestLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string method, path, protocol, status;
    fields >> method >> path >> protocol >> status;
    lines.push_back(method + " " + path + " " + status);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class MirrorFailoverTest : public ::testing::Test {
 protected:
  void SetUp() override { resetLauncherFlags(); }

  Manifest publish(const Tree& resources, const std::string& exe, const std::string& version,
                   bool set, std::vector<std::string> mirrors) {
    return publishInProcess(work_, release_.path(), resources, exe, version, set,
                            std::move(mirrors));
  }

  // One installing check on `installation` against the manifest below `bases` (in order).
  UIState update(const std::string& installation, const std::vector<std::string>& bases,
                 std::shared_ptr<CountedWaits> waits = std::make_shared<CountedWaits>()) {
    UpdateServices s;
    s.Files = &platform::realFileSystem();
    s.InstallationFolder = installation;
    s.BaseURL = bases.front();
    s.FurtherBaseURLs.assign(bases.begin() + 1, bases.end());
    s.MakeClient = [ca = ca_.caFile(), waits] { return countingClient(ca, kStallTimeout, waits); };
    resetStatus(initialStatus("test", StatusClock::now()));
    beginLauncherCheck(true, s);
    EXPECT_TRUE(waitForLauncherChecks(scaled(60s)));
    return snapshot();
  }

  // Installs v1 of `layout` from nginx, publishes v2 naming `mirrors` and makes a
  // reference installation of it.
  void prepare(bool set, const std::vector<std::string>& mirrors) {
    const Tree v1 = {{"base/stone.png", content(40'000, 1)},
                     {"base/wood.png", content(30'000, 2)},
                     {"sounds/rain.ogg", content(50'000, 3)}};
    v2_ = v1;
    v2_["base/stone.png"] = content(41'000, 11);
    v2_["sounds/wind.ogg"] = content(9'000, 12);
    std::filesystem::remove_all(old_);
    std::filesystem::remove_all(new_);
    publish(v1, content(3'000, 7), "1.0", set, {});
    std::filesystem::create_directories(old_);
    UIState s = update(old_, {nginxBase()});
    ASSERT_EQ(s.Status, "Update abgeschlossen") << s.Error;
    oldTree_ = snapshotTree(old_);
    manifest_ = publish(v2_, exe2_, "2.0", set, mirrors);
    std::filesystem::copy(old_, new_, std::filesystem::copy_options::recursive);
    s = update(new_, {nginxBase()});
    ASSERT_EQ(s.Status, "Update abgeschlossen") << s.Error;
    newTree_ = snapshotTree(new_);
  }

  std::string copyOfOld(const std::string& name) {
    const std::string installation = work_ / name;
    std::filesystem::remove_all(installation);
    std::filesystem::copy(old_, installation, std::filesystem::copy_options::recursive);
    return installation;
  }

  std::vector<std::string> remotes() const {
    std::vector<std::string> all = {manifest_.EXE.Remote};
    for (const ManifestFile& f : manifest_.Resources) all.push_back(f.Remote);
    return all;
  }

  // Every file of the release fails on the fault server in `mode`; the manifest does not.
  void failEveryFile(const std::string& mode, const std::string& params) {
    fault_.clearRules(true);
    if (mode.empty()) return;
    for (const std::string& remote : remotes()) {
      fault_.addRule({.Match = remote, .Mode = mode, .Params = params});
    }
  }

  std::string faultBase() const { return fault_.filesURL(""); }
  std::string nginxBase() const { return nginx_.url(""); }
  // A base URL where nothing listens.
  static std::string down() {
    return "https://" + loopbackHost() + ":" + std::to_string(freeLoopbackPort()) + "/";
  }

  TestCA ca_;
  TempDir release_, work_;
  FaultServer fault_{ca_, release_.path()};
  NginxServer nginx_{ca_, release_.path()};
  std::string old_ = work_ / "old";
  std::string new_ = work_ / "new";
  TreeSnapshot oldTree_, newTree_;
  Manifest manifest_;
  Tree v2_;
  const std::string exe2_ = content(3'100, 8);
};

// The first host fails every file (or is down altogether): the update completes from the
// mirror within the first attempt of each file, so the user sees no retry, no wait and no
// note; no file is asked for more than twice on the failing host. Where the failing host
// sent part of a file, the mirror is asked only for the rest.
TEST_F(MirrorFailoverTest, TheFirstHostFailingEveryFileInEachWay) {
  struct Row {
    std::string Name;
    std::string Mode;  // empty: the first host is down, the manifest too comes from the next
    std::string Params;
    bool Resumed = false;  // the failing host sends a part of each file first
  };
  const Row rows[] = {
      {"503", "status", "code=503"},
      {"a reset in the middle", "reset", ""},
      {"a stall after the first bytes", "stall", "send=1000", true},
      {"wrong bytes", "flip", ""},
      {"the first host down", "", ""},
  };
  for (bool set : {false, true}) {
    ASSERT_NO_FATAL_FAILURE(prepare(set, {nginxBase()}));
    for (const Row& row : rows) {
      SCOPED_TRACE(row.Name + (set ? " (archive set)" : " (single archive)"));
      const std::string installation = copyOfOld("row");
      failEveryFile(row.Mode, row.Params);
      const size_t mark = nginx_.accessLog().size();
      auto waits = std::make_shared<CountedWaits>();
      const std::string first = row.Mode.empty() ? down() : faultBase();
      UIState s = update(installation, {first, nginxBase()}, waits);

      EXPECT_EQ(s.Status, "Update abgeschlossen") << s.Error;
      EXPECT_EQ(snapshotTree(installation), newTree_);
      EXPECT_EQ(waits->Fetch, 0);
      EXPECT_EQ(waits->Download, 0);
      for (const std::string& note : s.Notes) {
        EXPECT_EQ(note.find("Versuch"), std::string::npos) << note;
        EXPECT_EQ(note.find("wiederholt"), std::string::npos) << note;
      }
      for (const std::string& remote : remotes()) {
        EXPECT_LE(fault_.fileRequests(remote), 2) << remote;
      }
      // The program comes after two resources failed there: the failing host is passed
      // over for it.
      EXPECT_EQ(fault_.fileRequests(manifest_.EXE.Remote), 0);
      const std::vector<std::string> asked = requestLines(nginx_.accessLog().substr(mark));
      EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                              [](const std::string& l) { return l.find("/manifest.json") != l.npos; }),
                row.Mode.empty() ? 1 : 0);
      // A file that the failing host began is continued from the mirror; once that host
      // is passed over, the later files are asked for whole.
      for (const std::string& remote : remotes()) {
        if (!row.Resumed || fault_.fileRequests(remote) == 0) continue;
        EXPECT_NE(std::find(asked.begin(), asked.end(), "GET /" + remote + " 206"), asked.end())
            << remote;
      }
      std::filesystem::remove_all(installation);
    }
  }
}

// Every host fails: five attempts with their waits and notes, as with one server, and the
// error names the file the user waited for and the host asked last. Nothing changes in
// the installation.
TEST_F(MirrorFailoverTest, BothHostsFailingNameTheFileAndTheLastHostTried) {
  for (bool set : {false, true}) {
    SCOPED_TRACE(set ? "archive set" : "single archive");
    const std::string gone = down();
    ASSERT_NO_FATAL_FAILURE(prepare(set, {gone}));
    const std::string installation = copyOfOld("both");
    failEveryFile("status", "code=503");
    auto waits = std::make_shared<CountedWaits>();
    UIState s = update(installation, {faultBase(), gone}, waits);

    EXPECT_TRUE(s.Failed);
    // The set's downloads report their errors unchanged; the single archive's say which
    // resource they were building.
    const std::string file = "base/stone.png";
    const std::string prefix = set ? file + ": " : "Download " + file + " fehlgeschlagen: " + file + ": ";
    EXPECT_TRUE(s.Error.starts_with(prefix)) << s.Error;
    EXPECT_TRUE(s.Error.ends_with(" (zuletzt versucht: " + serverDisplayName(gone) + ")"))
        << s.Error;
    EXPECT_EQ(waits->Download, 5);
    EXPECT_NE(std::find(s.Notes.begin(), s.Notes.end(), "Verbindung unterbrochen – Versuch 5/5"),
              s.Notes.end());
    EXPECT_EQ(withoutWorkFolder(snapshotTree(installation)), oldTree_);
    EXPECT_EQ(workFolderBesidesStaged(installation), std::vector<std::string>{});
    std::filesystem::remove_all(installation);
  }
}

// A healthy first host: the same requests to it and the same texts as a release and a
// build without mirrors, and not one request to the mirror.
TEST_F(MirrorFailoverTest, AHealthyFirstHostChangesNothing) {
  for (bool set : {false, true}) {
    SCOPED_TRACE(set ? "archive set" : "single archive");
    ASSERT_NO_FATAL_FAILURE(prepare(set, {}));
    fault_.clearRules(true);
    const std::string plain = copyOfOld("plain");
    size_t mark = nginx_.accessLog().size();
    const UIState without = update(plain, {nginxBase()});
    const std::vector<std::string> askedWithout = requestLines(nginx_.accessLog().substr(mark));

    publish(v2_, exe2_, "2.0", set, {faultBase()});
    const std::string mirrored = copyOfOld("mirrored");
    mark = nginx_.accessLog().size();
    const UIState with = update(mirrored, {nginxBase(), faultBase()});
    const std::vector<std::string> askedWith = requestLines(nginx_.accessLog().substr(mark));

    EXPECT_EQ(with.Status, "Update abgeschlossen") << with.Error;
    EXPECT_EQ(snapshotTree(mirrored), newTree_);
    EXPECT_EQ(askedWith, askedWithout);
    EXPECT_EQ(fault_.fileRequests(""), 0);
    EXPECT_EQ(with.Notes, without.Notes);
    EXPECT_EQ(with.Status, without.Status);
    EXPECT_EQ(with.Detail, without.Detail);
    EXPECT_EQ(with.Error, without.Error);
    EXPECT_EQ(with.Downloaded, without.Downloaded);
    EXPECT_EQ(with.WorkDone, without.WorkDone);
    std::filesystem::remove_all(plain);
    std::filesystem::remove_all(mirrored);
  }
}

}  // namespace
}  // namespace lum::test
