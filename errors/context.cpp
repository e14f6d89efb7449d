#include "errors/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace lum {

struct Context::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::weak_ptr<State>> children;  // guarded by mu

  void cancel() {
    std::vector<std::weak_ptr<State>> reached;
    {
      // Set under the lock so a waiter between its check and its sleep cannot miss it.
      std::lock_guard lock(mu);
      cancelled.store(true, std::memory_order_release);
      reached.swap(children);
    }
    changed.notify_all();
    for (auto& weak : reached) {
      if (auto child = weak.lock()) child->cancel();
    }
  }
};

Error cancellationError() { return Error("Vorgang abgebrochen", ErrorKind::Cancelled); }

Context Context::cancellable() {
  Context c;
  c.state_ = std::make_shared<State>();
  return c;
}

Context Context::child() const {
  Context c = cancellable();
  if (!state_) return c;
  bool already = false;
  {
    std::lock_guard lock(state_->mu);
    already = state_->cancelled.load(std::memory_order_acquire);
    if (!already) {
      // Children that are gone are dropped here, so the list stays as long as the live ones.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(c.state_);
    }
  }
  if (already) c.cancel();
  return c;
}

void Context::cancel() const {
  if (state_) state_->cancel();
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
