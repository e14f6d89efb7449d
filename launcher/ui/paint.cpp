/*
 * Turns a status snapshot and the input state into window pixels and reports which rectangle
 * changed. The state is first reduced to a frame key and a list of text runs, both cheap to
 * compare with those of the last paint. paintWindow then moves pixels through three stages: the
 * cached frame, a 1280 by 720 buffer where the fireworks are drawn, and a stretched copy at client
 * size, from which the canvas is refreshed before birds, art and texts go on top. Generation
 * numbers tell each stage whether its copy of the frame is stale, so the stages have to run in
 * that order.
 */
#include "launcher/ui/paint.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "launcher/base/settings.h"
#include "launcher/ui/art.h"
#include "launcher/ui/sky.h"

namespace lum::ui {

namespace {

using namespace text_format;

constexpr unsigned kLeft = 0x824;          // left, vertically centred, single line
constexpr unsigned kCentred = 0x825;       // the same, centred
constexpr unsigned kRight = 0x826;         // the same, right-aligned
constexpr unsigned kWrapped = 0x811;       // centred with word break
// The two ellipsis formats are kLeft and kCentred with bit 0x8000 added.
constexpr unsigned kLeftEllipsis = 0x8824;
constexpr unsigned kCentredEllipsis = 0x8825;

// Set during static initialisation. The steady clock keeps the animations from jumping when the
// system time is changed.
const auto programStart = std::chrono::steady_clock::now();

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

double secondsSinceStart() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - programStart).count();
}

std::string formatBytes(int64_t n) {
  if (n < 0) n = 0;
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024);
  // Tested ahead of the MB line, which serves as the fallback for the range between the two.
  if (n >= 1073741824) return fmt::format("{:.2f} GB", static_cast<double>(n) / 1073741824);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576);
}

int buttonState(const UIState& s, const InputState& in) {
  // The order of the tests is the priority. A run in phase 3 or later falls through to the pressed
  // and hover tests, because the button then reads "ABBRECHEN" and can be used.
  if (s.Running && s.Phase < 3) return 3;
  if (in.ButtonPressed) return 2;
  if ((in.KeyboardMode && in.FocusIndex == 0) || contains(actionRect, in.MouseX, in.MouseY)) {
    return 1;
  }
  return 0;
}

// Picks just the fields the background depends on. Texts, byte counts and speed stay out, so their
// changes repaint the window without composing a new frame.
FrameInputs frameInputsOf(const UIState& s, const InputState& in) {
  FrameInputs f;
  f.ButtonState = buttonState(s, in);
  f.VersionListOpen = in.VersionListOpen;
  f.MenuOpen = in.MenuOpen;
  f.Running = s.Running;
  f.GameUpdate = s.GameUpdate;
  f.LauncherUpdate = s.LauncherUpdate;
  f.Failed = s.Failed;
  f.FocusIndex = in.FocusIndex;
  f.KeyboardMode = in.KeyboardMode;
  f.Phase = s.Phase;
  f.Percent = s.Percent;
  return f;
}

// Whatever changes the frame's look has to be part of this key, or launcherFrame would keep
// handing out the old picture. The percentage is cut to tenths to limit rebuilding during a
// download: 42.37 and 42.39 both give 423 and share a frame.
std::string frameKey(const FrameInputs& in) {
  return fmt::format("{}/{}/{}/{}/{}/{}/{}/{}/{}/{}/{}", in.ButtonState,
                     boolText(in.VersionListOpen), boolText(in.MenuOpen), boolText(in.Running),
                     boolText(in.GameUpdate), boolText(in.LauncherUpdate), boolText(in.Failed),
                     in.FocusIndex, boolText(in.KeyboardMode), in.Phase,
                     static_cast<long long>(std::trunc(10 * in.Percent)));
}

