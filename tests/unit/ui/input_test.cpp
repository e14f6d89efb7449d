/*
 * These tests feed sequences of window events to launcherInput and check what comes out: the
 * operations started, the InputState left behind and what the fake window was told to do. Each run
 * builds an InputContext from a fresh InputState, a FakeWindow, the hooks and a music toggle, then
 * sends its events in order. The hooks write to a log instead of doing work, so a whole
 * interaction can be compared as a list of strings. Nothing paints here, so a test that depends on
 * what was last shown sets those InputState fields itself before the first event. The later tests
 * call the menu, drop-down and cursor functions directly, and one runs the worker of a delayed
 * close on a real thread.
 */
#include "launcher/ui/input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "launcher/status/process_state.h"
#include "launcher/ui/background_frame.h"
#include "launcher/ui/menu.h"
#include "tests/unit/ui/window_doubles.h"

namespace lum::ui {
namespace {

using platform::KeyCode;
using platform::WindowEvent;
using Kind = WindowEvent::Kind;

WindowEvent move(int x, int y) { return WindowEvent{Kind::MouseMove, x, y}; }
// The position defaults to -1, -1 because a click is judged at the last mouse move, not at the
// coordinates of the button event. A sequence therefore has to start with move() to hit a control;
// a handler that used these values would miss them all.
WindowEvent down(int x = -1, int y = -1) { return WindowEvent{Kind::ButtonDown, x, y}; }
WindowEvent up(int x = -1, int y = -1) { return WindowEvent{Kind::ButtonUp, x, y}; }
// Stands for the second press of a double click: the sequences send down, up, dbl, up, with no
// second down in between.
WindowEvent dbl() { return WindowEvent{Kind::DoubleClick}; }
// Key is assigned after construction because the positional fields that follow the kind are the
// mouse coordinates.
WindowEvent key(KeyCode k) {
  WindowEvent e{Kind::KeyDown};
  e.Key = k;
  return e;
}

// The operations the input starts, as a log.
struct Recorder {
  // What the Snapshot hook returns. A test sets it before sending events, so the input sees one
  // unchanging state for the whole sequence.
  UIState State;
  std::vector<std::string> Log;

