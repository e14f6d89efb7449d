// window_bench: what the launcher window costs.
//   - paintWindow at a client area of 1296 x 759 when the background frame is cached (a
//     frame-timer tick, the fireworks quiet and at their busiest): median CPU time per
//     frame, target at most 4 ms; the same for a paint after a status change (new
//     texts over the same frame);
//   - the idle launcher: LUM.exe with its window open under Xvfb (with openbox), the
//     animation running, the music playing into /dev/null through SDL's disk driver, no
//     update server answering (the start-up check fails after its retries): the process's
//     CPU time over one whole fireworks cycle (36 s) as a share of one core, target at
//     most 2 %, beside the X server's own share in the same span (the peer: what showing
//     the frames costs the display), and the largest resident size, target at most 80 MB;
//   - the same launcher minimised for 10 s: its CPU share and how often its threads wake
//     (context switches per second), the main thread's target at most 4.
//   Needs Xvfb, openbox and xdotool; without them these figures are skipped with a note.
// The paint runs single-threaded on the core it starts on; text is rendered by the same
// SDL2_ttf code as in the launcher.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "bench/bench_support.h"
#include "launcher/ui/art.h"
#include "launcher/ui/main_window.h"
#include "launcher/ui/paint.h"
#include "platform/sdl/sdl.h"

namespace {

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

template <typename F>
double medianCpuMs(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double start = threadCpuMs();
    f(i);
    times.push_back(threadCpuMs() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void pinToOneCore() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);  // best effort
}

void paintBench() {
  using namespace lum::ui;
  for (const char* name : {"village-seated", "logo", "panel", "icons", "buttons-actions",
                           "buttons-v2", "play"}) {
    art(name);
  }
  WindowPainter painter(lum::platform::sdlFontSource(), launcherFontFiles());
  Canvas canvas(1296, 759);
  lum::UIState state;
  state.Ready = true;
  state.ClientVersion = "1.4.2";
  InputState input;
  // Warm up: the frame, the stretch, the fonts and the text masks.
  painter.paintWindow(canvas, PaintInputs{state, input, true, true, 20.0});

  const double quiet = medianCpuMs(101, [&](int i) {
    painter.paintWindow(canvas, PaintInputs{state, input, true, true, 20.0 + 0.04 * i});
  });
  std::printf("bench window-paint-cached-quiet-sky %.2f ms target <= 4\n", quiet);

  // The busiest moment of a show: the closing triple bursts at about 7.4 s.
  double busiest = 2, worst = 0;
  for (double t = 2; t < 13; t += 0.2) {
    const double ms = medianCpuMs(3, [&](int) {
      painter.paintWindow(canvas, PaintInputs{state, input, true, true, t});
    });
    if (ms > worst) {
      worst = ms;
      busiest = t;
    }
  }
  const double show = medianCpuMs(51, [&](int i) {
    // Two neighbouring moments of the fireworks in turn: every paint draws a new sky.
    painter.paintWindow(canvas, PaintInputs{state, input, true, true, busiest + kFireworksStep * (i % 2)});
  });
  std::printf("bench window-paint-cached-busiest-show %.2f ms target <= 4\n", show);

  // A status change: new texts over the same frame (a whole paint, no new frame).
  lum::UIState downloading;
  downloading.Running = true;
  downloading.Phase = 3;
  downloading.Percent = 42.5;
  downloading.DownloadTotal = 1 << 30;
  downloading.Speed = 3.5e6;
  downloading.ETA = "4m 05s";
  downloading.Status = "Daten werden geladen …";
  painter.paintWindow(canvas, PaintInputs{downloading, input, true, true, 20.0});
  const double text = medianCpuMs(51, [&](int i) {
    downloading.Downloaded = 1000 + i;  // another byte count each time
    painter.paintWindow(canvas, PaintInputs{downloading, input, true, true, 20.0 + 0.04 * i});
  });
  std::printf("bench window-paint-status-change %.2f ms target <= 4\n", text);
}

// The first free X display number from :90 on.
int freeDisplay() {
  for (int n = 90; n < 200; ++n) {
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
        !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      return n;
    }
  }
  return -1;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& folder) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The bench pinned itself; the launcher and the X server run where they like.
  cpu_set_t all;
  CPU_ZERO(&all);
  for (long c = 0; c < sysconf(_SC_NPROCESSORS_ONLN); ++c) CPU_SET(c, &all);
  sched_setaffinity(0, sizeof(all), &all);
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::freopen("/dev/null", "w", stdout);
  std::freopen("/dev/null", "w", stderr);
  execvp(args[0], args.data());
  _exit(127);
}