ActionLabel actionLabel(const UIState& s) {
  ActionLabel label;
  TextRun& run = label.Run;
  run.Face = faceSemibold;
  run.Box = Rect{30, 529, 194, 565};
  run.Size = 20;
  run.Format = kCentred;
  // The first matching case wins: a run hides any offer, and a launcher update comes before a game
  // update. A failure shows its retry label just when nothing is offered.
  if (s.Running) {
    run.Text = s.Phase < 3 ? "PRÜFUNG LÄUFT" : "ABBRECHEN";
  } else if (s.LauncherUpdate) {
    run.Text = "Launcher aktualisieren";
  } else if (s.GameUpdate) {
    run.Text = "UPDATE";
  } else if (s.Failed) {
    run.Text = "Erneut versuchen";
  } else {
    run.Text = "SPIELEN";
  }
  // Does not look at Running, so the label stays gold during a run while an update is still
  // flagged, although the symbol is gone.
  const bool offer = s.GameUpdate || s.LauncherUpdate;
  if (run.Text == "SPIELEN") {
    label.Symbol = "play";
  } else if (!s.Running && offer) {
    label.Symbol = "update";
  }
  if (!label.Symbol.empty()) {
    // The symbol takes x 47 to 73, so the text starts to its right and is left-aligned instead of
    // centred.
    run.Box = Rect{83, 529, 193, 565};
    run.Size = 24;
    run.Format = kLeft;
  }
  // size() counts bytes, not letters. "Erneut versuchen" has exactly 16 and keeps size 20, while
  // "Launcher aktualisieren" has 22 and is set small and wrapped. This comes after the symbol's
  // layout because it must override the size and format chosen there.
  if (run.Text.size() > 16) {
    run.Size = 14;
    run.Format = kWrapped;
  }
  run.TextColour = offer ? colorGold : colorLight;
  return label;
}

std::string footerStatus(const UIState& s) {
  return "LUM " + launcherVersion() + "  |  Spiel " +
         (s.ClientVersion.empty() ? std::string("wird geprüft") : s.ClientVersion);
}

std::string footerMessage(const UIState& s) {
  std::string message;
  // Later assignments win: an error replaces the status, and the credit line fills in whenever the
  // result is still empty, even during a run without a status.
  if (s.Running || s.GameUpdate || s.LauncherUpdate) message = s.Status;
  if (s.Failed) message = "Prüfung oder Update nicht möglich. " + s.Error;
  if (message.empty()) message = creditLine();
  return message;
}

// The result is also compared with the last paint's list in paintWindow, so any difference in
// wording, place or colour leads to a whole repaint.
std::vector<TextRun> windowTexts(const PaintInputs& p) {
  const UIState& s = p.State;
  const InputState& in = p.Input;
  std::vector<TextRun> t;
  auto add = [&](std::string text, Rect box, int size, Colour colour, unsigned format) {
    t.push_back(TextRun{std::move(text), box, size, faceRegular, colour, format});
  };
  add("G A M E  L A U N C H E R", {16, 103, 264, 127}, 14, colorGold, kCentred);
  add("SPIELVERSION", {24, 434, 256, 456}, 19, colorGold, kLeft);
  const auto& versions = gameVersions();
  // A negative selection counts as the first entry. An index past the end shows an empty text
  // instead of reading outside the list.
  const size_t selected = static_cast<size_t>(std::max(0, in.SelectedVersion));
  add(selected < versions.size() ? versions[selected] : std::string(), {37, 464, 212, 498}, 13,
      colorLight, kLeft);
  t.push_back(actionLabel(s).Run);
  // The offline link disappears once a run reaches phase 3.
  if (p.LocalPlayable && (!s.Running || s.Phase < 3)) {
    add("Offline spielen", offlineLinkRect, 16, colorGold, kLeft);
  }
  if (s.Failed) add("Erneut versuchen", retryLinkRect, 15, colorGold, kLeft);
  add(footerStatus(s), {24, 692, 414, 718}, 13, colorLight, kLeftEllipsis);
  add(footerMessage(s), {430, 692, 980, 718}, 13, colorLight, kCentredEllipsis);
  add(webAddress(), {1000, 692, 1256, 718}, 13, colorLight, kRight);
  if (in.VersionListOpen) add(versions.front(), {37, 509, 227, 542}, 13, colorGold, kLeft);
  if (in.MenuOpen) {
    add(p.MusicEnabled ? "Musik ausschalten" : "Musik einschalten", {36, 280, 244, 315}, 18,
        in.MenuSelection == 0 ? colorGold : colorLight, kLeft);
    add("Auf Updates prüfen", {36, 320, 244, 355}, 18,
        in.MenuSelection == 1 ? colorGold : colorLight, kLeft);
    add("ESC schließt dieses Menü", {36, 360, 244, 390}, 13, colorGold, kLeft);
  }
  if (s.Running && s.Phase > 1) {
    add(s.Status, {32, 280, 248, 311}, 16, colorGold, kLeft);
    add(s.CurrentFile, {32, 315, 248, 339}, 13, colorLight, kLeftEllipsis);
    add(fmt::format("{} / {}   -   {:.1f} %", formatBytes(s.Downloaded),
                    formatBytes(s.DownloadTotal), s.Percent),
        {32, 365, 248, 388}, 12, colorLight, kLeft);
    // Without a measured speed the whole line is left out, the remaining time included.
    if (s.Speed > 0) {
      add(fmt::format("{}/s   {}", formatBytes(static_cast<int64_t>(s.Speed)), s.ETA),
          {32, 390, 248, 408}, 12, colorLight, kLeft);
    }
  }
  return t;
}

