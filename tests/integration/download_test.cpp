// downloadInto and downloadToFile against nginx and the fault server: verified bytes,
// progress, retries with their notes and waits, errors of the local file, cancellation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "launcher/net/fetch.h"
#include "platform/fake/fault_file_system.h"
#include "tests/integration/net_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/waiting.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Downloads from local servers into temporary files and compares the result with pattern bytes
// that the test generates from the same size and seed as the server. What happened on the way is
// read from four places: the returned CRC-32 or error, the shared UIState, the log of waits and
// the fault server's request counts. UIState and the log outlive a single download, so table cases
// reset both before they start. The cancellation tests that need time to pass put the real waits
// back into the client.
constexpr int64_t kWorkBefore = 1000;

// The range includes both ends. Five failed attempts are expected as downloadNotes(2, 5, path),
// because only the last four notes remain, while two failures leave downloadNotes(1, 2, path).
std::vector<std::string> downloadNotes(int from, int to, const std::string& path) {
  std::vector<std::string> notes;
  for (int n = from; n <= to; ++n) {
    notes.push_back("Download wird wiederholt (" + std::to_string(n) + "/5): " + path);
  }
  return notes;
}

// Runs up to attempt 5, so connectionNotes(2) gives the four lines from 2/5 to 5/5. Unlike the
// download notes, these carry no path.
std::vector<std::string> connectionNotes(int from) {
  std::vector<std::string> notes;
  for (int n = from; n <= 5; ++n) {
    notes.push_back("Verbindung unterbrochen \u2013 Versuch " + std::to_string(n) + "/5");
  }
  return notes;
}

// One wait for each failed attempt, the fifth included, although no request follows that one.
const std::vector<int64_t> kAllRetries = {1, 2, 3, 4, 5};

// The members depend on their order: the fault server is built from the CA, and the client from
// the server's address, the CA file and the wait log, so each must be declared after what it uses.
class DownloadTest : public NetTest {
 protected:
  // Besides the framework, the table tests call this before each case, so that notes and counters
  // of one download do not run into the next.
  void SetUp() override {
    NetTest::SetUp();
    // A start other than zero shows whether a download adds its work to the total and takes back
    // just its own share: a failed one must end at 1000 again, not at 0.
    updateState([](UIState& s) { s.WorkDone = kWorkBefore; });
  }

  TestCA ca;
  FaultServer fault{ca};
  WaitLog waits;
  UpdateServerClient client = recordingClient(fault.url(""), ca.caFile(), waits);
  TempDir out;
  platform::FileSystem& fs = platform::realFileSystem();
};

