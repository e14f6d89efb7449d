#include "launcher/manifest/json_reader.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "launcher/base/text.h"

namespace lum {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint32_t> hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  return std::nullopt;
}

// The four hex digits at `pos` (checked by the scan before this is called).
uint32_t hex4(std::string_view text, size_t pos) {
  uint32_t value = 0;
  for (size_t i = pos; i < pos + 4; ++i) value = value << 4 | *hexValue(text[i]);
  return value;
}

bool isHex4(std::string_view text, size_t pos) {
  if (pos + 4 > text.size()) return false;
  for (size_t i = pos; i < pos + 4; ++i) {
    if (!hexValue(text[i])) return false;
  }
  return true;
}

// The first byte at or after `p` that ends a run of bytes a string holds as they are: a
// quote, a backslash, a control character, and with `stopAtHigh` a byte of 0x80 or above.
// Strings are most of a manifest's bytes, so this looks at many bytes at a time: with
// SSE2 (every x86-64) sixteen, else eight in a word, where each byte that stops the run
// gets a marker bit and the lowest one is the first (a false mark can only appear above
// a true one).
[[gnu::always_inline]] inline const char* findStringStop(const char* p, const char* end,
                                                          bool stopAtHigh) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i marks =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
    const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(marks)) |
                           (stopAtHigh ? static_cast<unsigned>(_mm_movemask_epi8(x)) : 0u);
    if (stops != 0) return p + std::countr_zero(stops);
    p += 16;
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    const uint64_t high = stopAtHigh ? kHighs : 0;
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      const uint64_t quote = x ^ (kOnes * '"');
      const uint64_t backslash = x ^ (kOnes * '\\');
      const uint64_t marks = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                              ((x - kOnes * 0x20) & ~x)) & kHighs;
      if (const uint64_t stops = marks | (x & high); stops != 0) {
        return p + std::countr_zero(stops) / 8;
      }
      p += 8;
    }
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (stopAtHigh && c >= 0x80)) return p;
  }
  return end;
}

// Writes or only measures the decoded form of a string.
class DecodedText {
 public:
  explicit DecodedText(std::string* out) : out_(out) {}

  void bytes(std::string_view text) {
    if (out_) out_->append(text);
    length_ += text.size();
  }
  void rune(char32_t r) {
    const size_t before = out_ ? out_->size() : 0;
    if (out_) {
      appendUTF8(*out_, r);
      length_ += out_->size() - before;
    } else {
      length_ += r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
    }
  }
  size_t length() const { return length_; }

 private:
  std::string* out_;
  size_t length_ = 0;
};

char simpleEscape(char c) {
  switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;  // '"', '\\' and '/' stand for themselves
  }
}

bool isSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// Decodes the bytes between the quotes of a string that the scan accepted: escapes, a
// surrogate pair into one code point, an unpaired surrogate and each invalid byte into
// U+FFFD.
void decodeString(std::string_view raw, DecodedText& out) {
  size_t i = 0;
  while (i < raw.size()) {
    const char* stop = findStringStop(raw.data() + i, raw.data() + raw.size(), true);
    const size_t run = static_cast<size_t>(stop - (raw.data() + i));
    if (run > 0) {
      out.bytes(raw.substr(i, run));
      i += run;
      continue;
    }
    if (raw[i] == '\\') {
      if (raw[i + 1] != 'u') {
        out.rune(static_cast<unsigned char>(simpleEscape(raw[i + 1])));
        i += 2;
        continue;
      }
      const uint32_t unit = hex4(raw, i + 2);
      i += 6;
      if (!isSurrogate(unit)) {
        out.rune(unit);
        continue;
      }
      // A high surrogate followed by an escaped low one is one code point; anything else
      // is U+FFFD and the escape after it is read on its own.
      if (unit < 0xDC00 && raw.substr(i, 2) == "\\u" && isHex4(raw, i + 2)) {
        const uint32_t low = hex4(raw, i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.rune(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          i += 6;
          continue;
        }
      }
      out.rune(kReplacementChar);
      continue;
    }
    const DecodedRune d = decodeRune(raw, i);
    if (d.Rune == kReplacementChar && d.Length == 1) {
      out.rune(kReplacementChar);
    } else {
      out.bytes(raw.substr(i, d.Length));
    }
    i += d.Length;
  }
}

// The text of a string as it is decoded, in `out`, with room made once: a string of
// invalid bytes triples in length, and growing step by step would hold two copies.
void assignDecoded(std::string_view raw, std::string& out) {
  DecodedText measure(nullptr);
  decodeString(raw, measure);
  out.clear();
  out.reserve(measure.length());
  DecodedText write(&out);
  decodeString(raw, write);
}

std::string describeByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02X}", b);
}

}  // namespace

