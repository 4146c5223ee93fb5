// The running zelktavo executable against input that costs or reveals more than it should: a
// site answer with one bad record, proxy variables and a broker password that must never reach
// a log line, a dead proxy named for a loopback broker, a 10 MB bus payload, and a core service
// that is down while a shortcut list is asked for.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge_harness.hpp"
#include "fixtures/ports.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
using sim::Simulator;

std::map<std::string, std::string> hardeningTimings() {
  return {{"ZELK_HUB_RECONNECT_PAUSE_MS", "200"}, {"ZELK_HUB_DIAL_RETRY_PAUSE_MS", "100"}};
}

class Hardening : public BridgeHarness {
 public:
  void bringUp(Env env = hardeningTimings(), const std::string& extraKeys = "") {
    ASSERT_NO_FATAL_FAILURE(startPeers());
    ASSERT_NO_FATAL_FAILURE(connectBus());
    ASSERT_NO_FATAL_FAILURE(launch(env, "debug", "", extraKeys));
    ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<InfraClient> Shortcuts: 2", kFailedWait)) << "no first refresh";
    ASSERT_TRUE(untilRooms(kRoomsJson, kFailedWait)) << "the rooms were never answered";
  }
};

// One device whose room is a string among good ones: the refresh fails with one line naming the
// record, and the lists already cached are still answered (not null).
TEST_F(Hardening, OneBadRecordKeepsTheCachedListsAndLogsItsPlace) {
  ASSERT_NO_FATAL_FAILURE(bringUp());
  ASSERT_TRUE(sim->setComponent("device", R"([{"id":12,"room":1},{"id":13,"room":2},{"id":14,"room":"3"}])"));
  sim->push(Simulator::notifyDoc("edit", "device", R"({"id":14})"));
  const std::string line = "<ZelkClient> Site data refresh failed, cache kept: device[2].room: cannot decode string into int32";
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, line, kFailedWait));
  EXPECT_TRUE(untilRooms(kRoomsJson, kFailedWait)) << "the cached rooms were lost";
  EXPECT_EQ(service->countOutput(Stream::Stderr, "<InfraClient> Rooms: 0"), 0u);
}

// With the core service gone, the shortcut list's request cannot be written: it is answered with
// [] at once. The request time limit is far longer than this test waits, so only the failed write
// can have ended it.
TEST_F(Hardening, CoreServiceDownShortcutListIsAnsweredAtOnce) {
  Env env = hardeningTimings();
  env["ZELK_HUB_REQUEST_TIMEOUT_MS"] = std::to_string(10 * kFailedWait.count());
  ASSERT_NO_FATAL_FAILURE(bringUp(env));
  sim->stop();
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<ZelkClient> Dial error", kFailedWait)) << "the core service is not down";
  for (int i = 0; i < 3; ++i) {
    const std::string uid = freshUid("sc");
    ASSERT_TRUE(bus->publish(kCmdTopic, shortcutListCommand(uid)));
    auto answer = answerTo(uid, kFailedWait);
    ASSERT_TRUE(answer) << "command " << i << " was not answered";
    EXPECT_TRUE(busMessageIs(answer->payload, "evt.shortcut.list_report", "zelk_shortcut", "object", "[]", uid));
  }
  EXPECT_EQ(service->countOutput(Stream::Stderr, "<ZelkClient> Timeout"), 0u);
}

