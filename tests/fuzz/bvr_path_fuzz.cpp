// Fuzz target: the stored paths of BVR2 archives (normalizeBVRStoredPath and
// logicalFromBVRStored). A stored path the reader accepts must name a resource below
// "Resource/" that stays inside the game's data, and normalising must be stable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/archive/bvr2.h"
#include "launcher/base/text.h"
#include "launcher/manifest/rules.h"
#include "tests/fuzz/oracle.h"

using lum::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stored = lum::fuzz::asText(data, size);
  lum::Result<std::string> normal = lum::normalizeBVRStoredPath(stored);
  lum::Result<std::string> logical = lum::logicalFromBVRStored(stored);
  if (!normal) {
    require(!logical);
    return 0;
  }
  const std::string& n = *normal;
  require(!n.empty() && n.size() < 4096 && !n.starts_with("./") && n.front() != '/');
  require(n.find_first_of(std::string_view("\\:\0", 3)) == std::string::npos);
  require(lum::normalizeBVRStoredPath(n).value_or("") == n);
  if (!logical) return 0;

  const std::string& l = *logical;
  require(lum::validateLogicalPath(l).has_value());
  require(lum::fuzz::staysBelowRoot(l) && lum::fuzz::cleanComponents(l));
  require(n.size() == lum::kBVR2StoredPrefix.size() + l.size());
  require(lum::asciiLower(n.substr(0, lum::kBVR2StoredPrefix.size())) == "resource/");
  require(n.substr(lum::kBVR2StoredPrefix.size()) == l);
  // The canonical form the writer would store reads back as the same resource.
  require(lum::logicalFromBVRStored(std::string(lum::kBVR2StoredPrefix) + l).value_or("") == l);
  return 0;
}
