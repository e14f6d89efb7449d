// Text rasterisation for the launcher's window: fonts opened by face or from font files in
// memory, measured and rendered to 8-bit coverage masks. Alignment, ellipsis and line breaking
// are the caller's (launcher/ui); this layer only turns one line of UTF-8 into pixels.
//
// Threads: one thread at a time per font source and its fonts (the main thread).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "errors/result.h"

namespace lum::platform {

// Coverage of one rendered line: Width x Height bytes, 0 (none) to 255 (full), rows top to
// bottom without padding. Its height is the font's line height.
struct TextMask {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Coverage;
};

class Font {
 public:
  virtual ~Font() = default;
  // The height of one line (ascent plus descent) in pixels.
  virtual int lineHeight() const = 0;
  // The advance width of `utf8` as one line, in pixels.
  virtual int measure(std::string_view utf8) const = 0;
  // `utf8` rendered as one line; empty for empty text.
  virtual TextMask render(std::string_view utf8) const = 0;
};

class FontSource {
 public:
  virtual ~FontSource() = default;
  // A font from the font file `file` (which must outlive the font) whose characters are
  // `pixelHeight` pixels high (the em size). Heights below 1 count as 1.
  virtual Result<std::unique_ptr<Font>> openFont(std::span<const unsigned char> file,
                                                 int pixelHeight) = 0;
  // The system's own face `face` (a family name such as "Segoe UI Semibold") where the
  // platform finds fonts by name and has that one, otherwise the font in `file`, as
  // openFont. Platforms without fonts by name always take the file.
  virtual Result<std::unique_ptr<Font>> openFace(std::string_view face,
                                                 std::span<const unsigned char> file,
                                                 int pixelHeight) {
    (void)face;
    return openFont(file, pixelHeight);
  }
};

}  // namespace lum::platform
