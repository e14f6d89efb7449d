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

// Single lines centred vertically, left-aligned unless said otherwise; the prefix
// character is never special.
constexpr unsigned kLeft = NoPrefix | SingleLine | VCenter;
constexpr unsigned kCentred = kLeft | Center;
constexpr unsigned kRight = kLeft | Right;
constexpr unsigned kWrapped = NoPrefix | WordBreak | Center;
constexpr unsigned kWrappedLeft = NoPrefix | WordBreak | EndEllipsis;
constexpr unsigned kLeftEllipsis = kLeft | EndEllipsis;
constexpr unsigned kCentredEllipsis = kCentred | EndEllipsis;

// Rows of the progress panel below its track, clear of the panel's bottom frame.
constexpr Rect kTransferRow{32, 364, 248, 381};
constexpr Rect kSpeedRow{32, 381, 248, 398};
// The failure's cause, word-wrapped in the panel the progress uses while a run goes.
constexpr Rect kPanelTitleRow{32, 280, 248, 311};
constexpr Rect kFailureCause{32, 315, 248, 399};

// A text that does not fit its box is set smaller, but not below this share of its size.
constexpr int kShrinkNumerator = 2, kShrinkDenominator = 3;

// Set during static initialisation. The steady clock keeps the animations from jumping when the
// system time is changed.
const auto programStart = std::chrono::steady_clock::now();

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

double fireworksMoment(double seconds) {
  return std::floor(seconds / kFireworksStep) * kFireworksStep;
}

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
  if (checking(s.Running, s.Phase)) return 3;
  if (in.ButtonPressed) return 2;
  if ((in.KeyboardMode && in.FocusIndex == 0) || contains(actionRect, in.MouseX, in.MouseY)) {
    return 1;
  }
  return 0;
}

FrameInputs frameInputsOf(const UIState& s, const InputState& in) {
  FrameInputs f;
  f.ButtonState = buttonState(s, in);
  f.VersionListOpen = in.VersionListOpen;
  f.VersionEntries = static_cast<int>(versionEntries(s).size());
  f.MenuOpen = in.MenuOpen;
  f.Running = s.Running;
  f.GameUpdate = s.GameUpdate;
  f.LauncherUpdate = s.LauncherUpdate;
  f.Failed = s.Failed;
  f.FocusIndex = in.FocusIndex;
  f.KeyboardMode = in.KeyboardMode;
  f.Phase = s.Phase;
  f.Percent = s.Percent;
  f.MenuTop = in.MenuTopShown;
  return f;
}

std::string frameKey(const FrameInputs& in) {
  std::string key = fmt::format(
      "{}/{}/{}/{}/{}/{}/{}/{}/{}/{}/{}", in.ButtonState, boolText(in.VersionListOpen),
      boolText(in.MenuOpen), boolText(in.Running), boolText(in.GameUpdate),
      boolText(in.LauncherUpdate), boolText(in.Failed), in.FocusIndex, boolText(in.KeyboardMode),
      in.Phase, static_cast<long long>(std::trunc(10 * in.Percent)));
  // The open menu's panel grows with the download's entries.
  if (in.MenuOpen && in.MenuTop != menuPanelRect.Y0) key += fmt::format("/{}", in.MenuTop);
  // A drop-down of several channels is taller: the key of the one entry stays as it was.
  if (in.VersionEntries > 1) key += fmt::format("/{}", in.VersionEntries);
  return key;
}

ActionLabel actionLabel(const UIState& s) {
  ActionLabel label;
  TextRun& run = label.Run;
  run.Face = faceSemibold;
  run.Box = Rect{30, 529, 194, 565};
  run.Size = 20;
  run.Format = kCentred;
  if (s.Running) {
    run.Text = checking(s.Running, s.Phase) ? "PRÜFUNG LÄUFT" : "ABBRECHEN";
  } else if (s.LauncherUpdate) {
    run.Text = "Launcher aktualisieren";
  } else if (s.GameUpdate) {
    run.Text = "UPDATE";
  } else if (s.Failed) {
    run.Text = "Erneut versuchen";
  } else {
    run.Text = "SPIELEN";
  }
  const bool offer = s.GameUpdate || s.LauncherUpdate;
  if (run.Text == "SPIELEN") {
    label.Symbol = "play";
  } else if (!s.Running && offer) {
    label.Symbol = "update";
  }
  if (!label.Symbol.empty()) {
    run.Box = Rect{83, 529, 193, 565};
    run.Size = 24;
    run.Format = kLeft;
  }
  if (run.Text.size() > 16) {
    run.Size = 14;
    run.Format = kWrapped;
  }
  run.TextColour = offer ? colorGold : colorLight;
  return label;
}

