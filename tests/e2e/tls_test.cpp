// The service against a broker that speaks only TLS: the real executable with the TLS keys of
// its configuration file; the test's own bus participant uses a second, plain listener of the
// same broker.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge_harness.hpp"
#include "fixtures/ports.hpp"
#include "fixtures/tls_certs.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

// A broker test calls startTlsPeers first and launchTls second, because launchTls writes into dir
// and takes the core service's address from sim. A test without peers has to set up dir itself.
class TlsBridgeTest : public WithTestCertificates<BridgeHarness> {
 protected:
  void SetUp() override { ASSERT_TRUE(certs_->ok()) << certs_->error(); }

  // A broker whose main listener uses the named certificate, plus a plain listener for the
  // test's participant.
  void startTlsPeers(const std::string& cert) {
    const int plainPort = freeLoopbackPort();
    // The plain port has to be known before the broker starts, since it goes into the broker's
    // configuration. A fatal assertion leaves only the function it stands in, hence the wrapper
    // that stops this one too.
    ASSERT_NO_FATAL_FAILURE(startPeers(
        {.extraConfig = certs_->listenerConfig(cert) + "listener " + std::to_string(plainPort) + " 127.0.0.1\n"}));
    ASSERT_TRUE(waitPortAccepts(plainPort, kFailedWait));
    bus = std::make_unique<BusClient>("tcp://127.0.0.1:" + std::to_string(plainPort), "h-tester-" + freshUid());
    ASSERT_TRUE(bus->connect());
    // Subscribed before the service is launched, so that no event it publishes can be missed.
    ASSERT_TRUE(bus->subscribe(kEvtTopic));
  }

  // Runs the service with the TLS keys (JSON members, without braces) in its configuration.
  void launchTls(const std::string& uri, const std::string& tlsKeys) {
    const auto cfg = dir / "config.json";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the process starts. The text before tlsKeys ends in a comma: empty tlsKeys would give
    // invalid JSON. Without a simulator the address falls back to port 1.
    std::ofstream(cfg) << R"({"mqtt_server_uri":")" << uri << R"(","mqtt_client_id_prefix":"zelktavo-tls-)" << freshUid()
                       << R"(","zelk_host":")" << (sim ? sim->host() : "127.0.0.1:1") << R"(","log_level":"debug",)"
                       << tlsKeys << "}";
    service = std::make_unique<Process>(ProcessOptions{zelktavoPath(), {"-c", cfg.string()}, {}, dir.string()});
    ASSERT_TRUE(service->started()) << service->startError();
  }

};

TEST_F(TlsBridgeTest, BrokerCertifiedByTheConfiguredCaForItsNameCommandsAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(startTlsPeers("server"));
  launchTls("ssl://localhost:" + std::to_string(broker->port()), R"("mqtt_ca_file":")" + certs_->ca() + "\"");
  ASSERT_TRUE(untilRooms(kRoomsJson, kFailedWait));
  const std::string err = service->output(Stream::Stderr);
  // A retry could still lead to the answered command above, so the log must also show that no
  // attempt failed.
  EXPECT_EQ(err.find("Connection failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("TLS verification is off"), std::string::npos) << err;
}

TEST_F(TlsBridgeTest, BrokerCertificateForAnotherNameIsRefusedWithTheReason) {
  ASSERT_NO_FATAL_FAILURE(startTlsPeers("other"));
  // The CA is the right one, which leaves the name as the only ground for refusal; the URI gives
  // an address, so the mismatch is reported for an IP address.
  launchTls("ssl://127.0.0.1:" + std::to_string(broker->port()), R"("mqtt_ca_file":")" + certs_->ca() + "\"");
  // The retry line comes after the reason, so once it is there the output read next holds both.
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<MqttAd> Connection failed , retrying after 1 sec.... ", kFailedWait));
  const std::string err = service->output(Stream::Stderr);
  const auto reason = err.find("<MqttAd> Connection failed. Error :");
  ASSERT_NE(reason, std::string::npos) << err;
  EXPECT_NE(err.find("IP address mismatch", reason), std::string::npos) << err;
  EXPECT_LT(reason, err.find("<MqttAd> Connection failed , retrying after 1 sec.... "));
  EXPECT_EQ(err.find("Connection established"), std::string::npos) << err;
}

TEST_F(TlsBridgeTest, UnusableTlsFilesEndTheServiceAtStartWithoutShowingKeys) {
  dir = std::filesystem::temp_directory_path() / ("zelk-e2e-tls-" + freshUid());
  std::filesystem::create_directories(dir);
  const std::string key = certs_->key("client");
  const std::string keyText = readFile(key);
  // The first 40 characters after the PEM header line, so key material itself; the header is
  // looked for separately below.
  const std::string keyLine = keyText.substr(keyText.find('\n') + 1, 40);
  struct Case {
    std::string keys;
    std::string line;
  };
  // The second and third cases name an existing PEM file that holds a key but no certificate.
  // Their expected lines stop at the open bracket, leaving the detail after it unchecked.
  const Case cases[] = {
      {R"("mqtt_ca_file":")" + dir.string() + "/missing.pem\"",
       "Configuration error: mqtt_ca_file \"" + dir.string() + "/missing.pem\": No such file or directory"},
      {R"("mqtt_client_cert":")" + key + R"(","mqtt_client_key":")" + key + "\"",
       "Configuration error: mqtt_client_cert \"" + key + "\": no usable PEM certificate ("},
      {R"("mqtt_ca_file":")" + key + "\"", "Configuration error: mqtt_ca_file \"" + key + "\": no usable PEM certificate ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    launchTls("ssl://127.0.0.1:1", c.keys);
    // Waiting for the exit first means the output is read when the service can write no more,
    // which the checks for absent text rely on.
    EXPECT_EQ(service->waitExit(kFailedWait), 2);
    const std::string out = service->output(Stream::Stdout) + service->output(Stream::Stderr);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // No connection attempt is logged: the files are rejected before the broker is tried.
    EXPECT_EQ(out.find("<MqttAd> Connecting"), std::string::npos) << out;
    EXPECT_EQ(out.find(keyLine), std::string::npos) << out;
    EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace zelk::testing
