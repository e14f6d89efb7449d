/*
 * Turns the text of a score into the Score that the renderer plays, or into an error. parseScore
 * strips comments, joins continued lines into statements and hands each one to Parser, whose
 * current pointer decides whether it is a top-level line or belongs to the open section. Sections
 * collect in a map by name until finish checks the ones the form lists and copies them into
 * Score::Form in playing order. The meter line has to come before chords and melodies, since both
 * use it as they are read.
 */
#include "tools/synth/score.h"

#include <charconv>
#include <cmath>
#include <sstream>

namespace lum::synth {
namespace {

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  // Splitting on whitespace also drops the carriage return of a Windows line ending, which main's
  // binary read lets through. A blank line gives an empty list.
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

Result<double> parseNumber(std::string_view text) {
  double value = 0;
  // from_chars ignores the locale and takes no leading blank or plus sign. Comparing end with the
  // end of the text turns down "4x", and isfinite turns down "inf" and "nan", which from_chars
  // accepts.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::unexpected(errorf("not a number: {}", text));
  }
  return value;
}

// Consumes the letter and its accidentals from text, so the caller is left with what follows:
// "C#m7" returns 1 and leaves "m7".
Result<int> parsePitchClass(std::string_view& text) {
  static const int base[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
  if (text.empty() || text[0] < 'A' || text[0] > 'G') {
    return std::unexpected(errorf("not a note name: {}", text));
  }
  int pc = base[text[0] - 'A'];
  text.remove_prefix(1);
  while (!text.empty() && (text[0] == '#' || text[0] == 'b')) {
    pc += text[0] == '#' ? 1 : -1;
    text.remove_prefix(1);
  }
  // The first remainder can be negative, so 12 is added before the second: Cb gives 0 - 1 = -1 and
  // then 11.
  return (pc % 12 + 12) % 12;
}

// Splits "A|B C|D" style lines into bars of tokens.
std::vector<std::vector<std::string>> bars(const std::vector<std::string>& tokens) {
  std::vector<std::vector<std::string>> out(1);
  for (const std::string& t : tokens) {
    if (t == "|") {
      out.emplace_back();
    } else {
      out.back().push_back(t);
    }
  }
  // A bar sign at the very end opens a bar that nothing fills; it is dropped. An empty token list
  // gives no bars for the same reason.
  if (out.back().empty()) out.pop_back();
  return out;
}

struct Parser {
  Score score;
  std::map<std::string, Section> sections;
  // Points into sections and is null outside a section. Map nodes don't move when others are
  // added, so the pointer holds while the section is open.
  Section* current = nullptr;
  std::vector<std::string> form;

  // Needs at least one word in w; parseScore skips blank lines to keep this.
  Result<void> line(const std::vector<std::string>& w) {
    const std::string& key = w[0];
    if (current == nullptr) return topLevel(w);
    if (key == "end") {
      current = nullptr;
      return ok();
    }
    std::vector<std::string> rest(w.begin() + 1, w.end());
    if (key == "chords") return chords(rest);
    if (key == "arp") return arpeggio(rest);
    if (key == "melody") return melody(rest);
    // The name isn't checked here: renderScore plays "harp" and "bell" on those voices and
    // everything else on the flute.
    if (key == "lead" && rest.size() == 1) {
      current->Lead = rest[0];
      return ok();
    }
    if (key == "level" && rest.size() == 1) {
      LUM_ASSIGN_OR_RETURN(current->Level, parseNumber(rest[0]));
      return ok();
    }
    if (key == "bell" && rest.size() == 3) {
      Bell b;
      LUM_ASSIGN_OR_RETURN(double bar, parseNumber(rest[0]));
      // Bars count from 1 and beats from 0: in a meter of 4, bar 2 beat 1 falls on beat (2 - 1) *
      // 4 + 1 = 5 of the section.
      b.Bar = static_cast<int>(bar);
      LUM_ASSIGN_OR_RETURN(b.Beat, parseNumber(rest[1]));
      LUM_ASSIGN_OR_RETURN(b.Midi, parsePitch(rest[2]));
      current->Bells.push_back(b);
      return ok();
    }
    return std::unexpected(errorf("unknown section line: {}", key));
  }

  Result<void> topLevel(const std::vector<std::string>& w) {
    const std::string& key = w[0];
    if (key == "frames" && w.size() == 2) {
      LUM_ASSIGN_OR_RETURN(double f, parseNumber(w[1]));
      score.Frames = static_cast<long>(f);
      return ok();
    }
    if (key == "meter" && w.size() == 2) {
      LUM_ASSIGN_OR_RETURN(double m, parseNumber(w[1]));
      score.Meter = static_cast<int>(m);
      return ok();
    }
    if (key == "voice" && w.size() >= 2) {
      VoiceSettings v;
      for (size_t i = 2; i + 1 < w.size(); i += 2) {
        LUM_ASSIGN_OR_RETURN(double value, parseNumber(w[i + 1]));
        if (w[i] == "gain") {
          v.Gain = value;
        } else if (w[i] == "pan") {
          v.Pan = value;
        } else {
          return std::unexpected(errorf("unknown voice setting: {}", w[i]));
        }
      }
      // Replaces the voice as a whole, so a second line for the same voice keeps nothing of the
      // first.
      score.Voices[w[1]] = v;
      return ok();
    }
    if (key == "reverb") {
      for (size_t i = 1; i + 1 < w.size(); i += 2) {
        LUM_ASSIGN_OR_RETURN(double value, parseNumber(w[i + 1]));
        if (w[i] == "room") {
          score.ReverbRoom = value;
        } else if (w[i] == "damp") {
          score.ReverbDamp = value;
        } else if (w[i] == "wet") {
          score.ReverbWet = value;
        } else {
          return std::unexpected(errorf("unknown reverb setting: {}", w[i]));
        }
      }
      return ok();
    }
    if (key == "section" && w.size() >= 2) {
      std::string base = w.size() == 4 && w[2] == "like" ? w[3] : "";
      Section s;
      if (!base.empty()) {
        auto it = sections.find(base);
        if (it == sections.end()) return std::unexpected(errorf("unknown section {}", base));
        // A copy taken now: later changes to the base don't reach this section, and its own
        // chords, arp or melody lines replace the inherited ones.
        s = it->second;
        s.Bells.clear();  // bell strokes belong to their own section
      }
      s.Name = w[1];
      current = &(sections[w[1]] = s);
      return ok();
    }
    if (key == "form") {
      // Names are looked up in finish, so the form may stand above the sections it lists.
      form.assign(w.begin() + 1, w.end());
      return ok();
    }
    return std::unexpected(errorf("unknown line: {}", key));
  }

  Result<void> chords(const std::vector<std::string>& tokens) {
    current->Bars.clear();
    for (const auto& bar : bars(tokens)) {
      std::vector<Chord> inBar;
      for (const std::string& symbol : bar) {
        LUM_ASSIGN_OR_RETURN(Chord c, parseChord(symbol));
        // Chords share the bar equally: in a meter of 4, two get 2 beats each and three get 4/3.
        c.Beats = static_cast<double>(score.Meter) / static_cast<double>(bar.size());
        inBar.push_back(c);
      }
      current->Bars.push_back(inBar);
    }
    return ok();
  }

  Result<void> arpeggio(const std::vector<std::string>& tokens) {
    current->Arpeggio.clear();
    for (const std::string& t : tokens) {
      if (t == "-") {
        // Keeps the rest's eighth-note slot; renderScore skips negative indices. Other indices
        // count up the chord's sorted tones and go on an octave higher: on a triad, 4 is tone 4 %
        // 3 = 1 raised by 4 / 3 = 1 octave.
        current->Arpeggio.push_back(-1);
        continue;
      }
      LUM_ASSIGN_OR_RETURN(double index, parseNumber(t));
      current->Arpeggio.push_back(static_cast<int>(index));
    }
    return ok();
  }

  Result<void> melody(const std::vector<std::string>& tokens) {
    current->Melody.clear();
    int barNumber = 0;
    for (const auto& bar : bars(tokens)) {
      ++barNumber;
      double beats = 0;
      for (const std::string& t : bar) {
        size_t colon = t.find(':');
        if (colon == std::string::npos) return std::unexpected(errorf("note without length: {}", t));
        Note n;
        // A rest gets no pitch but still adds its length, so the bar check below counts it.
        if (t.substr(0, colon) != "r") {
          LUM_ASSIGN_OR_RETURN(n.Midi, parsePitch(t.substr(0, colon)));
        }
        LUM_ASSIGN_OR_RETURN(n.Beats, parseNumber(t.substr(colon + 1)));
        beats += n.Beats;
        current->Melody.push_back(n);
      }
      // The tolerance absorbs binary rounding: ten notes of 0.1 add up to slightly less than 1.
      if (std::abs(beats - score.Meter) > 1e-9) {
        return std::unexpected(errorf("melody bar {} holds {} beats", barNumber, beats));
      }
    }
    return ok();
  }

  Result<void> finish() {
    // The renderer takes frame numbers modulo Frames and divides by the total of beats, so neither
    // may be zero. Fractions were cut off on reading, so 0.5 arrives here as 0.
    if (score.Frames <= 0 || score.Meter <= 0) {
      return std::unexpected(errorf("frames and meter must be positive"));
    }
    if (form.empty()) return std::unexpected(errorf("the score has no form"));
    for (const std::string& name : form) {
      auto it = sections.find(name);
      if (it == sections.end()) return std::unexpected(errorf("form names unknown section {}", name));
      const Section& s = it->second;
      if (s.Bars.empty()) return std::unexpected(errorf("section {} has no chords", name));
      double melodyBeats = 0;
      for (const Note& n : s.Melody) melodyBeats += n.Beats;
      // Each melody bar was already measured, so this mainly catches a wrong number of bars, such
      // as new chords under a melody inherited through "like". Eight bars in a meter of 3 need 24
      // beats; a section without a melody passes.
      if (!s.Melody.empty() &&
          std::abs(melodyBeats - static_cast<double>(s.Bars.size() * score.Meter)) > 1e-9) {
        return std::unexpected(errorf("melody of section {} does not fill its bars", name));
      }
      score.Form.push_back(s);
    }
    return ok();
  }
};

}  // namespace

Result<int> parsePitch(std::string_view name) {
  static const int natural[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
  if (name.empty() || name[0] < 'A' || name[0] > 'G') {
    return std::unexpected(errorf("not a note name: {}", name));
  }
  // The octave belongs to the written letter: B#3 is C4 and Cb4 is B3.
  int midi = natural[name[0] - 'A'];
  std::string_view rest = name.substr(1);
  while (!rest.empty() && (rest[0] == '#' || rest[0] == 'b')) {
    midi += rest[0] == '#' ? 1 : -1;
    rest.remove_prefix(1);
  }
  LUM_ASSIGN_OR_RETURN(double octave, parseNumber(rest));
  // Octave -1 starts at 0, hence the + 1: A4 is (4 + 1) * 12 + 9 = 69, the note midiHz tunes to
  // 440 Hz.
  return (static_cast<int>(octave) + 1) * 12 + midi;
}

Result<Chord> parseChord(std::string_view symbol) {
  Chord c;
  std::string_view rest = symbol;
  std::string_view bass;
  // The bass is split off first so that what follows the root can match a quality as a whole:
  // "Am7/G" gives root 9, quality "m7" and bass 7.
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    bass = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  LUM_ASSIGN_OR_RETURN(c.Root, parsePitchClass(rest));
  static const std::map<std::string_view, std::vector<int>> qualities = {
      {"", {0, 4, 7}},          {"m", {0, 3, 7}},          {"7", {0, 4, 7, 10}},
      {"maj7", {0, 4, 7, 11}},  {"m7", {0, 3, 7, 10}},     {"sus2", {0, 2, 7}},
      {"sus4", {0, 5, 7}},      {"add9", {0, 4, 7, 14}},   {"6", {0, 4, 7, 9}},
      {"m6", {0, 3, 7, 9}},     {"madd9", {0, 3, 7, 14}},  {"7sus4", {0, 5, 7, 10}},
  };
  auto it = qualities.find(rest);
  if (it == qualities.end()) return std::unexpected(errorf("unknown chord: {}", symbol));
  c.Intervals = it->second;
  c.Bass = c.Root;
  if (!bass.empty()) {
    LUM_ASSIGN_OR_RETURN(c.Bass, parsePitchClass(bass));
    // parsePitchClass has consumed the bass note; anything left over, as in "C/Em", makes the
    // symbol invalid.
    if (!bass.empty()) return std::unexpected(errorf("unknown chord: {}", symbol));
  }
  return c;
}

Result<Score> parseScore(std::string_view text) {
  Parser p;
  int number = 0, statementLine = 0;
  size_t pos = 0;
  std::vector<std::string> statement;  // a statement whose last word is '|' goes on
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
      // '#' starts a comment unless it is a sharp inside a word (F#4, C#m).
      size_t i = hash;
      // Walks from one # to the next until one stands at the line's start or after a blank: in
      // "F#4:1 # theme" the first follows F and is kept, the second starts the comment.
      while (i != std::string_view::npos && i > 0 && raw[i - 1] != ' ' && raw[i - 1] != '\t') {
        i = raw.find('#', i + 1);
      }
      if (i != std::string_view::npos) raw = raw.substr(0, i);
    }
    std::vector<std::string> w = words(raw);
    // Skipping here leaves a pending statement untouched, so blank and comment lines may stand
    // between its parts.
    if (w.empty()) continue;
    // Errors name the line where the statement began, not the one where it ended.
    if (statement.empty()) statementLine = number;
    statement.insert(statement.end(), w.begin(), w.end());
    if (statement.back() == "|") continue;
    LUM_TRY(p.line(statement), "line {}: {}", statementLine);
    statement.clear();
  }
  // The text ended on a bar sign, so the statement is still waiting; bars drops the empty last
  // bar.
  if (!statement.empty()) {
    LUM_TRY(p.line(statement), "line {}: {}", statementLine);
  }
  LUM_TRY(p.finish());
  return p.score;
}

}  // namespace lum::synth