bool JsonReader::fail(const char* context) {
  if (errorContext_ == nullptr) {
    errorContext_ = context;
    errorOffset_ = std::min(pos_, text_.size());
  }
  return false;
}

namespace {
constexpr const char* kTooDeep = "exceeded max depth";
}  // namespace

bool JsonReader::failDepth() { return fail(kTooDeep); }

Error JsonReader::error() const {
  const char* context = errorContext_ ? errorContext_ : "";
  if (context == kTooDeep) return errorf("{} at offset {}", context, errorOffset_);
  if (errorOffset_ >= text_.size()) return errorf("unexpected end of JSON input {}", context);
  return errorf("invalid character {} {} at offset {}", describeByte(text_[errorOffset_]), context,
                errorOffset_);
}

// Inlined into its callers: returning the result through memory cost more than the scan of
// a short string.
[[gnu::always_inline]] inline bool JsonReader::scanString(bool needPlain, RawString& raw) {
  ++pos_;  // the opening quote
  const size_t start = pos_;
  const char* end = text_.data() + text_.size();
  bool plain = true;
  for (;;) {
    const char* stop = findStringStop(text_.data() + pos_, end, needPlain && plain);
    pos_ = static_cast<size_t>(stop - text_.data());
    if (atEnd()) return fail("in string literal");
    const auto c = static_cast<unsigned char>(current());
    if (c == '"') break;
    plain = false;
    if (c >= 0x80) {
      ++pos_;
    } else if (c == '\\') {
      ++pos_;
      if (atEnd()) return fail("in string escape code");
      const char e = current();
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          ++pos_;
          if (atEnd() || !hexValue(current())) return fail("in \\u hexadecimal character escape");
        }
        ++pos_;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        ++pos_;
      } else {
        return fail("in string escape code");
      }
    } else {
      return fail("in string literal");
    }
  }
  raw = RawString{text_.substr(start, pos_ - start), plain};
  ++pos_;  // the closing quote
  return true;
}

bool JsonReader::readString(std::string& out) {
  RawString raw;
  if (!scanString(true, raw)) return false;
  if (raw.Plain) {
    out.assign(raw.Bytes);
  } else {
    assignDecoded(raw.Bytes, out);
  }
  return true;
}

bool JsonReader::readScannedKey(std::string_view& key) {
  skipSpace();
  if (!at('"')) return fail("looking for beginning of object key string");
  RawString raw;
  if (!scanString(true, raw)) return false;
  key = raw.Bytes;
  if (!raw.Plain) {
    assignDecoded(raw.Bytes, key_);
    key = key_;
  }
  return readColon();
}

bool JsonReader::failColon() { return fail("after object key"); }

