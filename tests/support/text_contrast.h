// What a reader sees of a text on screen, measured from the pixels of a screenshot or a
// painted canvas: its contrast against what lies behind it (WCAG 2.1: relative luminance
// of sRGB colours, ratio (L1 + 0.05) / (L2 + 0.05)), and where its ink lies.
//
// The text's own colour is known (the window draws every text in one of two colours, and
// a glyph's fully covered pixels carry that colour exactly); the background is every pixel
// of the box that lies further than a few pixels from the ink, so the glyphs' smoothed
// edges do not count as background.
#pragma once

#include <cstdint>

#include "launcher/ui/canvas.h"
#include "launcher/ui/image.h"

namespace lum::test {

double relativeLuminance(uint8_t r, uint8_t g, uint8_t b);
double contrastRatio(double luminanceA, double luminanceB);

struct TextContrast {
  double Ratio = 0;    // 0 when no ink of the text's colour is in the box
  int Ink = 0;         // pixels of the text's colour
  int Background = 0;  // pixels counted as its background
};

// The text of colour `text` inside `box` (pixels of `shot`, RGBA) against its background,
// from a screenshot alone: the ink is what carries the text's colour (the glyphs' fully
// covered pixels, so the text must be large enough to have them), the background every
// other pixel of the rows and columns the ink spans, a few pixels around it left out. The
// ratio is the one that all but the 5 % least favourable background pixels reach.
TextContrast textContrast(const ui::Image& shot, ui::Rect box, ui::Colour text);

// The same where the painting is known without its texts (`bare`, the same pixels but
// for the glyphs): the ink is every pixel the text changed, and its background what lies
// under exactly those pixels. Exact also for small text whose strokes are never fully
// covered.
TextContrast textContrastOver(const ui::Image& shot, const ui::Image& bare, ui::Rect box,
                              ui::Colour text);

// The smallest rectangle holding every pixel of `shot` inside `search` that is within
// `tolerance` (per channel) of the colour `text`; empty when there is none.
ui::Rect inkBounds(const ui::Image& shot, ui::Rect search, ui::Colour text, int tolerance = 8);

// A window canvas (B, G, R, A) as an RGBA image at the origin, as a screenshot would be.
ui::Image imageOf(const ui::Canvas& canvas);

}  // namespace lum::test
