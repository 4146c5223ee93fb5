// Text from outside (a bus payload, a value in a frame) as a log line may carry it: its first
// few hundred bytes and its full length, so that one large input never floods the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk {

inline constexpr std::size_t kLogExcerptBytes = 300;

// The text itself when it has at most `limit` bytes; otherwise its first bytes (never ending
// inside a UTF-8 sequence) followed by "... (N bytes in all)".
inline std::string excerpt(std::string_view text, std::size_t limit = kLogExcerptBytes) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "... (";
  out += std::to_string(text.size());
  out += " bytes in all)";
  return out;
}

}  // namespace zelk
