/*
 * Decodes embedded PNG images on demand and draws parts of them in two ways. The panel, icon and
 * button functions work out source and target rectangles and pass them to artBlit, directly or
 * through ninePatch, for quick nearest-neighbour scaling into an image. nativeArt instead averages
 * areas into a surface of the exact window size, which paintNativeArt blends onto the canvas.
 * Decoded images, content bounds and finished surfaces have separate caches. A reference from art
 * lasts until forgetArt drops that name, which nativeArt itself does for the logo and the play
 * symbol.
 */
#include "launcher/ui/art.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "launcher/assets/embedded.h"
#include "launcher/ui/png.h"

namespace lum::ui {
namespace {

// Map nodes do not move when others are added, so pointers handed out by tryArt survive the
// loading of further images. std::less<> lets a string_view be looked up without building a
// string.
std::map<std::string, Image, std::less<>>& artCache() {
  static std::map<std::string, Image, std::less<>> cache;
  return cache;
}

// Data serves purely as an identity and is not read through. Bounds is the other half of the key,
// so views with different bounds get separate entries.
struct BoundsEntry {
  const void* Data;
  Rect Bounds;
  Rect Content;
};

std::vector<BoundsEntry>& alphaBoundsCache() {
  static std::vector<BoundsEntry> cache;
  return cache;
}

// The logo and the play symbol are only ever drawn through their surfaces at the window's
// size: their whole images (6 MB each) are let go once a surface is made, and decoded
// again for the next size.
bool drawnOnlyAsSurface(std::string_view name) { return name == "logo" || name == "play"; }

}  // namespace

void forgetArt(std::string_view name) {
  auto& cache = artCache();
  auto it = cache.find(name);
  if (it == cache.end()) return;
  auto& bounds = alphaBoundsCache();
  // The bounds go before the image, while its address can still be read. A later image could be
  // allocated at the same address and would otherwise match the old entry.
  std::erase_if(bounds, [&](const BoundsEntry& e) { return e.Data == it->second.data(); });
  cache.erase(it);
}

namespace {

bool inside(const Rect& inner, const Rect& outer) {
  return inner.X0 >= outer.X0 && inner.Y0 >= outer.Y0 && inner.X1 <= outer.X1 &&
         inner.Y1 <= outer.Y1;
}

}  // namespace

// A failure is not cached: the next call for the same name looks the file up and decodes it again.
Result<const Image*> tryArt(std::string_view name) {
  auto& cache = artCache();
  if (auto it = cache.find(name); it != cache.end()) return &it->second;
  const std::string file = fmt::format("assets/{}.png", name);
  std::span<const unsigned char> bytes = assets::embeddedFile(file);
  if (bytes.empty()) return std::unexpected(errorf("{} is not built in", file));
  auto image = decodePNG(bytes);
  if (!image) return std::unexpected(wrap("{}: {}", file, image.error()));
  return &cache.emplace(std::string(name), std::move(*image)).first->second;
}

const Image& art(std::string_view name) {
  auto image = tryArt(name);
  if (!image) {
    // The images are compiled in: without one the window cannot be drawn at all.
    std::fprintf(stderr, "LUM: internal fault: %s\n", image.error().text().c_str());
    std::abort();
  }
  return **image;
}

void artBlit(Image& destination, const Image& source, Rect sourceRect, int opacity,
             Rect destRect) {
  if (sourceRect.empty() || destRect.empty()) return;
  // A source rectangle reaching outside is refused whole rather than clipped, since clipping it
  // would change the scale.
  if (!inside(sourceRect, source.bounds())) return;
  const Rect clip = intersect(destRect, destination.bounds());
  if (clip.empty()) return;
  const uint32_t alpha = static_cast<uint32_t>(std::clamp(opacity, 0, 255));

  // Nearest neighbour, in 64-bit integers: the source column of every destination column
  // and the source row of every destination row.
  const int64_t sw = sourceRect.width(), sh = sourceRect.height();
  const int64_t dw = destRect.width(), dh = destRect.height();
  // Byte offsets of the source columns from the source row's first pixel.
  std::vector<int> columns(static_cast<size_t>(clip.width()));
  for (int x = clip.X0; x < clip.X1; ++x) {
    // Measured from destRect, not from clip, so a partly hidden target shows the right part. With
    // a source 4 wide and a target from -4 to 4, x = 0 gives 4 * 4 / 8 = column 2. As x -
    // destRect.X0 stays below dw, the result stays inside sourceRect.
    const int64_t sx = sourceRect.X0 + (x - destRect.X0) * sw / dw;
    columns[x - clip.X0] = static_cast<int>(sx - source.bounds().X0) * 4;
  }
  for (int y = clip.Y0; y < clip.Y1; ++y) {
    const int sy = static_cast<int>(sourceRect.Y0 + (y - destRect.Y0) * sh / dh);
    const uint8_t* sourceRow = source.pixel(source.bounds().X0, sy);
    uint8_t* d = destination.pixel(clip.X0, y);
    for (int x = clip.X0; x < clip.X1; ++x, d += 4) {
      const uint8_t* s = sourceRow + columns[x - clip.X0];
      // The colours are already multiplied by their own alpha, so they are scaled by the opacity
      // alone. At full opacity, a source of 100 with alpha 128 over 200 gives an inverse of 127
      // and 100 + 99 = 199. The sums cannot pass 255 as long as no source colour exceeds its
      // alpha.
      const uint32_t inverse = 255 - s[3] * alpha / 255;
      d[0] = static_cast<uint8_t>(s[0] * alpha / 255 + d[0] * inverse / 255);
      d[1] = static_cast<uint8_t>(s[1] * alpha / 255 + d[1] * inverse / 255);
      d[2] = static_cast<uint8_t>(s[2] * alpha / 255 + d[2] * inverse / 255);
      d[3] = 255;
    }
  }
}

namespace {

// Blits the nine cells between the source cuts sx, sy and the destination cuts dx, dy.
void ninePatch(Image& destination, const Image& sheet, const int sx[4], const int sy[4],
               const int dx[4], const int dy[4], int opacity, bool hollow) {
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      if (hollow && row == 1 && column == 1) continue;
      // Corners, edges and centre are each scaled on their own. Cells without width or height are
      // skipped by artBlit.
      artBlit(destination, sheet, Rect{sx[column], sy[row], sx[column + 1], sy[row + 1]},
              opacity, Rect{dx[column], dy[row], dx[column + 1], dy[row + 1]});
    }
  }
}

}  // namespace