  // The lambdas capture this, so the Recorder must outlive the hooks and must stay where it is.
  // Hooks not assigned here keep their defaults; the menu test adds the rate limit and pause hooks
  // itself.
  WindowHooks hooks() {
    WindowHooks h;
    h.Snapshot = [this] { return State; };
    // The flag is kept in the log text so that UPDATE, which also installs, can be told from the
    // plain check of the retry link and the menu.
    h.BeginLauncherCheck = [this](bool install) {
      Log.push_back(install ? "check(install)" : "check");
    };
    h.BeginSelfUpdate = [this] { Log.push_back("selfupdate"); };
    h.LaunchGame = [this](bool offline) { Log.push_back(offline ? "play(offline)" : "play"); };
    h.CancelLauncherWork = [this] { Log.push_back("cancel"); };
    h.ChooseChannel = [this](const std::string& channel) { Log.push_back("channel " + channel); };
    return h;
  }
};

UIState ready() {
  UIState s;
  s.Ready = true;
  return s;
}
// The cases use phase 1 while the manifest is fetched, 2 while checking, 3 while downloading, 5
// while verifying and 6 while activating. Ready is not set, unlike in following() with running set
// to true.
UIState running(int64_t phase) {
  UIState s;
  s.Running = true;
  s.Phase = phase;
  return s;
}
// A ready installation following `channel`, the publisher listing stable and beta.
UIState following(const std::string& channel, bool running = false) {
  // Starts from ready() even when running is true, so the case that refuses a choice during a run
  // differs from the accepted one in Running alone.
  UIState s = ready();
  s.Channel = channel;
  s.Channels = {"stable", "beta"};
  s.Running = running;
  return s;
}
// Takes a pointer to member, so one helper serves any bool of UIState. The rest stays at its
// default, which leaves this flag alone to decide what the button does.
UIState withFlag(bool UIState::*flag) {
  UIState s;
  s.*flag = true;
  return s;
}

// One interaction from a fresh input state. The menu test further down declares its own local
// Case, which hides this one there.
struct Case {
  const char* Name;
  UIState State;
  std::vector<WindowEvent> Events;
  std::vector<std::string> Expected;
  // An optional left at nullopt is not checked. The cases are filled by position, so one that
  // gives only a later field has to write nullopt for those before it.
  std::optional<bool> MenuOpen = std::nullopt;
  std::optional<bool> VersionListOpen = std::nullopt;
  std::optional<int> MenuSelection = std::nullopt;
  std::optional<int> FocusIndex = std::nullopt;
  bool OfflineLinkShown = true;  // as the last paint showed it
};

// An action runs on release, and only if the press began on the same control. Tab walks the focus
// through 0 the action button, 1 the version selector, 2 the menu button and 3 the offline link,
// then back to 0; with the link hidden, the third Tab already returns to 0. While the menu is open
// Tab moves MenuSelection instead and FocusIndex stays at 2.
TEST(LauncherInput, EventsStartTheRightOperations) {
  const std::vector<std::string> none;
  // The drop-down cases depend on how many entries the state yields. ready() lists no channels and
  // gives one entry, hit at y 520 and 530, so a click at y 560 still reaches the action button.
  // following() gives two: y 560 is then the second entry, and y 600 lies below the list, on the
  // offline link.
  const std::vector<Case> cases = {
      {"click on the action button when ready plays online", ready(),
       {move(100, 540), down(), up()}, {"play"}},
      {"press on the button, drag off, release: nothing", ready(),
       {move(100, 540), down(), move(300, 540), up()}, none},
      {"press elsewhere, release on the button: nothing", ready(),
       {move(300, 540), down(), move(100, 540), up()}, none},
      {"a double click runs the action once", ready(),
       {move(100, 540), down(), up(), dbl(), up()}, {"play"}},
      {"a double click on the menu button opens and closes the menu", ready(),
       {move(220, 540), down(), up(), dbl(), up()}, none, false},
      {"UPDATE starts an installing check", withFlag(&UIState::GameUpdate),
       {move(100, 540), down(), up()}, {"check(install)"}},
      {"the launcher offer wins over the game offer",
       [] {
         // Both offers are set at once; with only one of them the case could not show which takes
         // precedence.
         UIState s = withFlag(&UIState::GameUpdate);
         s.LauncherUpdate = true;
         return s;
       }(),
       {move(100, 540), down(), up()}, {"selfupdate"}},
      {"after a failure the button checks again", withFlag(&UIState::Failed),
       {move(100, 540), down(), up()}, {"check"}},
      {"after a failure the retry link checks again, and only that",
       withFlag(&UIState::Failed), {move(100, 630), down(), up()}, {"check"}},
      {"the retry link without a failure does nothing", ready(),
       {move(100, 630), down(), up()}, none},
      {"while checking the button cancels", running(2), {move(100, 540), down(), up()},
       {"cancel"}},
      {"while downloading the button cancels", running(3), {move(100, 540), down(), up()},
       {"cancel"}},
      {"neither ready nor offered nor failed: nothing", UIState{},
       {move(100, 540), down(), up()}, none},
      {"offline link while the manifest is fetched plays offline", running(1),
       {move(100, 600), down(), up()}, {"play(offline)"}},
      {"offline link during a download only closes the drop-down", running(3),
       {move(100, 480), down(), up(), move(100, 600), down(), up()}, none, std::nullopt, false},
      {"a click is tested where the mouse last moved, not where it clicked", ready(),
       {move(100, 540), key(KeyCode::Other), down(900, 100), up(900, 100)}, {"play"}},
      {"Enter on the action button runs the action", ready(), {key(KeyCode::Enter)}, {"play"}},
      {"Space works like Enter", withFlag(&UIState::GameUpdate), {key(KeyCode::Space)},
       {"check(install)"}},
      {"Tab three times, Enter: offline start", ready(),
       {key(KeyCode::Tab), key(KeyCode::Tab), key(KeyCode::Tab), key(KeyCode::Enter)},
       {"play(offline)"}, std::nullopt, std::nullopt, std::nullopt, 3},
      {"Tab skips the offline link while it is hidden", ready(),
       {key(KeyCode::Tab), key(KeyCode::Tab), key(KeyCode::Tab), key(KeyCode::Enter)},
       {"play"}, std::nullopt, std::nullopt, std::nullopt, 0, false},
      {"Tab wraps round to the action button", ready(),
       {key(KeyCode::Tab), key(KeyCode::Tab), key(KeyCode::Tab), key(KeyCode::Tab),
        key(KeyCode::Enter)},
       {"play"}, std::nullopt, std::nullopt, std::nullopt, 0},
      {"Enter on the menu button opens the menu; Tab moves the selection", ready(),
       {key(KeyCode::Tab), key(KeyCode::Tab), key(KeyCode::Enter), key(KeyCode::Tab)}, none,
       true, std::nullopt, 1, 2},
      {"menu: Tab, Enter starts a check and closes the menu", ready(),
       {key(KeyCode::Tab), key(KeyCode::Tab), key(KeyCode::Enter), key(KeyCode::Tab),
        key(KeyCode::Enter)},
       {"check"}, false, std::nullopt, 1},
      {"menu: Up and Down flip the selection back", ready(),
       {key(KeyCode::Tab), key(KeyCode::Tab), key(KeyCode::Enter), key(KeyCode::Up),
        key(KeyCode::Down)},
       none, true, std::nullopt, 0},
      {"menu: Escape closes it, a later Enter acts on the focus again", ready(),
       {key(KeyCode::Tab), key(KeyCode::Tab), key(KeyCode::Enter), key(KeyCode::Escape),
        key(KeyCode::Enter)},
       none, true},
      {"click on the menu's check item", ready(),
       {move(220, 540), down(), up(), move(100, 340), down(), up()}, {"check"}, false},
      {"a click outside the menu's items only closes it", ready(),
       {move(220, 540), down(), up(), move(100, 540), down(), up()}, none, false},
      {"the version selector opens the drop-down and its entry closes it", ready(),
       {move(100, 480), down(), up(), move(100, 520), down(), up()}, none, std::nullopt, false},
      {"the drop-down covers the action button while open", ready(),
       {move(100, 480), down(), up(), move(100, 530), down(), up()}, none, std::nullopt, false},
      {"a click on the uncovered part of the action button runs it and closes the drop-down",
       ready(), {move(100, 480), down(), up(), move(100, 560), down(), up()}, {"play"},
       std::nullopt, false},
      {"in the open menu the entry under the mouse is the one Enter runs", ready(),
       {move(220, 540), down(), up(), move(100, 290), move(100, 340), key(KeyCode::Enter)},
       {"check"}, false, std::nullopt, 1},
      {"Enter on the version selector toggles the drop-down", ready(),
       {key(KeyCode::Tab), key(KeyCode::Enter)}, none, std::nullopt, true},
      // Entry 2 lies below the first, over the action button.
      {"a click on another channel's entry chooses it", following("stable"),
       {move(100, 480), down(), up(), move(100, 560), down(), up()}, {"channel beta"},
       std::nullopt, false},
      {"and back to stable from beta", following("beta"),
       {move(100, 480), down(), up(), move(100, 520), down(), up()}, {"channel stable"},
       std::nullopt, false},
      {"the entry of the channel followed chooses nothing", following("beta"),
       {move(100, 480), down(), up(), move(100, 560), down(), up()}, none, std::nullopt, false},
      {"the keyboard: open, Down, Enter chooses the next entry", following("stable"),
       {key(KeyCode::Tab), key(KeyCode::Enter), key(KeyCode::Down), key(KeyCode::Enter)},
       {"channel beta"}, std::nullopt, false},
      {"Up from the first entry wraps to the last", following("stable"),
       {key(KeyCode::Tab), key(KeyCode::Enter), key(KeyCode::Up), key(KeyCode::Enter)},
       {"channel beta"}, std::nullopt, false},
      {"no choice while a run is in progress", following("stable", true),
       {move(100, 480), down(), up(), move(100, 560), down(), up()}, none, std::nullopt, false},
      {"below the last entry the drop-down ends: the offline link is hit", following("stable"),
       {move(100, 480), down(), up(), move(100, 600), down(), up()}, {"play(offline)"},
       std::nullopt, false},
  };
  // Recorder, window and input are built anew for each case, so no focus, open menu or log entry
  // carries over to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Recorder r;
    r.State = c.State;
    const WindowHooks hooks = r.hooks();
    test::FakeWindow window;
    InputState input;
    input.OfflineLinkShown = c.OfflineLinkShown;
    // Counted from the same state the hooks will report, so that the entries that can be hit match
    // those versionEntries would offer.
    input.VersionEntriesShown = static_cast<int>(versionEntries(c.State).size());
    // Logs into the same list as the hooks. No case in this table expects "music", so a stray
    // toggle makes the comparison fail.
    const std::function<void()> toggle = [&r] { r.Log.push_back("music"); };
    InputContext context{input, window, hooks, toggle};
    for (const WindowEvent& e : c.Events) {
      // Every event must be reported as handled, except a double click, whose result is left open.
      // The call has to stay on the left of the ||: with the operands swapped, a double click
      // would short-circuit and never reach launcherInput.
      EXPECT_TRUE(launcherInput(context, e) || e.Type == Kind::DoubleClick);
    }
    // Compares the whole log, so an operation that runs twice or in the wrong order fails as well
    // as a missing one.
    EXPECT_EQ(r.Log, c.Expected);
    if (c.MenuOpen) {
      EXPECT_EQ(input.MenuOpen, *c.MenuOpen);
    }
    if (c.VersionListOpen) {
      EXPECT_EQ(input.VersionListOpen, *c.VersionListOpen);
    }
    if (c.MenuSelection) {
      EXPECT_EQ(input.MenuSelection, *c.MenuSelection);
    }
    if (c.FocusIndex) {
      EXPECT_EQ(input.FocusIndex, *c.FocusIndex);
    }
    // Each press in the table is followed by a release, so neither a pressed button nor the mouse
    // capture may be left over, even where the release fell outside the control.
    EXPECT_FALSE(input.ButtonPressed);
    EXPECT_FALSE(window.Captured);
  }
}

TEST(LauncherInput, TheSelectorOffersTheListedChannelsAsFarAsItHoldsThem) {
  struct Listing {
    std::vector<std::string> Channels;
    std::string Followed;
    std::vector<std::string> Labels;
    int Entry;  // the one the selector shows
  };
  // With no channels listed there is still one entry. Of the five channels in the last listing
  // four fit, so "d" gets no entry; as it is also the one followed, the selector falls back to
  // entry 0.
  const std::vector<Listing> listings = {
      {{}, "", {"Lumenfall: Tannfurth"}, 0},
      {{"stable", "beta"}, "beta", {"Lumenfall: Tannfurth", "Testkanal: beta"}, 1},
      {{"stable", "a", "b", "c", "d"}, "d",
       {"Lumenfall: Tannfurth", "Testkanal: a", "Testkanal: b", "Testkanal: c"}, 0},
  };
  for (const Listing& l : listings) {
    UIState s;
    s.Channels = l.Channels;
    s.Channel = l.Followed;
    std::vector<std::string> labels;
    // followedEntry gets this same list because its result is an index into it, after the cut to
    // what the drop-down holds.
    const std::vector<VersionEntry> entries = versionEntries(s);
    for (const VersionEntry& e : entries) labels.push_back(e.Label);
    EXPECT_EQ(labels, l.Labels);
    EXPECT_EQ(followedEntry(s, entries), l.Entry);
  }
  // The drop-down of four entries ends above the footer.
  EXPECT_LE(versionListBox(static_cast<int>(kMaxVersionEntries)).Y1, footerRect.Y0);
}

// The same toggle by two routes: a click at y 290 on the music item, and Space straight after
// opening the menu, which works because the selection starts on the music entry.
TEST(LauncherInput, MusicItemTogglesByClickAndByKeyboard) {
  for (const auto& events : std::vector<std::vector<WindowEvent>>{
           {move(220, 540), down(), up(), move(100, 290), down(), up()},
           {key(KeyCode::Tab), key(KeyCode::Tab), key(KeyCode::Enter), key(KeyCode::Space)}}) {
    Recorder r;
    const WindowHooks hooks = r.hooks();
    test::FakeWindow window;
    InputState input;
    int toggles = 0;
    const std::function<void()> toggle = [&toggles] { ++toggles; };
    InputContext context{input, window, hooks, toggle};
    for (const WindowEvent& e : events) launcherInput(context, e);
    EXPECT_EQ(toggles, 1);
    EXPECT_FALSE(input.MenuOpen);
    // Music goes through the toggle function and not through a hook, so no launcher operation may
    // appear.
    EXPECT_TRUE(r.Log.empty());
  }
}

TEST(LauncherInput, MouseMovesMapToDesignUnitsOfTheClientSize) {
  struct MapCase {
    // Width and Height are the client size, X and Y a client pixel, DesignX and DesignY the same
    // point on the 1280 x 720 design.
    int Width, Height, X, Y, DesignX, DesignY;
    bool OnButton;
  };
  // A coordinate is scaled by 1280 / width or 720 / height and loses its fraction. In a 1296 x 759
  // client, x 1295 gives 1295 x 1280 / 1296 = 1279.01, so 1279, and y 758 gives 719.05, so 719.
  // The 2560 x 720 case shows that the axes scale separately: x is halved and y stays 540.
  const std::vector<MapCase> cases = {
      {640, 360, 90, 270, 180, 540, true},
      {640, 360, 100, 270, 200, 540, false},
      {1296, 759, 1295, 758, 1279, 719, false},
      {2560, 720, 200, 540, 100, 540, true},
      {640, 360, -3, -1, -6, -2, false},  // captured outside the window: toward zero
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Width << "x" << c.Height << " at " << c.X << "," << c.Y);
    Recorder r;
    const WindowHooks hooks = r.hooks();
    test::FakeWindow window(c.Width, c.Height);
    InputState input;
    // Left empty, as a mouse move has no reason to toggle the music; calling an empty
    // std::function throws.
    const std::function<void()> toggle;
    InputContext context{input, window, hooks, toggle};
    // Set beforehand so that the check below proves the move cleared it, whatever the default is.
    input.KeyboardMode = true;
    launcherInput(context, move(c.X, c.Y));
    EXPECT_EQ(input.MouseX, c.DesignX);
    EXPECT_EQ(input.MouseY, c.DesignY);
    EXPECT_FALSE(input.KeyboardMode);
    EXPECT_EQ(contains(actionRect, input.MouseX, input.MouseY), c.OnButton);
    // The cursor can be derived from OnButton only because the points off the button hit no other
    // control: x 200 falls in the gap before the menu button, and the others lie at the far corner
    // or outside. A new case has to keep to that.
    EXPECT_EQ(window.Cursor,
              c.OnButton ? platform::CursorShape::Hand : platform::CursorShape::Arrow);
  }
  // A zero-sized client area leaves the position as it was.
  Recorder r;
  const WindowHooks hooks = r.hooks();
  // There is no scale factor for a width or height of 0, so the move has to be ignored. The start
  // values 7 and 9 differ from both 0 and 100, which tells a kept position from a reset or an
  // unscaled one.
  test::FakeWindow window(0, 0);
  InputState input;
  input.MouseX = 7;
  input.MouseY = 9;
  const std::function<void()> toggle;
  InputContext context{input, window, hooks, toggle};
  launcherInput(context, move(100, 100));
  EXPECT_EQ(input.MouseX, 7);
  EXPECT_EQ(input.MouseY, 9);
}

