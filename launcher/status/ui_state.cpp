/*
 * Holds the process's single status record behind a mutex and builds the changes applied to it.
 * The factories, such as fail, note and addWork, touch no state themselves: each returns a closure
 * that owns its arguments, and the change happens once a caller passes it to updateState. That
 * function applies it under the lock and then tells the window, which reads the result through
 * snapshot.
 */
#include "launcher/status/ui_state.h"

#include "launcher/status/window_messages.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

namespace lum {

namespace {

struct StatusModel {
  std::mutex mu;
  UIState state;  // guarded by mu
};

StatusModel& model() {
  // Built on the first call; the language runs this initialisation once even when several threads
  // arrive together.
  static StatusModel instance;
  return instance;
}

constexpr size_t kMaxNotes = 4;

}  // namespace

void updateState(const StatusChange& change) {
  StatusModel& m = model();
  {
    std::lock_guard lock(m.mu);
    change(m.state);
  }
  // Posted after the block has released the lock, so a window thread that wakes at once need not
  // wait for this one to take its snapshot.
  postWindowMessage(WindowMessage::StatusChanged);
}

UIState snapshot() {
  StatusModel& m = model();
  std::lock_guard lock(m.mu);
  return m.state;  // a deep copy: Notes is copied with it
}

StatusChange fail(const Error& error) {
  // Captures the text instead of the reference, so the change may be applied after `error` is
  // gone.
  return [text = error.text()](UIState& s) {
    s.Running = false;
    s.Failed = true;
    s.Status = "Aktualisierung fehlgeschlagen";
    s.Detail = "Bitte erneut versuchen.";
    s.Error = text;
  };
}

StatusChange finished(std::string status, std::string detail, std::string version) {
  return [status = std::move(status), detail = std::move(detail),
          version = std::move(version)](UIState& s) {
    s.Phase = phase::Finished;
    s.Status = status;
    s.Detail = detail;
    s.Percent = 100;
    s.WorkDone = s.WorkTotal;
    s.Ready = true;
    s.Running = false;
    s.LocalVersion = version;
    s.CurrentIndex = s.TotalFiles;
    s.CurrentFile.clear();
  };
}

StatusChange note(std::string text) {
  return [text = std::move(text)](UIState& s) {
    s.Notes.push_back(text);
    if (s.Notes.size() > kMaxNotes) {
      // With five notes, end() - 4 is begin() + 1, so just the oldest one goes.
      s.Notes.erase(s.Notes.begin(), s.Notes.end() - kMaxNotes);
    }
  };
}

StatusChange addWork(int64_t bytes) {
  return [bytes](UIState& s) {
    // A negative `bytes` takes progress back: 30 done and -50 added gives 0.
    s.WorkDone = std::max<int64_t>(0, s.WorkDone + bytes);
    if (s.WorkTotal > 0) {
      s.Percent = std::min(100.0, static_cast<double>(s.WorkDone) * 100.0 /
                                      static_cast<double>(s.WorkTotal));
    }
  };
}

StatusChange addDownload(int64_t bytes) {
  return [bytes](UIState& s) {
    s.Downloaded = std::max<int64_t>(0, s.Downloaded + bytes);
    double elapsed = std::chrono::duration<double>(StatusClock::now() - s.Started).count();
    // Without elapsed time there is no new speed, and a speed left from an earlier run
    // says nothing about this one: Speed and ETA stay as they are.
    if (elapsed <= 0) return;
    s.Speed = static_cast<double>(s.Downloaded) / elapsed;
    // The lower bound on Speed keeps the division below away from zero. 3000 of 10000 bytes after
    // 2 s give 1500 bytes/s, and 7000 / 1500 is cut to 4, shown as "4s".
    if (s.Speed > 1.0 && s.Downloaded < s.DownloadTotal) {
      double seconds = std::trunc(static_cast<double>(s.DownloadTotal - s.Downloaded) / s.Speed);
      s.ETA = formatDuration(std::chrono::duration<double>(seconds));
    }
  };
}

std::string formatDuration(std::chrono::duration<double> duration) {
  // Whole seconds first, so every unit below is truncated towards zero as well.
  const auto total = static_cast<int64_t>(std::trunc(duration.count()));
  if (total < 60) return fmt::format("{}s", total);
  if (total < 3600) return fmt::format("{}m {:02}s", total / 60, total % 60);
  return fmt::format("{}h {:02}m", total / 3600, (total / 60) % 60);
}

UIState initialStatus(const std::string& serverDisplayName, StatusClock::time_point now) {
  UIState s;
  s.Phase = phase::Preparing;
  s.Status = "Verbindung wird vorbereitet \u2026";
  s.Detail = "Sicherer HTTPS-Zugriff auf " + serverDisplayName;
  s.LocalVersion = "\u2014";
  s.ServerVersion = "\u2014";
  s.Started = now;
  return s;
}

void resetStatus(UIState state) {
  // Capturing by reference and moving out works because updateState runs the change once, before
  // it returns.
  updateState([&state](UIState& s) { s = std::move(state); });
}

}  // namespace lum
