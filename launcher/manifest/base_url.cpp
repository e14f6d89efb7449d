/*
 * Tests the URL's text rule by rule and returns the error of the first one broken; nothing is
 * decoded or looked up.
 */
#include "launcher/manifest/base_url.h"

namespace lum {

Result<void> validateBaseURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::unexpected(Error("keine https://-Adresse"));
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || ch == '\\') {
      return std::unexpected(Error("Adresse enthält unzulässige Zeichen"));
    }
    if (ch == '?' || ch == '#') {
      return std::unexpected(Error("Adresse mit Abfrage oder Fragment"));
    }
  }
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view host = rest.substr(0, rest.find('/'));
  // Only the part before the first "/" is searched, so "@" in the path is allowed.
  if (host.find('@') != std::string_view::npos) {
    return std::unexpected(Error("Adresse enthält Zugangsdaten"));
  }
  if (host.empty() || host.starts_with(':')) return std::unexpected(Error("Adresse ohne Host"));
  if (host.size() == rest.size() || !url.ends_with('/')) {
    return std::unexpected(Error("Pfad der Adresse endet nicht mit /"));
  }
  return ok();
}

}  // namespace lum
