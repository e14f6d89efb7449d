#include "launcher/ui/art.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "launcher/assets/embedded.h"
#include "launcher/ui/background_frame.h"
#include "launcher/ui/png.h"

namespace lum::ui {
namespace {

struct Rgba {
  uint8_t R, G, B, A;
  bool operator==(const Rgba&) const = default;
};

void set(Image& image, int x, int y, Rgba c) {
  uint8_t* p = image.pixel(x, y);
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
}

Rgba get(const Image& image, int x, int y) {
  const uint8_t* p = image.pixel(x, y);
  return Rgba{p[0], p[1], p[2], p[3]};
}

void fillRect(Image& image, Rect r, Rgba c) {
  for (int y = r.Y0; y < r.Y1; ++y) {
    for (int x = r.X0; x < r.X1; ++x) set(image, x, y, c);
  }
}

// An opaque colour that names a cell of a nine-patch: column and row 0..2.
Rgba cellColour(int column, int row) {
  return Rgba{static_cast<uint8_t>(40 + 80 * column), static_cast<uint8_t>(40 + 80 * row), 7, 255};
}

// A sheet whose nine cells between the cuts xs and ys each have their own colour.
Image ninePatchSheet(Rect bounds, const int xs[4], const int ys[4]) {
  Image sheet(bounds);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      fillRect(sheet, Rect{xs[column], ys[row], xs[column + 1], ys[row + 1]},
               cellColour(column, row));
    }
  }
  return sheet;
}

// The nine-patch cell a destination pixel shows, or -1 for none.
int cellAt(const Image& image, int x, int y) {
  const Rgba c = get(image, x, y);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      if (c == cellColour(column, row)) return row * 3 + column;
    }
  }
  return -1;
}

// Checks that every pixel of `area` shows the cell its position in the grid of cuts
// dx/dy says.
void expectGrid(const Image& image, const int dx[4], const int dy[4], bool hollow,
                const std::string& what) {
  for (int y = dy[0]; y < dy[3]; ++y) {
    for (int x = dx[0]; x < dx[3]; ++x) {
      const int column = x < dx[1] ? 0 : x < dx[2] ? 1 : 2;
      const int row = y < dy[1] ? 0 : y < dy[2] ? 1 : 2;
      const int expected = hollow && row == 1 && column == 1 ? -1 : row * 3 + column;
      ASSERT_EQ(cellAt(image, x, y), expected) << what << " at " << x << "," << y;
    }
  }
}

TEST(ArtTest, EmbeddedImagesDecodeAtTheirSizes) {
  struct Case { const char* Name; int Width, Height; } cases[] = {
      {"village-seated", 1672, 941}, {"logo", 2172, 724}, {"panel", 1254, 1254},
      {"buttons-actions", 1536, 1024}, {"buttons-v2", 1536, 1024}, {"icons", 1774, 887},
      {"play", 1254, 1254},
  };
  for (const Case& c : cases) {
    auto image = tryArt(c.Name);
    ASSERT_TRUE(image) << c.Name << ": " << image.error().text();
    EXPECT_EQ((*image)->bounds(), (Rect{0, 0, c.Width, c.Height})) << c.Name;
    EXPECT_EQ(&art(c.Name), *image) << c.Name << " is decoded once";
  }
  // The scene is fully opaque: it is the bottom layer of every frame.
  const Image& scene = art("village-seated");
  for (int y = 0; y < 941; y += 7) {
    for (int x = 0; x < 1672; x += 7) ASSERT_EQ(get(scene, x, y).A, 255) << x << "," << y;
  }
  EXPECT_FALSE(tryArt("missing")) << "only built-in names decode";
}

