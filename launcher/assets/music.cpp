/*
 * Reads the first embedded music file as score text and renders it to WAV bytes; a score that does
 * not parse returns its error before rendering starts.
 */
#include <string_view>

#include "launcher/assets/embedded.h"
#include "tools/synth/render.h"
#include "tools/synth/score.h"

namespace lum::assets {

Result<std::vector<unsigned char>> launcherMusic() {
  const std::span<const unsigned char> score = detail::musicFiles().front().Bytes;
  LUM_ASSIGN_OR_RETURN(
      synth::Score parsed,
      synth::parseScore(std::string_view(reinterpret_cast<const char*>(score.data()), score.size())),
      "the built-in music score: {}");
  return synth::wavFile(synth::renderScore(parsed));
}

}  // namespace lum::assets
