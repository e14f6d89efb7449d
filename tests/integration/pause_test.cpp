// The player's pause and speed limit in the middle of a real update: the update driver in
// this process against nginx, the pause and the limit through the process-wide bucket as
// the window's menu sets them, the bytes counted where nginx sent them (its access log).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/app/check_driver.h"
#include "launcher/net/http_client.h"
#include "launcher/net/player_controls.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"
#include "tests/integration/update_support.h"
#include "tests/support/waiting.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMiB = 1 << 20;

// One request of the access log: the path, the status and the body bytes nginx sent.
struct Sent {
  std::string Path;
  std::string Status;
  int64_t Bytes = 0;
};

std::vector<Sent> sentSince(const std::string& log) {
  std::vector<Sent> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Sent s;
    std::string method, protocol;
    fields >> method >> s.Path >> protocol >> s.Status;
    const size_t at = line.find("sent=");
    if (at != std::string::npos) s.Bytes = std::stoll(line.substr(at + 5));
    if (s.Path.starts_with("/lumenfall/files/")) out.push_back(s);
  }
  return out;
}

bool noteSeen(const UIState& s, const std::string& part) {
  for (const std::string& n : s.Notes) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

class PauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLauncherFlags();
    resetStatus(initialStatus("test", StatusClock::now()));
  }
  void TearDown() override {
    clearPause();
    downloadRate()->setHeld(false);
    downloadRate()->setLimit(0);
  }
};

