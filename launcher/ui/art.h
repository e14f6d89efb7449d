// The window's art: the seven embedded images, decoded once and kept premultiplied, and
// the drawing primitives the window is composed from (scaled blits, nine-patch panels and
// button bars, sprite-sheet cells, content bounds, area resizing, and the pre-scaled art
// drawn with per-pixel alpha at window resolution).
//
// Main thread only: the caches are not locked. All blits use integer arithmetic.
// The images are part of the program; one that is missing or cannot be decoded is an
// internal fault that ends the program at its first use (tryArt lets the window check
// all of them once at creation and report instead).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/result.h"
#include "launcher/ui/canvas.h"
#include "launcher/ui/image.h"

namespace lum::ui {

// The embedded image "assets/<name>.png", decoded and premultiplied on first use.
// Ends the program if it is not built in or does not decode.
const Image& art(std::string_view name);
// The same, reporting the fault instead.
Result<const Image*> tryArt(std::string_view name);
// Lets the decoded image go (references to it become invalid); the next art() decodes it
// again. For images whose use is over once their result is kept.
void forgetArt(std::string_view name);

// Draws `sourceRect` of `source` scaled into `destRect` of `destination` by nearest
// neighbour, weighted by `opacity` (0..255): premultiplied source-over, destination alpha
// 255. Nothing happens when either rectangle is empty or when `sourceRect` does not lie
// inside the source; the destination rectangle is clipped to the destination.
void artBlit(Image& destination, const Image& source, Rect sourceRect, int opacity,
             Rect destRect);

// The nine-patch panel of `sheet` (the "panel" image): its bounds inset by 31, cut 48
// pixels from each edge, drawn into (x0, y0)-(x1, y1) with corners of
// min(height / 3, width / 3, 12). `hollow` leaves the centre out (a focus border).
void panelFrom(Image& destination, const Image& sheet, int x0, int y0, int x1, int y1,
               int opacity, bool hollow);
void panel(Image& destination, int x0, int y0, int x1, int y1, int opacity, bool hollow);

// Cell `index` (0..7, row by row) of a 4 x 2 sprite sheet without its 12 % margins,
// scaled into `destRect` at full opacity.
void iconFrom(Image& destination, const Image& sheet, int index, Rect destRect);
void icon(Image& destination, int index, Rect destRect);

// One whole bar of the "buttons-actions" sheet (state 0..3: normal, hot, pressed,
// disabled; the red cancel column when `cancel`).
void actionButtonFrom(Image& destination, const Image& sheet, Rect destRect, int state,
                      bool cancel);
void actionButton(Image& destination, Rect destRect, int state, bool cancel);

// A bronze bar of the "buttons-v2" sheet as a nine-patch with corners of
// min(height / 3, width / 3, 8).
void buttonSpriteFrom(Image& destination, const Image& sheet, Rect destRect, int state);
void buttonSprite(Image& destination, Rect destRect, int state);

// The smallest rectangle holding every pixel with alpha above 8, grown by 2 and clipped
// to the image bounds. Cached by the address of the pixels and the bounds, which suits
// images that live for the whole run (the art and views of it).
Rect alphaContent(const Image& image);

// The content bounds of the play symbol, computed once.
Rect playSymbolRect();

// The content bounds of the download symbol, cell 3 of "icons", in sheet coordinates.
Rect updateSymbolRect();

// Box-filter resampling of `rect` of `source` to a new width x height image at the
// origin.
Image artAreaResize(const Image& source, Rect rect, int width, int height);

// A piece of art scaled for the window once: B, G, R, A premultiplied, rows top to
// bottom without padding.
struct NativeArtSurface {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;
};

struct NativeArtPlacement {
  const NativeArtSurface* Surface = nullptr;  // valid until the next nativeArt call
  int X = 0, Y = 0;                           // top-left corner in client pixels
};

// The cached surface of `name` ("update" is the download symbol of "icons"; "play" and
// "update" become flat silhouettes) for the design-space target (x0, y0)-(x1, y1) at the
// client size. Placement with a null surface when the scaled target is empty. At most 16
// surfaces are kept; the seventeenth empties the cache first.
NativeArtPlacement nativeArt(int clientWidth, int clientHeight, std::string_view name,
                             Rect source, int x0, int y0, int x1, int y1);

// Draws that surface onto the window canvas with per-pixel alpha.
void paintNativeArt(Canvas& canvas, int clientWidth, int clientHeight, std::string_view name,
                    Rect source, int x0, int y0, int x1, int y1);
inline void paintNativeArt(Canvas& canvas, int clientWidth, int clientHeight,
                           std::string_view name, Rect source, Rect target) {
  paintNativeArt(canvas, clientWidth, clientHeight, name, source, target.X0, target.Y0, target.X1,
                 target.Y1);
}

// The key of a surface in the cache: name, source rectangle, pixel width and height.
std::string nativeArtKey(std::string_view name, Rect source, int width, int height);

}  // namespace lum::ui
