/*
 * Splits a plan into lines and returns them only when `target` accepts every one; a single refused
 * line rejects the whole plan with `refusal`.
 */
#include "launcher/workfolder/recovery_plan.h"

#include "launcher/workfolder/paths.h"

namespace lum {

Result<std::vector<std::string>> rfParseRecoveryPlan(std::string_view text) {
  return parsePlanLines(text, rfInstallTarget, "unsafe RF recovery plan");
}

Result<std::vector<std::string>> parsePlanLines(std::string_view text,
                                                bool (*target)(std::string_view name),
                                                const char* refusal) {
  // Only one final line break is dropped, so "a\n\n" still has an empty second line. Empty text
  // counts as one empty line, which rfInstallTarget refuses.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!target(line)) return std::unexpected(Error(refusal));
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace lum