TEST(ArtTest, EmbeddedIconAndFonts) {
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    auto image = decodePNG(assets::embeddedFile("icon/lum-" + std::to_string(size) + ".png"));
    ASSERT_TRUE(image) << size;
    EXPECT_EQ(image->bounds(), (Rect{0, 0, size, size}));
  }
  for (const char* font : {"fonts/NotoSans-Regular.ttf", "fonts/NotoSans-Bold.ttf"}) {
    auto bytes = assets::embeddedFile(font);
    ASSERT_GT(bytes.size(), 10000u) << font;
    // A TrueType font starts with the version 1.0 tag.
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[3], 0);
  }
  EXPECT_TRUE(assets::embeddedFile("assets/none.png").empty());
}

TEST(ArtTest, DecodePremultipliesAndRefusesGarbage) {
  // Encode a canvas, decode it: opaque pixels come back as they were.
  Canvas canvas(3, 1);
  canvas.fillRect(0, 0, 1, 1, Colour{200, 100, 50});
  auto png = encodePNG(canvas);
  ASSERT_TRUE(png);
  auto image = decodePNG(*png);
  ASSERT_TRUE(image);
  EXPECT_EQ(get(*image, 0, 0), (Rgba{200, 100, 50, 255}));
  EXPECT_EQ(get(*image, 1, 0), (Rgba{0, 0, 0, 255}));

  // The play symbol's edge is half transparent: premultiplied, no colour exceeds alpha.
  const Image& play = art("play");
  bool partial = false;
  for (int y = 0; y < 1254; y += 3) {
    for (int x = 0; x < 1254; x += 3) {
      const Rgba c = get(play, x, y);
      ASSERT_LE(c.R, c.A);
      ASSERT_LE(c.G, c.A);
      ASSERT_LE(c.B, c.A);
      partial = partial || (c.A > 0 && c.A < 255);
    }
  }
  EXPECT_TRUE(partial);

  const unsigned char garbage[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(decodePNG(garbage));
  EXPECT_FALSE(decodePNG({}));
}

TEST(ArtTest, ArtBlitCompositesClipsAndIgnoresEmptyRectangles) {
  Image source(Rect{0, 0, 2, 2});
  set(source, 0, 0, Rgba{128, 64, 0, 128});
  set(source, 1, 0, Rgba{255, 255, 255, 255});
  set(source, 0, 1, Rgba{0, 0, 0, 0});
  set(source, 1, 1, Rgba{10, 20, 30, 40});
  const Rgba background{10, 20, 30, 255};

  struct Case {
    const char* What;
    Rect SourceRect;
    int Opacity;
    Rect DestRect;
    // expected pixels of the 4 x 4 destination, row by row; 'b' = background
    std::array<Rgba, 16> Expected;
  };
  const Rgba b = background;
  // 128 x 200 / 255 = 100; inverse = 255 - 100 = 155; 10 x 155 / 255 = 6 ...
  const Rgba half{106, 62, 18, 255};
  const Rgba white{255, 255, 255, 255};
  const Rgba clear{10, 20, 30, 255};  // alpha 0 leaves the destination
  // 10 + 10 x 215 / 255 = 18, 20 + 20 x 215 / 255 = 36, 30 + 30 x 215 / 255 = 55
  const Rgba faint{18, 36, 55, 255};
  // opacity 255 over the background: 128 + 10 x 127 / 255 = 132, 64 + 20 x 127/255 = 73 ...
  const Rgba halfFull{132, 73, 14, 255};
  Case cases[] = {
      {"scaled 2x with opacity", Rect{0, 0, 1, 1}, 200, Rect{0, 0, 2, 2},
       {half, half, b, b, half, half, b, b, b, b, b, b, b, b, b, b}},
      {"each source pixel doubled", Rect{0, 0, 2, 2}, 255, Rect{0, 0, 4, 4},
       {halfFull, halfFull, white, white, halfFull, halfFull, white, white,
        clear, clear, faint, faint, clear, clear, faint, faint}},
      // The destination rectangle starts outside: clipped, not shifted, so the visible
      // pixel is the source's bottom right one.
      {"clipped at the top left", Rect{0, 0, 2, 2}, 255, Rect{-1, -1, 1, 1},
       {faint, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b}},
      {"clipped at the bottom right", Rect{1, 0, 2, 1}, 255, Rect{3, 3, 9, 9},
       {b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, white}},
      {"empty source", Rect{1, 1, 1, 2}, 255, Rect{0, 0, 4, 4},
       {b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b}},
      {"empty destination", Rect{0, 0, 2, 2}, 255, Rect{2, 2, 2, 4},
       {b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b}},
      {"source outside the image", Rect{0, 0, 3, 2}, 255, Rect{0, 0, 4, 4},
       {b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b}},
      {"destination outside the image", Rect{0, 0, 2, 2}, 255, Rect{4, 0, 8, 4},
       {b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b}},
  };
  for (const Case& c : cases) {
    Image dest(Rect{0, 0, 4, 4});
    fillRect(dest, dest.bounds(), background);
    artBlit(dest, source, c.SourceRect, c.Opacity, c.DestRect);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(get(dest, i % 4, i / 4), c.Expected[i]) << c.What << " pixel " << i;
    }
  }
}

