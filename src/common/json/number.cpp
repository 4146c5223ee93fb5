/*
 * Recognises JSON number literals in one forward scan and turns literals into doubles. scanNumber
 * moves the caller's pos along and names the place where the grammar breaks; isNumber also demands
 * that the scan end exactly at the end of the text. parseDouble works apart from that scan and
 * writes out through from_chars or, for extreme exponents, strtod.
 */
#include "common/json/number.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "common/json/chars.hpp"

namespace zelk::json {

NumberScan scanNumber(std::string_view text, std::size_t& pos) {
  const std::size_t n = text.size();
  if (pos < n && text[pos] == '-') ++pos;
  if (pos >= n) return NumberScan::End;
  if (text[pos] == '0') {
    // A leading zero is the whole integer part: 01 scans as Ok with pos left on the 1, which
    // isNumber then refuses.
    ++pos;
  } else if (isDigit(text[pos])) {
    while (pos < n && isDigit(text[pos])) ++pos;
  } else {
    return NumberScan::BadStart;
  }
  if (pos < n && text[pos] == '.') {
    ++pos;
    if (pos >= n) return NumberScan::End;
    if (!isDigit(text[pos])) return NumberScan::BadFraction;
    while (pos < n && isDigit(text[pos])) ++pos;
  }
  if (pos < n && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < n && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (pos >= n) return NumberScan::End;
    if (!isDigit(text[pos])) return NumberScan::BadExponent;
    while (pos < n && isDigit(text[pos])) ++pos;
  }
  return NumberScan::Ok;
}

bool isNumber(std::string_view text) {
  std::size_t pos = 0;
  return scanNumber(text, pos) == NumberScan::Ok && pos == text.size();
}

bool parseDouble(std::string_view literal, double& out) {
  const char* const end = literal.data() + literal.size();
  const auto r = std::from_chars(literal.data(), end, out);
  if (r.ec == std::errc() && r.ptr == end) return true;
  if (r.ec != std::errc::result_out_of_range || r.ptr != end) return false;
  // Out of range either way: overflow is refused, underflow reads as (signed) zero.
  const std::string copy(literal);
  // strtod needs the terminated copy. It tells the two cases apart: 1e999 gives infinity, -1e-999
  // gives -0.
  const double v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

}  // namespace zelk::json
