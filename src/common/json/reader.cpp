/*
 * Walks JSON text with one cursor, pos_, and hands out literals, unescaped strings or skipped
 * spans. A caller looks ahead with peek(), consumes the value with the matching method, and steps
 * through containers with nextKey() or nextElement(), which take the separators and closing
 * brackets. Failures travel two ways: syntaxError() makes live() false and so ends the walk, while
 * typeError() and valueError() leave a note in FieldErrors and reading goes on. finish() comes
 * last, as it settles which failure the caller sees. validate() runs the same reader over a text
 * with a single skip().
 */
#include "common/json/reader.hpp"

#include <bit>
#include <cstring>

#include "common/excerpt.hpp"

#include "common/json/chars.hpp"
#include "common/json/number.hpp"
#include "common/json/utf8.hpp"

namespace zelk::json {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The first position from pos on that holds a quote, a backslash, a control character or a
// non-ASCII byte (or n): eight bytes at a time, then byte by byte.
std::size_t plainRunEnd(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  // Only little-endian targets take the fast path: there the first byte of the text sits in the
  // lowest bits of x, so the lowest flagged bit belongs to the earliest byte.
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (pos + 8 <= n) {
      std::uint64_t x;
      std::memcpy(&x, text.data() + pos, 8);
      const std::uint64_t q = x ^ (ones * '"');
      const std::uint64_t b = x ^ (ones * '\\');
      // A byte is flagged when it is zero after the xor (quote, backslash), below 0x20, or has
      // its high bit set. Borrows can only flag bytes after a truly flagged one.
      const std::uint64_t m = ((q - ones) & ~q) | ((b - ones) & ~b) | ((x - ones * 0x20) & ~x) | x;
      // Only bit 7 of each byte counts as a flag. A quote in byte 3 sets bit 31, and 31 / 8 gives
      // 3. False flags from borrows lie above a true one, so taking the lowest bit never picks
      // them.
      const std::uint64_t hit = m & highs;
      if (hit) return pos + static_cast<std::size_t>(std::countr_zero(hit) / 8);
      pos += 8;
    }
  }
  while (pos < n) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++pos;
  }
  return pos;
}

// Characters that may end a scalar in valid JSON.
bool endsScalar(char c) { return c == ',' || c == '}' || c == ']' || isWs(c); }

}  // namespace

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::Invalid: break;
  }
  return "invalid value";
}

// Only a view of the text is kept: the text must outlive the reader and the views that number()
// and raw() return.
Reader::Reader(std::string_view text, DecodeOptions opts) : text_(text), opts_(opts) {}

// The first error wins, and its offset is pos_ at the moment of the call, so callers must leave
// pos_ where the trouble is before reporting it.
void Reader::syntaxError(std::string_view what) {
  if (failed_) return;
  failed_ = true;
  std::string t = "json: syntax error at offset ";
  t += std::to_string(pos_);
  t += ": ";
  t += what;
  syntax_ = Error(std::move(t));
}

// Judges by the first character alone and does not consume it: tru is reported as Bool, and the
// method that consumes the value finds the damage.
Kind Reader::peek() {
  if (!live()) return Kind::Invalid;
  skipWs();
  if (pos_ >= text_.size()) {
    syntaxError("unexpected end of input");
    return Kind::Invalid;
  }
  switch (text_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::Number;
    default: break;
  }
  std::string what = "invalid character '";
  what += text_[pos_];
  what += "' looking for the beginning of a value";
  syntaxError(what);
  return Kind::Invalid;
}

bool Reader::skipLiteral(std::string_view lit) {
  if (text_.substr(pos_, lit.size()) != lit) {
    // A text that ends in the middle of the literal is told apart from a wrong one: a final tr is
    // an unexpected end, trx an invalid literal.
    syntaxError(pos_ + lit.size() > text_.size() && lit.starts_with(text_.substr(pos_))
                     ? "unexpected end of input"
                     : "invalid literal");
    return false;
  }
  pos_ += lit.size();
  return true;
}

void Reader::null() {
  skipWs();
  skipLiteral("null");
}

// A damaged literal also gives false; live() tells it from a real false.
bool Reader::boolean() {
  skipWs();
  if (pos_ < text_.size() && text_[pos_] == 't') return skipLiteral("true");
  skipLiteral("false");
  return false;
}