// A proxy variable with a password, of a scheme that is not supported, is reported on every dial
// with the password masked; the broker's password is never printed either.
TEST_F(Hardening, NoLogLineCarriesAProxyOrBrokerPassword) {
  ASSERT_NO_FATAL_FAILURE(startPeers());
  const auto cfg = dir / "config.json";
  std::ofstream(cfg) << R"({"mqtt_server_uri":")" << broker->uri()
                     << R"(","mqtt_server_username":"alice","mqtt_server_password":"BROKERPASS",)"
                     << R"("mqtt_client_id_prefix":"zelktavo-secret","zelk_host":"core.invalid:8080","log_level":"debug"})";
  Env env = hardeningTimings();
  env["http_proxy"] = "socks5://bob:PROXYPASS@proxy.invalid:1080";
  env["HTTPS_PROXY"] = "http://carol:HTTPSPASS@proxy.invalid:3128";
  service = std::make_unique<Process>(ProcessOptions{zelktavoPath(), {"-c", cfg.string()}, env, dir.string()});
  ASSERT_TRUE(service->started()) << service->startError();
  const std::string dial = R"(<ZelkClient> Dial errorunsupported proxy scheme "socks5" in "socks5://bob:****@proxy.invalid:1080")";
  ASSERT_TRUE(service->waitForCount(Stream::Stderr, dial, 2, kFailedWait));
  EXPECT_TRUE(service->waitForOutput(Stream::Stderr, "<MqttAd> Broker " + broker->uri() + " reached directly: loopback host", kFailedWait));
  for (const auto stream : {Stream::Stdout, Stream::Stderr}) {
    const std::string out = service->output(stream);
    for (const char* secret : {"PROXYPASS", "BROKERPASS", "HTTPSPASS"}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

// A dead proxy named in http_proxy and HTTP_PROXY: the broker and the core service are on
// loopback, so both are reached directly and commands are answered.
TEST_F(Hardening, LoopbackBrokerIsReachedDirectlyDespiteADeadHttpProxy) {
  RefusingPort dead;
  Env env = hardeningTimings();
  env["http_proxy"] = "http://127.0.0.1:" + std::to_string(dead.port());
  env["HTTP_PROXY"] = env["http_proxy"];
  ASSERT_NO_FATAL_FAILURE(bringUp(env));
  EXPECT_EQ(service->countOutput(Stream::Stderr, "<MqttAd> Broker " + broker->uri() + " reached directly: loopback host"), 1u);
}

// A 10 MB payload is refused before it is read (the limit is 1 MiB) and the next command is
// answered. With MQTT 3.1.1 the service's peak resident memory grows by no more than the client
// library's read of it (the packet, and the message it is copied into); with MQTT 5 the broker
// is told the largest packet the service takes and never sends it. Afterwards the memory is
// given back.
class TenMegabytes : public Hardening, public ::testing::WithParamInterface<std::string> {};
INSTANTIATE_TEST_SUITE_P(Protocols, TenMegabytes, ::testing::Values("3.1.1", "5"));

TEST_P(TenMegabytes, PayloadIsRefusedAndTheNextCommandAnswered) {
  const bool v5 = GetParam() == "5";
  ASSERT_NO_FATAL_FAILURE(bringUp(hardeningTimings(), R"(,"mqtt_protocol_version":")" + GetParam() + "\""));
  const long idle = residentKib();
  const std::string big = R"({"type":"cmd.room.get_list","serv":"zelk_db","val_t":"string","val":")" +
                          std::string(10 * 1024 * 1024, 'x') + "\"}";
  ASSERT_TRUE(bus->publish(kCmdTopic, big, kFailedWait));
  const std::string refused =
      "<MqttAd> Error processing payload :payload of " + std::to_string(big.size()) + " bytes refused (limit 1048576 bytes)";
  if (!v5) {
    ASSERT_TRUE(service->waitForOutput(Stream::Stderr, refused, kFailedWait));
  }
  EXPECT_TRUE(untilRooms(kRoomsJson, kFailedWait)) << "the next command was not answered";
  if (v5) {
    EXPECT_EQ(service->countOutput(Stream::Stderr, refused), 0u) << "the broker sent it all the same";
  }
  const long peak = peakKib();
  const long after = residentKib();
  RecordProperty("idle_rss_kib", std::to_string(idle));
  RecordProperty("peak_rss_kib", std::to_string(peak));
  std::fprintf(stderr, "zelktavo resident memory (MQTT %s): idle %ld KiB, peak %ld KiB after a 10 MB payload (+%ld KiB), then %ld KiB\n",
               GetParam().c_str(), idle, peak, peak - idle, after);
  // Sanitizer builds keep freed memory aside, so their figures say nothing.
  // Under an emulator, resident memory is the emulator's as much as the service's.
#if !defined(ZELK_SANITIZED)
  if (!underEmulator()) {
    EXPECT_LT(peak - idle, (v5 ? 4 : 24) * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
    EXPECT_LT(after - idle, 2 * 1024) << "idle " << idle << " KiB, afterwards " << after << " KiB";
  }
#endif
}

}  // namespace
}  // namespace zelk::testing
