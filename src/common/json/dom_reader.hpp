// DomReader: the cursor the generic decoding in fields.hpp walks when simdjson has accepted the
// whole document. It walks simdjson's parsed tape (its documented layout) beside the list of
// structural character positions, so it can also give the exact text of any value. It has
// Reader's interface and decides every document simdjson accepted by itself, type and value
// errors included, worded as Reader words them (FieldErrors); Reader reads only what simdjson
// refuses. The differential fuzz target (fuzz/readers) holds the two to the same outcome.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"
#include "common/json/reader.hpp"

namespace zelk::json {

class Any;
struct Raw;

// A document simdjson accepted: its tape, string buffer and structural positions, and the text
// they refer to. Owned by a DomDocument; valid while that lives.
struct DomTape {
  const std::uint64_t* tape = nullptr;
  const std::uint8_t* strings = nullptr;
  const std::uint32_t* structurals = nullptr;
  std::uint32_t structuralCount = 0;
  std::string_view text;
};

// One value inside a DomTape: where it sits on the tape and in the structural list.
struct DomCursor {
  const DomTape* doc = nullptr;
  std::size_t tape = 0;
  std::uint32_t structural = 0;
};

// Parses text with simdjson into a parser of this thread that no enclosing DomDocument uses.
// ok() is false when simdjson refuses the text (then today's reader must read it).
class DomDocument {
 public:
  explicit DomDocument(std::string_view text);
  ~DomDocument();
  DomDocument(const DomDocument&) = delete;
  DomDocument& operator=(const DomDocument&) = delete;

  bool ok() const { return ok_; }
  DomCursor root() const { return DomCursor{&tape_, 1, 0}; }

 private:
  DomTape tape_;
  bool ok_ = false;
  int level_ = -1;
};

// The text of a value read as Raw from a document still being read remembers where it came from,
// so that decoding that text again walks the same tape instead of parsing it a second time.
void rememberSpan(std::string_view text, const DomCursor& at);
// The cursor of a remembered value whose text equals text, if any.
bool findSpan(std::string_view text, DomCursor& at);

class DomReader {
 public:
  explicit DomReader(const DomCursor& c) : doc_(*c.doc), t_(c.tape), s_(c.structural) {}

  Kind peek() const {
    if (!live()) return Kind::Invalid;
    switch (type()) {
      case 'n': return Kind::Null;
      case 't':
      case 'f': return Kind::Bool;
      case '"': return Kind::String;
      case 'l':
      case 'u':
      case 'd': return Kind::Number;
      case '[': return Kind::Array;
      case '{': return Kind::Object;
      default: return Kind::Invalid;
    }
  }

  void null() { step(1); }
  bool boolean() {
    const bool v = type() == 't';
    step(1);
    return v;
  }
  void string(std::string& out) {
    out.assign(stringViewAt(t_));
    step(1);
  }
  std::string_view stringView() {
    const std::string_view v = stringViewAt(t_);
    step(1);
    return v;
  }

  // A number into an integer type: an integer literal that fits, else a value error naming the
  // literal (a fraction, an exponent, out of range), the number consumed.
  template <class I>
  void integer(I& v, std::string_view typeName) {
    if (type() == 'l') {
      const auto x = static_cast<std::int64_t>(doc_.tape[t_ + 1]);
      if (x >= std::numeric_limits<I>::min() && x <= std::numeric_limits<I>::max()) {
        v = static_cast<I>(x);
        step(2);
        return;
      }
    }
    const std::string_view literal = raw();
    errors_.valueError("number", literal, typeName);
  }
  // A number as a double, rounded to nearest as from_chars reads its literal.
  double float64() {
    const char k = type();
    const std::uint64_t w = doc_.tape[t_ + 1];
    // simdjson reads "-0" as the integer 0; as a double it is -0, as from_chars reads it.
    const bool minus = doc_.text[doc_.structurals[s_]] == '-';
    step(2);
    if (k == 'd') return std::bit_cast<double>(w);
    if (k == 'l') return w == 0 && minus ? -0.0 : static_cast<double>(static_cast<std::int64_t>(w));
    return static_cast<double>(w);
  }

