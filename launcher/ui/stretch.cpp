/*
 * Resamples a canvas in two passes, first along the rows into a 16-bit intermediate, then down the
 * columns into the destination. The filter taps of both axes are cached and rebuilt only when a
 * size changes. A full stretch and a partial one share the same pass code and differ only in the
 * destination rectangle. That code trusts the cached taps and the intermediate's size, so the
 * preparation step has to run first with the sizes of the same two canvases.
 */
#include "launcher/ui/stretch.h"

#include "launcher/ui/smoothing_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lum::ui {

namespace {

constexpr int kWeightBits = kFilterWeightBits;
constexpr int kWeightOne = kFilterWeightOne;

}  // namespace

// The taps are those of Canvas::stretchFrom, computed the same way, so both give the same
// pixels (a test holds them to it).
void Stretcher::configure(Axis& a, int source, int destination) {
  // Keeps repeated paints cheap: the tables depend on nothing but these two sizes.
  if (a.Source == source && a.Destination == destination) return;
  a.Source = source;
  a.Destination = destination;
  // The leading 0 gives Begin one entry more than there are destinations, so Begin[i + 1] is valid
  // for the last one too.
  a.Begin.assign(1, 0);
  a.Index.clear();
  a.Weight.clear();
  a.Lowest.clear();
  a.Highest.clear();
  a.Pairs.clear();
  a.TwoTaps = true;
  for (int i = 0; i < destination; ++i) {
    std::vector<int> index;
    std::vector<int> weights;
    for (const FilterTap& t : smoothingTaps(source, destination, i)) {
      index.push_back(t.Index);
      weights.push_back(t.Weight);
    }
    for (size_t k = 0; k < weights.size(); ++k) {
      a.Index.push_back(index[k]);
      a.Weight.push_back(static_cast<uint32_t>(weights[k]));
    }
    a.Begin.push_back(static_cast<int>(a.Index.size()));
    // A lone tap keeps Step 0 and has the full weight, so the two-tap loop reads the same pixel
    // twice, the second time with weight 0, and stays inside the row.
    Axis::TapPair pair{index[0], static_cast<uint32_t>(weights[0]), 0};
    if (weights.size() == 2) pair.Step = (index[1] - index[0]) * 4;
    a.Pairs.push_back(pair);
    // The choice rests on the taps, not on the direction: 3 pixels onto 2 shrinks, yet reads only
    // the pairs 0, 1 and 1, 2 and qualifies.
    if (weights.size() > 2 || (weights.size() == 2 && index[1] != index[0] + 1)) a.TwoTaps = false;
    a.Lowest.push_back(*std::min_element(index.begin(), index.end()));
    a.Highest.push_back(*std::max_element(index.begin(), index.end()));
  }
}

void Stretcher::prepare(int sw, int sh, int dw, int dh) {
  configure(columns_, sw, dw);
  configure(rows_, sh, dh);
  // Sized for every source row, even for a partial stretch, because run addresses rows by their
  // absolute source index. What an earlier run left here is never relied on: run refills the part
  // it reads.
  wide_.resize(static_cast<size_t>(sh) * dw * 3);
}

void Stretcher::reached(const Axis& a, int lo, int hi, int& first, int& last) {
  first = a.Destination;
  last = 0;
  for (int i = 0; i < a.Destination; ++i) {
    // Overlap of the inclusive range [Lowest, Highest] with the half-open [lo, hi). With 2 pixels
    // onto 4, destinations 1 to 3 read source pixel 1, so [1, 2) gives first = 1 and last = 4.
    if (a.Highest[i] >= lo && a.Lowest[i] < hi) {
      first = std::min(first, i);
      last = i + 1;
    }
  }
  if (first >= last) first = last = 0;
}

Rect Stretcher::reach(int sw, int sh, int dw, int dh, Rect area) {
  // Must come before prepare, since the filter divides by the destination size.
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return Rect{};
  prepare(sw, sh, dw, dh);
  Rect r;
  reached(columns_, area.X0, area.X1, r.X0, r.X1);
  reached(rows_, area.Y0, area.Y1, r.Y0, r.Y1);
  // If only one axis is reached, the result is still the plain empty rectangle, not one with a
  // leftover width or height.
  return r.empty() ? Rect{} : r;
}