WindowPainter::WindowPainter(platform::FontSource& fonts,
                             std::map<std::string, std::span<const unsigned char>> fontFiles)
    : fonts_(fonts), fontFiles_(std::move(fontFiles)) {}

// Returns a reference to the one stored frame, so a later call with another key replaces the
// picture behind it. The first call raises the generation from 0 to 1, which makes the counters in
// paintWindow, starting at 0, see a new frame.
const Image& WindowPainter::launcherFrame(const FrameInputs& in) {
  std::string key = frameKey(in);
  if (!haveFrame_ || key != frameKey_) {
    frame_ = composeBackgroundFrame(in);
    frameKey_ = std::move(key);
    haveFrame_ = true;
    ++frameGeneration_;
  }
  return frame_;
}

// The pointer belongs to the cache and dies at the next call with a different scale.
const platform::Font* WindowPainter::font(int size, const char* face, double scale) {
  if (scale != fontScale_) {
    // Masks are keyed by font address: they go with the fonts.
    masks_.clear();
    fontCache_.clear();
    fontScale_ = scale;
  }
  const std::string key = fmt::format("{}/{}/{:f}", size, face, scale);
  auto it = fontCache_.find(key);
  if (it == fontCache_.end()) {
    std::unique_ptr<platform::Font> opened;
    auto file = fontFiles_.find(face);
    if (file != fontFiles_.end()) {
      // The pixel size is cut, not rounded: size 13 at scale 1.5 is 19.5 and opens at 19.
      Result<std::unique_ptr<platform::Font>> f =
          fonts_.openFont(file->second, static_cast<int>(std::trunc(size * scale)));
      if (f) opened = std::move(*f);
    }
    // A font that does not open is remembered as missing, not retried on every paint.
    it = fontCache_.emplace(key, std::move(opened)).first;
  }
  return it->second.get();
}

namespace {

// Multiplies before dividing, since integer division first would lose the fraction. At 1920 by
// 1080, x 30 becomes 45 and y 529 becomes 793 (793.5 truncated).
Rect scaledBox(const Rect& design, int w, int h) {
  return Rect{w * design.X0 / 1280, h * design.Y0 / 720, w * design.X1 / 1280,
              h * design.Y1 / 720};
}

// The client rectangle of a piece of art placed at the design target.
Rect artBox(int w, int h, int x0, int y0, int x1, int y1) {
  return scaledBox(Rect{x0, y0, x1, y1}, w, h);
}

bool overlaps(const Rect& a, const Rect& b) { return !intersect(a, b).empty(); }

// Empty inputs are skipped, because a default rectangle at the origin would otherwise pull the
// union up to the window's corner.
Rect unite(const Rect& a, const Rect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return Rect{std::min(a.X0, b.X0), std::min(a.Y0, b.Y0), std::max(a.X1, b.X1),
              std::max(a.Y1, b.Y1)};
}

// The client pixels the four birds of time t cover, with a pixel to spare on every side.
Rect birdBox(int w, int h, double t) {
  // Starts inside out so that the first point sets all four sides.
  Rect box{1 << 30, 1 << 30, -(1 << 30), -(1 << 30)};
  for (int i = 0; i < 4; ++i) {
    for (const Point& p : launcherBirdPoints(i, t)) {
      // The same integer scaling as in paintLauncherBirds, so the box matches the polygons drawn.
      // A point at x 100 gives 99 to 102 with the right end excluded: its own pixel and one on
      // either side.
      const int x = w * p.X / 1280, y = h * p.Y / 720;
      box = Rect{std::min(box.X0, x - 1), std::min(box.Y0, y - 1), std::max(box.X1, x + 2),
                 std::max(box.Y1, y + 2)};
    }
  }
  return intersect(box, Rect{0, 0, w, h});
}

}  // namespace

