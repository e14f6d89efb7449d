// ui_bench: the two costly steps of painting the launcher window.
//   - composing one background frame, as after a key change (button state, status flags):
//     target at most 30 ms;
//   - one sky update at the busiest moment of a fireworks show (restoring the sky area
//     and drawing every spark): target at most 3 ms, as it runs up to 25 times a second.
// Single-threaded on one core; each figure is the median of many runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "launcher/ui/art.h"
#include "launcher/ui/background_frame.h"
#include "launcher/ui/sky.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double medianMilliseconds(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void pinToOneCore() {
#if defined(__linux__)
  // The core the scheduler chose: on a shared machine a fixed one may be the busiest.
  const int cpu = sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);  // best effort: unpinned figures still count
#endif
}

}  // namespace

int main() {
  using namespace lum::ui;
  pinToOneCore();

  // The art is decoded once at window creation; that is not part of a frame.
  for (const char* name : {"village-seated", "panel", "icons", "buttons-actions", "buttons-v2"}) {
    art(name);
  }
  FrameInputs in;
  in.Running = true;
  in.Phase = 3;
  in.Percent = 42.5;
  in.ButtonState = 1;
  volatile int sink = 0;
  const double compose = medianMilliseconds(41, [&] {
    Image frame = composeBackgroundFrame(in);
    sink = sink + frame.pixel(640, 360)[0];
  });
  std::printf("bench ui-compose-background-frame %.2f ms target <= 30\n", compose);

  // The busiest moment: the time of a show with the most work, found by a scan.
  const Image frame = composeBackgroundFrame(FrameInputs{});
  Canvas buffer(1280, 720);
  double busiest = 2, worst = 0;
  for (double t = 2; t < 13; t += 0.1) {
    const double ms = medianMilliseconds(3, [&] { paintLauncherFireworks(buffer, frame, t); });
    if (ms > worst) {
      worst = ms;
      busiest = t;
    }
  }
  const double sky = medianMilliseconds(201, [&] { paintLauncherFireworks(buffer, frame, busiest); });
  std::printf("bench ui-sky-update-busiest %.3f ms target <= 3 (t = %.1f s)\n", sky, busiest);
  const double quiet = medianMilliseconds(201, [&] { paintLauncherFireworks(buffer, frame, 20); });
  std::printf("bench ui-sky-update-quiet %.3f ms target <= 3\n", quiet);
  return sink == -1;
}
