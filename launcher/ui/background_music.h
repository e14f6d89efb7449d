// The background music: the built-in loop, started once the window exists, switched off
// and on from the menu (every switch on starts it from the beginning), stopped for the
// rest of the run by the game start and when the window is destroyed. The switch itself
// (musicEnabled) is not stored anywhere: every start begins with music on.
//
// Main thread only. Sound failures are ignored: the launcher works the same without.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/audio.h"

namespace lum::ui {

// Where the music goes: the sound output (may be null: no sound), the WAV file, and the
// value of the environment variable SDL_AUDIODRIVER (exactly "dummy" means no sound at
// all), read once by the caller.
void configureMusic(platform::AudioOutput* output, std::span<const unsigned char> music,
                    std::optional<std::string> audioDriver);

// Plays the loop from its beginning when the switch is on, the WAV is not empty and the
// audio driver is not exactly "dummy".
void startMusic();
// Stops all sound; leaves the switch as it is.
void stopMusic();
// Flips the switch, stops or starts the music, then calls `repaint` (the menu's label
// changes) when given.
void toggleMusic(const std::function<void()>& repaint);

}  // namespace lum::ui
