/*
 * Starts a private X server with a window manager and drives and watches windows on it by running
 * command-line tools and reading their text output. The constructor sets DISPLAY before the first
 * tool runs, and the later calls rely on that. They all go through tryRun, directly or by way of
 * run, which turns a failure into an exception. Window ids travel as the decimal text xdotool
 * prints, and a WindowInfo from geometry is a snapshot, to be taken again after a window moves or
 * changes size.
 */
#include "tests/e2e/x_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "launcher/ui/png.h"

namespace lum::test {

namespace {

// Makes one shell word of s, so that spaces, $ and * reach the tool unchanged. A single quote
// cannot stand inside single quotes, so it closes them, adds an escaped quote and opens them
// again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Takes the first match of the label, so the label must be distinctive: xwininfo also prints
// relative corners beside the absolute ones. stoi skips the blanks after the label and stops at
// the line's end.
int fieldAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) throw std::runtime_error("xwininfo: no " + label + " in " + text);
  return std::stoi(text.substr(at + label.size()));
}

}  // namespace

XSession::XSession() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string xvfb = findProgram("Xvfb");
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    close(fds[0]);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const std::string fd = std::to_string(fds[1]);
    execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
          "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    // Reached only when exec fails. The child's end of the pipe closes with it, and the parent
    // then reads no number.
    _exit(127);
  }
  // The parent must drop its writing end, or the read below would wait for ever if Xvfb died
  // without writing.
  close(fds[1]);
  xvfbPid_ = pid;
  // Xvfb writes the display number it chose once it accepts clients.
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);

  windowManager_ = std::make_unique<ChildProcess>(std::vector<std::string>{findProgram("openbox")},
                                                  ChildOptions::quiet());
  // xprop also succeeds when the root window lacks the property, so the text has to be checked,
  // not just the exit status.
  const bool managed = waitFor(std::chrono::seconds(10), [this] {
    auto out = tryRun({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    return out && out->find("window id") != std::string::npos;
  });
  if (!managed) throw std::runtime_error("openbox did not take over the display");
}

XSession::~XSession() {
  // The window manager goes first, while its display still exists.
  windowManager_.reset();
  // The guard matters: kill with -1 would signal every process the user may signal.
  if (xvfbPid_ > 0) {
    kill(xvfbPid_, SIGTERM);
    waitpid(xvfbPid_, nullptr, 0);
  }
}

// Gives nothing for any non-zero exit, even if the tool printed something. That includes xdotool
// search when no window matches, which is why polling callers use this and not run.
std::optional<std::string> XSession::tryRun(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& a : argv) command += quote(a) + " ";
  command += "2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), p)) > 0) out.append(buffer.data(), n);
  const int status = pclose(p);
  if (status != 0) return std::nullopt;
  return out;
}

std::string XSession::run(const std::vector<std::string>& argv) {
  std::optional<std::string> out = tryRun(argv);
  if (!out) throw std::runtime_error("command failed: " + argv.front());
  return *out;
}

