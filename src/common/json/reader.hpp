// Reader: a cursor over JSON text that the generic decoding in fields.hpp walks. It checks the
// grammar of everything it passes (also values no record reads), keeps the first type error
// and goes on, and stops at once on a syntax error or on an error a custom decoder reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json/number.hpp"

namespace zelk::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object, Invalid };

// Name of a JSON type as error texts print it ("number", "string", ...).
std::string_view kindName(Kind k);

// Deeper nesting than this is refused as a syntax error.
inline constexpr int kMaxDepth = 1000;

struct DecodeOptions {
  // Only the first JSON value of the text is read; what follows it is ignored.
  bool firstValueOnly = false;
  // The text is known to be valid JSON (a value cut from a document already checked):
  // values that are not read are skipped without checking them again.
  bool validated = false;
};

// The field path of the value being read and the first type or value error, worded once for
// both readers under the field tables. Keys pushed must outlive it (the field tables' keys).
class FieldErrors {
 public:
  void pushKey(std::string_view k) {
    if (len_ < kPathMax) {
      path_[len_] = k;
      index_[len_] = -1;
    }
    ++len_;
  }
  // A list element's position; popped with pop(). Error texts leave positions out, the located
  // form of an error (Error::located) shows them.
  void pushIndex(std::size_t i) {
    if (len_ < kPathMax) {
      path_[len_] = {};
      index_[len_] = static_cast<long long>(i);
    }
    ++len_;
  }
  void pop() { --len_; }

  // A value of the wrong kind; kept when it is the first error.
  void typeError(Kind found, std::string_view expected);
  // A value of the right kind that does not fit (a number out of range, a bad time text); kept
  // when it is the first error.
  void valueError(std::string_view what, std::string_view literal, std::string_view expected);
  const std::optional<Error>& first() const { return first_; }

 private:
  std::string path() const;
  std::string locatedPath() const;
  void recordFirstError(std::string text, std::string_view found, std::string_view expected);

  static constexpr int kPathMax = 32;
  std::string_view path_[kPathMax];
  long long index_[kPathMax] = {};
  int len_ = 0;
  std::optional<Error> first_;
};

class Reader {
 public:
  Reader(std::string_view text, DecodeOptions opts);

  // Kind of the next value; Invalid once the reader has failed or stopped (or sets a syntax
  // error when the next character starts no value).
  Kind peek();

  // Each consumes exactly one value of the named kind, which peek() has just reported.
  void null();
  bool boolean();
  // The number's literal text (grammar checked).
  std::string_view number();
  // Unescaped into out (replacing its content). Invalid UTF-8 becomes U+FFFD.
  void string(std::string& out);
  // Consumes any value.
  void skip();
  // Consumes any value and gives its exact text (no surrounding white space).
  std::string_view raw();

  // Objects: beginObject() after peek() said Object; then `while (nextKey(k)) { value }`.
  // The key view lives until the next call. nextKey() consumes the closing brace.
  void beginObject();
  bool nextKey(std::string_view& key);
  // Arrays: beginArray(); then `while (nextElement()) { value }`.
  void beginArray();
  bool nextElement();

  // A value of the wrong kind: records the first such error (naming the current field path)
  // and skips the value.
  void typeError(Kind found, std::string_view expected);
  // A value of the right kind that does not fit (a number out of range, a bad time text): the
  // value has been consumed; records the first such error.
  void valueError(std::string_view what, std::string_view literal, std::string_view expected);
  // A custom decoder failed: decoding ends here.
  void stop(Error e);

  // Field path for error texts (see FieldErrors).
  void pushKey(std::string_view k) { errors_.pushKey(k); }
  void pushIndex(std::size_t i) { errors_.pushIndex(i); }
  void popKey() { errors_.pop(); }

  // True while reading may go on (no syntax error, not stopped).
  bool live() const { return !failed_ && !stopped_; }

  // Ends the document: checks what follows the value and gives the outcome. `committable` is
  // false when the target must be left as it was (a syntax error anywhere in the document).
  struct Outcome {
    Result<> result;
    bool committable;
  };
  Outcome finish();

 private:
  void syntaxError(std::string_view what);
  void skipWs() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }
  bool skipString();
  bool skipNumber();
  bool skipLiteral(std::string_view lit);
  bool skipValueChecked(int depth);
  bool skipValueFast();

  std::string_view text_;
  std::size_t pos_ = 0;
  DecodeOptions opts_;
  int depth_ = 0;
  bool failed_ = false;
  bool stopped_ = false;
  std::optional<Error> syntax_;
  std::optional<Error> stop_;
  FieldErrors errors_;
  std::string keyScratch_;
  bool first_[kMaxDepth + 2] = {};  // per open container: nothing read in it yet
};

// Checks that text holds valid JSON (only its first value when firstValueOnly).
Result<> validate(std::string_view text, bool firstValueOnly = false);

}  // namespace zelk::json
