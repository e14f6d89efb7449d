// The files built into the program: the art of the window, the application icon, the
// fonts and the background music. They are produced from the sources in this folder by
// the build and linked in as read-only data, so they exist for the whole run and any
// thread may read them.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "errors/result.h"

namespace lum::assets {

struct EmbeddedFile {
  std::string_view Name;
  std::span<const unsigned char> Bytes;
};

// An embedded file by name, or an empty span for a name that is not built in. Names:
//   "assets/<image>.png"   the seven window images (village-seated, logo, panel,
//                          buttons-actions, buttons-v2, icons, play)
//   "icon/lum-<n>.png"     the application icon, n = 16, 24, 32, 48, 64, 128, 256
//   "fonts/NotoSans-Regular.ttf", "fonts/NotoSans-Bold.ttf"
//   "fonts/OpenSans-Semibold.ttf"
std::span<const unsigned char> embeddedFile(std::string_view name);

// Every file that embeddedFile knows, in a fixed order.
std::span<const EmbeddedFile> embeddedFiles();

// The complete background music: a RIFF/WAVE file (PCM, 2 channels, 22,050 Hz, 16 bit,
// about 20 MB) that loops without a seam, rendered from its built-in score by our
// synthesizer. It takes about half a second of one core, so the launcher calls it on a
// worker thread. Fails only for a score that does not parse.
Result<std::vector<unsigned char>> launcherMusic();

namespace detail {
std::span<const EmbeddedFile> artFiles();
std::span<const EmbeddedFile> musicFiles();
}  // namespace detail

}  // namespace lum::assets
