#include "common/log/format.hpp"

#include <cstdio>

#include "common/json/utf8.hpp"
#include "common/json/writer.hpp"

namespace zelk::log::line {

namespace {
using json::kHexDigits;
using json::utf8Len;

constexpr std::string_view kShort[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU", "TRAC"};
constexpr std::string_view kColour[] = {"31", "31", "31", "33", "36", "37", "37"};
constexpr std::size_t kMessageWidth = 44;

std::size_t index(Level l) {
  const auto i = static_cast<std::size_t>(l);
  return i < std::size(kShort) ? i : static_cast<std::size_t>(Level::Trace);
}

void appendLevelPrefix(std::string& out, Level l, bool colour = true) {
  if (!colour) {
    out += kShort[index(l)];
    return;
  }
  out += "\x1b[";
  out += kColour[index(l)];
  out += 'm';
  out += kShort[index(l)];
  out += "\x1b[0m";
}

// Messages carry text from outside (topics, payloads, the peers' error texts). A control
// character written raw would let that text end our line and start a forged one, or colour and
// move the terminal: every C0 and C1 control and DEL is written escaped instead, so one log call
// is one physical line and every escape sequence in it is ours. Characters, not bytes, decide
// the padding: UTF-8 continuation bytes do not count.
void appendPaddedMessage(std::string& out, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::size_t chars = 0;
  auto escapeByte = [&](unsigned char c) {
    out += "\\x";
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xF];
    chars += 4;
  };
  std::size_t i = 0;
  while (i < message.size()) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n': out += "\\n"; chars += 2; break;
        case '\r': out += "\\r"; chars += 2; break;
        case '\t': out += "\\t"; chars += 2; break;
        default: escapeByte(c);
      }
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++chars;
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t n = utf8Len(message, i, code);
    if (n == 2 && code < 0xA0) {  // a C1 control written in UTF-8
      out += "\\u00";
      out += kHexDigits[code >> 4];
      out += kHexDigits[code & 0xF];
      chars += 6;
    } else if (n == 0 && c < 0xA0) {  // a lone byte a terminal in an 8-bit code reads as C1
      escapeByte(c);
    } else {
      // Other bytes pass unchanged, valid UTF-8 or not, as they always did.
      const std::size_t len = n == 0 ? 1 : n;
      out.append(message.data() + i, len);
      ++chars;
      i += len;
      continue;
    }
    i += n == 0 ? 1 : n;
  }
  if (chars < kMessageWidth) out.append(kMessageWidth - chars, ' ');
  out += " \n";
}

void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

void appendLocalTime(std::string& out, const Timestamp& t, char sep) {
  const clock::Civil c = clock::civil(t);
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%04d-", c.year);
  out.append(buf, static_cast<std::size_t>(n));
  append2(out, c.month);
  out += '-';
  append2(out, c.day);
  out += sep;
  append2(out, c.hour);
  out += ':';
  append2(out, c.minute);
  out += ':';
  append2(out, c.second);
  int ms = c.nanos / 1'000'000;
  if (ms != 0) {
    out += '.';
    out += static_cast<char>('0' + ms / 100);
    ms %= 100;
    if (ms != 0) {
      out += static_cast<char>('0' + ms / 10);
      ms %= 10;
      if (ms != 0) out += static_cast<char>('0' + ms);
    }
  }
}

void appendLogfmtValue(std::string& out, std::string_view v) {
  bool bare = true;
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!ok) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out += v;
    return;
  }
  out += '"';
  std::size_t i = 0;
  while (i < v.size()) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t n = utf8Len(v, i, code);
    if (n == 0) {  // a byte that is no UTF-8: shown, not passed on raw
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
      ++i;
      continue;
    }
    // C1 controls and the line/paragraph separators would break the one-line form.
    if (code < 0xA0 || code == 0x2028 || code == 0x2029 || code == 0xFEFF) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0xF];
    } else {
      out.append(v.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

void appendPriority(std::string& out, Level l) {
  static constexpr std::string_view kPriority[] = {"<2>", "<2>", "<3>", "<4>", "<6>", "<7>", "<7>"};
  out += kPriority[index(l)];
}

void appendText(std::string& out, Level l, const Timestamp& t, std::string_view message, bool colour) {
  appendLevelPrefix(out, l, colour);
  out += '[';
  appendLocalTime(out, t, 'T');
  out += "] ";
  appendPaddedMessage(out, message);
}

void appendJson(std::string& out, Level l, const Timestamp& t, std::string_view message) {
  out += "{\"level\":\"";
  out += levelName(l);
  out += "\",\"msg\":";
  json::appendQuoted(out, message);
  out += ",\"time\":\"";
  appendLocalTime(out, t, ' ');
  out += "\"}\n";
}

void appendDefaultTerminal(std::string& out, Level l, std::int64_t seconds, std::string_view message) {
  appendLevelPrefix(out, l);
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "[%04lld] ", static_cast<long long>(seconds));
  out.append(buf, static_cast<std::size_t>(n));
  appendPaddedMessage(out, message);
}

void appendDefaultLogfmt(std::string& out, Level l, const Timestamp& t, std::string_view message) {
  out += "time=";
  appendLogfmtValue(out, clock::formatRfc3339(t));
  out += " level=";
  out += levelName(l);
  if (!message.empty()) {
    out += " msg=";
    appendLogfmtValue(out, message);
  }
  out += '\n';
}

}  // namespace zelk::log::line
