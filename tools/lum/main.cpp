// lum: the companion command line, built from the same core as the launcher.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/base/settings.h"
#include "platform/arguments.h"
#include "tools/lum/commands.h"

namespace lum::cli {
namespace {

// Declared ahead because kCommands stores its address, while its body further down loops over
// kCommands.
int runHelp(const std::vector<std::string>& arguments);

// Every command of lum, in the order help lists them.
const Command kCommands[] = {
    {"help", "", "diese Übersicht", runHelp},
    {"inspect", "ARCHIV", "zeigt Format und Index eines Resource-Archivs", runInspect},
    {"verify-archive", "ARCHIV MANIFEST", "prüft ein BVR2-Archiv gegen ein Manifest",
     runVerifyArchive},
    {"catalog", "DATEI", "prüft einen RF-Katalog und gibt ihn neu geschrieben aus", runCatalog},
    {"validate-manifest", "DATEI", "prüft ein manifest.json wie der Launcher", runValidateManifest},
    {"render-frame", "--t S --state Z --out PNG", "zeichnet den Fensterhintergrund als PNG",
     runRenderFrame},
    {"publish", "--exe DATEI --resources ORDNER …",
     "baut einen Release-Ordner für den Update-Server", runPublish},
    {"update", "ORDNER [--limit-rate RATE] …",
     "prüft und aktualisiert eine Installation wie der Launcher", runUpdate},
    {"keygen", "--out DATEI", "erzeugt einen Schlüssel zum Signieren von Releases", runKeygen},
    {"verify-release", "URL-ODER-ORDNER …",
     "prüft Signatur und Gültigkeit eines veröffentlichten Releases", runVerifyRelease},
};

int runHelp(const std::vector<std::string>&) {
  fmt::print("lum {} – Werkzeug zum Lumenfall-Launcher\n\n", launcherVersion());
  fmt::print("Aufruf: lum BEFEHL [ARGUMENTE]\n\n");
  // Name and usage are joined first so that the padding to 40 columns covers both; a longer pair
  // is not cut but pushes its summary to the right.
  for (const Command& c : kCommands) {
    fmt::print("  {:<40} {}\n", fmt::format("{} {}", c.Name, c.Usage), c.Summary);
  }
  // main handles --version before it searches the table, so this row has no entry in kCommands and
  // is printed by hand.
  fmt::print("  {:<40} {}\n", "--version", "gibt die Version aus");
  return 0;
}

}  // namespace
}  // namespace lum::cli

int main(int argc, char** argv) {
  std::vector<std::string> arguments = lum::platform::programArguments(argc, argv);
  // A call without a command prints the same help as `lum help`, but exits 2 like an unknown
  // command instead of 0.
  if (arguments.empty()) {
    lum::cli::runHelp({});
    return 2;
  }
  if (arguments[0] == "--version") {
    fmt::print("lum {}\n", lum::launcherVersion());
    return 0;
  }
  for (const lum::cli::Command& c : lum::cli::kCommands) {
    if (arguments[0] == c.Name) {
      // The command gets only what follows its name: `lum verify-archive A M` passes {A, M}, which
      // is why that command checks for two arguments. Its return value becomes the exit code.
      return c.Run(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    }
  }
  // {:?} prints the argument quoted and escaped, so blanks or control characters in it stay
  // visible.
  fmt::print(stderr, "lum: unbekannter Befehl {:?}; lum help listet die Befehle\n", arguments[0]);
  return 2;
}
