/*
 * Turns menu actions into changes of two shared pieces of state: the bucket behind downloadRate()
 * and the UIState, whose Paused flag records a hold. The pause functions decide inside the
 * updateState callback and carry the verdict out in a local, so the bucket is touched only after
 * the callback has run.
 */
#include "launcher/net/player_controls.h"

#include <array>

#include "launcher/net/http_client.h"
#include "launcher/net/player_settings.h"
#include "launcher/status/ui_state.h"

namespace lum {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr std::array<uint64_t, 4> kMenuLimits{0, 1 * kMiB, 5 * kMiB, 20 * kMiB};

}  // namespace

std::span<const uint64_t> menuRateLimits() { return kMenuLimits; }

uint64_t nextRateLimit(uint64_t current) {
  if (current == 0) return kMenuLimits[1];
  for (uint64_t limit : kMenuLimits) {
    // The table ascends, so the first larger entry is the next step: 1 MiB gives 5 MiB, a hand-set
    // 3 MiB also gives 5 MiB, and 20 MiB falls through to 0.
    if (limit > current) return limit;
  }
  return 0;
}

void choosePlayerRateLimit(platform::FileSystem& fs, const std::string& path, uint64_t limit) {
  downloadRate()->setLimit(limit);
  if (path.empty()) {
    updateState(note("Tempolimit gilt bis zum Beenden, nicht gespeichert: kein Ordner für Einstellungen"));
    return;
  }
  if (Result<void> saved = savePlayerSettings(fs, path, {.LimitRate = limit}); !saved) {
    updateState(note("Tempolimit gilt bis zum Beenden, nicht gespeichert: " + saved.error().text()));
  }
}

void pauseDownloads() {
  bool paused = false;
  updateState([&paused](UIState& s) {
    if (!s.Running || s.Paused) return;
    s.Paused = true;
    paused = true;
  });
  if (!paused) return;
  // After the status: a transfer that breaks off at once already finds the pause noted.
  downloadRate()->setHeld(true);
  updateState(note("Download pausiert"));
}

void resumeDownloads() {
  bool paused = false, running = false;
  updateState([&](UIState& s) {
    paused = s.Paused;
    running = s.Running;
    s.Paused = false;
  });
  if (!paused) return;
  downloadRate()->setHeld(false);
  if (running) updateState(note("Download fortgesetzt"));
}

void clearPause() {
  bool ended = false;
  updateState([&ended](UIState& s) {
    if (s.Running) return;
    ended = true;
    s.Paused = false;
  });
  // Released even when no pause was recorded; only a running operation keeps its hold.
  if (ended) downloadRate()->setHeld(false);
}

}  // namespace lum
