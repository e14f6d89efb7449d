// The Windows platform layer itself, under Wine in the tests: the durable moves and the
// backup name, sharing violations, long and non-ASCII paths, the command line as the
// started program splits it, the shared block seen from another process, the system's
// error texts, the running program.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "launcher/base/path.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/running_program.h"
#include "platform/shared_block.h"
#include "platform/user_folders.h"
#include "platform/win32/command_line.h"
#include "platform/win32/wide.h"
#include "tests/support/portable.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lum::platform {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

FileSystem& fs() { return realFileSystem(); }

std::string contentOf(const std::string& path) {
  auto file = fs().open(path, OpenMode::Read);
  if (!file) return "<" + file.error().text() + ">";
  std::string out(64, '\0');
  auto n = (*file)->readAt(0, std::as_writable_bytes(std::span(out)));
  out.resize(n ? *n : 0);
  return out;
}

void put(const std::string& path, const std::string& content) {
  auto file = fs().open(path, OpenMode::CreateTruncate);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  ASSERT_TRUE((*file)->writeAt(0, std::as_bytes(std::span(content))).has_value());
  ASSERT_TRUE((*file)->close().has_value());
}

TEST(Win32Files, TheThreeDurableMoves) {
  TempDir dir;
  put(dir / "a", "new");
  put(dir / "b", "old");
  Result<void> refused = fs().moveNoReplace(dir / "a", dir / "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(isAlreadyExists(refused.error())) << refused.error().text();
  EXPECT_EQ(contentOf(dir / "a"), "new");
  EXPECT_EQ(contentOf(dir / "b"), "old");

  ASSERT_TRUE(fs().moveNoReplace(dir / "a", dir / "c").has_value());
  EXPECT_EQ(contentOf(dir / "c"), "new");
  EXPECT_TRUE(isNotFound(fs().statNoFollow(dir / "a").error()));

  ASSERT_TRUE(fs().moveReplace(dir / "c", dir / "b").has_value());
  EXPECT_EQ(contentOf(dir / "b"), "new");
  EXPECT_FALSE(fs().statNoFollow(dir / "c").has_value());

  // The replacement keeps the old file under the backup name...
  put(dir / "next", "next");
  ASSERT_TRUE(fs().replaceKeepingBackup(dir / "b", dir / "next", dir / "b.bak").has_value());
  EXPECT_EQ(contentOf(dir / "b"), "next");
  EXPECT_EQ(contentOf(dir / "b.bak"), "new");
  EXPECT_FALSE(fs().statNoFollow(dir / "next").has_value());

  // ...never overwrites an existing backup (the system's ReplaceFileW would)...
  put(dir / "third", "third");
  Result<void> taken = fs().replaceKeepingBackup(dir / "b", dir / "third", dir / "b.bak");
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(isAlreadyExists(taken.error())) << taken.error().text();
  EXPECT_EQ(contentOf(dir / "b"), "next");
  EXPECT_EQ(contentOf(dir / "b.bak"), "new");
  EXPECT_EQ(contentOf(dir / "third"), "third");

  // ...and a replacement that fails leaves no reserved backup name behind.
  Result<void> missing = fs().replaceKeepingBackup(dir / "b", dir / "absent", dir / "b.bak2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(contentOf(dir / "b"), "next");
  EXPECT_FALSE(fs().statNoFollow(dir / "b.bak2").has_value());

  // Folder entries need no flush of their own; a missing folder is still an error.
  EXPECT_TRUE(fs().syncDirectory(dir.path()).has_value());
  EXPECT_TRUE(isNotFound(fs().syncDirectory(dir / "nowhere").error()));
}

// A file another program holds open without sharing: every change fails with one of the
// two kinds the self-update's retries look for (replacing a file in use reads as "access
// denied" on Windows).
std::string sidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "<no SID>";
  std::string out(text);
  LocalFree(text);
  return out;
}

// The owner of the file at `path`, whether its access list is protected from its folder's,
// and the list, one "allow SID" per entry ("no list": everybody may do everything).
struct FileSecurity {
  std::string Owner;
  bool Protected = false;
  std::vector<std::string> Entries;
};

FileSecurity fileSecurity(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name = win32::widen(path).value();
  DWORD e = GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &descriptor);
  EXPECT_EQ(e, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  if (e != ERROR_SUCCESS) return {};
  FileSecurity s{sidText(owner), false, {}};
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    s.Protected = (control & SE_DACL_PROTECTED) != 0;
  }
  if (dacl == nullptr) s.Entries.push_back("no list");
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      s.Entries.push_back("allow " +
                          sidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    } else {
      s.Entries.push_back("entry of type " + std::to_string(ace->AceType));
    }
  }
  LocalFree(descriptor);
  return s;
}

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string currentUserSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<char> user(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()),
                                  &size));
  CloseHandle(token);
  return sidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

