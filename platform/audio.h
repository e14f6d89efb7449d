// Sound output for the launcher's background music: one in-memory WAV file played in an
// endless loop, and a stop.
//
// Threads: the main thread calls; the platform may play on a thread of its own.
// Failures to open the sound device come back as errors, which the caller may ignore:
// music is never essential.
#pragma once

#include <span>

#include "errors/result.h"

namespace lum::platform {

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Starts `wav` (a RIFF/WAVE file that outlives the output) from its beginning, looping
  // without end, and returns at once. Whatever played before stops first.
  virtual Result<void> playLoop(std::span<const unsigned char> wav) = 0;
  // Stops all sound of the process. Harmless when nothing plays.
  virtual void stop() = 0;
};

}  // namespace lum::platform
