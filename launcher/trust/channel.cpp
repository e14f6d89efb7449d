/*
 * Decides which release channel names are acceptable, maps a name to its manifest paths and
 * converts the publisher's channel list from and to text. The path builders insert the name
 * unchecked, so it must have passed validateChannelName before. parseChannelList runs that check
 * on every line itself, while channelListText writes what it is given.
 */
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
  // Catches com0 to com9 and lpt0 to lpt9; "com10" has five characters and passes. Lower case is
  // enough here, since validateChannelName has refused capitals before it asks.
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

std::string channelManifestName(std::string_view channel) {
  if (channel == kDefaultChannel) return "manifest.json";
  return fmt::format("channels/{}/manifest.json", channel);
}

std::string nextManifestName(std::string_view channel) {
  if (channel == kDefaultChannel) return "next/manifest.json";
  return fmt::format("channels/{}/next/manifest.json", channel);
}

Result<std::vector<std::string>> parseChannelList(std::string_view text) {
  std::vector<std::string> channels;
  // Each pass cuts one line off the front, so "stable\nbeta\n" leaves "beta\n" and then nothing.
  // An empty text gives an empty list.
  for (size_t line = 1; !text.empty(); ++line) {
    const size_t end = text.find('\n');
    // Refusing an unfinished last line keeps a text cut off within "beta2" from being read as the
    // channel "beta".
    if (end == std::string_view::npos) {
      return std::unexpected(errorf("Zeile {} endet nicht mit einem Zeilenende", line));
    }
    const std::string_view name = text.substr(0, end);
    text.remove_prefix(end + 1);
    LUM_TRY(validateChannelName(name), "Zeile {}: {}", line);
    if (std::find(channels.begin(), channels.end(), name) != channels.end()) {
      return std::unexpected(errorf("Kanal {:?} steht zweimal", name));
    }
    channels.emplace_back(name);
  }
  return channels;
}

std::string channelListText(const std::vector<std::string>& channels) {
  std::string out;
  for (const std::string& name : channels) out += name + "\n";
  return out;
}

}  // namespace lum
