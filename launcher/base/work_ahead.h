// Work that helper threads make ahead of a caller who takes the results in order: the
// one skeleton under the copies and the downloads of an archive rebuild. The caller
// works through jobs 0..n-1; helpers claim the next job nobody has started (within a
// window past the caller's position and a budget of what may run at once) and leave its
// outcome for the caller. A job the caller reaches before any helper is the caller's own
// from then on: no helper starts it.
//
// Threads: construct, claim, wait and destroy on one thread (the caller); `Work` runs on
// the helpers, each with its own `Tools` (file handles, say), never two on one job.
// Destroying the object lets the helpers finish the job in hand and joins them: work
// that should end early must be stopped by its own means first (a cancelled context).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace lum {

struct WorkAheadPolicy {
  // Whether helpers may make job `i` at all; the others are always the caller's.
  std::function<bool(size_t i)> Ahead = [](size_t) { return true; };
  // Helpers start no job this far or farther past the job the caller claimed last.
  size_t Window = std::numeric_limits<size_t>::max();
  // What job `i` holds while it runs, and the most that running jobs may hold together;
  // one job may always run, however much it holds.
  std::function<int64_t(size_t i)> Cost = [](size_t) { return 0; };
  int64_t Budget = std::numeric_limits<int64_t>::max();
  // The caller makes no job that helpers may make (while there is a helper): it waits for
  // one to make it, so that such jobs only ever run on the helpers.
  bool CallerWaits = false;
};

template <typename Outcome, typename Tools>
class WorkAhead {
 public:
  using Work = std::function<Outcome(Tools& tools, size_t i)>;

  // One helper per element of `tools`.
  WorkAhead(size_t jobs, std::vector<Tools> tools, Work work, WorkAheadPolicy policy)
      : work_(std::move(work)), policy_(std::move(policy)), slots_(jobs) {
    for (Tools& t : tools) helpers_.emplace_back(&WorkAhead::help, this, std::move(t));
  }

  ~WorkAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

  WorkAhead(const WorkAhead&) = delete;
  WorkAhead& operator=(const WorkAhead&) = delete;

  // The caller is at job `i`: true when a helper has started it, or will (CallerWaits)
  // (its outcome follows from wait), false when it is the caller's own to make. `started`
  // runs under the lock when a helper has it, before any helper can finish it unseen.
  bool claim(size_t i, const std::function<void()>& started = nullptr) {
    bool ahead = false;
    {
      std::lock_guard lock(mu_);
      position_ = i;
      ahead = slots_[i].Claimed ||
              (policy_.CallerWaits && !helpers_.empty() && policy_.Ahead(i));
      slots_[i].Claimed = slots_[i].Claimed || !ahead;
      if (ahead && started) started();
    }
    changed_.notify_all();
    return ahead;
  }

  // The outcome of job `i`, which a helper has started (claim said so), once it is made.
  Outcome wait(size_t i) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return slots_[i].Made.has_value(); });
    return std::move(*slots_[i].Made);
  }

 private:
  struct Slot {
    bool Claimed = false;
    std::optional<Outcome> Made;
  };

  void help(Tools tools) {
    std::unique_lock lock(mu_);
    for (;;) {
      std::optional<size_t> next;
      changed_.wait(lock, [&] {
        next = nextToStart();
        return stop_ || next;
      });
      if (stop_) return;
      const size_t i = *next;
      slots_[i].Claimed = true;
      const int64_t cost = policy_.Cost(i);
      inFlight_ += cost;
      running_ += 1;
      lock.unlock();
      Outcome outcome = work_(tools, i);
      lock.lock();
      inFlight_ -= cost;
      running_ -= 1;
      slots_[i].Made = std::move(outcome);
      changed_.notify_all();
    }
  }

  // The first job nobody has started that the window and the budget let start now.
  std::optional<size_t> nextToStart() {
    while (scan_ < slots_.size() && (slots_[scan_].Claimed || !policy_.Ahead(scan_))) ++scan_;
    if (scan_ == slots_.size()) return std::nullopt;
    if (policy_.Window != std::numeric_limits<size_t>::max() &&
        scan_ >= position_ + policy_.Window) {
      return std::nullopt;
    }
    if (running_ > 0 && inFlight_ + policy_.Cost(scan_) > policy_.Budget) return std::nullopt;
    return scan_;
  }

  const Work work_;
  const WorkAheadPolicy policy_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;  // guarded by mu_
  size_t position_ = 0;      // guarded by mu_: the job the caller claimed last
  size_t scan_ = 0;          // guarded by mu_: jobs before it are claimed or never ahead
  int64_t inFlight_ = 0;     // guarded by mu_: the cost of the running jobs
  size_t running_ = 0;       // guarded by mu_
  bool stop_ = false;        // guarded by mu_
  std::vector<std::thread> helpers_;
};

}  // namespace lum
