#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "busclient/mqtt_transport.hpp"
#include "busclient/tls.hpp"
#include "fixtures/inbox.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/mosquitto.hpp"
#include "fixtures/ports.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/tls_certs.hpp"
#include "fixtures/wait.hpp"

namespace zelk::busclient {
namespace {

using namespace std::chrono_literals;
using testing::Mosquitto;
using testing::TestCertificates;

const std::string kTopic = "pt:j1/mt:cmd/rt:app/rn:zelkora/ad:1";
const std::string kReasonLine = "<MqttAd> Connection failed. Error :";
const std::string kRetryLine = "<MqttAd> Connection failed , retrying after ";
const std::string kInsecureLine = "<MqttAd> TLS verification is off";

class BrokerTlsTest : public testing::WithTestCertificates<::testing::Test> {
 protected:
  void SetUp() override {
    if (testing::mosquittoPath().empty()) GTEST_SKIP() << "mosquitto is not installed";
    ASSERT_TRUE(certs_->ok()) << certs_->error();
  }

  static std::unique_ptr<Mosquitto> tlsBroker(const std::string& cert, bool requireClientCert = false) {
    return std::make_unique<Mosquitto>(testing::MosquittoOptions{.extraConfig = certs_->listenerConfig(cert, requireClientCert)});
  }
  static std::shared_ptr<MqttTransport> transport(const Mosquitto& b, const std::string& host, const TlsSettings& tls,
                                                  int attempts = 1) {
    MqttTransport::Settings s;
    s.startRetryUnit = 1ms;
    s.connectTimeout = 5s;
    s.startFailRetryCount = attempts + 1;
    s.tls = tls;
    return NewMqttTransport("ssl://" + host + ":" + std::to_string(b.port()), "zelktavo-tls", "", "", true, 1, 1, s);
  }

