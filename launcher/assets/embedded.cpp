/*
 * Serves the built-in files from the artFiles table, scanning it in order for an exact,
 * case-sensitive name.
 */
#include "launcher/assets/embedded.h"

namespace lum::assets {

std::span<const EmbeddedFile> embeddedFiles() { return detail::artFiles(); }

std::span<const unsigned char> embeddedFile(std::string_view name) {
  for (const EmbeddedFile& f : detail::artFiles()) {
    if (f.Name == name) return f.Bytes;
  }
  return {};
}

}  // namespace lum::assets