std::string footerStatus(const UIState& s) {
  // Every check reads the installed version first; without one no check has run yet, and
  // "wird geprüft" holds only while one does.
  std::string version = s.ClientVersion;
  if (version.empty()) version = s.Running ? "wird geprüft" : "nicht geprüft";
  return "LUM " + launcherVersion() + "  |  Spiel " + version;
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

namespace {

// The line that says the next release is ready, below the links.
constexpr Rect nextReadyRect{25, 654, 256, 684};

// The band of the drop-down's entry k under the mouse or the keyboard's selection.
Rect listEntryBand(int k) {
  const Rect entry = versionEntryRect(k);
  return Rect{30, entry.Y0 + 3, 234, entry.Y1 - 3};
}

// The control under the mouse, as the mouse last left it (nothing in keyboard mode).
bool hovered(const InputState& in, const Rect& r) {
  return !in.KeyboardMode && contains(r, in.MouseX, in.MouseY);
}

bool focused(const InputState& in, int index) { return in.KeyboardMode && in.FocusIndex == index; }

}  // namespace

std::vector<TextRun> windowTexts(const PaintInputs& p) {
  const UIState& s = p.State;
  const InputState& in = p.Input;
  std::vector<TextRun> t;
  auto add = [&](std::string text, Rect box, int size, Colour colour, unsigned format) {
    t.push_back(TextRun{std::move(text), box, size, faceRegular, colour, format});
  };
  add("G A M E  L A U N C H E R", {16, 103, 264, 127}, 14, colorGold, kCentred);
  add("SPIELVERSION", {24, 434, 256, 456}, 19, colorGold, kLeft);
  const std::vector<VersionEntry> versions = versionEntries(s);
  add(versions[static_cast<size_t>(followedEntry(s, versions))].Label, {37, 464, 212, 498}, 13,
      colorLight, kLeft);
  t.push_back(actionLabel(s).Run);
  if (p.LocalPlayable && !transferring(s.Running, s.Phase)) {
    add("Offline spielen", offlineLinkRect, 16, colorGold, kLeft);
    t.back().Underline = hovered(in, offlineLinkRect) || focused(in, focusOfflineLink);
  }
  if (s.Failed) {
    add("Erneut versuchen", retryLinkRect, 15, colorGold, kLeft);
    t.back().Underline = hovered(in, retryLinkRect);
  }
  if (!s.NextReady.empty()) {
    add("Nächste Version " + s.NextReady + " ist bereit", nextReadyRect, 13, colorGold,
        kLeftEllipsis);
  }
  add(footerStatus(s), {24, 692, 414, 718}, 13, colorLight, kLeftEllipsis);
  add(footerMessage(s), {430, 692, 980, 718}, 13, colorLight, kCentredEllipsis);
  add(webAddress(), {1000, 692, 1256, 718}, 13, colorLight, kRight);
  if (in.MenuOpen) {
    const std::vector<MenuEntry> entries = menuEntries(p.Menu, p.MusicEnabled);
    const int selected = selectedMenuEntry(entries, in.MenuSelection).Item;
    for (const MenuEntry& e : entries) {
      add(e.Label, e.TextBox, 18, e.Item == selected ? colorGold : colorLight, kLeft);
    }
    add("ESC schließt dieses Menü", {36, 360, 244, 390}, 13, colorGold, kLeft);
  }
  if (failurePanelShown(s.Failed, s.Running, in.MenuOpen)) {
    add(s.Status, kPanelTitleRow, 16, colorGold, kLeftEllipsis);
    add(s.Error, kFailureCause, 13, colorLight, kWrappedLeft);
  }
  if (progressShown(s.Running, s.Phase, in.MenuOpen)) {
    add(s.Status, kPanelTitleRow, 16, colorGold, kLeft);
    add(s.CurrentFile, {32, 315, 248, 339}, 13, colorLight, kLeftEllipsis);
    add(fmt::format("{} / {}   -   {:.1f} %", formatBytes(s.Downloaded),
                    formatBytes(s.DownloadTotal), s.Percent),
        kTransferRow, 12, colorLight, kLeft);
    if (s.Paused) {
      // Neither the rate nor the time left mean anything while nothing comes.
      add("Download pausiert", kSpeedRow, 12, colorGold, kLeft);
    } else if (s.Speed > 0) {
      add(fmt::format("{}/s   {}", formatBytes(static_cast<int64_t>(s.Speed)), s.ETA), kSpeedRow,
          12, colorLight, kLeft);
    }
  }
  // The open drop-down lies over the action button: its entry goes last, on top.
  if (in.VersionListOpen) {
    for (size_t k = 0; k < versions.size(); ++k) {
      const Rect entry = versionEntryRect(static_cast<int>(k));
      add(versions[k].Label, {37, entry.Y0 + 4, 227, entry.Y1 - 6}, 13, colorGold, kLeft);
      t.back().OnTop = true;
    }
  }
  return t;
}

Decorations decorationsOf(const PaintInputs& p) {
  const InputState& in = p.Input;
  Decorations d;
  if (in.KeyboardMode) {
    switch (in.FocusIndex) {
      case focusAction:
        d.Focus = actionRect;
        break;
      case focusVersion:
        d.Focus = versionRect;
        break;
      case focusMenuButton:
        d.Focus = menuButtonRect;
        break;
      default:
        if (in.OfflineLinkShown) d.Focus = offlineLinkRect;
        break;
    }
  }
  // Besides the action button's own hot art, the control under the mouse gets an outline.
  const int entries = static_cast<int>(versionEntries(p.State).size());
  const Rect list = versionListBox(entries);
  for (const Rect& r : {actionRect, versionRect, menuButtonRect}) {
    const bool underList = in.VersionListOpen && contains(list, in.MouseX, in.MouseY);
    if (hovered(in, r) && !underList) d.Hover = r;
  }
  if (in.VersionListOpen) d.VersionList = list;
  if (in.MenuOpen) {
    d.Highlight = selectedMenuEntry(menuEntries(p.Menu, p.MusicEnabled), in.MenuSelection).Band;
  } else if (in.VersionListOpen && in.KeyboardMode) {
    d.Highlight = listEntryBand(std::clamp(in.SelectedVersion, 0, entries - 1));
  } else if (in.VersionListOpen && hovered(in, list)) {
    d.Highlight = listEntryBand((in.MouseY - versionListRect.Y0) / versionListRect.height());
  }
  return d;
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

const platform::Font* WindowPainter::font(int size, std::string_view face, double scale) {
  if (scale != fontScale_) {
    // Masks are keyed by font address: they go with the fonts.
    masks_.clear();
    fontCache_.clear();
    fontScale_ = scale;
  }
  return fontOfPixels(static_cast<int>(std::trunc(size * scale)), face);
}

const platform::Font* WindowPainter::fontOfPixels(int pixels, std::string_view face) {
  const std::string key = fmt::format("{}/{}", pixels, face);
  auto it = fontCache_.find(key);
  if (it == fontCache_.end()) {
    std::unique_ptr<platform::Font> opened;
    auto file = fontFiles_.find(std::string(face));
    if (file != fontFiles_.end()) {
      Result<std::unique_ptr<platform::Font>> f = fonts_.openFace(face, file->second, pixels);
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

namespace {

// Whether the text of `run` fits `box` in `font` whole: a single line as wide as the box at
// most (before any ellipsis), wrapped lines each as wide and all of them as high.
bool fits(const TextRun& run, const Rect& box, const platform::Font& font) {
  if (run.Format & SingleLine) return font.measure(run.Text) <= box.width();
  const std::vector<TextLine> lines =
      layoutText(run.Text, box.width(), 1 << 20, font, run.Format & ~EndEllipsis);
  for (const TextLine& line : lines) {
    if (font.measure(line.Text) > box.width()) return false;
  }
  return static_cast<int>(lines.size()) * font.lineHeight() <= box.height();
}

}  // namespace

PlacedText WindowPainter::placeText(const TextRun& run, int w, int h) {
  PlacedText placed;
  placed.Box = scaledBox(run.Box, w, h);
  const double scale = std::min(static_cast<double>(w) / 1280, static_cast<double>(h) / 720);
  const platform::Font* f = font(run.Size, run.Face, scale);
  if (f == nullptr) return placed;
  const int pixels = static_cast<int>(std::trunc(run.Size * scale));
  const int smallest = std::max(1, pixels * kShrinkNumerator / kShrinkDenominator);
  for (int p = pixels - 1; p >= smallest && !fits(run, placed.Box, *f); --p) {
    if (const platform::Font* smaller = fontOfPixels(p, run.Face)) f = smaller;
  }
  placed.Font = f;
  placed.Lines = layoutText(run.Text, placed.Box.width(), placed.Box.height(), *f, run.Format);
  return placed;
}

void WindowPainter::uiText(Canvas& canvas, const TextRun& run, Rect clip) {
  if (run.Text.empty()) return;
  const PlacedText placed = placeText(run, canvas.width(), canvas.height());
  if (placed.Font == nullptr || placed.Box.empty()) return;
  const Rect visible = intersect(placed.Box, clip);
  const int underlineHeight = std::max(1, placed.Font->lineHeight() / 14);
  for (const TextLine& line : placed.Lines) {
    if (line.Text.empty()) continue;
    const platform::TextMask& mask = masks_.get(*placed.Font, line.Text);
    const int x = placed.Box.X0 + line.X, y = placed.Box.Y0 + line.Y;
    blendMask(canvas, mask, x, y, visible, run.TextColour);
    if (run.Underline) {
      // Below the baseline, clear of most descenders' middle.
      const int top = y + placed.Font->lineHeight() * 13 / 16;
      const int right = x + placed.Font->measure(line.Text);
      const Rect bar = intersect(Rect{x, top, right, top + underlineHeight}, visible);
      if (!bar.empty()) canvas.fillRect(bar.X0, bar.Y0, bar.X1, bar.Y1, run.TextColour);
    }
  }
}

namespace {

// Decoration colours: the focus ring bright against the dark sidebar and the bars, the
// hover outline in the gold of the labels, the highlight band a faint gold.
constexpr Colour kFocusRing{255, 241, 200};
constexpr Colour kHoverOutline = colorGold;
constexpr Colour kHighlightBand{234, 203, 145};
constexpr int kHighlightAlpha = 46;

// An outline of `thickness` pixels just outside `r` (client pixels).
void outline(Canvas& canvas, Rect r, int gap, int thickness, Colour c, Rect clip) {
  const Rect outer{r.X0 - gap - thickness, r.Y0 - gap - thickness, r.X1 + gap + thickness,
                   r.Y1 + gap + thickness};
  const Rect edges[4] = {{outer.X0, outer.Y0, outer.X1, outer.Y0 + thickness},
                         {outer.X0, outer.Y1 - thickness, outer.X1, outer.Y1},
                         {outer.X0, outer.Y0, outer.X0 + thickness, outer.Y1},
                         {outer.X1 - thickness, outer.Y0, outer.X1, outer.Y1}};
  for (const Rect& e : edges) {
    const Rect v = intersect(e, clip);
    if (!v.empty()) canvas.fillRect(v.X0, v.Y0, v.X1, v.Y1, c);
  }
}

void tint(Canvas& canvas, Rect r, Colour c, int alpha, Rect clip) {
  r = intersect(intersect(r, clip), Rect{0, 0, canvas.width(), canvas.height()});
  for (int y = r.Y0; y < r.Y1; ++y) {
    uint8_t* d = canvas.pixel(r.X0, y);
    for (int x = r.X0; x < r.X1; ++x, d += 4) {
      d[0] = static_cast<uint8_t>((c.B * alpha + d[0] * (255 - alpha) + 127) / 255);
      d[1] = static_cast<uint8_t>((c.G * alpha + d[1] * (255 - alpha) + 127) / 255);
      d[2] = static_cast<uint8_t>((c.R * alpha + d[2] * (255 - alpha) + 127) / 255);
    }
  }
}

}  // namespace

void WindowPainter::paintOverlay(Canvas& canvas, const std::vector<TextRun>& texts,
                                 const std::string& symbol, const Decorations& decorations,
                                 Rect clip) {
  const int w = canvas.width(), h = canvas.height();
  const bool whole = clip == Rect{0, 0, w, h};
  const double scale = std::min(static_cast<double>(w) / 1280, static_cast<double>(h) / 720);
  // Two pixels at the full size, never less than one.
  const int line = std::max(1, static_cast<int>(std::lround(2 * scale)));
  if (whole || overlaps(clip, scaledBox(logoBox, w, h))) {
    paintNativeArt(canvas, w, h, "logo", Rect{0, 0, 2172, 576}, logoBox);
  }
  const bool listHighlight =
      !decorations.VersionList.empty() && !decorations.Highlight.empty() &&
      contains(decorations.VersionList, decorations.Highlight.X0, decorations.Highlight.Y0);
  if (!decorations.Highlight.empty() && !listHighlight) {
    tint(canvas, scaledBox(decorations.Highlight, w, h), kHighlightBand, kHighlightAlpha, clip);
  }
  bool onTop = false;
  for (const TextRun& run : texts) {
    if (run.OnTop) {
      onTop = true;
      continue;
    }
    if (std::string_view(run.Face) == faceSemibold && !symbol.empty() &&
        (whole || overlaps(clip, scaledBox(actionSymbolBox, w, h)))) {
      // The symbol goes right before the label, in the table's order.
      if (symbol == "play") {
        paintNativeArt(canvas, w, h, "play", playSymbolRect(), actionSymbolBox);
      } else {
        paintNativeArt(canvas, w, h, "update", updateSymbolRect(), actionSymbolBox);
      }
    }
    if (whole || overlaps(clip, scaledBox(run.Box, w, h))) uiText(canvas, run, clip);
  }
  if (!decorations.Hover.empty()) {
    outline(canvas, scaledBox(decorations.Hover, w, h), 0, line / 2 + 1, kHoverOutline, clip);
  }
  if (!decorations.Focus.empty()) {
    outline(canvas, scaledBox(decorations.Focus, w, h), line, line, kFocusRing, clip);
  }
  if (onTop) {
    // The open drop-down covers the label and the symbol of the action button: its
    // panel again from the stretched frame, then its entry.
    const Rect list = intersect(intersect(scaledBox(decorations.VersionList, w, h), clip),
                                Rect{0, 0, w, h});
    for (int y = list.Y0; y < list.Y1; ++y) {
      std::memcpy(canvas.pixel(list.X0, y), stretched_.pixel(list.X0, y),
                  static_cast<size_t>(list.width()) * 4);
    }
    if (listHighlight) {
      tint(canvas, scaledBox(decorations.Highlight, w, h), kHighlightBand, kHighlightAlpha, clip);
    }
    for (const TextRun& run : texts) {
      if (run.OnTop) uiText(canvas, run, clip);
    }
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

Rect WindowPainter::changedSky(Rect within) {
  within = intersect(within, skyRect);
  if (within.empty()) return Rect{};
  const size_t stride = static_cast<size_t>(skyRect.width()) * 4;
  const size_t row = static_cast<size_t>(within.width()) * 4;
  Rect changed{within.X1, within.Y1, within.X0, within.Y0};
  for (int y = within.Y0; y < within.Y1; ++y) {
    uint8_t* last = stretchedSky_.data() + (y - skyRect.Y0) * stride + (within.X0 - skyRect.X0) * 4;
    const uint8_t* now = frameBuffer_.pixel(within.X0, y);
    if (std::memcmp(last, now, row) == 0) continue;
    size_t first = 0, end = row;
    while (first < row && last[first] == now[first]) ++first;
    while (end > first && last[end - 1] == now[end - 1]) --end;
    changed.X0 = std::min(changed.X0, within.X0 + static_cast<int>(first / 4));
    changed.X1 = std::max(changed.X1, within.X0 + static_cast<int>((end + 3) / 4));
    changed.Y0 = std::min(changed.Y0, y);
    changed.Y1 = std::max(changed.Y1, y + 1);
    std::memcpy(last + first, now + first, end - first);
  }
  return changed.empty() ? Rect{} : changed;
}

bool WindowPainter::copyFrame(const Image& frame) {
  const bool newFrame = frameGeneration_ != copiedGeneration_;
  if (newFrame) {
    for (int y = 0; y < 720; ++y) {
      const uint8_t* s = frame.pixel(0, y);
      uint8_t* d = frameBuffer_.pixel(0, y);
      for (int x = 0; x < 1280; ++x, s += 4, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 255;
      }
    }
    copiedGeneration_ = frameGeneration_;
    sparks_ = Rect{};
  }
  return newFrame;
}

Rect WindowPainter::stretchFrame(const Image& frame, bool newFrame, double seconds, int w,
                                 int h) {
  // The sky of the same fireworks moment, or a quiet sky that is clean already, stays as it
  // is: nothing to restore, nothing changed. Otherwise only the sparks of the last paint
  // need erasing, and only they and this paint's sparks can differ from the sky as last
  // stretched.
  const double skyTime = fireworksMoment(seconds);
  const bool skyUnchanged =
      !newFrame && (skyTime == skyTime_ || (launcherFireworksQuiet(skyTime) && sparks_.empty()));
  skyTime_ = skyTime;
  Rect skyChange{};
  if (!skyUnchanged) {
    const Rect sparks = paintLauncherFireworks(frameBuffer_, frame, skyTime, sparks_);
    skyChange = unite(sparks_, sparks);
    sparks_ = sparks;
  }

  // Outside the sky, the stretched buffer changes only with the frame or the size.
  Rect changed{};
  if (stretched_.width() != w || stretched_.height() != h ||
      stretchedGeneration_ != frameGeneration_) {
    if (stretched_.width() != w || stretched_.height() != h) stretched_ = Canvas(w, h);
    stretcher_.stretch(frameBuffer_, stretched_);
    stretchedGeneration_ = frameGeneration_;
    rememberSky();
  } else {
    // Only the sparks of the last and of this paint differ; a quiet sky none at all.
    if (!skyUnchanged) changed = changedSky(skyChange);
    if (!changed.empty()) stretcher_.stretchArea(frameBuffer_, stretched_, changed);
  }
  return changed;
}

Rect WindowPainter::paintWindow(Canvas& canvas, const PaintInputs& in) {
  const int w = canvas.width(), h = canvas.height();
  if (w < 1 || h < 1) return Rect{};

  const Image& frame = launcherFrame(frameInputsOf(in.State, in.Input));
  const bool newFrame = copyFrame(frame);
  const Rect changed = stretchFrame(frame, newFrame, in.Seconds, w, h);

  std::vector<TextRun> texts = windowTexts(in);
  const Decorations decorations = decorationsOf(in);
  const std::string symbol = actionLabel(in.State).Symbol;
  const bool onlyTimePassed = lastCanvas_ == &canvas && lastWidth_ == w && lastHeight_ == h &&
                              lastGeneration_ == frameGeneration_ && lastTexts_ == texts &&
                              lastDecorations_ == decorations && lastSymbol_ == symbol;
  // The birds and the fireworks stay inside the sky: only the sparks that changed and
  // where the birds were and are now need painting again.
  const Rect birds = birdBox(w, h, in.Seconds);
  Rect area{0, 0, w, h};
  if (onlyTimePassed) {
    area = unite(unite(changed.empty() ? Rect{} : stretcher_.reach(1280, 720, w, h, changed),
                       birds),
                 lastBirds_);
  }
  // Art is blended whole: should the sky's part ever reach it, paint everything.
  if (overlaps(area, scaledBox(logoBox, w, h)) ||
      overlaps(area, scaledBox(actionSymbolBox, w, h))) {
    area = Rect{0, 0, w, h};
  }
  for (int y = area.Y0; y < area.Y1; ++y) {
    std::memcpy(canvas.pixel(area.X0, y), stretched_.pixel(area.X0, y),
                static_cast<size_t>(area.width()) * 4);
  }
  paintLauncherBirds(canvas, w, h, in.Seconds);
  paintOverlay(canvas, texts, symbol, decorations, area);

  lastCanvas_ = &canvas;
  lastWidth_ = w;
  lastHeight_ = h;
  lastGeneration_ = frameGeneration_;
  lastTexts_ = std::move(texts);
  lastDecorations_ = decorations;
  lastSymbol_ = symbol;
  lastBirds_ = birds;
  return area;
}

}  // namespace lum::ui