TEST(ArtTest, PanelCornersFollowTheRectangleSize) {
  // A 160-pixel sheet: inset by 31 and cut 48 from each edge gives 31, 79, 81, 129.
  const int cuts[4] = {31, 79, 81, 129};
  const Image sheet = ninePatchSheet(Rect{0, 0, 160, 160}, cuts, cuts);
  struct Case { int W, H, Corner; bool Hollow; } cases[] = {
      {30, 30, 10, false},   // a third of 30
      {216, 42, 12, false},  // 42 / 3 = 14, capped at 12
      {32, 48, 10, false},   // the menu button: 32 / 3
      {216, 16, 5, false},   // the progress track
      {30, 30, 10, true},    // the focus border leaves the middle alone
      {2, 2, 0, false},      // no corners: the middle covers everything
  };
  for (const Case& c : cases) {
    Image dest(Rect{0, 0, 240, 60});
    panelFrom(dest, sheet, 5, 3, 5 + c.W, 3 + c.H, 255, c.Hollow);
    const int dx[4] = {5, 5 + c.Corner, 5 + c.W - c.Corner, 5 + c.W};
    const int dy[4] = {3, 3 + c.Corner, 3 + c.H - c.Corner, 3 + c.H};
    expectGrid(dest, dx, dy, c.Hollow, std::to_string(c.W) + "x" + std::to_string(c.H));
    EXPECT_EQ(cellAt(dest, 4, 3), -1) << "nothing left of the panel";
    EXPECT_EQ(cellAt(dest, 5 + c.W, 3), -1) << "nothing right of the panel";
  }
}

TEST(ArtTest, ButtonSpriteCutsAndProgressFill) {
  // Rows of state 0 are 53..250, cut at 77 and 226; columns cut at 46, 70, 1468, 1492.
  const int xs[4] = {46, 70, 1468, 1492};
  const int ys[4] = {53, 77, 226, 250};
  const Image sheet = ninePatchSheet(Rect{0, 0, 1536, 1024}, xs, ys);
  struct Case { Rect Dest; int Corner; } cases[] = {
      {actionRect, 8},               // 176 x 48: min(16, 58, 8)
      {Rect{34, 347, 35, 359}, 0},   // the thinnest fill: only the middle cell
      {Rect{34, 347, 140, 359}, 4},  // half the progress track: 12 / 3
      {Rect{0, 0, 20, 12}, 4},
  };
  for (const Case& c : cases) {
    Image dest(Rect{0, 0, 300, 600});
    buttonSpriteFrom(dest, sheet, c.Dest, 0);
    const Rect& r = c.Dest;
    const int dx[4] = {r.X0, r.X0 + c.Corner, r.X1 - c.Corner, r.X1};
    const int dy[4] = {r.Y0, r.Y0 + c.Corner, r.Y1 - c.Corner, r.Y1};
    expectGrid(dest, dx, dy, false, std::to_string(r.width()) + "x" + std::to_string(r.height()));
  }

  // The fill of the track: 212 pixels for 100 %, truncated; none at 0.
  struct Fill { double Percent; Rect Expected; } fills[] = {
      {0, Rect{}},      {-5, Rect{}},     {0.05, Rect{}},  // 212 x 0.0005 truncates to 0
      {0.5, Rect{34, 347, 35, 359}},      {50, Rect{34, 347, 140, 359}},
      {33.3, Rect{34, 347, 104, 359}},    {100, Rect{34, 347, 246, 359}},
      {250, Rect{34, 347, 246, 359}},
  };
  for (const Fill& f : fills) EXPECT_EQ(progressFillRect(f.Percent), f.Expected) << f.Percent;
}

