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

DownloadAhead::DownloadAhead(const UpdateServerClient& client, platform::FileSystem& fs,
                             const std::string& path, std::vector<Job> jobs)
    : client_(client),
      receiveQueue_(receiveQueueOf(client)),
      jobs_(std::move(jobs)),
      context_(launcherContext().child()),
      slots_(jobs_.size()) {
  // A single download gains nothing from going ahead.
  if (jobs_.size() < 2) return;
  const size_t helpers = std::min(kMaxInFlight, jobs_.size());
  for (size_t i = 0; i < helpers; ++i) {
    auto file = fs.open(path, platform::OpenMode::ReadWrite);
    if (!file) break;
    helpers_.emplace_back(&DownloadAhead::help, this, std::move(*file));
  }
}

DownloadAhead::~DownloadAhead() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  context_.cancel();  // running transfers end at once
  changed_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

int64_t DownloadAhead::queueCost(const Job& job) const {
  // What the transport lets the transfer hold in its receive queue.
  return std::clamp<int64_t>(job.Entry.Size, 1, receiveQueue_);
}

std::optional<size_t> DownloadAhead::nextToStart() const {
  size_t next = scan_;
  while (next < slots_.size() && slots_[next].Claimed) ++next;
  if (next == slots_.size()) return std::nullopt;
  // One transfer may always run, however large it is.
  if (inFlight_ > 0 && inFlight_ + queueCost(jobs_[next]) > kInFlightBudget) return std::nullopt;
  return next;
}

void DownloadAhead::help(std::unique_ptr<platform::File> file) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::optional<size_t> next;
    changed_.wait(lock, [&] {
      next = nextToStart();
      return stop_ || next;
    });
    if (stop_) break;
    const size_t i = *next;
    slots_[i].Claimed = true;
    scan_ = i + 1;
    const int64_t cost = queueCost(jobs_[i]);
    inFlight_ += cost;
    std::shared_ptr<const std::atomic<bool>> waitedFor = slots_[i].WaitedFor;
    lock.unlock();
    Result<DownloadAttempt> outcome =
        attemptDownload(client_, *file, jobs_[i].Offset, jobs_[i].Entry, context_,
                        jobs_[i].Started, std::move(waitedFor));
    lock.lock();
    inFlight_ -= cost;
    slots_[i].Outcome = std::move(outcome);
    slots_[i].Done = true;
    changed_.notify_all();
  }
  lock.unlock();
  // Nothing was written that the caller relies on being closed cleanly: the caller's own
  // handle flushes and closes the file.
  (void)file->close();
}

Result<uint32_t> DownloadAhead::take(size_t i, platform::File& file) {
  const Job& job = jobs_[i];
  bool ahead = false;
  {
    std::lock_guard lock(mu_);
    ahead = slots_[i].Claimed;
    slots_[i].Claimed = true;
    // From now on the helper's transfer goes before those of later jobs.
    if (ahead) slots_[i].WaitedFor->store(true);
  }
  if (!ahead) {
    changed_.notify_all();
    return downloadInto(client_, file, job.Offset, job.Entry, nullptr, job.Started);
  }
  return downloadInto(client_, file, job.Offset, job.Entry, [this, i] { return madeAhead(i); },
                      job.Started);
}

Result<DownloadAttempt> DownloadAhead::madeAhead(size_t i) {
  std::unique_lock lock(mu_);
  // The helper's transfer is bound to a child of the work context, so a cancellation
  // ends this wait too.
  changed_.wait(lock, [&] { return slots_[i].Done; });
  return std::move(*slots_[i].Outcome);
}

}  // namespace lum
