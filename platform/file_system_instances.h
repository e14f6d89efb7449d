// For the platforms' file systems: one instance per confined root for the whole process,
// made on first use and never destroyed, so that callers may keep the reference.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/files.h"

namespace lum::platform {

// The instance of `Instance` confined below `root`; `key` is the root in the platform's
// normalised spelling, so that two spellings of one folder share an instance.
template <typename Instance>
FileSystem& instanceBelow(const std::string& key, const std::string& root) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Instance>> below;
  std::lock_guard lock(mutex);
  std::unique_ptr<Instance>& fs = below[key];
  if (!fs) fs = std::make_unique<Instance>(root);
  return *fs;
}

}  // namespace lum::platform
