/*
 * Turns a string and a box into positioned lines and blends them onto the canvas. drawText has
 * layoutText shorten or wrap the text by measured widths, then takes each non-empty line's mask
 * from the TextMaskCache and hands it to blendMask. Line positions are relative to the box until
 * drawText adds its corner. A line may be placed partly outside the box; blendMask does the
 * cutting, pixel by pixel.
 */
#include "launcher/ui/text_layout.h"

#include <algorithm>

namespace lum::ui {

namespace {

constexpr std::string_view kEllipsis = "...";

// The length of the longest prefix of `text` no longer than `n` bytes that ends on a
// character boundary.
size_t characterBoundary(std::string_view text, size_t n) {
  // The end of the text counts as a boundary and is never read. For the two bytes C3 A9, an n of 1
  // lands on a continuation byte and steps back to 0.
  n = std::min(n, text.size());
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The longest prefix of `text` that fits `width` with the ellipsis after it.
std::string shortened(std::string_view text, int width, const platform::Font& font) {
  // Binary search over byte lengths; measured widths grow with the prefix.
  size_t lo = 0, hi = text.size();
  while (lo < hi) {
    // Rounding up lets the range shrink: with lo 3 and hi 4 in single-byte text mid is 4, while
    // rounding down would give 3 again.
    const size_t mid = characterBoundary(text, (lo + hi + 1) / 2);
    if (mid <= lo) break;
    std::string candidate(text.substr(0, mid));
    candidate += kEllipsis;
    if (font.measure(candidate) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  lo = characterBoundary(text, lo);
  // A cut after "Play " reads "Play...". When no character fits, the bare ellipsis is returned,
  // even if it is wider than `width`.
  std::string out(text.substr(0, lo));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += kEllipsis;
  return out;
}

// The text itself when it fits whole, else shortened.
std::string ellipsize(std::string_view text, int width, const platform::Font& font) {
  if (font.measure(text) <= width) return std::string(text);
  return shortened(text, width, font);
}

// A line wider than the box gets a negative x: 130 in a box of 100 starts at -15 centred and at
// -30 right-aligned. Center wins over Right.
int alignedX(int lineWidth, int boxWidth, unsigned format) {
  if (format & text_format::Center) return (boxWidth - lineWidth) / 2;
  if (format & text_format::Right) return boxWidth - lineWidth;
  return 0;
}

std::vector<std::string> wrapWords(std::string_view text, int width, const platform::Font& font) {
  std::vector<std::string> lines;
  std::string line;
  size_t i = 0;
  while (i < text.size()) {
    // A line break ends the line even when it is empty, so "a\n\nb" gives three lines.
    if (text[i] == '\n') {
      lines.push_back(line);
      line.clear();
      ++i;
      continue;
    }
    const size_t end = text.find_first_of(" \n", i);
    const std::string_view word = text.substr(i, end == std::string_view::npos ? end : end - i);
    std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
    if (!line.empty() && font.measure(candidate) > width) {
      lines.push_back(line);
      line = std::string(word);
    } else {
      line = std::move(candidate);
    }
    i += word.size();
    while (i < text.size() && text[i] == ' ') ++i;
  }
  // Empty text still gives one empty line, but a final line break adds none.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

std::vector<TextLine> layoutText(std::string_view text, int width, int height,
                                 const platform::Font& font, unsigned format) {
  std::vector<TextLine> out;
  const int lineHeight = font.lineHeight();
  if (format & text_format::SingleLine) {
    std::string line = (format & text_format::EndEllipsis) ? ellipsize(text, width, font)
                                                           : std::string(text);
    const int x = alignedX(font.measure(line), width, format);
    const int y = (format & text_format::VCenter) ? (height - lineHeight) / 2 : 0;
    out.push_back({std::move(line), x, y});
    return out;
  }
  std::vector<std::string> lines = (format & text_format::WordBreak)
                                       ? wrapWords(text, width, font)
                                       : std::vector<std::string>{std::string(text)};
  if ((format & text_format::EndEllipsis) && lineHeight > 0) {
    // As many lines as the box holds (at least one); the last one shown ends in the
    // ellipsis when more would follow, and so does a line wider than the box.
    const size_t room = static_cast<size_t>(std::max(1, height / lineHeight));
    if (lines.size() > room) {
      lines.resize(room);
      // The last line may fit by itself, and ellipsize would then leave it unmarked; shortened
      // appends the ellipsis regardless.
      lines.back() = shortened(lines.back(), width, font);
    }
    for (std::string& line : lines) line = ellipsize(line, width, font);
  }
  int y = 0;
  for (const std::string& line : lines) {
    out.push_back({line, alignedX(font.measure(line), width, format), y});
    y += lineHeight;
  }
  return out;
}

const platform::TextMask& TextMaskCache::get(const platform::Font& font, std::string_view text) {
  const platform::Font* address = &font;
  // The address has a fixed size, so different fonts or texts never share a key. Call clear()
  // before a font goes away, since a new one at the same address would find the old masks.
  key_.assign(reinterpret_cast<const char*>(&address), sizeof address);
  key_.append(text);
  auto it = masks_.find(key_);
  if (it != masks_.end()) return it->second;
  // Emptying invalidates every reference returned earlier, so a mask must be used before the next
  // call, as drawText does.
  if (masks_.size() >= 256) masks_.clear();
  return masks_.emplace(key_, font.render(text)).first->second;
}

void blendMask(Canvas& canvas, const platform::TextMask& mask, int x, int y, Rect clip,
               Colour colour) {
  clip = intersect(clip, Rect{0, 0, canvas.width(), canvas.height()});
  const int x0 = std::max(x, clip.X0), x1 = std::min(x + mask.Width, clip.X1);
  const int y0 = std::max(y, clip.Y0), y1 = std::min(y + mask.Height, clip.Y1);
  for (int py = y0; py < y1; ++py) {
    // Coverage holds one byte per pixel without row padding. With x at -5 and x0 at 0, reading
    // starts at column 5.
    const uint8_t* a = mask.Coverage.data() + static_cast<size_t>(py - y) * mask.Width + (x0 - x);
    uint8_t* d = canvas.pixel(x0, py);
    for (int px = x0; px < x1; ++px, ++a, d += 4) {
      const uint32_t cover = *a;
      if (cover == 0) continue;
      const uint32_t rest = 255 - cover;
      // Adding 127 rounds to the nearest value: 200 over 100 at cover 128 gives 38427 / 255 = 150.
      // The fourth byte of the pixel stays as it was.
      d[0] = static_cast<uint8_t>((colour.B * cover + d[0] * rest + 127) / 255);
      d[1] = static_cast<uint8_t>((colour.G * cover + d[1] * rest + 127) / 255);
      d[2] = static_cast<uint8_t>((colour.R * cover + d[2] * rest + 127) / 255);
    }
  }
}

void drawText(Canvas& canvas, std::string_view text, Rect box, const platform::Font& font,
              TextMaskCache& cache, Colour colour, unsigned format, Rect clip) {
  if (box.empty() || text.empty()) return;
  const Rect visible = intersect(box, clip);
  for (const TextLine& line : layoutText(text, box.width(), box.height(), font, format)) {
    if (line.Text.empty()) continue;
    blendMask(canvas, cache.get(font, line.Text), box.X0 + line.X, box.Y0 + line.Y, visible, colour);
  }
}

}  // namespace lum::ui
