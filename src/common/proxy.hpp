// Proxy choice from the process environment, shared by both outgoing connections so that the
// bus and the core-service side decide alike, and the masking of the credentials a URL may
// carry before it reaches a log line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zelk::proxy {

// The URL with the password of its user information replaced by "****"
// ("socks5://bob:****@host:1080"); a user name alone is kept. Text without user information
// comes back unchanged.
std::string maskUserInfo(std::string_view url);

// "localhost", a name under ".localhost", or a loopback IP literal (127.0.0.0/8, ::1,
// ::ffff:127.x.y.z); brackets around an IPv6 literal are allowed.
bool isLoopback(std::string_view host);

// Whether a no_proxy list (comma-separated) covers host:port. Each entry is "*", a name
// (".example.com" or "example.com", covering sub-domains), an IP literal or a CIDR block, each
// with an optional ":port".
bool noProxyCovers(std::string_view list, std::string_view host, std::uint16_t port);

// What the environment says about proxying a connection to host:port.
struct Choice {
  std::string url;       // the proxy URL to use; empty: connect directly
  std::string variable;  // the variable the URL came from
  std::string reason;    // why the connection goes direct (for the debug line), when it does
};

// The first of `variables` that is set names the proxy, unless the host is loopback or
// no_proxy/NO_PROXY covers it.
Choice fromEnvironment(std::initializer_list<const char*> variables, std::string_view host, std::uint16_t port);

}  // namespace zelk::proxy
