#include "launcher/ui/background_music.h"

#include <chrono>
#include <memory>
#include <utility>

#include "launcher/status/process_state.h"
#include "launcher/status/window_messages.h"

namespace lum::ui {

namespace {

struct MusicConfiguration {
  platform::AudioOutput* Output = nullptr;
  std::span<const unsigned char> Music;
  std::optional<std::string> AudioDriver;
  // While the loop renders: its result, and the worker (destroying it waits for the
  // render, so the worker never outlives what it writes to).
  std::future<std::vector<unsigned char>> Rendered;
  std::future<void> Worker;
  std::vector<unsigned char> Owned;  // the rendered loop that Music points into
  bool Playing = false;
};

MusicConfiguration& music() {
  static MusicConfiguration configuration;
  return configuration;
}

bool silenced(const MusicConfiguration& m) {
  return m.Output == nullptr || (m.AudioDriver && *m.AudioDriver == "dummy");
}

// Takes the rendered loop once the worker has delivered it.
void takeRendered(MusicConfiguration& m) {
  if (!m.Rendered.valid()) return;
  if (m.Rendered.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  m.Owned = m.Rendered.get();
  m.Music = m.Owned;
}

}  // namespace

void configureMusic(platform::AudioOutput* output, std::span<const unsigned char> wav,
                    std::optional<std::string> audioDriver) {
  music() = MusicConfiguration{};
  MusicConfiguration& m = music();
  m.Output = output;
  m.Music = wav;
  m.AudioDriver = std::move(audioDriver);
}

void configureMusic(platform::AudioOutput* output,
                    std::function<Result<std::vector<unsigned char>>()> render,
                    std::optional<std::string> audioDriver) {
  configureMusic(output, std::span<const unsigned char>{}, std::move(audioDriver));
  MusicConfiguration& m = music();
  if (silenced(m) || !render) return;  // nobody would hear it: nothing to render
  auto promise = std::make_shared<std::promise<std::vector<unsigned char>>>();
  m.Rendered = promise->get_future();
  m.Worker = std::async(std::launch::async, [promise, render = std::move(render)] {
    Result<std::vector<unsigned char>> wav = render();
    promise->set_value(wav ? std::move(*wav) : std::vector<unsigned char>{});
    postWindowMessage(WindowMessage::MusicReady);
  });
}

void startMusic() {
  MusicConfiguration& m = music();
  if (silenced(m) || !musicEnabled) return;
  takeRendered(m);
  if (m.Music.empty()) return;  // none built in, or not rendered yet (musicReady follows)
  (void)m.Output->playLoop(m.Music);  // no sound is no reason to stop the launcher
  m.Playing = true;
}

void musicReady() {
  if (!music().Playing) startMusic();
}

void stopMusic() {
  MusicConfiguration& m = music();
  if (m.Output != nullptr) m.Output->stop();
  m.Playing = false;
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
