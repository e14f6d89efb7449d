// The entry's self-update steps (replacement helper, failure report, migration from the
// legacy name, completion, clean-up and recovery) over the real platform, for the
// launcher program and for the test launchers that stand in for it.
#pragma once

#include "launcher/app/entry.h"

namespace lum {

void addSelfUpdateOperations(EntryOperations& ops);

}  // namespace lum
