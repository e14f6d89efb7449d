/*
 * Plays and stops one looping track through a configured output. configureMusic must run before
 * startMusic, which otherwise finds no output and does nothing.
 */
#include "launcher/ui/background_music.h"

#include "launcher/status/process_state.h"

namespace lum::ui {

namespace {

struct MusicConfiguration {
  platform::AudioOutput* Output = nullptr;
  // Only a view: the caller must keep the bytes alive while they may be played.
  std::span<const unsigned char> Music;
  std::optional<std::string> AudioDriver;
};

MusicConfiguration& music() {
  static MusicConfiguration configuration;
  return configuration;
}

}  // namespace

void configureMusic(platform::AudioOutput* output, std::span<const unsigned char> wav,
                    std::optional<std::string> audioDriver) {
  music() = MusicConfiguration{output, wav, std::move(audioDriver)};
}

void startMusic() {
  const MusicConfiguration& m = music();
  if (m.AudioDriver && *m.AudioDriver == "dummy") return;
  if (!musicEnabled || m.Music.empty() || m.Output == nullptr) return;
  (void)m.Output->playLoop(m.Music);  // no sound is no reason to stop the launcher
}

void stopMusic() {
  if (music().Output != nullptr) music().Output->stop();
}

void toggleMusic(const std::function<void()>& repaint) {
  const bool wasOn = musicEnabled;
  // Set before startMusic, which reads the switch and would otherwise refuse to play.
  musicEnabled = !wasOn;
  if (wasOn) {
    stopMusic();
  } else {
    startMusic();
  }
  if (repaint) repaint();
}

}  // namespace lum::ui