bool Reader::skipNumber() {
  // scanNumber moves pos_ itself, so on failure the reported offset is that of the offending
  // character: for 1.x at the start of the text it is 2, the x.
  switch (scanNumber(text_, pos_)) {
    case NumberScan::Ok: return true;
    case NumberScan::End: syntaxError("unexpected end of input in a number"); break;
    case NumberScan::BadStart: syntaxError("invalid character in a number"); break;
    case NumberScan::BadFraction: syntaxError("invalid character after a decimal point"); break;
    case NumberScan::BadExponent: syntaxError("invalid character in an exponent"); break;
  }
  return false;
}

std::string_view Reader::number() {
  skipWs();
  const std::size_t start = pos_;
  if (!skipNumber()) return {};
  return text_.substr(start, pos_ - start);
}

// Scans a string at pos_ (on its opening quote). With out == nullptr only checks it; otherwise
// gives the unescaped text, a view into the document when no change was needed, else in out.
namespace {
enum class StrStatus { Ok, Eof, Control, BadEscape };
}

// start marks the first byte not yet copied to out, and copying tells whether out has been taken
// into use. For a\nb the escape appends a, then the newline, and moves start to b; the closing
// quote appends b. On failure pos stays where the scan stopped, which becomes the error offset.
static StrStatus scanString(std::string_view text, std::size_t& pos, std::string* out, std::string_view* view) {
  const std::size_t n = text.size();
  ++pos;  // opening quote
  std::size_t start = pos;
  // The common case: plain ASCII up to the closing quote.
  pos = plainRunEnd(text, pos);
  if (pos < n && text[pos] == '"') {
    if (view) *view = text.substr(start, pos - start);
    ++pos;
    return StrStatus::Ok;
  }
  bool copying = false;
  for (;;) {
    pos = plainRunEnd(text, pos);
    if (pos >= n) return StrStatus::Eof;
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      if (view) {
        if (copying) {
          out->append(text.data() + start, pos - start);
          *view = *out;
        } else {
          *view = text.substr(start, pos - start);
        }
      }
      ++pos;
      return StrStatus::Ok;
    }
    if (c < 0x20) return StrStatus::Control;
    if (c >= 0x80) {
      const std::size_t len = utf8Len(text, pos);
      if (len != 0) {
        pos += len;
        continue;
      }
      if (view) {
        if (!copying) {
          out->clear();
          copying = true;
        }
        out->append(text.data() + start, pos - start);
        *out += kReplacement;
      }
      // One byte is given up per replacement and the next is judged afresh, so two refused bytes
      // in a row give two U+FFFD.
      start = ++pos;
      continue;
    }
    // Backslash escape.
    if (view) {
      if (!copying) {
        out->clear();
        copying = true;
      }
      out->append(text.data() + start, pos - start);
    }
    ++pos;
    if (pos >= n) return StrStatus::Eof;
    const char e = text[pos++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        const long cp = hex4(text, pos);
        // Eof means that fewer than four characters are left in the whole text, the closing quote
        // included; with four or more left, a bad digit is an invalid escape.
        if (cp < 0) return pos + 4 > n ? StrStatus::Eof : StrStatus::BadEscape;
        pos += 4;
        std::uint32_t code = static_cast<std::uint32_t>(cp);
        if (code >= 0xD800 && code <= 0xDFFF) {
          // A high surrogate needs a low one right after it; anything else becomes U+FFFD.
          std::uint32_t combined = 0xFFFD;
          if (code <= 0xDBFF && pos + 6 <= n && text[pos] == '\\' && text[pos + 1] == 'u') {
            const long lo = hex4(text, pos + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              combined = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
              pos += 6;
            }
          }
          code = combined;
        }
        if (view) appendUtf8(*out, code);
        break;
      }
      default: return StrStatus::BadEscape;
    }
    if (plain && view) *out += plain;
    start = pos;
  }
}

