#include "launcher/app/client_version.h"

#include <vector>

#include "launcher/base/installation_files.h"
#include "launcher/base/path.h"
#include "launcher/status/ui_state.h"

namespace lum {

namespace {

constexpr std::string_view kMarker = "LUMENFALL_CLIENT_VERSION=";
constexpr size_t kReadSize = 65536;
// The marker and up to 64 version characters: what must survive between two reads so
// that a marker straddling them is still found.
constexpr size_t kCarryOver = 89;

bool isVersionChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'V'; }

// The version after the first marker in `buffer`, when it has at least one character and
// another byte follows it inside the buffer.
std::optional<std::string> versionIn(std::string_view buffer) {
  size_t at = buffer.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t begin = at + kMarker.size();
  size_t end = begin;
  while (end < buffer.size() && isVersionChar(buffer[end])) ++end;
  if (end == begin || end == buffer.size()) return std::nullopt;
  return std::string(buffer.substr(begin, end - begin));
}

}  // namespace

std::string installedClientVersion(platform::FileSystem& fs, const std::string& folder) {
  auto file = fs.open(joinPath(folder, kGameProgramName), platform::OpenMode::Read);
  if (!file) return isNotFound(file.error()) ? "nicht installiert" : "nicht lesbar";

  std::string search;
  std::vector<std::byte> block(kReadSize);
  uint64_t offset = 0;
  for (;;) {
    Result<size_t> got = (*file)->readAt(offset, block);
    size_t n = got ? *got : 0;
    search.append(reinterpret_cast<const char*>(block.data()), n);
    offset += n;
    if (std::optional<std::string> version = versionIn(search)) return *version;
    if (!got) return "nicht lesbar";
    if (n == 0) return "unbekannt";  // the end of the file
    if (search.size() > kCarryOver) search.erase(0, search.size() - kCarryOver);
  }
}

void refreshInstalledClientVersion(platform::FileSystem& fs, const std::string& folder) {
  std::string version = installedClientVersion(fs, folder);
  updateState([&version](UIState& s) { s.ClientVersion = version; });
}

}  // namespace lum
