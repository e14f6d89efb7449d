// lum publish: builds a release folder for the update server (tools/publish/publish.h):
// manifest.json and the content-addressed files it names. Prints what it wrote; errors
// alone on one line on stderr, exit code 1; a wrong call, exit code 2.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "tools/lum/commands.h"
#include "tools/publish/publish.h"

namespace lum::cli {
namespace {

// Turns the command line into a publish request, hands it to publishRelease and reports the
// result. parse() checks only the form of the call; a missing or unknown option ends in this usage
// text before any file is touched. Failures of the publishing itself come back as an error text
// instead.
constexpr const char* kUsage =
    "Aufruf: lum publish --exe DATEI --resources ORDNER --version TEXT --out ORDNER [--set]\n"
    "                    [--launcher DATEI --launcher-version TEXT] [--published TEXT]\n";

std::optional<publish::Request> parse(const std::vector<std::string>& args) {
  publish::Request r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The only option without a value, so it must be handled before the next argument is consumed.
    if (a == "--set") {
      r.ArchiveSet = true;
      continue;
    }
    if (i + 1 >= args.size()) return std::nullopt;
    // Takes the next argument whatever it looks like: "--exe --set" makes "--set" the file name. A
    // repeated option overwrites its earlier value.
    const std::string& value = args[++i];
    if (a == "--exe") r.ExeFile = value;
    else if (a == "--resources") r.ResourcesFolder = value;
    else if (a == "--version") r.GameVersion = value;
    else if (a == "--out") r.OutFolder = value;
    else if (a == "--launcher") r.LauncherFile = value;
    else if (a == "--launcher-version") r.LauncherVersion = value;
    else if (a == "--published") r.PublishedUTC = value;
    else return std::nullopt;
  }
  // An empty value counts as missing, so --version "" is refused as well.
  if (r.ExeFile.empty() || r.ResourcesFolder.empty() || r.GameVersion.empty() ||
      r.OutFolder.empty()) {
    return std::nullopt;
  }
  return r;
}

}  // namespace

int runPublish(const std::vector<std::string>& arguments) {
  std::optional<publish::Request> request = parse(arguments);
  if (!request) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  Result<publish::Outcome> done = publish::publishRelease(platform::realFileSystem(), *request);
  if (!done) {
    fmt::print(stderr, "{}\n", done.error().text());
    return 1;
  }
  // Refers into done, which must outlive it.
  const Manifest& m = done->Release;
  fmt::print("{}/manifest.json: Spielversion {}, {} Ressourcen", request->OutFolder,
             m.GameVersion, m.Resources.size());
  // Continues the line begun above; its line break comes with the last print, so the optional
  // parts can be left out.
  if (!m.Archives.empty()) fmt::print(" in {} Archiven", m.Archives.size());
  if (m.Launcher) fmt::print(", Launcher {}", m.Launcher->Version);
  fmt::print("\n{} Dateien neu geschrieben ({} Bytes)\n", done->FilesWritten, done->BytesWritten);
  return 0;
}

}  // namespace lum::cli
