#include "launcher/ui/sky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

namespace lum::ui {
namespace {

std::array<uint8_t, 3> bgr(const Canvas& c, int x, int y) {
  const uint8_t* p = c.pixel(x, y);
  return {p[0], p[1], p[2]};
}

TEST(SkyTest, PcgHashKnownValues) {
  struct Case { uint32_t In, Out; } cases[] = {
      {0, 0x07BB2FE2}, {1, 0xA8BEEA3C}, {17, 0xCF3A7B86}, {137, 0x912F3C0B},
      {0xFFFFFFFF, 0xE62A4902}, {3587, 0x86D1E9EF},
  };
  for (const Case& c : cases) EXPECT_EQ(pcgHash(c.In), c.Out) << c.In;
}

TEST(SkyTest, SkyLiesAboveTheSkylineInsideTheSkyArea) {
  struct Case { int X, Y; bool Sky; } cases[] = {
      {520, 95, true},  {520, 96, false},   // the first point
      {519, 50, false}, {978, 50, false},   // left and right of the area
      {700, 3, false},  {700, 4, true},     // above the area
      {650, 113, true}, {650, 114, false},  // the gable
      {800, 231, true}, {800, 232, false},  // the flat valley
      // (977 - 950) x (87 - 145) / 28 = -55.9 truncates to -55: height 90
      {977, 89, true},  {977, 90, false},
      // 132 + 1 x (-18) / 35 truncates toward zero to 132, not down to 131
      {616, 131, true}, {616, 132, false},
      {551, 111, true}, {551, 112, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launcherFireworkSky(c.X, c.Y), c.Sky) << c.X << "," << c.Y;
  }
}

TEST(SkyTest, SparkCoreCoversAndGlowAddsOnSkyPixelsOnly) {
  struct Pixel { int X, Y; std::array<uint8_t, 3> Bgr; };
  struct Case {
    const char* What;
    double Cx, Cy, Radius, Intensity;
    std::vector<Pixel> Expected;
  } cases[] = {
      // Red spark of radius 2 on grey 100. Centre: core 1 covers all; one pixel off:
      // d2 = 1, core 0.75, R = 191.25 + 25 + 54.0 saturates; two off: core 0, glow
      // e^-0.5 adds 255 x 0.24 x 0.607 = 37.1; diagonal: a = 0.5, 127.5 + 50 + 47.7.
      {"full", 600.5, 50.5, 2, 1,
       {{600, 50, {0, 0, 255}}, {601, 50, {25, 25, 255}}, {602, 50, {100, 100, 137}},
        {601, 51, {50, 50, 225}}, {590, 50, {100, 100, 100}}}},
      // Half intensity: a = 0.5 at the centre, 127.5 + 50 + 30.6 = 208.
      {"half", 600.5, 50.5, 2, 0.5, {{600, 50, {50, 50, 208}}}},
      {"none", 600.5, 50.5, 2, 0, {{600, 50, {100, 100, 100}}}},
      {"below the skyline", 830.5, 240.5, 2, 1, {{830, 240, {100, 100, 100}}}},
      // Near the right edge of the sky area the spark stops at x = 977.
      {"right edge", 977.5, 20.5, 1, 1, {{977, 20, {0, 0, 255}}, {978, 20, {100, 100, 100}}}},
  };
  for (const Case& c : cases) {
    Canvas buffer(1280, 720);
    buffer.fill(Colour{100, 100, 100});
    fireworkSpark(buffer, c.Cx, c.Cy, c.Radius, c.Intensity, Colour{255, 0, 0});
    for (const Pixel& p : c.Expected) {
      EXPECT_EQ(bgr(buffer, p.X, p.Y), p.Bgr) << c.What << " at " << p.X << "," << p.Y;
    }
  }
}

TEST(SkyTest, RocketRisesFromTheSkylineBottomIntoTheBurstPoint) {
  struct Case { double Tau, X, Y, S, ExpectX, ExpectY; } cases[] = {
      {0, 800, 80, 0, 820, 228},
      {0, 800, 80, 1, 800 + 45 + 3 * std::sin(1.0), 228},
      {-1, 800, 80, 1, 800 + 45 + 3 * std::sin(1.0), 228},  // before the launch: clamped
      {1.25, 800, 80, 0.5, 800 + 3 * std::sin(8.5), 80},
      {3, 800, 80, 0.5, 800 + 3 * std::sin(8.5), 80},       // after arrival: stays
      // p = 0.5: X = 800 + 32.5 x 0.5 + 3 sin(4.5); Y = 228 - 148 (1 - 0.5^1.5)
      {0.625, 800, 80, 0.5, 816.25 + 3 * std::sin(4.5), 228 - 148 * (1 - std::pow(0.5, 1.5))},
  };
  for (const Case& c : cases) {
    const DesignPoint p = fireworkRocketPoint(c.Tau, c.X, c.Y, c.S);
    EXPECT_NEAR(p.X, c.ExpectX, 1e-9) << c.Tau;
    EXPECT_NEAR(p.Y, c.ExpectY, 1e-9) << c.Tau;
  }
}

// A frame with a pattern in every pixel, and a frame buffer that holds something else.
struct FireworksFixture {
  Image frame{Rect{0, 0, 1280, 720}};
  Canvas buffer{1280, 720};
  FireworksFixture() {
    for (int y = 0; y < 720; ++y) {
      for (int x = 0; x < 1280; ++x) {
        uint8_t* p = frame.pixel(x, y);
        p[0] = static_cast<uint8_t>(x);
        p[1] = static_cast<uint8_t>(y);
        p[2] = 77;
        p[3] = 255;
      }
    }
    reset();
  }
  void reset() {
    buffer.fill(Colour{50, 50, 50});
    for (size_t i = 3; i < buffer.bytes().size(); i += 4) buffer.bytes()[i] = 9;
  }
  // Sky pixels that differ from the frame: the sparks of this moment.
  std::vector<Point> sparks() const {
    std::vector<Point> out;
    for (int y = skyRect.Y0; y < skyRect.Y1; ++y) {
      for (int x = skyRect.X0; x < skyRect.X1; ++x) {
        const uint8_t* p = buffer.pixel(x, y);
        if (p[0] != 77 || p[1] != static_cast<uint8_t>(y) || p[2] != static_cast<uint8_t>(x)) {
          out.push_back(Point{x, y});
        }
      }
    }
    return out;
  }
};

TEST(SkyTest, FireworksRestoreTheSkyAndFollowTheCycle) {
  FireworksFixture f;
  struct Case { double T; size_t MinSparks, MaxSparks; int MinY; } cases[] = {
      {0, 0, 0, 0},
      {1.9, 0, 0, 0},              // before the first show: only restored
      {2.0, 20, 400, 220},         // firework 0 leaves the skyline bottom at y 228
      {2.6, 20, 800, 100},         // its ascent, and the second rocket's start
      {9.0, 8000, 60000, 0},       // the busiest stretch: most rockets burst
      {12.9, 0, 0, 0},             // local 10.9: every particle has faded
      {14, 0, 0, 0},               // local 12 > 11: a quiet sky
      {38.0, 20, 400, 220},        // the next cycle starts the same way
      {49.5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    f.reset();
    paintLauncherFireworks(f.buffer, f.frame, c.T);
    const std::vector<Point> sparks = f.sparks();
    EXPECT_GE(sparks.size(), c.MinSparks) << "t " << c.T;
    EXPECT_LE(sparks.size(), c.MaxSparks) << "t " << c.T;
    for (const Point& p : sparks) {
      ASSERT_TRUE(launcherFireworkSky(p.X, p.Y)) << "t " << c.T << " at " << p.X << "," << p.Y;
      ASSERT_GE(p.Y, c.MinY) << "t " << c.T;
    }
    // Outside the sky area nothing changes; the fourth byte is never written.
    EXPECT_EQ(bgr(f.buffer, 519, 100), (std::array<uint8_t, 3>{50, 50, 50})) << c.T;
    EXPECT_EQ(bgr(f.buffer, 700, 232), (std::array<uint8_t, 3>{50, 50, 50})) << c.T;
    EXPECT_EQ(f.buffer.pixel(600, 50)[3], 9) << c.T;
  }
}

TEST(SkyTest, FireworksArePureFunctionsOfTimeAndChangePerCycle) {
  FireworksFixture f;
  auto sparksAt = [&](double t) {
    f.reset();
    paintLauncherFireworks(f.buffer, f.frame, t);
    return f.sparks();
  };
  EXPECT_EQ(sparksAt(7.3), sparksAt(7.3));
  // One cycle later the show has other burst points: n moves on by 137.
  EXPECT_NE(sparksAt(7.3), sparksAt(7.3 + 36));
  EXPECT_NE(sparksAt(2.0), sparksAt(38.0));
  // Painting over a buffer that already shows an earlier moment gives the same picture:
  // the restore erases every old spark.
  f.reset();
  paintLauncherFireworks(f.buffer, f.frame, 8.0);
  paintLauncherFireworks(f.buffer, f.frame, 7.3);
  const std::vector<Point> painted = f.sparks();
  EXPECT_EQ(painted, sparksAt(7.3));
}

TEST(SkyTest, BirdOutlines) {
  // t = 0, bird 0: s1 = s2 = s3 = 0, centre (740, 42), half-span 7, level wings;
  // 0.55 x 7 = 3.85 rounds to 4.
  const std::array<Point, 12> still = {{{733, 42}, {736, 41}, {739, 41}, {740, 39},
                                        {741, 41}, {744, 41}, {747, 42}, {744, 43},
                                        {741, 44}, {740, 47}, {739, 44}, {736, 43}}};
  EXPECT_EQ(launcherBirdPoints(0, 0), still);

  // Wings fully down (s3 = 1) and fully up (s3 = -1): the tips lie 0.75 c below or
  // above the body centre (point 3 is 3 above it), 2 c apart.
  const int halfSpans[4] = {7, 9, 11, 7};
  for (int i = 0; i < 4; ++i) {
    for (int sign : {1, -1}) {
      const double phase = sign > 0 ? 2.5 * std::numbers::pi : 3.5 * std::numbers::pi;
      const double t = (phase - 1.7 * i) / 3.8;
      const std::array<Point, 12> p = launcherBirdPoints(i, t);
      const int c = halfSpans[i];
      EXPECT_EQ(p[6].X - p[0].X, 2 * c) << "bird " << i;
      EXPECT_EQ(p[0].Y, p[6].Y) << "bird " << i;
      const int centreY = p[3].Y + 3;
      EXPECT_NEAR(p[0].Y - centreY, sign * 0.75 * c, 1.0) << "bird " << i << " sign " << sign;
      EXPECT_EQ(p[9].Y - p[3].Y, 8) << "the body is 8 high";
    }
  }
}

TEST(SkyTest, BirdsAreFilledInTheirColourAndScaled) {
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{640, 360}, std::pair{1920, 720}}) {
    Canvas canvas(w, h);
    canvas.fill(Colour{200, 200, 200});
    const double t = 5.5;
    paintLauncherBirds(canvas, w, h, t);
    int minX = w, maxX = -1, minY = h, maxY = -1, count = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const auto c = bgr(canvas, x, y);
        if (c == std::array<uint8_t, 3>{200, 200, 200}) continue;
        ASSERT_EQ(c, (std::array<uint8_t, 3>{70, 65, 57})) << "only the bird colour";
        ++count;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
      }
    }
    // Every filled pixel lies inside the scaled outline points' bounds.
    int px0 = w, px1 = 0, py0 = h, py1 = 0;
    for (int i = 0; i < 4; ++i) {
      for (const Point& p : launcherBirdPoints(i, t)) {
        px0 = std::min(px0, w * p.X / 1280);
        px1 = std::max(px1, w * p.X / 1280);
        py0 = std::min(py0, h * p.Y / 720);
        py1 = std::max(py1, h * p.Y / 720);
      }
    }
    EXPECT_GT(count, 0) << w << "x" << h;
    EXPECT_GE(minX, px0);
    EXPECT_LT(maxX, px1);
    EXPECT_GE(minY, py0);
    EXPECT_LT(maxY, py1);
  }
}

}  // namespace
}  // namespace lum::ui