void panelFrom(Image& destination, const Image& sheet, int x0, int y0, int x1, int y1,
               int opacity, bool hollow) {
  // A positive amount grows a rectangle, as in alphaContent, so -31 shrinks it.
  const Rect b = inset(sheet.bounds(), -31);
  const int sx[4] = {b.X0, b.X0 + 48, b.X1 - 48, b.X1};
  const int sy[4] = {b.Y0, b.Y0 + 48, b.Y1 - 48, b.Y1};
  // A third of the shorter side at most keeps opposite corners from meeting. A target of 216 x 16
  // gets min(5, 72, 12) = 5, so the 48-pixel source corners shrink to 5.
  const int c = std::min({(y1 - y0) / 3, (x1 - x0) / 3, 12});
  const int dx[4] = {x0, x0 + c, x1 - c, x1};
  const int dy[4] = {y0, y0 + c, y1 - c, y1};
  ninePatch(destination, sheet, sx, sy, dx, dy, opacity, hollow);
}

void panel(Image& destination, int x0, int y0, int x1, int y1, int opacity, bool hollow) {
  panelFrom(destination, art("panel"), x0, y0, x1, y1, opacity, hollow);
}

// Cells are counted from (0, 0), so the sheet must start at the origin. On a 1000 x 500 sheet,
// cells are 250 square with margins of 30, and index 5 (column 1, row 1) reads (280, 280)-(470,
// 470). An index outside 0..7 gives a rectangle outside the sheet, and artBlit draws nothing.
void iconFrom(Image& destination, const Image& sheet, int index, Rect destRect) {
  const int w = sheet.bounds().width() / 4, h = sheet.bounds().height() / 2;
  const int mx = static_cast<int>(0.12 * w), my = static_cast<int>(0.12 * h);
  const int column = index % 4, row = index / 4;
  artBlit(destination, sheet,
          Rect{column * w + mx, row * h + my, (column + 1) * w - mx, (row + 1) * h - my}, 255,
          destRect);
}

