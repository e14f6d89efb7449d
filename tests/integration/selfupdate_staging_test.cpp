// Staging a self-update against real servers: the candidate downloaded from nginx (and a
// slow body from the fault server for the cancellation), the plan, the helper started as
// a real process, the close request.
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "launcher/net/http_client.h"
#include "launcher/patch/make.h"
#include "launcher/selfupdate/staging.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"
#include "platform/fake/fault_file_system.h"
#include "platform/process.h"
#include "tests/support/body_pattern.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_ca.h"
#include "tests/unit/selfupdate/self_update_fixture.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using platform::fake::FaultFileSystem;
using platform::fake::OpKind;
using platform::fake::Operation;
using platform::fake::Verdict;
using test::exists;
using test::readFile;
using test::realFs;
using test::writeFile;
using namespace std::chrono_literals;

// A release folder on nginx with the new launcher, the fault server beside it, and the
// installation of the fixture running as its "LUM.exe".
struct StagingTest : ::testing::Test, test::SelfUpdateFixture {
  StagingTest() {
    std::filesystem::remove_all(UpdateFolder);
    // The candidate, once started as the helper, logs its arguments and ends.
    NewLauncher = test::launcherScript("1.0.14", test::Behaviour::Exits);
    writeFile(Release / "LUM-1.0.14.exe", NewLauncher);
    resetStatus(initialStatus("test", StatusClock::now()));
    useServer(Nginx.baseURL());
    env = environmentOver(realFs());
    env.ProcessId = [] { return platform::ProcessId{4242}; };
  }
  ~StagingTest() override {
    joinWorkers();
    helpersEnd();
    if (Original) setUpdateServerClientFactory(*Original);
  }

  // The fixture's environment over `fs`, keeping the helpers it starts: Windows keeps a
  // running program's file and folders from being replaced or removed, so a case waits
  // for its helper before it stages again, and the folder goes only after that.
  SelfUpdateEnvironment environmentOver(platform::FileSystem& fs) {
    SelfUpdateEnvironment e = environment(fs, Target);
    e.StartProcess = [this](const platform::ProcessStart& start)
        -> Result<std::unique_ptr<platform::Process>> {
      auto process = platform::startProcess(start);
      if (!process) return process;
      std::lock_guard lock(mutex);
      Helpers.push_back(std::move(*process));
      // The staging needs nothing of the process but its start.
      return std::unique_ptr<platform::Process>();
    };
    return e;
  }
  // Waits for every helper started so far: each logs its start and ends at once.
  void helpersEnd() {
    std::vector<std::unique_ptr<platform::Process>> helpers;
    {
      std::lock_guard lock(mutex);
      helpers.swap(Helpers);
    }
    for (auto& helper : helpers) {
      auto code = helper->waitFor(test::scaled(30s));
      EXPECT_TRUE(code.has_value() && code->has_value()) << "the helper did not end";
      if (!code || !code->has_value()) {
        (void)helper->terminate();
        (void)helper->wait();
      }
    }
  }

  // Clients of `baseURL`, trusting the test authority, whose retry waits end at once.
  void useServer(const std::string& baseURL) {
    std::string ca = CA.caFile();
    UpdateServerClientFactory previous = setUpdateServerClientFactory([baseURL, ca] {
      UpdateServerClient client = makeHTTPClient({.BaseURL = baseURL, .ExtraCAFile = ca});
      client.Waits.Sleep = [](std::chrono::milliseconds) {};
      client.Waits.WaitRetry = [](int64_t) { return launcherContext().err(); };
      return client;
    });
    if (!Original) Original = previous;
  }