// Needs prepare for these canvas sizes beforehand and an area inside the destination, as neither
// is checked here.
void Stretcher::run(const Canvas& source, Canvas& destination, Rect area) {
  const int dw = destination.width();
  // The source rows the destination rows of the area read.
  int rowLo = source.height(), rowHi = 0;
  for (int y = area.Y0; y < area.Y1; ++y) {
    rowLo = std::min(rowLo, rows_.Lowest[y]);
    rowHi = std::max(rowHi, rows_.Highest[y] + 1);
  }
  // The horizontal pass keeps 8 fraction bits, so rounding happens at full precision only at the
  // end. The largest value, 255 * 16384 >> 6 = 65280, still fits uint16_t.
  constexpr int hShift = kWeightBits - 8;
  // Each source row is filtered once, however many destination rows read it.
  for (int sy = rowLo; sy < rowHi; ++sy) {
    const uint8_t* in = source.pixel(0, sy);
    uint16_t* out = wide_.data() + static_cast<size_t>(sy) * dw * 3;
    if (columns_.TwoTaps) {
      // Enlarging: every destination reads two neighbours (the second may weigh 0).
      for (int x = area.X0; x < area.X1; ++x) {
        const uint8_t* p0 = in + columns_.Pairs[x].Index * 4;
        const uint32_t w0 = columns_.Pairs[x].Weight0, w1 = kWeightOne - w0;
        const uint8_t* p1 = p0 + columns_.Pairs[x].Step;
        out[3 * x] = static_cast<uint16_t>((w0 * p0[0] + w1 * p1[0] + (1u << (hShift - 1))) >> hShift);
        out[3 * x + 1] = static_cast<uint16_t>((w0 * p0[1] + w1 * p1[1] + (1u << (hShift - 1))) >> hShift);
        out[3 * x + 2] = static_cast<uint16_t>((w0 * p0[2] + w1 * p1[2] + (1u << (hShift - 1))) >> hShift);
      }
      continue;
    }
    for (int x = area.X0; x < area.X1; ++x) {
      uint32_t b = 0, g = 0, r = 0;
      for (int k = columns_.Begin[x]; k < columns_.Begin[x + 1]; ++k) {
        const uint8_t* p = in + columns_.Index[k] * 4;
        const uint32_t w = columns_.Weight[k];
        b += w * p[0];
        g += w * p[1];
        r += w * p[2];
      }
      out[3 * x] = static_cast<uint16_t>((b + (1u << (hShift - 1))) >> hShift);
      out[3 * x + 1] = static_cast<uint16_t>((g + (1u << (hShift - 1))) >> hShift);
      out[3 * x + 2] = static_cast<uint16_t>((r + (1u << (hShift - 1))) >> hShift);
    }
  }
  // Vertical pass row by row over contiguous memory, so the compiler can vectorise it.
  constexpr int vShift = kWeightBits + 8;
  const size_t rowStride = static_cast<size_t>(dw) * 3;
  // Counts colour components rather than pixels: three per pixel, as the intermediate has no
  // alpha.
  const int span = (area.X1 - area.X0) * 3;
  sums_.resize(static_cast<size_t>(span));
  for (int y = area.Y0; y < area.Y1; ++y) {
    uint32_t* sum = sums_.data();
    // Starting at half of the final divisor turns the later shift into rounding to nearest. The
    // peak, 65280 * 16384 + 2^21, fits 32 bits and shifts down to 255.
    std::fill(sums_.begin(), sums_.end(), 1u << (vShift - 1));
    for (int k = rows_.Begin[y]; k < rows_.Begin[y + 1]; ++k) {
      const uint32_t w = rows_.Weight[k];
      const uint16_t* in = wide_.data() + static_cast<size_t>(rows_.Index[k]) * rowStride + 3 * area.X0;
      for (int i = 0; i < span; ++i) sum[i] += w * in[i];
    }
    uint8_t* out = destination.pixel(area.X0, y);
    for (int x = 0; x < span / 3; ++x, out += 4) {
      out[0] = static_cast<uint8_t>(std::min<uint32_t>(255, sum[3 * x] >> vShift));
      out[1] = static_cast<uint8_t>(std::min<uint32_t>(255, sum[3 * x + 1] >> vShift));
      out[2] = static_cast<uint8_t>(std::min<uint32_t>(255, sum[3 * x + 2] >> vShift));
      out[3] = 255;
    }
  }
}

void Stretcher::stretch(const Canvas& source, Canvas& destination) {
  if (destination.width() == 0 || destination.height() == 0 || source.width() == 0 ||
      source.height() == 0) {
    return;
  }
  prepare(source.width(), source.height(), destination.width(), destination.height());
  run(source, destination, Rect{0, 0, destination.width(), destination.height()});
}

void Stretcher::stretchArea(const Canvas& source, Canvas& destination, Rect sourceArea) {
  // Besides finding the area, reach prepares the taps that run uses; for empty canvases it returns
  // an empty area, so run is skipped.
  const Rect area = reach(source.width(), source.height(), destination.width(),
                          destination.height(), sourceArea);
  if (!area.empty()) run(source, destination, area);
}

}  // namespace lum::ui
