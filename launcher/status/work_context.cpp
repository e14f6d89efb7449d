#include "launcher/status/work_context.h"

#include <chrono>
#include <mutex>

namespace lum {

namespace {

struct WorkControl {
  std::mutex workLock;
  // Guarded by workLock. The context is its own cancel operation; absent before the
  // first operation.
  std::optional<Context> workContext;
  bool installRequested = false;
  std::optional<Manifest> lastManifest;
};

WorkControl& work() {
  static WorkControl instance;
  return instance;
}

}  // namespace

Context launcherContext() {
  WorkControl& w = work();
  std::lock_guard lock(w.workLock);
  return w.workContext.value_or(Context());
}

void cancelLauncherWork() {
  // Copy out and cancel outside the lock: cancelling wakes waiters, which must never
  // find workLock held.
  Context current = launcherContext();
  current.cancel();
}

Result<void> waitLauncherRetry(int64_t seconds) {
  return launcherContext().wait(std::chrono::seconds(seconds));
}

Context beginLauncherWork(std::optional<bool> requested) {
  Context fresh = Context::cancellable();
  WorkControl& w = work();
  std::lock_guard lock(w.workLock);
  w.workContext = fresh;
  if (requested) w.installRequested = *requested;
  return fresh;
}

bool installRequested() {
  WorkControl& w = work();
  std::lock_guard lock(w.workLock);
  return w.installRequested;
}

std::optional<Manifest> lastManifest() {
  WorkControl& w = work();
  std::lock_guard lock(w.workLock);
  return w.lastManifest;
}

void setLastManifest(const Manifest& manifest) {
  WorkControl& w = work();
  std::lock_guard lock(w.workLock);
  w.lastManifest = manifest;
}

}  // namespace lum
