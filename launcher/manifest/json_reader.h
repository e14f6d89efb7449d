// A pull reader over one JSON document with the rules of the manifest's reader: strict
// JSON (RFC 8259) nested at most 10000 deep, invalid UTF-8 inside strings read as U+FFFD
// (each invalid byte), and so is a \u escape of an unpaired surrogate. A number comes as
// its text, with its value when it is an integer within 64 bits; the caller decides what
// fits its field.
//
// The reader walks the bytes in place and builds nothing of its own: a string that needs
// no decoding is copied once, straight from the document into its destination, and a
// value that nobody reads is checked and passed over. So decoding needs the document and
// what the caller keeps, and no more.
//
// Not thread-safe; one reader per document. The document must outlive the reader.
//
// A call that meets a syntax error returns false and keeps the error for error(); the
// reader is not usable after. (This is the inner loop of a 32 MiB document: a Result per
// token, an object returned through memory, cost a quarter of the reading time.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "errors/result.h"

namespace lum {

class JsonReader {
 public:
  // The deepest nesting of arrays and objects; deeper is invalid. The same limit as the
  // reader of the publishing tools, so a document that they accept in an ignored member
  // is accepted here too.
  static constexpr size_t kMaxDepth = 10000;

  enum class Kind { Object, Array, String, Number, Bool, Null };

  // A number as written; Integer when it has neither a fraction nor an exponent, and then
  // its Value when that fits 64 bits signed.
  struct Number {
    std::string_view Text;
    bool Integer = false;
    std::optional<int64_t> Value;
  };

  explicit JsonReader(std::string_view document) : text_(document) {}

  // Whether two member names are the same bytes. Names are a few bytes long: a comparison
  // of words is quicker than a call to memcmp.
  static bool sameName(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 8 && n <= 16) {
      return word<uint64_t>(a, 0) == word<uint64_t>(b, 0) &&
             word<uint64_t>(a, n - 8) == word<uint64_t>(b, n - 8);
    }
    if (n >= 4 && n < 8) {
      return word<uint32_t>(a, 0) == word<uint32_t>(b, 0) &&
             word<uint32_t>(a, n - 4) == word<uint32_t>(b, n - 4);
    }
    return a == b;
  }

  // The kind of the value at the cursor (white space before it is passed over); false
  // when no value can begin there.
  [[nodiscard]] bool peek(Kind& kind);

  // Read the value at the cursor, which peek() said is of that kind.
  [[nodiscard]] bool readString(std::string& out);  // replaces `out`
  [[nodiscard]] bool readNumber(Number& number);
  [[nodiscard]] bool readBool(bool& value);
  [[nodiscard]] bool readNull();

  // Checks the value at the cursor, whatever it is, and passes over it.
  [[nodiscard]] bool skip();

  // Reads the object at the cursor, calling onMember(std::string_view key) for each
  // member in order; onMember must read or skip the member's value and returns false
  // when that failed. The key is the decoded name, valid until the next key is read.
  template <typename OnMember>
  [[nodiscard]] bool readObject(OnMember&& onMember);

  // The member name that most likely comes next: when the next key is written exactly so
  // (between its quotes, nothing else), it is taken without being scanned, and handed to
  // onMember as `name` itself (the same bytes, so the caller may compare addresses). Only
  // a hint; any other key reads as usual. `name` is plain ASCII without quotes or
  // backslashes, and must outlive the reads it is a hint for.
  void expectKey(std::string_view name) { expectedKey_ = name; }

  // Reads the array at the cursor, calling onElement(size_t index) for each element;
  // onElement must read or skip it and returns false when that failed.
  template <typename OnElement>
  [[nodiscard]] bool readArray(OnElement&& onElement);

  // Inside an array, at the beginning of an element: how many elements the array has from
  // this one on. The cursor stays where it is.
  [[nodiscard]] bool countElements(size_t& count);

  // Where the cursor is, and how many bytes of the document follow it.
  size_t position() const { return pos_; }
  size_t remaining() const { return text_.size() - pos_; }

