// LUM.exe: the launcher program.
#include <cstdio>
#include <string>
#include <vector>

#include "launcher/app/check_driver.h"
#include "launcher/app/entry.h"

namespace {

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  lum::EntryOperations operations;  // filled in as the subsystems arrive
  // The services are taken when the check starts: the installation folder is fixed by then.
  operations.beginLauncherCheck = [](bool installRequested) {
    lum::beginLauncherCheck(installRequested, lum::launcherUpdateServices());
  };
  lum::EntryOutput output{[](const std::string& t) { write(stdout, t); },
                          [](const std::string& t) { write(stderr, t); }};
  return lum::runEntry(arguments, operations, output);
}
