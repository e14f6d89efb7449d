// lum update DIR [--server URL] [--ca-file FILE] [--check] [--trust-key KEY]...
// [--channel NAME] [--limit-rate RATE]: the launcher's update check on the installation
// DIR, without a window. Without --server the manifest is asked for below the build's
// base URLs in turn, as the launcher asks; with it (the last one given) below that alone.
// Each --trust-key adds a release key to the build's: with any key, only signed, fresh
// releases of the channel are accepted. The channel is --channel's for this run, or else
// the one the installation chose in the window ("LUM.channel"; none: "stable"). Installing by default; with --check automatic
// (it reports, installs nothing new). Prints the status and detail texts as they change
// and the notes; on a terminal also a progress bar. Ctrl-C cancels the run as the
// window's "ABBRECHEN" does. --limit-rate holds every transfer of the run together below
// RATE bytes per second ("500K", "5M").
//
// Every line goes out through fmt::print: to a Windows console as UTF-16 (WriteConsoleW),
// which shows the umlauts whatever the console's code page; to a pipe or a file, and on
// Linux, as the UTF-8 bytes themselves.
//
// Exit codes (a contract for scripts):
//   0  the installation matches the manifest at the end (current, or updated)
//   1  the check or the update failed; the error text alone on one line on stderr (a
//      wrong call too, with the usage line)
//   2  with --check: an update is available
//   3  the manifest names a launcher release that differs from DIR's "LUM.exe"
//
// The test configuration (LUM_TEST_CONFIG) adds a crash knob for the soak and crash
// tests, absent from release builds: LUM_TEST_CRASH_AT_MUTATION=N ends the process with
// exit code 86 right before the run's Nth change to the disk (every creating open, write,
// flush, move and removal counts), the way a kill would, after a line
// "lum-test-crash-at N <operation> <path>" on stderr; LUM_TEST_COUNT_MUTATIONS=1
// prints "lum-test-mutations N" as the last line on stderr, the changes of a whole run,
// so that a test can aim at every point of it; LUM_TEST_RETRY_MS_PER_SECOND shortens the
// waits between download attempts (below).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "launcher/app/check_driver.h"
#include "launcher/base/installation_files.h"
#include "launcher/base/path.h"
#include "launcher/app/process_end.h"
#include "launcher/base/settings.h"
#include "launcher/net/http_client.h"
#include "launcher/rf/install_local.h"
#include "launcher/status/installation_lock.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/window_messages.h"
#include "launcher/status/work_context.h"
#include "launcher/trust/channel.h"
#include "launcher/trust/keys.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "tools/lum/commands.h"

#ifdef LUM_TEST_CRASH_KNOB
#include "platform/fake/fault_file_system.h"
#endif

namespace lum::cli {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "Aufruf: lum update ORDNER [--server URL] [--ca-file DATEI] [--check] "
    "[--trust-key SCHLÜSSEL]... [--channel NAME] [--limit-rate RATE]\n";

struct Options {
  std::string Folder;
  std::string Server;
  std::string CAFile;
  bool Check = false;
  std::vector<std::string> TrustKeys;  // in addition to the build's release keys
  std::optional<std::string> Channel;  // none: the installation's chosen channel
  std::string LimitRate;               // as written; empty for no limit
};

std::optional<Options> parse(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--check") {
      o.Check = true;
    } else if ((a == "--server" || a == "--ca-file") && i + 1 < args.size()) {
      (a == "--server" ? o.Server : o.CAFile) = args[++i];
    } else if (a == "--trust-key" && i + 1 < args.size()) {
      o.TrustKeys.push_back(args[++i]);
    } else if (a == "--channel" && i + 1 < args.size()) {
      o.Channel = args[++i];
    } else if (a == "--limit-rate" && i + 1 < args.size()) {
      o.LimitRate = args[++i];
    } else if (!a.starts_with("--") && o.Folder.empty()) {
      o.Folder = a;
    } else {
      return std::nullopt;
    }
  }
  if (o.Folder.empty()) return std::nullopt;
  return o;
}

// The status record's changes wake the printing loop; the poster never touches the
// record itself.
struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t posts = 0;
};

