// The smoothing filter of every stretch: for one destination pixel, the source pixels and
// their integer weights. Shrinking averages the covered area; enlarging interpolates
// linearly between pixel centres. Shared by the canvas stretch and the window's
// incremental stretcher so that both give the same pixels.
#pragma once

#include <vector>

namespace lum::ui {

inline constexpr int kFilterWeightBits = 14;
inline constexpr int kFilterWeightOne = 1 << kFilterWeightBits;

struct FilterTap {
  int Index;   // source pixel
  int Weight;  // out of kFilterWeightOne
};

// The taps of destination pixel `i` when `source` pixels are stretched onto
// `destination`. The weights add up to kFilterWeightOne exactly (rounding leftovers go
// to the largest tap, so flat areas stay exactly flat).
std::vector<FilterTap> smoothingTaps(int source, int destination, int i);

}  // namespace lum::ui
