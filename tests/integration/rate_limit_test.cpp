// The speed limit of the HTTP engine (platform::TransferRate) against a real nginx: one
// bucket over every transfer, connection and stream, a change of limit and a hold in the
// middle of a download.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/net/http_client.h"
#include "launcher/net/player_controls.h"
#include "launcher/net/player_settings.h"
#include "launcher/status/ui_state.h"
#include "platform/file_system_instances.h"
#include "platform/http.h"
#include "tests/integration/net_fixture.h"
#include "tests/support/body_pattern.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/waiting.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1 << 20;

// What a limit may be exceeded by: the bucket's burst and the one piece (a TLS record)
// that empties it.
uint64_t allowance(uint64_t limit) {
  return static_cast<uint64_t>(static_cast<double>(limit) * platform::TransferRate::kBurst) +
         (64 << 10);
}

// Reads the bodies of `urls` at once, each on a thread of its own; counts every byte in
// `received` as it arrives. Returns the failures, empty when every body came whole.
std::vector<std::string> readAllAtOnce(platform::HTTPClient& client,
                                       const std::vector<std::string>& urls,
                                       const std::vector<size_t>& sizes,
                                       std::atomic<uint64_t>& received) {
  std::vector<std::string> failures(urls.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < urls.size(); ++i) {
    readers.emplace_back([&, i] {
      auto response = client.get(urls[i], launcherContext());
      if (!response) {
        failures[i] = response.error().text();
        return;
      }
      std::vector<std::byte> buffer(64 << 10);
      size_t total = 0;
      for (;;) {
        platform::BodyRead got = (*response)->read(buffer);
        total += got.Count;
        received += got.Count;
        if (got.Failure) {
          failures[i] = got.Failure->text();
          return;
        }
        if (got.End) break;
      }
      if (total != sizes[i]) failures[i] = "short body: " + std::to_string(total);
    });
  }
  for (std::thread& t : readers) t.join();
  std::erase(failures, std::string());
  return failures;
}

uint64_t sentFor(const std::string& log, const std::string& folder) {
  uint64_t sum = 0;
  size_t at = 0;
  while ((at = log.find("GET /" + folder + "/", at)) != std::string::npos) {
    size_t sent = log.find("sent=", at);
    sum += std::stoull(log.substr(sent + 5));
    at = sent;
  }
  return sum;
}

TEST(RateLimitText, ReadsWhatThePlayerWrites) {
  struct Case {
    std::string text;
    std::optional<uint64_t> rate;
  } cases[] = {
      {"500K", 500 * 1024}, {"5M", 5 * kMiB}, {"5m", 5 * kMiB}, {"1.5M", 3 * kMiB / 2},
      {"4096", 4096},       {"0", 0},         {"", {}},         {"K", {}},
      {"5X", {}},           {"-5M", {}},      {".", {}},        {"1.2.3K", {}},
      {"0.1", {}},          {"5 M", {}},      {"99999999999999M", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<uint64_t> got = parseRateLimit(c.text);
    if (c.rate) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.rate);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find("\"" + c.text + "\""), std::string::npos)
          << got.error().text();
    }
  }
}

class RateLimitTest : public NetTest {
 protected:
  platform::HTTPClientSettings settings(std::shared_ptr<platform::TransferRate> rate) {
    platform::HTTPClientSettings s;
    s.ExtraCAFile = ca.caFile();
    s.Rate = std::move(rate);
    return s;
  }
  TestCA ca;
};

TEST_F(RateLimitTest, OneLimitHoldsOverEveryTransferAndConnection) {
  // Each case fetches half a second's worth at its limit, split over its transfers: never more
  // than the limit allows (plus the burst), and the limit reached wherever the same
  // transfers without a limit are clearly faster than it. These cases take about 10 s in
  // all: the rate needs some time to show.
  const uint64_t limits[] = {kMiB / 2, 5 * kMiB, 50 * kMiB};
  const int counts[] = {1, 6, 16};
  TempDir root;
  for (uint64_t limit : limits) {
    for (int count : counts) {
      const uint64_t total = limit / 2;
      const std::string folder = fmt::format("l{}n{}", limit, count);
      std::filesystem::create_directories(root / folder);
      for (int i = 0; i < count; ++i) {
        writeFile(root / (folder + fmt::format("/{}.bin", i)), patternBytes(total / count, i));
      }
    }
  }
  for (bool http2 : {false, true}) {
    NginxServer nginx(ca, root.path(), {.ServerConfig = "", .HTTP2 = http2});
    for (int count : counts) {
      auto run = [&](uint64_t limit, uint64_t filesFor) {
        auto rate = std::make_shared<platform::TransferRate>();
        rate->setLimit(limit);
        auto client = platform::newHTTPClient(settings(rate));
        const std::string folder = fmt::format("l{}n{}", filesFor, count);
        std::vector<std::string> urls;
        std::vector<size_t> sizes;
        for (int i = 0; i < count; ++i) {
          urls.push_back(nginx.url(folder + fmt::format("/{}.bin", i)));
          sizes.push_back(filesFor / 2 / count);
        }
        std::atomic<uint64_t> received{0};
        Clock::time_point start = Clock::now();
        std::vector<std::string> failures = readAllAtOnce(*client, urls, sizes, received);
        EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
        return std::chrono::duration<double>(Clock::now() - start).count();
      };
      for (uint64_t limit : limits) {
        SCOPED_TRACE(fmt::format("HTTP/{}, {} transfers, {} B/s", http2 ? 2 : 1, count, limit));
        const uint64_t total = limit / 2 / count * count;
        const double free = run(0, limit);
        const double limited = run(limit, limit);
        // Counted where the bytes left: the server sent every byte of both runs.
        const std::string folder = fmt::format("l{}n{}", limit, count);
        EXPECT_EQ(sentFor(nginx.accessLog(), folder), 2 * total);
        const double fastest =
            static_cast<double>(total - std::min(total, allowance(limit))) / limit;
        EXPECT_GE(limited, fastest) << "without the limit: " << free << " s";
        const double nominal = static_cast<double>(total) / limit;
        if (free * 4 < nominal) {
          EXPECT_LE(limited, 2 * nominal + 4 * free) << "without the limit: " << free << " s";
        }
      }
    }
  }
}

