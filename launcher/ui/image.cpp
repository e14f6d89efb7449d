/*
 * Computes rectangle overlaps and builds pixel buffers whose sub-views hold the same
 * reference-counted storage, so a view stays valid after its source image is gone.
 */
#include "launcher/ui/image.h"

#include <algorithm>

namespace lum::ui {

Rect intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.X0, b.X0), std::max(a.Y0, b.Y0), std::min(a.X1, b.X1), std::min(a.Y1, b.Y1)};
  if (r.empty()) return Rect{};
  return r;
}

Rect inset(const Rect& r, int n) { return Rect{r.X0 - n, r.Y0 - n, r.X1 + n, r.Y1 + n}; }

Image::Image(Rect bounds) : bounds_(bounds) {
  if (bounds_.empty()) {
    bounds_ = Rect{};
    return;
  }
  stride_ = bounds_.width() * 4;
  storage_ = std::make_shared<std::vector<uint8_t>>(
      static_cast<size_t>(stride_) * static_cast<size_t>(bounds_.height()), uint8_t{0});
  data_ = storage_->data();
}

Image Image::subImage(const Rect& r) const {
  Image sub;
  Rect clipped = intersect(r, bounds_);
  if (clipped.empty()) return sub;
  sub.bounds_ = clipped;
  sub.stride_ = stride_;
  sub.storage_ = storage_;
  // Measured from this image's origin, not the cut's: with bounds from (10, 10) and stride 400, a
  // cut at (12, 11) starts at byte 408.
  sub.data_ = data_ + offset(clipped.X0, clipped.Y0);
  return sub;
}

}  // namespace lum::ui
