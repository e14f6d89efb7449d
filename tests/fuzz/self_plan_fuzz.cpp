// Fuzz target: decodeSelfPlan on arbitrary bytes. What it accepts, encodeSelfPlan must
// write back so that decoding gives the same plan: the staging launcher writes the plan
// that the helper and the new launcher read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/selfupdate/plan.h"
#include "tests/fuzz/oracle.h"

namespace {

using lum::fuzz::require;

bool samePlan(const lum::selfPlan& a, const lum::selfPlan& b) {
  return a.Parent == b.Parent && a.SHA == b.SHA && a.Size == b.Size && a.Version == b.Version &&
         a.Nonce == b.Nonce && a.OldSHA == b.OldSHA && a.OldSize == b.OldSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lum::Result<lum::selfPlan> plan = lum::decodeSelfPlan(lum::fuzz::asText(data, size));
  if (!plan) {
    require(!plan.error().text().empty());
    return 0;
  }
  const std::string encoded = lum::encodeSelfPlan(*plan);
  // One compact line: a reader that stops at a line end still sees all of it.
  require(encoded.find_first_of("\r\n") == std::string::npos);
  lum::Result<lum::selfPlan> again = lum::decodeSelfPlan(encoded);
  require(again.has_value() && samePlan(*plan, *again));
  require(lum::encodeSelfPlan(*again) == encoded);
  return 0;
}