// One download of `size` bytes read on a thread of its own, counting what arrived.
struct Download {
  Download(platform::HTTPClient& client, const std::string& url, size_t size)
      : thread([this, &client, url, size] {
          std::vector<std::string> failures =
              readAllAtOnce(client, {url}, {size}, received);
          if (!failures.empty()) failure = failures.front();
          done = true;
        }) {}
  ~Download() { thread.join(); }
  std::atomic<uint64_t> received{0};
  std::atomic<bool> done{false};
  std::string failure;
  std::thread thread;
};

TEST_F(RateLimitTest, ALimitChangedOrHeldInTheMiddleTakesEffectAtOnce) {
  TempDir root;
  const size_t size = 8 * kMiB;
  writeFile(root / "big.bin", patternBytes(size));
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    NginxServer nginx(ca, root.path(), {.ServerConfig = "", .HTTP2 = http2});
    auto rate = std::make_shared<platform::TransferRate>();
    rate->setLimit(kMiB / 2);
    platform::HTTPClientSettings s = settings(rate);
    // A hold is not a stall: far longer holds than this must not end the transfer.
    s.BodyStallTimeout = 300ms;
    auto client = platform::newHTTPClient(s);
    Download download(*client, nginx.url("big.bin"), size);
    ASSERT_TRUE(eventually([&] { return download.received >= 128 << 10; }, 30s));

    // Held: the bytes stop within a second and stay stopped, for longer than the stall
    // limit.
    rate->setHeld(true);
    ASSERT_TRUE(eventually([&, last = uint64_t{download.received}, since = Clock::now()]() mutable {
      if (download.received != last) {
        last = download.received;
        since = Clock::now();
      }
      return Clock::now() - since > 700ms;
    }, 30s));
    EXPECT_FALSE(download.done);
    const uint64_t heldAt = download.received;
    EXPECT_LT(heldAt, size / 2);

    // Released with a far higher limit: the rest comes at once, where the old limit
    // would have taken more than 14 s.
    const Clock::time_point released = Clock::now();
    rate->setLimit(200 * kMiB);
    rate->setHeld(false);
    ASSERT_TRUE(eventually([&] { return download.done.load(); }, 60s));
    EXPECT_EQ(download.failure, "");
    EXPECT_EQ(download.received, size);
    EXPECT_LT(Clock::now() - released, scaled(7s));
  }
}

}  // namespace
}  // namespace lum::test

