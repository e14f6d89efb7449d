// Release channels in one folder end to end: `lum publish --channel` beside the stable
// release, served by the test nginx, followed by `lum update` as the installation chose
// ("LUM.channel", as the window's selector writes it). A switch is an update like any
// other: it fetches exactly the bytes the two releases do not share, each way.
#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/trust/channel.h"
#include "tests/integration/update_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tree_snapshot.h"

namespace lum::test {
namespace {

class ChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LUM_TEST_RETRY_MS_PER_SECOND", "1");
  }

  std::vector<std::string> release(const std::string& channel, bool set, bool sign) const {
    std::vector<std::string> extra = {"--channel", channel};
    if (set) extra.push_back("--set");
    if (sign) extra.insert(extra.end(), {"--sign-key", key_.File});
    return extra;
  }

  // Publishes stable 1.0 and beta 2.0 (which changes one resource and adds one).
  void publishBoth(bool set, bool sign) {
    std::filesystem::remove_all(server_.releaseFolder());
    server_.publish(kV1, exe_, "1.0", release("stable", set, sign));
    server_.publish(v2(), exe_, "2.0", release("beta", set, sign));
  }

  LumRun update(bool sign, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"update", installation_, "--server", server_.baseURL(),
                                     "--ca-file", server_.caFile()};
    if (sign) args.insert(args.end(), {"--trust-key", key_.Public});
    args.insert(args.end(), extra.begin(), extra.end());
    return runLum(args);
  }

  void choose(const std::string& channel) const { writeFile(installation_ + "/LUM.channel", channel + "\n"); }

  ScopedEnv env_;
  TempDir dir_;
  const PublisherKey key_;
  ReleaseServer server_;
  const std::string exe_ = content(3'000, 7);
  const std::string installation_ = dir_ / "game";
};

TEST_F(ChannelsTest, TwoChannelsShareTheFolderAndASwitchFetchesWhatDiffersEachWay) {
  // The bytes the two releases do not share: beta's new stone and wind, stable's stone.
  const int64_t toBeta = 41'000 + 9'000, toStable = 40'000;
  for (bool set : {false, true}) {
    SCOPED_TRACE(set ? "archive set" : "single archive");
    publishBoth(set, /*sign=*/true);
    const std::string folder = server_.releaseFolder();
    EXPECT_EQ(readFile(folder + "/channels.list"), "stable\nbeta\n");
    EXPECT_TRUE(exists(folder + "/channels/beta/manifest.json"));
    // Each content once: the three of 1.0, the two new of 2.0 and the program.
    size_t stored = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder + "/files")) {
      stored += e.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(stored, 6u);

    std::filesystem::remove_all(installation_);
    ASSERT_EQ(update(true).ExitCode, 0);
    struct Switch {
      const char* Channel;
      int64_t Fetched;
      const char* Version;
    };
    for (const Switch& s : {Switch{"beta", toBeta, "2.0"}, Switch{"stable", toStable, "1.0"},
                            Switch{"beta", toBeta, "2.0"}}) {
      SCOPED_TRACE(s.Channel);
      choose(s.Channel);
      size_t mark = server_.mark();
      LumRun offered = update(true, {"--check"});
      EXPECT_EQ(offered.ExitCode, 2) << offered.Err;
      EXPECT_NE(offered.Out.find(std::string("Spielupdate verfügbar: ") + s.Version),
                std::string::npos) << offered.Out;
      mark = server_.mark();
      LumRun switched = update(true);
      ASSERT_EQ(switched.ExitCode, 0) << switched.Err;
      EXPECT_EQ(server_.downloadedSince(mark), s.Fetched);
      EXPECT_EQ(update(true, {"--check"}).ExitCode, 0);
    }
    // Each channel kept its own accepted sequence.
    EXPECT_EQ(readFile(installation_ + "/LUM.sequence"), "beta 1\nstable 1\n");
  }
}

TEST_F(ChannelsTest, AManifestOfAnotherChannelAtThisChannelsAddressIsRefused) {
  struct Case {
    bool Sign;
    const char* Follows;     // the installation's channel
    const char* ServedFrom;  // the channel whose manifest is put at its address
  };
  for (const Case& c : {Case{true, "stable", "beta"}, Case{true, "beta", "stable"},
                        Case{false, "stable", "beta"}, Case{false, "beta", "stable"}}) {
    SCOPED_TRACE(testing::Message() << c.Follows << " served " << c.ServedFrom
                                    << (c.Sign ? " signed" : " unsigned"));
    publishBoth(/*set=*/false, c.Sign);
    std::filesystem::remove_all(installation_);
    std::filesystem::create_directories(installation_);
    choose(c.Follows);
    ASSERT_EQ(update(c.Sign).ExitCode, 0);
    const std::string folder = server_.releaseFolder() + "/";
    writeFile(folder + channelManifestName(c.Follows),
              readFile(folder + channelManifestName(c.ServedFrom)));
    const TreeSnapshot before = snapshotTree(installation_);
    LumRun refused = update(c.Sign);
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_EQ(refused.Err, std::string("Manifest gehört zum Kanal \"") + c.ServedFrom +
                               "\", dieser Launcher folgt \"" + c.Follows + "\"\n");
    EXPECT_EQ(snapshotTree(installation_), before);
  }
}

TEST_F(ChannelsTest, ADamagedChoiceIsRefusedAndChangesNothing) {
  publishBoth(/*set=*/false, /*sign=*/false);
  std::filesystem::create_directories(installation_);
  writeFile(installation_ + "/LUM.channel", "../beta\n");
  LumRun refused = update(false);
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_TRUE(refused.Err.starts_with("LUM.channel ist beschädigt: ungültiger Kanalname")) << refused.Err;
  EXPECT_FALSE(exists(installation_ + "/Lumenfall.exe"));
}

}  // namespace
}  // namespace lum::test
