// window_bench: what the launcher window costs.
//   - paintWindow at a client area of 1296 x 759 when the background frame is cached (a
//     frame-timer tick, the fireworks quiet and at their busiest): median CPU time per
//     frame, target at most 4 ms; a paint after a status change (texts differ, the frame
//     is the same) is printed beside it;
//   - the idle launcher: LUM.exe with its window open under Xvfb (with openbox), the
//     animation running, the music playing into a file, no update server: the process's
//     own CPU time over 20 s as a share of one core, target at most 5 %. Needs Xvfb and
//     openbox; without them the figure is skipped with a note.
// The paint runs single-threaded on the core it starts on; text is rendered by the same
// SDL2_ttf code as in the launcher.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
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
    painter.paintWindow(canvas, PaintInputs{state, input, true, true, busiest + 0.0001 * i});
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
  std::printf("bench window-paint-status-change %.2f ms (frame cached, all texts drawn)\n", text);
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

double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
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
  // Fields 14 and 15 of stat (utime, stime) are the 12th and 13th after the name.
  return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

void idleBench(const std::string& binDir) {
  const int display = freeDisplay();
  if (display < 0 || system("command -v Xvfb >/dev/null && command -v openbox >/dev/null") != 0) {
    std::printf("bench window-idle-cpu skipped: needs Xvfb and openbox\n");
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
  const pid_t lum = spawn({(folder / "LUM.exe").string()},
                          {displayEnv, "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=/dev/null",
                           "SDL_RENDER_DRIVER=software", "LUM_TEST_BASE_URL=https://127.0.0.1:9/lumenfall/"},
                          folder.string());
  // Past start-up (art decoded, first frame) before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double before = processCpuSeconds(lum);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const double after = processCpuSeconds(lum);
  stop(lum);
  stop(wm);
  stop(x);
  std::filesystem::remove_all(folder);
  if (before < 0 || after < 0) {
    std::printf("bench window-idle-cpu failed: the launcher did not keep running\n");
    return;
  }
  std::printf("bench window-idle-cpu %.2f %% target <= 5\n", (after - before) / 20 * 100);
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
