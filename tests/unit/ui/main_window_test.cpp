/*
 * Hands events and posted messages to a LauncherWindow by hand and checks what comes out at its
 * doubles: a fake window, fake audio and a set of recording hooks. The hooks answer with a state
 * the test sets and collect workers and posts instead of running or delivering them, so a test
 * decides when background work runs and when its message returns through handle. Process-wide
 * flags (launcherClosing, gameRunning, gameStartPending, musicEnabled) steer the same code, which
 * is why the fixture resets them around the tests. The geometry test is a plain table without a
 * window, and the music tests drive the sound switch, with and without a worker that renders the
 * loop.
 */
#include "launcher/ui/main_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "launcher/assets/embedded.h"
#include "launcher/status/process_state.h"
#include "launcher/ui/background_music.h"
#include "tests/support/waiting.h"
#include "tests/unit/ui/window_doubles.h"

namespace lum::ui {
namespace {

using platform::WindowEvent;
using Kind = WindowEvent::Kind;

TEST(MainWindowGeometry, DpiScalesClampAndCentre) {
  struct Case {
    int Dpi, ScreenWidth, ScreenHeight;
    WindowGeometry Expected;
  };
  // The base size 1296 x 759 grows by dpi / 96 with fractions dropped, is held to the screen less
  // 48 pixels each way, and is then centred. At 120 dpi on 2560 x 1440: 1296 * 1.25 = 1620 and 759
  // * 1.25 = 948.75, so 948; the origin is (2560 - 1620) / 2 = 470 and (1440 - 948) / 2 = 246. A
  // half pixel goes up: (1080 - 759) / 2 = 160.5 gives 161.
  const std::vector<Case> cases = {
      {144, 1920, 1080, {24, 24, 1872, 1032}},  // 1944 x 1138 clamped
      {96, 1920, 1080, {312, 161, 1296, 759}},
      {0, 1920, 1080, {312, 161, 1296, 759}},   // the platform cannot say
      {95, 1920, 1080, {312, 161, 1296, 759}},  // below 96: the base size
      {120, 2560, 1440, {470, 246, 1620, 948}},
      {96, 1280, 720, {24, 24, 1232, 672}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Dpi << " dpi on " << c.ScreenWidth << "x" << c.ScreenHeight);
    EXPECT_EQ(mainWindowGeometry(c.Dpi, c.ScreenWidth, c.ScreenHeight), c.Expected);
  }
}

// Builds a posted message as the window loop would deliver it. The payload matters for Close: 0 is
// a plain request, 1 an approved one that destroys the window even while work runs.
WindowEvent posted(WindowMessage m, uint64_t wParam = 0) {
  WindowEvent e{Kind::Posted};
  e.Message = static_cast<uint32_t>(m);
  e.WParam = wParam;
  return e;
}

// A window procedure over the window double, with recorders for everything it calls.
class WindowFixture : public testing::Test {
 protected:
  // The flags outlive a test, so each test starts from known values whatever the one before left
  // behind. The music gets a non-empty block of bytes, since with an empty one nothing would play
  // and a check for silence would prove nothing.
  WindowFixture() {
    launcherClosing.store(0);
    gameRunning.store(0);
    gameStartPending.store(0);
    musicEnabled = true;
    configureMusic(&audio, assets::embeddedFile("fonts/NotoSans-Regular.ttf"), std::nullopt);
  }
  // The music setup is process-wide and holds a pointer to audio. It must be detached here, while
  // that member still exists.
  ~WindowFixture() override {
    launcherClosing.store(0);
    gameRunning.store(0);
    configureMusic(nullptr, std::span<const unsigned char>{}, std::nullopt);
  }

