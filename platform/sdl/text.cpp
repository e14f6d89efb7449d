// Text over SDL2_ttf: fonts opened from memory, lines rendered anti-aliased and reduced to
// their coverage (the alpha of a white rendering), which the caller tints and blends.
#include <SDL.h>
#include <SDL_ttf.h>

#include <string>

#include "errors/error.h"
#include "platform/sdl/sdl.h"

namespace lum::platform {

namespace {

// Owns the TTF_Font it is given: the destructor closes it, so nobody else may.
class TtfFont final : public Font {
 public:
  explicit TtfFont(TTF_Font* font) : font_(font) {}
  ~TtfFont() override { TTF_CloseFont(font_); }

  int lineHeight() const override { return TTF_FontHeight(font_); }

  int measure(std::string_view utf8) const override {
    if (utf8.empty()) return 0;
    // SDL_ttf needs a terminating zero, which a string_view does not guarantee.
    const std::string text(utf8);
    int w = 0, h = 0;
    if (TTF_SizeUTF8(font_, text.c_str(), &w, &h) != 0) return 0;
    return w;
  }

  TextMask render(std::string_view utf8) const override {
    TextMask mask;
    if (utf8.empty()) return mask;
    const std::string text(utf8);
    SDL_Surface* s = TTF_RenderUTF8_Blended(font_, text.c_str(), SDL_Color{255, 255, 255, 255});
    // A failed rendering yields the same empty mask as empty text.
    if (s == nullptr) return mask;
    // Either s itself or a second surface, which then has to be freed separately.
    SDL_Surface* argb = s->format->format == SDL_PIXELFORMAT_ARGB8888
                            ? s
                            : SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ARGB8888, 0);
    if (argb != nullptr) {
      mask.Width = argb->w;
      mask.Height = argb->h;
      mask.Coverage.resize(static_cast<size_t>(argb->w) * argb->h);
      for (int y = 0; y < argb->h; ++y) {
        // Rows can be padded, so they are stepped by the pitch, in bytes, over 4: with a pitch of
        // 48 and a width of 10, row 2 starts at pixel 24, not 20.
        const auto* row = static_cast<const Uint32*>(argb->pixels) + static_cast<size_t>(y) * (argb->pitch / 4);
        for (int x = 0; x < argb->w; ++x) {
          // Alpha is the top byte of the pixel: 0x80FFFFFF gives a coverage of 128.
          mask.Coverage[static_cast<size_t>(y) * argb->w + x] = static_cast<uint8_t>(row[x] >> 24);
        }
      }
      // Without this check an unconverted surface would be freed twice.
      if (argb != s) SDL_FreeSurface(argb);
    }
    SDL_FreeSurface(s);
    return mask;
  }

 private:
  TTF_Font* font_;
};

class TtfFontSource final : public FontSource {
 public:
  Result<std::unique_ptr<Font>> openFont(std::span<const unsigned char> file,
                                         int pixelHeight) override {
    if (!started_) {
      if (TTF_Init() != 0) return std::unexpected(errorf("TTF_Init: {}", TTF_GetError()));
      // Set only after success, so a failed TTF_Init is tried again on the next call.
      started_ = true;
    }
    // Reads the caller's bytes in place, without a copy, so they must outlive the font.
    SDL_RWops* rw = SDL_RWFromConstMem(file.data(), static_cast<int>(file.size()));
    if (rw == nullptr) return std::unexpected(errorf("SDL_RWFromConstMem: {}", SDL_GetError()));
    // At 72 points per inch a point is a pixel: the size is the em height in pixels.
    TTF_Font* font = TTF_OpenFontRW(rw, 1, std::max(1, pixelHeight));
    // The 1 passed above gives rw to SDL_ttf, which closes it on failure too.
    if (font == nullptr) return std::unexpected(errorf("TTF_OpenFontRW: {}", TTF_GetError()));
    return std::unique_ptr<Font>(std::make_unique<TtfFont>(font));
  }

 private:
  bool started_ = false;
};

}  // namespace

FontSource& sdlFontSource() {
  static TtfFontSource source;
  return source;
}

}  // namespace lum::platform
