// What a preparation of the archive set hands to the activation transaction: the files
// to install and the byte counts of the run. Data only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/workfolder/replacement.h"

namespace lum {

struct rfPrepared {
  // Files to install, in order: `source` a staged file below "Update.tmp", `target` the
  // file of the same name in the installation folder. The other fields stay unused.
  std::vector<updateReplacement> moves;
  int64_t needed = 0;      // bytes of distinct content no local copy offered
  int64_t downloaded = 0;  // bytes obtained through the download operation
  int64_t reused = 0;      // bytes copied from verified local data
  // The staging folder, set as soon as the run knows it, so that a caller can remove it
  // after a failure.
  std::string folder;
};

}  // namespace lum
