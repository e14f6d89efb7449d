#include "tools/synth/render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace lum::synth {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kTableSize = 2048;

// One cycle of a waveform made of harmonics, read with linear interpolation.
class Wavetable {
 public:
  explicit Wavetable(const std::vector<double>& harmonics) {
    for (int i = 0; i <= kTableSize; ++i) {
      double v = 0;
      for (size_t h = 0; h < harmonics.size(); ++h) {
        v += harmonics[h] * std::sin(2 * kPi * static_cast<double>(h + 1) * i / kTableSize);
      }
      table_[i] = static_cast<float>(v);
    }
  }
  float at(double phase) const {  // phase in [0, 1)
    double p = phase * kTableSize;
    int i = static_cast<int>(p);
    float frac = static_cast<float>(p - i);
    return table_[i] + frac * (table_[i + 1] - table_[i]);
  }

 private:
  std::array<float, kTableSize + 1> table_{};
};

double midiHz(double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); }

// A small deterministic generator for noise and humanising.
class Random {
 public:
  explicit Random(uint32_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_;
  }
  double uniform() { return (next() >> 8) / 16777216.0; }  // [0, 1)
  double signedUnit() { return uniform() * 2 - 1; }

 private:
  uint32_t state_;
};

// The loop: two channels; writes past the end wrap to the start.
class Loop {
 public:
  explicit Loop(long frames) : frames_(frames), left_(frames), right_(frames) {}
  long frames() const { return frames_; }
  // Adds a sample with the two channel gains of its voice's position.
  void addGains(long frame, float value, float gl, float gr) {
    long i = frame % frames_;
    if (i < 0) i += frames_;
    left_[i] += value * gl;
    right_[i] += value * gr;
  }
  std::vector<float>& left() { return left_; }
  std::vector<float>& right() { return right_; }

 private:
  long frames_;
  std::vector<float> left_, right_;
};

