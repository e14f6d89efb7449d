/*
 * Draws in software on an opaque B, G, R, A pixel buffer: solid rectangles and polygons, smooth
 * scaling from another canvas, and blending of premultiplied art. Rectangles, single pixels and
 * polygon rows go through fillRect, which does the clipping for them; scaling and blending compute
 * their own limits. Every operation leaves alpha at 255, as the constructor sets it.
 */
#include "launcher/ui/canvas.h"

#include "launcher/ui/smoothing_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lum::ui {

Canvas::Canvas(int width, int height)
    : width_(std::max(0, width)), height_(std::max(0, height)),
      pixels_(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4, uint8_t{0}) {
  for (size_t i = 3; i < pixels_.size(); i += 4) pixels_[i] = 255;
}

void Canvas::fill(Colour c) { fillRect(0, 0, width_, height_, c); }

void Canvas::fillRect(int x0, int y0, int x1, int y1, Colour c) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, width_);
  y1 = std::min(y1, height_);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      uint8_t* p = pixel(x, y);
      p[0] = c.B;
      p[1] = c.G;
      p[2] = c.R;
      p[3] = 255;
    }
  }
}

void Canvas::setPixel(int x, int y, Colour c) { fillRect(x, y, x + 1, y + 1, c); }

namespace {

constexpr int kWeightBits = kFilterWeightBits;

// For each destination index, the taps of the smoothing filter.
std::vector<std::vector<FilterTap>> filterTaps(int source, int destination) {
  std::vector<std::vector<FilterTap>> taps(static_cast<size_t>(destination));
  for (int i = 0; i < destination; ++i) {
    taps[static_cast<size_t>(i)] = smoothingTaps(source, destination, i);
  }
  return taps;
}

}  // namespace

void Canvas::stretchFrom(const Canvas& source) {
  if (width_ == 0 || height_ == 0 || source.width_ == 0 || source.height_ == 0) return;
  if (source.width_ == width_ && source.height_ == height_) {
    pixels_ = source.pixels_;
    for (size_t i = 3; i < pixels_.size(); i += 4) pixels_[i] = 255;
    return;
  }
  const auto columns = filterTaps(source.width_, width_);
  const auto rows = filterTaps(source.height_, height_);
  // Horizontal pass into 16-bit values with 8 bits of fraction, then the vertical pass.
  std::vector<uint16_t> wide(static_cast<size_t>(source.height_) * width_ * 3);
  for (int y = 0; y < source.height_; ++y) {
    const uint8_t* in = source.pixel(0, y);
    uint16_t* out = wide.data() + static_cast<size_t>(y) * width_ * 3;
    for (int x = 0; x < width_; ++x) {
      uint32_t b = 0, g = 0, r = 0;
      for (const FilterTap& t : columns[x]) {
        const uint8_t* p = in + t.Index * 4;
        b += static_cast<uint32_t>(t.Weight) * p[0];
        g += static_cast<uint32_t>(t.Weight) * p[1];
        r += static_cast<uint32_t>(t.Weight) * p[2];
      }
      constexpr int shift = kWeightBits - 8;
      // With weights that add up to 1 << kWeightBits, a channel of 200 becomes 200 * 256 = 51200;
      // the largest, 255 * 256 = 65280, still fits 16 bits. Half a unit is added first to round.
      out[3 * x] = static_cast<uint16_t>((b + (1u << (shift - 1))) >> shift);
      out[3 * x + 1] = static_cast<uint16_t>((g + (1u << (shift - 1))) >> shift);
      out[3 * x + 2] = static_cast<uint16_t>((r + (1u << (shift - 1))) >> shift);
    }
  }
  constexpr int shift = kWeightBits + 8;
  for (int y = 0; y < height_; ++y) {
    uint8_t* out = pixel(0, y);
    for (int x = 0; x < width_ * 3; ++x) {
      // The values in wide reach 65280, so a total weight of 1 << 16 is about the most this 32-bit
      // sum can take.
      uint32_t sum = 0;
      for (const FilterTap& t : rows[y]) {
        sum += static_cast<uint32_t>(t.Weight) * wide[static_cast<size_t>(t.Index) * width_ * 3 + x];
      }
      // Maps three packed channels to four-byte pixels: x 7 is pixel 2, green, at byte 9.
      out[(x / 3) * 4 + x % 3] = static_cast<uint8_t>(std::min<uint32_t>(255, (sum + (1u << (shift - 1))) >> shift));
    }
    for (int x = 0; x < width_; ++x) out[x * 4 + 3] = 255;
  }
}

void Canvas::blendPremultiplied(std::span<const uint8_t> bgra, int w, int h, int x, int y) {
  if (w <= 0 || h <= 0 || bgra.size() < static_cast<size_t>(w) * h * 4) return;
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
  for (int py = y0; py < y1; ++py) {
    // Skips the source rows and columns cut off at the top and left: with x -5, reading starts 5
    // pixels into the row.
    const uint8_t* s = bgra.data() + (static_cast<size_t>(py - y) * w + (x0 - x)) * 4;
    uint8_t* d = pixel(x0, py);
    for (int px = x0; px < x1; ++px, s += 4, d += 4) {
      const uint32_t inverse = 255u - s[3];
      for (int c = 0; c < 4; ++c) {
        // Adding 127 rounds to nearest. An opaque destination stays opaque, since s[3] + (255 -
        // s[3]) is 255.
        d[c] = static_cast<uint8_t>(std::min<uint32_t>(255, s[c] + (d[c] * inverse + 127) / 255));
      }
    }
  }
}

void Canvas::fillPolygon(std::span<const Point> points, Colour c) {
  if (points.size() < 3) return;
  int minY = points[0].Y, maxY = points[0].Y;
  for (const Point& p : points) {
    minY = std::min(minY, p.Y);
    maxY = std::max(maxY, p.Y);
  }
  minY = std::max(minY, 0);
  maxY = std::min(maxY, height_ - 1);
  std::vector<double> crossings;
  for (int y = minY; y <= maxY; ++y) {
    // Rows are sampled at pixel centres; vertices have integer Y, so a sampled row never passes
    // exactly through one.
    const double yc = y + 0.5;
    crossings.clear();
    for (size_t i = 0; i < points.size(); ++i) {
      const Point& a = points[i];
      const Point& b = points[(i + 1) % points.size()];
      if (a.Y == b.Y) continue;
      const double lo = std::min(a.Y, b.Y), hi = std::max(a.Y, b.Y);
      if (yc < lo || yc >= hi) continue;
      // For the edge (0, 0)-(10, 4), row 1 is sampled at 1.5 and crosses at x 3.75; a fill
      // starting there begins at pixel 4, whose centre 4.5 is the first not left of it.
      crossings.push_back(a.X + (yc - a.Y) * (b.X - a.X) / static_cast<double>(b.Y - a.Y));
    }
    std::sort(crossings.begin(), crossings.end());
    // Pairs are filled and the gaps between them left, so a region enclosed twice becomes a hole.
    for (size_t k = 0; k + 1 < crossings.size(); k += 2) {
      // Pixels whose centre x + 0.5 lies in [left, right).
      const int from = static_cast<int>(std::ceil(crossings[k] - 0.5));
      const int to = static_cast<int>(std::ceil(crossings[k + 1] - 0.5));
      fillRect(from, y, to, y + 1, c);
    }
  }
}

}  // namespace lum::ui
