#include "common/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "common/json/utf8.hpp"

namespace zelk::json {

namespace {
void appendU(std::string& out, unsigned code) {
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

void appendQuoted(std::string& out, std::string_view s) {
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
        default: appendU(out, c); break;  // other control characters, <, >, &
      }
      start = ++i;
      continue;
    }
    const std::size_t n = utf8Len(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      flush(i);
      appendU(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

bool appendDouble(std::string& out, double v) {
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
  afterKey_ = false;
  failed_ = false;
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  separate();
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(1);
}
void Writer::endObject() {
  out_ += '}';
  first_.pop_back();
}
void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(1);
}
void Writer::endArray() {
  out_ += ']';
  first_.pop_back();
}
void Writer::key(std::string_view k) {
  separate();
  appendQuoted(out_, k);
  out_ += ':';
  afterKey_ = true;
}
void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}
void Writer::number(std::int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::number(std::uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::number(double v) {
  beforeValue();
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
  if (!appendDouble(out_, v)) {
    failed_ = true;
    out_ += "null";
  }
}
void Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}
void Writer::null() {
  beforeValue();
  out_ += "null";
}
void Writer::raw(std::string_view jsonText) {
  beforeValue();
  out_.append(jsonText);
}

}  // namespace zelk::json
