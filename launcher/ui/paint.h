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
#include <vector>

#include "launcher/status/ui_state.h"
#include "launcher/ui/background_frame.h"
#include "launcher/ui/canvas.h"
#include "launcher/ui/input.h"
#include "launcher/ui/stretch.h"
#include "launcher/ui/text_layout.h"
#include "platform/text.h"

namespace lum::ui {

inline constexpr Colour colorGold = colorRef(0x0091CBEA);
inline constexpr Colour colorLight = colorRef(0x00DDE9EF);

inline constexpr const char* faceRegular = "Segoe UI";
inline constexpr const char* faceSemibold = "Segoe UI Semibold";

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
  const char* Face = faceRegular;
  Colour TextColour;
  unsigned Format = 0;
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
};

// Every text of the window in drawing order (the action label included, the symbol not).
std::vector<TextRun> windowTexts(const PaintInputs& in);

// Seconds since the program started (the animations' clock).
double secondsSinceStart();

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
  const platform::Font* font(int size, const char* face, double scale);

  // Draws a text run at the client size (rectangle scaled per axis), inside `clip`.
  void uiText(Canvas& canvas, const TextRun& run, Rect clip);

 private:
  // Draws the logo, the symbol and the texts, clipped to `clip` (client pixels).
  void paintOverlay(Canvas& canvas, const std::vector<TextRun>& texts, const std::string& symbol,
                    Rect clip);

  platform::FontSource& fonts_;
  std::map<std::string, std::span<const unsigned char>> fontFiles_;

  Image frame_;
  std::string frameKey_;
  bool haveFrame_ = false;
  uint64_t frameGeneration_ = 0;

  Canvas frameBuffer_{1280, 720};
  uint64_t copiedGeneration_ = 0;

  // The sky of frameBuffer_ as last stretched (skyRect, 4 bytes a pixel), and the part
  // of it that differs now, in design units.
  std::vector<uint8_t> stretchedSky_;
  Rect changedSky();
  void rememberSky();

  Stretcher stretcher_;
  Canvas stretched_;  // frameBuffer_ at the client size, without what is drawn over it
  uint64_t stretchedGeneration_ = 0;

  // What the last paint drew over the stretched frame, and where.
  const Canvas* lastCanvas_ = nullptr;
  int lastWidth_ = 0, lastHeight_ = 0;
  uint64_t lastGeneration_ = 0;
  std::vector<TextRun> lastTexts_;
  std::string lastSymbol_;
  Rect lastBirds_;

  std::map<std::string, std::unique_ptr<platform::Font>> fontCache_;
  double fontScale_ = -1;
  TextMaskCache masks_;
};

}  // namespace lum::ui
