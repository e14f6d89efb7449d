// The start block: POSIX shared memory on Linux, a file mapping on Windows, that only its
// own user can open, checked with the real stand-in game run as this user, as another
// user (Linux), and against a block that another user created first.
#include "platform/shared_block.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "launcher/base/digest.h"
#include "platform/process.h"
#include "platform/random.h"
#include "tests/integration/game_test_support.h"
#ifndef _WIN32
#include "tests/support/other_user.h"
#endif

namespace lum {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t Magic = 0x4C554D31;

std::string uniqueLocalName() {
  std::array<uint8_t, 16> r{};
  EXPECT_TRUE(platform::cryptoRandom(std::as_writable_bytes(std::span(r))).has_value());
  return "Lumenfall.Start." + std::to_string(platform::currentProcessId()) + "." + hexLower(r);
}

// The 64 bytes of a block with every field right for a game that this process starts.
std::string wellFormedBlock() {
  std::string bytes(64, '\0');
  uint32_t words[2] = {Magic, platform::currentProcessId()};  // little-endian host
  std::memcpy(bytes.data(), words, sizeof words);
  return bytes;
}

#ifdef _WIN32
std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::string sidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) throw std::runtime_error("ConvertSidToStringSid");
  std::string s(text);
  LocalFree(text);
  return s;
}

std::string currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    throw std::runtime_error("OpenProcessToken");
  }
  std::vector<char> user(512);
  DWORD size = 0;
  BOOL got = GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
  CloseHandle(token);
  if (!got) throw std::runtime_error("GetTokenInformation");
  return sidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

// The owner of the mapping `name` and its access list, one "allow SID" or "deny SID" per
// entry ("no list" when it has none: everybody may do everything).
struct MappingSecurity {
  std::string Owner;
  std::vector<std::string> Entries;
};

MappingSecurity mappingSecurity(const std::string& name) {
  HANDLE mapping = OpenFileMappingW(READ_CONTROL, FALSE, wide(name).c_str());
  if (mapping == nullptr) throw std::runtime_error("cannot open " + name);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD e = GetSecurityInfo(mapping, SE_KERNEL_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &descriptor);
  CloseHandle(mapping);
  if (e != ERROR_SUCCESS) throw std::runtime_error("GetSecurityInfo of " + name);
  MappingSecurity s{sidText(owner), {}};
  if (dacl == nullptr) s.Entries.push_back("no list");
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) throw std::runtime_error("GetAce");
    if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
      s.Entries.push_back("allow " + sidText(&allowed->SidStart));
    } else if (ace->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* denied = reinterpret_cast<ACCESS_DENIED_ACE*>(ace);
      s.Entries.push_back("deny " + sidText(&denied->SidStart));
    } else {
      s.Entries.push_back("entry of type " + std::to_string(ace->AceType));
    }
  }
  LocalFree(descriptor);
  return s;
}

// A mapping that somebody made first under the name a block is about to get: no access
// list (anybody may write it), owned by `ownerSid` (empty: by this user), holding `bytes`.
class SquattedMapping {
 public:
  // False when this process may not give an object to `ownerSid`.
  bool create(const std::string& name, const std::string& ownerSid, const std::string& bytes) {
    PSID owner = nullptr;
    if (!ownerSid.empty() && !ConvertStringSidToSidA(ownerSid.c_str(), &owner)) {
      throw std::runtime_error("ConvertStringSidToSid " + ownerSid);
    }
    SECURITY_DESCRIPTOR descriptor{};
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
    if (owner != nullptr) SetSecurityDescriptorOwner(&descriptor, owner, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 64,
                                  wide(name).c_str());
    DWORD e = GetLastError();
    if (owner != nullptr) LocalFree(owner);
    if (mapping_ == nullptr && e == ERROR_INVALID_OWNER) return false;
    if (mapping_ == nullptr) throw std::runtime_error("CreateFileMapping " + name);
    view_ = static_cast<char*>(MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 64));
    if (view_ == nullptr) throw std::runtime_error("MapViewOfFile " + name);
    std::memcpy(view_, bytes.data(), 64);
    return true;
  }
  std::string bytes() const { return std::string(view_, 64); }
  ~SquattedMapping() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
  }

 private:
  HANDLE mapping_ = nullptr;
  char* view_ = nullptr;
};
#else
constexpr uid_t Nobody = test::kNobody;
#endif