TEST(ArtTest, ActionButtonAndIconPickTheirCells) {
  // buttons-actions: each state row and column in its own colour.
  Image bars(Rect{0, 0, 1536, 1024});
  const int tops[4] = {53, 298, 543, 788};
  for (int state = 0; state < 4; ++state) {
    fillRect(bars, Rect{44, tops[state], 744, tops[state] + 192}, cellColour(0, state % 3));
    fillRect(bars, Rect{795, tops[state], 1495, tops[state] + 192}, cellColour(2, state % 3));
  }
  fillRect(bars, Rect{795, 788, 1495, 980}, Rgba{1, 2, 3, 255});
  struct Case { int State; bool Cancel; Rgba Expected; } cases[] = {
      {0, false, cellColour(0, 0)}, {1, false, cellColour(0, 1)}, {2, false, cellColour(0, 2)},
      {3, false, cellColour(0, 0)}, {0, true, cellColour(2, 0)},  {3, true, Rgba{1, 2, 3, 255}},
  };
  for (const Case& c : cases) {
    Image dest(Rect{0, 0, 200, 80});
    actionButtonFrom(dest, bars, Rect{0, 0, 176, 48}, c.State, c.Cancel);
    // Whole bar, corner to corner: no pixel outside the bar's rectangle is sampled.
    EXPECT_EQ(get(dest, 0, 0), c.Expected) << c.State << c.Cancel;
    EXPECT_EQ(get(dest, 175, 47), c.Expected) << c.State << c.Cancel;
    EXPECT_EQ(get(dest, 176, 48), (Rgba{0, 0, 0, 0})) << c.State << c.Cancel;
  }

  // icons: 443-pixel cells with 53-pixel margins painted red; only the insides are drawn.
  Image sheet(Rect{0, 0, 1774, 887});
  fillRect(sheet, sheet.bounds(), Rgba{255, 0, 0, 255});
  for (int index = 0; index < 8; ++index) {
    const int x = index % 4 * 443, y = index / 4 * 443;
    fillRect(sheet, Rect{x + 53, y + 53, x + 390, y + 390},
             Rgba{static_cast<uint8_t>(index * 30), 200, 0, 255});
  }
  for (int index = 0; index < 8; ++index) {
    Image dest(Rect{0, 0, 20, 20});
    iconFrom(dest, sheet, index, dest.bounds());
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < 20; ++x) {
        ASSERT_EQ(get(dest, x, y), (Rgba{static_cast<uint8_t>(index * 30), 200, 0, 255}))
            << "icon " << index << " at " << x << "," << y;
      }
    }
  }
}

