/*
 * Checks the two steps of reading an address text. splitHostPort cuts it into host, optional port
 * and a bracket flag, or reports a HostPortFault, and parsePort turns port text into a number. The
 * split does not judge its parts: an empty host or port comes back as it is, and parsePort then
 * refuses the empty port.
 */
#include "common/host_port.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace zelk {
namespace {

TEST(HostPort, SplitsEveryForm) {
  struct Case {
    std::string text;
    std::string host;
    std::optional<std::string> port;  // absent: no colon after the host
    bool bracketed;
  } cases[] = {
      {"hub.local", "hub.local", std::nullopt, false},
      {"hub.local:8080", "hub.local", "8080", false},
      {"10.0.0.5:1", "10.0.0.5", "1", false},
      {"hub:", "hub", "", false},                         // a colon with nothing after it
      {":80", "", "80", false},                           // no host: the caller refuses it
      {"", "", std::nullopt, false},
      {"[::1]", "::1", std::nullopt, true},
      {"[::1]:9000", "::1", "9000", true},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", true},
      {"[]:80", "", "80", true},
      {"[::1]:", "::1", "", true},
      {"fe80::1", "fe80::1", std::nullopt, false},        // a bare IPv6 literal carries no port
      {"::1:8080", "::1:8080", std::nullopt, false},
      {"a:b:c", "a:b:c", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto got = splitHostPort(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
    // Compares optionals, so "hub.local" (no port) and "hub:" (a port with empty text) stay
    // distinct.
    EXPECT_EQ(got->port, c.port) << c.text;
    EXPECT_EQ(got->bracketed, c.bracketed) << c.text;
  }
}

TEST(HostPort, RefusesBrokenBrackets) {
  // After the closing bracket only the end of the text or a colon is accepted, so "[::1]8080" is a
  // fault and not a host with a port.
  const std::pair<std::string, HostPortFault> cases[] = {
      {"[::1", HostPortFault::MissingBracket},
      {"[", HostPortFault::MissingBracket},
      {"[::1]8080", HostPortFault::TextAfterBracket},
      {"[::1]x:80", HostPortFault::TextAfterBracket},
      {"[::1]]", HostPortFault::TextAfterBracket},
  };
  for (const auto& [text, fault] : cases) {
    const auto got = splitHostPort(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), fault) << text;
  }
}

TEST(HostPort, PortRange) {
  // An empty optional means refused. 4294967297 is 2^32 + 1, which would wrap to the valid port 1
  // in 32-bit arithmetic.
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"1", 1},         {"80", 80},      {"65535", 65535}, {"08080", 8080},        // leading zeros are digits
      {"0", {}},        {"65536", {}},   {"99999", {}},    {"4294967297", {}},     // past 32 bits too
      {"", {}},         {"-1", {}},      {"+80", {}},      {" 80", {}},
      {"80 ", {}},      {"8o", {}},      {"0x50", {}},     {"80/ws", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parsePort(text), want) << '"' << text << '"';
}

}  // namespace
}  // namespace zelk
