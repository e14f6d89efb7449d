// Sound over winmm: PlaySoundW plays the in-memory WAV file itself, asynchronously and in
// an endless loop; a call with no sound stops whatever the process plays.
#include <windows.h>
#include <mmsystem.h>

#include "errors/error.h"
#include "platform/win32/ui/win32_ui.h"

namespace lum::platform {

namespace {

class WinmmAudio final : public AudioOutput {
 public:
  Result<void> playLoop(std::span<const unsigned char> wav) override {
    stop();
    if (wav.empty()) return {};
    // The file stays where it is (it outlives the output): winmm reads it while it plays.
    if (PlaySoundW(reinterpret_cast<LPCWSTR>(wav.data()), nullptr,
                   SND_ASYNC | SND_NODEFAULT | SND_MEMORY | SND_LOOP) == FALSE) {
      return std::unexpected(Error("PlaySound: der Klang ließ sich nicht abspielen"));
    }
    return {};
  }

  void stop() override { PlaySoundW(nullptr, nullptr, 0); }
};

}  // namespace

AudioOutput& win32AudioOutput() {
  static WinmmAudio audio;
  return audio;
}

}  // namespace lum::platform
