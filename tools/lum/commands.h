// The commands of `lum`, the companion command line. Each command lives in a file of its
// own and is listed in main.cpp.
#pragma once

#include <string>
#include <vector>

#include "launcher/base/result.h"
#include "platform/files.h"

namespace lum::cli {

// The whole content of the file at `path`, for the commands that take a file argument.
Result<std::string> readWholeFile(platform::FileSystem& fs, const std::string& path);

struct Command {
  const char* Name;
  const char* Usage;    // the arguments, as help shows them
  const char* Summary;  // one line
  int (*Run)(const std::vector<std::string>& arguments);  // the process's exit code
};

int runInspect(const std::vector<std::string>& arguments);
int runVerifyArchive(const std::vector<std::string>& arguments);
int runValidateManifest(const std::vector<std::string>& arguments);

}  // namespace lum::cli

namespace lum::cli {
int runCatalog(const std::vector<std::string>& arguments);
// lum render-frame: writes the window's background of one moment as a PNG.
int runRenderFrame(const std::vector<std::string>& arguments);

}  // namespace lum::cli

namespace lum::cli {
int runPublish(const std::vector<std::string>& arguments);
int runUpdate(const std::vector<std::string>& arguments);
}  // namespace lum::cli