void WindowPainter::uiText(Canvas& canvas, const TextRun& run, Rect clip) {
  const int w = canvas.width(), h = canvas.height();
  // Letters scale by the smaller axis ratio although the box stretches on both axes. At 1920 by
  // 720 the box is 1.5 times as wide, but the font keeps scale 1 and its proportions.
  const double scale = std::min(static_cast<double>(w) / 1280, static_cast<double>(h) / 720);
  const platform::Font* f = font(run.Size, run.Face, scale);
  if (f == nullptr) return;
  drawText(canvas, run.Text, scaledBox(run.Box, w, h), *f, masks_, run.TextColour,
           run.Format | NoPrefix, clip);
}

void WindowPainter::paintOverlay(Canvas& canvas, const std::vector<TextRun>& texts,
                                 const std::string& symbol, Rect clip) {
  const int w = canvas.width(), h = canvas.height();
  const bool whole = clip == Rect{0, 0, w, h};
  if (whole || overlaps(clip, artBox(w, h, 16, 35, 264, 101))) {
    paintNativeArt(canvas, w, h, "logo", Rect{0, 0, 2172, 576}, 16, 35, 264, 101);
  }
  for (const TextRun& run : texts) {
    // Within the list from windowTexts the semibold face marks the action label alone. A second
    // semibold run would draw the symbol twice.
    if (run.Face == faceSemibold && !symbol.empty() &&
        (whole || overlaps(clip, artBox(w, h, 47, 533, 73, 561)))) {
      // The symbol goes right before the label, in the table's order.
      if (symbol == "play") {
        paintNativeArt(canvas, w, h, "play", alphaContent(art("play")), 47, 533, 73, 561);
      } else {
        paintNativeArt(canvas, w, h, "update", updateSymbolRect(), 47, 533, 73, 561);
      }
    }
    if (whole || overlaps(clip, scaledBox(run.Box, w, h))) uiText(canvas, run, clip);
  }
}

// Has to follow every full stretch, so that changedSky compares with the sky that stretched_
// really holds.
void WindowPainter::rememberSky() {
  const size_t row = static_cast<size_t>(skyRect.width()) * 4;
  stretchedSky_.resize(row * skyRect.height());
  for (int y = skyRect.Y0; y < skyRect.Y1; ++y) {
    std::memcpy(stretchedSky_.data() + (y - skyRect.Y0) * row, frameBuffer_.pixel(skyRect.X0, y), row);
  }
}

// Comparing also updates the remembered sky, so the caller must stretch the returned area at once;
// a second call would report no change.
Rect WindowPainter::changedSky() {
  const size_t row = static_cast<size_t>(skyRect.width()) * 4;
  Rect changed{skyRect.X1, skyRect.Y1, skyRect.X0, skyRect.Y0};
  for (int y = skyRect.Y0; y < skyRect.Y1; ++y) {
    uint8_t* last = stretchedSky_.data() + (y - skyRect.Y0) * row;
    const uint8_t* now = frameBuffer_.pixel(skyRect.X0, y);
    if (std::memcmp(last, now, row) == 0) continue;
    size_t first = 0, end = row;
    while (first < row && last[first] == now[first]) ++first;
    while (end > first && last[end - 1] == now[end - 1]) --end;
    // Converts byte offsets to whole pixels, rounding the start down and the end up. If bytes 6 to
    // 9 differ, first is 6 and end is 10, giving pixels 1 up to but not including 3.
    changed.X0 = std::min(changed.X0, skyRect.X0 + static_cast<int>(first / 4));
    changed.X1 = std::max(changed.X1, skyRect.X0 + static_cast<int>((end + 3) / 4));
    changed.Y0 = std::min(changed.Y0, y);
    changed.Y1 = std::max(changed.Y1, y + 1);
    std::memcpy(last + first, now + first, end - first);
  }
  // With no differing row the rectangle is still inside out, so a plain empty one is returned.
  return changed.empty() ? Rect{} : changed;
}