TEST_F(DownloadTest, VerifiedBytesLandInTheFileWithTheirProgress) {
  // Several blocks and a rest, over HTTP/2 from nginx and HTTP/1.1 from the fault server; a
  // body that is hashed as it is read and one large enough to be hashed on a thread of its
  // own.
  for (size_t size : {size_t{3 * 524288 + 17}, size_t{9 * 524288 + 17}}) {
    SCOPED_TRACE(size);
    // The seed 8 must match `seed=8` in the fault server's requests below, or the hash in the
    // entry would not fit the body.
    const std::string content = patternBytes(size, 8);
    TempDir root;
    writeFile(root / "Lumenfall.RES", content);
    NginxServer nginx(ca, root.path());
    UpdateServerClient fromNginx = recordingClient(nginx.baseURL(), ca.caFile(), waits);
    struct Case {
      std::string server;
      UpdateServerClient* client;
      std::string remote;
    } cases[] = {
        {"nginx", &fromNginx, "Lumenfall.RES"},
        {"fault server", &client, "bytes?n=" + std::to_string(content.size()) + "&seed=8"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.server);
      SetUp();
      // Cleared in place, because the clients go on recording into this same object.
      waits = {};
      const std::string path = out / "download.bin";
      writeFile(path, std::string(5'000'000, 'x'));  // longer than the download: truncated
      ManifestFile entry = entryFor(c.remote, content);
      auto done = downloadToFile(*c.client, fs, path, entry);
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_TRUE(readFile(path) == content);

      // Taken before the second download below, which would add its own bytes to the same
      // counters.
      UIState s = snapshot();
      EXPECT_EQ(s.WorkDone, kWorkBefore + entry.Size);
      EXPECT_EQ(s.Downloaded, entry.Size);
      EXPECT_EQ(s.Phase, phase::Verifying);
      EXPECT_EQ(s.Status, "Dateien werden ueberprueft ...");
      EXPECT_TRUE(s.Notes.empty());
      EXPECT_TRUE(waits.Retries.empty());

      // The CRC-32 of the written bytes.
      auto file = fs.open(out / "into.bin", platform::OpenMode::CreateTruncate, 0644);
      ASSERT_TRUE(file);
      auto crc = downloadInto(*c.client, **file, 0, entry);
      ASSERT_TRUE(crc) << crc.error().text();
      EXPECT_EQ(*crc, crc32Of(content));
    }
    // One byte changed near the end, in the last piece hashed.
    auto file = fs.open(out / "flipped.bin", platform::OpenMode::CreateTruncate, 0644);
    ASSERT_TRUE(file);
    // For the smaller size of 1572881 the changed byte is at 1572876, beyond the last full block,
    // which ends at 1572864. A hash that left out the final 17 bytes would accept this body.
    const std::string flipped = "flip?at=" + std::to_string(size - 5) +
                                "&n=" + std::to_string(size) + "&seed=8";
    auto crc = downloadInto(client, **file, 0, entryFor(flipped, content));
    ASSERT_FALSE(crc);
    EXPECT_EQ(crc.error().text(), "SHA-256 stimmt nicht");
  }
  struct stat st {};
  // The file must not exist yet, since the permissions under test are given only when a file is
  // created.
  ASSERT_EQ(::stat((out / "fresh.bin").c_str(), &st), -1);
  ASSERT_TRUE(downloadToFile(client, fs, out / "fresh.bin", entryFor("bytes?n=1000", patternBytes(1000))));
  ASSERT_EQ(::stat((out / "fresh.bin").c_str(), &st), 0);
  // umask can be read only by setting it, so the old value is put back at once. With a mask of 022
  // the expected mode is 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

TEST_F(DownloadTest, NothingBeyondTheEntryIsRead) {
  // The server follows the entry's bytes with an endless trickle of more.
  struct Case {
    size_t size;
  } cases[] = {{0}, {700'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content = patternBytes(c.size);
    auto file = fs.open(out / "f.bin", platform::OpenMode::CreateTruncate, 0644);
    ASSERT_TRUE(file);
    auto started = Clock::now();
    auto crc = downloadInto(client, **file, 0, entryFor("extra?n=" + std::to_string(c.size), content));
    ASSERT_TRUE(crc) << crc.error().text();
    // An empty entry is a valid download too, and the CRC-32 of no bytes is 0.
    EXPECT_EQ(*crc, c.size == 0 ? 0u : crc32Of(content));
    EXPECT_LT(Clock::now() - started, scaled(8s));  // the trickle would last a minute
    EXPECT_TRUE(readFile(out / "f.bin") == content);
  }
}

TEST_F(DownloadTest, FailedAttemptsAreRetriedWithTheirNotesAndWaits) {
  const std::string content = patternBytes(600'000);
  const std::string size = std::to_string(content.size());
  struct Case {
    std::string remote;
    std::string error;                // exact, or
    std::string contains;             // part of the library's text
    std::vector<std::string> notes;   // the last four
    // The sum over all five attempts, so 250000 bytes each time give 1250000. A value of -1 leaves
    // the counter unchecked, because a connection reset may discard bytes that were already on
    // their way.
    int64_t downloaded;               // Downloaded at the end
    std::string fileAtTheEnd;         // what the last attempt left in the file
  } cases[] = {
      {"flip?at=300000&n=" + size, "SHA-256 stimmt nicht", "", downloadNotes(2, 5, "data/test.bin"),
       5 * 600'000, [&] { std::string c = content; c[300000] ^= char(0xFF); return c; }()},
      {"bytes?n=250000", "Serverantwort endet nach 250000 von 600000 Bytes", "",
       downloadNotes(2, 5, "data/test.bin"), 5 * 250'000, content.substr(0, 250'000)},
      {"short?send=200000&n=" + size, "", "transfer closed with 400000 bytes remaining",
       downloadNotes(2, 5, "data/test.bin"), 5 * 200'000, content.substr(0, 200'000)},
      {"reset?send=100000&n=" + size, "", "reset", downloadNotes(2, 5, "data/test.bin"), -1, ""},
      {"status?code=404", "HTTP 404", "", {}, 0, ""},
      {"status?code=500", "HTTP 500", "", {}, 0, ""},
      {"to-http?n=" + size, "HTTPS-Weiterleitung auf unverschluesseltes Protokoll abgelehnt", "",
       connectionNotes(2), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    SetUp();
    waits = {};
    const std::string path = out / "download.bin";
    auto done = downloadToFile(client, fs, path, entryFor(c.remote, content));
    ASSERT_FALSE(done);
    if (!c.error.empty()) {
      EXPECT_EQ(done.error().text(), c.error);
    } else {
      EXPECT_NE(done.error().text().find(c.contains), std::string::npos) << done.error().text();
    }
    UIState s = snapshot();
    // The HTTP status cases expect no notes at all, though they are tried and waited for just as
    // often as the others.
    EXPECT_EQ(s.Notes, c.notes);
    EXPECT_EQ(waits.Retries, kAllRetries);
    // Counted by the full request including its query, which keeps the cases apart.
    EXPECT_EQ(fault.requestCount("/" + c.remote), 5);
    // Every failed attempt takes its work back; what was received stays counted.
    EXPECT_EQ(s.WorkDone, kWorkBefore);
    if (c.downloaded >= 0) {
      EXPECT_EQ(s.Downloaded, c.downloaded);
    }
    // The bytes of the last attempt were written before its error was acted on.
    if (c.downloaded > 0) {
      // Checked only where the table gives a definite number of received bytes. The damaged body
      // is there in full, since its hash can be judged only after the last byte.
      EXPECT_TRUE(readFile(path) == c.fileAtTheEnd);
    }
  }
}

TEST_F(DownloadTest, NoServerIsAConnectionFailure) {
  int closed = freeLoopbackPort();
  UpdateServerClient nowhere =
      recordingClient("https://127.0.0.1:" + std::to_string(closed) + "/", ca.caFile(), waits);
  auto done = downloadToFile(nowhere, fs, out / "x.bin", entryFor("x.bin", "x"));
  ASSERT_FALSE(done);
  // Leaves out the first letter so that both `Connect` and `connect` match.
  EXPECT_NE(done.error().text().find("onnect"), std::string::npos) << done.error().text();
  EXPECT_EQ(snapshot().Notes, connectionNotes(2));
  EXPECT_EQ(waits.Retries, kAllRetries);
}

TEST_F(DownloadTest, AttemptsAtAnOffsetTouchOnlyTheirRange) {
  const std::string content = patternBytes(1'100'000, 2);
  // Not a multiple of the block size, so a position rounded to whole blocks would damage the bytes
  // around the range.
  constexpr size_t kOffset = 123'457;
  // The filler reaches 100 bytes past the download, 1223557 bytes in all, so that a write before
  // or behind the range shows up in the comparison.
  const std::string around(kOffset + content.size() + 100, char(0xEE));
  for (const std::string mode : {"flip", "short"}) {
    SCOPED_TRACE(mode);
    SetUp();
    waits = {};
    const std::string path = out / "archive.bin";
    writeFile(path, around);
    // Opened without truncation, because the surrounding bytes have to survive.
    auto file = fs.open(path, platform::OpenMode::ReadWrite);
    ASSERT_TRUE(file);
    // The server fails the first two requests for a key and serves the third. The key is the mode,
    // so the second case starts with failures of its own.
    ManifestFile entry = entryFor("flaky?key=" + mode + "&fail=2&seed=2&mode=" + mode +
                                      "&n=" + std::to_string(content.size()),
                                  content, "data/archive.bin");
    auto crc = downloadInto(client, **file, kOffset, entry);
    ASSERT_TRUE(crc) << crc.error().text();
    EXPECT_EQ(*crc, crc32Of(content));
    ASSERT_TRUE((*file)->close());

    std::string expected = around;
    expected.replace(kOffset, content.size(), content);
    EXPECT_TRUE(readFile(path) == expected);
    EXPECT_EQ(snapshot().Notes, downloadNotes(1, 2, "data/archive.bin"));
    EXPECT_EQ(waits.Retries, (std::vector<int64_t>{1, 2}));
    // Three attempts ran, but the size is added once, as the two failed ones took their share
    // back.
    EXPECT_EQ(snapshot().WorkDone, kWorkBefore + entry.Size);
  }
}

TEST_F(DownloadTest, LocalFileErrorsEndTheDownloadAtOnce) {
  using platform::fake::OpKind;
  using platform::fake::Operation;
  const std::string file = out / "f.bin";
  struct Case {
    std::string name;
    size_t size;
    // The write rules count in their own captured variable, which is why those lambdas are
    // mutable. The first write succeeds and the second fails, so the error strikes in the middle
    // of a body.
    std::function<bool(const Operation&)> fails;
    int code;
    std::string error;
    // A failed open comes before any request, the other errors after exactly one: a local error is
    // not retried, as another transfer would not cure it.
    int requests;
  } cases[] = {
      {"second write", 3 * 524288,
       [writes = 0](const Operation& op) mutable {
         return op.Kind == OpKind::WriteAt && ++writes == 2;
       },
       ENOSPC, "write " + file + ": No space left on device", 1},
      // While the pieces before it are still being hashed.
      {"second write of a body hashed behind", 9 * 524288,
       [writes = 0](const Operation& op) mutable {
         return op.Kind == OpKind::WriteAt && ++writes == 2;
       },
       ENOSPC, "write " + file + ": No space left on device", 1},
      {"flush", 3 * 524288, [](const Operation& op) { return op.Kind == OpKind::Sync; }, EIO,
       "sync " + file + ": Input/output error", 1},
      {"open", 3 * 524288, [](const Operation& op) { return op.Kind == OpKind::Open; }, EACCES,
       "open " + file + ": Permission denied", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = patternBytes(c.size);
    SetUp();
    waits = {};
    // A new one for each case, so that the rule of an earlier case cannot fail this one.
    platform::fake::FaultFileSystem faulty(platform::realFileSystem());
    faulty.addRule(c.fails, platform::fake::Verdict::fail(c.code));
    const std::string remote = "bytes?n=" + std::to_string(content.size()) + "&tag=" + c.name;
    auto done = downloadToFile(client, faulty, file, entryFor(remote, content));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_EQ(fault.requestCount("/" + remote), c.requests);
    EXPECT_TRUE(snapshot().Notes.empty());
    EXPECT_TRUE(waits.Retries.empty());
  }
}

TEST_F(DownloadTest, CancellationDuringTheThirdWaitEndsIt) {
  client.Waits = realRetryWaits();
  const std::string remote = "status?code=500&tag=wait";
  std::atomic<bool> cancelled{false};
  Clock::time_point cancelledAt;
  // Waits for the third request to be counted, which places the cancellation in the wait that
  // follows it.
  std::thread canceller([&] {
    while (fault.requestCount("/" + remote) < 3) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);  // well inside the third wait of 3 s
    // Read before the call, so the measured time covers the whole reaction to the cancellation.
    cancelledAt = Clock::now();
    cancelLauncherWork();
    cancelled = true;
  });
  auto done = downloadToFile(client, fs, out / "f.bin", entryFor(remote, "never"));
  auto returnedAt = Clock::now();
  // Joined ahead of the assertions: a failing ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the process. The join also makes cancelledAt, which is not atomic,
  // readable here.
  canceller.join();
  ASSERT_FALSE(done);
  EXPECT_TRUE(isCancelled(done.error())) << done.error().text();
  EXPECT_TRUE(cancelled);
  // About 2.5 s of the third wait would remain, with 4 s and 5 s still to come.
  EXPECT_LT(returnedAt - cancelledAt, scaled(2s));  // not the rest of the waits
  EXPECT_EQ(fault.requestCount("/" + remote), 3);
}

TEST_F(DownloadTest, CancellationDuringATransferEndsIt) {
  client.Waits = realRetryWaits();
  // 100 s of body, cancelled once its first bytes are in.
  const std::string remote = "slow?n=4000000&chunk=2000&delay=50";
  const std::string content = patternBytes(4'000'000);
  UIState during;
  Clock::time_point cancelledAt;
  // Releases the canceller if the download ends before any progress appears. Otherwise the join
  // would last until its limit of 60 s.
  std::atomic<bool> over{false};
  std::thread canceller([&] {
    (void)eventually([&] { return over || snapshot().Downloaded > 0; }, 60s);
    // Copied before the cancellation, so that it shows the state of a running transfer.
    during = snapshot();
    cancelledAt = Clock::now();
    cancelLauncherWork();
  });
  auto done = downloadToFile(client, fs, out / "f.bin", entryFor(remote, content));
  auto returnedAt = Clock::now();
  over = true;
  canceller.join();
  ASSERT_FALSE(done);
  EXPECT_TRUE(isCancelled(done.error())) << done.error().text();
  EXPECT_LT(returnedAt - cancelledAt, scaled(5s));
  EXPECT_EQ(during.Phase, phase::Transferring);
  EXPECT_EQ(during.Status, "Update wird heruntergeladen ...");
  EXPECT_GT(during.Downloaded, 0);  // a slow body still reports its progress
  EXPECT_EQ(fault.requestCount("/" + remote), 1);
  // The interrupted attempt leaves its retry note, although the count above proves that no second
  // request was made.
  EXPECT_EQ(snapshot().Notes, downloadNotes(1, 1, "data/test.bin"));
}

TEST_F(DownloadTest, CancelledWorkMakesNoRequest) {
  // Cancelled before the call, so even the first attempt must not reach the server.
  cancelLauncherWork();
  auto done = downloadToFile(client, fs, out / "f.bin", entryFor("bytes?n=5", patternBytes(5)));
  ASSERT_FALSE(done);
  EXPECT_TRUE(isCancelled(done.error()));
  EXPECT_EQ(fault.requestCount("/bytes?n=5"), 0);
  EXPECT_TRUE(readFile(out / "f.bin").empty());
}

}  // namespace
}  // namespace lum::test
