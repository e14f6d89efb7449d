// Painting the launcher window from one status snapshot and the input state: the cached
// background frame, the sky animated into the frame buffer, the stretch to the window with
// a smoothing filter, then the birds, the logo, the symbols and every text at window
// resolution so that they stay sharp.
//
// Main thread only. Nothing here fails: the art is built in, and a font that cannot be
// opened leaves its texts out of the paint.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/status/ui_state.h"
#include "launcher/ui/background_frame.h"
#include "launcher/ui/canvas.h"
#include "launcher/ui/input.h"
#include "launcher/ui/menu.h"
#include "launcher/ui/stretch.h"
#include "launcher/ui/text_layout.h"
#include "platform/text.h"

namespace lum::ui {

inline constexpr Colour colorGold = colorRef(0x0091CBEA);
inline constexpr Colour colorLight = colorRef(0x00DDE9EF);

// Faces are compared by their names: a pointer to a literal is not the same in every
// translation unit once a build keeps identical literals apart (AddressSanitizer does).
inline constexpr std::string_view faceRegular = "Segoe UI";
inline constexpr std::string_view faceSemibold = "Segoe UI Semibold";

// "0 B", "1.5 KB", "5.0 MB", "3.00 GB"; negative counts as 0.
std::string formatBytes(int64_t n);

// 2 pressed, 1 hot (hovered, or focused by keyboard), 0 normal; 3 (busy) while a check
// runs in its checking phases, whatever the input.
int buttonState(const UIState& state, const InputState& input);

FrameInputs frameInputsOf(const UIState& state, const InputState& input);

// The key the background frame is cached under.
std::string frameKey(const FrameInputs& in);

// One text of the window, in design units.
struct TextRun {
  std::string Text;
  Rect Box;
  int Size = 0;
  std::string_view Face = faceRegular;
  Colour TextColour;
  unsigned Format = 0;
  bool Underline = false;  // a link under the mouse or the keyboard focus
  bool OnTop = false;      // inside the open drop-down, which covers what lies below it
  bool operator==(const TextRun&) const = default;
};

// The action button's label, and the symbol drawn before it ("play", "update" or none).
struct ActionLabel {
  TextRun Run;
  std::string Symbol;
};
ActionLabel actionLabel(const UIState& state);

// "LUM 1.0.13  |  Spiel " and the installed game's version ("wird geprüft" while unknown).
std::string footerStatus(const UIState& state);
// The status while something runs or is offered, the failure with its error, otherwise
// the maker's credit line.
std::string footerMessage(const UIState& state);

// What one paint shows besides the status.
struct PaintInputs {
  const UIState& State;
  const InputState& Input;
  bool LocalPlayable = false;
  bool MusicEnabled = true;
  double Seconds = 0;  // since the program started
  MenuFacts Menu{};    // the menu's entries beyond the music switch and the check
};

// Every text of the window in drawing order (the action label included, the symbol not).
std::vector<TextRun> windowTexts(const PaintInputs& in);

// What is drawn around the controls at window resolution, in design units (empty when
// there is none): the keyboard focus ring, the outline of the control under the mouse,
// and the band behind the highlighted entry of the open menu or drop-down.
struct Decorations {
  Rect Focus;
  Rect Hover;
  Rect Highlight;
  // The open version drop-down, drawn again over the action button; empty when closed.
  Rect VersionList;
  bool operator==(const Decorations&) const = default;
};
Decorations decorationsOf(const PaintInputs& in);

// The pixel size and lines a text run is drawn with at a client size: its size scaled,
// made smaller (down to two thirds) while the text does not fit its box.
struct PlacedText {
  const platform::Font* Font = nullptr;  // nullptr when the face cannot be opened
  Rect Box;                              // client pixels
  std::vector<TextLine> Lines;
};

// Seconds since the program started (the animations' clock).
double secondsSinceStart();

// The fireworks move in steps of 80 ms (12.5 frames a second, the birds every tick at 25):
// their trails blur the steps, and the show is the costliest thing a launcher at rest
// paints. The moment of the fireworks shown at `seconds`.
inline constexpr double kFireworksStep = 0.08;
double fireworksMoment(double seconds);

class WindowPainter {
 public:
  // Font files by face; `fonts` opens them. Both must outlive the painter.
  WindowPainter(platform::FontSource& fonts,
                std::map<std::string, std::span<const unsigned char>> fontFiles);