  // The lambdas capture this, so a window built from them must not outlive the fixture. Each call
  // returns a fresh set, and a test may replace single hooks before it builds its window.
  WindowHooks hooks() {
    WindowHooks h;
    // Locked because a close worker may ask from its own thread while the test changes the state.
    // The count shows a test how often the worker has looked.
    h.Snapshot = [this] {
      std::lock_guard lock(mu);
      ++snapshots;
      return state;
    };
    h.CancelLauncherWork = [this] { ++cancels; };
    h.LauncherCheckAfterGame = [this] { ++checksAfterGame; };
    // Reports failure until attempt number finishOnAttempt: with 3, the first two calls return
    // false and the third returns true.
    h.FinishLauncherUpdateActivation = [this] {
      ++activations;
      return activations >= finishOnAttempt;
    };
    // Only keeps the work. A test runs it on its own thread or on a second one, or checks that
    // none was asked for.
    h.StartWorker = [this](std::function<void()> w) { workers.push_back(std::move(w)); };
    // Records the message without delivering it; the test passes it to handle itself to complete
    // the round trip.
    h.Post = [this](WindowMessage m, uint64_t p) {
      std::lock_guard lock(mu);
      posts.emplace_back(m, p);
    };
    return h;
  }

  // Takes the lock because a worker may be reading the state at the same moment.
  void setRunning(bool running) {
    std::lock_guard lock(mu);
    state.Running = running;
    state.Phase = running ? 3 : 4;
  }

