// Test helper: the whole content of a folder tree, to compare an installation before and
// after an operation byte for byte.
#pragma once

#include <map>
#include <regex>
#include <string>
#include <vector>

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

// `tree` without the work folder "Update.tmp".
inline TreeSnapshot withoutWorkFolder(TreeSnapshot tree) {
  std::erase_if(tree, [](const auto& e) {
    return e.first == "Update.tmp" || e.first.starts_with("Update.tmp/");
  });
  return tree;
}

// A staged archive an update that did not activate it keeps for the next run:
// "Update.tmp/Lumenfall.RES.new" or "Update.tmp/prepared/Lumenfall.RF<n>", beginning like
// a BVR2 archive ("BVR2\r\n\x1a\0").
inline bool keptStagedArchive(const std::string& path, const std::string& content) {
  static const std::regex names("Update\\.tmp/(Lumenfall\\.RES\\.new|prepared/Lumenfall\\.RF[0-9]+)");
  return std::regex_match(path, names) && content.starts_with(std::string("BVR2\r\n\x1a\0", 8));
}

// What the work folder of `tree` (an installation's snapshot) holds besides kept staged
// archives and the folders that hold them; empty also when there is no work folder.
inline std::vector<std::string> workFolderBesidesStaged(const TreeSnapshot& tree) {
  std::vector<std::string> others;
  bool kept = false, prepared = false;
  for (const auto& [path, content] : tree) {
    if (!path.starts_with("Update.tmp/")) continue;
    if (keptStagedArchive(path, content)) {
      kept = true;
      prepared = prepared || path.starts_with("Update.tmp/prepared/");
    } else if (path != "Update.tmp/prepared" || content != "<dir>") {
      others.push_back(path);
    }
  }
  if (tree.contains("Update.tmp/prepared") && !prepared) others.push_back("Update.tmp/prepared");
  if (tree.contains("Update.tmp") && !kept && others.empty()) others.push_back("Update.tmp");
  return others;
}

inline std::vector<std::string> workFolderBesidesStaged(const std::string& installation) {
  return workFolderBesidesStaged(snapshotTree(installation));
}

}  // namespace lum::test
