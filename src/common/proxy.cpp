/*
 * Picks a proxy URL from environment variables for a given host and port, and masks the password
 * in a URL. The choice starts from the first variable that is set, then drops its URL for a
 * loopback host or one that the no_proxy list covers. List entries are tested one by one as a
 * wildcard, an address range, a literal address or a domain name. Addresses of both families are
 * compared in one 16-byte form. Nothing is cached, so each choice reads the environment again.
 */
#include "common/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "common/host_port.hpp"

namespace zelk::proxy {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// An IP literal as 16 bytes (IPv4 as ::ffff:a.b.c.d), or nothing.
std::optional<std::array<unsigned char, 16>> parseIp(std::string_view text) {
  const std::string s(unbracket(text));
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isMappedV4(const std::array<unsigned char, 16>& a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

// Compares whole bytes first, then the high bits of the last one: with bits = 100, twelve bytes
// must match fully and the thirteenth under mask 0xf0. Zero bits match everything.
bool samePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::optional<unsigned> parseNumber(std::string_view s, unsigned max) {
  unsigned v = 0;
  if (s.empty()) return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits within max, so "8x" and "33" with a limit of 32 are both
  // refused.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// One no_proxy entry against host:port (host already in lower case).
bool entryCovers(std::string_view entryText, const std::string& host, std::uint16_t port) {
  std::string entry = lower(trim(entryText));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    const auto net = parseIp(std::string_view(entry).substr(0, slash));
    const auto addr = parseIp(host);
    const bool v4 = entry.find(':') == std::string::npos;
    const auto bits = parseNumber(std::string_view(entry).substr(slash + 1), v4 ? 32 : 128);
    if (!net || !addr || !bits) return false;
    return samePrefix(*net, *addr, v4 ? *bits + 96 : *bits);
  }
  // An optional ":port" (an IPv6 literal carries it only in brackets).
  const auto parts = splitHostPort(entry);
  if (!parts) return false;
  if (parts->port) {
    const auto p = parsePort(*parts->port);
    if (!p || *p != port) return false;
  }
  std::string name(parts->host);
  // Addresses match by value, so different spellings of one IPv6 address are equal. An address
  // entry returns here and never reaches the suffix match below.
  if (const auto a = parseIp(name)) {
    const auto b = parseIp(host);
    return b && *a == *b;
  }
  // "*.example.com" becomes ".example.com", which covers a.example.com and also example.com
  // itself.
  if (name.starts_with("*.")) name.erase(0, 1);
  if (name.starts_with(".")) return host.ends_with(name) || host == name.substr(1);
  // The added dot keeps the match on a label boundary: "example.com" covers a.example.com but not
  // notexample.com.
  return host == name || host.ends_with("." + name);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // A variable holding only blanks comes back empty, so callers treat it as unset.
  return v ? std::string(trim(v)) : std::string();
}

}  // namespace

std::string maskUserInfo(std::string_view url) {
  std::size_t start = 0;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view userInfo = authority.substr(0, at);
  const auto colon = userInfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += userInfo.substr(0, colon);
  out += ":****";
  out += url.substr(start + at);
  return out;
}

bool isLoopback(std::string_view hostText) {
  const std::string host = lower(unbracket(hostText));
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  const auto a = parseIp(host);
  if (!a) return false;
  if (isMappedV4(*a)) return (*a)[12] == 127;
  std::array<unsigned char, 16> one{};
  one[15] = 1;
  return *a == one;
}

bool noProxyCovers(std::string_view list, std::string_view host, std::uint16_t port) {
  const std::string h = lower(unbracket(host));
  // An end at list.size() moves pos one past it and ends the loop. Empty entries, as from "a,,b"
  // or a trailing comma, cover nothing.
  for (std::size_t pos = 0; pos <= list.size();) {
    auto end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    if (entryCovers(list.substr(pos, end - pos), h, port)) return true;
    pos = end + 1;
  }
  return false;
}

// An empty url in the result means no proxy applies, and reason then says why. The variable's name
// stays set even when its URL was dropped.
Choice fromEnvironment(std::initializer_list<const char*> variables, std::string_view host, std::uint16_t port) {
  Choice c;
  for (const char* name : variables) {
    c.url = env(name);
    if (!c.url.empty()) {
      c.variable = name;
      break;
    }
  }
  if (c.url.empty()) {
    c.reason = "no proxy variable is set";
    return c;
  }
  if (isLoopback(host)) {
    c.url.clear();
    c.reason = "loopback host";
    return c;
  }
  // If no_proxy is set but does not cover the host, NO_PROXY is not consulted.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const std::string list = env(name);
    if (list.empty()) continue;
    if (noProxyCovers(list, host, port)) {
      c.url.clear();
      c.reason = std::string("covered by ") + name;
      return c;
    }
    break;  // the first one set is the list
  }
  return c;
}

}  // namespace zelk::proxy
