// What the player changes about the downloads while the launcher runs: the speed limit
// (remembered in the player's settings file) and the pause of a running download. Both act
// on downloadRate(), the one bucket every client of makeHTTPClient counts against, so a
// change reaches the transfers under way within the engine's next tick.
//
// Main thread (the window's menu) or any thread; the status changes go through updateState.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/files.h"

namespace lum {

// The limits the window's menu switches between, in this order; 0 for none.
std::span<const uint64_t> menuRateLimits();
// The limit after `current` in the menu's cycle; a limit the menu does not offer (a value
// written into the file by hand) goes to the next larger one, past the largest to none.
uint64_t nextRateLimit(uint64_t current);

// Applies `limit` at once and writes it into the settings file at `path`. A file that
// cannot be written leaves a note: the limit still holds for this run.
void choosePlayerRateLimit(platform::FileSystem& fs, const std::string& path, uint64_t limit);

// Holds every transfer (the bytes already received stay, the connections stay open) and
// records the pause in the status with a note. Only while an operation runs; else nothing.
void pauseDownloads();
// Lets the held transfers go on where they stood, with a note; after the operation ended
// (cancelled while paused), only releases the hold. Nothing when not paused.
void resumeDownloads();
// Before a new operation starts: a pause belongs to the run it was made in, so one left by
// an operation that ended while paused is released, without a note. Nothing while an
// operation runs (a start that the running one refuses must not end its pause).
void clearPause();

}  // namespace lum