TEST(ArtTest, AlphaContentFindsVisiblePixels) {
  struct Case {
    const char* What;
    Rect Bounds;
    std::vector<std::pair<Point, uint8_t>> Pixels;  // position, alpha
    Rect Expected;
  } cases[] = {
      {"nothing visible at the origin", Rect{0, 0, 5, 5}, {}, Rect{0, 0, 2, 2}},
      {"alpha 8 does not count", Rect{0, 0, 10, 10}, {{{4, 4}, 8}}, Rect{0, 0, 2, 2}},
      {"one pixel grown by 2, clipped", Rect{0, 0, 10, 10}, {{{3, 1}, 9}}, Rect{1, 0, 6, 4}},
      {"two pixels", Rect{0, 0, 10, 10}, {{{2, 7}, 255}, {{6, 3}, 200}}, Rect{0, 1, 9, 10}},
      {"away from the origin", Rect{20, 0, 30, 10}, {{{25, 5}, 255}}, Rect{23, 3, 28, 8}},
      {"empty, away from the origin", Rect{20, 0, 30, 10}, {}, Rect{}},
  };
  // The cache knows images by their pixels, so every fixture stays alive (as the art
  // does for the whole run) and no two share an address.
  std::vector<Image> fixtures;
  for (const Case& c : cases) {
    fixtures.emplace_back(Rect{0, 0, c.Bounds.X1, c.Bounds.Y1});
    Image& whole = fixtures.back();
    for (const auto& [at, alpha] : c.Pixels) set(whole, at.X, at.Y, Rgba{0, 0, 0, alpha});
    const Image view = whole.subImage(c.Bounds);
    EXPECT_EQ(alphaContent(view), c.Expected) << c.What;
    EXPECT_EQ(alphaContent(view), c.Expected) << c.What << " (cached)";
  }

  // The download symbol lies inside its cell's margins.
  const Rect symbol = updateSymbolRect();
  EXPECT_FALSE(symbol.empty());
  EXPECT_GE(symbol.X0, 3 * 443 + 53 - 2);
  EXPECT_LE(symbol.X1, 4 * 443 - 53 + 2);
  EXPECT_GE(symbol.Y0, 53 - 2);
  EXPECT_LE(symbol.Y1, 443 - 53 + 2);
  EXPECT_EQ(updateSymbolRect(), symbol);
}

TEST(ArtTest, AreaResizeAveragesBoxes) {
  struct Case {
    const char* What;
    std::vector<uint8_t> Row;  // red values of a one-row source
    int Width;
    std::vector<uint8_t> Expected;
  } cases[] = {
      {"halving", {10, 20, 30, 41}, 2, {15, 36}},  // 35.5 rounds away from zero
      {"thirds", {0, 255, 0}, 2, {85, 85}},        // (255 x 0.5) / 1.5
      {"a tie", {0, 1}, 1, {1}},
      {"enlarging", {100, 200}, 4, {100, 100, 200, 200}},
  };
  for (const Case& c : cases) {
    Image source(Rect{0, 0, static_cast<int>(c.Row.size()), 1});
    for (size_t i = 0; i < c.Row.size(); ++i) set(source, static_cast<int>(i), 0, Rgba{c.Row[i], 0, 0, 255});
    const Image out = artAreaResize(source, source.bounds(), c.Width, 1);
    ASSERT_EQ(out.bounds(), (Rect{0, 0, c.Width, 1}));
    for (int i = 0; i < c.Width; ++i) {
      EXPECT_EQ(get(out, i, 0), (Rgba{c.Expected[i], 0, 0, 255})) << c.What << " " << i;
    }
  }
  // A sub-rectangle away from the origin, in both directions.
  Image source(Rect{0, 0, 4, 4});
  fillRect(source, Rect{2, 2, 4, 4}, Rgba{40, 80, 120, 200});
  const Image out = artAreaResize(source, Rect{1, 1, 4, 4}, 1, 1);
  // 4 of 9 pixels: 40 x 4 / 9 = 17.8 -> 18, 80 x 4 / 9 = 35.6 -> 36, 120 -> 53, 200 -> 89
  EXPECT_EQ(get(out, 0, 0), (Rgba{18, 36, 53, 89}));
}