struct PanGains {
  float L, R;
};
PanGains panGains(double pan) {
  double angle = (std::clamp(pan, -1.0, 1.0) + 1) * kPi / 4;
  return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

// A plucked string (Karplus-Strong): a noise burst circulating in a delay line. The loop
// holds the line (M samples), the classic averaging filter (half a sample) and a linear
// interpolation that supplies the rest of the period, so high notes stay in tune.
void pluck(Loop& loop, long start, double midi, double gain, double pan, double brightness,
           double seconds, Random& random) {
  const double period = kSampleRate / midiHz(midi);
  const int length = std::max(2, static_cast<int>(period - 0.5));
  const float frac = static_cast<float>(period - 0.5 - length);
  std::vector<float> line(static_cast<size_t>(length), 0.0f);
  // Excitation: noise softened by a one-pole low-pass, so the string sounds like gut or
  // nylon rather than steel; its mean is removed so it does not thump.
  float lp = 0, mean = 0;
  const float soft = static_cast<float>(0.12 + 0.5 * brightness);
  for (float& v : line) {
    lp += soft * (static_cast<float>(random.signedUnit()) - lp);
    v = lp;
    mean += v;
  }
  mean /= static_cast<float>(line.size());
  for (float& v : line) v -= mean;

  const PanGains g = panGains(pan);
  const float amp = static_cast<float>(gain);
  const float damping = static_cast<float>(0.9992 - 0.0025 * (1 - brightness));
  const long frames = static_cast<long>(seconds * kSampleRate);
  const long fadeFrom = frames - kSampleRate / 4;
  float lastOut = 0, lastFiltered = 0;
  size_t pos = 0;
  for (long t = 0; t < frames; ++t) {
    const float out = line[pos];
    const float filtered = damping * 0.5f * (out + lastOut);
    lastOut = out;
    line[pos] = (1 - frac) * filtered + frac * lastFiltered;
    lastFiltered = filtered;
    if (++pos == line.size()) pos = 0;
    // A ramp of two milliseconds takes the click out of the burst's first sample.
    float env = t < 44 ? static_cast<float>(t) / 44.0f : 1.0f;
    if (t > fadeFrom) env = static_cast<float>(frames - t) / static_cast<float>(frames - fadeFrom);
    loop.addGains(start + t, out * amp * env, g.L, g.R);
  }
}

// A soft wind voice (flute or ocarina): harmonics, a gentle attack, a vibrato that sets
// in after the attack, and a breath of noise at the start.
void flute(Loop& loop, const Wavetable& table, long start, long length, double midi,
           double gain, double pan, Random& random) {
  double hz = midiHz(midi);
  PanGains g = panGains(pan);
  long attack = kSampleRate * 9 / 100, release = kSampleRate * 30 / 100;
  double phase = 0, vibPhase = random.uniform();
  float noiseLp = 0;
  for (long t = 0; t < length + release; ++t) {
    double env;
    if (t < attack) {
      env = static_cast<double>(t) / attack;
      env = env * env * (3 - 2 * env);
    } else if (t < length) {
      env = 1 - 0.12 * static_cast<double>(t - attack) / std::max(1L, length - attack);
    } else {
      double r = 1 - static_cast<double>(t - length) / release;
      env = 0.88 * r * r;
    }
    double vibDepth = std::min(1.0, std::max(0.0, (t - kSampleRate * 0.25) / (kSampleRate * 0.5)));
    double vib = 1 + 0.0035 * vibDepth * std::sin(2 * kPi * vibPhase);
    vibPhase += 4.9 / kSampleRate;
    if (vibPhase >= 1) vibPhase -= 1;
    phase += hz * vib / kSampleRate;
    if (phase >= 1) phase -= 1;
    float v = table.at(phase);
    float breath = 0;
    if (t < attack * 3) {
      noiseLp += 0.3f * (static_cast<float>(random.signedUnit()) - noiseLp);
      breath = noiseLp * 0.12f * static_cast<float>(1 - static_cast<double>(t) / (attack * 3));
    }
    loop.addGains(start + t, static_cast<float>(gain * env) * (v + breath), g.L, g.R);
  }
}

// A sustained chord tone: two slightly detuned oscillators spread left and right, slow
// attack and a long release that overlaps the next chord.
void padTone(Loop& loop, const Wavetable& table, long start, long length, double midi,
             double gain) {
  long attack = kSampleRate * 7 / 10, release = kSampleRate * 14 / 10;
  double detune = std::pow(2.0, 5.0 / 1200.0);
  double hz1 = midiHz(midi) * detune, hz2 = midiHz(midi) / detune;
  double p1 = 0.0, p2 = 0.5;
  PanGains l = panGains(-0.6), r = panGains(0.6);
  for (long t = 0; t < length + release; ++t) {
    double env;
    if (t < attack) {
      double x = static_cast<double>(t) / attack;
      env = x * x * (3 - 2 * x);
    } else if (t < length) {
      env = 1;
    } else {
      double x = 1 - static_cast<double>(t - length) / release;
      env = x * x;
    }
    p1 += hz1 / kSampleRate;
    if (p1 >= 1) p1 -= 1;
    p2 += hz2 / kSampleRate;
    if (p2 >= 1) p2 -= 1;
    float a = static_cast<float>(gain * env);
    loop.addGains(start + t, a * table.at(p1), l.L, l.R);
    loop.addGains(start + t, a * table.at(p2), r.L, r.R);
  }
}

// A round plucked bass: a few harmonics with a soft attack and an exponential decay.
void bassTone(Loop& loop, const Wavetable& table, long start, long length, double midi,
              double gain, double pan) {
  long attack = kSampleRate / 60, release = kSampleRate / 2;
  double hz = midiHz(midi), phase = 0;
  PanGains g = panGains(pan);
  double decay = std::exp(-1.0 / (1.6 * kSampleRate));
  double level = 1;
  for (long t = 0; t < length + release; ++t) {
    double env = t < attack ? static_cast<double>(t) / attack : level;
    if (t >= attack) level *= decay;
    if (t >= length) env *= 1 - static_cast<double>(t - length) / release;
    phase += hz / kSampleRate;
    if (phase >= 1) phase -= 1;
    loop.addGains(start + t, static_cast<float>(gain * env) * table.at(phase), g.L, g.R);
  }
}

// A distant bell: inharmonic partials with their own decay times (the minor-third "tierce"
// and the low hum give the church-bell colour).
void bell(Loop& loop, const Wavetable& sine, long start, double midi, double gain,
          double pan) {
  struct Partial {
    double Ratio, Amp, Seconds;
  };
  static const Partial partials[] = {
      {0.5, 0.35, 6.0}, {1.0, 0.8, 4.5}, {1.2, 0.45, 3.5}, {1.5, 0.25, 2.8},
      {2.0, 0.35, 2.2}, {2.52, 0.15, 1.6}, {3.01, 0.1, 1.2}, {4.16, 0.06, 0.8},
  };
  PanGains g = panGains(pan);
  double hz = midiHz(midi);
  long length = kSampleRate * 7;
  for (const Partial& p : partials) {
    double f = hz * p.Ratio;
    if (f > kSampleRate * 0.45) continue;
    double phase = 0, level = p.Amp * gain;
    double decay = std::exp(-1.0 / (p.Seconds * kSampleRate));
    for (long t = 0; t < length; ++t) {
      double attack = t < 40 ? t / 40.0 : 1.0;
      phase += f / kSampleRate;
      if (phase >= 1) phase -= 1;
      loop.addGains(start + t, static_cast<float>(level * attack) * sine.at(phase), g.L, g.R);
      level *= decay;
    }
  }
}

// A stereo reverb in the manner of Freeverb: eight damped combs and four all-passes per
// channel, the right channel's lines slightly longer for width.
class Reverb {
 public:
  Reverb(double room, double damp) {
    static const int combs[] = {558, 594, 638, 678, 711, 745, 778, 808};
    static const int allpasses[] = {278, 220, 170, 112};
    const int spread = 12;
    for (int ch = 0; ch < 2; ++ch) {
      for (int c : combs) comb_[ch].push_back(Comb(c + ch * spread));
      for (int a : allpasses) all_[ch].push_back(AllPass(a + ch * spread));
    }
    feedback_ = static_cast<float>(0.7 + 0.28 * room);
    damp_ = static_cast<float>(damp * 0.4);
  }
  void process(float in, float& outL, float& outR) {
    float input = in * 0.015f;
    float out[2] = {0, 0};
    for (int ch = 0; ch < 2; ++ch) {
      for (Comb& c : comb_[ch]) out[ch] += c.run(input, feedback_, damp_);
      for (AllPass& a : all_[ch]) out[ch] = a.run(out[ch]);
    }
    outL = out[0];
    outR = out[1];
  }

 private:
  struct Comb {
    explicit Comb(int n) : buf(n, 0.0f) {}
    float run(float in, float feedback, float damp) {
      float y = buf[pos];
      store = y * (1 - damp) + store * damp;
      buf[pos] = in + store * feedback;
      if (++pos == buf.size()) pos = 0;
      return y;
    }
    std::vector<float> buf;
    size_t pos = 0;
    float store = 0;
  };
  struct AllPass {
    explicit AllPass(int n) : buf(n, 0.0f) {}
    float run(float in) {
      float b = buf[pos];
      buf[pos] = in + b * 0.5f;
      if (++pos == buf.size()) pos = 0;
      return b - in;
    }
    std::vector<float> buf;
    size_t pos = 0;
  };
  std::vector<Comb> comb_[2];
  std::vector<AllPass> all_[2];
  float feedback_, damp_;
};

// Places the pitch class in [low, low + 12).
int inRange(int pitchClass, int low) {
  int m = low + ((pitchClass - low) % 12 + 12) % 12;
  return m;
}

const VoiceSettings& voice(const Score& score, const std::string& name) {
  static const VoiceSettings silent{0, 0};
  auto it = score.Voices.find(name);
  return it == score.Voices.end() ? silent : it->second;
}

}  // namespace

