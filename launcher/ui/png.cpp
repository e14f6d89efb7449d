/*
 * Converts between PNG files and the program's pixel layouts through libspng. Decoding yields
 * premultiplied RGBA, while encoding reorders a BGRA canvas into plain RGB. Both directions create
 * a context, configure it, handle the header and then process the pixels; the first step that
 * fails ends the work with an error naming that step.
 */
#include "launcher/ui/png.h"

#include <spng.h>

#include <cstdlib>
#include <memory>

namespace lum::ui {
namespace {

// Lets the unique_ptr release the context on every early return.
struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

Error spngError(const char* what, int code) {
  return errorf("PNG: {}: {}", what, spng_strerror(code));
}

}  // namespace

Result<Image> decodePNG(std::span<const unsigned char> file) {
  Context ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(errorf("PNG: out of memory"));
  // Set before the header is read, so an oversized image is refused before its pixels are
  // allocated. It also bounds the decoded size to 8192 * 8192 * 4 = 268435456 bytes and keeps both
  // sides within int.
  constexpr uint32_t kLimit = 8192;
  if (int e = spng_set_image_limits(ctx.get(), kLimit, kLimit)) {
    return std::unexpected(spngError("limits", e));
  }
  // The library reads from this memory without copying it, so the file must stay alive until
  // decoding ends.
  if (int e = spng_set_png_buffer(ctx.get(), file.data(), file.size())) {
    return std::unexpected(spngError("buffer", e));
  }
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(ctx.get(), &ihdr)) return std::unexpected(spngError("header", e));
  size_t size = 0;
  if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) {
    return std::unexpected(spngError("size", e));
  }
  const int width = static_cast<int>(ihdr.width), height = static_cast<int>(ihdr.height);
  // The decoder writes `size` bytes straight into the image, so the two sizes have to agree.
  if (size != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    return std::unexpected(errorf("PNG: unexpected decoded size"));
  }
  Image image(Rect{0, 0, width, height});
  if (int e = spng_decode_image(ctx.get(), image.pixel(0, 0), size, SPNG_FMT_RGBA8,
                                SPNG_DECODE_TRNS)) {
    return std::unexpected(spngError("decode", e));
  }
  for (int y = 0; y < height; ++y) {
    uint8_t* p = image.pixel(0, y);
    for (int x = 0; x < width; ++x, p += 4) {
      const uint32_t a = p[3] * 0x101u;
      // Opaque pixels would come out unchanged, so they are skipped.
      if (a == 0xFFFF) continue;
      // Component 200 at alpha 128 gives 51400 * 32896 / 65535 = 25800, and shifted right by 8
      // that is 100. The largest product, 65535 squared, still fits in 32 bits unsigned.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * 0x101u * a / 0xFFFF) >> 8);
    }
  }
  return image;
}

Result<std::vector<unsigned char>> encodePNG(const Canvas& canvas) {
  if (canvas.width() <= 0 || canvas.height() <= 0) {
    return std::unexpected(errorf("PNG: empty image"));
  }
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected(errorf("PNG: out of memory"));
  // Must be set before encoding; the library then grows its own output buffer.
  if (int e = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) {
    return std::unexpected(spngError("option", e));
  }
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(canvas.width());
  ihdr.height = static_cast<uint32_t>(canvas.height());
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  if (int e = spng_set_ihdr(ctx.get(), &ihdr)) return std::unexpected(spngError("header", e));
  std::vector<unsigned char> rgb(static_cast<size_t>(canvas.width()) * canvas.height() * 3);
  const auto bytes = canvas.bytes();
  for (size_t i = 0, o = 0; i < bytes.size(); i += 4, o += 3) {
    rgb[o] = bytes[i + 2];
    rgb[o + 1] = bytes[i + 1];
    rgb[o + 2] = bytes[i];
  }
  // SPNG_FMT_PNG says the pixels already have the header's format, here 8-bit RGB. Finalising
  // writes the closing chunk, without which the file would be incomplete.
  if (int e = spng_encode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE)) {
    return std::unexpected(spngError("encode", e));
  }
  size_t length = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &length, &error);
  if (buffer == nullptr) return std::unexpected(spngError("buffer", error));
  std::vector<unsigned char> out(static_cast<unsigned char*>(buffer),
                                 static_cast<unsigned char*>(buffer) + length);
  // Fetching the buffer passed its ownership to this function, and it comes from malloc, so it is
  // freed once copied.
  std::free(buffer);
  return out;
}

}  // namespace lum::ui