namespace lum::test {
namespace {

TEST(PlayerSettingsFile, MissingDamagedAndUnwritableNeverStopTheLauncher) {
  platform::FileSystem& fs = platform::realFileSystem();
  TempDir dir;
  const std::string path = dir / "profile/lumenfall/settings.txt";

  // Missing: the defaults, quietly.
  LoadedPlayerSettings loaded = loadPlayerSettings(fs, path);
  EXPECT_EQ(loaded.Settings.LimitRate, 0u);
  EXPECT_FALSE(loaded.Note);

  // Written (its folders made) and read back; a later version's keys are left alone.
  ASSERT_TRUE(savePlayerSettings(fs, path, {.LimitRate = 5 * kMiB}));
  EXPECT_EQ(loadPlayerSettings(fs, path).Settings.LimitRate, 5 * kMiB);
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  writeFile(path, "# comment\r\nlimit-rate=500K\r\ntheme=dark\n");
  EXPECT_EQ(loadPlayerSettings(fs, path).Settings.LimitRate, 500u * 1024);

  // Damaged: the defaults, with a note that names the file and the fault.
  struct Case {
    std::string content;
    std::string says;
  } damaged[] = {
      {"limit-rate=fast\n", "Zeile 1"},
      {"# ok\nlimit-rate\n", "Zeile 2"},
      {std::string(100'000, 'x'), "zu groß"},
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.content.substr(0, 20));
    writeFile(path, c.content);
    loaded = loadPlayerSettings(fs, path);
    EXPECT_EQ(loaded.Settings.LimitRate, 0u);
    ASSERT_TRUE(loaded.Note);
    EXPECT_NE(loaded.Note->find(path), std::string::npos) << *loaded.Note;
    EXPECT_NE(loaded.Note->find(c.says), std::string::npos) << *loaded.Note;
  }

  // Unwritable (the folder is a file): an error to show, and nothing else changed.
  const std::string blocked = dir / "blocked/settings.txt";
  writeFile(dir / "blocked", "a file");
  EXPECT_FALSE(savePlayerSettings(fs, blocked, {.LimitRate = kMiB}));
  EXPECT_EQ(readFile(fs, dir / "blocked").value_or(""), "a file");
  // Unreadable (the path is a folder): the defaults, with a note.
  loaded = loadPlayerSettings(fs, dir / "profile");
  EXPECT_TRUE(loaded.Note);
  EXPECT_EQ(loaded.Settings.LimitRate, 0u);
}

TEST(PlayerSettingsFile, SavingKeepsWhatALaterVersionWroteAndMendsADamagedFile) {
  platform::FileSystem& fs = platform::realFileSystem();
  TempDir dir;
  const std::string path = dir / "lumenfall/settings.txt";
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"", "# Lumenfall: Einstellungen des Spielers (docs/player-settings.md)\nlimit-rate=1048576\n"},
      {"# mine\r\ntheme=dark\r\nlimit-rate=5M\r\nsound=on\n",
       "# mine\ntheme=dark\nlimit-rate=1048576\nsound=on\n"},
      {"theme=dark\n", "theme=dark\nlimit-rate=1048576\n"},
      // Damaged lines go, or the next start would ignore the limit just chosen.
      {"garbage\nlimit-rate=fast\ntheme=dark\nlimit-rate=2M\n", "theme=dark\nlimit-rate=1048576\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    std::filesystem::remove_all(dir / "lumenfall");
    if (!c.before.empty()) {
      std::filesystem::create_directories(dir / "lumenfall");
      writeFile(path, c.before);
    }
    ASSERT_TRUE(savePlayerSettings(fs, path, {.LimitRate = kMiB}));
    EXPECT_EQ(readFile(fs, path).value_or(""), c.after);
    LoadedPlayerSettings loaded = loadPlayerSettings(fs, path);
    EXPECT_FALSE(loaded.Note) << *loaded.Note;
    EXPECT_EQ(loaded.Settings.LimitRate, kMiB);
  }
}

TEST(PlayerControls, TheMenuCyclesThroughItsLimitsAndAnUnwritableFileOnlyCostsTheMemory) {
  struct Step {
    uint64_t from, to;
  } steps[] = {
      {0, kMiB}, {kMiB, 5 * kMiB}, {5 * kMiB, 20 * kMiB}, {20 * kMiB, 0},
      // A limit written by hand goes on to the next one the menu has.
      {500 * 1024, kMiB}, {10 * kMiB, 20 * kMiB}, {100 * kMiB, 0},
  };
  for (const Step& s : steps) EXPECT_EQ(nextRateLimit(s.from), s.to) << s.from;

  platform::FileSystem& fs = platform::realFileSystem();
  TempDir dir;
  const uint64_t before = downloadRate()->limit();
  resetStatus(UIState{});
  // Written: in force at once and read at the next start.
  choosePlayerRateLimit(fs, dir / "ok/settings.txt", 5 * kMiB);
  EXPECT_EQ(downloadRate()->limit(), 5 * kMiB);
  EXPECT_EQ(loadPlayerSettings(fs, dir / "ok/settings.txt").Settings.LimitRate, 5 * kMiB);
  EXPECT_TRUE(snapshot().Notes.empty());
  // Unwritable (its folder is a file): still in force, with a note; never fatal.
  writeFile(dir / "blocked", "a file");
  choosePlayerRateLimit(fs, dir / "blocked/settings.txt", 20 * kMiB);
  EXPECT_EQ(downloadRate()->limit(), 20 * kMiB);
  ASSERT_EQ(snapshot().Notes.size(), 1u);
  EXPECT_NE(snapshot().Notes[0].find("Tempolimit gilt bis zum Beenden, nicht gespeichert"),
            std::string::npos)
      << snapshot().Notes[0];
  EXPECT_NE(snapshot().Notes[0].find(dir / "blocked"), std::string::npos) << snapshot().Notes[0];
  downloadRate()->setLimit(before);
}

}  // namespace
}  // namespace lum::test
