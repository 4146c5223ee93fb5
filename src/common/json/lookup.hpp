// TopLevel: the key lookup of bus payloads. It reads the top-level members of one JSON object
// once, keeping each key's raw value text, so a reader can pick the keys it wants and decode each
// value on its own. What it reads and what it refuses:
// - the text must start (after white space) with an object whose closing brace comes (brackets
//   counted outside strings); a text that ends before it is refused whole, every key missing;
// - what follows that closing brace is not read;
// - keys, colons, commas and the first character of each value are checked as the members are
//   walked; a damaged member spoils itself and what follows it, never the members before it;
// - the bytes inside strings are not looked at while walking: a value nobody reads may hold a
//   byte that is not UTF-8 or a raw control character. Reading a value as text checks it.
// Valid JSON is read by simdjson, the rest by a scan of our own that follows these rules. Brackets
// that do not pair up inside a value simdjson accepted are read as simdjson reads them.
// The decoders take the raw text of one value and read it by the kind asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zelk::json {

enum class ValueKind { Object, Array, String, Number, Bool, Null };

// One value's JSON text, white space trimmed; a string keeps its quotes.
struct RawValue {
  ValueKind kind = ValueKind::Null;
  std::string_view text;
  // A string's text between its quotes (escapes not resolved); other kinds their whole text.
  std::string_view content() const;
};

// What reading text does with bytes that are not UTF-8: refuse the text, or put U+FFFD in place
// of each such byte (as the writer would write it). Raw control characters are kept either way;
// an escape that names no character (\q, a lone surrogate) is refused either way.
enum class InvalidUtf8 { Refuse, Replace };

class TopLevel {
 public:
  // Copies the text (the parser needs padding after it) and reads the members once.
  explicit TopLevel(std::string_view json);
  ~TopLevel();
  TopLevel(const TopLevel&) = delete;
  TopLevel& operator=(const TopLevel&) = delete;

  // The first member with this key. Errors: "Key path not found", or the reason the text could
  // not be read up to that key.
  Result<RawValue> find(std::string_view key) const;

  // A JSON string with its escapes resolved ("Value is not a string" for other kinds).
  Result<std::string> stringOf(const RawValue& v, InvalidUtf8 bad = InvalidUtf8::Refuse) const;
  // A value as text: a string's content with its escapes resolved, any other value its own text.
  Result<std::string> textOf(const RawValue& v, InvalidUtf8 bad = InvalidUtf8::Refuse) const;
  // Calls fn for each member of an object (name with escapes resolved, read as text by `names`),
  // in order. A member whose name cannot be read is left out and the walk then fails; damage
  // ends the walk, after the members before it.
  Result<> members(const RawValue& v, const std::function<void(std::string_view name, const RawValue& value)>& fn,
                   InvalidUtf8 names = InvalidUtf8::Refuse) const;
  // Calls fn for each element of an array, in order; damage ends the walk.
  Result<> elements(const RawValue& v, const std::function<void(const RawValue& value)>& fn) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Text decoders. intOf accepts only an optional "-" and decimal digits that fit 64 bits;
// floatOf a JSON number that fits a double; boolOf exactly true or false.
Result<std::int64_t> intOf(std::string_view text);
Result<double> floatOf(std::string_view text);
Result<bool> boolOf(std::string_view text);

}  // namespace zelk::json