  testing::LogCapture logs_;
};

// A message the transport publishes comes back to it through the broker.
void expectRoundTrip(MqttTransport& t) {
  testing::Inbox inbox;
  t.SetMessageHandler(inbox.handler());
  const bool sent = t.Subscribe(kTopic).has_value() &&
                    t.Publish(*NewAddressFromString(kTopic), NewStringMessage("cmd.tls.echo", "s", "v", {}, {}, nullptr)).has_value();
  EXPECT_TRUE(sent);
  if (sent && inbox.waitCount(1)) {
    EXPECT_EQ(inbox.all().front().message.Type, "cmd.tls.echo");
  } else {
    ADD_FAILURE() << "the message did not come back";
  }
  t.SetMessageHandler(nullptr);  // before the inbox goes
}

TEST_F(BrokerTlsTest, BrokerCertificateIsCheckedForTrustAndName) {
  struct Case {
    const char* what;
    std::string brokerCert;
    bool requireClientCert;
    std::string host;
    TlsSettings tls;
    std::string reason;  // empty: connects; otherwise a text the logged reason holds
    int attempts = 1;    // each failed attempt costs the client about 1.5 s
  };
  const std::string ca = certs_->ca();
  const Case cases[] = {
      {"right IP address, CA from the file", "server", false, "127.0.0.1", {.caFile = ca}, ""},
      {"right host name, CA from the file", "server", false, "localhost", {.caFile = ca}, ""},
      {"certificate for another name, by IP", "other", false, "127.0.0.1", {.caFile = ca}, "IP address mismatch"},
      {"certificate for another name, by name", "other", false, "localhost", {.caFile = ca}, "hostname mismatch"},
      {"certificate from an untrusted CA", "untrusted", false, "127.0.0.1", {.caFile = ca},
       "unable to get local issuer certificate", 2},
      {"no CA file: the system store, which lacks the test CA", "server", false, "127.0.0.1", {},
       "unable to get local issuer certificate"},
      {"client certificate required and given", "server", true, "127.0.0.1",
       {.caFile = ca, .clientCert = certs_->pem("client"), .clientKey = certs_->key("client")}, ""},
      {"client certificate and key in one file", "server", true, "127.0.0.1",
       {.caFile = ca, .clientCert = certs_->dir() + "/client-with-key.pem"}, ""},
      {"client certificate required, none given", "server", true, "127.0.0.1", {.caFile = ca}, "certificate required"},
  };
  testing::writeFile(certs_->dir() + "/client-with-key.pem",
                      testing::readFile(certs_->pem("client")) + testing::readFile(certs_->key("client")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs_.clear();
    auto broker = tlsBroker(c.brokerCert, c.requireClientCert);
    ASSERT_TRUE(broker->started()) << broker->log();
    auto t = transport(*broker, c.host, c.tls, c.attempts);
    const auto started = t->Start();
    if (c.reason.empty()) {
      ASSERT_TRUE(started.has_value()) << started.error().text << "\n" << logs_.dump() << broker->log();
      expectRoundTrip(*t);
      EXPECT_EQ(logs_.count(kReasonLine), 0U) << logs_.dump();
    } else {
      ASSERT_FALSE(started.has_value()) << logs_.dump();
      EXPECT_NE(started.error().text.find(c.reason), std::string::npos) << started.error().text;
      // The reason once, at error level, next to the retry line of every attempt.
      const auto lines = logs_.matching({kReasonLine, kRetryLine});
      ASSERT_EQ(lines.size(), c.attempts + 1U) << logs_.dump();
      EXPECT_EQ(lines[0].level, "error");
      EXPECT_NE(lines[0].msg.find(c.reason), std::string::npos) << lines[0].msg;
      for (int n = 1; n <= c.attempts; ++n) EXPECT_EQ(lines[n].msg, kRetryLine + std::to_string(n * n) + " sec.... ");
      EXPECT_FALSE(t->isConnected());
    }
    EXPECT_EQ(logs_.count(kInsecureLine), 0U);
  }
}

TEST_F(BrokerTlsTest, EachChangeOfReasonIsLoggedAgain) {
  auto broker = tlsBroker("untrusted");
  ASSERT_TRUE(broker->started()) << broker->log();
  MqttTransport::Settings s;
  s.startRetryUnit = 10ms;
  s.connectTimeout = 5s;
  s.startFailRetryCount = 4;  // the second attempt may still meet the broker, the third cannot
  s.tls.caFile = certs_->ca();
  auto t = NewMqttTransport("ssl://127.0.0.1:" + std::to_string(broker->port()), "zelktavo-tls", "", "", true, 1, 1, s);
  std::thread stopper([&] {
    if (logs_.waitFor(kReasonLine)) broker->stop();
  });
  const auto started = t->Start();
  stopper.join();
  ASSERT_FALSE(started.has_value());
  // Untrusted while the broker ran (once, however many attempts met it), then refused.
  const auto reasons = logs_.withPrefix(kReasonLine);
  ASSERT_EQ(reasons.size(), 2U) << logs_.dump();
  EXPECT_NE(reasons[0].msg.find("unable to get local issuer certificate"), std::string::npos) << reasons[0].msg;
  EXPECT_NE(reasons[1].msg.find("Connection refused"), std::string::npos) << reasons[1].msg;
  EXPECT_EQ(logs_.count(kRetryLine), 3U);
}

TEST_F(BrokerTlsTest, InsecureConnectsWithoutChecksAndWarnsAtEveryConnection) {
  for (const std::string cert : {"other", "untrusted"}) {
    SCOPED_TRACE(cert);
    logs_.clear();
    auto broker = tlsBroker(cert);
    ASSERT_TRUE(broker->started()) << broker->log();
    auto t = transport(*broker, "127.0.0.1", {.caFile = certs_->ca(), .insecure = true});
    ASSERT_TRUE(t->Start().has_value()) << logs_.dump();
    ASSERT_TRUE(logs_.waitFor(kInsecureLine)) << logs_.dump();
    expectRoundTrip(*t);
    if (cert != "other") continue;  // one reconnection shows the warning comes again

    ASSERT_TRUE(broker->restart()) << broker->log();
    ASSERT_TRUE(logs_.waitFor("<MqttAd> Connection established with MQTT broker .", 2)) << logs_.dump();
    ASSERT_TRUE(logs_.waitFor(kInsecureLine, 2)) << logs_.dump();
    for (const auto& l : logs_.withPrefix(kInsecureLine)) EXPECT_EQ(l.level, "warning");
  }
}

TEST_F(BrokerTlsTest, PlainBrokersGetNoTlsWarning) {
  Mosquitto broker;
  ASSERT_TRUE(broker.started()) << broker.log();
  MqttTransport::Settings s;
  s.tls.insecure = true;
  auto t = NewMqttTransport(broker.uri(), "zelktavo-plain", "", "", true, 1, 1, s);
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(logs_.waitFor("<MqttAd> Connection established with MQTT broker ."));
  EXPECT_EQ(logs_.count(kInsecureLine), 0U);
}

// An address of this machine other than loopback (a broker at a loopback address is never
// proxied), or empty.
std::string nonLoopbackAddress() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return {};
  std::string found;
  for (const ifaddrs* a = all; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text) != nullptr) {
      found = text;
    }
  }
  freeifaddrs(all);
  return found;
}

