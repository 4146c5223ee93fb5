// TopLevel: reads the top-level members of one JSON object once, keeping each key's raw value
// text, so a reader can pick the keys it wants and decode each value on its own. A damaged
// value spoils only itself and what follows it, never the members read before it.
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
  Result<std::string> string_of(const RawValue& v) const;
  // Calls fn for each member of an object (name with escapes resolved), in order.
  Result<> members(const RawValue& v, const std::function<void(std::string_view name, const RawValue& value)>& fn) const;
  // Calls fn for each element of an array, in order.
  Result<> elements(const RawValue& v, const std::function<void(const RawValue& value)>& fn) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Text decoders. int_of accepts only an optional "-" and decimal digits that fit 64 bits;
// float_of a JSON number that fits a double; bool_of exactly true or false.
Result<std::int64_t> int_of(std::string_view text);
Result<double> float_of(std::string_view text);
Result<bool> bool_of(std::string_view text);

}  // namespace zelk::json
