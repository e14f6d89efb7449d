#include "launcher/trust/channel.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace lum {

namespace {

bool letterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Device names of Windows, which open a device in any folder, with any extension.
bool windowsDevice(std::string_view name) {
  constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  if (std::find(kPlain.begin(), kPlain.end(), name) != kPlain.end()) return true;
  return name.size() == 4 && (name.starts_with("com") || name.starts_with("lpt")) &&
         name[3] >= '0' && name[3] <= '9';
}

}  // namespace

Result<void> validateChannelName(std::string_view name) {
  const bool wellFormed =
      !name.empty() && name.size() <= kMaxChannelName && letterOrDigit(name.front()) &&
      std::all_of(name.begin(), name.end(), [](char c) { return letterOrDigit(c) || c == '-'; });
  if (!wellFormed) {
    return std::unexpected(errorf(
        "ungültiger Kanalname {:?}: erlaubt sind 1 bis {} Zeichen a-z, 0-9 und -, am Anfang "
        "ein Buchstabe oder eine Ziffer",
        name, kMaxChannelName));
  }
  if (windowsDevice(name)) {
    return std::unexpected(errorf("ungültiger Kanalname {:?}: unter Windows ein Gerätename", name));
  }
  return ok();
}

}  // namespace lum
