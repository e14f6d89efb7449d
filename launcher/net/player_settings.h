// The player's own settings, kept for the user outside the installation: one small text
// file (docs/player-settings.md), `%APPDATA%\Lumenfall\settings.txt` on Windows and
// `$XDG_CONFIG_HOME/lumenfall/settings.txt` (by default `~/.config/…`) on Linux.
//
// A missing file means the defaults. A damaged one means the defaults too, with a note
// that says why: a player's setting is never a reason to refuse to start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/result.h"
#include "platform/files.h"

namespace lum {

struct PlayerSettings {
  uint64_t LimitRate = 0;  // bytes per second over every download; 0 for none
};

struct LoadedPlayerSettings {
  PlayerSettings Settings;
  std::optional<std::string> Note;  // why the file was not taken as it stands
};

// The file's path from the environment's profile folder; empty when there is none.
std::string playerSettingsPath();

LoadedPlayerSettings loadPlayerSettings(platform::FileSystem& fs, const std::string& path);

// Writes the file durably (a new file beside it, flushed, moved over the old one), making
// its folder where it is missing.
Result<void> savePlayerSettings(platform::FileSystem& fs, const std::string& path,
                                const PlayerSettings& settings);

// At the window's start: the saved speed limit becomes downloadRate()'s; a file that could
// not be taken leaves a note in the status.
void applyPlayerSettings(platform::FileSystem& fs);

}  // namespace lum
