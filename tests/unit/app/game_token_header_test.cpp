// The game developers' start-token header, compiled as C++: finding the token on the
// command line, and what opening a block accepts and refuses. This test process plays
// the game; its parent plays the launcher.
#include "lum/start_token.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "launcher/base/digest.h"
#include "platform/random.h"
#include "platform/shared_block.h"
#include "tests/support/portable.h"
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

uint32_t ownProcessId() {
#ifdef _WIN32
  return static_cast<uint32_t>(GetCurrentProcessId());
#else
  return static_cast<uint32_t>(getpid());
#endif
}

std::string localName() {
  std::array<uint8_t, 16> r{};
  EXPECT_TRUE(platform::cryptoRandom(std::as_writable_bytes(std::span(r))).has_value());
  return "Lumenfall.Start." + std::to_string(ownProcessId()) + "." + hexLower(r);
}

#ifdef _WIN32
// A mapping of `size` bytes named `name`, owned by this user as the launcher's blocks are
// (the default owner may be a group of the user's).
HANDLE mappingOfThisUser(const std::string& name, DWORD size) {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  union {
    TOKEN_USER user;
    unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } me;
  DWORD length = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, &me, sizeof me, &length));
  CloseHandle(token);
  SECURITY_DESCRIPTOR descriptor{};
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorOwner(&descriptor, me.user.User.Sid, FALSE);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                      size, std::wstring(name.begin(), name.end()).c_str());
  EXPECT_NE(mapping, nullptr) << GetLastError();
  return mapping;
}
#endif

// The name of this user's blocks, up to the launcher's process id: Windows keeps each
// session's names apart under "Local\", Linux puts the user's id in the name.
std::string ownPrefix() {
#ifdef _WIN32
  return "Local\\Lumenfall.Start.";
#else
  return "/u" + std::to_string(geteuid()) + ".Lumenfall.Start.";
#endif
}

TEST(StartTokenHeaderTest, OpensOnlyAWellFormedBlockOfThisUserFromItsParent) {
  const std::string prefix = ownPrefix();
  const uint32_t parent = test::parentProcessId();

  struct Case {
    const char* what;
    std::function<std::string()> prepare;  // makes the object, returns the name to open
    lum_start_token_status status;
    // Where systems differ in how they refuse: the other status that is right.
    std::optional<lum_start_token_status> orElse = std::nullopt;
  };
  std::vector<std::unique_ptr<platform::SharedBlock>> blocks;
  auto block = [&](uint32_t magic, uint32_t launcher) {
    auto b = platform::createSharedBlock(localName());
    EXPECT_TRUE(b.has_value());
    (*b)->store(0, magic);
    (*b)->store(1, launcher);
    blocks.push_back(std::move(*b));
    return blocks.back()->name();
  };
  std::vector<Case> cases = {
      {"well formed", [&] { return block(LUM_START_TOKEN_MAGIC, parent); }, LUM_START_TOKEN_OK},
      {"wrong magic", [&] { return block(0x314D554C, parent); }, LUM_START_TOKEN_BAD_BLOCK},
      {"zero block", [&] { return block(0, 0); }, LUM_START_TOKEN_BAD_BLOCK},
      {"another launcher", [&] { return block(LUM_START_TOKEN_MAGIC, parent + 1); },
       LUM_START_TOKEN_WRONG_LAUNCHER},
      {"launcher is not the parent but this process",
       [&] { return block(LUM_START_TOKEN_MAGIC, ownProcessId()); },
       LUM_START_TOKEN_WRONG_LAUNCHER},
      {"gone", [&] { return prefix + "1.00000000000000000000000000000000"; },
       LUM_START_TOKEN_NOT_FOUND},
      {"prefix alone", [&] { return prefix; }, LUM_START_TOKEN_BAD_NAME},
  };
  // Objects of this user under a start block's name that are not one: removed at the end.
#ifdef _WIN32
  std::vector<HANDLE> planted;
  cases.insert(cases.end(), {
      {"wrong size",
       [&] {
         std::string name = prefix + "short." + std::to_string(ownProcessId());
         planted.push_back(mappingOfThisUser(name, 32));
         return name;
       },
       // Windows refuses a view beyond the mapping's size; Wine maps the whole page, which
       // holds no magic.
       LUM_START_TOKEN_SYSTEM_ERROR, LUM_START_TOKEN_BAD_BLOCK},
      {"another session's namespace", [&] { return std::string("Global\\Lumenfall.Start.1.ab"); },
       LUM_START_TOKEN_BAD_NAME},
      {"not a start block", [&] { return std::string("Local\\Other.Start.1.ab"); },
       LUM_START_TOKEN_BAD_NAME},
      {"a path", [&] { return prefix + "1\\..\\x"; }, LUM_START_TOKEN_BAD_NAME},
      {"Linux name on Windows", [&] { return std::string("/u0.Lumenfall.Start.1.ab"); },
       LUM_START_TOKEN_BAD_NAME},
  });
#else
  std::vector<std::string> planted;
  cases.insert(cases.end(), {
      {"wrong size",
       [&] {
         std::string name = prefix + "short." + std::to_string(ownProcessId());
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
      {"a path", [&] { return prefix + "1/../x"; }, LUM_START_TOKEN_BAD_NAME},
      {"Windows name on Linux", [&] { return std::string("Local\\Lumenfall.Start.1.ab"); },
       LUM_START_TOKEN_BAD_NAME},
  });
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = c.prepare();
    lum_start_token token;
    lum_start_token_status status = lum_start_token_open(name.c_str(), &token);
    if (!c.orElse || status != *c.orElse) {
      EXPECT_EQ(status, c.status) << lum_start_token_status_text(status);
    }
    if (status == LUM_START_TOKEN_OK) {
      EXPECT_EQ(lum_start_token_word(&token, LUM_START_TOKEN_WORD_LAUNCHER_PID), parent);
      EXPECT_EQ(blocks.back()->load(LUM_START_TOKEN_WORD_GAME_ACK), 0u);
      lum_start_token_acknowledge(&token);
      EXPECT_EQ(blocks.back()->load(LUM_START_TOKEN_WORD_GAME_ACK), 1u);
      lum_start_token_close(&token);
      lum_start_token_close(&token);
    }
    EXPECT_EQ(token.view, nullptr);
  }
  lum_start_token absent;
  EXPECT_EQ(lum_start_token_open(nullptr, &absent), LUM_START_TOKEN_ABSENT);
#ifdef _WIN32
  for (HANDLE h : planted) CloseHandle(h);
#else
  for (const std::string& p : planted) std::filesystem::remove(p);
#endif
}

}  // namespace
}  // namespace lum