  // After the top-level value: only white space may follow.
  [[nodiscard]] bool finish();

  // The syntax error that stopped the reader.
  Error error() const;

 private:
  // One string between its quotes, as written, and whether it reads as it is written (no
  // escape, only ASCII).
  struct RawString {
    std::string_view Bytes;
    bool Plain = false;
  };

  template <typename Word>
  static Word word(std::string_view text, size_t at) {
    Word w;
    std::memcpy(&w, text.data() + at, sizeof(w));
    return w;
  }

  void skipSpace() {
    // Nearly always no space at all or a single one: the first test decides.
    while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= ' ' &&
           isSpace(text_[pos_])) {
      ++pos_;
    }
  }
  static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  bool atEnd() const { return pos_ >= text_.size(); }
  char current() const { return text_[pos_]; }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // Notes a syntax error at the cursor; `context` says what was being read. Returns false.
  bool fail(const char* context);
  bool failDepth();

  bool scanString(bool needPlain, RawString& raw);
  bool scanNumber(Number& number);
  bool scanFractionAndExponent();
  bool expectWord(std::string_view word);
  bool enter(char open);
  bool readKey(std::string_view& key);
  bool readScannedKey(std::string_view& key);
  bool readColon() {
    skipSpace();
    if (!at(':')) return failColon();
    ++pos_;
    return true;
  }
  bool failColon();
  // After an element of the innermost container: `more` is true after a ',' (another
  // element follows), false after `close` (the container is done).
  bool next(char close, bool& more);
  bool failNext(char close);
  bool failValue();

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  std::string key_;  // a decoded member name that differs from how it is written
  std::string_view expectedKey_;

  // The first syntax error: what was being read, and where.
  const char* errorContext_ = nullptr;
  size_t errorOffset_ = 0;
};

// peek and next run for every value: defined here so that the decoder's loop inlines them.
inline bool JsonReader::peek(Kind& kind) {
  skipSpace();
  if (atEnd()) return failValue();
  switch (current()) {
    case '{': kind = Kind::Object; return true;
    case '[': kind = Kind::Array; return true;
    case '"': kind = Kind::String; return true;
    case 't':
    case 'f': kind = Kind::Bool; return true;
    case 'n': kind = Kind::Null; return true;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      kind = Kind::Number;
      return true;
    default:
      return failValue();
  }
}

// A key as the hint expects it, else scanned (readScannedKey, from the same place).
inline bool JsonReader::readKey(std::string_view& key) {
  skipSpace();
  const size_t expected = expectedKey_.size();
  if (pos_ + expected + 2 <= text_.size() && text_[pos_] == '"' &&
      text_[pos_ + expected + 1] == '"' &&
      sameName(text_.substr(pos_ + 1, expected), expectedKey_)) {
    key = expectedKey_;
    pos_ += expected + 2;
    return readColon();
  }
  return readScannedKey(key);
}

inline bool JsonReader::next(char close, bool& more) {
  skipSpace();
  if (at(',')) {
    ++pos_;
    more = true;
    return true;
  }
  if (at(close)) {
    ++pos_;
    more = false;
    return true;
  }
  return failNext(close);
}

template <typename OnMember>
bool JsonReader::readObject(OnMember&& onMember) {
  if (!enter('{')) return false;
  skipSpace();
  if (at('}')) {
    ++pos_;
    --depth_;
    return true;
  }
  for (bool more = true; more;) {
    std::string_view key;
    if (!readKey(key) || !onMember(key) || !next('}', more)) return false;
  }
  --depth_;
  return true;
}

template <typename OnElement>
bool JsonReader::readArray(OnElement&& onElement) {
  if (!enter('[')) return false;
  skipSpace();
  if (at(']')) {
    ++pos_;
    --depth_;
    return true;
  }
  size_t index = 0;
  for (bool more = true; more; ++index) {
    if (!onElement(index) || !next(']', more)) return false;
  }
  --depth_;
  return true;
}

}  // namespace lum
