/*
 * Cuts address text into views of the caller's buffer, then reads port digits as a separate step,
 * so an empty or non-numeric port passes the first and is refused by the second.
 */
#include "common/host_port.hpp"

#include <charconv>

namespace zelk {

std::expected<HostPort, HostPortFault> splitHostPort(std::string_view text) {
  HostPort out;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(HostPortFault::MissingBracket);
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected(HostPortFault::TextAfterBracket);
      out.port = rest.substr(1);
    }
    return out;
  }
  const auto colon = text.find(':');
  // Exactly one colon marks a port: "a:80" gives a and 80, while "::1" has a second colon and
  // stays whole as the host.
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    out.host = text.substr(0, colon);
    out.port = text.substr(colon + 1);
  } else {
    out.host = text;  // no port, or an IPv6 literal without brackets
  }
  return out;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(text.data(), last, value);
  // from_chars stops at the first non-digit, so "80x" is refused because end falls short of last.
  if (text.empty() || ec != std::errc() || end != last || value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace zelk