std::vector<int16_t> renderScore(const Score& score) {
  Loop loop(score.Frames);
  Random random(0x4C554D31u);  // fixed seed: the output is the same every build

  const Wavetable sine({1.0});
  const Wavetable fluteTable({1.0, 0.32, 0.11, 0.05, 0.025});
  std::vector<double> padHarmonics;
  for (int n = 1; n <= 10; ++n) padHarmonics.push_back(std::exp(-0.33 * n) / n);
  const Wavetable padTable(padHarmonics);
  const Wavetable bassTable({1.0, 0.35, 0.12});

  long totalBars = 0;
  for (const Section& s : score.Form) totalBars += static_cast<long>(s.Bars.size());
  const double totalBeats = static_cast<double>(totalBars * score.Meter);
  auto frameAt = [&](double beat) {
    return static_cast<long>(std::floor(beat * static_cast<double>(score.Frames) / totalBeats + 0.5));
  };
  const double beatSeconds = static_cast<double>(score.Frames) / kSampleRate / totalBeats;

  const VoiceSettings harp = voice(score, "harp"), fluteV = voice(score, "flute"),
                      pad = voice(score, "pad"), bass = voice(score, "bass"),
                      bellV = voice(score, "bell");

  double sectionStart = 0;
  for (const Section& s : score.Form) {
    // Chords: the pad and the bass, and the arpeggio over each chord.
    double beat = sectionStart;
    for (const auto& bar : s.Bars) {
      double barStart = beat;
      for (const Chord& c : bar) {
        long start = frameAt(beat), end = frameAt(beat + c.Beats);
        for (int interval : c.Intervals) {
          int midi = inRange(c.Root + interval, 55);
          padTone(loop, padTable, start, end - start, midi, pad.Gain * s.Level * 0.5);
        }
        bassTone(loop, bassTable, start, end - start, inRange(c.Bass, 38),
                 bass.Gain * s.Level, bass.Pan);
        beat += c.Beats;
      }
      // The arpeggio runs in eighth notes over the whole bar, following its chords.
      if (!s.Arpeggio.empty()) {
        int eighths = score.Meter * 2;
        for (int k = 0; k < eighths; ++k) {
          int index = s.Arpeggio[k % s.Arpeggio.size()];
          if (index < 0) continue;
          double at = k * 0.5;
          const Chord* chord = &bar.front();
          double acc = 0;
          for (const Chord& c : bar) {
            if (at >= acc - 1e-9) chord = &c;
            acc += c.Beats;
          }
          std::vector<int> tones;
          for (int interval : chord->Intervals) tones.push_back(interval % 12);
          std::sort(tones.begin(), tones.end());
          tones.erase(std::unique(tones.begin(), tones.end()), tones.end());
          int root = inRange(chord->Root, 50);
          int midi = root + tones[index % tones.size()] +
                     12 * (index / static_cast<int>(tones.size()));
          long jitter = static_cast<long>(random.signedUnit() * kSampleRate * 0.006);
          double velocity = (k == 0 ? 1.0 : 0.8) * (0.92 + 0.08 * random.uniform());
          pluck(loop, frameAt(barStart + at) + jitter, midi, harp.Gain * s.Level * velocity,
                harp.Pan, 0.45 + 0.1 * random.uniform(), 3.2, random);
        }
      }
    }
    // The melody.
    double at = sectionStart;
    for (const Note& n : s.Melody) {
      if (n.Midi >= 0) {
        long start = frameAt(at), length = frameAt(at + n.Beats) - start;
        if (s.Lead == "harp") {
          pluck(loop, start, n.Midi, harp.Gain * s.Level * 1.1, -harp.Pan * 0.5, 0.5,
                std::max(2.0, n.Beats * beatSeconds + 1.5), random);
        } else if (s.Lead == "bell") {
          bell(loop, sine, start, n.Midi, bellV.Gain * s.Level * 0.6, bellV.Pan);
        } else {
          flute(loop, fluteTable, start, length, n.Midi, fluteV.Gain * s.Level, fluteV.Pan,
                random);
        }
      }
      at += n.Beats;
    }
    for (const Bell& b : s.Bells) {
      double when = sectionStart + (b.Bar - 1) * score.Meter + b.Beat;
      bell(loop, sine, frameAt(when), b.Midi, bellV.Gain * s.Level, bellV.Pan);
    }
    sectionStart += static_cast<double>(s.Bars.size() * score.Meter);
  }

  // The reverb runs over the loop as if it had already played once: it is first warmed up
  // on the loop's last twenty seconds, so its state at frame 0 is the one that the end of
  // the loop leaves behind, and the seam carries the tail on.
  std::vector<float>& left = loop.left();
  std::vector<float>& right = loop.right();
  const long frames = loop.frames();
  Reverb reverb(score.ReverbRoom, score.ReverbDamp);
  float wl = 0, wr = 0;
  long warm = std::min(frames, static_cast<long>(20 * kSampleRate));
  for (long i = frames - warm; i < frames; ++i) reverb.process(left[i] + right[i], wl, wr);
  const float wet = static_cast<float>(score.ReverbWet), dry = 1.0f - 0.5f * wet;
  for (long i = 0; i < frames; ++i) {
    reverb.process(left[i] + right[i], wl, wr);
    left[i] = left[i] * dry + wl * wet;
    right[i] = right[i] * dry + wr * wet;
  }

  // A DC blocker would need the same warm-up; instead the mean is removed, which is exact
  // for a loop.
  double meanL = 0, meanR = 0, peak = 1e-9;
  for (long i = 0; i < frames; ++i) {
    meanL += left[i];
    meanR += right[i];
  }
  meanL /= static_cast<double>(frames);
  meanR /= static_cast<double>(frames);
  for (long i = 0; i < frames; ++i) {
    peak = std::max({peak, std::abs(left[i] - meanL), std::abs(right[i] - meanR)});
  }
  // Peak at -3 dBFS: the launcher's music stays in the background.
  const double scale = 0.708 * 32767.0 / peak;
  std::vector<int16_t> out(static_cast<size_t>(frames) * 2);
  for (long i = 0; i < frames; ++i) {
    out[2 * i] = static_cast<int16_t>(std::lround((left[i] - meanL) * scale));
    out[2 * i + 1] = static_cast<int16_t>(std::lround((right[i] - meanR) * scale));
  }
  return out;
}

std::vector<uint8_t> wavFile(const std::vector<int16_t>& interleaved) {
  const uint32_t dataBytes = static_cast<uint32_t>(interleaved.size() * 2);
  std::vector<uint8_t> out(46 + static_cast<size_t>(dataBytes));
  size_t at = 0;
  auto u16 = [&](uint32_t v) {
    out[at++] = static_cast<uint8_t>(v);
    out[at++] = static_cast<uint8_t>(v >> 8);
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<uint8_t>(t[i]);
  };
  tag("RIFF");
  u32(38 + dataBytes);
  tag("WAVE");
  tag("fmt ");
  u32(18);
  u16(1);                    // PCM
  u16(2);                    // channels
  u32(kSampleRate);
  u32(kSampleRate * 4);      // bytes per second
  u16(4);                    // block align
  u16(16);                   // bits per sample
  u16(0);                    // no extra format bytes
  tag("data");
  u32(dataBytes);
  for (int16_t s : interleaved) u16(static_cast<uint16_t>(s));
  return out;
}

}  // namespace lum::synth
