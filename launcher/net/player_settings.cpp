#include "launcher/net/player_settings.h"

#include <string_view>

#include "launcher/net/http_client.h"
#include "launcher/status/ui_state.h"
#include "platform/user_folders.h"

namespace lum {

namespace {

constexpr size_t kLargestFile = 64 * 1024;

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

Result<PlayerSettings> parse(std::string_view text) {
  PlayerSettings settings;
  int number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return std::unexpected(errorf("Zeile {} hat kein \"=\"", number));
    }
    std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    if (key == "limit-rate") {
      LUM_ASSIGN_OR_RETURN(settings.LimitRate, parseRateLimit(value),
                           "Zeile {}: {}", number);
    }
    // Keys of a later version are kept for it and left alone here.
  }
  return settings;
}

}  // namespace

std::string playerSettingsPath() { return platform::userSettingsFile("Lumenfall", "settings.txt"); }

LoadedPlayerSettings loadPlayerSettings(platform::FileSystem& fs, const std::string& path) {
  LoadedPlayerSettings out;
  Result<std::string> text = readFile(fs, path, kLargestFile + 1);
  if (!text) {
    if (!isNotFound(text.error())) {
      out.Note = fmt::format("Einstellungen nicht gelesen ({}): {}", path, text.error().text());
    }
    return out;
  }
  Result<PlayerSettings> parsed =
      text->size() > kLargestFile ? std::unexpected(Error("die Datei ist zu groß"))
                                  : parse(*text);
  if (!parsed) {
    out.Note = fmt::format("Einstellungen ignoriert ({}): {}", path, parsed.error().text());
    return out;
  }
  out.Settings = *parsed;
  return out;
}

Result<void> savePlayerSettings(platform::FileSystem& fs, const std::string& path,
                                const PlayerSettings& settings) {
  const std::string folder = parentOf(path);
  const std::string grand = parentOf(folder);
  for (const std::string& f : {grand, folder}) {
    if (f.empty()) continue;
    if (Result<void> made = fs.makeDirectory(f, 0700); !made && !isAlreadyExists(made.error())) {
      return std::unexpected(wrap("Ordner {}: {}", f, made.error()));
    }
  }
  const std::string text = fmt::format(
      "# Lumenfall: Einstellungen des Spielers (docs/player-settings.md)\nlimit-rate={}\n",
      settings.LimitRate);
  const std::string fresh = path + ".new";
  LUM_TRY(writeFileDurably(fs, fresh, std::as_bytes(std::span(text.data(), text.size())), 0600),
          "Einstellungen {}: {}", fresh);
  LUM_TRY(fs.moveReplace(fresh, path), "Einstellungen {}: {}", path);
  return ok();
}

void applyPlayerSettings(platform::FileSystem& fs) {
  const std::string path = playerSettingsPath();
  if (path.empty()) return;
  LoadedPlayerSettings loaded = loadPlayerSettings(fs, path);
  downloadRate()->setLimit(loaded.Settings.LimitRate);
  if (loaded.Note) updateState(note(*loaded.Note));
}

}  // namespace lum