  void skip() {
    if (!live()) return;
    const char k = type();
    if (k == '{' || k == '[') {
      t_ = static_cast<std::size_t>(doc_.tape[t_] & 0xFFFFFFFFu);
      s_ = closing(s_) + 1;
    } else {
      step(k == 'l' || k == 'u' || k == 'd' ? 2 : 1);
    }
  }
  // Consumes any value and gives its exact text.
  std::string_view raw() {
    if (!live()) return {};
    const std::size_t start = doc_.structurals[s_];
    const char k = type();
    std::size_t end;
    if (k == '{' || k == '[') {
      const std::uint32_t c = closing(s_);
      end = doc_.structurals[c] + 1;
      t_ = static_cast<std::size_t>(doc_.tape[t_] & 0xFFFFFFFFu);
      s_ = c + 1;
    } else {
      // A scalar ends where the white space before the next structural character begins.
      end = s_ + 1 < doc_.structuralCount ? doc_.structurals[s_ + 1] : doc_.text.size();
      while (end > start && isSpace(doc_.text[end - 1])) --end;
      step(k == 'l' || k == 'u' || k == 'd' ? 2 : 1);
    }
    return doc_.text.substr(start, end - start);
  }
  DomCursor cursor() const { return DomCursor{&doc_, t_, s_}; }

  // The number of elements of the array peek() has just reported (a hint: at most 2^24 - 1).
  std::size_t elementCount() const { return static_cast<std::size_t>((doc_.tape[t_] >> 32) & 0xFFFFFFu); }

  // simdjson refuses documents nested deeper than the parser's limit, below kFrames.
  void beginObject() {
    first_[++depth_] = true;
    step(1);
  }
  void beginArray() { beginObject(); }
  bool nextKey(std::string_view& key) {
    if (!live()) return false;
    if (type() == '}') return close();
    if (!first_[depth_]) ++s_;  // the comma
    first_[depth_] = false;
    key = stringViewAt(t_);
    ++t_;
    s_ += 2;  // the key and its colon
    return true;
  }
  bool nextElement() {
    if (!live()) return false;
    if (type() == ']') return close();
    if (!first_[depth_]) ++s_;
    first_[depth_] = false;
    return true;
  }

  // A value of the wrong kind: recorded when it is the first error, and skipped.
  void typeError(Kind found, std::string_view expected) {
    errors_.typeError(found, expected);
    skip();
  }
  void valueError(std::string_view what, std::string_view literal, std::string_view expected) {
    errors_.valueError(what, literal, expected);
  }
  // A self-decoding type failed: reading ends here with its error, as with Reader.
  void stop(Error e) {
    if (!live()) return;
    stopped_ = true;
    stop_ = std::move(e);
  }
  void pushKey(std::string_view k) { errors_.pushKey(k); }
  void pushIndex(std::size_t i) { errors_.pushIndex(i); }
  void popKey() { errors_.pop(); }
  bool live() const { return !stopped_; }
  // The outcome: a stop's error (what was read before it stays), the first type or value error
  // (every other field filled), or success.
  Reader::Outcome finish() {
    if (stopped_) return {std::unexpected(std::move(*stop_)), true};
    if (errors_.first()) return {std::unexpected(*errors_.first()), true};
    return {Result<>{}, true};
  }

 private:
  static constexpr int kFrames = 1024;

  static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  char type() const { return static_cast<char>(doc_.tape[t_] >> 56); }
  std::string_view stringViewAt(std::size_t t) const {
    const std::uint8_t* p = doc_.strings + (doc_.tape[t] & 0x00FFFFFFFFFFFFFFu);
    std::uint32_t len;
    std::memcpy(&len, p, sizeof len);
    return {reinterpret_cast<const char*>(p + sizeof len), len};
  }
  void step(std::size_t words) {
    t_ += words;
    ++s_;
  }
  bool close() {
    step(1);
    --depth_;
    return false;
  }
  // The structural index of the bracket closing the one at s.
  std::uint32_t closing(std::uint32_t s) const {
    int depth = 0;
    for (;; ++s) {
      const char c = doc_.text[doc_.structurals[s]];
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return s;
      }
    }
  }

  const DomTape& doc_;
  std::size_t t_;
  std::uint32_t s_;
  int depth_ = 0;
  bool stopped_ = false;
  std::optional<Error> stop_;
  FieldErrors errors_;
  bool first_[kFrames] = {};
};

void readValue(DomReader& r, Any& v);

}  // namespace zelk::json
