/*
 * Returns the bytes of the first musicFiles entry, so that table must not be empty.
 */
#include "launcher/assets/embedded.h"

namespace lum::assets {

std::span<const unsigned char> launcherMusic() { return detail::musicFiles().front().Bytes; }

}  // namespace lum::assets
