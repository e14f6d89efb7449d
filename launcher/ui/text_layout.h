// Text in a rectangle, as the window draws it: left, centred or right-aligned, a single
// line centred vertically, an end ellipsis for a line that does not fit, or word-wrapped
// lines from the top. The flags are the DrawText values the layout table is written in.
//
// Main thread only (the mask cache is not locked).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/ui/canvas.h"
#include "launcher/ui/image.h"
#include "platform/text.h"

namespace lum::ui {

namespace text_format {
inline constexpr unsigned Center = 0x1;
inline constexpr unsigned Right = 0x2;
inline constexpr unsigned VCenter = 0x4;
inline constexpr unsigned WordBreak = 0x10;
inline constexpr unsigned SingleLine = 0x20;
inline constexpr unsigned NoPrefix = 0x800;
inline constexpr unsigned EndEllipsis = 0x8000;
}  // namespace text_format

// One line of laid-out text: its text and its top-left corner relative to the box.
struct TextLine {
  std::string Text;
  int X = 0, Y = 0;
  bool operator==(const TextLine&) const = default;
};

// The lines of `text` in a box of width x height pixels. Single-line formats give one
// line (shortened to fit, with "...", under EndEllipsis); WordBreak formats break between
// words, keeping a word that is wider than the box whole on its own line.
std::vector<TextLine> layoutText(std::string_view text, int width, int height,
                                 const platform::Font& font, unsigned format);

// Rendered lines, kept while the same font draws the same text again (every paint draws
// the same few texts). Holds at most 256 lines; the 257th empties it first.
class TextMaskCache {
 public:
  const platform::TextMask& get(const platform::Font& font, std::string_view text);
  void clear() { masks_.clear(); }

 private:
  // Keyed by the font's address followed by the text.
  std::unordered_map<std::string, platform::TextMask> masks_;
  std::string key_;
};

// Draws `text` into `box` (client pixels) in `colour`, clipped to the box and to `clip`.
void drawText(Canvas& canvas, std::string_view text, Rect box, const platform::Font& font,
              TextMaskCache& cache, Colour colour, unsigned format,
              Rect clip = Rect{0, 0, 1 << 30, 1 << 30});

// Blends a coverage mask in `colour` at (x, y), clipped to `clip` and the canvas.
void blendMask(Canvas& canvas, const platform::TextMask& mask, int x, int y, Rect clip,
               Colour colour);

}  // namespace lum::ui
