// Reading the "plan" of an activation transaction: the install targets it names, in move
// order. Kept apart from the transaction so the reading can be checked on its own. A pure
// function of its argument; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"

namespace lum {

// Drops one trailing line feed and splits the rest at every line feed; every line must be
// an install target (rfInstallTarget), else "unsafe RF recovery plan". So an empty plan, a
// blank line or a CR LF line end is refused: a plan this program writes has none of them.
Result<std::vector<std::string>> rfParseRecoveryPlan(std::string_view text);

// The same reading for a plan whose lines must pass `target`; `refusal` is the error
// text otherwise.
Result<std::vector<std::string>> parsePlanLines(std::string_view text,
                                                bool (*target)(std::string_view name),
                                                const char* refusal);

}  // namespace lum
