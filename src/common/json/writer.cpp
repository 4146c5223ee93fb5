#include "common/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "common/json/utf8.hpp"

namespace zelk::json {

namespace {
void append_u(std::string& out, unsigned code) {
  out += "\\u";
  out += kHexDigits[(code >> 12) & 0xF];
  out += kHexDigits[(code >> 8) & 0xF];
  out += kHexDigits[(code >> 4) & 0xF];
  out += kHexDigits[code & 0xF];
}

// Bytes written as they are inside a quoted string: printable ASCII other than ", \\, <, > and &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes are passed over here and appended in one piece by flush().
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_u(out, c); break;  // other control characters, <, >, &
      }
      start = ++i;
      continue;
    }
    const std::size_t n = utf8_len(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      flush(i);
      append_u(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

bool append_double(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[400];
  const double a = std::fabs(v);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // Exponents are written with at least one digit: 1e-07 becomes 1e-7.
    char* e = buf;
    while (e < r.ptr && *e != 'e') ++e;
    if (e + 3 < r.ptr && e[1] == '-' && e[2] == '0') {
      std::copy(e + 3, r.ptr, e + 2);
      --r.ptr;
    }
  } else if (a >= 0x1p53) {
    // Whole numbers too large to be exact: the shortest digits that read back to the same
    // double, padded with zeros (fixed form alone would give the exact binary value).
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    char* e = buf;
    while (e < r.ptr && *e != 'e') ++e;
    int exp10 = 0;
    std::from_chars(e + 2, r.ptr, exp10);  // "e+NN": a >= 2^53 has a positive exponent
    char digits[24];
    int n = 0;
    for (const char* p = buf; p < e; ++p)
      if (*p >= '0' && *p <= '9') digits[n++] = *p;
    if (v < 0) out += '-';
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(std::max(0, exp10 + 1 - n)), '0');
    return true;
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  out.append(buf, r.ptr);
  return true;
}

void Writer::clear() {
  out_.clear();
  first_.clear();
  after_key_ = false;
  failed_ = false;
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  separate();
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(1);
}
void Writer::end_object() {
  out_ += '}';
  first_.pop_back();
}
void Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(1);
}
void Writer::end_array() {
  out_ += ']';
  first_.pop_back();
}
void Writer::key(std::string_view k) {
  separate();
  append_quoted(out_, k);
  out_ += ':';
  after_key_ = true;
}
void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}
void Writer::number(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::number(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::number(double v) {
  before_value();
  // Whole numbers below 2^53 (most numbers of the site data): their shortest form is their
  // integer digits, which the integer conversion writes faster. Zero goes the general way, so
  // that -0 keeps its sign.
  if (v != 0 && v > -0x1p53 && v < 0x1p53) {
    const auto i = static_cast<std::int64_t>(v);
    if (static_cast<double>(i) == v) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, i);
      out_.append(buf, r.ptr);
      return;
    }
  }
  if (!append_double(out_, v)) {
    failed_ = true;
    out_ += "null";
  }
}
void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

}  // namespace zelk::json
