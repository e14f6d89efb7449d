// Test helper: the whole content of a folder tree, to compare an installation before and
// after an operation byte for byte.
#pragma once

#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace lum::test {

// Relative path → content of a regular file, "<dir>" for a folder, "<link>" for a
// symbolic link (never followed), "<other>" for anything else.
using TreeSnapshot = std::map<std::string, std::string>;

inline void snapshotInto(const std::string& root, const std::string& relative,
                         TreeSnapshot& out) {
  auto entries = realFs().listDirectory(relative.empty() ? root : root + "/" + relative);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string name = relative.empty() ? e.Name : relative + "/" + e.Name;
    switch (e.Type) {
      case platform::FileType::Directory:
        out[name] = "<dir>";
        snapshotInto(root, name, out);
        break;
      case platform::FileType::Regular: out[name] = readFile(root + "/" + name); break;
      case platform::FileType::Symlink: out[name] = "<link>"; break;
      case platform::FileType::Other: out[name] = "<other>"; break;
    }
  }
}

inline TreeSnapshot snapshotTree(const std::string& root) {
  TreeSnapshot out;
  snapshotInto(root, "", out);
  return out;
}

}  // namespace lum::test
