// The stretch of the 1280 x 720 frame buffer to the window, with the smoothing filter of
// Canvas::stretchFrom (area average where it shrinks, bilinear where it enlarges) and the
// same pixels, but with the filter taps computed once per size and with the option to
// redo only the part of the window that one area of the source reaches. Each paint
// changes only the sky, so only the sky's part of the window is stretched again.
//
// One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "launcher/ui/canvas.h"
#include "launcher/ui/image.h"

namespace lum::ui {

class Stretcher {
 public:
  // All of `source` onto all of `destination`, each axis on its own. Alpha becomes 255.
  void stretch(const Canvas& source, Canvas& destination);
  // Only the destination pixels whose filter reads a pixel of `sourceArea`; the others
  // keep what an earlier stretch of the same sizes put there.
  void stretchArea(const Canvas& source, Canvas& destination, Rect sourceArea);
  // The destination pixels whose filter reads a pixel of `sourceArea` at these sizes.
  Rect reach(int sourceWidth, int sourceHeight, int destinationWidth, int destinationHeight,
             Rect sourceArea);

 private:
  struct Axis {
    int Source = 0, Destination = 0;
    std::vector<int> Begin;    // taps of destination i: [Begin[i], Begin[i + 1])
    std::vector<int> Index;
    std::vector<uint32_t> Weight;
    std::vector<int> Lowest, Highest;  // source index range each destination reads
    // When no destination reads more than two neighbouring pixels (enlarging): the first
    // pixel, its weight and the byte step to the second, whose weight is the rest.
    struct TapPair {
      int Index;
      uint32_t Weight0;
      int Step;
    };
    std::vector<TapPair> Pairs;
    bool TwoTaps = true;
  };
  static void configure(Axis& axis, int source, int destination);
  void prepare(int sw, int sh, int dw, int dh);
  // Destination indexes [first, last) reading source [lo, hi).
  static void reached(const Axis& axis, int lo, int hi, int& first, int& last);
  void run(const Canvas& source, Canvas& destination, Rect area);

  Axis columns_, rows_;
  std::vector<uint16_t> wide_;  // horizontal pass: source rows x destination columns x 3
  std::vector<uint32_t> sums_;  // vertical pass: one destination row of the area
};

}  // namespace lum::ui
