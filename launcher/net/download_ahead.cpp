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

platform::File* DownloadAhead::HelperFile::of(const std::string& path) {
  if (File && Path == path) return File.get();
  if (File) (void)File->close();  // as above
  File.reset();
  Path = path;
  if (auto opened = Fs->open(path, platform::OpenMode::ReadWrite)) File = std::move(*opened);
  return File.get();
}

DownloadAhead::DownloadAhead(const UpdateServerClient& client, platform::FileSystem& fs,
                             std::vector<Job> jobs)
    : client_(client),
      receiveQueue_(receiveQueueOf(client)),
      jobs_(std::move(jobs)),
      context_(launcherContext().child()),
      waitedFor_(waitFlags(jobs_.size())) {
  std::vector<HelperFile> files;
  // A single download gains nothing from going ahead.
  for (size_t i = 0; jobs_.size() >= 2 && i < std::min(kMaxInFlight, jobs_.size()); ++i) {
    files.emplace_back(fs);
  }
  WorkAheadPolicy policy;
  policy.Cost = [this](size_t i) { return queueCost(jobs_[i]); };
  policy.Budget = kInFlightBudget;
  ahead_ = std::make_unique<WorkAhead<Attempt, HelperFile>>(
      jobs_.size(), std::move(files),
      [this](HelperFile& helper, size_t i) -> Attempt {
        const Job& job = jobs_[i];
        platform::File* file = helper.of(job.Path);
        if (file == nullptr) return std::nullopt;
        return attemptDownload(client_, *file, job.Offset, job.Entry, context_, job.Started,
                               waitedFor_[i]);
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
  auto first = [&]() -> Result<DownloadAttempt> {
    if (Attempt made = ahead_->wait(i)) return std::move(*made);
    LUM_TRY(launcherContext().err());
    return attemptDownload(client_, file, job.Offset, job.Entry, launcherContext(), job.Started);
  };
  return downloadInto(client_, file, job.Offset, job.Entry, first, job.Started);
}

}  // namespace lum
