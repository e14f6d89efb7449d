// The setup of the Windows launcher under Wine, from the Linux side: a silent install
// for the current user into a fresh Wine prefix (a player's new machine), the programs,
// the Start-menu entry and the entry among the installed apps, the installed command line
// installing and updating the game from the test server, the uninstaller removing what
// the setup and the launcher wrote and keeping the player's own files; then the all-users
// choice. And the Authenticode signatures of the package, made with a throwaway
// certificate. Skipped unless LUM_WINDOWS_SETUP names the setup (scripts/test-windows
// builds it with scripts/package-windows and sets it, and LUM_SIGNING_CA to the
// certificate authority of the throwaway certificate).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/update_support.h"
#include "tests/integration/windows_programs.h"
#include "tests/support/child_process.h"
#include "tests/support/portable.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_snapshot.h"

namespace lum::test {
namespace {

namespace fs = std::filesystem;

const std::string kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumenfall";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The value `name` of a `reg query` listing ("    DisplayName    REG_SZ    Lumenfall").
std::string registryValue(const std::string& listing, const std::string& name) {
  std::smatch m;
  const std::regex line("(^|\\n) +" + name + " +REG_[A-Z_]+ +([^\\r\\n]*)");
  return std::regex_search(listing, m, line) ? m[2].str() : std::string("(missing)");
}

class WindowsSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_ = environment("LUM_WINDOWS_SETUP");
    if (setup_.empty()) GTEST_SKIP() << "LUM_WINDOWS_SETUP is not set";
    std::smatch m;
    const std::string name = fs::path(setup_).filename().string();
    ASSERT_TRUE(std::regex_match(name, m, std::regex("LUM-([0-9]+\\.[0-9]+\\.[0-9]+)-setup\\.exe")))
        << name;
    version_ = m[1].str();
    wine_ = findProgram("wine");
    wineserver_ = findProgram("wineserver");
    // A prefix of its own, and a home of its own for what Wine links its desktop to; no
    // menu entries in the Linux desktop.
    env_.set("WINEPREFIX", prefix_.path())
        .set("HOME", home_.path())
        .set("WINEDEBUG", "-all")
        .set("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d");
    ASSERT_EQ(wine({"wineboot", "-i"}).ExitCode, 0);
    settle();
    started_ = true;
    for (const auto& entry : fs::directory_iterator(prefix_ / "drive_c/users")) {
      if (entry.path().filename() != "Public") user_ = entry.path().string();
    }
    ASSERT_FALSE(user_.empty());
  }
  void TearDown() override {
    if (started_) (void)runProgram(wineserver_, {"-k"});
  }

  ProgramRun wine(const std::vector<std::string>& arguments) {
    return runProgram(wine_, arguments);
  }
  // Waits until every program of the prefix has ended: the uninstaller runs a copy of
  // itself and returns at once.
  void settle() { (void)runProgram(wineserver_, {"-w"}); }

  std::string drive(const std::string& windowsPath) {
    std::string linux = windowsPath.substr(3);
    for (char& c : linux) if (c == '\\') c = '/';
    return prefix_ / ("drive_c/" + linux);
  }
  ProgramRun query(const std::string& root) { return wine({"reg", "query", root + "\\" + kUninstallKey}); }

  std::string setup_, version_, wine_, wineserver_, user_;
  TempDir prefix_, home_;
  ScopedEnv env_;
  bool started_ = false;
};

// Adds the files of `tree` to the folder `root`, beside what is there.
void plant(const std::string& root, const Tree& tree) {
  for (const auto& [path, data] : tree) {
    fs::create_directories(fs::path(root + "/" + path).parent_path());
    writeFile(root + "/" + path, data);
  }
}

// The player's own files in the game folder: never the uninstaller's to take.
const Tree kPlayerFiles = {{"Spielstände/Slot 1.sav", content(3000, 11)},
                           {"Screenshots/Abendrot.png", content(5000, 12)},
                           {"Einstellungen.ini", "[Grafik]\r\nVollbild=1\r\n"}};