// A private file (a signing key) is the current user's alone from the moment it exists;
// every other new file keeps its folder's rules, as the installation's files must.
TEST(Win32Files, APrivateFileAdmitsTheCurrentUserAlone) {
  TempDir dir;
  auto secret = fs().open(dir / "key", OpenMode::CreatePrivate, 0600);
  ASSERT_TRUE(secret.has_value()) << secret.error().text();
  ASSERT_TRUE((*secret)->writeAt(0, std::as_bytes(std::span(std::string_view("k")))));
  ASSERT_TRUE((*secret)->close());
  const FileSecurity s = fileSecurity(dir / "key");
  EXPECT_EQ(s.Owner, currentUserSid());
  if (underWine()) {
    // Wine keeps no descriptor of a file, only Unix mode bits, and makes up its list from
    // them: what it shows is that nobody else ("everyone", S-1-1-0) got in.
    EXPECT_EQ(std::count(s.Entries.begin(), s.Entries.end(), "allow S-1-1-0"), 0);
  } else {
    EXPECT_TRUE(s.Protected);
    EXPECT_EQ(s.Entries, std::vector<std::string>{"allow " + currentUserSid()});
  }
  EXPECT_EQ(contentOf(dir / "key"), "k");

  auto again = fs().open(dir / "key", OpenMode::CreatePrivate, 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(isAlreadyExists(again.error()));
  EXPECT_EQ(contentOf(dir / "key"), "k");

  auto plain = fs().open(dir / "plain", OpenMode::CreateExclusive, 0600);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE((*plain)->close());
  const FileSecurity p = fileSecurity(dir / "plain");
  EXPECT_FALSE(p.Protected);
  if (underWine()) {
    EXPECT_EQ(std::count(p.Entries.begin(), p.Entries.end(), "allow S-1-1-0"), 1);
  }
}

TEST(Win32Files, AFileHeldWithoutSharingIsASharingViolation) {
  TempDir dir;
  put(dir / "held", "held");
  put(dir / "other", "other");
  HANDLE h = CreateFileW(win32::longPath(dir / "held").value().c_str(), GENERIC_READ, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Case {
    const char* name;
    Result<void> result;
    bool accessDeniedToo;
  } cases[] = {
      {"open", [&]() -> Result<void> {
         LUM_TRY(fs().open(dir / "held", OpenMode::ReadWrite));
         return ok();
       }(), false},
      {"remove", fs().removeFile(dir / "held"), false},
      {"replace onto it", fs().moveReplace(dir / "other", dir / "held"), true},
      {"move it away", fs().moveNoReplace(dir / "held", dir / "gone"), false},
      {"replace it keeping a backup",
       fs().replaceKeepingBackup(dir / "held", dir / "other", dir / "held.bak"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    const Error& e = c.result.error();
    EXPECT_TRUE(isSharingViolation(e) || (c.accessDeniedToo && isAccessDenied(e))) << e.text();
  }
  EXPECT_EQ(contentOf(dir / "other"), "other");
  EXPECT_TRUE(isNotFound(fs().statNoFollow(dir / "held.bak").error()));
  CloseHandle(h);
  EXPECT_EQ(contentOf(dir / "held"), "held");
  EXPECT_TRUE(fs().removeFile(dir / "held").has_value());
}

// A text with no exact spelling in the other encoding is refused, never given a
// stand-in character: a folder name changed on the way names another file.
TEST(Win32Text, EachConversionIsExactOrFails) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring utf16;
    bool valid;
  } cases[] = {
      {"empty", "", L"", true},
      {"umlauts and kanji", "Gr\xC3\xBC\xC3\x9F" "e/\xE6\x97\xA5", L"Gr\u00FC\u00DFe/\u65E5", true},
      {"outside the basic plane", "\xF0\x9F\x98\x80", L"\U0001F600", true},
      {"a byte that starts nothing", "a\xFF", L"", false},
      {"a surrogate written as UTF-8", "a\xED\xA0\x80", L"", false},
      {"a sequence cut short", "a\xC3", L"", false},
      {"a NUL, where Win32 would cut", std::string("a\0b", 3), L"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::wstring> wide = win32::widen(c.utf8);
    ASSERT_EQ(wide.has_value(), c.valid);
    if (c.valid) {
      EXPECT_TRUE(*wide == c.utf16);
      EXPECT_EQ(win32::narrow(*wide).value(), c.utf8);
    } else {
      EXPECT_EQ(wide.error().platformCode(), static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
    }
  }
  for (std::wstring odd : {std::wstring(L"a\xD800"), std::wstring(L"\xDC00" L"b"),
                           std::wstring(L"a\0b", 3)}) {
    Result<std::string> narrow = win32::narrow(odd);
    ASSERT_FALSE(narrow.has_value()) << *narrow;
    EXPECT_EQ(narrow.error().platformCode(), static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
  }
}

// A path that is not valid UTF-8 never reaches the system (it would name the file with
// U+FFFD in its place); a name in a folder with an unpaired surrogate (NTFS takes any
// 16-bit units) is reported by the listing instead of listed under a name that leads
// elsewhere, and the folder still goes whole.
// The profile folder of a user whose name lies outside the system's code page: the ANSI
// view of the environment has "?" where the letters are, which names another folder.
TEST(Win32UserFolders, TheSettingsFolderKeepsEveryLetterOfTheProfile) {
  wchar_t old[32768];
  const DWORD had = GetEnvironmentVariableW(L"APPDATA", old, 32768);
  const std::wstring profile = L"C:\\users\\\u0414\u043c\u0438\u0442\u0440\u0438\u0439 \u738b\\AppData\\Roaming";
  // Through the C runtime, as a launcher started by such a user has it in both views.
  ASSERT_EQ(_wputenv_s(L"APPDATA", profile.c_str()), 0);
  EXPECT_EQ(userSettingsFile("Lumenfall", "settings.txt"),
            "C:\\users\\\u0414\u043c\u0438\u0442\u0440\u0438\u0439 \u738b\\AppData\\Roaming\\Lumenfall\\settings.txt");
  ASSERT_EQ(_wputenv_s(L"APPDATA", L""), 0);
  EXPECT_EQ(userSettingsFile("Lumenfall", "settings.txt"), "") << "no profile, no file";
  if (had > 0 && had < 32768) (void)_wputenv_s(L"APPDATA", old);
}

TEST(Win32Files, ANameWithoutAnExactSpellingIsRefusedNotReplaced) {
  TempDir dir;
  const std::string folder = dir / "folder";
  ASSERT_TRUE(fs().makeDirectory(folder, 0700).has_value());
  put(folder + "/plain", "plain");
  const std::string invalid = folder + "/odd\xED\xA0\x80name";
  auto created = fs().open(invalid, OpenMode::CreateTruncate);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().platformCode(), static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
  EXPECT_TRUE(created.error().text().starts_with("open " + invalid + ": "))
      << created.error().text();
  auto status = fs().statNoFollow(invalid);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().platformCode(), static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
  auto names = fs().listDirectory(folder);
  ASSERT_TRUE(names.has_value()) << names.error().text();
  ASSERT_EQ(names->size(), 1u) << names->back().Name;

  const std::wstring odd = win32::longPath(folder).value() + L"\\odd\xD800name";
  HANDLE h = CreateFileW(odd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    GTEST_SKIP() << "this file system takes no unpaired surrogate in a name (Wine's does "
                    "not): Win32 error "
                 << GetLastError();
  }
  CloseHandle(h);
  auto listed = fs().listDirectory(folder);
  ASSERT_FALSE(listed.has_value()) << "listed " << listed->size() << " names, among them "
                                   << listed->front().Name << " and " << listed->back().Name;
  EXPECT_EQ(listed.error().platformCode(), static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
  EXPECT_TRUE(listed.error().text().starts_with("readdir " + folder + ": "))
      << listed.error().text();
  ASSERT_TRUE(fs().removeAll(folder).has_value());
  EXPECT_TRUE(isNotFound(fs().statNoFollow(folder).error()));
}

// Beyond MAX_PATH (260) and outside ASCII: every operation of the interface.
TEST(Win32Files, LongAndNonASCIIPaths) {
  TempDir dir;
  std::string path = dir.path();
  while (path.size() < 300) {
    path += "/Grüße-ünïcödé-€-日本";
    ASSERT_TRUE(fs().makeDirectory(path, 0755).has_value()) << path.size();
  }
  const std::string file = path + "/Ärger.RES";
  put(file, "daten");
  EXPECT_EQ(contentOf(file), "daten");
  auto status = fs().statNoFollow(file);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(status->Type, FileType::Regular);
  EXPECT_EQ(status->Size, 5u);
  auto entries = fs().listDirectory(path);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Name, "Ärger.RES");
  ASSERT_TRUE(fs().moveNoReplace(file, path + "/Öl.RES").has_value());
  put(path + "/neu", "neu");
  ASSERT_TRUE(fs().replaceKeepingBackup(path + "/Öl.RES", path + "/neu", path + "/Öl.alt").has_value());
  EXPECT_EQ(contentOf(path + "/Öl.RES"), "neu");
  EXPECT_EQ(contentOf(path + "/Öl.alt"), "daten");
  // The confined form walks the same folders one at a time.
  FileSystem& below = realFileSystemBelow(dir.path());
  EXPECT_EQ(below.statNoFollow(path + "/Öl.alt")->Size, 5u);
  EXPECT_TRUE(isNotFound(below.statNoFollow(path + "/fehlt").error()));
  Result<FileStatus> escaped = below.statNoFollow(dir.path() + "/a/../b");
  EXPECT_FALSE(escaped.has_value()) << "\"..\" below the root is refused";
  // A root and its paths in other spellings (backslashes, ".", doubled separators) meet.
  std::string backslashed = dir.path();
  for (char& c : backslashed) c = c == '/' ? '\\' : c;
  FileSystem& spelled = realFileSystemBelow(backslashed + "\\.\\");
  EXPECT_EQ(&spelled, &below);
  EXPECT_EQ(spelled.statNoFollow(backslashed + "\\.\\" + path.substr(dir.path().size() + 1) +
                                 "//Öl.alt")->Size, 5u);
  EXPECT_FALSE(spelled.statNoFollow(backslashed + "\\x\\..\\..\\b").has_value());
  ASSERT_TRUE(fs().removeAll(dir / "Grüße-ünïcödé-€-日本").has_value());
  EXPECT_TRUE(fs().listDirectory(dir.path())->empty());
}

// The key=value lines of the stand-in game's report at `path`.
std::map<std::string, std::string> standInReport(const std::string& path) {
  std::map<std::string, std::string> report;
  std::string text = readFile(path);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    size_t eq = line.find('=');
    if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return report;
}

// What the started program gets back from its command line: exactly the arguments.
TEST(Win32Process, TheCommandLineSplitsBackIntoTheArguments) {
  const std::vector<std::string> arguments = {
      "plain", "with space", "", "\"quoted\"", "back\\slash", "trailing\\", "two\\\\",
      "tab\there", "a\\\"b", "\\\\server\\share\\", "Grüße", "--lum-start"};
  std::vector<std::string> argv = {"C:/Program Files/Lumenfall/LUM.exe"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::wstring line = win32::widen(win32::quoteCommandLine(argv)).value();
  int count = 0;
  wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < count; ++i) back.push_back(win32::narrow(split[i]).value());
  LocalFree(split);
  EXPECT_EQ(back, argv) << win32::narrow(line).value();

  // A real program, through its C runtime: the stand-in game reports its argv ("Grüße"
  // arrives as UTF-8 through the manifest's code page).
  TempDir dir;
  test::ScopedEnv env;
  env.set("LUM_STANDIN_REPORT", dir / "report");
  std::vector<std::string> passed(arguments.begin(), arguments.end() - 1);
  auto started = startProcess({test::programFile("Lumenfall.exe"), passed, dir.path(), false});
  ASSERT_TRUE(started.has_value()) << started.error().text();
  auto code = (*started)->wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  std::map<std::string, std::string> report = standInReport(dir / "report");
  EXPECT_EQ(report["argc"], std::to_string(passed.size() + 1));
  for (size_t i = 0; i < passed.size(); ++i) {
    if (passed[i].find('\t') != std::string::npos) continue;  // one line per argument
    EXPECT_EQ(report["arg" + std::to_string(i + 1)], passed[i]) << i;
  }
  EXPECT_EQ(report["parent"], std::to_string(currentProcessId()));
}

// A started game finds its folder from its program name, its module path or its working
// folder: each with backslashes and without the "\\?\" prefix, in a folder with a blank
// and in one just short enough to do without the prefix. (Beyond that length Wine starts
// no program at all, with the prefix or in the short 8.3 form.)
TEST(Win32Process, TheGameSeesItsPathsWithBackslashesAndWithoutThePrefix) {
  TempDir dir;
  const std::string spaced = dir / "Lumen fall";
  ASSERT_TRUE(fs().makeDirectory(spaced, 0755).has_value());
  // The folder's own path as the system writes it must stay below 248 characters.
  std::string deep = dir.path();
  while (win32::longPath(deep + "/a-folder").value().size() - 4 < 247 - 20) {
    deep += "/a-folder";
    ASSERT_TRUE(fs().makeDirectory(deep, 0755).has_value());
  }
  for (const std::string& folder : {spaced, deep}) {
    SCOPED_TRACE(folder);
    const std::string program = folder + "/Lumenfall.exe";
    ASSERT_TRUE(CopyFileW(win32::longPath(test::programFile("Lumenfall.exe")).value().c_str(),
                          win32::longPath(program).value().c_str(), FALSE));
    test::ScopedEnv env;
    env.set("LUM_STANDIN_REPORT", folder + "/report");
    auto started = startProcess({program, {"--lum-start", "x"}, folder, false});
    ASSERT_TRUE(started.has_value()) << started.error().text();
    ASSERT_TRUE((*started)->wait().has_value());
    std::map<std::string, std::string> report = standInReport(folder + "/report");
    // No "\\?\".
    const std::string plain = win32::narrow(win32::longPath(program).value()).value().substr(4);
    EXPECT_EQ(report["arg0"], plain);
    EXPECT_EQ(report["module"], plain);
    EXPECT_EQ(report["cwd"], plain.substr(0, plain.rfind('\\')));
  }
}

TEST(Win32Process, WaitsTerminatesAndOpensById) {
  TempDir dir;
  test::ScopedEnv env;
  env.set("LUM_STANDIN_RUN_MS", "60000").set("LUM_STANDIN_EXIT_CODE", "3");
  auto running = startProcess({test::programFile("Lumenfall.exe"), {}, dir.path(), true});
  ASSERT_TRUE(running.has_value()) << running.error().text();
  auto opened = openProcess((*running)->id());
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  auto still = (*opened)->waitFor(std::chrono::milliseconds(0));
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());
  ASSERT_TRUE((*opened)->terminate().has_value());
  auto ended = (*running)->wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 137);
  EXPECT_TRUE((*opened)->terminate().has_value()) << "ending an ended process is no failure";

  env.set("LUM_STANDIN_RUN_MS", "0");
  auto quick = startProcess({test::programFile("Lumenfall.exe"), {}, dir.path(), false});
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ((*quick)->wait().value_or(-1), 3);

  // An id that names no process.
  auto none = openProcess(0xFFFFFFF0u);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(isNotFound(none.error())) << none.error().text();
}

// The start block as the game sees it: opened by name from another process, which checks
// it and acknowledges in it; the name is never taken twice.
TEST(Win32SharedBlock, TheGameOpensAndAcknowledgesIt) {
  const std::string local = "Lumenfall.Start." + std::to_string(currentProcessId()) + ".test";
  auto block = createSharedBlock(local);
  ASSERT_TRUE(block.has_value()) << block.error().text();
  EXPECT_EQ((*block)->name(), "Local\\" + local);
  auto again = createSharedBlock(local);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(isAlreadyExists(again.error())) << again.error().text();

  (*block)->store(0, 0x4C554D31u);
  (*block)->store(1, currentProcessId());
  TempDir dir;
  test::ScopedEnv env;
  env.set("LUM_STANDIN_REPORT", dir / "report");
  auto game = startProcess(
      {test::programFile("Lumenfall.exe"), {"--lum-start", (*block)->name()}, dir.path(), false});
  ASSERT_TRUE(game.has_value());
  (*block)->store(2, (*game)->id());
  EXPECT_EQ((*game)->wait().value_or(-1), 0);
  EXPECT_EQ((*block)->load(3), 1u) << readFile(dir / "report");
  EXPECT_NE(readFile(dir / "report").find("token=ok\n"), std::string::npos);

  // Gone with its creator.
  block->reset();
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, win32::widen("Local\\" + local).value().c_str()),
            nullptr);
}

TEST(Win32Errors, KindsAndTextsWithoutInserts) {
  struct Case {
    DWORD code;
    ErrorKind kind;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},
      {ERROR_PATH_NOT_FOUND, ErrorKind::NotFound},
      {ERROR_ALREADY_EXISTS, ErrorKind::AlreadyExists},
      {ERROR_FILE_EXISTS, ErrorKind::AlreadyExists},
      {ERROR_ACCESS_DENIED, ErrorKind::AccessDenied},
      {ERROR_SHARING_VIOLATION, ErrorKind::SharingViolation},
      {ERROR_LOCK_VIOLATION, ErrorKind::SharingViolation},
      {ERROR_UNABLE_TO_MOVE_REPLACEMENT, ErrorKind::SharingViolation},
      {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, ErrorKind::SharingViolation},
      {ERROR_UNABLE_TO_REMOVE_REPLACED, ErrorKind::SharingViolation},
      {ERROR_DISK_FULL, ErrorKind::NoSpace},
      {ERROR_NOT_SAME_DEVICE, ErrorKind::CrossDevice},
      {ERROR_BAD_EXE_FORMAT, ErrorKind::Other},
      {WAIT_TIMEOUT, ErrorKind::TimedOut},
  };
  for (const Case& c : cases) {
    Error e = systemError("open", "C:/x/Lumenfall.exe", static_cast<int>(c.code));
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.platformCode(), static_cast<int>(c.code));
    EXPECT_TRUE(e.text().starts_with("open C:/x/Lumenfall.exe: ")) << e.text();
    EXPECT_EQ(e.text().find('%'), std::string::npos) << e.text();
    EXPECT_EQ(e.text().find('\n'), std::string::npos) << e.text();
    EXPECT_FALSE(e.text().ends_with(".")) << e.text();
  }
}