// Fields 14 and 15 of /proc/PID/stat (utime, stime) of one process, or of one of its
// threads with /proc/PID/task/TID/stat.
double cpuSecondsOf(const std::string& statPath) {
  std::ifstream stat(statPath);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t i = close + 2;
  while (i < text.size()) {
    const size_t end = text.find(' ', i);
    fields.push_back(text.substr(i, end - i));
    if (end == std::string::npos) break;
    i = end + 1;
  }
  if (fields.size() < 13) return -1;
  // utime and stime are the 12th and 13th fields after the name.
  return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

double processCpuSeconds(pid_t pid) { return cpuSecondsOf("/proc/" + std::to_string(pid) + "/stat"); }

// A "Name:   value" line of /proc/PID/status (or of a thread's status), as a number.
long statusField(const std::string& statusPath, const std::string& name) {
  std::ifstream in(statusPath);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

long residentKb(pid_t pid) { return statusField("/proc/" + std::to_string(pid) + "/status", "VmRSS"); }

// Context switches of every thread of `pid`, by thread id: each one is a wake-up.
std::map<std::string, long> wakeUps(pid_t pid) {
  std::map<std::string, long> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string status = t.path().string() + "/status";
    out[t.path().filename().string()] = statusField(status, "voluntary_ctxt_switches") +
                                        statusField(status, "nonvoluntary_ctxt_switches");
  }
  return out;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// CPU seconds of the launcher and of the X server over `span`, and the launcher's largest
// resident size sampled once a second.
struct Span {
  double Launcher = 0, XServer = 0;
  long MaxResidentKb = 0;
  bool Ok = false;
};

Span measure(pid_t lum, pid_t x, int seconds) {
  Span s;
  const double lumBefore = processCpuSeconds(lum), xBefore = processCpuSeconds(x);
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    s.MaxResidentKb = std::max(s.MaxResidentKb, residentKb(lum));
  }
  const double lumAfter = processCpuSeconds(lum), xAfter = processCpuSeconds(x);
  s.Ok = lumBefore >= 0 && lumAfter >= 0 && xBefore >= 0 && xAfter >= 0;
  s.Launcher = lumAfter - lumBefore;
  s.XServer = xAfter - xBefore;
  return s;
}

void idleBench(const std::string& binDir) {
  const int display = freeDisplay();
  if (display < 0 ||
      system("command -v Xvfb >/dev/null && command -v openbox >/dev/null && "
             "command -v xdotool >/dev/null") != 0) {
    std::printf("bench window-idle-cpu skipped: needs Xvfb, openbox and xdotool\n");
    return;
  }
  const std::string d = ":" + std::to_string(display);
  const auto folder = std::filesystem::temp_directory_path() /
                      ("lum-window-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(binDir + "/LUM.exe", folder / "LUM.exe",
                             std::filesystem::copy_options::overwrite_existing);
  const pid_t x = spawn({"Xvfb", d, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {}, "");
  for (int i = 0; i < 100 && !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string displayEnv = "DISPLAY=" + d;
  const pid_t wm = spawn({"openbox"}, {displayEnv}, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Music on (into /dev/null through the disk driver, which paces itself like a sound
  // card); no update server answers, so the start-up check fails after its retries and
  // the launcher rests with its animation running.
  const pid_t lum = spawn({(folder / "LUM.exe").string()},
                          {displayEnv, "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=/dev/null",
                           "LUM_TEST_BASE_URL=https://127.0.0.1:9/lumenfall/"},
                          folder.string());
  // Past start-up (art decoded, first frame, the check's retries) before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  // One whole cycle of the fireworks: a show and the quiet sky after it.
  constexpr int kCycle = 36;
  const Span open = measure(lum, x, kCycle);

  // Minimised: nothing to paint, and the window's thread should sleep.
  const std::string prefix = "DISPLAY=" + d + " ";
  const std::string id = lum::bench::run(prefix + "xdotool search --name '^LUM - Lumenfall$' | head -n 1");
  lum::bench::run(prefix + "xdotool windowminimize " + id);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  constexpr int kMinimised = 10;
  const std::map<std::string, long> wakesBefore = wakeUps(lum);
  const Span minimised = measure(lum, x, kMinimised);
  const std::map<std::string, long> wakesAfter = wakeUps(lum);
  // The busiest thread besides the audio device's, which wakes as the sound card asks.
  long mainWakes = wakesAfter.count(std::to_string(lum)) != 0
                       ? wakesAfter.at(std::to_string(lum)) - wakesBefore.at(std::to_string(lum))
                       : -1;
  long allWakes = 0;
  for (const auto& [tid, n] : wakesAfter) {
    if (wakesBefore.count(tid) != 0) allWakes += n - wakesBefore.at(tid);
  }

  stop(lum);
  stop(wm);
  stop(x);
  std::filesystem::remove_all(folder);
  if (!open.Ok || !minimised.Ok) {
    std::printf("bench window-idle-cpu failed: the launcher did not keep running\n");
    return;
  }
  const double share = open.Launcher / kCycle * 100, xShare = open.XServer / kCycle * 100;
  std::printf("bench window-idle-cpu %.2f %% target <= 2\n", share);
  std::printf("bench window-idle-xserver-cpu %.2f %%\n", xShare);
  std::printf("bench window-idle-cpu-vs-xserver %.2f ratio\n",
              xShare > 0 ? share / xShare : 0.0);
  std::printf("bench window-idle-resident %.1f MB target <= 80\n", open.MaxResidentKb / 1024.0);
  std::printf("bench window-minimised-cpu %.2f %%\n", minimised.Launcher / kMinimised * 100);
  std::printf("bench window-minimised-xserver-cpu %.2f %%\n", minimised.XServer / kMinimised * 100);
  std::printf("bench window-minimised-main-thread-wakeups %.1f per s target <= 4\n",
              static_cast<double>(mainWakes) / kMinimised);
  std::printf("bench window-minimised-process-wakeups %.1f per s\n",
              static_cast<double>(allWakes) / kMinimised);
}

}  // namespace

int main(int argc, char** argv) {
  pinToOneCore();
  paintBench();
  std::string binDir = std::filesystem::path(argv[0]).parent_path().string();
  if (argc > 1) binDir = argv[1];
  idleBench(binDir.empty() ? "." : binDir);
  return 0;
}
