// Renders a parsed score into a seamless stereo loop and writes it as a WAV file.
// Deterministic: the same score gives the same bytes (no clock, no unseeded randomness).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/result.h"
#include "tools/synth/score.h"

namespace lum::synth {

inline constexpr int kSampleRate = 22050;

// Interleaved 16-bit stereo samples, Score::Frames frames. Everything that sounds past
// the end of the loop (ringing strings, the reverb's tail) is folded back onto its start,
// so playing the loop again and again has no seam.
std::vector<int16_t> renderScore(const Score& score);

// A RIFF/WAVE image: PCM, 2 channels, 22,050 Hz, 16 bit, with an 18-byte format chunk.
std::vector<uint8_t> wavFile(const std::vector<int16_t>& interleaved);

}  // namespace lum::synth
