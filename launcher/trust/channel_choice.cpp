/*
 * Reads and writes the one-line file that holds an installation's chosen channel, applying the
 * same name check in both directions.
 */
#include "launcher/trust/channel_choice.h"


#include "launcher/base/installation_files.h"
#include "launcher/base/path.h"
#include "launcher/trust/channel.h"
#include "launcher/trust/sequence_record.h"

namespace lum {

namespace {

// A name and its line end, with room to tell a longer file.
constexpr size_t kChoiceLimit = kMaxChannelName + 2;

}  // namespace

Result<std::string> readChosenChannel(platform::FileSystem& fs, const std::string& folder) {
  Result<std::string> text = platform::readFile(fs, joinPath(folder, kChannelChoiceName), kChoiceLimit);
  // Only an absent file means the default. Other read errors are reported, so a failed read does
  // not quietly switch the installation to another channel.
  if (!text && isNotFound(text.error())) return std::string(kDefaultChannel);
  LUM_ASSIGN_OR_RETURN(std::string name, std::move(text), "{} nicht lesbar: {}", kChannelChoiceName);
  if (!name.ends_with('\n')) {
    return std::unexpected(errorf("{} ist beschädigt: kein Kanalname mit Zeilenende", kChannelChoiceName));
  }
  // Removes exactly one line end; with "beta\n\n" one remains in the name and the check below
  // refuses it.
  name.pop_back();
  LUM_TRY(validateChannelName(name), "{} ist beschädigt: {}", kChannelChoiceName);
  return name;
}

Result<void> recordChosenChannel(platform::FileSystem& fs, const std::string& folder,
                                 std::string_view channel) {
  // Checked before the file is touched, so an invalid name leaves the old choice in place.
  LUM_TRY(validateChannelName(channel));
  const std::string path = joinPath(folder, kChannelChoiceName);
  if (Result<void> written = replaceSmallFile(fs, path, std::string(channel) + "\n"); !written) {
    return std::unexpected(wrap("{} nicht schreibbar: {}", kChannelChoiceName, written.error()));
  }
  return ok();
}

}  // namespace lum
