// The self-update plan "plan.json": written by the launcher that stages an update, read by
// the replacement helper and by the new launcher. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/result.h"

namespace lum {

struct selfPlan {
  int64_t Parent = 0;   // process id of the launcher that staged the update
  std::string SHA;      // the launcher release's SHA-256 text as published
  int64_t Size = 0;     // its size in bytes
  std::string Version;  // its version
  std::string Nonce;    // 32 lower-case hex digits: authorises and names this update
  std::string OldSHA;   // SHA-256 of the staging launcher's executable, lower-case hex
  int64_t OldSize = 0;  // its size in bytes
};

// One compact JSON object, without white space or line end, members in the order of the
// record: {"Parent":4242,"SHA":"…",…,"OldSize":123}.
std::string encodeSelfPlan(const selfPlan& plan);

// Decodes a plan. Member names match without regard to ASCII letter case; unknown
// members are ignored; a member given twice takes its later value; null leaves a field
// as it is. Invalid JSON, a top-level value other than an object, a value of the wrong
// type, or a number with a fraction, an exponent or outside the signed 64-bit range in
// a number field make the document undecodable.
Result<selfPlan> decodeSelfPlan(std::string_view document);

}  // namespace lum
