// Character classes of the JSON grammar, shared by the readers and the number scanner.
#pragma once

namespace zelk::json {

// JSON's insignificant whitespace: space, tab, line feed, carriage return (no other).
constexpr bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace zelk::json