void icon(Image& destination, int index, Rect destRect) {
  iconFrom(destination, art("icons"), index, destRect);
}

void actionButtonFrom(Image& destination, const Image& sheet, Rect destRect, int state,
                      bool cancel) {
  static const int top[4] = {53, 298, 543, 788};
  // Both columns hold bars of 700 x 192 at the same heights, so cancel changes just the x range. A
  // state out of range takes the nearest valid one.
  const int y = top[std::clamp(state, 0, 3)];
  const Rect source = cancel ? Rect{795, y, 1495, y + 192} : Rect{44, y, 744, y + 192};
  artBlit(destination, sheet, source, 255, destRect);
}

void actionButton(Image& destination, Rect destRect, int state, bool cancel) {
  actionButtonFrom(destination, art("buttons-actions"), destRect, state, cancel);
}

void buttonSpriteFrom(Image& destination, const Image& sheet, Rect destRect, int state) {
  // Top and bottom of each state's bar in sheet pixels; the heights differ slightly, so both ends
  // are listed.
  static const int rows[4][2] = {{53, 250}, {301, 494}, {546, 736}, {789, 979}};
  const auto& r = rows[std::clamp(state, 0, 3)];
  const int sx[4] = {46, 70, 1468, 1492};
  const int sy[4] = {r[0], r[0] + 24, r[1] - 24, r[1]};
  // A very narrow bar, such as a progress fill one pixel wide, gets corners of 0: the outer cells
  // are then empty and the centre alone is drawn.
  const int c = std::min({destRect.height() / 3, destRect.width() / 3, 8});
  const int dx[4] = {destRect.X0, destRect.X0 + c, destRect.X1 - c, destRect.X1};
  const int dy[4] = {destRect.Y0, destRect.Y0 + c, destRect.Y1 - c, destRect.Y1};
  ninePatch(destination, sheet, sx, sy, dx, dy, 255, false);
}

void buttonSprite(Image& destination, Rect destRect, int state) {
  buttonSpriteFrom(destination, art("buttons-v2"), destRect, state);
}

Rect alphaContent(const Image& image) {
  auto& cache = alphaBoundsCache();
  for (const BoundsEntry& e : cache) {
    // A hit skips the pixel scan, so an image altered in place after its first call keeps its
    // earlier bounds.
    if (e.Data == image.data() && e.Bounds == image.bounds()) return e.Content;
  }
  const Rect b = image.bounds();
  Rect found;
  bool any = false;
  for (int y = b.Y0; y < b.Y1; ++y) {
    const uint8_t* p = image.pixel(b.X0, y);
    for (int x = b.X0; x < b.X1; ++x, p += 4) {
      if (p[3] <= 8) continue;
      if (!any) {
        // The right and bottom edges are exclusive, hence the + 1: a single pixel gives a
        // rectangle of 1 x 1.
        found = Rect{x, y, x + 1, y + 1};
        any = true;
      } else {
        found.X0 = std::min(found.X0, x);
        found.Y0 = std::min(found.Y0, y);
        found.X1 = std::max(found.X1, x + 1);
        found.Y1 = std::max(found.Y1, y + 1);
      }
    }
  }
  // With no such pixel the empty rectangle at the origin is grown and clipped like any.
  const Rect content = intersect(inset(found, 2), b);
  cache.push_back({image.data(), b, content});
  return content;
}

