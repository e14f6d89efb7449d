#include "launcher/ui/sky.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lum::ui {
namespace {

constexpr Colour kPalette[5] = {
    {255, 177, 47}, {255, 48, 97}, {52, 212, 255}, {203, 81, 255}, {70, 255, 148}};
constexpr double kLaunchOffsets[9] = {0, 0.7, 1.5, 2.4, 3.5, 4.25, 5, 5.18, 5.36};

// The height of the skyline edge at column x of skyRect: along the first segment whose
// right end is at or right of x, in integers truncating toward zero.
int skylineHeight(int x) {
  size_t k = 1;
  // x < 978, the last point's x, so the search ends at a point with x_k >= x.
  while (k < skyline.size() - 1 && skyline[k].X < x) ++k;
  const Point a = skyline[k - 1], b = skyline[k];
  return a.Y + (x - a.X) * (b.Y - a.Y) / (b.X - a.X);
}

// The edge height of every column of skyRect, so a spark's per-pixel test is one
// comparison.
struct SkylineTable {
  int Height[skyRect.X1 - skyRect.X0];
  SkylineTable() {
    for (int x = skyRect.X0; x < skyRect.X1; ++x) Height[x - skyRect.X0] = skylineHeight(x);
  }
};

const SkylineTable& skylineTable() {
  static const SkylineTable table;
  return table;
}


double rnd(uint32_t k) { return pcgHash(k) / 4294967295.0; }

}  // namespace

uint32_t pcgHash(uint32_t n) {
  const uint32_t state = n * 0x2C9277B5u + 0xAC564B05u;
  const uint32_t word = ((state >> ((state >> 28) + 4)) ^ state) * 0x108EF2D9u;
  return (word >> 22) ^ word;
}

bool launcherFireworkSky(int x, int y) {
  if (x < skyRect.X0 || x >= skyRect.X1 || y < skyRect.Y0 || y >= skyRect.Y1) return false;
  return y < skylineHeight(x);
}

