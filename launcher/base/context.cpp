#include "launcher/base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace lum {

struct Context::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable changed;
};

Error cancellationError() { return Error("Vorgang abgebrochen", ErrorKind::Cancelled); }

Context Context::cancellable() {
  Context c;
  c.state_ = std::make_shared<State>();
  return c;
}

void Context::cancel() const {
  if (!state_) return;
  {
    // Set under the lock so a waiter between its check and its sleep cannot miss it.
    std::lock_guard lock(state_->mu);
    state_->cancelled.store(true, std::memory_order_release);
  }
  state_->changed.notify_all();
}

bool Context::cancelled() const {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

Result<void> Context::err() const {
  if (cancelled()) return std::unexpected(cancellationError());
  return ok();
}

Result<void> Context::wait(std::chrono::nanoseconds duration) const {
  if (!state_) {
    // Nothing can end this wait early; a condition variable would need shared state.
    std::mutex mu;
    std::condition_variable never;
    std::unique_lock lock(mu);
    never.wait_for(lock, duration, [] { return false; });
    return ok();
  }
  std::unique_lock lock(state_->mu);
  bool cancelled = state_->changed.wait_for(
      lock, duration, [this] { return state_->cancelled.load(std::memory_order_acquire); });
  if (cancelled) return std::unexpected(cancellationError());
  return ok();
}

}  // namespace lum
