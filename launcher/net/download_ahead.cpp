#include "launcher/net/download_ahead.h"

#include <algorithm>

#include "launcher/status/work_context.h"

namespace lum {

namespace {

int64_t receiveQueueOf(const UpdateServerClient& client) {
  const platform::HTTPClientSettings defaults;
  const platform::HTTPClientSettings& settings =
      client.Transport ? client.Transport->settings() : defaults;
  return static_cast<int64_t>(settings.ReceiveQueueLimit);
}

}  // namespace

std::vector<std::shared_ptr<std::atomic<bool>>> waitFlags(size_t count) {
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  for (size_t i = 0; i < count; ++i) flags.push_back(std::make_shared<std::atomic<bool>>(false));
  return flags;
}

DownloadAhead::HelperFile::~HelperFile() {
  // Nothing was written that the caller relies on being closed cleanly: the caller's own
  // handle flushes and closes the file.
  if (File) (void)File->close();
}

DownloadAhead::DownloadAhead(const UpdateServerClient& client, platform::FileSystem& fs,
                             const std::string& path, std::vector<Job> jobs)
    : client_(client),
      receiveQueue_(receiveQueueOf(client)),
      jobs_(std::move(jobs)),
      context_(launcherContext().child()),
      waitedFor_(waitFlags(jobs_.size())) {
  std::vector<HelperFile> files;
  // A single download gains nothing from going ahead.
  for (size_t i = 0; jobs_.size() >= 2 && i < std::min(kMaxInFlight, jobs_.size()); ++i) {
    auto file = fs.open(path, platform::OpenMode::ReadWrite);
    if (!file) break;
    files.emplace_back(std::move(*file));
  }
  WorkAheadPolicy policy;
  policy.Cost = [this](size_t i) { return queueCost(jobs_[i]); };
  policy.Budget = kInFlightBudget;
  ahead_ = std::make_unique<WorkAhead<Result<DownloadAttempt>, HelperFile>>(
      jobs_.size(), std::move(files),
      [this](HelperFile& file, size_t i) {
        return attemptDownload(client_, *file.File, jobs_[i].Offset, jobs_[i].Entry, context_,
                               jobs_[i].Started, waitedFor_[i]);
      },
      std::move(policy));
}

DownloadAhead::~DownloadAhead() {
  context_.cancel();  // running transfers end at once
  ahead_.reset();
}

int64_t DownloadAhead::queueCost(const Job& job) const {
  // What the transport lets the transfer hold in its receive queue.
  return std::clamp<int64_t>(job.Entry.Size, 1, receiveQueue_);
}

Result<uint32_t> DownloadAhead::take(size_t i, platform::File& file) {
  const Job& job = jobs_[i];
  // From now on the helper's transfer goes before those of later jobs.
  if (!ahead_->claim(i, [&] { waitedFor_[i]->store(true); })) {
    return downloadInto(client_, file, job.Offset, job.Entry, nullptr, job.Started);
  }
  // The helper's transfer is bound to a child of the work context, so a cancellation
  // ends the wait for it too.
  return downloadInto(client_, file, job.Offset, job.Entry,
                      [this, i] { return ahead_->wait(i); }, job.Started);
}

}  // namespace lum