TEST(SharedBlockTest, NewBlockIsPrivateZeroedExclusiveAndRemovedWithItsOwner) {
  std::string local = uniqueLocalName();
  auto block = platform::createSharedBlock(local);
  ASSERT_TRUE(block.has_value()) << block.error().text();
  const std::string name = (*block)->name();
#ifdef _WIN32
  EXPECT_EQ(name, "Local\\" + local);
  // Owned by this user, whose only entry in the access list is this user.
  MappingSecurity security = mappingSecurity(name);
  const std::string user = currentUserSid();
  EXPECT_EQ(security.Owner, user);
  EXPECT_EQ(security.Entries, std::vector<std::string>{"allow " + user});
#else
  EXPECT_EQ(name, "/u" + std::to_string(geteuid()) + "." + local);

  struct stat st {};
  ASSERT_EQ(::stat(test::shmPath(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_size, 64);
#endif
  EXPECT_EQ(test::sharedBlockBytes(name), std::string(64, '\0'));

  // Words are little-endian in the block.
  (*block)->store(0, Magic);
  (*block)->store(15, 0x01020304);
  std::string bytes = test::sharedBlockBytes(name).value_or("");
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(bytes.substr(0, 4), "1MUL");
  EXPECT_EQ(bytes.substr(60, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ((*block)->load(15), 0x01020304u);

  auto again = platform::createSharedBlock(local);
  ASSERT_FALSE(again.has_value()) << "a taken name was reused";
  EXPECT_TRUE(isAlreadyExists(again.error())) << again.error().text();
  EXPECT_EQ((*block)->load(0), Magic) << "the failed second create touched the block";

  block->reset();
  EXPECT_FALSE(test::sharedBlockBytes(name).has_value()) << "the block outlived its owner";
}

TEST(SharedBlockTest, RefusesNamesThatAreNotOneComponentAndANameAnotherUserTookFirst) {
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "Lumenfall Start", std::string(201, 'a')}) {
    auto b = platform::createSharedBlock(bad);
    EXPECT_FALSE(b.has_value()) << "accepted \"" << bad << "\"";
  }

  // Somebody squats the name the launcher is about to use, with a block anybody may write.
  std::string local = uniqueLocalName();
  const std::string squatted = wellFormedBlock();
#ifdef _WIN32
  // Under Wine every program runs as this user; the name alone is refused.
  SquattedMapping squatter;
  ASSERT_TRUE(squatter.create("Local\\" + local, "", squatted));
  auto b = platform::createSharedBlock(local);
  ASSERT_FALSE(b.has_value()) << "took over somebody else's mapping";
  EXPECT_TRUE(isAlreadyExists(b.error())) << b.error().text();
  EXPECT_EQ(squatter.bytes(), squatted) << "wrote into somebody else's mapping";
  // A name that an object of another kind holds is taken as well.
  const std::string other = uniqueLocalName();
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, wide("Local\\" + other).c_str());
  ASSERT_NE(event, nullptr);
  auto onEvent = platform::createSharedBlock(other);
  CloseHandle(event);
  ASSERT_FALSE(onEvent.has_value());
  EXPECT_TRUE(isAlreadyExists(onEvent.error())) << onEvent.error().text();
#else
  std::string path = test::shmPath("/u" + std::to_string(geteuid()) + "." + local);
  test::writeFile(path, squatted);
  ::chmod(path.c_str(), 0666);
  (void)::chown(path.c_str(), Nobody, Nobody);  // as root; otherwise it stays ours
  auto b = platform::createSharedBlock(local);
  EXPECT_FALSE(b.has_value()) << "took over somebody else's object";
  if (!b) {
    EXPECT_TRUE(isAlreadyExists(b.error())) << b.error().text();
  }
  EXPECT_TRUE(std::filesystem::exists(path)) << "removed somebody else's object";
  EXPECT_EQ(test::readFile(path), squatted) << "wrote into somebody else's object";
  std::filesystem::remove(path);
#endif
}

// Runs the stand-in game with `name` as its start token, optionally as user `nobody`
// (through setpriv, which execs it, so its parent stays this process), and returns its
// report.
class StandInRun {
 public:
  StandInRun() {
    // Readable and writable for the other user as well.
    std::filesystem::permissions(folder_.path(), std::filesystem::perms::all);
    game_ = folder_ / "Lumenfall.exe";
    test::installStandIn(game_);
    report_ = folder_ / "report.txt";
  }

#ifndef _WIN32
  test::Report run(const std::string& name, bool asNobody) {
    std::filesystem::remove(report_);
    test::Knobs knobs;
    knobs.set("LUM_STANDIN_REPORT", report_);
    std::optional<test::OtherUserSanitizers> sanitizers;
    platform::ProcessStart start;
    if (asNobody) {
      sanitizers.emplace(folder_.path());
      std::tie(start.Program, start.Arguments) = test::asNobody(game_, {});
    } else {
      start.Program = game_;
    }
#else
  // Under Wine every program runs as this user.
  test::Report run(const std::string& name) {
    std::filesystem::remove(report_);
    test::Knobs knobs;
    knobs.set("LUM_STANDIN_REPORT", report_);
    platform::ProcessStart start;
    start.Program = game_;
#endif
    start.Arguments.insert(start.Arguments.end(), {"--lum-start", name});
    start.WorkingFolder = folder_.path();
    auto p = platform::startProcess(start);
    EXPECT_TRUE(p.has_value());
    if (!p) return {};
    EXPECT_TRUE((*p)->wait().has_value());
    std::vector<test::Report> r = test::readReports(report_);
    EXPECT_EQ(r.size(), 1u) << "the stand-in wrote no report";
    return r.empty() ? test::Report{} : r[0];
  }

 private:
  test::TempDir folder_;
  std::string game_, report_;
};

// The access list that keeps other users out is checked above on every system.
TEST(SharedBlockTest, OnlyTheSameUserOpensTheBlock) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine runs every program as this user, and a restricted token whose user "
                  "only denies still opened a block that admits only that user: nobody else "
                  "can be made to try here";
#else
  if (!test::canRunAsNobody()) {
    GTEST_SKIP() << "needs root and setpriv to run the stand-in game as user nobody";
  }
  auto block = platform::createSharedBlock(uniqueLocalName());
  ASSERT_TRUE(block.has_value()) << block.error().text();
  (*block)->store(0, Magic);
  (*block)->store(1, static_cast<uint32_t>(getpid()));

  StandInRun standIn;
  // The other user's process must find no way in, even knowing the exact name; its name
  // rule alone already refuses a block in root's namespace, so open it by the raw path too.
  test::Report other = standIn.run((*block)->name(), true);
  EXPECT_EQ(other["token"], "not a start token name of this user");
  EXPECT_EQ(other["acknowledged"], "0");
  auto [shell, shellArguments] = test::asNobody(
      "/bin/sh",
      {"-c", "cat \"$0\" >/dev/null 2>&1 && exit 0; (exec 3<>\"$0\") 2>/dev/null && exit 0; exit 1",
       test::shmPath((*block)->name())});
  auto raw = platform::startProcess({shell, shellArguments, "", false});
  ASSERT_TRUE(raw.has_value());
  auto rawCode = (*raw)->wait();
  ASSERT_TRUE(rawCode.has_value());
  EXPECT_EQ(*rawCode, 1) << "user nobody could read or write the block";
  EXPECT_EQ((*block)->load(3), 0u);

  // The same user gets in and acknowledges.
  test::Report same = standIn.run((*block)->name(), false);
  EXPECT_EQ(same["token"], "ok");
  EXPECT_EQ(same["acknowledged"], "1");
  EXPECT_NE((*block)->load(3), 0u);
#endif
}

TEST(SharedBlockTest, GameRefusesABlockThatAnotherUserCreatedUnderItsName) {
  // A block with every field right, but owned by somebody else (who could write it).
  const std::string bytes = wellFormedBlock();
#ifdef _WIN32
  // The service account stands for the other user: Wine lets any program name any owner,
  // Windows only a program with the restore privilege.
  const std::string other = "S-1-5-18";
  ASSERT_NE(currentUserSid(), other);
  const std::string name = "Local\\" + uniqueLocalName();
  SquattedMapping squatter;
  if (!squatter.create(name, other, bytes)) {
    GTEST_SKIP() << "needs the right to give a mapping to another user";
  }
  ASSERT_EQ(mappingSecurity(name).Owner, other);

  StandInRun standIn;
  test::Report r = standIn.run(name);
  EXPECT_EQ(r["token"], "start token belongs to another user");
  EXPECT_EQ(r["acknowledged"], "0");
  EXPECT_EQ(squatter.bytes(), bytes) << "the game wrote into a foreign block";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a block to another user";
  std::string name = "/u" + std::to_string(geteuid()) + "." + uniqueLocalName();
  std::string path = test::shmPath(name);
  test::writeFile(path, bytes);
  ASSERT_EQ(::chown(path.c_str(), Nobody, Nobody), 0);
  ::chmod(path.c_str(), 0666);

  StandInRun standIn;
  test::Report r = standIn.run(name, false);
  EXPECT_EQ(r["token"], "start token belongs to another user");
  EXPECT_EQ(r["acknowledged"], "0");
  EXPECT_EQ(test::readFile(path), bytes) << "the game wrote into a foreign block";
  std::filesystem::remove(path);
#endif
}

}  // namespace
}  // namespace lum