// After a syntax error out may already hold the beginning of the string, so its content counts
// only while live() is true.
void Reader::string(std::string& out) {
  skipWs();
  std::string_view v;
  const StrStatus s = scanString(text_, pos_, &out, &v);
  if (s != StrStatus::Ok) {
    syntaxError(s == StrStatus::Eof       ? "unexpected end of input in a string"
                 : s == StrStatus::Control ? "control character in a string"
                                           : "invalid escape in a string");
    return;
  }
  // When something had to be changed, v is a view of out itself and the text is already in place;
  // otherwise v points into the document and must be copied.
  if (v.data() != out.data()) out.assign(v);
}

bool Reader::skipString() {
  const StrStatus s = scanString(text_, pos_, nullptr, nullptr);
  if (s == StrStatus::Ok) return true;
  syntaxError(s == StrStatus::Eof       ? "unexpected end of input in a string"
               : s == StrStatus::Control ? "control character in a string"
                                         : "invalid escape in a string");
  return false;
}

// depth is the number of containers already open around this value, those the caller opened
// included. The limit therefore holds for the document as a whole and also bounds this recursion:
// 1000 nested arrays pass, the 1001st is refused.
bool Reader::skipValueChecked(int depth) {
  skipWs();
  if (pos_ >= text_.size()) {
    syntaxError("unexpected end of input");
    return false;
  }
  const char c = text_[pos_];
  switch (c) {
    case '"': return skipString();
    case 'n': return skipLiteral("null");
    case 't': return skipLiteral("true");
    case 'f': return skipLiteral("false");
    case '{':
    case '[': {
      const bool obj = c == '{';
      const char close = obj ? '}' : ']';
      if (depth + 1 > kMaxDepth) {
        syntaxError("nesting too deep");
        return false;
      }
      ++pos_;
      skipWs();
      // An empty container is accepted only here, before the loop. After a comma the loop demands
      // another member, so [1,] fails on the bracket and {"a":1,} for want of a key.
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
        return true;
      }
      for (;;) {
        if (obj) {
          skipWs();
          if (pos_ >= text_.size()) {
            syntaxError("unexpected end of input");
            return false;
          }
          if (text_[pos_] != '"') {
            syntaxError("expected a string key");
            return false;
          }
          if (!skipString()) return false;
          skipWs();
          if (pos_ >= text_.size() || text_[pos_] != ':') {
            syntaxError(pos_ >= text_.size() ? "unexpected end of input" : "expected ':' after an object key");
            return false;
          }
          ++pos_;
        }
        if (!skipValueChecked(depth + 1)) return false;
        skipWs();
        if (pos_ >= text_.size()) {
          syntaxError("unexpected end of input");
          return false;
        }
        if (text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (text_[pos_] == close) {
          ++pos_;
          return true;
        }
        syntaxError(obj ? "expected ',' or '}' after an object value" : "expected ',' or ']' after an array element");
        return false;
      }
    }
    default:
      if (c == '-' || isDigit(c)) return skipNumber();
      break;
  }
  std::string what = "invalid character '";
  what += c;
  what += "' looking for the beginning of a value";
  syntaxError(what);
  return false;
}

// Skips a value of text already known to be valid.
bool Reader::skipValueFast() {
  skipWs();
  const std::size_t n = text_.size();
  if (pos_ >= n) {
    syntaxError("unexpected end of input");
    return false;
  }
  const char* const base = text_.data();
  // A quote closes the string when an even number of backslashes stands right before it: after two
  // backslashes it closes, after one it is escaped and the search goes on. The count stops at p,
  // since what lies before p is the opening quote or a quote already passed.
  auto skipStr = [&] {
    std::size_t p = pos_ + 1;
    for (;;) {
      const void* q = std::memchr(base + p, '"', n - p);
      if (!q) return false;
      std::size_t at = static_cast<const char*>(q) - base;
      std::size_t bs = 0;
      while (at - bs > p && base[at - bs - 1] == '\\') ++bs;
      p = at + 1;
      if (bs % 2 == 0) break;
    }
    pos_ = p;
    return true;
  };
  const char c = text_[pos_];
  if (c == '"') {
    if (skipStr()) return true;
  } else if (c == '{' || c == '[') {
    // Both bracket kinds share one count and are not matched against each other, which is enough
    // only because the text is known to be valid. Strings are jumped over whole, so brackets
    // inside them do not count.
    int d = 0;
    while (pos_ < n) {
      const char k = base[pos_];
      if (k == '"') {
        if (!skipStr()) break;
        continue;
      }
      if (k == '{' || k == '[') {
        ++d;
      } else if (k == '}' || k == ']') {
        if (--d == 0) {
          ++pos_;
          return true;
        }
      }
      ++pos_;
    }
  } else {
    while (pos_ < n && !endsScalar(base[pos_])) ++pos_;
    // Running into the end of the text is no error here: a lone scalar such as 12 may be the whole
    // document.
    return true;
  }
  syntaxError("unexpected end of input");
  return false;
}

