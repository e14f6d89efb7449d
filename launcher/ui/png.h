// PNG decoding for the embedded art and encoding for rendered frames (libspng).
// Pure functions of their input; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "errors/result.h"
#include "launcher/ui/canvas.h"
#include "launcher/ui/image.h"

namespace lum::ui {

// Decodes a PNG file into a premultiplied RGBA image at the origin. Colour types, bit
// depths and transparency chunks are converted to 8-bit RGBA first; each colour component
// c of alpha a becomes (c * 0x101 * a * 0x101 / 0xFFFF) >> 8, the usual 16-bit
// premultiplication. Refuses images over 8192 pixels on a side.
Result<Image> decodePNG(std::span<const unsigned char> file);

// Encodes the canvas as an 8-bit RGB PNG (its alpha bytes are ignored).
Result<std::vector<unsigned char>> encodePNG(const Canvas& canvas);

}  // namespace lum::ui
