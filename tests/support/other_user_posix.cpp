/*
 * Runs programs as user nobody by putting setpriv in front of their command line, and points the
 * sanitizers of such programs at files that user can reach. While an OtherUserSanitizers object
 * lives, the option variables stay rewritten through env_, and logs_ notes where each log path led
 * before. At its end the reports move first, by logs_; the variables get their old values back
 * after that, when env_ goes. A program must therefore start and end within the object's life.
 */
#include "tests/support/other_user.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/process.h"

namespace lum::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kSanitizerOptions[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
                                             "TSAN_OPTIONS"};

// Cuts at each colon: "a=1:b=2" gives "a=1" and "b=2", and a text without a colon comes back
// whole.
std::vector<std::string> splitOptions(const std::string& options) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t colon; (colon = options.find(':', start)) != std::string::npos; start = colon + 1) {
    parts.push_back(options.substr(start, colon - start));
  }
  parts.push_back(options.substr(start));
  return parts;
}

}  // namespace

// Being root is not enough, as setpriv may be absent or the switch refused: a trial run of
// /bin/true decides.
bool canRunAsNobody() {
  if (::geteuid() != 0) return false;
  auto [program, arguments] = asNobody("/bin/true", {});
  auto p = platform::startProcess({program, arguments, "", false});
  if (!p) return false;
  auto code = (*p)->wait();
  return code && *code == 0;
}

// `--` ends setpriv's own options, so that those in `arguments` reach the program;
// `--clear-groups` drops root's supplementary groups, which a change of ids alone would keep.
std::pair<std::string, std::vector<std::string>> asNobody(const std::string& program,
                                                          std::vector<std::string> arguments) {
  const std::string id = std::to_string(kNobody);
  std::vector<std::string> all = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                  program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return {kSetpriv, all};
}

OtherUserSanitizers::OtherUserSanitizers(const std::string& folder) {
  const std::string logs = folder + "/sanitizer-logs";
  bool logsMade = false;
  for (const char* name : kSanitizerOptions) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string rewritten;
    for (std::string option : splitOptions(value)) {
      if (option.starts_with("suppressions=")) {
        const fs::path original = option.substr(std::string("suppressions=").size());
        const fs::path copy = fs::path(folder) / original.filename();
        fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
        // The copy takes over the original's mode, which may shut other users out.
        fs::permissions(copy, fs::perms(0644));
        option = "suppressions=" + copy.string();
      } else if (option.starts_with("log_path=")) {
        const std::string prefix = option.substr(std::string("log_path=").size());
        if (!logsMade) {
          fs::create_directories(logs);
          fs::permissions(logs, fs::perms::all);  // the other user writes its reports here
          logsMade = true;
        }
        // With log_path=/b/san/asan a report asan.123 is written to sanitizer-logs and goes back
        // to /b/san/asan.123.
        logs_.push_back({prefix, logs + "/" + fs::path(prefix).filename().string()});
        option = "log_path=" + logs_.back().Reachable;
      }
      rewritten += (rewritten.empty() ? "" : ":") + option;
    }
    env_.set(name, rewritten);
  }
}

OtherUserSanitizers::~OtherUserSanitizers() {
  // A report is "<prefix>.<pid>": it keeps its name in the folder the options named.
  for (const Logs& l : logs_) {
    const fs::path reachable(l.Reachable);
    std::vector<fs::path> reports;
    std::error_code e;
    for (const fs::directory_entry& entry : fs::directory_iterator(reachable.parent_path(), e)) {
      if (entry.path().filename().string().starts_with(reachable.filename().string() + ".")) {
        reports.push_back(entry.path());
      }
    }
    for (const fs::path& report : reports) {
      const fs::path target = fs::path(l.Prefix).parent_path() / report.filename();
      // Copying also works between file systems, where a rename fails; the report is removed only
      // once its copy is made.
      if (fs::copy_file(report, target, fs::copy_options::overwrite_existing, e)) {
        fs::remove(report, e);
      } else {
        std::fprintf(stderr, "a sanitizer report could not be kept: %s: %s\n",
                     report.c_str(), e.message().c_str());
      }
    }
  }
}

}  // namespace lum::test