namespace {

// Whether the value of the decimal digits `digits` is beyond 64 bits.
bool digitsOverflow(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, with the value of an integer worked out
// on the way (a manifest has three numbers in every resource).
bool JsonReader::scanNumber(Number& number) {
  const size_t start = pos_;
  const bool negative = at('-');
  if (negative) ++pos_;
  uint64_t magnitude = 0;
  bool overflow = false;
  if (at('0')) {
    ++pos_;
  } else {
    if (atEnd() || !isDigit(current())) return fail("in numeric literal");
    // In locals: a member written back on every digit cost a store per digit.
    const char* p = text_.data();
    const size_t first = pos_;
    size_t i = pos_;
    for (; i < text_.size() && isDigit(p[i]); ++i) {
      magnitude = magnitude * 10 + static_cast<uint64_t>(p[i] - '0');
    }
    pos_ = i;
    // Nineteen digits always fit 64 bits; more only sometimes.
    if (i - first > 19) overflow = digitsOverflow(text_.substr(first, i - first));
  }
  bool integer = true;
  if (!atEnd() && (current() == '.' || current() == 'e' || current() == 'E')) {
    if (!scanFractionAndExponent()) return false;
    integer = false;
  }
  number.Text = text_.substr(start, pos_ - start);
  number.Integer = integer;
  number.Value.reset();
  constexpr uint64_t kLargest = uint64_t{1} << 63;  // the magnitude of INT64_MIN
  if (integer && !overflow && magnitude < kLargest + (negative ? 1 : 0)) {
    number.Value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  }
  return true;
}

bool JsonReader::scanFractionAndExponent() {
  const auto digits = [&] {
    if (atEnd() || !isDigit(current())) return false;
    while (!atEnd() && isDigit(current())) ++pos_;
    return true;
  };
  if (at('.')) {
    ++pos_;
    if (!digits()) return fail("after decimal point in numeric literal");
  }
  if (at('e') || at('E')) {
    ++pos_;
    if (at('+') || at('-')) ++pos_;
    if (!digits()) return fail("in exponent of numeric literal");
  }
  return true;
}

bool JsonReader::readNumber(Number& number) { return scanNumber(number); }

bool JsonReader::expectWord(std::string_view word) {
  for (char c : word) {
    if (!at(c)) return fail("in literal");
    ++pos_;
  }
  return true;
}

bool JsonReader::readBool(bool& value) {
  value = at('t');
  return expectWord(value ? "true" : "false");
}

bool JsonReader::readNull() { return expectWord("null"); }

bool JsonReader::enter(char open) {
  if (depth_ >= kMaxDepth) return failDepth();
  if (!at(open)) return fail("looking for beginning of value");
  ++depth_;
  ++pos_;
  return true;
}

bool JsonReader::failNext(char close) {
  return fail(close == '}' ? "after object key:value pair" : "after array element");
}

bool JsonReader::failValue() { return fail("looking for beginning of value"); }

// Iterative, so that the depth of an ignored value costs no stack: `open` holds the
// closing bracket of each container entered here.
bool JsonReader::skip() {
  std::string open;
  std::string_view key;
  for (;;) {
    // At the beginning of a value.
    Kind kind{};
    if (!peek(kind)) return false;
    switch (kind) {
      case Kind::Object:
      case Kind::Array: {
        const char close = kind == Kind::Object ? '}' : ']';
        if (!enter(kind == Kind::Object ? '{' : '[')) return false;
        skipSpace();
        if (at(close)) {
          ++pos_;
          --depth_;
          break;
        }
        open += close;
        if (kind == Kind::Object && !readKey(key)) return false;
        continue;  // to the first member's or element's value
      }
      case Kind::String: {
        RawString raw;
        if (!scanString(false, raw)) return false;
        break;
      }
      case Kind::Number: {
        Number number;
        if (!scanNumber(number)) return false;
        break;
      }
      case Kind::Bool: {
        bool value;
        if (!readBool(value)) return false;
        break;
      }
      case Kind::Null:
        if (!readNull()) return false;
        break;
    }
    // After a value: close the containers it ends, until one goes on or none is left.
    bool more = false;
    while (!open.empty() && !more) {
      if (!next(open.back(), more)) return false;
      if (!more) {
        open.pop_back();
        --depth_;
      }
    }
    if (open.empty()) return true;
    if (open.back() == '}' && !readKey(key)) return false;
  }
}

bool JsonReader::countElements(size_t& count) {
  const size_t start = pos_;
  count = 0;
  for (bool more = true; more; ++count) {
    if (!skip() || !next(']', more)) return false;
  }
  pos_ = start;
  return true;
}

bool JsonReader::finish() {
  skipSpace();
  if (!atEnd()) return fail("after top-level value");
  return true;
}

}  // namespace lum
