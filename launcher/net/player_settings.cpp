#include "launcher/net/player_settings.h"

#include <optional>
#include <string_view>
#include <vector>

#include "launcher/net/http_client.h"
#include "launcher/status/ui_state.h"
#include "platform/user_folders.h"

namespace lum {

namespace {

constexpr size_t kLargestFile = 64 * 1024;
constexpr std::string_view kLimitRateKey = "limit-rate";

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// One line of the file, its line break taken off.
struct Line {
  std::string_view Text;
  bool Comment = false;  // empty, or starting with '#'
  std::string_view Key, Value;
};

// Splits `text` into its lines (LF or CRLF).
std::vector<Line> linesOf(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    Line line;
    line.Text = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.Text.empty() && line.Text.back() == '\r') line.Text.remove_suffix(1);
    line.Comment = line.Text.empty() || line.Text.front() == '#';
    if (size_t equals = line.Text.find('='); !line.Comment && equals != std::string_view::npos) {
      line.Key = line.Text.substr(0, equals);
      line.Value = line.Text.substr(equals + 1);
    }
    lines.push_back(line);
  }
  return lines;
}

// Why `line` is damaged; none when it is a comment or a key with a usable value.
std::optional<Error> damage(const Line& line, PlayerSettings& settings) {
  if (line.Comment) return std::nullopt;
  if (line.Text.find('=') == std::string_view::npos) return Error("kein \"=\"");
  if (line.Key == kLimitRateKey) {
    Result<uint64_t> rate = parseRateLimit(line.Value);
    if (!rate) return rate.error();
    settings.LimitRate = *rate;
  }
  // Keys of a later version are left for it.
  return std::nullopt;
}

Result<PlayerSettings> parse(std::string_view text) {
  PlayerSettings settings;
  int number = 0;
  for (const Line& line : linesOf(text)) {
    ++number;
    if (std::optional<Error> bad = damage(line, settings)) {
      return std::unexpected(errorf("Zeile {}: {}", number, bad->text()));
    }
  }
  return settings;
}

// The file's new text: the lines of `old` that are sound (comments, keys of a later
// version) stay as they stand, the limit's line takes the new value in its place (added
// at the end where there was none), and damaged lines go, so the file reads again.
std::string settingsText(std::string_view old, const PlayerSettings& settings) {
  const std::string limit = fmt::format("{}={}", kLimitRateKey, settings.LimitRate);
  std::string text;
  bool placed = false;
  for (const Line& line : linesOf(old)) {
    PlayerSettings ignored;
    if (damage(line, ignored)) continue;
    if (line.Key == kLimitRateKey) {
      if (placed) continue;
      text += limit;
      placed = true;
    } else {
      text += line.Text;
    }
    text += '\n';
  }
  if (text.empty()) text = "# Lumenfall: Einstellungen des Spielers (docs/player-settings.md)\n";
  if (!placed) text += limit + '\n';
  return text;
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
  // What the file holds beside the limit stays: a later version's keys, the player's own
  // comments.
  Result<std::string> old = readFile(fs, path, kLargestFile + 1);
  const std::string text = settingsText(old && old->size() <= kLargestFile ? *old : "", settings);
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