// MQTT never goes through an HTTP proxy: with https_proxy naming one for the broker's host, the
// connection goes straight to the broker, and the log says the proxy is not used. The stand-in
// broker only counts the connections made to it.
TEST_F(BrokerTlsTest, WithAProxyNamedTheConnectionStillGoesStraightToTheBroker) {
  const std::string host = nonLoopbackAddress();
  if (host.empty()) GTEST_SKIP() << "this machine has no address other than loopback";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, host.c_str(), &addr.sin_addr), 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const testing::RefusingPort proxy;

  testing::NoProxyEnv clean;
  testing::ScopedEnv https("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  testing::ScopedEnv httpsUpper("HTTPS_PROXY", std::nullopt);
  MqttTransport::Settings s;
  s.startRetryUnit = 1ms;
  s.connectTimeout = 1s;  // the silent stand-in never answers the handshake
  s.startFailRetryCount = 2;
  s.tls = {.caFile = certs_->ca()};
  auto t = NewMqttTransport("ssl://" + host + ":" + std::to_string(ntohs(addr.sin_port)), "zelktavo-tls-proxy", "", "",
                            true, 1, 1, s);
  EXPECT_FALSE(t->Start().has_value());
  ASSERT_TRUE(logs_.waitFor(kReasonLine)) << logs_.dump();
  int straight = 0;
  for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0; ++straight) ::close(fd);
  ::close(listener);
  EXPECT_GE(straight, 1) << logs_.dump();  // reconnection may have come straight back too
  EXPECT_EQ(logs_.count("<MqttAd> Broker " + host + " is reached directly: MQTT through the HTTP proxy named by https_proxy is not offered"),
            1U)
      << logs_.dump();
}

class TlsSettingsTest : public testing::WithTestCertificates<::testing::Test> {
 protected:
  void SetUp() override { ASSERT_TRUE(certs_->ok()) << certs_->error(); }
};

TEST_F(TlsSettingsTest, UsableFilesAndFlagsAreTaken) {
  const std::string ca = certs_->ca(), cert = certs_->pem("client"), key = certs_->key("client");
  struct Case {
    std::string ca, cert, key, insecure;
    TlsSettings want;
  };
  const Case cases[] = {
      {"", "", "", "", {}},
      {ca, "", "", "false", {.caFile = ca}},
      {ca, cert, key, "", {.caFile = ca, .clientCert = cert, .clientKey = key}},
      {"", "", "", "true", {.insecure = true}},
      {"", "", "", "TRUE", {.insecure = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca + "|" + c.cert + "|" + c.key + "|" + c.insecure);
    const auto got = tlsSettingsFromConfig(c.ca, c.cert, c.key, c.insecure);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(TlsSettingsTest, UnusableFilesAreErrorsThatNameKeyPathAndReasonButNoContents) {
  const std::string dir = certs_->dir();
  testing::writeFile(dir + "/empty.pem", "");
  testing::writeFile(dir + "/garbage.pem", "not a certificate\n");
  const std::string ca = certs_->ca(), cert = certs_->pem("client"), key = certs_->key("client");
  struct Case {
    std::string ca, cert, key, insecure;
    std::string error;  // the whole text, or its beginning when it ends in "("
  };
  const Case cases[] = {
      {dir + "/missing.pem", "", "", "", "mqtt_ca_file \"" + dir + "/missing.pem\": No such file or directory"},
      {dir, "", "", "", "mqtt_ca_file \"" + dir + "\": Is a directory"},
      {dir + "/empty.pem", "", "", "", "mqtt_ca_file \"" + dir + "/empty.pem\": the file is empty"},
      {dir + "/garbage.pem", "", "", "", "mqtt_ca_file \"" + dir + "/garbage.pem\": no usable PEM certificate ("},
      {key, "", "", "", "mqtt_ca_file \"" + key + "\": no usable PEM certificate ("},
      {ca, key, "", "", "mqtt_client_cert \"" + key + "\": no usable PEM certificate ("},
      {ca, cert, dir + "/missing.key", "", "mqtt_client_key \"" + dir + "/missing.key\": No such file or directory"},
      {ca, cert, "", "", "mqtt_client_cert \"" + cert + "\" holds no private key and mqtt_client_key is not set ("},
      {ca, cert, certs_->key("server"), "",
       "mqtt_client_key \"" + certs_->key("server") + "\" does not belong to mqtt_client_cert \"" + cert + "\""},
      {ca, cert, dir + "/client-encrypted.key", "",
       "mqtt_client_key \"" + dir + "/client-encrypted.key\": no usable unencrypted PEM private key ("},
      {ca, cert, ca, "", "mqtt_client_key \"" + ca + "\": no usable unencrypted PEM private key ("},
      {ca, "", key, "", "mqtt_client_key is set but mqtt_client_cert is not"},
      {"", "", "", "yes", "mqtt_tls_insecure \"yes\": must be \"true\", \"false\" or empty"},
  };
  // A line of the key's base64 body: it must never show up in an error.
  const std::string keyText = testing::readFile(key);
  const std::string keyLine = keyText.substr(keyText.find('\n') + 1, 40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca + "|" + c.cert + "|" + c.key + "|" + c.insecure);
    const auto got = tlsSettingsFromConfig(c.ca, c.cert, c.key, c.insecure);
    ASSERT_FALSE(got.has_value());
    if (c.error.ends_with("(")) {
      EXPECT_TRUE(got.error().text.starts_with(c.error)) << got.error().text;
    } else {
      EXPECT_EQ(got.error().text, c.error);
    }
    EXPECT_EQ(got.error().text.find(keyLine), std::string::npos);
    EXPECT_EQ(got.error().text.find("PRIVATE KEY"), std::string::npos);
  }
}

}  // namespace
}  // namespace zelk::busclient