TEST_F(WindowsSetup, InstallsForTheCurrentUserUpdatesAndUninstallsKeepingThePlayersFiles) {
  ProgramRun installed = wine({setup_, "/S"});
  ASSERT_EQ(installed.ExitCode, 0) << installed.Out << installed.Err;
  settle();
  const std::string folder = user_ + "/AppData/Local/Programs/Lumenfall";
  const std::string windowsFolder =
      "C:\\users\\" + fs::path(user_).filename().string() + "\\AppData\\Local\\Programs\\Lumenfall";
  for (const char* file : {"LUM.exe", "Werkzeug/lum.exe", "uninstall.exe"}) {
    EXPECT_TRUE(fs::is_regular_file(folder + "/" + file)) << file;
  }
  EXPECT_FALSE(fs::is_empty(folder + "/Lizenzen"));
  if (const std::string ca = environment("LUM_SIGNING_CA"); !ca.empty()) {
    // The uninstaller is written at install time: signed while the setup was built.
    ProgramRun verified = runProgram(findProgram("osslsigncode"),
                                     {"verify", "-CAfile", ca, "-in", folder + "/uninstall.exe"});
    EXPECT_EQ(verified.ExitCode, 0) << verified.Out << verified.Err;
  }
  const std::string startMenu =
      user_ + "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Lumenfall.lnk";
  const std::string desktop = user_ + "/Desktop/Lumenfall.lnk";
  EXPECT_TRUE(fs::is_regular_file(startMenu));
  EXPECT_TRUE(fs::is_regular_file(desktop));

  ProgramRun entry = query("HKCU");
  ASSERT_EQ(entry.ExitCode, 0) << entry.Out << entry.Err;
  EXPECT_EQ(registryValue(entry.Out, "DisplayName"), "Lumenfall");
  EXPECT_EQ(registryValue(entry.Out, "Publisher"), "Brightwater");
  EXPECT_EQ(registryValue(entry.Out, "DisplayVersion"), version_);
  EXPECT_EQ(registryValue(entry.Out, "InstallLocation"), windowsFolder);
  EXPECT_EQ(registryValue(entry.Out, "UninstallString"), "\"" + windowsFolder + "\\uninstall.exe\"");
  EXPECT_EQ(registryValue(entry.Out, "QuietUninstallString"),
            "\"" + windowsFolder + "\\uninstall.exe\" /S");
  // EstimatedSize in KiB: about the programs' size (REG_DWORD as 0x...).
  const long kib = std::stol(registryValue(entry.Out, "EstimatedSize"), nullptr, 16);
  EXPECT_GT(kib, fs::file_size(folder + "/LUM.exe") / 1024);
  EXPECT_LT(kib, 64 * 1024);
  EXPECT_NE(query("HKLM").ExitCode, 0) << "a per-user setup writes nothing for the machine";

  ProgramRun report = wine({folder + "/LUM.exe", "--build-info"});
  EXPECT_EQ(report.Out, "LUMENFALL_LAUNCHER_RELEASE_VERSION=" + version_ + ";\n") << report.Err;

  // The installed command line installs the game into the folder, then updates it from a
  // single archive to an archive set: the same files as the Linux build makes.
  ReleaseServer server;
  TempDir linux;
  struct Release {
    Tree Resources;
    std::string Exe, Version;
    std::vector<std::string> Extra;
  } releases[] = {{kV1, "game 1", "1.0", {}}, {v2(), "game 2", "2.0", {"--set"}}};
  for (const Release& r : releases) {
    SCOPED_TRACE(r.Version);
    server.publish(r.Resources, r.Exe, r.Version, r.Extra);
    ASSERT_EQ(server.update(linux.path()).ExitCode, 0);
    ProgramRun update = wine({folder + "/Werkzeug/lum.exe", "update", windowsFolder, "--server",
                              viaLocalhost(server.baseURL()), "--ca-file", onZ(server.caFile())});
    ASSERT_EQ(update.ExitCode, 0) << update.Out << update.Err;
    expectSameTree(folder, linux.path(), false);
  }

  // What else the launcher may have left: its work folder, the release sequence, a staged
  // archive, the set's further archives, a backup.
  plant(folder, {{"Update.tmp/prepared/Lumenfall.RF7", "staged"},
                 {"Update.tmp/lum-self/plan.json", "{}"},
                 {"LUM.sequence", "12\n"},
                 {"Lumenfall.RES.new", "staged"},
                 {"Lumenfall.RF12", "archive"},
                 {"RES-DATA/.catalog", "catalog"}});
  plant(folder, kPlayerFiles);
  ProgramRun uninstalled = wine({folder + "/uninstall.exe", "/S"});
  EXPECT_EQ(uninstalled.ExitCode, 0) << uninstalled.Out << uninstalled.Err;
  settle();
  TempDir expected;
  writeTree(expected.path(), kPlayerFiles);
  expectSameTree(folder, expected.path());
  EXPECT_FALSE(fs::exists(startMenu));
  EXPECT_FALSE(fs::exists(desktop));
  EXPECT_NE(query("HKCU").ExitCode, 0) << "the entry among the installed apps is gone";
}

