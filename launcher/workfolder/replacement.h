// One planned file replacement: a new file staged below the work folder and the installed
// file it takes the place of. Data only.
#pragma once

#include <string>

namespace lum {

// The caller fills `source` and `target` and owns the list; the activation transactions
// use only these two, the remaining fields say what a replacement did to its target.
struct updateReplacement {
  std::string source;  // full path of the new, verified file (in the work folder)
  std::string target;  // full path of the installed file it replaces
  std::string backup;  // where the previous target is kept; empty while none was made
  bool existed = false;    // the target was a regular file when its replacement began
  bool activated = false;  // the replacement took effect
};

}  // namespace lum