Wakeup& wakeup() {
  static Wakeup w;
  return w;
}

void onWindowMessage(WindowMessage, uint64_t) {
  Wakeup& w = wakeup();
  {
    std::lock_guard lock(w.mu);
    ++w.posts;
  }
  w.cv.notify_all();
}

std::atomic<bool> interrupted{false};
void onInterrupt() { interrupted = true; }

// Creates the installation folder when it is missing (its parent must exist).
Result<void> ensureInstallation(platform::FileSystem& fs, const std::string& folder) {
  if (Result<void> made = fs.makeDirectory(folder, 0755); !made && !isAlreadyExists(made.error())) {
    return made;
  }
  LUM_ASSIGN_OR_RETURN(const platform::FileStatus status, fs.statNoFollow(folder));
  if (status.Type != platform::FileType::Directory) {
    return std::unexpected(errorf("{} ist kein Ordner", folder));
  }
  return ok();
}

std::string mib(int64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / (1 << 20)); }

// Prints what changed between two snapshots: status, detail, new notes, and on a
// terminal the progress line.
class Printer {
 public:
  explicit Printer(bool terminal) : terminal_(terminal) {}

  void show(const UIState& s) {
    const bool working = s.Running && s.Phase >= phase::Transferring;
    // Downloads switch between their two texts for every file: in the working stages a
    // status is shown once per run, the work in progress goes to the detail.
    if (s.Status != last_.Status && !(working && !shown_.insert(s.Status).second)) {
      line(s.Status);
    }
    if (s.Detail != last_.Detail && !s.Detail.empty() && !(terminal_ && working)) {
      line("  " + s.Detail);
    }
    for (const std::string& n : newNotes(last_.Notes, s.Notes)) line("  Hinweis: " + n);
    last_ = s;
    if (terminal_) bar(s);
  }

  void finish() { clearBar(); }

 private:
  // The notes appended since `before`: the list keeps the last four, so find where the
  // old list's tail and the new list's head meet.
  static std::vector<std::string> newNotes(const std::vector<std::string>& before,
                                           const std::vector<std::string>& now) {
    for (size_t added = 0; added <= now.size(); ++added) {
      const size_t kept = now.size() - added;
      if (kept > before.size()) continue;
      if (std::equal(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(kept),
                     before.end() - static_cast<std::ptrdiff_t>(kept))) {
        return {now.end() - static_cast<std::ptrdiff_t>(added), now.end()};
      }
    }
    return now;
  }

  void line(const std::string& text) {
    clearBar();
    fmt::print("{}\n", text);
    std::fflush(stdout);
  }

  void clearBar() {
    if (barShown_) {
      fmt::print("\r\x1b[2K");
      std::fflush(stdout);
      barShown_ = false;
    }
  }

  static size_t width() {
    size_t columns = platform::terminalColumns(100);
    return columns > 20 ? columns : 100;
  }

  void bar(const UIState& s) {
    if (!s.Running || s.Phase <= phase::Preparing || s.WorkTotal <= 0) {
      clearBar();
      return;
    }
    constexpr int kCells = 24;
    const int filled = static_cast<int>(s.Percent / 100.0 * kCells + 0.5);
    std::string text = "[" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(kCells - filled), '-') + "] " +
                       fmt::format("{:3.0f} %  {} / {} MiB", s.Percent, mib(s.Downloaded),
                                   mib(s.DownloadTotal));
    if (s.Speed > 0) text += fmt::format("  {} MiB/s", mib(static_cast<int64_t>(s.Speed)));
    if (!s.ETA.empty()) text += "  ETA " + s.ETA;
    if (s.Phase >= phase::Transferring && !s.Detail.empty()) text += "  " + s.Detail;
    // Cut at the terminal's width, on a character boundary.
    const size_t max = width() - 1;
    size_t cut = 0, columns = 0;
    while (cut < text.size() && columns < max) {
      ++cut;
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
      ++columns;
    }
    fmt::print("\r\x1b[2K{}", text.substr(0, cut));
    std::fflush(stdout);
    barShown_ = true;
  }

  bool terminal_;
  bool barShown_ = false;
  std::set<std::string> shown_;
  UIState last_;
};

