/*
 * Reads a bus payload into a message, checks what the reader left in its fields, then writes the
 * message and reads it back to compare the two field by field. The first reading's error is not
 * looked at, so the checks also cover what a failed reading leaves behind.
 */
#include <cmath>
#include <string>
#include <variant>

#include "busclient/message.hpp"
#include "checks.hpp"

namespace zelk::fuzz {

namespace {

// Looks at a lone number and at lists and maps of numbers; a value of another kind falls through
// to true.
bool finite(const busclient::MessageValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return std::isfinite(*d);
  if (const auto* l = std::get_if<std::vector<double>>(&v)) {
    for (double d : *l)
      if (!std::isfinite(d)) return false;
  }
  if (const auto* m = std::get_if<std::map<std::string, double>>(&v)) {
    for (const auto& [k, d] : *m)
      if (!std::isfinite(d)) return false;
  }
  return true;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Fault checkMessage(std::string_view input) {
  auto [m, err] = busclient::NewMessageFromBytes(input);
  if (!m.Properties) return "properties absent after reading (must be an empty map at least)";
  if (m.Tags) return "tags were read";
  if (!m.Version.empty()) return "version was read";
  // The outer test also makes front() and back() valid, as both need a non-empty string.
  if (!m.ValueObj.empty()) {
    if (m.ValueType != "object") return "raw value kept for value type " + m.ValueType;
    if (isJsonSpace(m.ValueObj.front()) || isJsonSpace(m.ValueObj.back()))
      return "raw value keeps white space: [" + m.ValueObj + "]";
  }
  (void)m.GetStringValue();

  auto text = m.SerializeToJson();
  if (!text) {
    // A refusal to write is accepted only when the value holds NaN or an infinity, which JSON
    // cannot express; there is then no text to read back.
    if (finite(m.Value)) return "SerializeToJson failed on a finite value: " + text.error().text;
    return std::nullopt;
  }
  // What was read is written and reads back the same (the raw object value is written as the
  // value, which was not set, so it reads back as the text null).
  auto [back, backErr] = busclient::NewMessageFromBytes(*text);
  if (backErr) return "written message does not read back: " + backErr->text + " in " + *text;
  if (back.Type != m.Type || back.Service != m.Service || back.ValueType != m.ValueType)
    return "type, service or value type changed on a round trip: " + *text;
  if (back.UID != m.UID || back.CorrelationID != m.CorrelationID) return "uid or corid changed: " + *text;
  if (back.Value != m.Value) return "value changed on a round trip: " + *text;
  if (back.Properties != m.Properties) return "properties changed on a round trip: " + *text;
  if (m.ValueType == "object" && back.ValueObj != "null") return "object value not written as null: " + *text;
  return std::nullopt;
}

}  // namespace zelk::fuzz
