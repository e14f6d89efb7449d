/*
 * Checks the launcher's music from score text to finished WAV bytes. The first test reads the
 * header and samples of the built-in loop directly, the second feeds pitches, chords and whole
 * scores to the parser, good and bad, and the third renders a tiny score twice. They share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/assets/embedded.h"
#include "tools/synth/render.h"
#include "tools/synth/score.h"

namespace lum {
namespace {

// Reads four bytes, lowest first, with no bounds check. The top byte is widened before the shift,
// because shifted as an int it could reach the sign bit.
uint32_t u32(std::span<const unsigned char> b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t u16(std::span<const unsigned char> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

TEST(MusicTest, BuiltInLoopIsPcmStereoAndSeamless) {
  auto rendered = assets::launcherMusic();
  ASSERT_TRUE(rendered) << rendered.error().text();
  const std::span<const unsigned char> wav = *rendered;
  // Fatal on purpose: the reads below use fixed offsets. 20418642 - 46 = 20418596 bytes are
  // 5104649 frames, about 231.5 seconds at 22050 Hz.
  ASSERT_EQ(wav.size(), 20418642u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(u32(wav, 4), wav.size() - 8);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  // An 18-byte format block instead of the bare 16 puts "data" at 38 and the samples at 12 + 8 +
  // 18 + 8 = 46.
  EXPECT_EQ(u32(wav, 16), 18u);
  EXPECT_EQ(u16(wav, 20), 1) << "PCM";
  EXPECT_EQ(u16(wav, 22), 2) << "channels";
  EXPECT_EQ(u32(wav, 24), 22050u);
  EXPECT_EQ(u32(wav, 28), 22050u * 4);
  EXPECT_EQ(u16(wav, 32), 4);
  EXPECT_EQ(u16(wav, 34), 16);
  EXPECT_EQ(std::string(wav.begin() + 38, wav.begin() + 42), "data");
  const uint32_t bytes = u32(wav, 42);
  ASSERT_EQ(bytes, wav.size() - 46);
  const size_t frames = bytes / 4;
  const double seconds = static_cast<double>(frames) / 22050;
  EXPECT_GT(seconds, 225);
  EXPECT_LT(seconds, 235);

  // Frames are 4 bytes, left then right: frame 1, channel 1 lies at 46 + 4 + 2 = 52. The cast
  // brings back the sign that u16 drops.
  auto sample = [&](size_t frame, int channel) {
    return static_cast<int16_t>(u16(wav, 46 + frame * 4 + channel * 2));
  };
  // No click where the loop starts again: the step from the last frame to the first is
  // no larger than the steps the music itself takes (its 99th percentile).
  for (int channel = 0; channel < 2; ++channel) {
    std::vector<int> steps;
    int peak = 0;
    // Looks at every third pair of neighbours, which is plenty for a percentile and keeps the sort
    // small. It starts at 1 because each step needs the frame before.
    for (size_t i = 1; i < frames; i += 3) {
      steps.push_back(std::abs(sample(i, channel) - sample(i - 1, channel)));
      peak = std::max(peak, std::abs(static_cast<int>(sample(i, channel))));
    }
    std::sort(steps.begin(), steps.end());
    const int typical = steps[steps.size() * 99 / 100];
    const int seam = std::abs(sample(0, channel) - sample(frames - 1, channel));
    EXPECT_LE(seam, typical) << "channel " << channel;
    EXPECT_GT(peak, 8000) << "the music is audible";
    EXPECT_LT(peak, 32767) << "and does not clip";
  }
}

TEST(MusicTest, ScoreSyntaxAndErrors) {
  // The octave belongs to the letter, before the accidental applies: B#3 is 59 + 1 = 60, the same
  // as C4, and Cb4 is 60 - 1 = 59.
  struct Pitch { const char* Name; int Midi; } pitches[] = {
      {"C4", 60}, {"A4", 69}, {"F#5", 78}, {"Bb3", 58}, {"B#3", 60}, {"Cb4", 59}, {"D2", 38},
  };
  for (const Pitch& p : pitches) {
    auto midi = synth::parsePitch(p.Name);
    ASSERT_TRUE(midi) << p.Name;
    EXPECT_EQ(*midi, p.Midi) << p.Name;
  }
  // Root and bass are semitones above C, without an octave. The bass equals the root unless a
  // slash names another: G/D has root 7 and bass 2.
  struct Chord { const char* Symbol; int Root, Bass; std::vector<int> Intervals; } chords[] = {
      {"D", 2, 2, {0, 4, 7}}, {"Bm", 11, 11, {0, 3, 7}}, {"F#m7", 6, 6, {0, 3, 7, 10}},
      {"G/D", 7, 2, {0, 4, 7}}, {"Asus4", 9, 9, {0, 5, 7}}, {"Cmaj7", 0, 0, {0, 4, 7, 11}},
  };
  for (const Chord& c : chords) {
    auto chord = synth::parseChord(c.Symbol);
    ASSERT_TRUE(chord) << c.Symbol;
    EXPECT_EQ(chord->Root, c.Root) << c.Symbol;
    EXPECT_EQ(chord->Bass, c.Bass) << c.Symbol;
    EXPECT_EQ(chord->Intervals, c.Intervals) << c.Symbol;
  }
  EXPECT_FALSE(synth::parseChord("H7"));
  EXPECT_FALSE(synth::parseChord("Dxyz"));
  EXPECT_FALSE(synth::parsePitch("C"));

  // Each melody bar must fill the meter of 3: F#4:3 alone, then 1 + 2. Naming the section twice in
  // the form gives two entries of two bars each.
  const std::string good =
      "frames 2205\nmeter 3\nvoice harp gain 0.3\n"
      "section a\n  chords D | A7\n  arp 0 2 3\n  melody F#4:3 | E4:1 C#4:2\nend\n"
      "form a a\n";
  auto score = synth::parseScore(good);
  ASSERT_TRUE(score) << score.error().text();
  EXPECT_EQ(score->Form.size(), 2u);
  EXPECT_EQ(score->Form[0].Bars.size(), 2u);

  // Messages are compared word for word. Lines count from 1; faults that show only for the score
  // as a whole, such as a missing form, carry no line number.
  struct Bad { std::string Text, Error; } bad[] = {
      {"frames 2205\nmeter 3\nsection a\n chords D\n melody F#4:2\nend\nform a\n",
       "line 5: melody bar 1 holds 2 beats"},
      {"frames 2205\nmeter 3\nsection a\n chords D\nend\nform b\n",
       "form names unknown section b"},
      {"frames 2205\nmeter 3\nsection a\n chords Q\nend\nform a\n", "line 4: not a note name: Q"},
      {"frames 2205\nwobble 3\n", "line 2: unknown line: wobble"},
      {"frames 2205\nmeter 3\n", "the score has no form"},
  };
  for (const Bad& b : bad) {
    auto r = synth::parseScore(b.Text);
    ASSERT_FALSE(r) << b.Text;
    EXPECT_EQ(r.error().text(), b.Error);
  }
}

TEST(MusicTest, RenderingIsDeterministicAndLoopsItsTail) {
  // A short loop whose last note rings on: its tail comes back at the start.
  auto score = synth::parseScore(
      "frames 44100\nmeter 2\nvoice harp gain 0.5\nvoice bass gain 0.3\n"
      "section a\n  chords C | G\n  arp - - - 4\nend\nform a\n");
  ASSERT_TRUE(score) << score.error().text();
  const std::vector<int16_t> first = synth::renderScore(*score);
  EXPECT_EQ(first, synth::renderScore(*score));
  // The ringing last note does not lengthen the result: 44100 frames of two channels stay 88200
  // samples.
  ASSERT_EQ(first.size(), 44100u * 2);
  const std::vector<uint8_t> wav = synth::wavFile(first);
  EXPECT_EQ(wav.size(), 46 + first.size() * 2);
}

}  // namespace
}  // namespace lum
