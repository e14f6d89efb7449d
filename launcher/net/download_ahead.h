// Downloads resources ahead of the caller, several at once, so that a link with a long
// round trip is kept busy: while the caller works through its downloads in their order,
// helper threads make the first attempt of the coming ones, each with a file handle of its
// own and each into the resource's own extent of its file (the downloads of several
// files, one after the other, go ahead as one list).
//
// Only the bytes go ahead. What the user sees of an attempt (phase, status, notes, waits,
// the work taken back after a failed attempt) happens when the caller takes it, in the
// caller's order, exactly as if it had been made then: the download is shown as running
// while the caller waits for the helper's transfer. Later attempts are the caller's own.
// Progress (addWork, addDownload) is counted as the bytes arrive.
//
// The resource the caller takes is the one the user waits for: its transfer, and each of
// its later attempts, gets a connection before the transfers of later resources (at a
// server that takes only a few requests at once, these leave one place free for it), so
// later resources whose answers are slow never delay it.
//
// At most kMaxInFlight transfers run at once, and together they may hold at most
// kInFlightBudget bytes in their receive queues, so memory stays bounded whatever the
// release. The helpers' transfers are bound to a child of the launcher's work context
// taken at construction: cancelling the work stops all of them at once, and destroying
// the object stops and joins them.
//
// Threads: construct, take and destroy on one thread (the update worker).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/context.h"
#include "errors/result.h"
#include "launcher/base/work_ahead.h"
#include "launcher/manifest/manifest.h"
#include "launcher/net/fetch.h"
#include "launcher/net/http_client.h"
#include "platform/files.h"

namespace lum {

class DownloadAhead {
 public:
  struct Job {
    std::string Path;  // the file it is written into, open in the caller too
    int64_t Offset = 0;
    ManifestFile Entry;
    // The leading bytes an earlier run left in place (downloadInto's `started`).
    int64_t Started = 0;
  };

  static constexpr size_t kMaxInFlight = 16;
  static constexpr int64_t kInFlightBudget = 32 << 20;

  // `jobs` in the order the caller will take them. A download whose file a helper cannot
  // open is made by the caller when it takes it.
  DownloadAhead(const UpdateServerClient& client, platform::FileSystem& fs, std::vector<Job> jobs);
  ~DownloadAhead();
  DownloadAhead(const DownloadAhead&) = delete;
  DownloadAhead& operator=(const DownloadAhead&) = delete;

  // downloadInto for job `i` through the caller's `file` (a handle of the job's Path),
  // with its first attempt taken from the helper that made it, or made here when no
  // helper has made it.
  Result<uint32_t> take(size_t i, platform::File& file);

 private:
  // A helper's own handle of the file of the job in hand, opened as it gets to the file
  // and closed when it leaves it or ends: the jobs go from file to file in order.
  struct HelperFile {
    platform::FileSystem* Fs;
    std::string Path;
    std::unique_ptr<platform::File> File;
    explicit HelperFile(platform::FileSystem& fs) : Fs(&fs) {}
    HelperFile(HelperFile&&) = default;
    ~HelperFile();
    // The handle of `path`, or none when it cannot be opened.
    platform::File* of(const std::string& path);
  };
  // A helper's first attempt; none when it could not open the job's file.
  using Attempt = std::optional<Result<DownloadAttempt>>;

  int64_t queueCost(const Job& job) const;

  const UpdateServerClient client_;
  const int64_t receiveQueue_;  // the transport's ReceiveQueueLimit
  const std::vector<Job> jobs_;
  const Context context_;
  // Per job, set when the caller takes it: its transfer is then the one the user waits
  // for.
  const std::vector<std::shared_ptr<std::atomic<bool>>> waitedFor_;
  // Last, so that its helpers end before the rest goes.
  std::unique_ptr<WorkAhead<Attempt, HelperFile>> ahead_;
};

}  // namespace lum
