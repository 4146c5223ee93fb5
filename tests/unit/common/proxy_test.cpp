// The proxy choice both connections share, and the masking of credentials in logged URLs.
#include "common/proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/excerpt.hpp"

namespace zelk::proxy {
namespace {

TEST(Proxy, MaskUserInfoHidesOnlyThePassword) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"socks5://bob:PASSWORD@host:1080", "socks5://bob:****@host:1080"},
      {"http://bob:p%40ss@proxy:3128/x?y", "http://bob:****@proxy:3128/x?y"},
      {"bob:pw@proxy:3128", "bob:****@proxy:3128"},
      {"http://a:b:c@h", "http://a:****@h"},           // everything after the first colon
      {"http://bob@proxy:3128", "http://bob@proxy:3128"},  // no password
      {"http://proxy:3128/p@th", "http://proxy:3128/p@th"},  // "@" outside the authority
      {"tcp://127.0.0.1:1883", "tcp://127.0.0.1:1883"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskUserInfo(c.url), c.shown) << c.url;
}

TEST(Proxy, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "a.localhost", "127.0.0.1", "127.9.8.7", "::1", "[::1]", "::ffff:127.0.0.1"})
    EXPECT_TRUE(isLoopback(h)) << h;
  for (const char* h : {"", "localhost.example", "10.0.0.1", "::2", "broker", "128.0.0.1"}) EXPECT_FALSE(isLoopback(h)) << h;
}

TEST(Proxy, NoProxyEntries) {
  struct Case {
    const char* list;
    const char* host;
    std::uint16_t port;
    bool covered;
  } cases[] = {
      {"*", "broker.example", 1883, true},
      {"127.0.0.1", "127.0.0.1", 1883, true},
      {" other , broker.example ", "broker.example", 1883, true},
      {"example", "broker.example", 1883, true},  // sub-domains of a name
      {".example", "broker.example", 1883, true},
      {"*.example", "example", 1883, true},
      {"ample", "broker.example", 1883, false},
      {"broker.example:1883", "broker.example", 1883, true},
      {"broker.example:8883", "broker.example", 1883, false},
      {"10.0.0.0/8", "10.20.30.40", 1883, true},
      {"10.0.0.0/8", "11.0.0.1", 1883, false},
      {"fd00::/8", "fd12::1", 1883, true},
      {"[fd12::1]:1883", "fd12::1", 1883, true},
      {"10.0.0.0/x", "10.0.0.1", 1883, false},
      {"", "broker.example", 1883, false},
  };
  for (const auto& c : cases) EXPECT_EQ(noProxyCovers(c.list, c.host, c.port), c.covered) << c.list << " / " << c.host;
}

TEST(Proxy, ExcerptCutsLongTextAndNotesItsLength) {
  EXPECT_EQ(excerpt("short"), "short");
  EXPECT_EQ(excerpt(std::string(300, 'x')), std::string(300, 'x'));
  EXPECT_EQ(excerpt(std::string(10'000'000, 'x')), std::string(300, 'x') + "... (10000000 bytes in all)");
  // Never inside a UTF-8 sequence: "é" is two bytes and would straddle the cut.
  EXPECT_EQ(excerpt("abcé", 4), "abc... (5 bytes in all)");
}

}  // namespace
}  // namespace zelk::proxy
