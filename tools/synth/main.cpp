// lum_synth: renders the launcher's background music from its score at build time.
//   lum_synth SCORE OUT.wav
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "tools/synth/render.h"
#include "tools/synth/score.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: lum_synth SCORE OUT.wav\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fmt::print(stderr, "lum_synth: cannot read {}\n", argv[1]);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto score = lum::synth::parseScore(text);
  if (!score) {
    fmt::print(stderr, "lum_synth: {}: {}\n", argv[1], score.error().text());
    return 1;
  }
  std::vector<uint8_t> wav = lum::synth::wavFile(lum::synth::renderScore(*score));
  // Written beside the target and renamed, so an interrupted build leaves no half file.
  std::string temp = std::string(argv[2]) + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    if (!out.flush()) {
      fmt::print(stderr, "lum_synth: cannot write {}\n", temp);
      return 1;
    }
  }
  // std::filesystem::rename replaces an existing file on Windows too (std::rename
  // refuses there).
  std::error_code renamed;
  std::filesystem::rename(temp, argv[2], renamed);
  if (renamed) {
    fmt::print(stderr, "lum_synth: cannot rename {} to {}\n", temp, argv[2]);
    return 1;
  }
  return 0;
}