// Failure is not returned but shows in live(). The checked path gets depth_, so that containers
// opened with beginObject() or beginArray() count towards the nesting limit.
void Reader::skip() {
  if (!live()) return;
  if (opts_.validated) {
    skipValueFast();
  } else {
    skipValueChecked(depth_);
  }
}

std::string_view Reader::raw() {
  if (!live()) return {};
  skipWs();
  const std::size_t start = pos_;
  skip();
  // A value that broke off halfway has no exact text, so an empty view is returned instead of a
  // partial one.
  if (!live()) return {};
  return text_.substr(start, pos_ - start);
}

// Steps over the opening bracket without looking at it, which is why peek() must have reported the
// container first. first_ is set anew because an earlier container at the same depth has left its
// slot false.
void Reader::beginObject() {
  skipWs();
  if (depth_ + 1 > kMaxDepth) {
    syntaxError("nesting too deep");
    return;
  }
  ++pos_;
  ++depth_;
  first_[depth_] = true;
}

// The bracket kind is not remembered: the choice of nextKey() or nextElement() decides which
// closing bracket is accepted, so the loop must match the begin call.
void Reader::beginArray() { beginObject(); }

// False means either the closing brace or a failure; live() tells which. One keyScratch_ serves
// all depths, so a key that needed unescaping is overwritten when a nested object reads such a
// key: use or copy it before reading the value.
bool Reader::nextKey(std::string_view& key) {
  if (!live()) return false;
  skipWs();
  if (pos_ >= text_.size()) {
    syntaxError("unexpected end of input");
    return false;
  }
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first_[depth_]) {
    if (c != ',') {
      syntaxError("expected ',' or '}' after an object value");
      return false;
    }
    ++pos_;
    skipWs();
    if (pos_ >= text_.size()) {
      syntaxError("unexpected end of input");
      return false;
    }
    // c is read again after the comma and must now be a quote. The closing brace was looked for
    // before the comma only, so {"a":1,} is refused.
    c = text_[pos_];
  }
  first_[depth_] = false;
  if (c != '"') {
    syntaxError("expected a string key");
    return false;
  }
  const StrStatus s = scanString(text_, pos_, &keyScratch_, &key);
  if (s != StrStatus::Ok) {
    syntaxError(s == StrStatus::Eof       ? "unexpected end of input in a string"
                 : s == StrStatus::Control ? "control character in a string"
                                           : "invalid escape in a string");
    return false;
  }
  skipWs();
  if (pos_ >= text_.size() || text_[pos_] != ':') {
    syntaxError(pos_ >= text_.size() ? "unexpected end of input" : "expected ':' after an object key");
    return false;
  }
  ++pos_;
  return true;
}

bool Reader::nextElement() {
  if (!live()) return false;
  skipWs();
  if (pos_ >= text_.size()) {
    syntaxError("unexpected end of input");
    return false;
  }
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first_[depth_]) {
    if (c != ',') {
      syntaxError("expected ',' or ']' after an array element");
      return false;
    }
    ++pos_;
    skipWs();
    // Refuses [1,] at once. If the text ends after the comma, the result is true and the peek()
    // that follows reports the end.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      syntaxError("invalid character ']' looking for the beginning of a value");
      return false;
    }
  }
  first_[depth_] = false;
  return true;
}

// A slot with index_ >= 0 is a list position and is left out: items, position 2, name gives
// items.name, where locatedPath() gives items[2].name. Levels beyond kPathMax are counted in len_
// but not stored, so pops stay balanced and a deeper path is cut to its first 32 levels.
std::string FieldErrors::path() const {
  std::string p;
  const int len = len_ < kPathMax ? len_ : kPathMax;
  for (int i = 0; i < len; ++i) {
    if (index_[i] >= 0) continue;
    if (!p.empty()) p += '.';
    p += path_[i];
  }
  return p;
}

