// The JSON number, written once: its grammar and its values as integers and doubles. The text
// reader checks literals with scanNumber; the record readers, Any and the bus payload decoders
// (intOf, floatOf) take values with parseInteger and parseDouble. simdjson's tape, where it
// read a document, holds values equal to these (the differential fuzz target checks that).
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace zelk::json {

// How a number literal ends: whole, or where and why it is not one.
enum class NumberScan {
  Ok,
  End,          // the text ends inside the number
  BadStart,     // no digit where the integer part begins
  BadFraction,  // no digit after the decimal point
  BadExponent,  // no digit in the exponent
};

// Scans the number -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? starting at text[pos]; pos ends
// just after it, or where it stops being one. What follows the number is not looked at.
NumberScan scanNumber(std::string_view text, std::size_t& pos);

// True when text is exactly one JSON number.
bool isNumber(std::string_view text);

enum class IntegerParse { Ok, NotInteger, OutOfRange };

// The value of an optional '-' and decimal digits (leading zeros allowed: bus payloads carry
// integers inside strings too); anything else, a fraction or an exponent included, is NotInteger.
template <std::integral I>
IntegerParse parseInteger(std::string_view text, I& out) {
  const char* const end = text.data() + text.size();
  I v{};
  const auto r = std::from_chars(text.data(), end, v);
  if (r.ec == std::errc() && r.ptr == end) {
    out = v;
    return IntegerParse::Ok;
  }
  if (r.ec != std::errc::result_out_of_range) return IntegerParse::NotInteger;
  // from_chars has read digits only up to its range: the rest must be digits too.
  for (const char* p = r.ptr; p != end; ++p)
    if (*p < '0' || *p > '9') return IntegerParse::NotInteger;
  return IntegerParse::OutOfRange;
}

// The value of a number literal as a double, rounded to nearest; false when it lies beyond the
// double range or is not a number (numbers too small to tell from zero read as signed zero).
bool parseDouble(std::string_view literal, double& out);

}  // namespace zelk::json