  std::mutex mu;
  UIState state;                                            // guarded by mu
  std::vector<std::pair<WindowMessage, uint64_t>> posts;    // guarded by mu
  int snapshots = 0;                                        // guarded by mu
  int cancels = 0, checksAfterGame = 0, activations = 0;
  // Far above the five attempts the window makes, so by default the activation never succeeds.
  int finishOnAttempt = 1000;
  std::vector<std::function<void()>> workers;
  test::FakeWindow window{1296, 759};
  test::BoxFontSource fonts;
  test::FakeAudio audio;
};

TEST_F(WindowFixture, CloseWithoutWorkDestroysAtOnce) {
  LauncherWindow w(window, fonts, launcherFontFiles(), hooks());
  // Timer and sound are switched on by hand, so that finding them off afterwards shows the close
  // stopped them.
  window.FrameTimer = true;
  audio.Playing = true;
  w.handle(WindowEvent{Kind::CloseRequest});
  EXPECT_TRUE(window.Destroyed);
  EXPECT_EQ(launcherClosing.load(), 1u);
  EXPECT_FALSE(window.FrameTimer);
  EXPECT_FALSE(window.ActivationTimer);
  EXPECT_FALSE(audio.Playing);
  EXPECT_EQ(cancels, 0);
}

// The first close sets launcherClosing, cancels once and starts one worker; later requests with
// payload 0 add neither a cancel nor a worker. The worker polls Snapshot until the work has
// stopped and then posts Close with payload 1, which is what finally destroys the window.
TEST_F(WindowFixture, CloseDuringWorkCancelsWaitsAndIgnoresASecondClose) {
  LauncherWindow w(window, fonts, launcherFontFiles(), hooks());
  setRunning(true);
  w.handle(WindowEvent{Kind::CloseRequest});
  w.handle(WindowEvent{Kind::CloseRequest});  // a second click while waiting
  w.handle(posted(WindowMessage::Close, 0));
  EXPECT_FALSE(window.Destroyed);
  EXPECT_EQ(cancels, 1);
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(launcherClosing.load(), 1u);

  // Taken before the thread starts, because handling the closes has already used Snapshot and only
  // the worker's own looks should count.
  int seen = 0;
  {
    std::lock_guard lock(mu);
    seen = snapshots;
  }
  std::thread waiter(workers[0]);
  // The worker has looked at the running work twice, so it went once round its wait (or
  // it posted at once, which the check below reports).
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return snapshots >= seen + 2 || !posts.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(posts.empty());  // the worker is still winding down
  }
  // Must come before the join: the worker leaves its wait only once the state says nothing is
  // running.
  setRunning(false);
  waiter.join();
  std::vector<std::pair<WindowMessage, uint64_t>> sent;
  {
    std::lock_guard lock(mu);
    sent = posts;
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::make_pair(WindowMessage::Close, uint64_t{1}));
  w.handle(posted(sent[0].first, sent[0].second));
  EXPECT_TRUE(window.Destroyed);
}

// Payload 1 skips the wait altogether. The state still says running, yet nothing is cancelled and
// no worker starts.
TEST_F(WindowFixture, AnApprovedCloseDoesNotWaitForWork) {
  LauncherWindow w(window, fonts, launcherFontFiles(), hooks());
  setRunning(true);
  w.handle(posted(WindowMessage::Close, 1));  // the self-update's close request
  EXPECT_TRUE(window.Destroyed);
  EXPECT_EQ(cancels, 0);
  EXPECT_TRUE(workers.empty());
}

TEST_F(WindowFixture, CloseWhileTheGameAcknowledgementIsAwaitedIsPostponed) {
  LauncherWindow w(window, fonts, launcherFontFiles(), hooks());
  gameStartPending.store(1);
  w.handle(WindowEvent{Kind::CloseRequest});
  EXPECT_FALSE(window.Destroyed);
  ASSERT_EQ(workers.size(), 1u);
  // Cleared before the worker is called, because it runs on this very thread and nothing else
  // could end its wait. With no second thread, posts can also be read without the lock.
  gameStartPending.store(0);
  workers[0]();
  ASSERT_EQ(posts.size(), 1u);
  w.handle(posted(posts[0].first, posts[0].second));
  EXPECT_TRUE(window.Destroyed);
}

// Each row sends GameStarted twice and GameEnded once, then compares the whole list of window
// calls, so a missing, repeated or misplaced call fails. Without a tray the icon is still tried
// first; when it is refused the window minimises, and no removeTrayIcon follows.
TEST_F(WindowFixture, GameStartHidesAndGameEndRestoresAsItWas) {
  struct Case {
    const char* Name;
    bool Tray;  // the platform's notification area takes the icon
    bool Maximised;
    bool Running;
    bool Closing;
    bool Hidden;
    std::vector<std::string> Calls;
  };
  const std::vector<Case> cases = {
      {"hides to the tray, comes back restored, the icon goes", true, false, true, false, true,
       {"addTrayIcon", "hide", "removeTrayIcon", "restore", "raise"}},
      {"from the tray a maximised window comes back maximised", true, true, true, false, true,
       {"addTrayIcon", "hide", "removeTrayIcon", "maximise", "raise"}},
      {"no tray: hides by minimising, comes back restored", false, false, true, false, true,
       {"addTrayIcon", "minimise", "restore", "raise"}},
      {"no tray: a maximised window comes back maximised", false, true, true, false, true,
       {"addTrayIcon", "minimise", "maximise", "raise"}},
      {"no game running: nothing hides", true, false, false, false, false, {}},
      {"closing: nothing hides", true, false, true, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new window for each row, so that Calls starts empty.
    test::FakeWindow win(1296, 759);
    win.TrayAvailable = c.Tray;
    win.Maximised = c.Maximised;
    LauncherWindow w(win, fonts, launcherFontFiles(), hooks());
    gameRunning.store(c.Running ? 1 : 0);
    launcherClosing.store(c.Closing ? 1 : 0);
    checksAfterGame = 0;
    w.handle(posted(WindowMessage::GameStarted));
    EXPECT_EQ(w.hiddenToTray(), c.Hidden);
    w.handle(posted(WindowMessage::GameStarted));  // a second one while hidden: nothing
    gameRunning.store(0);
    w.handle(posted(WindowMessage::GameEnded));
    EXPECT_FALSE(w.hiddenToTray());
    EXPECT_EQ(win.Calls, c.Calls);
    // Holds for the rows without a tray too: the tip is passed with the attempt to add the icon,
    // even when that is refused.
    if (c.Hidden) {
      EXPECT_EQ(win.TrayTip, "Lumenfall läuft – Launcher öffnen");
    }
    // The check runs when the game ends, even in the rows where the window was never hidden.
    EXPECT_EQ(checksAfterGame, 1);
    launcherClosing.store(0);
  }
}

// The number travels as the payload of TrayNotify. 0x0202 brings the window back, while 0x0201
// leaves it hidden. The game still counts as running here, so a restore does not depend on its
// end.
TEST_F(WindowFixture, TrayEventsThatRestore) {
  for (const auto& [event, restores] : std::vector<std::pair<uint64_t, bool>>{
           {0x0202, true}, {0x0203, true}, {0x0205, true}, {0x0400, true}, {0x0401, true},
           {0x0200, false}, {0x0201, false}, {0x0204, false}}) {
    SCOPED_TRACE(event);
    test::FakeWindow win(1296, 759);
    LauncherWindow w(win, fonts, launcherFontFiles(), hooks());
    gameRunning.store(1);
    w.handle(posted(WindowMessage::GameStarted));
    w.handle(posted(WindowMessage::TrayNotify, event));
    EXPECT_EQ(w.hiddenToTray(), !restores);
    gameRunning.store(0);
  }
}

// An approved close while hidden takes the icon away before destroying the window, with no restore
// or raise in between.
TEST_F(WindowFixture, TheTrayIconGoesBeforeTheWindow) {
  test::FakeWindow win(1296, 759);
  win.TrayAvailable = true;
  LauncherWindow w(win, fonts, launcherFontFiles(), hooks());
  gameRunning.store(1);
  w.handle(posted(WindowMessage::GameStarted));
  w.handle(posted(WindowMessage::Close, 1));
  EXPECT_EQ(win.Calls, (std::vector<std::string>{"addTrayIcon", "hide", "removeTrayIcon", "destroy"}));
  gameRunning.store(0);
}

TEST_F(WindowFixture, StatusChangesCheckAfterTheGameAndRepaint) {
  LauncherWindow w(window, fonts, launcherFontFiles(), hooks());
  const int before = window.Repaints;
  w.handle(posted(WindowMessage::StatusChanged));
  EXPECT_EQ(checksAfterGame, 1);
  EXPECT_GT(window.Repaints, before);
}

TEST_F(WindowFixture, APauseEndsWithItsRunBeforeTheCheckOwedAfterTheGame) {
  struct Case {
    const char* Name;
    bool Running, Paused;
    std::vector<std::string> Expected;
  };
  const std::vector<Case> cases = {
      {"paused and running: the pause stays", true, true, {"check after game"}},
      {"the run ended while paused (cancelled, failed): released first", false, true,
       {"resume", "check after game"}},
      {"not paused: nothing to release", false, false, {"check after game"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    state.Running = c.Running;
    state.Paused = c.Paused;
    // One log for both hooks, because the order matters: the pause has to be released before the
    // check is made.
    std::vector<std::string> log;
    WindowHooks h = hooks();
    h.PauseDownloads = [&log](bool paused) { log.push_back(paused ? "pause" : "resume"); };
    h.LauncherCheckAfterGame = [&log] { log.push_back("check after game"); };
    LauncherWindow w(window, fonts, launcherFontFiles(), h);
    w.handle(posted(WindowMessage::StatusChanged));
    EXPECT_EQ(log, c.Expected);
  }
}

TEST_F(WindowFixture, ActivationIsTriedAtMostFiveTimes150msApart) {
  // Pairs of the attempt that succeeds and the attempts expected. The post makes the first attempt
  // itself and each timer event one more: success on attempt 3 takes the post and two timer
  // events, while 1000 is never reached and stops at five.
  for (const auto& [finishOn, attempts] :
       std::vector<std::pair<int, int>>{{1000, 5}, {1, 1}, {3, 3}}) {
    SCOPED_TRACE(finishOn);
    test::FakeWindow win(1296, 759);
    LauncherWindow w(win, fonts, launcherFontFiles(), hooks());
    activations = 0;
    finishOnAttempt = finishOn;
    w.handle(posted(WindowMessage::FinishActivation));
    // The timer fires while it runs; a stopped timer does not.
    for (int i = 0; i < 10 && win.ActivationTimer; ++i) w.handle(WindowEvent{Kind::ActivationTimer});
    EXPECT_EQ(activations, attempts);
    EXPECT_FALSE(win.ActivationTimer);
    // Success at the first attempt starts no timer, so there is no delay to check.
    if (attempts > 1) {
      EXPECT_EQ(win.ActivationDelay, std::chrono::milliseconds(150));
    }
  }
}

TEST_F(WindowFixture, FrameTicksRepaintOnlyAVisibleWindowAndStopWhileNobodySeesIt) {
  LauncherWindow w(window, fonts, launcherFontFiles(), hooks());
  w.handle(WindowEvent{Kind::Paint});
  EXPECT_TRUE(window.FrameTimer) << "the first paint starts the ticks";
  int before = window.Repaints;
  w.handle(WindowEvent{Kind::FrameTick});
  EXPECT_EQ(window.Repaints, before + 1);
  window.Minimised = true;
  before = window.Repaints;
  w.handle(WindowEvent{Kind::FrameTick});
  EXPECT_EQ(window.Repaints, before);
  EXPECT_FALSE(window.FrameTimer) << "a minimised window keeps ticking";
  window.Minimised = false;
  w.handle(WindowEvent{Kind::Paint});  // restored: shown again
  EXPECT_TRUE(window.FrameTimer);
  window.Visible = false;
  w.handle(WindowEvent{Kind::FrameTick});
  // Still compared with the count from before the restoring paint: handling Paint restarts the
  // timer but asks for no repaint of its own.
  EXPECT_EQ(window.Repaints, before);
  EXPECT_FALSE(window.FrameTimer) << "a hidden window keeps ticking";
}

TEST_F(WindowFixture, PaintPresentsTheWholeClientAreaFirst) {
  LauncherWindow w(window, fonts, launcherFontFiles(), hooks());
  w.handle(WindowEvent{Kind::Paint});
  EXPECT_EQ(window.PresentedWidth, 1296);
  EXPECT_EQ(window.PresentedHeight, 759);
  // Four bytes per pixel: 1296 * 759 * 4 = 3934656. The braces make the product a size_t from the
  // first factor on.
  EXPECT_EQ(window.Presented.size(), size_t{1296} * 759 * 4);
  EXPECT_EQ(window.PresentedArea, (std::vector<int>{0, 0, 1296, 759}));
  // A client area of zero size presents nothing. The buffer is cleared first, since it still holds
  // the earlier frame.
  window.resize(0, 0);
  window.Presented.clear();
  w.handle(WindowEvent{Kind::Paint});
  EXPECT_TRUE(window.Presented.empty());
}

// Only the exact driver name "dummy" silences the music; "Dummy" and "dummy2" play. The switch
// itself flips in every row and calls back once per toggle.
TEST_F(WindowFixture, MusicSwitchFromTheMenu) {
  struct Case {
    std::optional<std::string> Driver;
    bool Plays;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, true}, {"dummy", false},
                                         {"Dummy", true}, {"dummy2", true}, {"disk", true}}) {
    SCOPED_TRACE(c.Driver.value_or("(unset)"));
    test::FakeAudio out;
    const auto music = assets::embeddedFile("fonts/NotoSans-Bold.ttf");  // any bytes will do
    configureMusic(&out, music, c.Driver);
    musicEnabled = true;
    startMusic();
    EXPECT_EQ(out.Plays, c.Plays ? 1 : 0);
    int repaints = 0;
    toggleMusic([&] { ++repaints; });  // off
    EXPECT_FALSE(musicEnabled);
    EXPECT_FALSE(out.Playing);
    startMusic();  // switched off: nothing
    EXPECT_EQ(out.Plays, c.Plays ? 1 : 0);
    toggleMusic([&] { ++repaints; });  // on again: from the beginning
    EXPECT_TRUE(musicEnabled);
    EXPECT_EQ(out.Plays, c.Plays ? 2 : 0);
    EXPECT_EQ(out.Playing, c.Plays);
    EXPECT_EQ(repaints, 2);
    if (c.Plays) {
      // The pointer itself is compared: built-in bytes reach the audio output without being
      // copied.
      EXPECT_EQ(out.Last, music.data());
    }
  }
  // No music built in: nothing plays.
  test::FakeAudio out;
  configureMusic(&out, std::span<const unsigned char>{}, std::nullopt);
  musicEnabled = true;
  startMusic();
  EXPECT_EQ(out.Plays, 0);
}

// The posts of the music's render worker, for the test to wait on.
struct MusicPosts {
  // Called on the render worker. Other messages are ignored, so the count rises only for a
  // finished render.
  static void post(WindowMessage message, uint64_t) {
    if (message != WindowMessage::MusicReady) return;
    std::lock_guard lock(mu());
    ++count();
    changed().notify_all();
  }
  // The condition is checked before sleeping, so a post that came earlier is not missed. The count
  // never goes back, so callers ask for an earlier value plus one.
  static void waitFor(int n) {
    std::unique_lock lock(mu());
    changed().wait(lock, [n] { return count() >= n; });
  }
  static std::mutex& mu() { static std::mutex m; return m; }
  static std::condition_variable& changed() { static std::condition_variable c; return c; }
  static int& count() { static int n = 0; return n; }
};

// The loop renders on a worker while the window opens: nothing plays before it is done,
// the worker's MusicReady starts it (once, from the beginning) when the switch is still
// on; switched off meanwhile, or a failed render, or no sound at all: nothing plays.
TEST_F(WindowFixture, MusicRenderedOnAWorkerStartsWhenReady) {
  struct Case {
    const char* Name;
    std::optional<std::string> Driver;
    bool SwitchOffWhileRendering, RenderFails;
    int Plays;
    bool Renders;
  } cases[] = {
      {"ready after the start", std::nullopt, false, false, 1, true},
      {"switched off meanwhile", std::nullopt, true, false, 0, true},
      {"render failed", std::nullopt, false, true, 0, true},
      {"dummy driver", "dummy", false, false, 0, false},
  };
  setWindowPoster(&MusicPosts::post);
  LauncherWindow w(window, fonts, launcherFontFiles(), hooks());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<unsigned char> loop = {'R', 'I', 'F', 'F'};
    std::promise<void> release;
    // The render blocks on this until the test lets go, which fixes the order: startMusic always
    // comes before the loop exists.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> renders{0};
    test::FakeAudio out;
    musicEnabled = true;
    configureMusic(&out, [&, released]() -> Result<std::vector<unsigned char>> {
      ++renders;
      released.wait();
      // A failed render is announced with MusicReady as well; the window then finds no loop and
      // stays silent.
      if (c.RenderFails) return std::unexpected(Error("score broken"));
      return loop;
    }, c.Driver);
    // Counts the posts of earlier rows. This row's render is still held back, so its own post
    // cannot be among them.
    const int before = MusicPosts::count();
    startMusic();  // the entry's start: the loop is not there yet
    EXPECT_EQ(out.Plays, 0);
    if (c.SwitchOffWhileRendering) toggleMusic({});
    release.set_value();
    if (c.Renders) MusicPosts::waitFor(before + 1);
    w.handle(posted(WindowMessage::MusicReady));
    w.handle(posted(WindowMessage::MusicReady));  // a second announcement changes nothing
    EXPECT_EQ(out.Plays, c.Plays);
    // With the dummy driver the render is not even started, which is why that row does not wait
    // for a post.
    EXPECT_EQ(renders.load(), c.Renders ? 1 : 0);
    if (c.Plays > 0) {
      EXPECT_TRUE(out.Playing);
      ASSERT_NE(out.Last, nullptr);
      EXPECT_EQ(std::string(out.Last, out.Last + 4), "RIFF");
      toggleMusic({});
      toggleMusic({});  // on again: the rendered loop from its beginning
      EXPECT_EQ(out.Plays, c.Plays + 1);
    }
    if (c.SwitchOffWhileRendering) {
      toggleMusic({});  // switched on again, the loop is there now
      EXPECT_EQ(out.Plays, 1);
    }
    // Detached before out, which lives only for this row, goes away.
    configureMusic(nullptr, std::span<const unsigned char>{}, std::nullopt);
  }
  setWindowPoster(nullptr);
}

// Two Tabs move the focus to the menu, the first Enter opens it and the second picks the music
// item. A change in the focus order or in the item selected on opening changes the keys needed
// here.
TEST_F(WindowFixture, MenuMusicItemFlipsTheLabel) {
  configureMusic(&audio, assets::embeddedFile("fonts/NotoSans-Bold.ttf"), "dummy");
  LauncherWindow w(window, fonts, launcherFontFiles(), hooks());
  WindowEvent tab{Kind::KeyDown};
  tab.Key = platform::KeyCode::Tab;
  WindowEvent enter{Kind::KeyDown};
  enter.Key = platform::KeyCode::Enter;
  for (const WindowEvent& e : {tab, tab, enter, enter}) w.handle(e);
  EXPECT_FALSE(musicEnabled);
  EXPECT_EQ(audio.Plays, 0);  // "dummy": never a sound, but the switch still switches
}

}  // namespace
}  // namespace lum::ui