#ifdef LUM_TEST_CRASH_KNOB
// The wrapper lives as long as the process: the run's worker may use it until the end.
// `folder` counts at the first call only (one run per process).
platform::fake::FaultFileSystem* faultFileSystem(const std::string& folder = {}) {
  static platform::fake::FaultFileSystem* wrapper = [&folder] {
    auto* fs = new platform::fake::FaultFileSystem(platform::realFileSystemBelow(folder));
    if (const char* at = std::getenv("LUM_TEST_CRASH_AT_MUTATION"); at != nullptr && *at != '\0') {
      const uint64_t point = std::strtoull(at, nullptr, 10);
      // Names the change the crash comes before, so that a test can tell the points apart.
      fs->addHook([point](const platform::fake::Operation& op) {
        if (op.Mutation == point) {
          std::fprintf(stderr, "lum-test-crash-at %llu %s %s\n",
                       static_cast<unsigned long long>(point), platform::fake::opName(op.Kind),
                       op.Path.c_str());
        }
        return platform::fake::Verdict::proceed();
      });
      fs->crashAtMutation(point);
    }
    return fs;
  }();
  return wrapper;
}
#endif

// The file system the run works through: the real one that follows no link below the
// installation (as the launcher's), or in the test configuration the crash knob's wrapper
// around it.
platform::FileSystem& updateFileSystem(const std::string& folder) {
#ifdef LUM_TEST_CRASH_KNOB
  return *faultFileSystem(folder);
#else
  return platform::realFileSystemBelow(folder);
#endif
}

void reportMutations() {
#ifdef LUM_TEST_CRASH_KNOB
  if (const char* count = std::getenv("LUM_TEST_COUNT_MUTATIONS"); count != nullptr && *count == '1') {
    std::fprintf(stderr, "lum-test-mutations %llu\n",
                 static_cast<unsigned long long>(faultFileSystem()->mutationCount()));
  }
#endif
}

// Test configuration: LUM_TEST_RETRY_MS_PER_SECOND=N makes every wait between two attempts
// N milliseconds per second it would last, so that a test of many failing downloads
// keeps the attempts and their order without their minutes.
void shortenRetryWaits([[maybe_unused]] UpdateServerClient& client) {
#ifdef LUM_TEST_CRASH_KNOB
  const char* scale = std::getenv("LUM_TEST_RETRY_MS_PER_SECOND");
  if (scale == nullptr || *scale == '\0') return;
  const int64_t perSecond = std::strtoll(scale, nullptr, 10);
  client.Waits.Sleep = [perSecond](std::chrono::milliseconds d) {
    (void)launcherContext().wait(std::chrono::milliseconds(d.count() * perSecond / 1000));
  };
  client.Waits.WaitRetry = [perSecond](int64_t seconds) {
    return launcherContext().wait(std::chrono::milliseconds(seconds * perSecond));
  };
#endif
}

Result<UpdateServices> servicesFor(const Options& o, const std::string& folder) {
  std::vector<std::string> bases = o.Server.empty() ? updateBaseURLs() : std::vector{o.Server};
  for (std::string& url : bases) {
    if (!url.ends_with("/")) url += "/";
  }
  const std::string base = bases.front();
  const std::string ca = o.CAFile.empty() ? extraCAFile() : o.CAFile;

  UpdateServices s;
  s.Files = &updateFileSystem(folder);
  s.InstallationFolder = folder;
  s.BaseURL = base;
  s.FurtherBaseURLs.assign(bases.begin() + 1, bases.end());
  s.MakeClient = [base, ca] {
    UpdateServerClient client = makeHTTPClient({.BaseURL = base, .ExtraCAFile = ca});
    shortenRetryWaits(client);
    return client;
  };
  const std::string launcher = joinPath(folder, kLauncherName);
  if (s.Files->statNoFollow(launcher)) {
    s.LauncherProgram = [launcher]() -> Result<std::string> { return launcher; };
  }
  s.ReleaseKeys = builtInReleaseKeys();
  for (const std::string& text : o.TrustKeys) {
    LUM_ASSIGN_OR_RETURN(const PublicKey key, parsePublicKey(text), "--trust-key: {}");
    s.ReleaseKeys.push_back(key);
  }
  if (!o.Channel) {
    s.FollowChosenChannel = true;
  } else {
    LUM_TRY(validateChannelName(*o.Channel), "--channel: {}");
    s.ReleaseChannel = *o.Channel;
  }
  return s;
}