std::string FieldErrors::locatedPath() const {
  std::string p;
  const int len = len_ < kPathMax ? len_ : kPathMax;
  for (int i = 0; i < len; ++i) {
    if (index_[i] >= 0) {
      p += '[';
      p += std::to_string(index_[i]);
      p += ']';
      continue;
    }
    if (!p.empty()) p += '.';
    p += path_[i];
  }
  return p;
}

// Words the error twice from the same parts. A string at items[2].name, with int expected, reads:
// json: cannot decode string into field "items.name" of type int; the located form reads:
// items[2].name: cannot decode string into int.
void FieldErrors::recordFirstError(std::string text, std::string_view found, std::string_view expected) {
  if (len_ > 0) {
    text += " into field \"";
    text += path();
    text += "\" of type ";
  } else {
    text += " into a value of type ";
  }
  text += expected;
  Error e(std::move(text));
  std::string where = locatedPath();
  if (!where.empty()) where += ": ";
  e.located = where + "cannot decode " + std::string(found) + " into " + std::string(expected);
  first_ = std::move(e);
}

void FieldErrors::typeError(Kind found, std::string_view expected) {
  if (first_) return;
  std::string t = "json: cannot decode ";
  t += kindName(found);
  recordFirstError(std::move(t), kindName(found), expected);
}

void FieldErrors::valueError(std::string_view what, std::string_view literal, std::string_view expected) {
  if (first_) return;
  std::string t = "json: cannot decode ";
  t += what;
  // A literal can be as long as its document (a number of a million digits): error texts reach
  // log lines, so only its beginning goes with them.
  const std::string shown = excerpt(literal);
  // literal now views shown, so shown must live as long as literal is used below.
  literal = shown;
  if (!literal.empty()) {
    t += ' ';
    t += literal;
  }
  std::string found(what);
  if (!literal.empty()) {
    found += ' ';
    found += literal;
  }
  recordFirstError(std::move(t), found, expected);
}

void Reader::typeError(Kind found, std::string_view expected) {
  errors_.typeError(found, expected);
  // Without this skip the next nextKey() or nextElement() would meet the unread value where it
  // looks for a comma or a closing bracket.
  skip();
}

void Reader::valueError(std::string_view what, std::string_view literal, std::string_view expected) {
  errors_.valueError(what, literal, expected);
}

void Reader::stop(Error e) {
  // The first cause to end the walk is kept: a later stop, or one that follows a syntax error, is
  // dropped.
  if (stopped_ || failed_) return;
  stopped_ = true;
  stop_ = std::move(e);
}

// The order of the checks is the ranking of the errors: syntax first, then a decoder's stop, then
// text after the value, and the recorded field error last. The last still leaves the outcome
// committable, since the document itself was sound.
Reader::Outcome Reader::finish() {
  if (failed_) return {std::unexpected(*syntax_), false};
  if (stopped_) {
    // The rest of the document was not read; it must still be valid JSON.
    if (!opts_.validated) {
      // Checks again from the start of the text with a fresh reader. If that finds a syntax error,
      // it replaces the decoder's error and the outcome is not committable.
      if (auto v = validate(text_, opts_.firstValueOnly); !v) return {v, false};
    }
    return {std::unexpected(*stop_), true};
  }
  // This runs before the field errors are looked at, so a document with both a wrong type and
  // stray text after it is reported as a syntax error.
  if (!opts_.firstValueOnly) {
    skipWs();
    if (pos_ < text_.size()) {
      std::string what = "invalid character '";
      what += text_[pos_];
      what += "' after the top-level value";
      syntaxError(what);
      return {std::unexpected(*syntax_), false};
    }
  }
  if (errors_.first()) return {std::unexpected(*errors_.first()), true};
  return {Result<>{}, true};
}

Result<> validate(std::string_view text, bool firstValueOnly) {
  // validated stays false, so skip() takes the checking path; a failure there is held in the
  // reader until finish() returns it.
  Reader r(text, DecodeOptions{.firstValueOnly = firstValueOnly});
  r.skip();
  return r.finish().result;
}

}  // namespace zelk::json
