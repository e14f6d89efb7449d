/*
 * Finds which source pixels one destination pixel covers or falls between, as fractional weights,
 * then rounds these to integers with an exact sum.
 */
#include "launcher/ui/smoothing_filter.h"

#include <algorithm>
#include <cmath>

namespace lum::ui {

std::vector<FilterTap> smoothingTaps(int source, int destination, int i) {
  const double scale = static_cast<double>(source) / destination;
  std::vector<double> w;
  std::vector<int> index;
  if (scale >= 1) {
    double left = i * scale, right = (i + 1) * scale;
    for (int s = static_cast<int>(std::floor(left)); s < std::ceil(right) && s < source; ++s) {
      // With 5 pixels onto 2, pixel 0 spans 0 to 2.5, covering 1, 1 and 0.5: weights 0.4, 0.4 and
      // 0.2.
      double cover = std::min(right, s + 1.0) - std::max(left, static_cast<double>(s));
      if (cover > 0) {
        index.push_back(s);
        w.push_back(cover / scale);
      }
    }
  } else {
    // The clamp makes border pixels repeat the edge pixel instead of reading outside the source.
    double centre = std::clamp((i + 0.5) * scale - 0.5, 0.0, source - 1.0);
    int s0 = static_cast<int>(std::floor(centre));
    double frac = centre - s0;
    index.push_back(s0);
    w.push_back(1 - frac);
    if (frac > 0 && s0 + 1 < source) {
      index.push_back(s0 + 1);
      w.push_back(frac);
    }
  }
  std::vector<FilterTap> taps;
  int total = 0;
  for (size_t k = 0; k < w.size(); ++k) {
    int weight = static_cast<int>(std::lround(w[k] * kFilterWeightOne));
    taps.push_back({index[k], weight});
    total += weight;
  }
  auto lighter = [](const FilterTap& a, const FilterTap& b) { return a.Weight < b.Weight; };
  auto largest = std::max_element(taps.begin(), taps.end(), lighter);
  // In the 5 onto 2 case 6554 + 6554 + 3277 is one too many, so the first tap drops to 6553.
  largest->Weight += kFilterWeightOne - total;
  return taps;
}

}  // namespace lum::ui
