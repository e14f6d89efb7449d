#include "platform/user_folders.h"

#include <cstdlib>

namespace lum::platform {

std::string userSettingsFile(const std::string& app, const std::string& name) {
  const char* base = std::getenv("APPDATA");
  if (base == nullptr || *base == '\0') return {};
  return std::string(base) + "\\" + app + "\\" + name;
}

}  // namespace lum::platform
