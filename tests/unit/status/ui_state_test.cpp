#include "launcher/status/ui_state.h"
#include "launcher/status/window_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lum {
namespace {

using namespace std::chrono_literals;

TEST(StatusTest, NotesKeepTheLastFourInOrder) {
  UIState s;
  for (int i = 1; i <= 5; ++i) note("n" + std::to_string(i))(s);
  EXPECT_EQ(s.Notes, (std::vector<std::string>{"n2", "n3", "n4", "n5"}));
}

TEST(StatusTest, AddWorkClampsAndCaps) {
  struct Case {
    int64_t done, total, add;
    double percentBefore;
    int64_t wantDone;
    double wantPercent;
  } cases[] = {
      {10, 100, 15, 0, 25, 25.0},
      {10, 100, -50, 10, 0, 0.0},     // below zero clamps
      {10, 0, 5, 33, 15, 33.0},       // no total: Percent untouched
      {90, 100, 30, 90, 120, 100.0},  // above total caps at 100
      {1, 3, 0, 0, 1, 100.0 / 3.0},
  };
  for (const Case& c : cases) {
    UIState s;
    s.WorkDone = c.done;
    s.WorkTotal = c.total;
    s.Percent = c.percentBefore;
    addWork(c.add)(s);
    EXPECT_EQ(s.WorkDone, c.wantDone);
    EXPECT_DOUBLE_EQ(s.Percent, c.wantPercent);
  }
}

TEST(StatusTest, AddDownloadSpeedAndETA) {
  auto now = StatusClock::now();
  {
    // 10 s after the start: 1000 bytes give 100 B/s; 9000 left give 90 s.
    UIState s;
    s.Started = now - 10s;
    s.DownloadTotal = 10000;
    addDownload(1000)(s);
    EXPECT_EQ(s.Downloaded, 1000);
    EXPECT_NEAR(s.Speed, 100.0, 1.0);
    EXPECT_EQ(s.ETA, "1m 30s");  // 9000 / just under 100 B/s, truncated
    EXPECT_EQ(s.Percent, 0.0);   // downloads never touch Percent
  }
  {
    // Elapsed time not above zero (the first instant of a run): Speed and ETA stay,
    // also when a speed is left from an earlier run.
    UIState s;
    s.Started = now + 1h;
    s.ETA = "alt";
    s.Speed = 50;
    s.DownloadTotal = 100;
    addDownload(10)(s);
    EXPECT_EQ(s.Speed, 50);
    EXPECT_EQ(s.ETA, "alt");
    EXPECT_EQ(s.Downloaded, 10);
  }
  {
    // At 1 byte per second or less the ETA is not updated.
    UIState s;
    s.Started = now - 100s;
    s.DownloadTotal = 1000;
    s.ETA = "alt";
    addDownload(50)(s);
    EXPECT_LT(s.Speed, 1.0);
    EXPECT_EQ(s.ETA, "alt");
  }
  {
    // Once everything is downloaded the last ETA stays; negative sums clamp at zero.
    UIState s;
    s.Started = now - 1s;
    s.DownloadTotal = 1000;
    s.ETA = "3s";
    addDownload(1000)(s);
    EXPECT_EQ(s.ETA, "3s");
    addDownload(-5000)(s);
    EXPECT_EQ(s.Downloaded, 0);
  }
}

TEST(StatusTest, FormatDurationBoundaries) {
  struct Case { double seconds; const char* want; } cases[] = {
      {0, "0s"},         {42.7, "42s"},          {59.9, "59s"},
      {60, "1m 00s"},    {245, "4m 05s"},        {3599, "59m 59s"},
      {3600, "1h 00m"},  {7620, "2h 07m"},       {25 * 3600 + 61, "25h 01m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatDuration(std::chrono::duration<double>(c.seconds)), c.want) << c.seconds;
  }
}

TEST(StatusTest, FailKeepsReadyAndProgress) {
  UIState s;
  s.Ready = true;
  s.Running = true;
  s.Phase = 3;
  s.Percent = 40;
  fail(Error("HTTP 404"))(s);
  EXPECT_FALSE(s.Running);
  EXPECT_TRUE(s.Failed);
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(s.Phase, 3);
  EXPECT_EQ(s.Percent, 40);
  EXPECT_EQ(s.Status, "Aktualisierung fehlgeschlagen");
  EXPECT_EQ(s.Detail, "Bitte erneut versuchen.");
  EXPECT_EQ(s.Error, "HTTP 404");
}

TEST(StatusTest, InitialStatus) {
  auto now = StatusClock::now();
  UIState s = initialStatus("patch.example/lumenfall", now);
  EXPECT_EQ(s.Phase, 1);
  EXPECT_EQ(s.Status, "Verbindung wird vorbereitet \u2026");
  EXPECT_EQ(s.Detail, "Sicherer HTTPS-Zugriff auf patch.example/lumenfall");
  EXPECT_EQ(s.LocalVersion, "\u2014");
  EXPECT_EQ(s.ServerVersion, "\u2014");
  EXPECT_EQ(s.Started, now);
  EXPECT_FALSE(s.Running || s.Ready || s.Failed || s.Online);
}

std::atomic<int> posted{0};
void countStatusPosts(WindowMessage message, uint64_t wParam) {
  // The poster runs outside the lock: taking a snapshot here must not deadlock.
  if (message == WindowMessage::StatusChanged && wParam == 0 && snapshot().Phase >= 0) {
    posted.fetch_add(1);
  }
}

TEST(StatusTest, ChangesArePostedOnlyOnceTheWindowExists) {
  updateState(note("before"));
  EXPECT_EQ(posted.load(), 0);
  EXPECT_FALSE(windowExists());
  setWindowPoster(countStatusPosts);
  updateState(note("after"));
  updateState(addWork(1));
  EXPECT_EQ(posted.load(), 2);
  setWindowPoster(nullptr);
  updateState(note("gone"));
  EXPECT_EQ(posted.load(), 2);
}

// Snapshots taken while another thread changes the record see a change whole or not at
// all, and later changes never show through an earlier copy's Notes.
TEST(StatusTest, SnapshotNeverSeesHalfAChange) {
  resetStatus(UIState{});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int64_t i = 1; !stop.load(); ++i) {
      updateState([i](UIState& s) {
        s.WorkDone = i;
        s.WorkTotal = i;
        s.Status = std::to_string(i);
        s.CurrentFile = std::string(static_cast<size_t>(i % 200), 'x');
        s.CurrentIndex = i % 200;
        note(std::to_string(i))(s);
      });
    }
  });
  // Until enough snapshots fell between two changes, however fast either thread runs.
  int64_t previous = 0;
  for (int changesSeen = 0; changesSeen < 200;) {
    UIState s = snapshot();
    ASSERT_EQ(s.WorkDone, s.WorkTotal);
    if (s.WorkDone == 0) continue;
    if (s.WorkDone != previous) ++changesSeen;
    previous = s.WorkDone;
    ASSERT_EQ(s.Status, std::to_string(s.WorkDone));
    ASSERT_EQ(static_cast<int64_t>(s.CurrentFile.size()), s.CurrentIndex);
    ASSERT_EQ(s.Notes.back(), s.Status);
    std::vector<std::string> notes = s.Notes;
    std::this_thread::yield();
    ASSERT_EQ(s.Notes, notes);
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace lum