  // Size and hash come from `content`, while `remote` is independent of it; a case gets a download
  // that does not verify by changing SHA256 afterwards.
  LauncherRelease release(const std::string& remote, const std::string& content) const {
    LauncherRelease r;
    r.Version = "1.0.14";
    r.Remote = remote;
    r.Size = static_cast<int64_t>(content.size());
    r.SHA256 = test::sha256Hex(content);
    return r;
  }
  // beginSelfUpdate takes no release as an argument; it works from the last manifest, so this has
  // to run before stage().
  void publish(const LauncherRelease& launcher) {
    Manifest manifest;
    manifest.Launcher = launcher;
    setLastManifest(manifest);
  }
  // Joining the workers makes the staging complete on return, so the status, the files and the
  // posted messages can be checked without polling.
  void stage() {
    beginSelfUpdate(env);
    joinWorkers();
  }
  bool closeRequested() {
    for (auto& [message, wParam] : posted()) {
      if (message == WindowMessage::Close && wParam == 1) return true;
    }
    return false;
  }
  // The requests nginx saw for `name`.
  size_t requestsFor(const std::string& name) const {
    // Counts every "/name" in the whole log, which keeps growing during a test. Callers therefore
    // compare a count taken before an action with one taken after it.
    std::string log = Nginx.accessLog();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("/" + name, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  test::TestCA CA;
  test::TempDir Release;
  test::NginxServer Nginx{CA, Release.path()};
  test::FaultServer Faults{CA};
  SelfUpdateEnvironment env;
  std::optional<UpdateServerClientFactory> Original;
  std::vector<std::unique_ptr<platform::Process>> Helpers;
};

TEST_F(StagingTest, StagesThePlanAndStartsTheHelper) {
  // Left by an earlier attempt: markers, a backup of the running launcher and one of an
  // older launcher.
  std::filesystem::create_directories(SelfFolder);
  writeFile(in("ready"), test::kNonce);
  writeFile(in("failure"), "Neue LUM.exe hat ihren Start nicht bestätigt");
  writeFile(in("LUM.previous.exe"), OldLauncher);
  LauncherRelease launcher = release("LUM-1.0.14.exe", NewLauncher);
  // Published in upper case with blanks around it: valid, and the plan holds the
  // canonical text the helper's own hash is compared with.
  launcher.SHA256 = " " + test::sha256Hex(NewLauncher) + " ";
  for (char& c : launcher.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(launcher);

  bool markedDuringDownload = false;
  env.StartWorker = [&](std::function<void()> work) {
    UIState s = snapshot();
    markedDuringDownload = s.Running && s.Phase == phase::Transferring &&
                           s.Status == "LUM.exe wird heruntergeladen …" &&
                           s.DownloadTotal == launcher.Size && s.WorkTotal == launcher.Size &&
                           s.Downloaded == 0 && s.WorkDone == 0;
    work();
  };
  stage();
  EXPECT_TRUE(markedDuringDownload);
  EXPECT_FALSE(snapshot().Failed) << snapshot().Error;

  EXPECT_EQ(readFile(Candidate), NewLauncher);
  std::string plan = readFile(in("plan.json"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      plan, m,
      std::regex("\\{\"Parent\":4242,\"SHA\":\"([0-9a-f]{64})\",\"Size\":(\\d+),"
                 "\"Version\":\"1\\.0\\.14\",\"Nonce\":\"([0-9a-f]{32})\","
                 "\"OldSHA\":\"([0-9a-f]{64})\",\"OldSize\":(\\d+)\\}")))
      << plan;
  EXPECT_EQ(m[1], test::sha256Hex(NewLauncher));
  EXPECT_EQ(m[2], std::to_string(NewLauncher.size()));
  std::string nonce = m[3];
  EXPECT_EQ(m[4], test::sha256Hex(OldLauncher));
  EXPECT_EQ(m[5], std::to_string(OldLauncher.size()));

  EXPECT_FALSE(exists(in("ready")));
  EXPECT_FALSE(exists(in("failure")));
  EXPECT_FALSE(exists(in("LUM.previous.exe")));
  ASSERT_TRUE(test::eventually([&] { return !started().empty(); }));
  EXPECT_TRUE(started()[0].ends_with(" --lum-self-helper " + nonce)) << started()[0];
  EXPECT_TRUE(closeRequested());
  EXPECT_TRUE(snapshot().Running);  // the launcher closes; nothing ends the operation

  // The next staging draws a new nonce and keeps a backup of another launcher.
  helpersEnd();
  writeFile(in("LUM.previous.exe"), "an older launcher");
  resetStatus(initialStatus("test", StatusClock::now()));
  stage();
  EXPECT_NE(readFile(in("plan.json")).find("\"Nonce\":\""), std::string::npos);
  EXPECT_EQ(readFile(in("plan.json")).find(nonce), std::string::npos);
  EXPECT_TRUE(exists(in("LUM.previous.exe")));
}

// The candidate comes the cheapest way: a patch from the running launcher when that is the
// patch's base, else the compressed copy, else the file itself.
TEST_F(StagingTest, TheCandidateComesAsAPatchFromTheRunningLauncher) {
  // Made by the release builder's library, from the running launcher and from nothing.
  auto make = [&](const std::string& base, const std::string& name) {
    auto bytes = [](const std::string& s) {
      return patch::Input{s.size(), [&s](uint64_t at, std::span<std::byte> out) -> Result<void> {
                            std::memcpy(out.data(), s.data() + at, out.size());
                            return {};
                          }};
    };
    auto out = realFs().open(Release / name, platform::OpenMode::CreateTruncate);
    EXPECT_TRUE(out && patch::makePatch(bytes(base), bytes(NewLauncher), **out, {}));
    EXPECT_TRUE((*out)->close());
    const std::string made = readFile(Release / name);
    return FileSource{name, static_cast<int64_t>(made.size()), test::sha256Hex(made),
                      base.empty() ? "" : test::sha256Hex(base), static_cast<int64_t>(base.size())};
  };
  const FileSource patch = make(OldLauncher, "LUM.patch"), compressed = make("", "LUM.zst");
  const FileSource otherBase = make(OldLauncher + "x", "LUM-other.patch");
  struct Case {
    const char* Name;
    FileSource Patch, Compressed;
    const char* Fetched;  // the one file asked for
  } cases[] = {
      {"a patch from the running launcher", patch, compressed, "LUM.patch"},
      {"a patch from another launcher: the compressed copy", otherBase, compressed, "LUM.zst"},
      {"neither on the server (404): the file", FileSource{"gone.patch", 10, std::string(64, 'a'),
                                                     patch.BaseSHA256, patch.BaseSize},
       FileSource{"gone.zst", 10, std::string(64, 'b'), "", 0}, "LUM-1.0.14.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    helpersEnd();
    resetStatus(initialStatus("test", StatusClock::now()));
    LauncherRelease launcher = release("LUM-1.0.14.exe", NewLauncher);
    launcher.Sources = SharedSources(FileSources{c.Patch, c.Compressed});
    publish(launcher);
    const size_t before = Nginx.accessLog().size();
    stage();
    EXPECT_FALSE(snapshot().Failed) << snapshot().Error;
    EXPECT_EQ(readFile(Candidate), NewLauncher);
    const std::string log = Nginx.accessLog().substr(before);
    for (const char* name : {"LUM.patch", "LUM-other.patch", "LUM.zst", "LUM-1.0.14.exe"}) {
      const bool asked = log.find("/" + std::string(name) + " ") != std::string::npos;
      // A patch for a launcher of another size is not even asked for.
      EXPECT_EQ(asked, name == std::string(c.Fetched)) << name;
    }
  }
}

TEST_F(StagingTest, EveryFailureReachesTheStatusAndRemovesTheCandidate) {
  struct Case {
    const char* name;
    LauncherRelease launcher;
    std::function<void(FaultFileSystem&, SelfUpdateEnvironment&)> fault;
    std::string expected;  // the status record's error
    bool downloads;        // the candidate was requested
  };
  auto none = [](FaultFileSystem&, SelfUpdateEnvironment&) {};
  LauncherRelease good = release("LUM-1.0.14.exe", NewLauncher);
  LauncherRelease empty = good;
  empty.Size = 0;
  LauncherRelease wrongHash = good;
  wrongHash.SHA256 = test::sha256Hex("another launcher");
  std::string plan = in("plan.json");
  std::vector<Case> cases = {
      {"size 0", empty, none, "Ungültige Launcher-Metadaten", false},
      {"Update.tmp cannot be made", good,
       [](FaultFileSystem& fs, SelfUpdateEnvironment&) {
         fs.addRule([](const Operation& op) { return op.Kind == OpKind::MakeDirectory; },
                    Verdict::fail(lum::test::code::accessDenied()));
       },
       "mkdir " + UpdateFolder + std::string(": ") + lum::test::systemText(lum::test::code::accessDenied()), false},
      {"the download does not verify", wrongHash, none, "", true},
      {"no random bytes", good,
       [](FaultFileSystem&, SelfUpdateEnvironment& env) {
         env.Random = [](std::span<std::byte>) -> Result<void> {
           return std::unexpected(Error("getrandom: Resource temporarily unavailable"));
         };
       },
       "getrandom: Resource temporarily unavailable", true},
      {"the own executable cannot be hashed", good,
       [this](FaultFileSystem&, SelfUpdateEnvironment& env) {
         std::string missing = Installation + "/gone.exe";
         env.ExecutablePath = [missing]() -> Result<std::string> { return missing; };
       },
       "open " + Installation + std::string("/gone.exe: ") + lum::test::systemText(lum::test::code::notFound()), true},
      {"the plan cannot be written", good,
       [plan](FaultFileSystem& fs, SelfUpdateEnvironment&) {
         fs.addRule([plan](const Operation& op) { return op.Kind == OpKind::Open && op.Path == plan; },
                    Verdict::fail(lum::test::code::noSpace()));
       },
       "open " + plan + std::string(": ") + lum::test::systemText(lum::test::code::noSpace()), true},
      {"the helper does not start", good,
       [](FaultFileSystem&, SelfUpdateEnvironment& env) {
         env.StartProcess = [](const platform::ProcessStart& start)
             -> Result<std::unique_ptr<platform::Process>> {
           return std::unexpected(Error("start " + start.Program + std::string(": ") + lum::test::systemText(lum::test::code::accessDenied())));
         };
       },
       "start " + Candidate + std::string(": ") + lum::test::systemText(lum::test::code::accessDenied()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = requestsFor(c.launcher.Remote);
    resetStatus(initialStatus("test", StatusClock::now()));
    publish(c.launcher);
    FaultFileSystem fs(realFs());
    env = environmentOver(fs);
    c.fault(fs, env);
    stage();
    UIState s = snapshot();
    EXPECT_TRUE(s.Failed);
    EXPECT_FALSE(s.Running);
    EXPECT_EQ(s.Status, "Aktualisierung fehlgeschlagen");
    if (c.expected.empty()) {
      EXPECT_FALSE(s.Error.empty());
    } else {
      EXPECT_EQ(s.Error, c.expected);
    }
    EXPECT_EQ(requestsFor(c.launcher.Remote) > before, c.downloads);
    EXPECT_FALSE(exists(Candidate));
    EXPECT_FALSE(closeRequested());
    EXPECT_TRUE(started().empty());
  }
}

TEST_F(StagingTest, AFailedDownloadKeepsItsErrorWhileTheNextOneRuns) {
  resetStatus(initialStatus("test", StatusClock::now()));
  updateState(fail(Error("Server nicht erreichbar")));
  publish(release("LUM-1.0.14.exe", NewLauncher));
  std::function<void()> deferred;
  // The work is held back instead of run, which freezes the state between the click and the
  // download for the checks below.
  env.StartWorker = [&](std::function<void()> work) { deferred = std::move(work); };
  beginSelfUpdate(env);
  UIState s = snapshot();
  EXPECT_TRUE(s.Running);
  EXPECT_TRUE(s.Failed);
  EXPECT_EQ(s.Error, "Server nicht erreichbar");
  // A second click while it runs changes nothing.
  std::function<void()> second;
  env.StartWorker = [&](std::function<void()> work) { second = std::move(work); };
  beginSelfUpdate(env);
  // An empty function means StartWorker was not called again, so the second click started no
  // worker.
  EXPECT_FALSE(second);
  ASSERT_TRUE(deferred);
  // Runs the held work on this thread; the ignored second click must not have disturbed it, and it
  // still ends in the close request.
  deferred();
  EXPECT_TRUE(closeRequested());
}

TEST_F(StagingTest, WithoutALauncherEntryNothingStarts) {
  // A default manifest has no launcher entry, unlike one with a size of 0, which is reported as a
  // failure.
  setLastManifest(Manifest());
  bool worker = false;
  env.StartWorker = [&](std::function<void()>) { worker = true; };
  beginSelfUpdate(env);
  EXPECT_FALSE(worker);
  EXPECT_FALSE(snapshot().Running);
}

TEST_F(StagingTest, CancellingRemovesTheCandidate) {
  struct Case {
    const char* name;
    bool duringTransfer;  // else right after the last byte
  };
  for (Case c : {Case{"during the transfer", true}, Case{"after the last byte", false}}) {
    SCOPED_TRACE(c.name);
    resetStatus(initialStatus("test", StatusClock::now()));
    FaultFileSystem fs(realFs());
    std::string candidate = Candidate;
    if (c.duringTransfer) {
      useServer(Faults.url(""));
      publish(release("slow?n=1000000&chunk=2000&delay=50", test::patternBytes(1'000'000)));
      fs.addHook([candidate](const Operation& op) {
        // Cancelled once the first bytes have arrived.
        if (op.Kind == OpKind::WriteAt && op.Path == candidate) cancelLauncherWork();
        return Verdict::proceed();
      });
    } else {
      useServer(Nginx.baseURL());
      publish(release("LUM-1.0.14.exe", NewLauncher));
      fs.addHook([candidate](const Operation& op) {
        if (op.Kind == OpKind::Close && op.Path == candidate) cancelLauncherWork();
        return Verdict::proceed();
      });
    }
    env = environmentOver(fs);
    auto begin = std::chrono::steady_clock::now();
    stage();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, test::scaled(10s));
    UIState s = snapshot();
    EXPECT_TRUE(s.Failed);
    EXPECT_EQ(s.Error, "Vorgang abgebrochen");
    EXPECT_FALSE(exists(Candidate));
    EXPECT_FALSE(exists(in("plan.json")));
    EXPECT_FALSE(closeRequested());
  }
}

}  // namespace
}  // namespace lum