TEST(LauncherInput, HandCursorOverTheControlsAsShown) {
  struct HandCase {
    const char* Name;
    int X, Y;
    // The first four say what is open or shown, the last is the expected answer. All five are
    // bools filled by position, so a swapped pair would still compile.
    bool MenuOpen, ListOpen, OfflineShown, RetryShown, Hand;
  };
  // The offline link, menu item and drop-down entry are each tested twice at one point, shown and
  // not shown, so the difference comes from the flag and not from the position.
  const std::vector<HandCase> cases = {
      {"action button", 30, 530, false, false, false, false, true},
      {"menu button", 210, 530, false, false, false, false, true},
      {"version selector", 230, 470, false, false, false, false, true},
      {"gap between button and menu button", 203, 530, false, false, false, false, false},
      {"the scene", 600, 300, false, false, false, false, false},
      {"right of the controls, where a wider band would reach", 290, 520, false, false, false,
       false, false},
      {"offline link shown", 30, 600, false, false, true, false, true},
      {"offline link hidden", 30, 600, false, false, false, false, false},
      {"retry link after a failure", 30, 630, false, false, false, true, true},
      {"menu item while the menu is open", 100, 290, true, false, false, false, true},
      {"menu item area while the menu is closed", 100, 290, false, false, false, false, false},
      {"drop-down entry while open", 100, 510, false, true, false, false, true},
      {"drop-down entry area while closed", 100, 510, false, false, false, false, false},
  };
  for (const HandCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The number of entries shown and the top of the menu keep their defaults; with these, y 510
    // still counts as an entry of the open drop-down and y 290 as a menu item.
    InputState in;
    in.MenuOpen = c.MenuOpen;
    in.VersionListOpen = c.ListOpen;
    in.OfflineLinkShown = c.OfflineShown;
    in.RetryLinkShown = c.RetryShown;
    EXPECT_EQ(inHandCursorArea(in, c.X, c.Y), c.Hand);
  }
}