Rect fireworkSpark(Canvas& buffer, double cx, double cy, double radius, double intensity,
                   Colour colour) {
  if (intensity <= 0) return {};
  if (buffer.width() < skyRect.X1 || buffer.height() < skyRect.Y1) return {};
  const int e = static_cast<int>(std::ceil(3 * radius));
  const int ix = static_cast<int>(std::trunc(cx)), iy = static_cast<int>(std::trunc(cy));
  const double e2 = static_cast<double>(e) * e;
  const double r2 = radius * radius;
  const double strength = std::min(1.0, intensity);
  const double component[3] = {static_cast<double>(colour.B), static_cast<double>(colour.G),
                               static_cast<double>(colour.R)};
  const double brightest = std::max({component[0], component[1], component[2]});
  // Columns and rows outside the sky area can never pass the sky test.
  const int x0 = std::max(ix - e, skyRect.X0), x1 = std::min(ix + e, skyRect.X1 - 1);
  const int y0 = std::max(iy - e, skyRect.Y0);
  int y1 = std::min(iy + e, skyRect.Y1 - 1);
  if (x0 > x1 || y0 > y1) return {};
  // Rows at or below the highest skyline point under the spark hold no sky.
  const int* height = skylineTable().Height;  // indexed by x - skyRect.X0
  int lowestSky = 0;
  for (int x = x0; x <= x1; ++x) lowestSky = std::max(lowestSky, height[x - skyRect.X0]);
  y1 = std::min(y1, lowestSky - 1);
  if (y0 > y1) return {};
  // The glow exp(-d2 / 2r2) is the product of one factor per column and one per row, and
  // along a row or column the Gaussian steps by a ratio that itself changes by a constant
  // factor, so a spark needs six exponentials rather than one per pixel.
  double columnGlow[64], rowGlow[64], columnD2[64];
  if (x1 - x0 >= 64 || y1 - y0 >= 64) return {};  // radius > 10: no caller comes near
  const auto gaussian = [r2](double first, int count, double* out) {
    // out[k] = exp(-(first + k)^2 / 2r2)
    const double step2 = std::exp(-1 / r2);  // ratio change from one step to the next
    double value = std::exp(-first * first / (2 * r2));
    double ratio = std::exp(-(2 * first + 1) / (2 * r2));
    for (int k = 0; k < count; ++k) {
      out[k] = value;
      value *= ratio;
      ratio *= step2;
    }
  };
  gaussian(x0 + 0.5 - cx, x1 - x0 + 1, columnGlow);
  gaussian(y0 + 0.5 - cy, y1 - y0 + 1, rowGlow);
  for (int x = x0; x <= x1; ++x) {
    const double dx = x + 0.5 - cx;
    columnD2[x - x0] = dx * dx;
  }
  const double glowScale = 0.24 * intensity;
  for (int y = y0; y <= y1; ++y) {
    const double dy = y + 0.5 - cy;
    const double dy2 = dy * dy;
    const double glowY = rowGlow[y - y0] * glowScale;
    // Only pixels inside the radius E that lie in the core or gain at least one unit of
    // glow can change. Both tests grow stricter away from the centre, so the row is
    // first trimmed from both ends; the pixels left are tested again below.
    const auto changes = [&](int x) {
      const double d2 = columnD2[x - x0] + dy2;
      if (d2 > e2) return false;
      return d2 < r2 || brightest * (columnGlow[x - x0] * glowY) >= 1;
    };
    int from = x0, to = x1;
    while (from <= to && !changes(from)) ++from;
    while (to >= from && !changes(to)) --to;
    uint8_t* row = buffer.pixel(0, y);
    for (int x = from; x <= to; ++x) {
      if (y >= height[x - skyRect.X0]) continue;  // not sky (x, y lie inside skyRect)
      const double d2 = columnD2[x - x0] + dy2;
      if (d2 > e2) continue;
      const double added = columnGlow[x - x0] * glowY;  // 0.24 x glow x intensity
      uint8_t* p = row + x * 4;
      if (d2 >= r2) {
        // Outside the core only the glow adds light; under one unit it changes no byte.
        if (brightest * added < 1) continue;
        for (int c = 0; c < 3; ++c) {
          p[c] = static_cast<uint8_t>(std::min(255.0, p[c] + component[c] * added));
        }
        continue;
      }
      const double a = (1 - d2 / r2) * strength;
      for (int c = 0; c < 3; ++c) {
        const double value = component[c] * a + p[c] * (1 - a) + component[c] * added;
        p[c] = static_cast<uint8_t>(std::min(255.0, value));
      }
    }
  }
  return Rect{x0, y0, x1 + 1, y1 + 1};
}

DesignPoint fireworkRocketPoint(double tau, double x, double y, double s) {
  const double p = std::clamp(tau / 1.25, 0.0, 1.0);
  return DesignPoint{x + (20 + 25 * s) * (1 - p) + 3 * std::sin(s + 8 * p),
                     228 - (228 - y) * (1 - std::pow(1 - p, 1.5))};
}

bool launcherFireworksQuiet(double t) { return t < 2 || std::fmod(t - 2, 36) > 11; }

