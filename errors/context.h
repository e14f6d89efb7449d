// Cancellation context: a shared token. Copies observe the same state; once cancelled a
// context stays cancelled, reports the cancellation error, and every wait bound to it
// ends early. Any thread may cancel; cancelling twice is harmless.
#pragma once

#include <chrono>
#include <memory>

#include "errors/result.h"

namespace lum {

class Context {
 public:
  // A context that is never cancelled; cancel() on it does nothing.
  Context() = default;

  // A new context that can be cancelled.
  static Context cancellable();

  // A new context that is cancelled with this one (at once, also when this one already
  // is) and can be cancelled on its own without touching this one.
  Context child() const;

  void cancel() const;
  bool cancelled() const;
  // The cancellation error once cancelled, else success.
  Result<void> err() const;
  // Waits `duration`, or until the context is cancelled, whichever comes first; returns
  // the cancellation error if it was cancelled (also when it already was on entry).
  Result<void> wait(std::chrono::nanoseconds duration) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The error every cancelled context reports.
Error cancellationError();

}  // namespace lum
