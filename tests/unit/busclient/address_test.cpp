/*
 * Checks two text formats the bus client depends on: topic addresses, read and written in both
 * directions, and the broker's server URI. The topic tests build expected records with one helper,
 * parse a string with NewAddressFromString and, where a written form is given, turn the result
 * back into text with Serialize. Parsing and writing are not exact mirrors: an empty prefix
 * disappears, an empty payload type is written as j1, and wildcards take a shorter form. The URI
 * tests read scheme, host, port and TLS flag, and pin the exact text of each refusal.
 */
#include "busclient/address.hpp"
#include "busclient/mqtt_transport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace zelk::busclient {
namespace {

// Fills an Address by position, in the order a topic is written: prefix, payload type, message
// type, resource type, resource name, address. The two service fields come last and default to
// empty, so a five-part topic needs six arguments.
Address addr(std::string prefix, std::string pt, std::string mt, std::string rt, std::string rn, std::string ad,
             std::string sv = "", std::string svad = "") {
  return Address{prefix, pt, mt, rt, rn, ad, sv, svad};
}

// The parsed record and the written text are checked apart, because they can differ:
// "pt:/mt:/rt:app/rn:/ad:" parses with an empty payload type but is written with "pt:j1".
struct ParseCase {
  const char* text;
  Address want;
  const char* serialized;  // nullptr: not checked
};

TEST(AddressParse, ReadsEveryLayout) {
  const ParseCase cases[] = {
      {"pt:j1/mt:cmd/rt:app/rn:zelkora/ad:1", addr("", "j1", "cmd", "app", "zelkora", "1"),
       "pt:j1/mt:cmd/rt:app/rn:zelkora/ad:1"},
      {"pt:j1/mt:evt/rt:app/rn:zelkora/ad:1", addr("", "j1", "evt", "app", "zelkora", "1"),
       "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1"},
      {"pt:j1/mt:evt/rt:dev/rn:zelktavo/ad:1/sv:temp_sensor/ad:300",
       addr("", "j1", "evt", "dev", "zelktavo", "1", "temp_sensor", "300"),
       "pt:j1/mt:evt/rt:dev/rn:zelktavo/ad:1/sv:temp_sensor/ad:300"},
      // "ad" goes to the service address only once a service name is set.
      {"sv:x/ad:6", addr("", "", "", "", "", "", "x", "6"), nullptr},
      {"ad:1/ad:2", addr("", "", "", "", "", "2"), nullptr},
      {"base/pt:j1/mt:evt/rt:app/rn:x/ad:2", addr("base", "j1", "evt", "app", "x", "2"),
       "base/pt:j1/mt:evt/rt:app/rn:x/ad:2"},
      // A leading "/" is an empty first component: an empty prefix, dropped when written.
      {"/pt:j1/mt:evt/rt:app/rn:x/ad:2", addr("", "j1", "evt", "app", "x", "2"), "pt:j1/mt:evt/rt:app/rn:x/ad:2"},
      {"", Address{}, nullptr},
      {"zz:1", Address{}, nullptr},
      {"PT:j1", Address{}, nullptr},
      {"ptx:j1/p:2/rt:app", addr("", "", "", "app", "", ""), nullptr},
      {"rt:app/rt:dev", addr("", "", "", "dev", "", ""), nullptr},
      {"pt:/mt:/rt:app/rn:/ad:", addr("", "", "", "app", "", ""), "pt:j1/mt:/rt:app/rn:/ad:"},
      {"pt:j1/mt:cmd/rt:app/rn:zelkora/ad:+", addr("", "j1", "cmd", "app", "zelkora", "+"), nullptr},
      {"#", addr("#", "", "", "", "", ""), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = NewAddressFromString(c.text);
    ASSERT_TRUE(a.has_value()) << a.error().text;
    // The comparison has to come before Serialize, which fills an empty PayloadType in the record
    // itself. In the "pt:/mt:/..." case the record would hold "j1" afterwards and no longer equal
    // the expected one.
    EXPECT_EQ(*a, c.want);
    if (c.serialized != nullptr) {
      EXPECT_EQ(a->Serialize(), c.serialized);
    }
  }
}

TEST(AddressParse, RejectsMalformedComponents) {
  // Only the first component may lack a colon, as it is then taken as the prefix. So "#" alone
  // parses, while "a/b" and "pt:j1/+/rt:app" fail on a later bare component. A second colon inside
  // a component fails too, and a trailing "/" fails because it leaves an empty last component.
  for (const char* text : {"pt:j1/mt:cmd/", "pt:j1/mt:cmd/rt:app/rn:a:b", "pt:j1/+/rt:app", "a//b", "a/b",
                           "pt:j1/mt:cmd/rt:app/rn:zelkora/ad:1/", "::", "pt:j1/#", "a:b:c"}) {
    SCOPED_TRACE(text);
    auto a = NewAddressFromString(text);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().text, "Incorrectly formatted address");
  }
}

TEST(AddressParse, SurvivesHugeTopics) {
  std::string many;
  // The 500 unknown keys k0 to k499 are skipped without error, so the resource type in component
  // 501 must still be reached.
  for (int i = 0; i < 500; ++i) many += "k" + std::to_string(i) + ":v/";
  many += "rt:app";
  auto a = NewAddressFromString(many);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ResourceType, "app");
  many += "/";
  EXPECT_FALSE(NewAddressFromString(many).has_value());
  // 300 slashes make 301 empty components. The first passes as an empty prefix, the second is
  // refused.
  EXPECT_FALSE(NewAddressFromString(std::string(300, '/')).has_value());
}

