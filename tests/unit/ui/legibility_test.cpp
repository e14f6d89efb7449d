// Every text of the window as a reader sees it, painted with the launcher's own fonts in
// every state of the action button and at the window's smallest, usual and a wide client
// size: each fits its box whole, and each stands out from what lies behind it with the
// contrast of WCAG 2.1 AA, measured from the painted pixels (3:1 for the large labels of
// the action button, 4.5:1 for everything else).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "launcher/ui/main_window.h"
#include "launcher/ui/paint.h"
#include "platform/sdl/sdl.h"
#include "tests/support/text_contrast.h"

namespace lum::ui {
namespace {

UIState state(const char* status, void (*set)(UIState&)) {
  UIState s;
  s.Status = status;
  s.ClientVersion = "2.4.0";
  set(s);
  return s;
}

// The launcher's fonts with their metrics but no ink: the same paint without its texts,
// which is what lies behind each of them.
class InvisibleFont final : public platform::Font {
 public:
  explicit InvisibleFont(std::unique_ptr<platform::Font> real) : real_(std::move(real)) {}
  int lineHeight() const override { return real_->lineHeight(); }
  int measure(std::string_view text) const override { return real_->measure(text); }
  platform::TextMask render(std::string_view text) const override {
    platform::TextMask mask = real_->render(text);
    std::fill(mask.Coverage.begin(), mask.Coverage.end(), uint8_t{0});
    return mask;
  }

 private:
  std::unique_ptr<platform::Font> real_;
};

class InvisibleFontSource final : public platform::FontSource {
 public:
  Result<std::unique_ptr<platform::Font>> openFont(std::span<const unsigned char> file,
                                                   int pixelHeight) override {
    LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::Font> real,
                         platform::sdlFontSource().openFont(file, pixelHeight));
    return std::unique_ptr<platform::Font>(std::make_unique<InvisibleFont>(std::move(real)));
  }
};

struct Look {
  const char* Name;
  UIState State;
};

std::vector<Look> looks() {
  return {
      {"ready", state("Spielbereit", [](UIState& s) { s.Ready = true; })},
      {"game update offered",
       state("Spielupdate verfügbar: 2.4.1", [](UIState& s) { s.GameUpdate = true; })},
      {"launcher update offered", state("Launcher-Update verfügbar: 1.0.14", [](UIState& s) {
         s.LauncherUpdate = true;
         s.GameUpdate = true;
       })},
      {"checking", state("Manifest wird geladen …", [](UIState& s) {
         s.Running = true;
         s.Phase = phase::Comparing;
         s.Percent = 3;
       })},
      {"checking during an offer", state("Installation wird geprüft …", [](UIState& s) {
         s.Running = true;
         s.Phase = phase::Preparing;
         s.GameUpdate = true;
       })},
      {"downloading", state("Update wird heruntergeladen …", [](UIState& s) {
         s.Running = true;
         s.Phase = phase::Transferring;
         s.GameUpdate = true;
         s.CurrentFile = "textures/very-long-folder-name/texture-0003.bin";
         s.Percent = 42.5;
         s.Downloaded = 2700000;
         s.DownloadTotal = 6300000;
         s.Speed = 2.1e6;
         s.ETA = "2 s";
       })},
      {"failed after a self-update", state("Aktualisierung fehlgeschlagen", [](UIState& s) {
         s.Failed = true;
         s.ClientVersion.clear();
         s.Error =
             "Launcher-Selbstupdate: LUM.exe wurde während des Updates geändert; Austausch "
             "abgebrochen";
       })},
      // The Windows wording (launcher/status/installation_lock.cpp), the longer one.
      {"failed in a folder the player cannot write",
       state("Aktualisierung fehlgeschlagen", [](UIState& s) {
         s.Failed = true;
         s.Error =
             "Kein Schreibrecht im Spielordner C:\\Program Files (x86)\\Lumenfall. Lumenfall mit "
             "dem Setup „Nur für mich“ installieren oder das Setup mit „Für alle Benutzer "
             "dieses Computers“ ausführen.";
       })},
  };
}

// The pointer and keyboard over the action button: normal, under the mouse, pressed, and
// with the keyboard focus.
struct Pointer {
  const char* Name;
  InputState Input;
};

std::vector<Pointer> pointers() {
  InputState away;
  away.MouseX = 900;
  away.MouseY = 600;
  InputState hover = away;
  hover.MouseX = 100;
  hover.MouseY = 547;
  InputState pressed = hover;
  pressed.ButtonPressed = true;
  InputState focus = away;
  focus.KeyboardMode = true;
  InputState menu = away;
  menu.MenuOpen = true;
  menu.MenuSelection = 1;
  InputState list = away;
  list.VersionListOpen = true;
  return {{"normal", away},       {"hover", hover},        {"pressed", pressed},
          {"keyboard focus", focus}, {"menu open", menu}, {"drop-down open", list}};
}

TEST(Legibility, EveryTextFitsAndStandsOutInEveryState) {
  const std::vector<std::pair<int, int>> sizes = {
      {kMinimumClientWidth, kMinimumClientHeight}, {1280, 720}, {1872, 1032}};
  InvisibleFontSource invisible;
  std::vector<std::string> problems;
  for (const auto& [w, h] : sizes) {
    for (const Look& look : looks()) {
      for (const Pointer& pointer : pointers()) {
        const std::string where =
            fmt::format("{}, {}, {}x{}", look.Name, pointer.Name, w, h);
        InputState input = pointer.Input;
        input.OfflineLinkShown = true;
        const PaintInputs in{look.State, input, true, true, 20.0};
        WindowPainter painter(platform::sdlFontSource(), launcherFontFiles());
        WindowPainter bare(invisible, launcherFontFiles());
        Canvas canvas(w, h), bareCanvas(w, h);
        painter.paintWindow(canvas, in);
        bare.paintWindow(bareCanvas, in);
        const Image shot = test::imageOf(canvas), behind = test::imageOf(bareCanvas);
        for (const TextRun& run : windowTexts(in)) {
          if (run.Text.empty()) continue;
          const PlacedText placed = painter.placeText(run, w, h);
          ASSERT_NE(placed.Font, nullptr) << run.Text;
          int height = 0;
          for (const TextLine& line : placed.Lines) {
            if (line.X < 0 || line.X + placed.Font->measure(line.Text) > placed.Box.width()) {
              problems.push_back(fmt::format("{}: \"{}\" wider than its box", where, line.Text));
            }
            height += placed.Font->lineHeight();
          }
          if (!(run.Format & text_format::SingleLine) && height > placed.Box.height()) {
            problems.push_back(fmt::format("{}: \"{}\" taller than its box", where, run.Text));
          }
          // The drop-down covers the action button: nothing of its label needs reading.
          if (input.VersionListOpen && !run.OnTop && !intersect(run.Box, versionListRect).empty()) {
            continue;
          }
          const bool large =
              std::string_view(run.Face) == faceSemibold && placed.Lines.size() == 1;
          const double least = large ? 3.0 : 4.5;
          const test::TextContrast c =
              test::textContrastOver(shot, behind, placed.Box, run.TextColour);
          if (c.Ink == 0 || c.Ratio < least) {
            problems.push_back(fmt::format("{}: \"{}\" contrast {:.2f} < {} ({} pixels)", where,
                                           run.Text, c.Ratio, least, c.Ink));
          }
        }
      }
    }
  }
  EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
}

}  // namespace
}  // namespace lum::ui