  // Paints the whole client area into `canvas` (of the client size) and returns the part
  // that differs from what the last paint left there: when only time has passed (the
  // frame, the texts and the size are those of the last paint into this canvas), only the
  // changed sparks and the birds' old and new places are painted again, with the same
  // pixels a whole paint would give. Nothing (an empty rectangle) for an empty canvas.
  Rect paintWindow(Canvas& canvas, const PaintInputs& in);

  // The background frame for these inputs: the same object while nothing it depends on
  // has changed.
  const Image& launcherFrame(const FrameInputs& in);
  // Counts the frames built so far (a new frame means a new number).
  uint64_t frameGeneration() const { return frameGeneration_; }

  // The font of `size` design units in `face` at `scale`, cached until the scale changes;
  // nullptr when it cannot be opened.
  const platform::Font* font(int size, std::string_view face, double scale);

  // Where and in which font a text run goes at a client size of width x height.
  PlacedText placeText(const TextRun& run, int width, int height);

  // Draws a text run at the client size (rectangle scaled per axis), inside `clip`.
  void uiText(Canvas& canvas, const TextRun& run, Rect clip);

 private:
  const platform::Font* fontOfPixels(int pixels, std::string_view face);

  // Draws the logo, the symbol, the decorations and the texts, clipped to `clip` (client
  // pixels); the open drop-down last, over everything it covers.
  void paintOverlay(Canvas& canvas, const std::vector<TextRun>& texts, const std::string& symbol,
                    const Decorations& decorations, Rect clip);

  platform::FontSource& fonts_;
  std::map<std::string, std::span<const unsigned char>> fontFiles_;

  Image frame_;
  std::string frameKey_;
  bool haveFrame_ = false;
  uint64_t frameGeneration_ = 0;

  Canvas frameBuffer_{1280, 720};
  uint64_t copiedGeneration_ = 0;
  Rect sparks_;  // where frameBuffer_'s sky differs from the frame's: the last sparks
  double skyTime_ = -1;  // the fireworks moment frameBuffer_'s sky shows

  // The sky of frameBuffer_ as last stretched (skyRect, 4 bytes a pixel), and the part
  // of it inside `within` that differs now, in design units.
  std::vector<uint8_t> stretchedSky_;
  Rect changedSky(Rect within);
  void rememberSky();

  Stretcher stretcher_;
  Canvas stretched_;  // frameBuffer_ at the client size, without what is drawn over it
  uint64_t stretchedGeneration_ = 0;

  // Copies a frame built since the last paint into frameBuffer_ (as BGRA) and says
  // whether there was one.
  bool copyFrame(const Image& frame);
  // Brings frameBuffer_'s sky to the fireworks moment of `seconds` and stretched_ to the
  // client size of w x h. Returns the part of the sky (in design units) that changed
  // when only the sky did; empty when nothing did or everything was stretched anew.
  Rect stretchFrame(const Image& frame, bool newFrame, double seconds, int w, int h);

  // What the last paint drew over the stretched frame, and where.
  const Canvas* lastCanvas_ = nullptr;
  int lastWidth_ = 0, lastHeight_ = 0;
  uint64_t lastGeneration_ = 0;
  std::vector<TextRun> lastTexts_;
  Decorations lastDecorations_;
  std::string lastSymbol_;
  Rect lastBirds_;

  std::map<std::string, std::unique_ptr<platform::Font>> fontCache_;
  double fontScale_ = -1;
  TextMaskCache masks_;
};

}  // namespace lum::ui
