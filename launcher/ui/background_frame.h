// The background frame of the window: the village scene with the translucent sidebar and
// footer, the panels, the version selector, the action and menu buttons and the progress
// bar, composed from the art in the 1280 x 720 design space. Building one is the costly
// step of painting; the window keeps the last frame and rebuilds it only when one of the
// inputs below changes.
//
// Main thread only (it uses the art caches).
#pragma once

#include <cstdint>

#include "launcher/status/ui_state.h"
#include "launcher/ui/image.h"

namespace lum::ui {

// Layout rectangles of the window in design units.
inline constexpr Rect sidebarRect{0, 0, 280, 690};
inline constexpr Rect footerRect{0, 690, 1280, 720};
inline constexpr Rect progressPanelRect{16, 270, 264, 411};
inline constexpr Rect menuPanelRect{16, 270, 264, 403};
inline constexpr Rect versionRect{24, 460, 240, 502};
inline constexpr Rect versionListRect{24, 505, 240, 548};
inline constexpr Rect actionRect{24, 523, 200, 571};
inline constexpr Rect menuButtonRect{208, 523, 240, 571};

// Entry k of the open version drop-down: versionListRect, then each further one right
// below it; and the whole drop-down with `entries` entries (at least one).
inline constexpr Rect versionEntryRect(int k) {
  const int step = versionListRect.Y1 - versionListRect.Y0;
  return Rect{versionListRect.X0, versionListRect.Y0 + k * step, versionListRect.X1,
              versionListRect.Y1 + k * step};
}
inline constexpr Rect versionListBox(int entries) {
  return Rect{versionListRect.X0, versionListRect.Y0, versionListRect.X1,
              versionEntryRect(entries > 1 ? entries - 1 : 0).Y1};
}

// Art placed in the frame or over it, in design units.
inline constexpr Rect chevronBox{217, 472, 233, 488};     // the version selector's arrow
inline constexpr Rect menuSymbolBox{214, 537, 234, 557};  // the gear on the menu button
inline constexpr Rect logoBox{16, 35, 264, 101};
inline constexpr Rect actionSymbolBox{47, 533, 73, 561};  // "play" or "update" before the label
inline constexpr Rect progressTrackRect{32, 345, 248, 361};

// The stages of a run as the window shows them: checking (the button is busy), the
// transfer and installation (the button cancels), and whether the progress panel shows.
inline bool checking(bool running, int64_t phase) {
  return running && phase < phase::Transferring;
}
inline bool transferring(bool running, int64_t phase) {
  return running && phase >= phase::Transferring;
}
// The open menu covers the panel whole: the panel's translucent middle would let the
// track and its fill shine through the menu, and its lower edge show below the menu's.
inline bool progressShown(bool running, int64_t phase, bool menuOpen) {
  return running && phase > phase::Preparing && !menuOpen;
}
// After a failure the same panel holds its cause, unless the menu covers it.
inline bool failurePanelShown(bool failed, bool running, bool menuOpen) {
  return failed && !running && !menuOpen;
}

// What the frame depends on: the action button's look and the status flags.
struct FrameInputs {
  int ButtonState = 0;  // 0 normal, 1 hot, 2 pressed, 3 disabled
  bool VersionListOpen = false;
  int VersionEntries = 1;  // the entries of the open drop-down, from versionListRect down
  bool MenuOpen = false;
  bool Running = false;
  bool GameUpdate = false;
  bool LauncherUpdate = false;
  bool Failed = false;
  int FocusIndex = 0;
  bool KeyboardMode = false;
  int64_t Phase = 0;
  double Percent = 0;
  int MenuTop = menuPanelRect.Y0;  // the open menu's panel reaches up to here
};

// The filled part of the progress track for `percent`: from x 34 to
// trunc(212 x clamp(percent / 100, 0, 1)) + 34, rows 347 to 359; empty at 0 %.
Rect progressFillRect(double percent);

// Composes a new opaque 1280 x 720 frame (premultiplied RGBA at the origin).
Image composeBackgroundFrame(const FrameInputs& in);

}  // namespace lum::ui