Rect playSymbolRect() {
  // Kept by value, so it stays usable after nativeArt has let the decoded play image go. An empty
  // rectangle means not computed yet.
  static Rect stored;
  if (stored.empty()) stored = alphaContent(art("play"));
  return stored;
}

Rect updateSymbolRect() {
  static Rect stored;
  if (!stored.empty()) return stored;
  const Image& icons = art("icons");
  const int w = icons.bounds().width() / 4, h = icons.bounds().height() / 2;
  // The view keeps the sheet's coordinates, so the result can serve directly as the source
  // rectangle for "update", which nativeArt cuts from the whole icon sheet.
  stored = alphaContent(icons.subImage(Rect{3 * w, 0, 4 * w, h}));
  return stored;
}

Image artAreaResize(const Image& source, Rect rect, int width, int height) {
  Image out(Rect{0, 0, width, height});
  if (out.empty() || rect.empty() || !inside(rect, source.bounds())) return out;
  const double sx = static_cast<double>(rect.width()) / width;
  const double sy = static_cast<double>(rect.height()) / height;
  // The weights of one output pixel add up to this area, so dividing by it turns the weighted sum
  // into an average.
  const double area = sx * sy;

  // The columns of every output column and their weights, computed once.
  struct Span {
    int First = 0;
    std::vector<double> Weights;
  };
  std::vector<Span> columns(static_cast<size_t>(width));
  for (int i = 0; i < width; ++i) {
    const double left = rect.X0 + i * sx, right = rect.X0 + (i + 1) * sx;
    Span& s = columns[i];
    s.First = static_cast<int>(std::floor(left));
    // Each weight is the part of source column c that the output column covers. Scaling 10 columns
    // to 4 makes sx 2.5: output column 1 spans 2.5 to 5 and gets First 2 with weights 0.5, 1, 1.
    // The test against rect.X1 stops a rounding error in right from reaching one column too far.
    for (int c = s.First; c < std::ceil(right) && c < rect.X1; ++c) {
      s.Weights.push_back(std::min(right, c + 1.0) - std::max(left, static_cast<double>(c)));
    }
  }
  for (int j = 0; j < height; ++j) {
    const double top = rect.Y0 + j * sy, bottom = rect.Y0 + (j + 1) * sy;
    uint8_t* o = out.pixel(0, j);
    for (int i = 0; i < width; ++i, o += 4) {
      double sum[4] = {0, 0, 0, 0};
      const Span& s = columns[i];
      for (int r = static_cast<int>(std::floor(top)); r < std::ceil(bottom) && r < rect.Y1; ++r) {
        const double rowWeight = std::min(bottom, r + 1.0) - std::max(top, static_cast<double>(r));
        // Starts at column First because Weights[0] belongs to it; both then advance together.
        const uint8_t* p = source.pixel(s.First, r);
        for (size_t k = 0; k < s.Weights.size(); ++k, p += 4) {
          const double weight = s.Weights[k] * rowWeight;
          // Averaging premultiplied values gives transparent pixels no say in the colour, so no
          // dark or coloured fringe appears at the edges.
          sum[0] += weight * p[0];
          sum[1] += weight * p[1];
          sum[2] += weight * p[2];
          sum[3] += weight * p[3];
        }
      }
      for (int c = 0; c < 4; ++c) {
        o[c] = static_cast<uint8_t>(std::clamp(std::round(sum[c] / area), 0.0, 255.0));
      }
    }
  }
  return out;
}

// Holds the size but not the position, so the same art drawn at two places in one size shares a
// surface.
std::string nativeArtKey(std::string_view name, Rect source, int width, int height) {
  return fmt::format("{}/({},{})-({},{})/{}/{}", name, source.X0, source.Y0, source.X1,
                     source.Y1, width, height);
}