TEST(Win32Process, OwnProgramAndPaths) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->ends_with("/platform_win32_test.exe")) << *exe;
  EXPECT_EQ(exe->find('\\'), std::string::npos) << *exe;
  EXPECT_TRUE(isAbsolutePath(*exe));
  EXPECT_EQ(programRunning(*exe).value_or(false), true);
  TempDir dir;
  ASSERT_TRUE(fs().open(dir / "copy.exe", OpenMode::CreateExclusive).has_value());
  EXPECT_EQ(programRunning(dir / "copy.exe").value_or(true), false);
  EXPECT_TRUE(isNotFound(programRunning(dir / "absent.exe").error()));

  struct Case {
    const char* path;
    const char* absolute;
  } cases[] = {
      {"C:\\Spiele\\Lumenfall\\", "C:/Spiele/Lumenfall"},
      {"c:/a/./b/../c", "c:/a/c"},
      {"C:\\..\\x", "C:/x"},
      {"\\\\server\\share\\Lumenfall", "//server/share/Lumenfall"},
      {"//server/share/../x", "//server/share/x"},
      {"/usr/x", "/usr/x"},
      {"rel\\dir", "D:/work/rel/dir"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(absolutePath(c.path, "D:\\work"), c.absolute) << c.path;
    EXPECT_EQ(isAbsolutePath(c.path), std::string(c.path).find("rel") != 0) << c.path;
  }
}

}  // namespace
}  // namespace lum::platform
