// Images of the window's art: premultiplied 8-bit RGBA (R, G, B, A byte order), rows top
// to bottom with a row stride, and a bounds rectangle that need not start at the origin,
// so a sub-image keeps the coordinates of the image it was cut from.
//
// An Image shares its pixels with the sub-images cut from it; copying an Image copies the
// view, not the pixels. Not synchronised: one thread (the main thread) at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace lum::ui {

// A half-open rectangle: X0 and Y0 inclusive, X1 and Y1 exclusive.
struct Rect {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;

  int width() const { return X1 - X0; }
  int height() const { return Y1 - Y0; }
  bool empty() const { return X0 >= X1 || Y0 >= Y1; }
  bool operator==(const Rect&) const = default;
};

// The common part of a and b; the zero rectangle when they do not overlap.
Rect intersect(const Rect& a, const Rect& b);

// `r` grown by n pixels on every side.
Rect inset(const Rect& r, int n);

class Image {
 public:
  Image() = default;
  // A new transparent image covering `bounds`.
  explicit Image(Rect bounds);

  const Rect& bounds() const { return bounds_; }
  int stride() const { return stride_; }
  bool empty() const { return bounds_.empty(); }

  // The pixel at (x, y), which must lie inside bounds(): 4 bytes R, G, B, A.
  uint8_t* pixel(int x, int y) { return data_ + offset(x, y); }
  const uint8_t* pixel(int x, int y) const { return data_ + offset(x, y); }

  // A view of the part of this image inside `r` (clipped to the bounds), sharing pixels
  // and keeping coordinates.
  Image subImage(const Rect& r) const;

  // The address of the first pixel: with bounds() it identifies this view of the pixels
  // (for caches keyed by image).
  const void* data() const { return data_; }

 private:
  long offset(int x, int y) const {
    return static_cast<long>(y - bounds_.Y0) * stride_ + static_cast<long>(x - bounds_.X0) * 4;
  }

  Rect bounds_;
  int stride_ = 0;
  std::shared_ptr<std::vector<uint8_t>> storage_;
  uint8_t* data_ = nullptr;  // the pixel at bounds_.X0, bounds_.Y0
};

}  // namespace lum::ui