namespace {

std::map<std::string, NativeArtSurface>& nativeArtCache() {
  static std::map<std::string, NativeArtSurface> cache;
  return cache;
}

// Every pixel of at least half alpha becomes the opaque light symbol colour, every other
// one transparent: the symbols are drawn as flat shapes whatever their shading.
Image silhouette(const Image& image) {
  Image out(image.bounds());
  const Rect b = image.bounds();
  for (int y = b.Y0; y < b.Y1; ++y) {
    const uint8_t* s = image.pixel(b.X0, y);
    uint8_t* d = out.pixel(b.X0, y);
    for (int x = b.X0; x < b.X1; ++x, s += 4, d += 4) {
      // Fainter pixels are not written and rely on a new Image starting out transparent. At alpha
      // 255 the colour needs no premultiplying.
      if (s[3] >= 128) {
        d[0] = 229;
        d[1] = 222;
        d[2] = 201;
        d[3] = 255;
      }
    }
  }
  return out;
}

}  // namespace

NativeArtPlacement nativeArt(int clientWidth, int clientHeight, std::string_view name,
                             Rect source, int x0, int y0, int x1, int y1) {
  // Each edge is scaled and cut down separately, so targets sharing an edge in the design still
  // meet. At a client width of 1920, x from 47 to 73 becomes 70 to 109, a width of 39.
  const int X0 = clientWidth * x0 / 1280, X1 = clientWidth * x1 / 1280;
  const int Y0 = clientHeight * y0 / 720, Y1 = clientHeight * y1 / 720;
  // Also covers a client area of zero size, for which there is nothing to scale.
  if (X0 >= X1 || Y0 >= Y1) return {};
  const int W = X1 - X0, H = Y1 - Y0;
  auto& cache = nativeArtCache();
  const std::string key = nativeArtKey(name, source, W, H);
  auto it = cache.find(key);
  if (it == cache.end()) {
    const bool symbol = name == "play" || name == "update";
    const Image& image = art(name == "update" ? std::string_view("icons") : name);
    // The silhouette is made before resizing, so that averaging softens its hard edges;
    // thresholding afterwards would leave them jagged.
    const Image resized =
        artAreaResize(symbol ? silhouette(image) : image, source, W, H);
    NativeArtSurface surface{W, H, std::vector<uint8_t>(static_cast<size_t>(W) * H * 4)};
    for (int y = 0; y < H; ++y) {
      const uint8_t* s = resized.pixel(0, y);
      uint8_t* d = surface.Pixels.data() + static_cast<size_t>(y) * W * 4;
      for (int x = 0; x < W; ++x, s += 4, d += 4) {
        // Swaps red and blue, as the surface is stored in B, G, R, A order.
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = s[3];
      }
    }
    // Emptied before the new surface goes in, so the pointer returned below stays valid; pointers
    // from earlier calls do not.
    if (cache.size() > 15) cache.clear();
    it = cache.emplace(key, std::move(surface)).first;
    // Comes last because image refers into the art cache until here. "update" is not affected, so
    // the icon sheet stays decoded for icon().
    if (drawnOnlyAsSurface(name)) forgetArt(name);
  }
  return NativeArtPlacement{&it->second, X0, Y0};
}

void paintNativeArt(Canvas& canvas, int clientWidth, int clientHeight, std::string_view name,
                    Rect source, int x0, int y0, int x1, int y1) {
  // The placement is used up at once, before another nativeArt call could empty the cache behind
  // its pointer.
  const NativeArtPlacement p = nativeArt(clientWidth, clientHeight, name, source, x0, y0, x1, y1);
  if (p.Surface == nullptr) return;
  canvas.blendPremultiplied(p.Surface->Pixels, p.Surface->Width, p.Surface->Height, p.X, p.Y);
}

}  // namespace lum::ui
