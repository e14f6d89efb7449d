// The preparation of a new archive set: from a validated manifest with archives, a
// complete and verified new set in "Update.tmp/prepared", without touching a file of the
// installation.
//
// Archives that are already current are left alone; every other active archive is
// rebuilt byte for byte from the manifest. Each resource's bytes come from verified local
// data wherever the same content exists on disk (an old archive of the set, an old
// "Lumenfall.RES", or an archive built earlier in the same run); only the rest is
// downloaded, each distinct content at most once. Every result is checked (CRC-32 of each
// resource, every entry read back, the whole archive's size and SHA-256) before it is
// listed as a move. The catalog is written only when it differs from the installed one.
//
// Runs on the update worker (and helper threads of its own for reading, joined before it
// returns); the only shared state it touches is the status model
// (updateState). Every file handle it opens is closed on every way out. Problems with old
// local data are never errors: those bytes are downloaded instead. Errors:
//   "RF size differs from resource layout", "RF manifest CRC differs: <path>",
//   "RF archive SHA-256 differs: <file name>",
// and the errors of validation, folders, the archive format, the download operation and
// the file system unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"
#include "launcher/manifest/manifest.h"
#include "launcher/archive/rebuild.h"
#include "launcher/workfolder/prepared.h"
#include "launcher/workfolder/space.h"
#include "platform/files.h"

namespace lum {

struct RFPrepareOptions {
  RFPrepareOptions() : RFPrepareOptions(0) {}
  explicit RFPrepareOptions(unsigned workers) : Workers(workers) {}

  // How many threads may read at once: the old archives and the installed ones are read
  // in parallel, local copies are made ahead of each rebuild, and the two checks of each
  // finished archive run at once. Every result, message and status change is the one a
  // single thread gives. 0: one per processor.
  unsigned Workers;
  // What the run writes besides the archives (the new game program), for the check of the
  // free space before the first download.
  std::vector<PlannedWrite> OtherWrites;
};

// Prepares the set of `manifest` for the installation in `installation`. `prepared` is
// filled as the run goes and keeps what was reached when an error is returned: `folder`
// is set once the manifest passed its checks, so that the caller can remove it. Its
// moves list the rebuilt archives in manifest order, then the catalog when it changed;
// it is empty when the installed set is current.
// Each archive is made by rebuildArchive with `downloads` as its download source (each
// archive announces its downloads before its first).
Result<void> prepareRFSet(platform::FileSystem& fs, std::string_view installation,
                          const RebuildDownloads& downloads, const Manifest& manifest,
                          rfPrepared& prepared, const RFPrepareOptions& options = {});

}  // namespace lum