// The resource type picks the layout: app and ad give five parts, dev adds sv and its ad, and an
// unknown one leaves just the prefix and its slash, or nothing. A field that is exactly "+" or "#"
// is written bare, without its key, whereas "a+b" is an ordinary name and keeps "rn:".
TEST(AddressSerialize, WildcardsEmptyFieldsAndLayouts) {
  struct Case {
    Address a;
    const char* want;
  } cases[] = {
      {addr("", "", "evt", "app", "", "+"), "pt:j1/mt:evt/rt:app/rn:/+"},
      {addr("", "j1", "cmd", "ad", "x", "#"), "pt:j1/mt:cmd/rt:ad/rn:x/#"},
      {addr("", "+", "+", "dev", "+", "+", "+", "+"), "+/+/rt:dev/+/+/+/+"},
      {addr("", "j1", "", "dev", "n", "1", "", ""), "pt:j1/mt:/rt:dev/rn:n/ad:1/sv:/ad:"},
      {addr("", "", "evt", "thing", "x", "1"), ""},
      {addr("base", "", "evt", "thing", "x", "1"), "base/"},
      {addr("", "", "evt", "APP", "x", "1"), ""},  // case-sensitive
      {addr("", "j2", "evt", "app", "a+b", "1"), "pt:j2/mt:evt/rt:app/rn:a+b/ad:1"},
  };
  // The loop variable is not const because Serialize may change the record it writes.
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.a.Serialize(), c.want);
  }
}

TEST(AddressSerialize, DefaultsThePayloadTypeInTheRecord) {
  Address a = addr("", "", "evt", "app", "", "+");
  EXPECT_EQ(a.Serialize(), "pt:j1/mt:evt/rt:app/rn:/+");
  EXPECT_EQ(a.PayloadType, "j1");
  Address other = addr("", "", "evt", "thing", "", "");
  // Called for its effect on the record; the text it returns is empty here, as "thing" has no
  // layout.
  other.Serialize();
  EXPECT_EQ(other.PayloadType, "j1");  // also when no topic can be written
}

// The broker's address: scheme, host (IPv6 in brackets only) and port, each refusal with its reason.
TEST(ServerUri, HostAndPort) {
  // Without a port the scheme decides: 1883 for plain connections, 8883 for TLS. An empty port, as
  // in "broker:/", counts as none. Leading zeros are accepted, so "01884" is 1884, and a path
  // after the port is ignored.
  struct Ok {
    const char* uri;
    const char* host;
    std::uint16_t port;
    bool tls;
  } oks[] = {
      {"tcp://broker:1884", "broker", 1884, false},   {"mqtt://broker", "broker", 1883, false},
      {"broker:1", "broker", 1, false},               {"broker", "broker", 1883, false},
      {"ssl://broker", "broker", 8883, true},         {"mqtts://10.0.0.1:65535", "10.0.0.1", 65535, true},
      {"tcp://[::1]:1884", "::1", 1884, false},       {"tcp://[fe80::1]", "fe80::1", 1883, false},
      {"tcp://broker:/", "broker", 1883, false},      {"tcp://[::1]:", "::1", 1883, false},
      {"tcp://broker:01884/path", "broker", 1884, false},
  };
  for (const auto& c : oks) {
    const auto ep = parseServerURI(c.uri);
    ASSERT_TRUE(ep) << c.uri << ": " << ep.error().text;
    EXPECT_EQ(ep->host, c.host) << c.uri;
    EXPECT_EQ(ep->port, c.port) << c.uri;
    EXPECT_EQ(ep->tls, c.tls) << c.uri;
  }
  // Ports run from 1 to 65535, so 0 and 65536 are both refused. The reasons are compared in full,
  // so rewording a message means changing it here as well.
  const std::pair<const char*, const char*> refused[] = {
      {"", "is empty"},
      {"tcp://", "does not parse"},
      {"tcp://:1883", "does not parse"},
      {"tcp://::1:1883", "does not parse"},  // IPv6 wants brackets
      {"tcp://[::1", "does not parse"},
      {"tcp://[::1]1883", "does not parse"},
      {"tcp://[]:1883", "does not parse"},
      {"tcp://broker:0", "does not parse"},
      {"tcp://broker:65536", "does not parse"},
      {"tcp://broker:-1", "does not parse"},
      {"tcp://broker:mqtt", "does not parse"},
      {"tcp://bro ker:1883", "does not parse"},
      {"tcp//broker:1883", "does not parse"},
      {"tcp://u:p@broker", "holds a user name or password: give them as mqtt_server_username and mqtt_server_password"},
      {"http://broker", "has an unknown scheme: use tcp://, mqtt://, ssl:// or mqtts://"},
  };
  for (const auto& [uri, why] : refused) {
    const auto ep = parseServerURI(uri);
    ASSERT_FALSE(ep) << uri;
    EXPECT_EQ(ep.error().text, why) << uri;
  }
}

}  // namespace
}  // namespace zelk::busclient