// About 13 s: each case waits for a second and a half of silence after its pause, and the
// server's own patience (a second) must run out in two of them.
TEST_F(PauseTest, APauseHoldsTheRunWithoutAFaultAndResumingFetchesOnlyTheRest) {
  struct Case {
    const char* Name;
    bool HTTP2;
    std::vector<std::string> Publish;
    std::string ServerConfig;
    // The pause outlasts the server's patience: nginx gives up on the held request (its
    // send_timeout), and the rest comes with a Range request.
    bool ServerGivesUp;
    // Closed while paused: the run ends as a cancellation does, and the next one goes on
    // from what the first one kept.
    bool CancelWhilePaused = false;
  };
  const Case cases[] = {
      {"HTTP/1.1, archive set, the server gives up during the pause", false, {"--set"},
       "send_timeout 1s;\n", true},
      {"HTTP/2, single archive, the server gives up during the pause", true, {},
       "send_timeout 1s;\n", true},
      {"HTTP/2, single archive, a pause the server waits for", true, {}, "", false},
      {"HTTP/1.1, single archive, closed while paused, the next start goes on", false, {}, "",
       false, true},
  };
  // Large enough that a held transfer fills the socket buffers on both sides and leaves
  // nginx with bytes it cannot send.
  Tree resources;
  for (int i = 0; i < 3; ++i) {
    resources[fmt::format("data/big{}.bin", i)] = content(12 * kMiB, 100 + i);
  }
  int64_t total = 0;
  for (const auto& [path, data] : resources) total += static_cast<int64_t>(data.size());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ReleaseServer server({.ServerConfig = c.ServerConfig, .HTTP2 = c.HTTP2});
    server.publish(resources, content(3'000, 7), "2.0", c.Publish);
    TempDir dir;
    const std::string installation = dir / "game";
    std::filesystem::create_directories(installation);
    UpdateServices services;
    services.Files = &platform::realFileSystem();
    services.InstallationFolder = installation;
    services.BaseURL = server.baseURL();
    services.MakeClient = [&server] {
      // The window's client: its bytes count against the process-wide bucket.
      UpdateServerClient client =
          makeHTTPClient({.BaseURL = server.baseURL(), .ExtraCAFile = server.caFile()});
      client.Waits.Sleep = [](std::chrono::milliseconds) {};
      client.Waits.WaitRetry = [](int64_t) { return launcherContext().err(); };
      return client;
    };
    const size_t mark = server.mark();
    // Slow enough that the pause comes in the middle.
    downloadRate()->setLimit(static_cast<uint64_t>(8 * kMiB));
    resetStatus(initialStatus("test", StatusClock::now()));
    beginLauncherCheck(true, services);
    ASSERT_TRUE(eventually([] { return snapshot().Downloaded >= 6 * kMiB; }, 60s));

    pauseDownloads();
    UIState s = snapshot();
    EXPECT_TRUE(s.Paused);
    EXPECT_TRUE(s.Running);
    ASSERT_FALSE(s.Notes.empty());
    EXPECT_EQ(s.Notes.back(), "Download pausiert");
    // Nothing more arrives: the count stands still for longer than a second (the pause's
    // promise), and the run neither fails nor retries meanwhile.
    ASSERT_TRUE(eventually(
        [last = snapshot().Downloaded, since = StatusClock::now()]() mutable {
          const int64_t now = snapshot().Downloaded;
          if (now != last) {
            last = now;
            since = StatusClock::now();
          }
          return StatusClock::now() - since > 1500ms;
        },
        30s));
    if (c.ServerGivesUp) {
      ASSERT_TRUE(eventually(
          [&] {
            for (const Sent& r : sentSince(server.accessLogSince(mark))) {
              if (r.Status == "200" && r.Bytes < 12 * kMiB) return true;
            }
            return false;
          },
          30s))
          << server.accessLogSince(mark);
    }
    s = snapshot();
    EXPECT_TRUE(s.Running);
    EXPECT_FALSE(s.Failed) << s.Error;
    EXPECT_TRUE(s.Paused);
    EXPECT_TRUE(s.Phase == phase::Transferring || s.Phase == phase::Verifying) << s.Phase;
    EXPECT_EQ(s.Status.find("Update wird"), 0u) << "the headline stays the step's: " << s.Status;
    EXPECT_EQ(s.Notes.back(), "Download pausiert");
    EXPECT_LT(s.Downloaded, total);

    downloadRate()->setLimit(0);
    // What had come in when the pause began; what was still in the sockets is lost to a
    // cancellation.
    const int64_t received = s.Downloaded;
    size_t secondRun = 0;
    if (c.CancelWhilePaused) {
      cancelLauncherWork();
      ASSERT_TRUE(waitForLauncherChecks(scaled(60s)));
      s = snapshot();
      EXPECT_TRUE(s.Failed);
      EXPECT_NE(s.Error.find("abgebrochen"), std::string::npos) << s.Error;
      // The next start begins unpaused, and the pause noted no fault of its own.
      clearPause();
      EXPECT_FALSE(snapshot().Paused);
      EXPECT_FALSE(downloadRate()->held());
      resetStatus(initialStatus("test", StatusClock::now()));
      secondRun = server.mark();
      beginLauncherCheck(true, services);
    } else {
      // Resumed with the limit lifted in the same breath: the rest comes, nothing again.
      resumeDownloads();
      EXPECT_FALSE(snapshot().Paused);
      EXPECT_EQ(snapshot().Notes.back(), "Download fortgesetzt");
    }
    ASSERT_TRUE(waitForLauncherChecks(scaled(60s)));
    s = snapshot();
    EXPECT_FALSE(s.Failed) << s.Error;
    EXPECT_EQ(s.Status, "Update abgeschlossen");
    for (const char* fault : {"wiederholt", "unterbrochen"}) {
      EXPECT_FALSE(noteSeen(s, fault)) << ::testing::PrintToString(s.Notes);
    }
    if (!c.CancelWhilePaused) {
      EXPECT_TRUE(noteSeen(s, "Download fortgesetzt")) << ::testing::PrintToString(s.Notes);
    }

    // Counted at the server: every byte once, apart from at most 1 MiB for each file that
    // had to be asked for again.
    int64_t sent = 0, again = 0;
    bool ranged = false;
    for (const Sent& r : sentSince(server.accessLogSince(mark))) {
      sent += r.Bytes;
      if (r.Status == "206") ranged = true;
      if (r.Status == "200" && r.Bytes < 12 * kMiB) ++again;
    }
    // The rest of a broken or cancelled file is asked for with a Range request.
    EXPECT_EQ(ranged, c.ServerGivesUp || c.CancelWhilePaused) << server.accessLogSince(mark);
    EXPECT_GE(sent, total);
    if (c.CancelWhilePaused) {
      // The next start fetched only what the first had not received.
      int64_t rest = 0;
      for (const Sent& r : sentSince(server.accessLogSince(secondRun))) rest += r.Bytes;
      EXPECT_LE(rest, total - received + 3 * kMiB) << server.accessLogSince(mark);
    } else if (c.HTTP2 && c.ServerGivesUp) {
      // Over HTTP/2 libcurl may have taken more of a held stream than it handed out (up to
      // the stream's window) when the server closes the connection: that part is lost and
      // asked for again, but never more than the rest of each file that was open.
      EXPECT_LE(sent, total + again * 12 * kMiB) << server.accessLogSince(mark);
    } else {
      EXPECT_LE(sent, total + again * kMiB) << server.accessLogSince(mark);
    }
  }
}

}  // namespace
}  // namespace lum::test
