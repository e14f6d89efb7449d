// Sound over SDL2 audio: the WAV file is decoded once (SDL_LoadWAV from memory) and fed to
// the device from our own callback, which wraps around at the end, so the loop has no gap.
// Stopping closes the device: nothing plays and nothing is written, also with the "disk"
// driver; starting opens it again from the beginning.
#include <SDL.h>

#include <cstring>

#include "launcher/base/error.h"
#include "platform/sdl/sdl.h"

namespace lum::platform {

namespace {

class SdlAudio final : public AudioOutput {
 public:
  ~SdlAudio() override {
    stop();
    if (buffer_ != nullptr) SDL_FreeWAV(buffer_);
  }

  Result<void> playLoop(std::span<const unsigned char> wav) override {
    stop();
    if (!started_) {
      if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return std::unexpected(errorf("SDL_InitSubSystem: {}", SDL_GetError()));
      }
      started_ = true;
    }
    if (wav.data() != source_) {
      if (buffer_ != nullptr) SDL_FreeWAV(buffer_);
      buffer_ = nullptr;
      length_ = 0;
      SDL_RWops* rw = SDL_RWFromConstMem(wav.data(), static_cast<int>(wav.size()));
      if (rw == nullptr || SDL_LoadWAV_RW(rw, 1, &spec_, &buffer_, &length_) == nullptr) {
        return std::unexpected(errorf("SDL_LoadWAV_RW: {}", SDL_GetError()));
      }
      source_ = wav.data();
    }
    if (length_ == 0) return {};
    position_ = 0;
    SDL_AudioSpec wanted = spec_;
    wanted.callback = &SdlAudio::fill;
    wanted.userdata = this;
    // SDL converts to whatever the device takes.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
    if (device_ == 0) return std::unexpected(errorf("SDL_OpenAudioDevice: {}", SDL_GetError()));
    SDL_PauseAudioDevice(device_, 0);
    return {};
  }

  void stop() override {
    if (device_ == 0) return;
    SDL_CloseAudioDevice(device_);
    device_ = 0;
  }

 private:
  // On SDL's audio thread; the device lock keeps position_ consistent with play/stop.
  static void fill(void* self, Uint8* out, int length) {
    auto* a = static_cast<SdlAudio*>(self);
    while (length > 0) {
      const Uint32 left = a->length_ - a->position_;
      const Uint32 n = std::min<Uint32>(left, static_cast<Uint32>(length));
      std::memcpy(out, a->buffer_ + a->position_, n);
      out += n;
      length -= static_cast<int>(n);
      a->position_ = (a->position_ + n) % a->length_;
    }
  }

  bool started_ = false;
  const unsigned char* source_ = nullptr;
  SDL_AudioSpec spec_{};
  Uint8* buffer_ = nullptr;
  Uint32 length_ = 0;
  Uint32 position_ = 0;
  SDL_AudioDeviceID device_ = 0;
};

}  // namespace

AudioOutput& sdlAudioOutput() {
  static SdlAudio audio;
  return audio;
}

}  // namespace lum::platform
