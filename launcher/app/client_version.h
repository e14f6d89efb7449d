// The version marker of the installed game program: "LUMENFALL_CLIENT_VERSION=" followed
// by the version (digits, "." and "V"), found anywhere in "Lumenfall.exe".
#pragma once

#include <string>

#include "platform/files.h"

namespace lum {

// The version after the marker, or "nicht installiert" (no "Lumenfall.exe"), "unbekannt"
// (read to the end without a usable marker) or "nicht lesbar" (any other failure).
// Never fails. Reads 64 KiB at a time; the file is closed on every way out.
std::string installedClientVersion(platform::FileSystem& fs, const std::string& installationFolder);

// Stores installedClientVersion() in the status record's ClientVersion.
void refreshInstalledClientVersion(platform::FileSystem& fs, const std::string& installationFolder);

}  // namespace lum
