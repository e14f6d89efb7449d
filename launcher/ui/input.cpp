/*
 * Turns window events into changes of InputState and calls of the hooks. launcherInput dispatches
 * each event; mouse moves store the pointer in design units, and the button handlers hit-test that
 * stored position, not the event's own. Menu entries, selector entries and the action are worked
 * out from a fresh snapshot at each input, while the hand cursor and the list sizes rely on what
 * the last paint recorded. A false result leaves the event to the window procedure, which is how a
 * close that need not wait gets through.
 */
#include "launcher/ui/input.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "launcher/status/process_state.h"
#include "launcher/ui/background_frame.h"
#include "launcher/ui/menu.h"

namespace lum::ui {

namespace {

using platform::KeyCode;
using platform::WindowEvent;
using Kind = platform::WindowEvent::Kind;

// An empty std::function throws when called, so a hook that was not set is skipped.
void call(const std::function<void()>& f) {
  if (f) f();
}

void beginCheck(const WindowHooks& hooks, bool installRequested) {
  if (hooks.BeginLauncherCheck) hooks.BeginLauncherCheck(installRequested);
}

void launchGame(const WindowHooks& hooks, bool offline) {
  if (hooks.LaunchGame) hooks.LaunchGame(offline);
}

// Without a Snapshot hook the default state stands in, so callers need no check of their own.
UIState snapshotOf(const WindowHooks& hooks) {
  return hooks.Snapshot ? hooks.Snapshot() : UIState{};
}

void startWorker(const WindowHooks& hooks, std::function<void()> work) {
  if (hooks.StartWorker) {
    hooks.StartWorker(std::move(work));
  } else {
    startDetachedWorker(std::move(work));
  }
}

void updateCursor(InputContext& c) {
  c.Window.setCursor(inHandCursorArea(c.Input, c.Input.MouseX, c.Input.MouseY)
                         ? platform::CursorShape::Hand
                         : platform::CursorShape::Arrow);
}

bool isEnter(KeyCode k) { return k == KeyCode::Enter || k == KeyCode::Space; }

// Built anew for each use because the entries depend on the current state; the selection is
// therefore kept as an item value, not as a position in this list.
std::vector<MenuEntry> menuNow(const InputContext& c) {
  return menuEntries(menuFacts(c.Hooks, snapshotOf(c.Hooks)), true);
}

void runMenuEntry(InputContext& c, int item) {
  switch (item) {
    case menuMusicItem:
      call(c.ToggleMusic);
      break;
    case menuCheckItem:
      beginCheck(c.Hooks, false);
      break;
    case menuRateLimitItem:
      call(c.Hooks.SwitchRateLimit);
      break;
    case menuPauseItem:
      // The new value is the opposite of the state at this moment, not of what the menu last
      // showed.
      if (c.Hooks.PauseDownloads) c.Hooks.PauseDownloads(!snapshotOf(c.Hooks).Paused);
      break;
    default:
      break;
  }
}

// The player picked entry k of the selector: another channel than the one followed is
// remembered and checked; not while a run is in progress (its outcome would show the old
// channel's release).
void chooseEntry(InputContext& c, int k) {
  const UIState s = snapshotOf(c.Hooks);
  const std::vector<VersionEntry> entries = versionEntries(s);
  // The list can have become shorter since the paint that k was picked from, so the index is
  // checked against the entries as they are now.
  if (k < 0 || static_cast<size_t>(k) >= entries.size() || s.Running) return;
  if (k == followedEntry(s, entries) || !c.Hooks.ChooseChannel) return;
  c.Hooks.ChooseChannel(entries[static_cast<size_t>(k)].Channel);
}

// Closing the list here commits the selection, whereas Escape closes it without choosing. Opening
// resets the selection to the followed entry, so opening and closing again without moving changes
// nothing.
void toggleVersionList(InputContext& c) {
  InputState& in = c.Input;
  if (in.VersionListOpen) {
    chooseEntry(c, in.SelectedVersion);
  } else {
    const UIState s = snapshotOf(c.Hooks);
    in.SelectedVersion = followedEntry(s, versionEntries(s));
  }
  in.VersionListOpen = !in.VersionListOpen;
}

void keyDown(InputContext& c, KeyCode key) {
  InputState& in = c.Input;
  in.KeyboardMode = true;
  // An open menu takes the arrows, Tab, Enter and Space before the focused control sees them.
  // Escape falls through to the switch below, which closes the menu.
  if (in.MenuOpen) {
    if (key == KeyCode::Tab || key == KeyCode::Up || key == KeyCode::Down) {
      in.MenuSelection = stepMenuSelection(menuNow(c), in.MenuSelection, key == KeyCode::Up ? -1 : 1);
      c.Window.requestRepaint();
      return;
    }
    if (isEnter(key)) {
      runMenuEntry(c, selectedMenuEntry(menuNow(c), in.MenuSelection).Item);
      in.MenuOpen = false;
      c.Window.requestRepaint();
      return;
    }
  }
  switch (key) {
    case KeyCode::Tab:
      // A hidden link takes no focus.
      do {
        // Wraps from the last control to the first: from 2 the next stop is 3, and if that link is
        // hidden the loop runs once more and lands on 0. Just one stop can be skipped, so the loop
        // ends.
        in.FocusIndex = (in.FocusIndex + 1) % focusCount;
      } while (in.FocusIndex == focusOfflineLink && !in.OfflineLinkShown);
      c.Window.requestRepaint();
      break;
    case KeyCode::Enter:
    case KeyCode::Space:
      switch (in.FocusIndex) {
        case focusAction:
          launcherAction(c.Hooks);
          break;
        case focusVersion:
          toggleVersionList(c);
          c.Window.requestRepaint();
          break;
        case focusMenuButton:
          in.MenuOpen = !in.MenuOpen;
          c.Window.requestRepaint();
          break;
        default:
          // The focus can still be on the link after a paint has hidden it, so the flag is tested
          // again here.
          if (in.OfflineLinkShown) launchGame(c.Hooks, true);
          break;
      }
      break;
    case KeyCode::Escape:
      in.VersionListOpen = false;
      in.MenuOpen = false;
      c.Window.requestRepaint();
      break;
    case KeyCode::Up:
    case KeyCode::Down:
      if (in.VersionListOpen) {
        // At least 1, or the remainder below would divide by zero. Up adds n - 1 instead of
        // subtracting 1 to stay non-negative: with three entries, 0 goes to (0 + 2) % 3 = 2.
        const int n = std::max(1, in.VersionEntriesShown);
        in.SelectedVersion = (in.SelectedVersion + (key == KeyCode::Up ? n - 1 : 1)) % n;
        c.Window.requestRepaint();
      }
      break;
    case KeyCode::Other:
      break;
  }
}

void mouseMove(InputContext& c, int x, int y) {
  InputState& in = c.Input;
  in.KeyboardMode = false;
  const int width = c.Window.clientWidth(), height = c.Window.clientHeight();
  // A client area of zero size would divide by zero, so the last position is kept then. Otherwise
  // x = 100 in a window 640 wide becomes 100 * 1280 / 640 = 200.
  if (width > 0 && height > 0) {
    // Integer division truncates toward zero, also for positions left of or above the
    // window while the mouse is captured.
    in.MouseX = static_cast<int>(static_cast<long long>(x) * 1280 / width);
    in.MouseY = static_cast<int>(static_cast<long long>(y) * 720 / height);
  }
  // In the open menu the entry under the mouse is the one Enter would run.
  if (in.MenuOpen) {
    const std::vector<MenuEntry> entries = menuNow(c);
    if (const MenuEntry* e = menuEntryAt(entries, in.MouseX, in.MouseY)) in.MenuSelection = e->Item;
  }
  updateCursor(c);
  c.Window.requestRepaint();
}

void buttonUp(InputContext& c) {
  InputState& in = c.Input;
  // The press is read and cleared, and the capture released, before the first return, so no path
  // leaves either behind for the next click.
  const bool pressed = in.ButtonPressed;
  in.ButtonPressed = false;
  c.Window.setCapture(false);
  const int x = in.MouseX, y = in.MouseY;
  if (in.VersionListOpen && contains(versionListBox(in.VersionEntriesShown), x, y)) {
    // Rows are as high as versionListRect and counted from its top: if it were 40 high, a click 85
    // below the top would give 85 / 40 = 2. chooseEntry checks the range.
    in.SelectedVersion = (y - versionListRect.Y0) / versionListRect.height();
    in.VersionListOpen = false;
    chooseEntry(c, in.SelectedVersion);
    c.Window.requestRepaint();
    return;
  }
  if (contains(versionRect, x, y)) {
    toggleVersionList(c);
    c.Window.requestRepaint();
    return;
  }
  if (contains(menuButtonRect, x, y)) {
    in.MenuOpen = !in.MenuOpen;
    c.Window.requestRepaint();
    return;
  }
  // With the menu open, a click that gets this far only runs the entry it hits, if there is one,
  // and closes the menu; it does not reach the links or the action button beneath.
  if (in.MenuOpen) {
    const std::vector<MenuEntry> entries = menuNow(c);
    if (const MenuEntry* e = menuEntryAt(entries, x, y)) runMenuEntry(c, e->Item);
    in.MenuOpen = false;
    c.Window.requestRepaint();
    return;
  }
  // Whatever a click outside the open drop-down does, it closes the drop-down.
  in.VersionListOpen = false;
  c.Window.requestRepaint();
  // The state is asked again because the run may have changed since the last paint. The action
  // button also needs the press to have begun on it; the links act on the release alone.
  if (contains(retryLinkRect, x, y) && snapshotOf(c.Hooks).Failed) {
    beginCheck(c.Hooks, false);
  } else if (pressed && contains(actionRect, x, y)) {
    launcherAction(c.Hooks);
  } else if (contains(offlineLinkRect, x, y)) {
    const UIState s = snapshotOf(c.Hooks);
    if (!transferring(s.Running, s.Phase)) launchGame(c.Hooks, true);
  }
}

}  // namespace

const std::vector<std::string>& gameVersions() {
  static const std::vector<std::string> versions{"Lumenfall: Tannfurth"};
  return versions;
}

std::vector<VersionEntry> versionEntries(const UIState& s) {
  std::vector<VersionEntry> entries;
  const std::vector<std::string> stable = {"stable"};
  // Both branches are const vectors, so the reference binds to one of them without a copy.
  // Channels beyond kMaxVersionEntries are dropped in the order listed.
  for (const std::string& channel : s.Channels.empty() ? stable : s.Channels) {
    if (entries.size() == kMaxVersionEntries) break;
    entries.push_back({channel, channel == "stable" ? gameVersions().front() : "Testkanal: " + channel});
  }
  return entries;
}

// An empty Channel counts as stable. The result is 0 even for an empty list, so it must not be
// used as an index unchecked.
int followedEntry(const UIState& s, const std::vector<VersionEntry>& entries) {
  const std::string followed = s.Channel.empty() ? "stable" : s.Channel;
  for (size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].Channel == followed) return static_cast<int>(k);
  }
  return 0;
}

