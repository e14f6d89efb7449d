/*
 * Checks how launcher state and input turn into button labels, text runs, a frame cache key and
 * finally pixels. A UIState, mostly built by make(), and an InputState go into PaintInputs. The
 * early tests compare the resulting labels and texts with literal tables, the later ones scan a
 * painted canvas or compare it with one painted another way. Rectangles in the tables are in 1280
 * x 720 design units. Fonts come from test doubles with fixed character cells, so positions can be
 * worked out by hand. A painter remembers its last paint, so the order of paintWindow calls within
 * a test matters.
 */
#include "launcher/ui/paint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/base/settings.h"
#include "launcher/ui/art.h"
#include "launcher/ui/main_window.h"
#include "launcher/ui/sky.h"
#include "launcher/ui/stretch.h"
#include "launcher/ui/text_layout.h"
#include "tests/unit/ui/window_doubles.h"

namespace lum::ui {
namespace {

// The unit is chosen from the byte count before rounding, so one byte short of a unit prints as
// 1024.0 of the smaller one: 1048575 / 1024 = 1023.999 gives "1024.0 KB", not "1.0 MB". Bytes have
// no decimals, KB and MB one, GB two. Negative counts read as zero.
TEST(FormatBytes, UnitsAndRounding) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {-5, "0 B"},          {0, "0 B"},
      {1023, "1023 B"},     {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},  {5242880, "5.0 MB"},
      {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"},
      {3221225472, "3.00 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(formatBytes(n), text) << n;
}

// Sets just the fields that choose between the launcher's modes; the rest keep UIState's defaults,
// and a test that needs a status, version or progress adds it afterwards. The three flags are
// adjacent bools, so a swapped argument still compiles.
UIState make(bool running, int64_t phase, bool gameUpdate = false, bool launcherUpdate = false,
             bool failed = false) {
  UIState s;
  s.Running = running;
  s.Phase = phase;
  s.GameUpdate = gameUpdate;
  s.LauncherUpdate = launcherUpdate;
  s.Failed = failed;
  return s;
}

// The table also fixes which condition wins: a running transfer offers the cancel text even with
// an update pending, and a launcher offer goes before a game offer when both are set. Gold follows
// the update flags, not the text, which is why "ABBRECHEN" appears in both colours. The format
// values are the ones whose effect the TextLayout test shows: 0x825 centres, 0x824 aligns left,
// 0x811 breaks words from the top.
TEST(ActionLabel, TextPlaceSizeColourAndSymbolByState) {
  // Labels with a symbol use the second box, which starts 53 units further right to leave room for
  // it; labels without one use the first.
  const Rect inset{30, 529, 194, 565}, beside{83, 529, 193, 565};
  struct Case {
    const char* Name;
    UIState State;
    std::string Text;
    Rect Box;
    int Size;
    unsigned Format;
    Colour TextColour;
    std::string Symbol;
  };
  const std::vector<Case> cases = {
      {"checking", make(true, 2), "PRÜFUNG LÄUFT", inset, 20, 0x825, colorLight, ""},
      {"transfer", make(true, 3), "ABBRECHEN", inset, 20, 0x825, colorLight, ""},
      {"transfer of an offered update keeps the gold", make(true, 3, true), "ABBRECHEN", inset,
       20, 0x825, colorGold, ""},
      {"launcher offer wraps on two lines", make(false, 4, true, true),
       "Launcher aktualisieren", beside, 14, 0x811, colorGold, "update"},
      {"game offer", make(false, 4, true), "UPDATE", beside, 24, 0x824, colorGold, "update"},
      {"failed", make(false, 4, false, false, true), "Erneut versuchen", inset, 20, 0x825,
       colorLight, ""},
      {"ready", make(false, 4), "SPIELEN", beside, 24, 0x824, colorLight, "play"},
      {"the initial state reads SPIELEN too", make(false, 1), "SPIELEN", beside, 24, 0x824,
       colorLight, "play"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const ActionLabel label = actionLabel(c.State);
    EXPECT_EQ(label.Run.Text, c.Text);
    EXPECT_EQ(label.Run.Box, c.Box);
    EXPECT_EQ(label.Run.Size, c.Size);
    EXPECT_EQ(label.Run.Format, c.Format);
    EXPECT_EQ(label.Run.TextColour, c.TextColour);
    EXPECT_EQ(label.Symbol, c.Symbol);
    // The face is the same for every state, so it is checked here and not kept in the table.
    EXPECT_EQ(label.Run.Face, faceSemibold);
  }
}

// Keeps the order of the runs, so comparing the result checks their sequence and number as well as
// the wording.
std::vector<std::string> textsOf(const std::vector<TextRun>& runs) {
  std::vector<std::string> out;
  for (const TextRun& r : runs) out.push_back(r.Text);
  return out;
}

// Returns the first run with exactly this text, or null. A text can occur twice, as the status
// does in footer and panel, and then the later run has to be reached by index or by its box. The
// pointer leads into the given vector: with a temporary it is valid just until the end of the full
// expression.
const TextRun* find(const std::vector<TextRun>& runs, const std::string& text) {
  auto it = std::find_if(runs.begin(), runs.end(), [&](const TextRun& r) { return r.Text == text; });
  return it == runs.end() ? nullptr : &*it;
}

// The third value of PaintInputs says whether the game can be played, the fourth whether music is
// on, the fifth is the time in seconds. Blocks that compare the complete list also prove that
// nothing extra is shown; the others look at single runs.
TEST(WindowTexts, RowsShownByStateInTableOrder) {
  const std::string credit = creditLine(), web = webAddress();
  InputState plain;
  {
    SCOPED_TRACE("ready, playable, nothing open");
    UIState s = make(false, 4);
    s.ClientVersion = "1.4.2";
    const auto runs = windowTexts(PaintInputs{s, plain, true, true, 0});
    EXPECT_EQ(textsOf(runs), (std::vector<std::string>{
                                 "G A M E  L A U N C H E R", "SPIELVERSION", "Lumenfall: Tannfurth",
                                 "SPIELEN", "Offline spielen", "LUM " + launcherVersion() +
                                 "  |  Spiel 1.4.2", credit, web}));
  }
  {
    SCOPED_TRACE("failed before any check (version unknown), not playable: the cause in the panel");
    UIState s = make(false, 4, false, false, true);
    s.Error = "Server nicht erreichbar";
    s.Status = "Aktualisierung fehlgeschlagen";
    // With nothing playable the retry text occurs twice: once as the button's label and once where
    // the first case has "Offline spielen". ClientVersion is still empty, so the version line
    // reads "nicht geprüft"; while a run is going on it reads "wird geprüft" instead.
    const auto runs = windowTexts(PaintInputs{s, plain, false, true, 0});
    EXPECT_EQ(textsOf(runs),
              (std::vector<std::string>{"G A M E  L A U N C H E R", "SPIELVERSION",
                                        "Lumenfall: Tannfurth", "Erneut versuchen",
                                        "Erneut versuchen",
                                        "LUM " + launcherVersion() + "  |  Spiel nicht geprüft",
                                        "Prüfung oder Update nicht möglich. Server nicht erreichbar",
                                        web, "Aktualisierung fehlgeschlagen",
                                        "Server nicht erreichbar"}));
    EXPECT_EQ(find(runs, "Server nicht erreichbar")->Box, (Rect{32, 315, 248, 399}));
    InputState menu;
    menu.MenuOpen = true;
    EXPECT_EQ(find(windowTexts(PaintInputs{s, menu, false, true, 0}), "Server nicht erreichbar"),
              nullptr)
        << "the open menu covers the panel";
  }
  {
    SCOPED_TRACE("download with the menu and the drop-down open: the menu covers the progress");
    UIState s = make(true, 3, true);
    s.Status = "Daten werden geladen …";
    s.CurrentFile = "Lumenfall.RF2";
    s.Downloaded = 1536;
    s.DownloadTotal = 3145728;
    s.Percent = 42.54;
    s.Speed = 1536.7;
    s.ETA = "4m 05s";
    InputState open;
    open.MenuOpen = true;
    open.VersionListOpen = true;
    open.MenuSelection = 1;
    // The file name, amounts and speed set above must not appear in this list. The one "Daten
    // werden geladen …" is the footer's. "Lumenfall: Tannfurth" comes twice, first as the
    // selector's value and last as the drop-down's entry.
    const auto runs = windowTexts(PaintInputs{s, open, true, false, 0});
    EXPECT_EQ(textsOf(runs), (std::vector<std::string>{
                                 "G A M E  L A U N C H E R", "SPIELVERSION", "Lumenfall: Tannfurth",
                                 "ABBRECHEN", "LUM " + launcherVersion() + "  |  Spiel wird geprüft",
                                 "Daten werden geladen …", web,
                                 "Musik einschalten", "Auf Updates prüfen",
                                 "ESC schließt dieses Menü", "Lumenfall: Tannfurth"}));
    EXPECT_TRUE(runs.back().OnTop) << "the open drop-down's entry goes over everything";
    // The music entry offers the opposite of the current setting, here off. MenuSelection counts
    // from 0, so selection 1 turns the second entry gold.
    EXPECT_EQ(find(runs, "Musik einschalten")->TextColour, colorLight);
    EXPECT_EQ(find(runs, "Auf Updates prüfen")->TextColour, colorGold);
    // The same state with the menu closed brings the panel's texts back. The file name has format
    // 0x8824, left-aligned and cut with dots when it is too long.
    open.MenuOpen = false;
    EXPECT_EQ(find(windowTexts(PaintInputs{s, open, true, false, 0}), "Lumenfall.RF2")->Format,
              0x8824u);
  }
  {
    SCOPED_TRACE("paused: the pause instead of rate and time left; the menu's download entries");
    UIState s = make(true, 3);
    s.Status = "Update wird heruntergeladen ...";
    s.Speed = 1536.7;
    s.ETA = "4m 05s";
    s.Paused = true;
    auto runs = windowTexts(PaintInputs{s, plain, true, true, 0});
    EXPECT_EQ(runs.back().Text, "Download pausiert");
    EXPECT_EQ(runs.back().Box, (Rect{32, 381, 248, 398}));
    // find() would return the footer's run, which carries the same status text and comes earlier,
    // so the search also asks for the headline's box.
    EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [](const TextRun& r) {
      return r.Text == "Update wird heruntergeladen ..." && r.Box == Rect{32, 280, 248, 311};
    })) << "the headline stays the step's";
    InputState open;
    open.MenuOpen = true;
    open.MenuSelection = menuPauseItem;
    // 20 << 20 is 20971520 bytes a second, which the menu shows as "max. 20.0 MB/s".
    const MenuFacts menu{.RateLimit = uint64_t{20} << 20, .PauseOffered = true, .Paused = true};
    const PaintInputs withMenu{s, open, true, true, 0, menu};
    runs = windowTexts(withMenu);
    ASSERT_NE(find(runs, "Download fortsetzen"), nullptr);
    EXPECT_EQ(find(runs, "Download fortsetzen")->TextColour, colorGold);
    EXPECT_EQ(find(runs, "Tempo: max. 20.0 MB/s")->TextColour, colorLight);
    EXPECT_EQ(find(runs, "Musik ausschalten")->Box, (Rect{36, 280, 244, 315}));
    // The highlight for the pause entry lies above the music entry at 280: the download entries
    // are stacked on top, so the panel grows upwards.
    EXPECT_EQ(decorationsOf(withMenu).Highlight, (Rect{26, 184, 254, 223}));
    // The grown panel is another frame than the menu of two entries.
    open.MenuTopShown = menuTop(menu);
    // The two inputs differ in nothing but the panel's top edge. If the key ignored it, the cached
    // frame of the small menu would be reused under the larger one.
    InputState plainMenu = open;
    plainMenu.MenuTopShown = menuPanelRect.Y0;
    EXPECT_NE(frameKey(frameInputsOf(s, open)), frameKey(frameInputsOf(s, plainMenu)));
  }
  {
    SCOPED_TRACE("checking: no speed line without speed, offline link while checking");
    UIState s = make(true, 2);
    s.Status = "Installation wird geprüft …";
    // Downloaded, DownloadTotal and Percent are still zero, which must print as zeros and not drop
    // the line. As it is the last run, no speed text follows it.
    const auto runs = windowTexts(PaintInputs{s, plain, true, true, 0});
    EXPECT_NE(find(runs, "Offline spielen"), nullptr);
    EXPECT_NE(find(runs, "0 B / 0 B   -   0.0 %"), nullptr);
    EXPECT_EQ(runs.back().Text, "0 B / 0 B   -   0.0 %");
  }
  {
    SCOPED_TRACE("two channels, beta followed, the next release ready: the selector shows beta, "
                 "the open drop-down both entries one below the other, the line below the links");
    UIState s = make(false, 4);
    s.ClientVersion = "2.0";
    s.Channels = {"stable", "beta"};
    s.Channel = "beta";
    s.NextReady = "2.1";
    InputState open;
    open.VersionListOpen = true;
    const auto runs = windowTexts(PaintInputs{s, open, true, true, 0});
    EXPECT_EQ(textsOf(runs), (std::vector<std::string>{
                                 "G A M E  L A U N C H E R", "SPIELVERSION", "Testkanal: beta",
                                 "SPIELEN", "Offline spielen", "Nächste Version 2.1 ist bereit",
                                 "LUM " + launcherVersion() + "  |  Spiel 2.0", credit, web,
                                 "Lumenfall: Tannfurth", "Testkanal: beta"}));
    // Both entries are reached from the end, because find() would return the selector's
    // "Testkanal: beta". They are 43 units apart (509 and 552), and the list's rectangle is two
    // such rows high: 591 - 505 = 86.
    EXPECT_EQ(runs[runs.size() - 2].Box, (Rect{37, 509, 227, 542}));
    EXPECT_EQ(runs.back().Box, (Rect{37, 552, 227, 585}));
    EXPECT_TRUE(runs.back().OnTop);
    EXPECT_EQ(find(runs, "Nächste Version 2.1 ist bereit")->Box, (Rect{25, 654, 256, 684}));
    EXPECT_EQ(decorationsOf(PaintInputs{s, open, true, true, 0}).VersionList,
              (Rect{24, 505, 240, 591}));
  }
  {
    SCOPED_TRACE("the footer shows the status of an offer and the failure over it");
    // Offer and failure are both set, then removed one at a time to walk down the order of
    // precedence: failure, status of the offer, credit line.
    UIState s = make(false, 4, true, false, true);
    s.Status = "Spielupdate verfügbar: 1.5";
    s.Error = "x";
    EXPECT_EQ(footerMessage(s), "Prüfung oder Update nicht möglich. x");
    s.Failed = false;
    EXPECT_EQ(footerMessage(s), "Spielupdate verfügbar: 1.5");
    s.GameUpdate = false;
    EXPECT_EQ(footerMessage(s), credit);
  }
}

// Button states are 0 plain, 1 hovered or focused, 2 pressed and 3 busy. Checking overrides the
// input, while a transfer leaves the button live so that it can be cancelled.
TEST(FrameKey, ButtonStateAndKeyFollowTheInputs) {
  struct Case {
    const char* Name;
    UIState State;
    InputState Input;
    int Expected;
  };
  InputState pressed;
  pressed.ButtonPressed = true;
  InputState hovered;
  // This point lies just inside the top left corner of the button's label box.
  hovered.MouseX = 30;
  hovered.MouseY = 530;
  InputState focused;
  focused.KeyboardMode = true;
  // In keyboard mode the default FocusIndex means the button; another index must leave it plain.
  InputState focusElsewhere = focused;
  focusElsewhere.FocusIndex = 2;
  const std::vector<Case> cases = {
      {"plain", make(false, 4), InputState{}, 0},
      {"hovered", make(false, 4), hovered, 1},
      {"keyboard focus", make(false, 4), focused, 1},
      {"keyboard focus elsewhere", make(false, 4), focusElsewhere, 0},
      {"pressed", make(false, 4), pressed, 2},
      {"checking is busy whatever the input", make(true, 2), pressed, 3},
      {"a transfer shows the input", make(true, 3), pressed, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(buttonState(c.State, c.Input), c.Expected);
  }
  UIState s = make(true, 3, true);
  // The key holds the percentage as whole tenths, cut off and not rounded: 42.57 gives 425, and
  // 0.05 gives 0, the same as no progress. The frame is therefore rebuilt at most once per tenth
  // of a percent.
  s.Percent = 42.57;
  InputState in;
  in.MenuOpen = true;
  in.FocusIndex = 2;
  EXPECT_EQ(frameKey(frameInputsOf(s, in)), "0/false/true/true/true/false/false/2/false/3/425");
  s.Percent = 0.05;
  UIState zero = s;
  zero.Percent = 0;
  EXPECT_EQ(frameKey(frameInputsOf(s, in)), frameKey(frameInputsOf(zero, in)));
}

// The address alone would not reveal a rebuild into the same image, so the generation counter is
// compared too. It goes up by one with each rebuild.
TEST(LauncherFrame, RebuiltOnlyWhenTheKeyChanges) {
  test::BoxFontSource fonts;
  WindowPainter painter(fonts, {});
  FrameInputs a;
  const Image* first = &painter.launcherFrame(a);
  const uint64_t generation = painter.frameGeneration();
  a.Percent = 0.05;  // the same key
  EXPECT_EQ(&painter.launcherFrame(a), first);
  EXPECT_EQ(painter.frameGeneration(), generation);
  a.MenuOpen = true;
  painter.launcherFrame(a);
  EXPECT_EQ(painter.frameGeneration(), generation + 1);
}

// A repeatable picture whose values wrap modulo 256. Going from seed 1 to seed 9 shifts the first
// three bytes by 8, 40 and 8, so every pixel differs between the two patterns. The fourth byte
// stays as the canvas made it.
Canvas pattern(int w, int h, int seed) {
  Canvas c(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = c.pixel(x, y);
      p[0] = static_cast<uint8_t>(x * 7 + y * 3 + seed);
      p[1] = static_cast<uint8_t>((x ^ y) + seed * 5);
      p[2] = static_cast<uint8_t>(x * y + seed);
    }
  }
  return c;
}

TEST(Stretcher, SamePixelsAsTheCanvasStretchWholeAndByArea) {
  // The sizes cover an unscaled copy, an even halving, slight enlargement, and axes scaled in
  // opposite directions (1920 x 400 and 977 x 1033).
  const std::vector<std::pair<int, int>> sizes = {{1296, 759}, {640, 360}, {1280, 720},
                                                  {1920, 400}, {977, 1033}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    Canvas source = pattern(1280, 720, 1);
    Canvas expected(w, h);
    expected.stretchFrom(source);
    Stretcher stretcher;
    Canvas actual(w, h);
    stretcher.stretch(source, actual);
    // Fatal on a mismatch, because the area stretch below builds on these pixels.
    ASSERT_TRUE(std::equal(expected.bytes().begin(), expected.bytes().end(), actual.bytes().begin()));

    // Change the sky of the source, stretch only that part again: as a whole stretch.
    const Canvas changed = pattern(1280, 720, 9);
    for (int y = skyRect.Y0; y < skyRect.Y1; ++y) {
      std::copy_n(changed.pixel(skyRect.X0, y), skyRect.width() * 4, source.pixel(skyRect.X0, y));
    }
    expected.stretchFrom(source);
    // Writes into the canvas that already holds the first stretch. The comparison covers the whole
    // canvas, so it catches both stale pixels at the edge of the sky and writes beyond it.
    stretcher.stretchArea(source, actual, skyRect);
    EXPECT_TRUE(std::equal(expected.bytes().begin(), expected.bytes().end(), actual.bytes().begin()));
  }
}

TEST(TextLayout, AlignmentEllipsisAndWordBreak) {
  const test::BoxFont font(10);  // 5 pixels a byte, lines 12 high
  struct Case {
    const char* Name;
    std::string Text;
    int Width, Height;
    unsigned Format;
    std::vector<TextLine> Expected;
  };
  // Expected lines give text, x and y. "abcd" is 20 wide: centred in 100 it starts at (100 - 20) /
  // 2 = 40, right-aligned at 80, and vertically at (30 - 12) / 2 = 9. With an ellipsis, 17
  // characters and three dots fill exactly 100. In the umlaut case 17 bytes would fit as well, but
  // the 17th is the first half of a two-byte "ö", so 16 remain. Halves are cut off, as in (70 -
  // 65) / 2 = 2, and an overlong word gets a negative start: (20 - 50) / 2 = -15.
  const std::vector<Case> cases = {
      {"left, centred vertically", "abcd", 100, 30, 0x824, {{"abcd", 0, 9}}},
      {"centred", "abcd", 100, 30, 0x825, {{"abcd", 40, 9}}},
      {"right", "abcd", 100, 30, 0x826, {{"abcd", 80, 9}}},
      {"too long without ellipsis stays whole (clipped when drawn)", std::string(30, 'x'), 100,
       30, 0x824, {{std::string(30, 'x'), 0, 9}}},
      {"end ellipsis: as much as fits with the dots", std::string(30, 'x'), 100, 30, 0x8824,
       {{std::string(17, 'x') + "...", 0, 9}}},
      {"end ellipsis keeps a text that fits", std::string(20, 'x'), 100, 30, 0x8825,
       {{std::string(20, 'x'), 0, 9}}},
      {"ellipsis never splits a character", "aaaaaaaaaaaaaaaaöööö", 100, 30, 0x8824,
       {{"aaaaaaaaaaaaaaaa...", 0, 9}}},
      {"word break, centred, from the top", "Launcher aktualisieren", 70, 36, 0x811,
       {{"Launcher", 15, 0}, {"aktualisieren", 2, 12}}},
      {"word break keeps words together that fit", "ab cd ef", 30, 36, 0x811,
       {{"ab cd", 2, 0}, {"ef", 10, 12}}},
      {"a word wider than the box stays whole on its line", "abcdefghij k", 20, 36, 0x811,
       {{"abcdefghij", -15, 0}, {"k", 7, 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(layoutText(c.Text, c.Width, c.Height, font, c.Format), c.Expected);
  }
}

// The texts of a paint land in their scaled rectangles: with the box font every text is
// a solid block, so a pixel inside the first character has the text's colour exactly.
TEST(PaintWindow, TextsAtTheirScaledPlacesInTheirColours) {
  struct Case {
    const char* Name;
    int Width, Height;
    UIState State;
    Rect Design;  // a text's rectangle in design units
    int Size;
    Colour Expected;
  };
  UIState offer = make(false, 4, true);
  const std::vector<Case> cases = {
      {"SPIELEN light at 1280x720", 1280, 720, make(false, 4), {83, 529, 193, 565}, 24, colorLight},
      {"UPDATE gold at 1296x759", 1296, 759, offer, {83, 529, 193, 565}, 24, colorGold},
      {"title gold at 640x360", 640, 360, make(false, 4), {16, 103, 264, 127}, 14, colorGold},
      {"SPIELVERSION at 1280x360 (fonts by the smaller scale)", 1280, 360, make(false, 4),
       {24, 434, 256, 456}, 19, colorGold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::BoxFontSource fonts;
    WindowPainter painter(fonts, launcherFontFiles());
    Canvas canvas(c.Width, c.Height);
    InputState input;
    painter.paintWindow(canvas, PaintInputs{c.State, input, true, true, 20});
    // Boxes are scaled on each axis separately, fonts by the smaller scale so that they fit both
    // ways. At 1280 x 360 that is 0.5, and size 19 becomes 9.5, cut to 9 pixels.
    const double scale = std::min(c.Width / 1280.0, c.Height / 720.0);
    const int pixels = static_cast<int>(c.Size * scale);
    EXPECT_NE(std::find(fonts.Opened.begin(), fonts.Opened.end(), pixels), fonts.Opened.end());
    // The first character's cell: left-aligned texts start at the box, centred ones later,
    // so look at the vertical middle of the box where any single-line text is.
    const Rect box{c.Width * c.Design.X0 / 1280, c.Height * c.Design.Y0 / 720,
                   c.Width * c.Design.X1 / 1280, c.Height * c.Design.Y1 / 720};
    const int midY = (box.Y0 + box.Y1) / 2;
    bool found = false;
    for (int x = box.X0; x < box.X1 && !found; ++x) {
      // Canvas bytes are in the order blue, green, red.
      const uint8_t* p = canvas.pixel(x, midY);
      found = p[0] == c.Expected.B && p[1] == c.Expected.G && p[2] == c.Expected.R;
    }
    EXPECT_TRUE(found);
    // Nothing of the text outside its box: the row above it keeps the background.
    for (int x = box.X0; x < box.X1; ++x) {
      const uint8_t* p = canvas.pixel(x, box.Y0 - 1);
      EXPECT_FALSE(p[0] == c.Expected.B && p[1] == c.Expected.G && p[2] == c.Expected.R) << x;
    }
  }
  // The title font at 640 x 360 is 7 pixels high.
  test::BoxFontSource fonts;
  WindowPainter painter(fonts, launcherFontFiles());
  // The cast holds because this painter gets its fonts from BoxFontSource.
  EXPECT_EQ(static_cast<const test::BoxFont*>(painter.font(14, faceRegular, 0.5))->pixelHeight(), 7);
}

// Opened grows with every font the source hands out, so an unchanged count means the fonts were
// reused. Half the scale needs other pixel heights, and the same number is opened again.
TEST(PaintWindow, FontsAreKeptUntilTheScaleChanges) {
  test::BoxFontSource fonts;
  WindowPainter painter(fonts, launcherFontFiles());
  UIState s = make(false, 4);
  InputState input;
  Canvas canvas(1280, 720);
  painter.paintWindow(canvas, PaintInputs{s, input, true, true, 20});
  const size_t opened = fonts.Opened.size();
  EXPECT_GT(opened, 3u);
  painter.paintWindow(canvas, PaintInputs{s, input, true, true, 20.04});
  EXPECT_EQ(fonts.Opened.size(), opened);
  Canvas half(640, 360);
  painter.paintWindow(half, PaintInputs{s, input, true, true, 20.08});
  EXPECT_EQ(fonts.Opened.size(), 2 * opened);
  // The semibold label face has its own file.
  EXPECT_NE(launcherFontFiles().at(std::string(faceSemibold)).data(),
            launcherFontFiles().at(std::string(faceRegular)).data());
}

// A tick repaints only the sky's part of the window, and the result is exactly what a
// whole paint of that moment gives, also while fireworks burst.
TEST(PaintWindow, ATickPaintsOnlyTheSkyWithTheSamePixels) {
  // Quiet sky, during a show, from a show's sparks to a quiet sky that must be clean, and a
  // second of ticks in a row through bursts (each erasing only the last tick's sparks).
  std::vector<double> chain;
  // 26 moments from 6.5 to 7.5: one whole paint, then 25 ticks.
  for (int k = 0; k <= 25; ++k) chain.push_back(6.5 + 0.04 * k);
  for (const std::vector<double>& times : std::vector<std::vector<double>>{
           {19.96, 20.0}, {7.36, 7.4}, {9.86, 9.9}, {9.9, 13.5}, chain}) {
    SCOPED_TRACE(times.back());
    UIState s = make(false, 4);
    s.ClientVersion = "1.4.2";
    InputState input;
    test::BoxFontSource fontsA, fontsB;
    WindowPainter ticking(fontsA, launcherFontFiles());
    // This painter has no earlier paint to build on, so its single call paints everything and
    // serves as the reference for the ticking one.
    WindowPainter fresh(fontsB, launcherFontFiles());
    Canvas a(1296, 759), b(1296, 759);
    // The returned rectangle is the part that was repainted. The first paint has to cover the
    // whole canvas.
    const Rect whole = ticking.paintWindow(a, PaintInputs{s, input, true, true, times.front()});
    EXPECT_EQ(whole, (Rect{0, 0, 1296, 759}));
    for (size_t k = 1; k < times.size(); ++k) {
      // Each tick must go into the same canvas as the paint before it, since everything outside
      // the returned part is kept from there.
      const Rect tick = ticking.paintWindow(a, PaintInputs{s, input, true, true, times[k]});
      EXPECT_LT(tick.width() * tick.height(), 1296 * 759 / 4);
    }
    const double t = times.back();
    fresh.paintWindow(b, PaintInputs{s, input, true, true, t});
    EXPECT_TRUE(std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin()));
    // A status change in between paints everything again.
    s.ClientVersion = "1.4.3";
    // The time moves on by just one tick, so it is the changed version text that forces the whole
    // paint.
    EXPECT_EQ(ticking.paintWindow(a, PaintInputs{s, input, true, true, t + 0.04}), whole);
  }
}

// The open menu covers the progress panel whole: during a download, with the pointer on
// the entry over the progress track, the menu's part of the painted window is exactly
// what the same menu shows when nothing runs (no track or fill shining through the
// panel, no second bottom edge of the larger progress panel below the menu's).
TEST(PaintWindow, TheOpenMenuCoversTheProgressPanelWhole) {
  UIState download = make(true, 3, true);
  download.Status = "Daten werden geladen …";
  download.Percent = 64;
  download.Downloaded = 4 << 20;
  download.DownloadTotal = 6 << 20;
  // Offers the same game update as the download state and is painted at the same time, so the two
  // pictures differ through the running download.
  const UIState idle = make(false, 4, true);
  InputState menu;
  menu.MenuOpen = true;
  menu.MenuSelection = 1;
  menu.MouseX = 140;  // on "Auf Updates prüfen", over the track
  menu.MouseY = 350;
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1280, 720}, {1296, 759}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    test::BoxFontSource fonts;
    WindowPainter painter(fonts, launcherFontFiles());
    Canvas during(w, h), quiet(w, h);
    painter.paintWindow(during, PaintInputs{download, menu, true, true, 20});
    painter.paintWindow(quiet, PaintInputs{idle, menu, true, true, 20});
    // The progress panel reaches lower than the menu's: all of it, a pixel round it.
    const Rect covered{w * 15 / 1280, h * 269 / 720, w * 265 / 1280, h * 412 / 720};
    int differing = 0;
    for (int y = covered.Y0; y < covered.Y1; ++y) {
      // Adds one for each row with any difference, so the total counts rows, not pixels.
      differing += std::memcmp(during.pixel(covered.X0, y), quiet.pixel(covered.X0, y),
                               static_cast<size_t>(covered.width()) * 4) != 0;
    }
    EXPECT_EQ(differing, 0) << "rows of the menu differ while a download runs";
  }
}

// A window without client area, such as a minimised one, has to return an empty rectangle before
// any font is opened, as its scale would be zero.
TEST(PaintWindow, EmptyClientAreaPaintsNothing) {
  test::BoxFontSource fonts;
  WindowPainter painter(fonts, launcherFontFiles());
  Canvas empty(0, 0);
  UIState s;
  InputState input;
  EXPECT_TRUE(painter.paintWindow(empty, PaintInputs{s, input, true, true, 1}).empty());
  EXPECT_TRUE(fonts.Opened.empty());
}

}  // namespace
}  // namespace lum::ui
