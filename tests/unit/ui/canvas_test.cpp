#include "launcher/ui/canvas.h"

#include <gtest/gtest.h>

#include <array>

namespace lum::ui {
namespace {

std::array<uint8_t, 4> at(const Canvas& c, int x, int y) {
  const uint8_t* p = c.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

int filled(const Canvas& c, Colour colour) {
  int n = 0;
  for (int y = 0; y < c.height(); ++y) {
    for (int x = 0; x < c.width(); ++x) {
      const uint8_t* p = c.pixel(x, y);
      n += p[0] == colour.B && p[1] == colour.G && p[2] == colour.R;
    }
  }
  return n;
}

TEST(CanvasTest, PolygonFillCoversPixelCentresWithoutOutline) {
  const Colour ink{57, 65, 70};
  struct Case {
    const char* What;
    std::vector<Point> Points;
    int Count;                       // filled pixels
    std::vector<Point> In, Out;      // pixels that must and must not be filled
  } cases[] = {
      // A 4 x 3 rectangle fills exactly 4 x 3 pixels: right and bottom edges stay out.
      {"rectangle", {{2, 2}, {6, 2}, {6, 5}, {2, 5}}, 12, {{2, 2}, {5, 4}}, {{6, 2}, {2, 5}}},
      // A chevron whose notch points into it: a fan from the first point would fill the
      // notch, a scanline fill leaves it open.
      {"concave", {{0, 0}, {10, 8}, {20, 0}, {20, 12}, {10, 20}, {0, 12}}, -1,
       {{10, 12}, {1, 5}, {18, 5}}, {{10, 3}, {10, 6}, {21, 5}}},
      {"degenerate", {{3, 3}, {8, 3}, {12, 3}}, 0, {}, {{5, 3}}},
      {"clipped", {{-10, -10}, {5, -10}, {5, 5}, {-10, 5}}, 25, {{0, 0}, {4, 4}}, {{5, 0}}},
  };
  for (const Case& c : cases) {
    Canvas canvas(30, 30);
    canvas.fill(Colour{255, 255, 255});
    canvas.fillPolygon(c.Points, ink);
    if (c.Count >= 0) {
      EXPECT_EQ(filled(canvas, ink), c.Count) << c.What;
    }
    for (const Point& p : c.In) {
      EXPECT_EQ(at(canvas, p.X, p.Y), (std::array<uint8_t, 4>{70, 65, 57, 255})) << c.What << " " << p.X << "," << p.Y;
    }
    for (const Point& p : c.Out) {
      EXPECT_EQ(at(canvas, p.X, p.Y), (std::array<uint8_t, 4>{255, 255, 255, 255})) << c.What << " " << p.X << "," << p.Y;
    }
  }
}

TEST(CanvasTest, BlendPremultipliedIsSourceOver) {
  struct Case { std::array<uint8_t, 4> Source, Dest, Expected; } cases[] = {
      {{10, 20, 30, 255}, {200, 200, 200, 255}, {10, 20, 30, 255}},     // opaque replaces
      {{0, 0, 0, 0}, {200, 100, 50, 255}, {200, 100, 50, 255}},         // clear keeps
      // half: 64 + 200 x 127 / 255 = 64 + 99.6 -> 164 (rounded)
      {{64, 32, 0, 128}, {200, 100, 50, 255}, {164, 82, 25, 255}},
  };
  for (const Case& c : cases) {
    Canvas canvas(2, 1);
    uint8_t* d = canvas.pixel(1, 0);
    for (int k = 0; k < 4; ++k) d[k] = c.Dest[k];
    canvas.blendPremultiplied(c.Source, 1, 1, 1, 0);
    EXPECT_EQ(at(canvas, 1, 0), c.Expected);
    EXPECT_EQ(at(canvas, 0, 0), (std::array<uint8_t, 4>{0, 0, 0, 255})) << "untouched";
  }
  // Partly outside: clipped.
  Canvas canvas(2, 2);
  const std::array<uint8_t, 16> white = {255, 255, 255, 255, 255, 255, 255, 255,
                                         255, 255, 255, 255, 255, 255, 255, 255};
  canvas.blendPremultiplied(white, 2, 2, 1, 1);
  EXPECT_EQ(at(canvas, 1, 1), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(at(canvas, 0, 1), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

TEST(CanvasTest, StretchSmoothsAndKeepsFlatAreasFlat) {
  // Flat colour stays exactly flat at any size, up or down.
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{640, 360}, std::pair{1281, 719}}) {
    Canvas source(1280, 720);
    source.fill(Colour{123, 45, 67});
    Canvas target(w, h);
    target.stretchFrom(source);
    EXPECT_EQ(filled(target, Colour{123, 45, 67}), w * h) << w << "x" << h;
  }
  // Shrinking averages: a 2 x 2 checker of black and white becomes one grey pixel.
  Canvas checker(2, 2);
  checker.fillRect(0, 0, 1, 1, Colour{255, 255, 255});
  checker.fillRect(1, 1, 2, 2, Colour{255, 255, 255});
  Canvas one(1, 1);
  one.stretchFrom(checker);
  EXPECT_EQ(at(one, 0, 0), (std::array<uint8_t, 4>{128, 128, 128, 255}));
  // Enlarging interpolates between pixel centres: black to white in steps that rise.
  Canvas pair(2, 1);
  pair.fillRect(1, 0, 2, 1, Colour{255, 255, 255});
  Canvas wide(8, 1);
  wide.stretchFrom(pair);
  EXPECT_EQ(at(wide, 0, 0)[0], 0);
  EXPECT_EQ(at(wide, 7, 0)[0], 255);
  for (int x = 1; x < 8; ++x) EXPECT_GE(at(wide, x, 0)[0], at(wide, x - 1, 0)[0]) << x;
  EXPECT_GT(at(wide, 4, 0)[0], 0);
  EXPECT_LT(at(wide, 3, 0)[0], 255);
  // The same size is a plain copy.
  Canvas same(2, 1);
  same.stretchFrom(pair);
  EXPECT_EQ(at(same, 1, 0), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(at(same, 0, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

}  // namespace
}  // namespace lum::ui