bool contains(const Rect& r, int x, int y) {
  return x >= r.X0 && x < r.X1 && y >= r.Y0 && y < r.Y1;
}

bool inHandCursorArea(const InputState& in, int x, int y) {
  if (contains(actionRect, x, y) || contains(versionRect, x, y) ||
      contains(menuButtonRect, x, y)) {
    return true;
  }
  if (in.VersionListOpen && contains(versionListBox(in.VersionEntriesShown), x, y)) return true;
  // The top comes from the last paint because the number of entries above the fixed ones varies.
  if (in.MenuOpen && contains(Rect{menuMusicItemRect.X0, in.MenuTopShown, menuCheckItemRect.X1,
                                    menuCheckItemRect.Y1}, x, y)) {
    return true;
  }
  if (in.OfflineLinkShown && contains(offlineLinkRect, x, y)) return true;
  return in.RetryLinkShown && contains(retryLinkRect, x, y);
}

void startDetachedWorker(std::function<void()> work) {
  try {
    // The thread gets a copy: had the work been moved in, nothing would be left to run in the
    // handler when the thread cannot be started.
    std::thread(work).detach();
  } catch (const std::system_error&) {
    // Without a thread the wait runs here: the window freezes briefly but the close
    // still happens.
    work();
  }
}

bool deferCloseForGameStart(const WindowHooks& hooks, uint64_t wParam) {
  // A non-zero wParam marks a close that has already waited; deferring it again could keep the
  // window from closing.
  if (wParam != 0 || gameStartPending.load() == 0) return false;
  // Copied because the worker runs on after this call returns and must not hold a reference to the
  // caller's hooks.
  auto post = hooks.Post;
  startWorker(hooks, [post] {
    while (gameStartPending.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (post) post(WindowMessage::Close, 1);
  });
  return true;
}

bool launcherInput(InputContext& c, const WindowEvent& e) {
  switch (e.Type) {
    case Kind::Resized:
      c.Window.requestRepaint();
      return true;
    case Kind::CloseRequest:
      return deferCloseForGameStart(c.Hooks, 0);
    case Kind::Posted:
      return e.Message == static_cast<uint32_t>(WindowMessage::Close) &&
             deferCloseForGameStart(c.Hooks, e.WParam);
    case Kind::KeyDown:
      keyDown(c, e.Key);
      return true;
    case Kind::MouseMove:
      mouseMove(c, e.X, e.Y);
      return true;
    case Kind::ButtonDown:
      c.Input.ButtonPressed = contains(actionRect, c.Input.MouseX, c.Input.MouseY);
      // With the mouse captured, the release arrives even if the pointer has left the window, so
      // ButtonPressed does not stay set.
      c.Window.setCapture(true);
      c.Window.requestRepaint();
      return true;
    case Kind::ButtonUp:
      buttonUp(c);
      updateCursor(c);  // an opened or closed panel changes the hand area
      return true;
    case Kind::ScaleChanged:
      c.Window.setFrame(e.X, e.Y, e.Width, e.Height);
      c.Window.requestRepaint();
      return true;
    case Kind::DoubleClick:  // not a press: the action must not run twice
    case Kind::FrameTick:
    case Kind::ActivationTimer:
    case Kind::Paint:
    case Kind::FrontRequest:
      return false;
  }
  return false;
}

// The order decides when several flags are set: a run in progress can only be cancelled, a
// launcher update goes before a game update, and the game starts only if nothing else is due. With
// no flag set the button does nothing.
void launcherAction(const WindowHooks& hooks) {
  const UIState s = snapshotOf(hooks);
  if (s.Running) {
    call(hooks.CancelLauncherWork);
  } else if (s.LauncherUpdate) {
    call(hooks.BeginSelfUpdate);
  } else if (s.GameUpdate) {
    beginCheck(hooks, true);
  } else if (s.Failed) {
    beginCheck(hooks, false);
  } else if (s.Ready) {
    launchGame(hooks, false);
  }
}

}  // namespace lum::ui
