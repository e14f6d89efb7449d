// A software canvas: a 32-bit pixel buffer in B, G, R, A byte order (the layout of a
// top-down 32-bit bitmap, and of ARGB8888 on little-endian machines), rows top to bottom
// without padding. The window is composed on one of these and only then handed to the
// screen, so the same pixels come out on every display and in tests.
//
// Its operations stand in for the few drawing calls of a GDI window: a smoothing stretch
// blit (StretchDIBits in HALFTONE mode), a per-pixel-alpha blit of a premultiplied image
// (AlphaBlend with AC_SRC_ALPHA), an outline-free polygon fill (Polygon with NULL_PEN,
// ALTERNATE fill mode), rectangle fills and single pixels (SetPixel).
//
// Not synchronised: one thread at a time. Coordinates outside the canvas are clipped.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lum::ui {

struct Colour {
  uint8_t R = 0, G = 0, B = 0;
  bool operator==(const Colour&) const = default;
};

// The colour of a Windows COLORREF (0x00BBGGRR).
constexpr Colour colorRef(uint32_t value) {
  return Colour{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                static_cast<uint8_t>(value >> 16)};
}

struct Point {
  int X = 0, Y = 0;
  bool operator==(const Point&) const = default;
};

class Canvas {
 public:
  Canvas() = default;
  // A black canvas (alpha 255) of width x height pixels; negative sizes count as 0.
  Canvas(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  std::span<uint8_t> bytes() { return pixels_; }
  std::span<const uint8_t> bytes() const { return pixels_; }
  // The 4 bytes B, G, R, A of (x, y), which must lie inside the canvas.
  uint8_t* pixel(int x, int y) { return pixels_.data() + (static_cast<size_t>(y) * width_ + x) * 4; }
  const uint8_t* pixel(int x, int y) const {
    return pixels_.data() + (static_cast<size_t>(y) * width_ + x) * 4;
  }

  void fill(Colour c);
  void fillRect(int x0, int y0, int x1, int y1, Colour c);
  void setPixel(int x, int y, Colour c);

  // Scales all of `source` onto all of this canvas, each axis on its own (the aspect ratio
  // is not kept), with a smoothing filter: the area average of the covered source pixels
  // where it shrinks, bilinear interpolation where it enlarges. Alpha becomes 255.
  void stretchFrom(const Canvas& source);

  // Composites a premultiplied image of w x h pixels (B, G, R, A, rows without padding) at
  // (x, y): destination = source + destination x (255 - source alpha) / 255, rounded.
  void blendPremultiplied(std::span<const uint8_t> bgra, int w, int h, int x, int y);

  // Fills the inside of a closed polygon with `c`, no outline. Pixels whose centres lie
  // inside by the even-odd rule are filled, so concave and self-touching outlines come
  // out right.
  void fillPolygon(std::span<const Point> points, Colour c);

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> pixels_;
};

}  // namespace lum::ui
