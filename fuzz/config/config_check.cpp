/*
 * Decodes a configuration text, writes the result and decodes that again, which must give an equal
 * value; a text the decoder refuses is no fault as long as the error has a text.
 */
#include <string>

#include "checks.hpp"
#include "model/config.hpp"

namespace zelk::fuzz {

Fault checkConfig(std::string_view input) {
  auto c = model::decodeConfigs(input);
  if (!c) {
    if (c.error().text.empty()) return "decoding failed without an error text";
    return std::nullopt;
  }
  auto text = json::encode(*c);
  if (!text) return "configuration cannot be written: " + text.error().text;
  auto back = model::decodeConfigs(*text);
  if (!back) return "written configuration does not read back: " + back.error().text + " in " + *text;
  if (*back != *c) return "configuration changed on a round trip: " + *text;
  return std::nullopt;
}

}  // namespace zelk::fuzz
