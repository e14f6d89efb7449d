// Test helpers for the update check end to end: a release folder made by `lum publish`
// and served by the test nginx, the real `lum` binary run with its output captured, the
// bytes the server sent counted from nginx's access log, and resource trees written from
// a table. Tests only; errors throw, which GoogleTest reports as failures.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/base/digest.h"
#include "launcher/base/hash.h"
#include "launcher/net/http_client.h"
#include "launcher/status/process_state.h"
#include "launcher/status/window_messages.h"
#include "launcher/status/work_context.h"
#include "platform/http.h"
#include "tests/support/lum_command.h"
#include "tests/support/nginx_server.h"
#include "tests/support/portable.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tools/publish/publish.h"

namespace lum::test {

// The process-wide flags as a fresh launcher has them, with no window to notify.
inline void resetLauncherFlags() {
  gameRunning = 0;
  gameStartPending = 0;
  checkAfterGame = 0;
  launcherClosing = 0;
  setWindowPoster(nullptr);
}

// Distinct content of `size` bytes for a seed (a quick generator, not random).
inline std::string content(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xFF);
  }
  return s;
}

using Tree = std::map<std::string, std::string>;  // relative path -> content

// Two releases of a few resources: v2 changes one and adds one.
inline const Tree kV1 = {{"textures/stone.png", content(40'000, 1)},
                         {"textures/wood.png", content(30'000, 2)},
                         {"sounds/rain.ogg", content(50'000, 3)}};

inline Tree v2() {
  Tree t = kV1;
  t["textures/stone.png"] = content(41'000, 11);
  t["sounds/wind.ogg"] = content(9'000, 12);
  return t;
}

inline void writeTree(const std::string& root, const Tree& tree) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  for (const auto& [path, data] : tree) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
    writeFile(root + "/" + path, data);
  }
}

// `resources` and `exe` published into `out` in this process (publishRelease), their files
// written below `work` first: for tests that drive the update in this process too.
inline Manifest publishInProcess(const TempDir& work, const std::string& out,
                                 const Tree& resources, const std::string& exe,
                                 const std::string& version, bool set,
                                 std::vector<std::string> mirrors = {}) {
  const std::string res = work / ("res-" + version);
  writeTree(res, resources);
  const std::string exePath = work / ("exe-" + version);
  writeFile(exePath, exe);
  publish::Request request;
  request.ExeFile = exePath;
  request.ResourcesFolder = res;
  request.GameVersion = version;
  request.OutFolder = out;
  request.ArchiveSet = set;
  request.Mirrors = std::move(mirrors);
  auto published = publish::publishRelease(platform::realFileSystem(), request);
  if (!published) throw std::runtime_error("publish: " + published.error().text());
  return published->Release;
}

// `lum update` of a copy of `installation` on a tmpfs of its own mounted at `volume` (in a
// user and mount namespace of its own, Linux), with exactly `free` bytes left free on it;
// `args` follow the folder. With a `listing`, what the update left there (but its work
// folder) is written to that file as sha256sum lines. Exit code 99: no such tmpfs.
inline ProgramRun updateOnTmpfs(const std::string& volume, const std::string& installation,
                                uint64_t free, const std::vector<std::string>& args,
                                const std::string& listing = "") {
  std::filesystem::create_directories(volume);
  std::vector<std::string> argv = {
      "-rm", "/bin/sh", "-c",
      "mount -t tmpfs -o size=64m tmpfs \"$1\" && cp -a \"$2/.\" \"$1/\" &&"
      " used=$(($(stat -f -c '(%b-%f)*%S' \"$1\"))) &&"
      " mount -o remount,size=$((used + $3)) tmpfs \"$1\" || exit 99;"
      " volume=\"$1\"; listing=\"$4\"; shift 4; \"$@\"; rc=$?;"
      " [ -z \"$listing\" ] || (cd \"$volume\" && find . -type f ! -path './Update.tmp/*' |"
      " sort | xargs sha256sum) >\"$listing\"; exit $rc",
      "sh", volume, installation, std::to_string(free), listing, programFile("lum"), "update",
      volume};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram("/usr/bin/unshare", argv);
}

// The waits of an update's client between failed attempts, counted instead of waited for.
struct CountedWaits {
  std::mutex Mu;
  int Fetch = 0;     // fetchBytes, one per failed attempt
  int Download = 0;  // the downloads, one per failed attempt
};

// A client trusting `caFile` that gives a stopped body up after `stall` and only counts its
// waits into `waits` (a download's wait still ends at a cancellation of the work).
inline UpdateServerClient countingClient(const std::string& caFile,
                                         std::chrono::milliseconds stall,
                                         const std::shared_ptr<CountedWaits>& waits) {
  platform::HTTPClientSettings settings;
  settings.ExtraCAFile = caFile;
  settings.BodyStallTimeout = stall;
  UpdateServerClient client;
  client.Transport = platform::newHTTPClient(settings);
  client.Waits.Sleep = [waits](std::chrono::milliseconds) {
    std::lock_guard lock(waits->Mu);
    ++waits->Fetch;
  };
  client.Waits.WaitRetry = [waits](int64_t) {
    std::lock_guard lock(waits->Mu);
    ++waits->Download;
    return launcherContext().err();
  };
  return client;
}

// A publisher's key pair made by `lum keygen` in a folder of its own: the private key's
// file, for `lum publish --sign-key`, and the public key it printed, for `--trust-key`.
// Makes a key pair with `lum keygen` into `file` and returns the public key's text.
inline std::string keygenInto(const std::string& file) {
  LumRun made = runLum({"keygen", "--out", file});
  EXPECT_EQ(made.ExitCode, 0) << made.Err;
  return made.Out.substr(0, made.Out.find('\n'));
}

struct PublisherKey {
  TempDir Folder;
  std::string File = Folder / "publisher.key";
  std::string Public = keygenInto(File);
};

// A server folder with releases published into "lumenfall/" and nginx serving it.
class ReleaseServer {
 public:
  explicit ReleaseServer(const NginxOptions& options = {}) : nginx_(ca_, root_.path(), options) {}

  std::string releaseFolder() const { return root_ / "lumenfall"; }
  std::string baseURL() const { return nginx_.url("lumenfall/"); }
  int port() const { return nginx_.port(); }
  const std::string& caFile() const { return ca_.caFile(); }

  // `lum publish` of `resources` with `exe`; extra arguments such as "--set" appended.
  void publish(const Tree& resources, const std::string& exe, const std::string& version,
               const std::vector<std::string>& extra = {}) {
    LumRun r = publishRun(resources, exe, version, extra);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
  }
  // The same, with what it printed, for a test that looks at a refusal or a warning.
  LumRun publishRun(const Tree& resources, const std::string& exe, const std::string& version,
                    const std::vector<std::string>& extra = {}) {
    const std::string res = work_ / ("res-" + version);
    writeTree(res, resources);
    const std::string exePath = work_ / ("exe-" + version);
    writeFile(exePath, exe);
    std::vector<std::string> args = {"publish",   "--exe", exePath, "--resources", res,
                                     "--version", version, "--out", releaseFolder()};
    args.insert(args.end(), extra.begin(), extra.end());
    return runLum(args);
  }

  // `lum update DIR` against this server.
  LumRun update(const std::string& installation, bool check = false) const {
    std::vector<std::string> args = {"update", installation, "--server", baseURL(), "--ca-file",
                                     caFile()};
    if (check) args.push_back("--check");
    return runLum(args);
  }

  // Marks the access log: downloadedSince() counts what came after.
  size_t mark() const { return nginx_.accessLog().size(); }

  std::string accessLogSince(size_t mark) const { return nginx_.accessLog().substr(mark); }

  // Bytes of the release's files sent with status 200 since `mark`, by request path.
  std::map<std::string, int64_t> requestsSince(size_t mark) const {
    std::map<std::string, int64_t> count;
    std::istringstream lines(nginx_.accessLog().substr(mark));
    std::string method, path, protocol, status;
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      fields >> method >> path >> protocol >> status;
      if (status == "200") ++count[path];
    }
    return count;
  }

  // The bytes of all files below "lumenfall/files/" sent since `mark` (each request of a
  // file counts its whole size: nginx sends whole files here).
  int64_t downloadedSince(size_t mark) const {
    int64_t total = 0;
    for (const auto& [path, n] : requestsSince(mark)) {
      if (!path.starts_with("/lumenfall/files/")) continue;
      total += n * static_cast<int64_t>(std::filesystem::file_size(root_.path() + path));
    }
    return total;
  }

  int manifestRequestsSince(size_t mark) const {
    auto count = requestsSince(mark);
    auto it = count.find("/lumenfall/manifest.json");
    return it == count.end() ? 0 : static_cast<int>(it->second);
  }

 private:
  TestCA ca_;
  TempDir root_, work_;
  NginxServer nginx_;
};

}  // namespace lum::test
