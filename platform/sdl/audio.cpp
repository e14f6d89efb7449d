// Sound over SDL2 audio, fed from our own callback straight out of the WAV file's samples
// (the file is built into the program, so there is no decoded copy to keep: 20 MB less),
// wrapping around at the end, so the loop has no gap. The pages of the samples already
// played are handed back to the system as playing passes them, so an hour of music keeps
// no more of the file resident than a few seconds do. Stopping closes the device: nothing
// plays and nothing is written, also with the "disk" driver; starting opens it again from
// the beginning.
#include <SDL.h>

#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "errors/error.h"
#include "platform/sdl/sdl.h"

namespace lum::platform {

namespace {

// A second of music at most waits in the device's buffer: few wake-ups, and a stop
// still cuts the sound at once (closing the device drops its buffer).
constexpr Uint16 kDeviceSamples = 8192;
// Played samples are handed back in steps of this many bytes.
constexpr size_t kReleaseStep = size_t{1} << 20;

uint32_t little32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t little16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

struct PcmFile {
  SDL_AudioSpec Format{};
  std::span<const unsigned char> Samples;
};

// The format and the samples of a RIFF/WAVE file of 8- or 16-bit PCM.
std::optional<PcmFile> readPcm(std::span<const unsigned char> wav) {
  if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 ||
      std::memcmp(wav.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  PcmFile out;
  bool haveFormat = false;
  size_t at = 12;
  while (at + 8 <= wav.size()) {
    const unsigned char* chunk = wav.data() + at;
    const size_t size = little32(chunk + 4);
    if (size > wav.size() - at - 8) return std::nullopt;
    const unsigned char* body = chunk + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      const uint16_t format = little16(body), channels = little16(body + 2);
      const uint32_t rate = little32(body + 4);
      const uint16_t bits = little16(body + 14);
      if (format != 1 || channels == 0 || rate == 0 || (bits != 8 && bits != 16)) {
        return std::nullopt;
      }
      out.Format.freq = static_cast<int>(rate);
      out.Format.format = bits == 16 ? AUDIO_S16LSB : AUDIO_U8;
      out.Format.channels = static_cast<Uint8>(channels);
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0 && haveFormat) {
      const size_t frame = out.Format.channels * (SDL_AUDIO_BITSIZE(out.Format.format) / 8);
      out.Samples = wav.subspan(at + 8, size - size % frame);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

class SdlAudio final : public AudioOutput {
 public:
  ~SdlAudio() override { stop(); }

  Result<void> playLoop(std::span<const unsigned char> wav) override {
    stop();
    if (!started_) {
      if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return std::unexpected(errorf("SDL_InitSubSystem: {}", SDL_GetError()));
      }
      started_ = true;
    }
    std::optional<PcmFile> pcm = readPcm(wav);
    if (!pcm) return std::unexpected(Error("the music is no 8- or 16-bit PCM WAV file"));
    if (pcm->Samples.empty()) return {};
    samples_ = pcm->Samples;
    position_ = 0;
    released_ = 0;
    SDL_AudioSpec wanted = pcm->Format;
    wanted.samples = kDeviceSamples;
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
      const size_t left = a->samples_.size() - a->position_;
      const size_t n = std::min(left, static_cast<size_t>(length));
      std::memcpy(out, a->samples_.data() + a->position_, n);
      out += n;
      length -= static_cast<int>(n);
      a->position_ += n;
      if (a->position_ - a->released_ >= kReleaseStep || a->position_ == a->samples_.size()) {
        a->release(a->position_);
      }
      if (a->position_ == a->samples_.size()) a->position_ = a->released_ = 0;
    }
  }

  // Gives the whole pages of the samples before `upTo` back to the system: they are part
  // of the program file, so reading them again later only brings them back from there.
  void release(size_t upTo) {
#if defined(__linux__)
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t base = reinterpret_cast<uintptr_t>(samples_.data());
    const uintptr_t from = (base + released_ + page - 1) / page * page;
    const uintptr_t to = (base + upTo) / page * page;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#endif
    released_ = upTo;
  }

  bool started_ = false;
  std::span<const unsigned char> samples_;
  size_t position_ = 0;
  size_t released_ = 0;
  SDL_AudioDeviceID device_ = 0;
};

}  // namespace

AudioOutput& sdlAudioOutput() {
  static SdlAudio audio;
  return audio;
}

}  // namespace lum::platform