Rect WindowPainter::paintWindow(Canvas& canvas, const PaintInputs& in) {
  const int w = canvas.width(), h = canvas.height();
  if (w < 1 || h < 1) return Rect{};

  const Image& frame = launcherFrame(frameInputsOf(in.State, in.Input));
  if (frameGeneration_ != copiedGeneration_) {
    for (int y = 0; y < 720; ++y) {
      const uint8_t* s = frame.pixel(0, y);
      uint8_t* d = frameBuffer_.pixel(0, y);
      for (int x = 0; x < 1280; ++x, s += 4, d += 4) {
        // Swaps the frame's RGBA order to the canvas's BGRA and makes each pixel opaque.
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 255;
      }
    }
    copiedGeneration_ = frameGeneration_;
  }

  // Restores the sky from the frame before drawing new sparks, so it must run after the copy above
  // and before the buffer is compared or stretched.
  paintLauncherFireworks(frameBuffer_, frame, in.Seconds);

  // Outside the sky, the stretched buffer changes only with the frame or the size.
  Rect changed{};
  if (stretched_.width() != w || stretched_.height() != h ||
      stretchedGeneration_ != frameGeneration_) {
    if (stretched_.width() != w || stretched_.height() != h) stretched_ = Canvas(w, h);
    // After a full stretch `changed` stays empty. Nothing is lost, as the new size or generation
    // also makes onlyTimePassed false below.
    stretcher_.stretch(frameBuffer_, stretched_);
    stretchedGeneration_ = frameGeneration_;
    rememberSky();
  } else {
    // Only the sparks of the last and of this paint differ; a quiet sky none at all.
    changed = changedSky();
    if (!changed.empty()) stretcher_.stretchArea(frameBuffer_, stretched_, changed);
  }

  std::vector<TextRun> texts = windowTexts(in);
  const std::string symbol = actionLabel(in.State).Symbol;
  // The canvas is recognised by address, so partial painting relies on the caller leaving its
  // pixels as the last paint left them.
  const bool onlyTimePassed = lastCanvas_ == &canvas && lastWidth_ == w && lastHeight_ == h &&
                              lastGeneration_ == frameGeneration_ && lastTexts_ == texts &&
                              lastSymbol_ == symbol;
  // The birds and the fireworks stay inside the sky: only the sparks that changed and
  // where the birds were and are now need painting again.
  const Rect birds = birdBox(w, h, in.Seconds);
  Rect area{0, 0, w, h};
  if (onlyTimePassed) {
    // The smoothing filter spreads a changed pixel over its neighbours, hence reach() rather than
    // plain scaling. The old bird box is included so that the birds are wiped from where they
    // were.
    area = unite(unite(changed.empty() ? Rect{} : stretcher_.reach(1280, 720, w, h, changed),
                       birds),
                 lastBirds_);
  }
  // Art is blended whole: should the sky's part ever reach it, paint everything.
  if (overlaps(area, artBox(w, h, 16, 35, 264, 101)) || overlaps(area, artBox(w, h, 47, 533, 73, 561))) {
    // In a partial paint the pixels under the art would not all be restored first, and blending it
    // again would thicken its translucent edges.
    area = Rect{0, 0, w, h};
  }
  for (int y = area.Y0; y < area.Y1; ++y) {
    // Puts back the bare stretched frame, erasing old birds and texts inside the area before they
    // are drawn anew.
    std::memcpy(canvas.pixel(area.X0, y), stretched_.pixel(area.X0, y),
                static_cast<size_t>(area.width()) * 4);
  }
  // Takes no clip, which works because the area contains the birds' current box. Drawn before the
  // overlay, the birds pass behind logo and texts.
  paintLauncherBirds(canvas, w, h, in.Seconds);
  paintOverlay(canvas, texts, symbol, area);

  lastCanvas_ = &canvas;
  lastWidth_ = w;
  lastHeight_ = h;
  lastGeneration_ = frameGeneration_;
  // Moves the list away, so this has to come after paintOverlay has used it.
  lastTexts_ = std::move(texts);
  lastSymbol_ = symbol;
  lastBirds_ = birds;
  return area;
}

}  // namespace lum::ui
