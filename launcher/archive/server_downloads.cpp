/*
 * Binds the rebuild's three download hooks to one ServerDownloads object. Announce replaces the
 * shared DownloadAhead, and Fetch then takes announced jobs from it.
 */
#include "launcher/archive/rebuild.h"

#include "launcher/net/fetch.h"
#include "launcher/net/sources.h"

namespace lum {

RebuildDownloads ServerDownloads::source() {
  RebuildDownloads source;
  // The reset must come first: assignment alone would construct the new DownloadAhead while the
  // old one still existed.
  source.Announce = [this](std::vector<DownloadAhead::Job> jobs) {
    ahead_.reset();  // the earlier announcement asks for nothing more
    ahead_ = std::make_unique<DownloadAhead>(client_, fs_, std::move(jobs));
  };
  source.Fetch = [this](platform::File& file, const DownloadAhead::Job& job,
                        std::optional<size_t> announced) -> Result<uint32_t> {
    // Without an announcement, or after stop(), the resource is downloaded directly, with
    // job.Started passed on.
    if (announced && ahead_ != nullptr) return ahead_->take(*announced, file);
    return downloadInto(client_, file, job.Offset, job.Entry, nullptr, job.Started);
  };
  source.Cheaper = [this](platform::File& file, const DownloadAhead::Job& job,
                          const PatchBase* base) {
    // The rebuild's plan counted the way's size (rebuildArchive).
    return downloadCheaper(client_, file, job.Offset, job.Entry, base, job.Started > 0, true);
  };
  return source;
}

}  // namespace lum
