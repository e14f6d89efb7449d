// LUM.exe: the launcher program.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/app/check_driver.h"
#include "launcher/app/entry.h"
#include "launcher/rf/install_local.h"
#include "launcher/selfupdate/completion.h"
#include "launcher/selfupdate/helper.h"
#include "launcher/selfupdate/migration.h"
#include "platform/files.h"

namespace {

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The self-update and the legacy migration, over the real platform.
void addSelfUpdate(lum::EntryOperations& ops) {
  ops.selfHelper = [](const std::string& nonce) {
    return lum::selfHelper(lum::realSelfUpdateEnvironment(), nonce);
  };
  ops.reportSelfFailure = [](const std::string& nonce, const lum::Error& error) {
    lum::reportSelfFailure(lum::realSelfUpdateEnvironment(), nonce, error);
  };
  ops.migrateLegacyLauncher = [] {
    return lum::migrateLegacyLauncher(lum::realSelfUpdateEnvironment());
  };
  ops.completeSelfUpdate = [](const std::string& nonce) {
    lum::completeSelfUpdate(lum::realSelfUpdateEnvironment(), nonce);
  };
  ops.cleanLegacyLauncher = [](long long processId) {
    lum::cleanLegacyLauncher(lum::realSelfUpdateEnvironment(), processId);
  };
  ops.recoverSelfState = [] { return lum::recoverSelfState(lum::realSelfUpdateEnvironment()); };
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  lum::EntryOperations operations;  // filled in as the subsystems arrive
  operations.rfInstallLocalSet = [](const std::string& source, const std::string& target) {
    return lum::rfInstallLocalSet(lum::platform::realFileSystem(), source, target);
  };
  addSelfUpdate(operations);
  // The services are taken when the check starts: the installation folder is fixed by then.
  operations.beginLauncherCheck = [](bool installRequested) {
    lum::beginLauncherCheck(installRequested, lum::launcherUpdateServices());
  };
  lum::EntryOutput output{[](const std::string& t) { write(stdout, t); },
                          [](const std::string& t) { write(stderr, t); }};
  int code = lum::runEntry(arguments, operations, output);
  // Workers that may still run (a completion or clean-up worker) must not meet static
  // objects being destroyed under them: end without running destructors. Nothing of
  // ours needs them; every file that matters was flushed and closed by its owner.
  std::fflush(nullptr);
  std::_Exit(code);
}