int outcome(const UIState& s, bool check) {
  if (s.Failed) {
    fmt::print(stderr, "{}\n", s.Error);
    return 1;
  }
  if (s.LauncherUpdate) return 3;
  if (check && s.GameUpdate) return 2;
  if (s.Ready) return 0;
  fmt::print(stderr, "Prüfung ohne Ergebnis beendet\n");
  return 1;
}

}  // namespace

int runUpdate(const std::vector<std::string>& arguments) {
  std::optional<Options> options = parse(arguments);
  // A wrong call is a failure too: 2 and 3 keep their meanings for scripts.
  if (!options) {
    fmt::print(stderr, "{}", kUsage);
    return 1;
  }
  if (!options->Server.empty() && !options->Server.starts_with("https://")) {
    fmt::print(stderr, "--server muss eine https://-Adresse sein\n");
    return 1;
  }
  if (!options->LimitRate.empty()) {
    Result<uint64_t> rate = parseRateLimit(options->LimitRate);
    if (!rate) {
      fmt::print(stderr, "--limit-rate: {}\n", rate.error().text());
      return 1;
    }
    downloadRate()->setLimit(*rate);
  }
  // One spelling for every path of the run, so that the confinement below the folder
  // holds however the folder was written ("x/./y", "../y").
  Result<std::string> absolute = absoluteFolder(options->Folder);
  if (!absolute) {
    fmt::print(stderr, "{}\n", absolute.error().text());
    return 1;
  }
  const std::string folder = *absolute;
  if (Result<void> ready = ensureInstallation(platform::realFileSystem(), folder); !ready) {
    fmt::print(stderr, "{}\n", ready.error().text());
    return 1;
  }
  Result<UpdateServices> configured = servicesFor(*options, folder);
  if (!configured) {
    fmt::print(stderr, "{}\n", configured.error().text());
    return 1;
  }
  UpdateServices services = std::move(*configured);
  // One process at a time on an installation: a running launcher's download must not
  // lose its staged files to this run's clean-up. The run takes the lock before it
  // looks at anything (a check of an installation this user cannot write takes it
  // shared) and fails without it.
  services.HoldInstallation = [folder] { return holdInstallation(folder); };

  resetStatus(initialStatus(serverDisplayName(services.BaseURL), StatusClock::now()));

  platform::onFirstInterrupt(onInterrupt);  // a second Ctrl-C ends the program at once

  setWindowPoster(onWindowMessage);
  Printer printer(platform::standardOutputIsTerminal());
  beginLauncherCheck(!options->Check, services);

  bool cancelled = false;
  Wakeup& w = wakeup();
  uint64_t seen = 0;
  while (!waitForLauncherChecks(0ms)) {
    {
      std::unique_lock lock(w.mu);
      w.cv.wait_for(lock, 100ms, [&] { return w.posts != seen; });
      seen = w.posts;
    }
    if (interrupted && !cancelled) {
      cancelled = true;
      cancelLauncherWork();
    }
    printer.show(snapshot());
  }
  setWindowPoster(nullptr);
  const UIState last = snapshot();
  printer.show(last);
  printer.finish();
  if (!options->Check && last.Ready && !last.Failed) {
    // The status lines are samples; this line is the run's result.
    fmt::print("Ergebnis: {} neu • {} geändert • {} unverändert, {} Bytes heruntergeladen\n",
               last.NewCount, last.ChangedCount, last.UnchangedCount, last.Downloaded);
  }
  const int code = outcome(last, options->Check);
  reportMutations();
  // The run's worker may still be ending its thread (it has done all its work): end
  // without static destructors, which must not run under it, as LUM.exe does.
  endProcessNow(code);
}

}  // namespace lum::cli