Rect paintLauncherFireworks(Canvas& buffer, const Image& frame, double t, Rect dirty) {
  if (buffer.width() < skyRect.X1 || buffer.height() < skyRect.Y1) return {};
  // 1. The previous frame's sparks are erased by copying the sky back from the frame.
  const Rect restore = intersect(intersect(skyRect, dirty), frame.bounds());
  for (int y = restore.Y0; y < restore.Y1; ++y) {
    const uint8_t* s = frame.pixel(restore.X0, y);
    uint8_t* d = buffer.pixel(restore.X0, y);
    for (int x = restore.X0; x < restore.X1; ++x, s += 4, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
  // 2. A show runs in the first 11 seconds of every 36-second cycle from t = 2 on.
  if (t < 2) return {};
  const double local = std::fmod(t - 2, 36);
  const uint32_t cycle = static_cast<uint32_t>(std::trunc((t - 2) / 36));
  if (local > 11) return {};
  Rect touched;
  const auto spark = [&](double cx, double cy, double radius, double intensity, Colour c) {
    const Rect r = fireworkSpark(buffer, cx, cy, radius, intensity, c);
    if (r.empty()) return;
    touched = touched.empty() ? r
                              : Rect{std::min(touched.X0, r.X0), std::min(touched.Y0, r.Y0),
                                     std::max(touched.X1, r.X1), std::max(touched.Y1, r.Y1)};
  };

  for (uint32_t i = 0; i < 9; ++i) {
    const double tau = local - kLaunchOffsets[i];
    if (!(tau >= 0 && tau <= 5.4)) continue;
    const uint32_t n = 59 * i + 137 * cycle;
    double x, y;
    if (i < 6) {
      x = 700 + 186 * rnd(n + 17);
      y = 68 + 36 * rnd(n + 18);
    } else {  // the closing triple
      x = 742 + 66 * (i - 6);
      y = 75 + 19 * (i % 2);
    }
    const Colour base = kPalette[(i + cycle) % 5];

    if (tau < 1.25) {
      const double s = rnd(n + 19);
      for (int k = 18; k >= 0; --k) {
        const double tk = tau - 0.018 * k;
        if (tk < 0) continue;
        const DesignPoint p = fireworkRocketPoint(tk, x, y, s);
        spark(p.X, p.Y, 1.5, 1 - k / 22.0, Colour{255, 185, 64});
      }
      const DesignPoint head = fireworkRocketPoint(tau, x, y, s);
      spark(head.X, head.Y, 2.4, 1, Colour{255, 250, 214});
      continue;
    }

    const double b = tau - 1.25;
    if (b < 0.3) {
      const double h = 1 - b / 0.3;
      spark(x, y, 1 + 9 * h, h, Colour{255, 245, 212});
    }
    const uint32_t count = i < 6 ? 108 : 156;
    for (uint32_t j = 0; j < count; ++j) {
      const double m = rnd((n + 17) * 211 + 7 * j);
      const double lifetime = 2.1 + 1.4 * m;
      if (b > lifetime) continue;
      const double theta = 0.09 * m + 2 * std::numbers::pi * j / count;
      double v = 75 + 42 * m;
      if (j % 4 == 0) v *= 0.52;  // an inner ring
      const Colour colour = (j % 5 == 0 || i % 3 == 0) ? kPalette[0] : base;
      const double rho = 1.25 + 0.65 * m;
      const double brightness =
          (0.65 + 0.35 * std::sin(25 * b + 2.3 * j)) * std::pow(1 - b / lifetime, 0.65);
      const double c = std::cos(theta), sn = std::sin(theta);
      for (int q = 3; q >= 0; --q) {
        const double u = b - 0.042 * q;
        if (u < 0) continue;
        const double d = v * (1 - std::exp(-1.25 * u));
        spark(x + d * c, y + 0.8 * d * sn + 15 * u * u, rho, (1 - 0.19 * q) * brightness,
              colour);
      }
    }
  }
  return touched;
}

std::array<Point, 12> launcherBirdPoints(int i, double t) {
  const double s1 = std::sin(1.3 * i + 0.085 * t);
  const double s2 = std::sin(0.7 * t + i);
  const double s3 = std::sin(1.7 * i + 3.8 * t);
  const double c = 7 + 2 * (i % 3);
  const double w = 0.75 * c * s3;
  const double e = 0.35 * w;
  const double offsets[12][2] = {
      {-c, w},          {-0.55 * c, e - 1}, {-1, -1}, {0, -3}, {1, -1},
      {0.55 * c, e - 1}, {c, w},            {0.55 * c, e + 1}, {1, 2}, {0, 5},
      {-1, 2},          {-0.55 * c, e + 1}};
  const double cx = 740 + 175 * s1, cy = 42 + 23 * (i % 3) + 9 * s2;
  std::array<Point, 12> points;
  for (int k = 0; k < 12; ++k) {
    points[k] = Point{static_cast<int>(std::round(cx + offsets[k][0])),
                      static_cast<int>(std::round(cy + offsets[k][1]))};
  }
  return points;
}

void paintLauncherBirds(Canvas& canvas, int clientWidth, int clientHeight, double t) {
  for (int i = 0; i < 4; ++i) {
    std::array<Point, 12> points = launcherBirdPoints(i, t);
    for (Point& p : points) {
      p = Point{clientWidth * p.X / 1280, clientHeight * p.Y / 720};
    }
    canvas.fillPolygon(points, birdColour);
  }
}

}  // namespace lum::ui
