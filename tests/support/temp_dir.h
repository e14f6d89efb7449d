// Test helpers for files: a temporary folder removed afterwards, and whole-file reads and
// writes. Tests only; the logic goes through platform::FileSystem.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/files.h"
#include "tests/support/portable.h"

namespace lum::test {

class TempDir {
 public:
  TempDir() : path_(newTempFolder()) {}
  ~TempDir() { (void)platform::realFileSystem().removeAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// True when something (a file, a folder, a link) stands at `path`; links are not followed.
inline bool exists(const std::string& path) {
  return platform::realFileSystem().statNoFollow(path).has_value();
}

inline platform::FileSystem& realFs() { return platform::realFileSystem(); }

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace lum::test
