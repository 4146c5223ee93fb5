// "host[:port]" as written in the configuration, in proxy variables and in no_proxy lists: a
// name or IPv4 address with an optional ":port", an IPv6 literal in brackets with an optional
// ":port", or a bare IPv6 literal (more than one colon), which then carries no port. One reading
// of that form for every caller; each caller words its own refusals.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace zelk {

struct HostPort {
  std::string_view host;                 // without brackets; may be empty
  std::optional<std::string_view> port;  // the text after the separating colon, when there is one
  bool bracketed = false;                // the host was written in brackets
};

enum class HostPortFault {
  MissingBracket,     // "[" without a closing "]"
  TextAfterBracket,   // "[v6]" followed by something other than ":port"
};

// Splits the text; the host and port are not judged (see parsePort).
std::expected<HostPort, HostPortFault> splitHostPort(std::string_view text);

// A port number: decimal digits only (no sign, no blanks), 1 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace zelk
