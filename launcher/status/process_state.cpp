/*
 * Keeps the installation folder in a function-local static, empty until set; reads return a
 * reference to it.
 */
#include "launcher/status/process_state.h"

namespace lum {

namespace {
std::string& folderStorage() {
  static std::string folder;
  return folder;
}
}  // namespace

void setInstallationFolder(std::string folder) { folderStorage() = std::move(folder); }

const std::string& installationFolder() { return folderStorage(); }

}  // namespace lum