// All users: Program Files (or the folder given with /D=), the machine's uninstall entry
// and Start menu, and the grant of "modify" to the Users group. Wine's icacls accepts the grant and changes nothing, shows
// no access list, and Wine checks none: only real Windows shows the rights themselves.
TEST_F(WindowsSetup, AllUsersInstallsIntoProgramFilesForEveryUser) {
  ProgramRun installed = wine({setup_, "/S", "/AllUsers"});
  ASSERT_EQ(installed.ExitCode, 0) << installed.Out << installed.Err;
  settle();
  const std::string windowsFolder = "C:\\Program Files\\Lumenfall";
  const std::string folder = drive(windowsFolder);
  EXPECT_TRUE(fs::is_regular_file(folder + "/LUM.exe"));
  const std::string startMenu =
      drive("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Lumenfall.lnk");
  EXPECT_TRUE(fs::is_regular_file(startMenu));
  ProgramRun entry = query("HKLM");
  ASSERT_EQ(entry.ExitCode, 0) << entry.Out << entry.Err;
  EXPECT_EQ(registryValue(entry.Out, "InstallLocation"), windowsFolder);
  EXPECT_EQ(registryValue(entry.Out, "UninstallString"),
            "\"" + windowsFolder + "\\uninstall.exe\" /AllUsers");
  EXPECT_NE(query("HKCU").ExitCode, 0);
  ProgramRun acl = wine({"icacls", windowsFolder});
  std::cout << "icacls under Wine (exit " << acl.ExitCode << "): \"" << acl.Out << "\"\n";

  plant(folder, kPlayerFiles);
  ProgramRun uninstalled = wine({folder + "/uninstall.exe", "/S", "/AllUsers"});
  EXPECT_EQ(uninstalled.ExitCode, 0) << uninstalled.Out << uninstalled.Err;
  settle();
  TempDir expected;
  writeTree(expected.path(), kPlayerFiles);
  expectSameTree(folder, expected.path());
  EXPECT_FALSE(fs::exists(startMenu));
  EXPECT_NE(query("HKLM").ExitCode, 0);

  // A folder of the administrator's choice (/D=, last and unquoted: Wine would quote a
  // path with spaces): also for all users.
  const std::string chosen = "C:\\Spiele\\Jörg-Müller\\Lumenfall";
  ASSERT_EQ(wine({setup_, "/S", "/AllUsers", "/D=" + chosen}).ExitCode, 0);
  settle();
  EXPECT_TRUE(fs::is_regular_file(drive(chosen) + "/LUM.exe"));
  // (reg query prints in the OEM code page: the umlauts are not compared there.)
  EXPECT_EQ(query("HKLM").ExitCode, 0);
  EXPECT_EQ(wine({drive(chosen) + "/uninstall.exe", "/S", "/AllUsers"}).ExitCode, 0);
  settle();
  EXPECT_FALSE(fs::exists(drive(chosen)));
}

// Authenticode with a throwaway certificate, time-stamped: LUM.exe, lum.exe and the setup
// verify (the uninstaller: in the install test); one changed byte breaks the signature.
TEST(WindowsSigning, SignaturesVerifyAndOneChangedByteBreaksThem) {
  const std::string setup = environment("LUM_WINDOWS_SETUP"), ca = environment("LUM_SIGNING_CA");
  if (setup.empty() || ca.empty()) GTEST_SKIP() << "LUM_WINDOWS_SETUP or LUM_SIGNING_CA is not set";
  const std::string osslsigncode = findProgram("osslsigncode");
  const std::string dist = (fs::path(setup).parent_path() / "dist").string();
  TempDir work;
  for (const std::string& program : {dist + "/LUM.exe", dist + "/Werkzeug/lum.exe", setup}) {
    SCOPED_TRACE(program);
    ProgramRun verified = runProgram(osslsigncode, {"verify", "-CAfile", ca, "-TSA-CAfile", ca,
                                                    "-in", program});
    EXPECT_EQ(verified.ExitCode, 0) << verified.Out << verified.Err;
    EXPECT_NE(verified.Out.find("\nSignature verification: ok"), std::string::npos)
        << verified.Out;
    EXPECT_NE(verified.Out.find("Timestamp Server Signature verification: ok"), std::string::npos)
        << verified.Out;

    // One byte in the middle of the program's code changed.
    std::string bytes = readFile(program);
    bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x01);
    const std::string changed = work / "changed.exe";
    writeFile(changed, bytes);
    ProgramRun broken = runProgram(osslsigncode, {"verify", "-CAfile", ca, "-in", changed});
    EXPECT_NE(broken.ExitCode, 0) << broken.Out;
  }
}

}  // namespace
}  // namespace lum::test