std::optional<std::string> XSession::findWindow(const std::string& title,
                                                std::chrono::milliseconds timeout) {
  std::optional<std::string> id;
  waitFor(timeout, [&] {
    // The title is used as a regular expression, anchored so that a longer title containing it
    // does not match. xdotool prints one id per line and the first is taken. With a timeout of 0
    // the search still runs at least once.
    auto out = tryRun({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    if (!out || out->empty()) return false;
    id = out->substr(0, out->find('\n'));
    return true;
  });
  return id;
}

WindowInfo XSession::geometry(const std::string& id) {
  const std::string info = run({"xwininfo", "-id", id});
  WindowInfo w;
  w.Id = id;
  w.X = fieldAfter(info, "Absolute upper-left X:");
  w.Y = fieldAfter(info, "Absolute upper-left Y:");
  w.Width = fieldAfter(info, "Width:");
  w.Height = fieldAfter(info, "Height:");
  return w;
}

// Also false when xprop fails, so a false answer does not prove that the window exists.
bool XSession::iconic(const std::string& id) {
  auto out = tryRun({"xprop", "-id", id, "WM_STATE"});
  return out && out->find("Iconic") != std::string::npos;
}

std::string XSession::property(const std::string& id, const std::string& name) {
  return tryRun({"xprop", "-id", id, name}).value_or("");
}

namespace {
// A window id as xprop writes it in a list of windows ("0xc00001").
std::string hexId(const std::string& id) {
  // xdotool gives decimal and xprop hexadecimal: 12582913 becomes 0xc00001.
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", std::stoul(id));
  return text;
}
}  // namespace

bool XSession::stackedAbove(const std::string& upper, const std::string& lower) {
  // Bottom to top.
  const std::string list =
      tryRun({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).value_or("");
  // An id is followed by a comma, or by the line's end if it is last. Searching with that
  // character keeps 0xc00001 from matching inside 0xc000012. A later position means higher in the
  // stack, and a window absent from the list makes the answer false.
  const size_t u = list.find(hexId(upper) + ","), l = list.find(hexId(lower) + ",");
  const size_t uEnd = list.find(hexId(upper) + "\n"), lEnd = list.find(hexId(lower) + "\n");
  const size_t up = u != std::string::npos ? u : uEnd, low = l != std::string::npos ? l : lEnd;
  return up != std::string::npos && low != std::string::npos && up > low;
}

bool XSession::active(const std::string& id) {
  const std::string root = tryRun({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).value_or("");
  return root.ends_with(" " + hexId(id) + "\n");
}

void XSession::moveDesign(const WindowInfo& w, int x, int y) {
  // With a client area of 1920 x 1080 at (8, 30), the design point (100, 547) becomes (8 + 150, 30
  // + 820) = (158, 850). Multiplying before dividing keeps the integer result precise.
  const int sx = w.X + x * w.Width / 1280, sy = w.Y + y * w.Height / 720;
  // Without --sync: that waits for the pointer to move, for ever when it is there already.
  run({"xdotool", "mousemove", std::to_string(sx), std::to_string(sy)});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void XSession::clickDesign(const WindowInfo& w, int x, int y) {
  moveDesign(w, x, y);
  // A pause between the move and the press, as a hand would leave.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  run({"xdotool", "click", "1"});
}

void XSession::button(bool down) { run({"xdotool", down ? "mousedown" : "mouseup", "1"}); }

void XSession::resize(const std::string& id, int width, int height) {
  // Without --sync: a size the window refuses would be waited for for ever.
  run({"xdotool", "windowsize", id, std::to_string(width), std::to_string(height)});
}

void XSession::raise(const std::string& id) { tryRun({"xdotool", "windowraise", id}); }

void XSession::clickAt(int x, int y) {
  run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  run({"xdotool", "click", "1"});
}

void XSession::keys(const std::string& id, const std::vector<std::string>& names) {
  // Keys go to whichever window has the focus, so this waits for the activation. Its failure is
  // tolerated, a failed key press is not.
  tryRun({"xdotool", "windowactivate", "--sync", id});
  for (const std::string& k : names) {
    run({"xdotool", "key", k});
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
}

void XSession::requestClose(const std::string& id) {
  tryRun({"xdotool", "windowactivate", "--sync", id});
  run({"xdotool", "key", "alt+F4"});
}

// Captures the whole screen and cuts the window out, so anything covering the window is in the
// picture too.
ui::Image XSession::screenshot(const WindowInfo& w) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("lum-shot-" + std::to_string(getpid()) + ".png")).string();
  run({"import", "-window", "root", "png24:" + path});
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::filesystem::remove(path);
  Result<ui::Image> screen = ui::decodePNG(bytes);
  if (!screen) throw std::runtime_error("screenshot: " + screen.error().text());
  // The client area, moved to the origin.
  ui::Image shot(ui::Rect{0, 0, w.Width, w.Height});
  // Only the part on the screen can be copied. For a window at X = -10 the copy starts at screen
  // column 0 and lands in column 10 of the shot, which keeps the client area's full size.
  const ui::Rect from = ui::intersect(ui::Rect{w.X, w.Y, w.X + w.Width, w.Y + w.Height}, screen->bounds());
  for (int y = from.Y0; y < from.Y1; ++y) {
    std::copy_n(screen->pixel(from.X0, y), from.width() * 4, shot.pixel(from.X0 - w.X, y - w.Y));
  }
  return shot;
}

void XSession::saveScreenshot(const WindowInfo& w, const std::string& path) {
  const std::string area = std::to_string(w.Width) + "x" + std::to_string(w.Height) + "+" +
                           std::to_string(w.X) + "+" + std::to_string(w.Y);
  run({"import", "-window", "root", "-crop", area, "+repage", "png24:" + path});
}

AverageColour averageDesign(const ui::Image& shot, const WindowInfo& w, ui::Rect r) {
  // Scales the design rectangle to the shot, whose origin is the client area's corner, so w.X and
  // w.Y play no part. At a width of 1920, design columns 36 to 56 become 54 to 84.
  const ui::Rect px{w.Width * r.X0 / 1280, w.Height * r.Y0 / 720, w.Width * r.X1 / 1280,
                    w.Height * r.Y1 / 720};
  const ui::Rect clip = ui::intersect(px, shot.bounds());
  AverageColour a;
  double n = 0;
  for (int y = clip.Y0; y < clip.Y1; ++y) {
    for (int x = clip.X0; x < clip.X1; ++x) {
      const uint8_t* p = shot.pixel(x, y);
      a.R += p[0];
      a.G += p[1];
      a.B += p[2];
      ++n;
    }
  }
  // A rectangle that covers no pixel of the shot gives black instead of a division by zero.
  if (n > 0) {
    a.R /= n;
    a.G /= n;
    a.B /= n;
  }
  return a;
}

}  // namespace lum::test
