// What tests need of the system beyond platform/, on Linux and Windows alike: temporary
// folders, the environment, folders and links, the parent process, and the test's own
// programs run with their output captured. Tests only: errors throw std::runtime_error,
// which GoogleTest reports as a failure of the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lum::test {

// Whether the tests run as Windows programs (under Wine here). A test that cannot hold
// there skips with the reason where it stands; only code that does not compile on the
// other system sits behind #ifdef.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// A new, empty folder of its own below the system's temporary folder ("/" separated).
std::string newTempFolder();

// 0, as setenv() and unsetenv() report success.
int setEnvironment(const std::string& name, const std::string& value);
int removeEnvironment(const std::string& name);

// Creates one folder (its parent must exist): 0, or -1 as mkdir() reports a failure.
int createFolder(const std::string& path);

// A symbolic link at `link` to `target` (a folder link on Windows when `target` is a
// folder): 0, or -1 as symlink() reports a failure (Windows grants links only to
// administrators and in developer mode).
int createSymlink(const std::string& target, const std::string& link);

// Whether createSymlink makes links here (found once): Windows grants them only to
// administrators and in developer mode, and Wine's CreateSymbolicLinkW succeeds and makes
// none. A test of what the code does with links skips without them.
bool makesSymbolicLinks();
inline constexpr const char* kNoSymbolicLinks =
    "needs symbolic links, which this system does not make";

// Windows refuses a move onto a folder as "access denied", not as "is a directory": the
// tests that expect the folder named as the cause skip there.
inline constexpr const char* kNoMoveOntoAFolderError =
    "Windows refuses a move onto a folder as access denied, not as a folder";

// How many files (descriptors, handles) this process has open: a test compares two counts
// to find a file left open.
size_t openFileCount();

// The id of the process that started this one.
uint32_t parentProcessId();

// Ends the process `pid` at once, as a kill does; nothing when it has ended.
void killProcess(uint32_t pid);

// True while the process `pid` runs (a process that has ended but not been waited for,
// a zombie, does not).
bool processRunning(uint32_t pid);

// The folder of the build's programs (LUM_BIN_DIR), and the path of one of them by its
// name on Linux ("lum", "LUM.exe"): Windows adds ".exe" where the name has none.
std::string binDir();
std::string programFile(const std::string& name);

// A platform code of each kind (an errno value on Linux, a Win32 error on Windows), for
// the faults a test injects and the codes it expects, and the platform's text of a code
// as platform::systemError writes it.
namespace code {
int notFound();
int alreadyExists();
int accessDenied();
int sharingViolation();
int noSpace();
int ioError();
int crossDevice();
}  // namespace code
std::string systemText(int code);

struct ProgramRun {
  int ExitCode = -1;
  std::string Out, Err;
  uint64_t PeakMemory = 0;  // the most memory the program held at once, bytes; 0: not known
};

// Runs `program` with `arguments` to its end: no input, standard output and error
// captured (neither is a terminal), the test's environment, in `workingFolder` (empty:
// the test's).
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& workingFolder = {});

}  // namespace lum::test
