/*
 * Turns the pixels of a text into one contrast figure. One path finds the ink by its colour, masks
 * it with its smoothed edges and takes the unmasked pixels nearby as background; the other
 * compares pictures with and without the text and takes what lay under the changed pixels. Both
 * collect one ratio per background pixel and let mostly() pick a low one, so a few odd pixels in a
 * large area do not decide the result.
 */
#include "tests/support/text_contrast.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace lum::test {

namespace {

double linear(uint8_t c) {
  const double v = c / 255.0;
  // Dark values lie on a straight line, the rest on a curve: 10 / 255 is 0.039 and is divided by
  // 12.92, 11 / 255 is 0.043 and takes the power.
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

bool near(const uint8_t* p, ui::Colour c, int tolerance) {
  return std::abs(p[0] - c.R) <= tolerance && std::abs(p[1] - c.G) <= tolerance &&
         std::abs(p[2] - c.B) <= tolerance;
}

// Pixels of the text's colour: the cores of the glyphs.
constexpr int kInkTolerance = 8;
// How far the smoothed edges of a glyph reach beyond its core.
constexpr int kEdgeReach = 3;

}  // namespace

double relativeLuminance(uint8_t r, uint8_t g, uint8_t b) {
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

double contrastRatio(double a, double b) {
  // The order of the arguments does not matter: black and white give 1.05 / 0.05 = 21, two equal
  // luminances give 1.
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

namespace {

// The ratio all but the least favourable 5 % of `ratios` reach.
double mostly(std::vector<double>& ratios) {
  if (ratios.empty()) return 0;
  std::sort(ratios.begin(), ratios.end());
  // Of 100 sorted ratios this is index 5, past the five lowest; with fewer than 20 it is index 0,
  // the lowest itself.
  return ratios[ratios.size() / 20];
}

}  // namespace

TextContrast textContrast(const ui::Image& shot, ui::Rect box, ui::Colour text) {
  TextContrast out;
  const ui::Rect inkBox = inkBounds(shot, box, text, kInkTolerance);
  if (inkBox.empty()) return out;
  // The rows and columns of the ink, with room for its edges and a little beyond.
  const int margin = kEdgeReach + 2;
  // Clipped to both the box and the picture, so the pixel reads below stay inside the image.
  const ui::Rect area = ui::intersect(
      ui::Rect{inkBox.X0 - margin, inkBox.Y0 - margin, inkBox.X1 + margin, inkBox.Y1 + margin},
      ui::intersect(box, shot.bounds()));
  const int w = area.width(), h = area.height();
  std::vector<uint8_t> glyph(static_cast<size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (!near(shot.pixel(area.X0 + x, area.Y0 + y), text, kInkTolerance)) continue;
      ++out.Ink;
      // Everything within kEdgeReach of the ink belongs to the glyphs.
      for (int gy = std::max(0, y - kEdgeReach); gy <= std::min(h - 1, y + kEdgeReach); ++gy) {
        for (int gx = std::max(0, x - kEdgeReach); gx <= std::min(w - 1, x + kEdgeReach); ++gx) {
          glyph[static_cast<size_t>(gy) * w + gx] = 1;
        }
      }
    }
  }
  const double textLuminance = relativeLuminance(text.R, text.G, text.B);
  std::vector<double> ratios;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (glyph[static_cast<size_t>(y) * w + x] != 0) continue;
      const uint8_t* p = shot.pixel(area.X0 + x, area.Y0 + y);
      ratios.push_back(contrastRatio(textLuminance, relativeLuminance(p[0], p[1], p[2])));
    }
  }
  // When the mask fills the whole area no ratio is left, and Ratio stays 0 although Ink is not.
  out.Background = static_cast<int>(ratios.size());
  out.Ratio = mostly(ratios);
  return out;
}

TextContrast textContrastOver(const ui::Image& shot, const ui::Image& bare, ui::Rect box,
                              ui::Colour text) {
  TextContrast out;
  box = ui::intersect(ui::intersect(box, shot.bounds()), bare.bounds());
  const double textLuminance = relativeLuminance(text.R, text.G, text.B);
  std::vector<double> ratios;
  for (int y = box.Y0; y < box.Y1; ++y) {
    for (int x = box.X0; x < box.X1; ++x) {
      const uint8_t* p = shot.pixel(x, y);
      const uint8_t* b = bare.pixel(x, y);
      // Differences of 2, 2 and 2 add up to 6 and count as unchanged; 3, 2 and 2 count as ink.
      if (std::abs(p[0] - b[0]) + std::abs(p[1] - b[1]) + std::abs(p[2] - b[2]) <= 6) continue;
      ++out.Ink;
      // Measured against the bare pixel, because the one in the shot already has the glyph mixed
      // into it.
      ratios.push_back(contrastRatio(textLuminance, relativeLuminance(b[0], b[1], b[2])));
    }
  }
  out.Background = out.Ink;
  out.Ratio = mostly(ratios);
  return out;
}

ui::Rect inkBounds(const ui::Image& shot, ui::Rect search, ui::Colour text, int tolerance) {
  search = ui::intersect(search, shot.bounds());
  // Starts inside out so that the first hit sets all four sides: searching columns 10 to 20, a hit
  // at 12 gives min(20, 12) = 12 and max(10, 13) = 13. Without a hit it stays inverted and is
  // returned as a default Rect.
  ui::Rect out{search.X1, search.Y1, search.X0, search.Y0};
  for (int y = search.Y0; y < search.Y1; ++y) {
    for (int x = search.X0; x < search.X1; ++x) {
      if (!near(shot.pixel(x, y), text, tolerance)) continue;
      out = ui::Rect{std::min(out.X0, x), std::min(out.Y0, y), std::max(out.X1, x + 1),
                     std::max(out.Y1, y + 1)};
    }
  }
  return out.empty() ? ui::Rect{} : out;
}

ui::Image imageOf(const ui::Canvas& canvas) {
  ui::Image image(ui::Rect{0, 0, canvas.width(), canvas.height()});
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      const uint8_t* s = canvas.pixel(x, y);
      uint8_t* d = image.pixel(x, y);
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
  return image;
}

}  // namespace lum::test
