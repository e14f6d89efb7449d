// Mouse and keyboard of the launcher window: the action button, the game-version selector
// and its drop-down, the small menu (music switch, update check), the "Offline spielen"
// and "Erneut versuchen" links, keyboard focus and the hand cursor. All hit-testing is in
// the 1280 x 720 design space, so it does not depend on the window's size.
//
// Main thread only, apart from the close waiter, which only reads gameStartPending and
// posts one message. Operations whose preconditions fail (a check already running, no
// playable installation) are refused by the operations themselves, not here.
#pragma once

#include <string>
#include <vector>

#include "launcher/ui/image.h"
#include "launcher/ui/window_hooks.h"
#include "platform/window_system.h"

namespace lum::ui {

// Hit areas besides the layout rectangles of background_frame.h.
inline constexpr Rect menuMusicItemRect{16, 270, 264, 316};
inline constexpr Rect menuCheckItemRect{16, 316, 264, 363};
inline constexpr Rect retryLinkRect{25, 623, 241, 646};
inline constexpr Rect offlineLinkRect{25, 592, 241, 615};

// The controls the keyboard focus moves through with Tab, in this order.
inline constexpr int focusAction = 0;
inline constexpr int focusVersion = 1;
inline constexpr int focusMenuButton = 2;
inline constexpr int focusOfflineLink = 3;
inline constexpr int focusCount = 4;

// The game versions the selector offers.
const std::vector<std::string>& gameVersions();

// The selector's entries: one per release channel the publisher lists (UIState::Channels;
// stable alone until a check has listed them), stable as gameVersions()'s entry, every other
// as "Testkanal: NAME". The drop-down holds kMaxVersionEntries above the footer.
struct VersionEntry {
  std::string Channel;
  std::string Label;
};
inline constexpr size_t kMaxVersionEntries = 4;
std::vector<VersionEntry> versionEntries(const UIState& s);
// The entry of the channel the installation follows (0 when it is not listed).
int followedEntry(const UIState& s, const std::vector<VersionEntry>& entries);

struct InputState {
  int MouseX = 0, MouseY = 0;   // last mouse position in design units
  bool ButtonPressed = false;   // the left button went down inside actionRect
  bool KeyboardMode = false;    // the last input was a key: focus is shown
  int FocusIndex = 0;           // 0 action, 1 version selector, 2 menu button, 3 offline link
  bool VersionListOpen = false;
  bool MenuOpen = false;
  int MenuSelection = 0;        // the selected entry (menu.h: menuMusicItem ...); kept while closed
  int SelectedVersion = 0;      // index into the selector's entries (versionEntries)
  int VersionEntriesShown = 1;  // how many entries the last paint's drop-down held
  // What the last paint showed, for the hand cursor: the two links.
  bool OfflineLinkShown = false;
  bool RetryLinkShown = false;
  // and the top of the open menu (its entries lie between this and the check entry's end).
  int MenuTopShown = 270;
};

// True when the design point (x, y) lies in r (left/top inclusive, right/bottom exclusive).
bool contains(const Rect& r, int x, int y);

// Where the pointer turns into a hand: over the controls a click acts on, as they are shown
// now (the action button, the version selector, the menu button, the open drop-down's
// entry, the open menu's two items, and each link while it is shown).
bool inHandCursorArea(const InputState& input, int x, int y);

// Everything the input handling acts through.
struct InputContext {
  InputState& Input;
  platform::MainWindow& Window;
  const WindowHooks& Hooks;
  // Flips the music switch (and repaints).
  const std::function<void()>& ToggleMusic;
};

// Handles `event` if it is input; true when it was (the window procedure then does
// nothing more with it). A close with wParam 0 is taken here while the game's
// acknowledgement is awaited: a waiter posts it again, approved, once that has cleared.
bool launcherInput(InputContext& context, const platform::WindowEvent& event);

// Handles a close request here when the game start awaits its acknowledgement.
bool deferCloseForGameStart(const WindowHooks& hooks, uint64_t wParam);

// What the action button does in the current state (a click or Enter on focus 0).
void launcherAction(const WindowHooks& hooks);

}  // namespace lum::ui
