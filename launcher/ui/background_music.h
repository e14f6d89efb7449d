// The background music: the built-in loop, started once the window exists, switched off
// and on from the menu (every switch on starts it from the beginning), stopped for the
// rest of the run by the game start and when the window is destroyed. The switch itself
// (musicEnabled) is not stored anywhere: every start begins with music on.
//
// The loop may still be rendering on a worker when the window asks for it: then it
// starts as soon as the worker announces it (WindowMessage::MusicReady), if the switch is
// still on by then.
//
// Main thread only, but for renderMusic's worker. Sound failures are ignored: the
// launcher works the same without.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/result.h"
#include "platform/audio.h"

namespace lum::ui {

// Where the music goes: the sound output (may be null: no sound), the WAV file, and the
// value of the environment variable SDL_AUDIODRIVER (exactly "dummy" means no sound at
// all), read once by the caller. The WAV must outlive the output's use of it.
void configureMusic(platform::AudioOutput* output, std::span<const unsigned char> music,
                    std::optional<std::string> audioDriver);

// As above with a WAV that `render` makes: on a worker thread that starts at once, unless
// there is no output or the driver is "dummy" (then no music). The worker posts
// MusicReady when it is done; a failed render is no music.
void configureMusic(platform::AudioOutput* output,
                    std::function<Result<std::vector<unsigned char>>()> render,
                    std::optional<std::string> audioDriver);

// Plays the loop from its beginning when the switch is on, the WAV is there and not
// empty and the audio driver is not exactly "dummy".
void startMusic();
// The worker has rendered the loop: starts it as startMusic does, unless it already plays.
void musicReady();
// Stops all sound; leaves the switch as it is.
void stopMusic();
// Flips the switch, stops or starts the music, then calls `repaint` (the menu's label
// changes) when given.
void toggleMusic(const std::function<void()>& repaint);

}  // namespace lum::ui
