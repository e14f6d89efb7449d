// The commands of `lum`, the companion command line. Each command lives in a file of its
// own and is listed in main.cpp.
#pragma once

#include <string>
#include <vector>

#include "errors/result.h"
#include "platform/files.h"

namespace lum::cli {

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
int runKeygen(const std::vector<std::string>& arguments);
int runVerifyRelease(const std::vector<std::string>& arguments);
}  // namespace lum::cli
