// The names of the files and folders of a game installation. Manifests, plans, catalogs
// and servers depend on them, so they are the same on every platform.
#pragma once

#include <string_view>

namespace lum {

// The launcher itself.
inline constexpr std::string_view kLauncherName = "LUM.exe";
// The game program.
inline constexpr std::string_view kGameProgramName = "Lumenfall.exe";
// The single resource archive of an installation without an archive set.
inline constexpr std::string_view kSingleArchiveName = "Lumenfall.RES";
// The archive set's catalog.
inline constexpr std::string_view kRFCatalogName = "Lumenfall.RFI";
// The archives of the set are this prefix and their number in decimal.
inline constexpr std::string_view kRFArchivePrefix = "Lumenfall.RF";
// The work folder of updates, in the installation folder.
inline constexpr std::string_view kUpdateFolderName = "Update.tmp";
// The highest release sequence the installation accepted, where the build checks signed
// releases.
inline constexpr std::string_view kSequenceFileName = "LUM.sequence";
// The release channel the player chose for the installation; none: "stable".
inline constexpr std::string_view kChannelChoiceName = "LUM.channel";

}  // namespace lum
