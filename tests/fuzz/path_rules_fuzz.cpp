// Fuzz target: the name rules of the manifest and the archive set (validateLogicalPath,
// validateRemotePath, rfSafe, rfInstallTarget) and the server URL built from a name.
// Whatever a rule accepts must stay below the folder it is joined to, and the rules must
// agree where one promises more than another.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/archive/bvr2.h"
#include "launcher/manifest/rules.h"
#include "launcher/workfolder/paths.h"
#include "tests/fuzz/oracle.h"

namespace {

using lum::fuzz::require;

constexpr std::string_view kBase = "https://updates.example.test/lumenfall/";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The URL's path below the base, percent-decoded; fails when it carries a query, a
// fragment or a broken escape.
bool decodedTail(std::string_view url, std::string& out) {
  if (!url.starts_with(kBase)) return false;
  std::string_view tail = url.substr(kBase.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '?' || c == '#' || u <= 0x20 || u >= 0x7F) return false;
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 2 >= tail.size()) return false;
    const int hi = hexValue(tail[i + 1]);
    const int lo = hexValue(tail[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

void checkLogical(std::string_view path) {
  if (!lum::validateLogicalPath(path)) return;
  require(lum::fuzz::staysBelowRoot(path));
  require(lum::fuzz::cleanComponents(path));
  require(path.front() != '~' && path.find('\\') == std::string_view::npos);
  // Every logical path is also a valid server name, and what the archive writer stores
  // for it reads back as the same path.
  require(lum::validateRemotePath(path).has_value());
  const std::string stored = std::string(lum::kBVR2StoredPrefix) + std::string(path);
  if (stored.size() < 4096) require(lum::logicalFromBVRStored(stored).value_or("") == path);
}

void checkRemote(std::string_view name) {
  lum::Result<std::string> url = lum::resolveServerURL(kBase, name);
  require(url.has_value() == lum::validateRemotePath(name).has_value());
  if (!url) return;
  require(lum::fuzz::cleanComponents(name));
  require(name.find("://") == std::string_view::npos && name.front() != '/');
  require(name.find('\\') == std::string_view::npos);
  // The URL stays below the base and carries exactly the name.
  std::string tail;
  require(decodedTail(*url, tail));
  require(tail == name);
}

void checkSafe(std::string_view name) {
  if (!lum::rfSafe(name)) {
    require(!lum::rfInstallTarget(name));
    return;
  }
  require(lum::fuzz::staysBelowRoot(name));
  require(name.find_first_of(std::string_view("\t\r\n\0", 4)) == std::string_view::npos);
  std::string_view trimmed = name;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  require(lum::fuzz::cleanComponents(trimmed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = lum::fuzz::asText(data, size);
  checkLogical(text);
  checkRemote(text);
  checkSafe(text);
  return 0;
}
