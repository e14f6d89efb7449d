/*
 * Downloads one small file with repeated attempts under a single overall time limit. A helper
 * thread cancels the context that every attempt runs in once the limit is reached, which breaks
 * off a fetch in flight. After a failed attempt the loop tells apart the user's cancellation, the
 * passed deadline and a missing file, which all end the call, from other errors, which lead to a
 * wait and another attempt.
 */
#include "launcher/trust/release_fetch.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "launcher/net/fetch.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"

namespace lum {

namespace {

// The progress note in the loop spells out the 5 itself, so the two must change together.
constexpr int kAttempts = 5;

// A child of the launcher's context that is cancelled when the deadline passes, until the
// object goes.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : end_(std::chrono::steady_clock::now() + limit),
        context_(launcherContext().child()),
        timer_([context = context_, limit] {
          (void)context.wait(limit);  // ends early when the call is over
          context.cancel();
        }) {}
  ~Deadline() {
    // Cancelling first wakes the timer thread; otherwise the join would last until the limit ran
    // out, even after a quick download.
    context_.cancel();
    timer_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  const Context& context() const { return context_; }
  bool passed() const { return std::chrono::steady_clock::now() >= end_; }
  std::chrono::milliseconds left() const {
    // Cut off at zero, so a passed deadline never gives a negative wait.
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        end_ - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  }

 private:
  // Members are initialised in this order: the timer thread copies context_, which must therefore
  // exist before timer_ starts.
  std::chrono::steady_clock::time_point end_;
  Context context_;
  std::thread timer_;
};

}  // namespace

Result<std::string> fetchReleaseFile(const UpdateServerClient& client, const std::string& url,
                                     int64_t limit, std::chrono::milliseconds deadline) {
  return fetchReleaseFile(client, std::vector<std::string>{url}, "", limit, deadline);
}

Result<std::string> fetchReleaseFile(const UpdateServerClient& client,
                                     const std::vector<std::string>& bases,
                                     const std::string& name, int64_t limit,
                                     std::chrono::milliseconds deadline) {
  const Deadline bound(deadline);
  // Whole seconds, rounded down: a limit of 1500 ms is reported as 1 s.
  const auto late = [&] {
    return std::unexpected(errorf("nicht innerhalb von {} s vollständig geladen",
                                  std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
  };
  std::optional<Error> last;
  std::string from;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Result<std::string> body = fetchFromAny(client, bases, name, limit, bound.context(), from);
    if (body) return body;
    last = bases.size() == 1 ? std::move(body).error() : lastHostNamed(body.error(), from);
    // The user's cancellation first: it is what ended the attempt, deadline or not.
    if (launcherContext().cancelled()) return std::unexpected(launcherContext().err().error());
    // The timer stops a fetch by cancelling its context, so the attempt's own error may speak of a
    // cancellation; the deadline message takes its place.
    if (bound.passed()) return late();
    if (isNotFound(*last)) return std::unexpected(*last);
    updateState(note(fmt::format("Serverkontakt fehlgeschlagen – Versuch {}/5", attempt)));
    if (attempt == kAttempts) break;
    // The waits are 800, 1600, 2400 and 3200 ms after attempts 1 to 4, each capped by the time
    // left: with 1 s left after attempt 3 the sleep is 1 s, not 2.4 s.
    const auto wait = std::min(std::chrono::milliseconds(800 * attempt), bound.left());
    if (client.Waits.Sleep) {
      client.Waits.Sleep(wait);
    } else {
      realRetryWaits().Sleep(wait);
    }
    if (launcherContext().cancelled()) return std::unexpected(launcherContext().err().error());
    if (bound.passed()) return late();
  }
  return std::unexpected(*last);
}

}  // namespace lum