TEST(ArtTest, NativeArtScalesOnceAndDrawsSilhouettes) {
  EXPECT_EQ(nativeArtKey("logo", Rect{0, 0, 2172, 576}, 248, 66), "logo/(0,0)-(2172,576)/248/66");

  // A client too small for the target: nothing to draw.
  EXPECT_EQ(nativeArt(1, 720, "logo", Rect{0, 0, 2172, 576}, 16, 35, 264, 101).Surface, nullptr);
  EXPECT_EQ(nativeArt(1280, 720, "logo", Rect{0, 0, 2172, 576}, 16, 35, 16, 101).Surface, nullptr);

  const NativeArtPlacement logo = nativeArt(1280, 720, "logo", Rect{0, 0, 2172, 576}, 16, 35, 264, 101);
  ASSERT_NE(logo.Surface, nullptr);
  EXPECT_EQ(logo.X, 16);
  EXPECT_EQ(logo.Y, 35);
  EXPECT_EQ(logo.Surface->Width, 248);
  EXPECT_EQ(logo.Surface->Height, 66);
  EXPECT_EQ(nativeArt(1280, 720, "logo", Rect{0, 0, 2172, 576}, 16, 35, 264, 101).Surface,
            logo.Surface) << "cached";
  // At half the size the target halves: X0 = 640 x 16 / 1280 = 8 ... X1 = 132.
  const NativeArtPlacement small = nativeArt(640, 360, "logo", Rect{0, 0, 2172, 576}, 16, 35, 264, 101);
  ASSERT_NE(small.Surface, nullptr);
  EXPECT_EQ(small.X, 8);
  EXPECT_EQ(small.Y, 17);
  EXPECT_EQ(small.Surface->Width, 124);
  EXPECT_EQ(small.Surface->Height, 33);

  // The play symbol becomes a flat light shape: its middle is exactly the symbol colour
  // in B, G, R, A order, the corners beside its tip are clear.
  const Rect source = alphaContent(art("play"));
  const NativeArtPlacement play = nativeArt(1280, 720, "play", source, 47, 533, 73, 561);
  ASSERT_NE(play.Surface, nullptr);
  const auto& s = *play.Surface;
  ASSERT_EQ(s.Width, 26);
  ASSERT_EQ(s.Height, 28);
  const uint8_t* middle = s.Pixels.data() + (14 * 26 + 10) * 4;
  EXPECT_EQ((std::array<uint8_t, 4>{middle[0], middle[1], middle[2], middle[3]}),
            (std::array<uint8_t, 4>{201, 222, 229, 255}));
  EXPECT_EQ(s.Pixels[25 * 4 + 3], 0) << "top right corner";
  EXPECT_EQ(s.Pixels[(27 * 26 + 25) * 4 + 3], 0) << "bottom right corner";
  for (size_t i = 0; i < s.Pixels.size(); i += 4) {
    const uint8_t a = s.Pixels[i + 3];
    ASSERT_LE(s.Pixels[i], a);
    ASSERT_LE(s.Pixels[i + 2], a);
  }

  // Drawn onto a canvas with its alpha: the middle shows the symbol, the corner the canvas.
  Canvas canvas(1280, 720);
  canvas.fill(Colour{10, 20, 30});
  paintNativeArt(canvas, 1280, 720, "play", source, 47, 533, 73, 561);
  const uint8_t* p = canvas.pixel(47 + 10, 533 + 14);
  EXPECT_EQ((std::array<uint8_t, 3>{p[0], p[1], p[2]}), (std::array<uint8_t, 3>{201, 222, 229}));
  const uint8_t* q = canvas.pixel(47 + 25, 533);
  EXPECT_EQ((std::array<uint8_t, 3>{q[0], q[1], q[2]}), (std::array<uint8_t, 3>{30, 20, 10}));
}

}  // namespace
}  // namespace lum::ui
