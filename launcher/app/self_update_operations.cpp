/*
 * Wires the launcher's self-update steps into the entry's operation table as thin lambdas over the
 * free functions of the same names. Each lambda obtains the real environment when it is called, so
 * registering them starts no step.
 */
#include "launcher/app/self_update_operations.h"

#include "launcher/selfupdate/completion.h"
#include "launcher/selfupdate/environment.h"
#include "launcher/selfupdate/helper.h"
#include "launcher/selfupdate/migration.h"

namespace lum {

// Assigns only these six operations; the caller's other entries in `ops` stay as they were.
void addSelfUpdateOperations(EntryOperations& ops) {
  ops.selfHelper = [](const std::string& nonce) {
    return selfHelper(realSelfUpdateEnvironment(), nonce);
  };
  ops.reportSelfFailure = [](const std::string& nonce, const Error& error) {
    reportSelfFailure(realSelfUpdateEnvironment(), nonce, error);
  };
  ops.migrateLegacyLauncher = [] { return migrateLegacyLauncher(realSelfUpdateEnvironment()); };
  ops.completeSelfUpdate = [](const std::string& nonce) {
    completeSelfUpdate(realSelfUpdateEnvironment(), nonce);
  };
  ops.cleanLegacyLauncher = [](long long processId) {
    cleanLegacyLauncher(realSelfUpdateEnvironment(), processId);
  };
  ops.recoverSelfState = [] { return recoverSelfState(realSelfUpdateEnvironment()); };
}

}  // namespace lum
