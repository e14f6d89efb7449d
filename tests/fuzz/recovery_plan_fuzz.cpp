// Fuzz target: the reading of an activation transaction's plan. Every line it accepts is
// a file the recovery may move or delete, so each must be an install target below the
// installation folder, and the lines must be exactly the text the activation wrote.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/manifest/rules.h"
#include "launcher/workfolder/paths.h"
#include "launcher/workfolder/recovery_plan.h"
#include "tests/fuzz/oracle.h"

using lum::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = lum::fuzz::asText(data, size);
  lum::Result<std::vector<std::string>> plan = lum::rfParseRecoveryPlan(text);
  if (!plan) {
    require(plan.error().text() == "unsafe RF recovery plan");
    return 0;
  }
  require(!plan->empty());
  std::string rebuilt;
  for (const std::string& line : *plan) {
    require(lum::rfInstallTarget(line) && lum::rfSafe(line));
    require(lum::fuzz::staysBelowRoot(line) && lum::fuzz::cleanComponents(line));
    require(line.find_first_of("\r\n\t") == std::string::npos);
    rebuilt += line + "\n";
  }
  // The activation ends every line with a line feed; the last one may have been lost.
  require(rebuilt == text || rebuilt == std::string(text) + "\n");
  return 0;
}