TEST(LauncherInput, ScaleChangeTakesTheSuggestedFrame) {
  Recorder r;
  const WindowHooks hooks = r.hooks();
  test::FakeWindow window;
  InputState input;
  const std::function<void()> toggle;
  InputContext context{input, window, hooks, toggle};
  // The four numbers after the kind are the suggested frame. They all differ, so a mix-up on the
  // way to the window would show.
  WindowEvent e{Kind::ScaleChanged, 10, 20, 1944, 1138};
  EXPECT_TRUE(launcherInput(context, e));
  EXPECT_EQ(window.Frame, (std::vector<int>{10, 20, 1944, 1138}));
  // Asks for at least one repaint without fixing the number.
  EXPECT_GT(window.Repaints, 0);
}

TEST(LauncherInput, CloseWhileTheGameStartIsAwaitedWaitsForIt) {
  // Atomic because the Post hook runs on the waiter thread while the test thread reads. The 99
  // below is neither 0 nor 1, so only a post can bring the expected value.
  std::atomic<int> posted{0};
  std::atomic<uint64_t> wParam{99};
  std::vector<std::function<void()>> workers;
  WindowHooks hooks;
  // Stores the worker instead of running it. It waits until the pending flag clears, so running it
  // here would block the very thread that has to clear it.
  hooks.StartWorker = [&workers](std::function<void()> w) { workers.push_back(std::move(w)); };
  hooks.Post = [&](WindowMessage m, uint64_t p) {
    if (m == WindowMessage::Close) {
      ++posted;
      wParam = p;
    }
  };
  test::FakeWindow window;
  InputState input;
  const std::function<void()> toggle;
  InputContext context{input, window, hooks, toggle};

  // The flag is shared by the whole process, so it is set before each step rather than assumed.
  // The test leaves it at 0 again for those that follow.
  gameStartPending.store(0);
  // False means the input did not take the event, so the close goes on as usual, and no worker is
  // started for it.
  EXPECT_FALSE(launcherInput(context, WindowEvent{Kind::CloseRequest}));
  EXPECT_TRUE(workers.empty());

  gameStartPending.store(1);
  // True holds the close back; a worker is started that will ask for it again later.
  EXPECT_TRUE(launcherInput(context, WindowEvent{Kind::CloseRequest}));
  WindowEvent approved{Kind::Posted};
  approved.Message = static_cast<uint32_t>(WindowMessage::Close);
  // A WParam of 1 marks the close as approved. The worker's own post is checked for the same value
  // at the end; without the mark, its close would be held back like the first.
  approved.WParam = 1;
  EXPECT_FALSE(launcherInput(context, approved));  // an approved close passes
  // Still one worker, so the approved close did not start a second, although the flag was 1 at the
  // time. Fatal because workers[0] is used next.
  ASSERT_EQ(workers.size(), 1u);
  // Up to the join only non-fatal EXPECTs may stand: returning early with a joinable std::thread
  // would end the process through std::terminate.
  std::thread waiter(workers[0]);
  // No event shows that the worker waits: it polls a process-wide flag and calls nothing
  // until it posts. The pause gives a worker that does not wait the time to post early.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(posted.load(), 0);  // still waiting for the acknowledgement
  // Has to come before the join, since the worker returns only once the flag is cleared.
  gameStartPending.store(0);
  waiter.join();
  EXPECT_EQ(posted.load(), 1);
  EXPECT_EQ(wParam.load(), 1u);
}

}  // namespace
}  // namespace lum::ui

