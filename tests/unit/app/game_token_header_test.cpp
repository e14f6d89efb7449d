// The game developers' start-token header, compiled as C++: finding the token on the
// command line, and what opening a block accepts and refuses. This test process plays
// the game; its parent plays the launcher.
#include "lum/start_token.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <vector>

#include "launcher/base/digest.h"
#include "platform/random.h"
#include "platform/shared_block.h"
#include "tests/support/temp_dir.h"

namespace lum {
namespace {

// Turns the returned pointer back into an index by comparing addresses, not text, so a copy of the
// name would not count as found. A null result matches no argument and gives -1.
int findIndex(std::vector<const char*> args) {
  const char* found = lum_start_token_find(static_cast<int>(args.size()),
                                           const_cast<char* const*>(args.data()));
  for (size_t i = 0; i < args.size(); ++i) {
    if (found == args[i]) return static_cast<int>(i);
  }
  return -1;
}

TEST(StartTokenHeaderTest, FindsTheNameAfterTheArgumentAndTheOfflineSwitch) {
  // The search takes whatever follows the first --lum-start as the name: with A and B given, the
  // result is index 2, not 4. An argument used as the name is not read again as a switch.
  struct Case {
    std::vector<const char*> args;
    int name;  // index of the name found, -1 for none
    int offline;
  } cases[] = {
      {{"game", "--lum-start", "N"}, 2, 0},
      {{"game", "--lum-start", "N", "--offline"}, 2, 1},
      {{"game", "--offline", "--lum-start", "N"}, 3, 1},
      {{"game", "--lum-start"}, -1, 0},                       // no name follows
      {{"game", "--lum-start", "--offline"}, 2, 0},           // the name, not the switch
      {{"--lum-start", "N"}, -1, 0},                          // argv[0] is the program
      {{"game", "--LUM-START", "N", "--Offline"}, -1, 0},     // exact spelling only
      {{"game", "--lum-start", "A", "--lum-start", "B"}, 2, 0},
      {{"game"}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
    EXPECT_EQ(findIndex(c.args), c.name);
    EXPECT_EQ(lum_start_token_offline(static_cast<int>(c.args.size()),
                                      const_cast<char* const*>(c.args.data())),
              c.offline);
  }
}

// The process ID and 16 random bytes, written as 32 hex digits, keep the names of several blocks
// and of parallel test runs apart.
std::string localName() {
  std::array<uint8_t, 16> r{};
  EXPECT_TRUE(platform::cryptoRandom(std::as_writable_bytes(std::span(r))).has_value());
  return "Lumenfall.Start." + std::to_string(getpid()) + "." + hexLower(r);
}

TEST(StartTokenHeaderTest, OpensOnlyAWellFormedBlockOfThisUserFromItsParent) {
  // Names carry the effective user ID: for user 1000 the prefix is "/u1000.Lumenfall.Start.". The
  // cases below vary it to get names that must be refused.
  const std::string prefix = "/u" + std::to_string(geteuid()) + ".Lumenfall.Start.";
  const uint32_t parent = static_cast<uint32_t>(getppid());

  struct Case {
    const char* what;
    std::function<std::string()> prepare;  // makes the object, returns the name to open
    lum_start_token_status status;
  };
  // Owns the blocks until the test ends. A block dropped when prepare returns could be gone before
  // the header opens it.
  std::vector<std::unique_ptr<platform::SharedBlock>> blocks;
  // Word 0 gets the magic and word 1 the launcher's process ID. The new block goes to the end of
  // blocks, so blocks.back() is the one the running case opens.
  auto block = [&](uint32_t magic, uint32_t launcher) {
    auto b = platform::createSharedBlock(localName());
    EXPECT_TRUE(b.has_value());
    (*b)->store(0, magic);
    (*b)->store(1, launcher);
    blocks.push_back(std::move(*b));
    return blocks.back()->name();
  };
  std::vector<std::string> planted;
  // prepare runs inside the loop, just before its block is opened. The zero block is wrong in both
  // words and must give BAD_BLOCK, so the magic counts before the launcher. The BAD_NAME cases
  // create no object; the refusal has to come from the name itself.
  Case cases[] = {
      {"well formed", [&] { return block(LUM_START_TOKEN_MAGIC, parent); }, LUM_START_TOKEN_OK},
      {"wrong magic", [&] { return block(0x314D554C, parent); }, LUM_START_TOKEN_BAD_BLOCK},
      {"zero block", [&] { return block(0, 0); }, LUM_START_TOKEN_BAD_BLOCK},
      {"another launcher", [&] { return block(LUM_START_TOKEN_MAGIC, parent + 1); },
       LUM_START_TOKEN_WRONG_LAUNCHER},
      {"launcher is not the parent but this process",
       [&] { return block(LUM_START_TOKEN_MAGIC, static_cast<uint32_t>(getpid())); },
       LUM_START_TOKEN_WRONG_LAUNCHER},
      {"gone", [&] { return prefix + "1.00000000000000000000000000000000"; },
       LUM_START_TOKEN_NOT_FOUND},
      {"wrong size",
       [&] {
         // A plain file under /dev/shm can be opened as a shared memory object on Linux, which
         // allows a size that createSharedBlock is not asked for here: 32 bytes. No SharedBlock
         // owns it, so its path goes into planted for removal at the end.
         std::string name = prefix + "short." + std::to_string(getpid());
         test::writeFile("/dev/shm" + name, std::string(32, '\0'));
         planted.push_back("/dev/shm" + name);
         return name;
       },
       LUM_START_TOKEN_BAD_BLOCK},
      {"another user's namespace",
       [&] { return "/u" + std::to_string(geteuid() + 1) + ".Lumenfall.Start.1.ab"; },
       LUM_START_TOKEN_BAD_NAME},
      {"not a start block", [&] { return std::string("/u0.Other.Start.1.ab"); },
       LUM_START_TOKEN_BAD_NAME},
      {"prefix alone", [&] { return prefix; }, LUM_START_TOKEN_BAD_NAME},
      {"a path", [&] { return prefix + "1/../x"; }, LUM_START_TOKEN_BAD_NAME},
      {"Windows name on Linux", [&] { return std::string("Local\\Lumenfall.Start.1.ab"); },
       LUM_START_TOKEN_BAD_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = c.prepare();
    // Not initialised here, so the null view expected after a refusal must have been set by the
    // open call itself.
    lum_start_token token;
    lum_start_token_status status = lum_start_token_open(name.c_str(), &token);
    EXPECT_EQ(status, c.status) << lum_start_token_status_text(status);
    if (status == LUM_START_TOKEN_OK) {
      EXPECT_EQ(lum_start_token_word(&token, LUM_START_TOKEN_WORD_LAUNCHER_PID), parent);
      // The word is read through the launcher's own block, not through the token: going from 0 to
      // 1 shows that both sides see the same memory.
      EXPECT_EQ(blocks.back()->load(LUM_START_TOKEN_WORD_GAME_ACK), 0u);
      lum_start_token_acknowledge(&token);
      EXPECT_EQ(blocks.back()->load(LUM_START_TOKEN_WORD_GAME_ACK), 1u);
      lum_start_token_close(&token);
      // A second close must do no harm; it relies on the first one having cleared the view, which
      // is checked below for refused opens too.
      lum_start_token_close(&token);
    }
    EXPECT_EQ(token.view, nullptr);
  }
  // A null name means that no token was given, which has its own status, apart from a name whose
  // block is gone.
  lum_start_token absent;
  EXPECT_EQ(lum_start_token_open(nullptr, &absent), LUM_START_TOKEN_ABSENT);
  for (const std::string& p : planted) std::filesystem::remove(p);
}

}  // namespace
}  // namespace lum
