// The score language of our background music: a small text format that names the voices,
// defines sections of bars (chords, an arpeggio pattern, a melody, bells) and plays them in
// a fixed order. The whole piece fills an exact number of sample frames, so the tempo
// follows from the length. See launcher/assets/music/evening.score for the syntax.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"

namespace lum::synth {

struct VoiceSettings {
  double Gain = 0.3;
  double Pan = 0;  // -1 left .. 1 right
};

struct Chord {
  int Root = 0;                 // pitch class 0..11, C = 0
  int Bass = 0;                 // pitch class of the bass (slash chords), else Root
  std::vector<int> Intervals;   // semitones above the root, starting with 0
  double Beats = 0;             // how long it sounds within its bar
};

struct Note {
  int Midi = -1;  // -1 is a rest
  double Beats = 0;
};

struct Bell {
  int Bar = 0;  // 1-based bar of the section
  double Beat = 0;
  int Midi = 0;
};

struct Section {
  std::string Name;
  std::vector<std::vector<Chord>> Bars;  // the chords of each bar
  std::vector<int> Arpeggio;             // ladder indexes per eighth note, -1 rests
  std::vector<Note> Melody;              // as long as the section, or empty
  std::string Lead = "flute";            // the voice that plays the melody
  std::vector<Bell> Bells;
  double Level = 1;                      // loudness of the whole section
};

struct Score {
  long Frames = 0;      // length of the loop in sample frames
  int Meter = 3;        // beats per bar
  std::map<std::string, VoiceSettings> Voices;
  double ReverbRoom = 0.8, ReverbDamp = 0.4, ReverbWet = 0.25;
  std::vector<Section> Form;  // the sections in playing order (copies)
};

// Parses a score; the error names the line and what is wrong with it.
Result<Score> parseScore(std::string_view text);

// The MIDI number of a note name such as "F#4" or "Bb3" (C4 = 60).
Result<int> parsePitch(std::string_view name);

// A chord symbol such as "D", "Bm", "F#m7", "G/D", "Asus4", "Cmaj7", "A7", "Dadd9".
Result<Chord> parseChord(std::string_view symbol);

}  // namespace lum::synth