namespace lum::ui {
namespace {

// The menu with the download's entries: the speed limit where the launcher offers one,
// the pause while data is transferred. Entries stand, top down: pause (176-223), limit
// (223-270), then music and check in their places.
TEST(LauncherInput, TheMenuSwitchesTheLimitAndPausesTheDownload) {
  // Opens the menu with a click on its button. The selection then stands on the music entry, from
  // which the keyboard cases count.
  const WindowEvent openMenu[] = {move(220, 540), down(), up()};
  struct Case {
    const char* Name;
    UIState State;
    // Whether the two rate limit hooks are set, which decides if the menu has the limit entry at
    // all.
    bool LimitOffered;
    std::vector<WindowEvent> Events;  // after the menu was opened by a click
    std::vector<std::string> Expected;
    std::vector<std::string> Labels;  // the menu's entries as offered, top down
  };
  // A paused download is still a run in progress: Running stays true and Paused is set on top of
  // it.
  UIState paused = running(3);
  paused.Paused = true;
  // Phase 5 with Paused set must still offer the entry, or a download held between two files could
  // not be resumed from the menu.
  UIState pausedInVerify = running(5);
  pausedInVerify.Paused = true;
  const std::vector<std::string> whenReady = {"Tempo: max. 5.0 MB/s", "Musik ausschalten",
                                              "Auf Updates prüfen"};
  const std::vector<std::string> whenLoading = {"Download pausieren", "Tempo: max. 5.0 MB/s",
                                                "Musik ausschalten", "Auf Updates prüfen"};
  // The entries stack upwards from the music item at y 270. With both present, y 245 hits the
  // limit and y 200 the pause; without the limit the pause moves down to 223-270, so y 245 hits it
  // instead. By keyboard, from music, one Up is the limit and two are the pause, while Down goes
  // to the check entry and a second Down wraps to the pause at the top.
  const std::vector<Case> cases = {
      {"ready: a click on the limit switches it", ready(), true,
       {move(100, 245), down(), up()}, {"limit"}, whenReady},
      {"ready: no pause above the limit, a click there only closes the menu", ready(), true,
       {move(100, 200), down(), up()}, {}, whenReady},
      {"loading: a click on the pause holds the download", running(3), true,
       {move(100, 200), down(), up()}, {"pause"}, whenLoading},
      {"paused: the same entry resumes", paused, true, {move(100, 200), down(), up()},
       {"resume"},
       {"Download fortsetzen", "Tempo: max. 5.0 MB/s", "Musik ausschalten", "Auf Updates prüfen"}},
      {"paused between two files (verifying): still resumable", pausedInVerify, true,
       {move(100, 200), down(), up()}, {"resume"},
       {"Download fortsetzen", "Tempo: max. 5.0 MB/s", "Musik ausschalten", "Auf Updates prüfen"}},
      {"activating: nothing to pause", running(6), true, {move(100, 200), down(), up()}, {},
       whenReady},
      {"checking: nothing to pause", running(2), true, {move(100, 200), down(), up()}, {},
       whenReady},
      {"keyboard: up from the music entry reaches the limit, Enter switches it", running(3), true,
       {key(KeyCode::Up), key(KeyCode::Enter)}, {"limit"}, whenLoading},
      {"keyboard: two up reach the pause", running(3), true,
       {key(KeyCode::Up), key(KeyCode::Up), key(KeyCode::Space)}, {"pause"}, whenLoading},
      {"keyboard: down from the check entry wraps round to the pause", running(3), true,
       {key(KeyCode::Down), key(KeyCode::Down), key(KeyCode::Enter)}, {"pause"}, whenLoading},
      {"the mouse over the limit selects it for Enter", running(3), true,
       {move(100, 250), key(KeyCode::Enter)}, {"limit"}, whenLoading},
      {"without a limit hook: no limit entry; the pause takes its place", running(3), false,
       {move(100, 245), down(), up()}, {"pause"},
       {"Download pausieren", "Musik ausschalten", "Auf Updates prüfen"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Recorder r;
    r.State = c.State;
    WindowHooks hooks = r.hooks();
    if (c.LimitOffered) {
      // 5 << 20 is 5242880 bytes per second, which the label shows as 5.0 MB/s, so a megabyte here
      // is 2 to the power of 20 bytes.
      hooks.RateLimit = [] { return uint64_t{5} << 20; };
      hooks.SwitchRateLimit = [&r] { r.Log.push_back("limit"); };
    }
    // Set for every case, so whether the pause entry appears depends on the state alone. The
    // argument is the wanted condition: true holds the download, false resumes it.
    hooks.PauseDownloads = [&r](bool paused) { r.Log.push_back(paused ? "pause" : "resume"); };
    std::vector<std::string> labels;
    // The labels come from the same hooks and state as the input gets. The true says that music is
    // on, hence the entry to switch it off.
    for (const MenuEntry& e : menuEntries(menuFacts(hooks, c.State), true)) {
      labels.push_back(e.Label);
    }
    EXPECT_EQ(labels, c.Labels);
    test::FakeWindow window;
    InputState input;
    const std::function<void()> toggle = [&r] { r.Log.push_back("music"); };
    InputContext context{input, window, hooks, toggle};
    for (const WindowEvent& e : openMenu) launcherInput(context, e);
    // With the menu closed the following events would act on the controls behind it and the log
    // would mislead, so the test stops here.
    ASSERT_TRUE(input.MenuOpen);
    for (const WindowEvent& e : c.Events) launcherInput(context, e);
    EXPECT_EQ(r.Log, c.Expected);
    EXPECT_FALSE(input.MenuOpen) << "running an entry, or a click beside them, closes the menu";
  }
}

TEST(LauncherMenu, TheDownloadEntriesGrowThePanelUpwardsAndKeepTheSpecifiedOnesInPlace) {
  // A RateLimit of 0 means unlimited and still gives an entry, "Tempo: unbegrenzt". That differs
  // from a limit left unset, as in MenuFacts{} below, which adds none.
  const MenuFacts all{.RateLimit = 0, .PauseOffered = true, .Paused = false};
  const std::vector<MenuEntry> entries = menuEntries(all, false);
  ASSERT_EQ(entries.size(), 4u);
  // Each added entry is 47 units high: 176 + 47 = 223 and 223 + 47 = 270, where the music item
  // begins.
  EXPECT_EQ(entries[0].Area, (Rect{16, 176, 264, 223}));
  EXPECT_EQ(entries[1].Area, (Rect{16, 223, 264, 270}));
  EXPECT_EQ(entries[1].Label, "Tempo: unbegrenzt");
  EXPECT_EQ(entries[2].Area, menuMusicItemRect);
  EXPECT_EQ(entries[2].Label, "Musik einschalten");
  EXPECT_EQ(entries[3].Area, menuCheckItemRect);
  // The top of the panel follows its highest entry; with nothing added it is that of the fixed
  // panel.
  EXPECT_EQ(menuTop(all), 176);
  EXPECT_EQ(menuTop(MenuFacts{}), menuPanelRect.Y0);
  // Each entry's text and band lie inside its own area, and no two areas overlap.
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].Label);
    // An intersection equal to the text box means the box lies wholly inside the entry's area.
    EXPECT_EQ(intersect(entries[i].TextBox, entries[i].Area), entries[i].TextBox);
    if (i > 0) {
      // Equal edges leave neither an overlap nor a gap, so a click between two entries cannot fall
      // through.
      EXPECT_EQ(entries[i - 1].Area.Y1, entries[i].Area.Y0);
    }
  }
  // The hand shows over every entry of the menu as the last paint showed it.
  InputState in;
  in.MenuOpen = true;
  // y 180 lies in the pause entry, 176-223, but above the fixed panel. The same point therefore
  // gets the hand only while the last painted menu reached up to 176.
  in.MenuTopShown = 176;
  EXPECT_TRUE(inHandCursorArea(in, 100, 180));
  in.MenuTopShown = menuPanelRect.Y0;
  EXPECT_FALSE(inHandCursorArea(in, 100, 180));
}

}  // namespace
}  // namespace lum::ui
