// The bus side's bounds, through the running zelktavo executable: large commands waiting for a
// core service that does not answer, many answers of a large list, and a broker that stalls
// while the core service keeps sending changes. Memory stays within a bound, nothing is lost.
#include <gtest/gtest.h>

#include <charconv>
#include <thread>

#include "bridge_harness.hpp"

namespace zelk::testing::bus_bounds {
namespace {

using namespace std::chrono_literals;
using sim::Simulator;

// Sanitizer builds keep freed memory aside and add shadow memory, and under an emulator resident
// memory is the emulator's as much as the service's: their figures say nothing.
#if defined(ZELK_SANITIZED)
const bool kCheckMemory = false;
#else
const bool kCheckMemory = !underEmulator();
#endif

class BusBounds : public BridgeHarness {
 protected:
  void bringUp(const Env& env = {}) {
    ASSERT_NO_FATAL_FAILURE(startPeers(MosquittoOptions{.extraConfig = "max_queued_messages 0\n"}));
    ASSERT_NO_FATAL_FAILURE(connectBus());
    ASSERT_NO_FATAL_FAILURE(launch(env, "info"));
    ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<InfraClient> Shortcuts: 2", kFailedWait)) << "no first refresh";
    ASSERT_TRUE(untilRooms(kRoomsJson, kFailedWait)) << "the service never answered";
    bus->clear();
  }

  void checkPeak(const std::string& what, long idle, long limitKib) {
    const long peak = peakKib();
    RecordProperty(what + "_idle_kib", std::to_string(idle));
    RecordProperty(what + "_peak_kib", std::to_string(peak));
    std::printf("%s: resident memory idle %ld KiB, peak %ld KiB (+%ld KiB)\n", what.c_str(), idle, peak, peak - idle);
    if (kCheckMemory) {
      EXPECT_LT(peak - idle, limitKib) << what;
    }
  }
};

// The answer to `uid`, found without reading a large payload as a document.
std::optional<BusClient::Received> answerOf(BusClient& bus, const std::string& uid) {
  const std::string corid = "\"corid\":\"" + uid + "\"";
  return bus.waitFor([&](const BusClient::Received& r) { return r.topic == kEvtTopic && r.payload.find(corid) != std::string::npos; },
                      kFailedWait);
}

std::string bigShortcutListCommand(const std::string& uid, std::size_t bytes) {
  return R"({"type":"cmd.shortcut.get_list","serv":"zelk_shortcut","val_t":"string","val":")" + std::string(bytes, 'x') +
         R"(","props":null,"tags":null,"ver":"1","corid":"","ctime":"2026-12-15T06:00:00+00:00","uid":")" + uid + "\"}";
}

// 400 commands of 900 KB each, all waiting for a core service that withholds its answers: what
// waits with each is only what its answer needs, so the memory does not hold the commands.
TEST_F(BusBounds, LargeCommandsWaitingForTheCoreServiceAreNotHeld) {
  if (!kCheckMemory) GTEST_SKIP() << "a memory bound, which a sanitizer build or an emulator cannot show";
  ASSERT_NO_FATAL_FAILURE(bringUp({{"ZELK_HUB_REQUEST_TIMEOUT_MS", "3000"}}));
  const long idle = residentKib();
  sim->setWithholdAnswers(true);
  std::vector<std::string> commands;
  for (int i = 0; i < 400; ++i) commands.push_back(bigShortcutListCommand("big-" + std::to_string(i), 900 * 1024));
  ASSERT_TRUE(bus->publishAll(kCmdTopic, commands));
  commands.clear();
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(answerTo("big-" + std::to_string(i), kFailedWait)) << "big-" << i << " was not answered";
  }
  checkPeak("400 commands of 900 KB", idle, 64 * 1024);
  EXPECT_TRUE(service->running());
}

// 64 device-list commands answered with a list of 5 MB: the answers share the list's text and
// each is written out only when it goes to the broker.
TEST_F(BusBounds, ManyAnswersOfALargeListStayWithinBounds) {
  if (!kCheckMemory) GTEST_SKIP() << "a memory bound, which a sanitizer build or an emulator cannot show";
  ASSERT_NO_FATAL_FAILURE(bringUp());
  std::string devices = "[";
  for (int i = 0; devices.size() < 5 * 1024 * 1024; ++i) {
    if (i > 0) devices += ",";
    devices += R"({"id":)" + std::to_string(i) + R"(,"room":1,"client":{"name":"device )" + std::to_string(i) +
               R"( with a long enough name to make the list large"}})";
  }
  devices += "]";
  ASSERT_TRUE(sim->setComponent("device", devices));
  sim->push(Simulator::notifyDoc("edit", "device", R"({"id":1})"));
  // The new list is cached once a device-list command is answered with it.
  const auto deadline = std::chrono::steady_clock::now() + kFailedWait;
  bool cached = false;
  for (int n = 0; !cached && std::chrono::steady_clock::now() < deadline; ++n) {
    const std::string uid = "probe-" + std::to_string(n);
    ASSERT_TRUE(bus->publish(kCmdTopic, R"({"type":"cmd.device.get_list","serv":"zelk_db","val_t":"null","val":null,"uid":")" + uid + "\"}"));
    auto r = answerOf(*bus, uid);
    cached = r && r->payload.size() > 5 * 1024 * 1024;
  }
  ASSERT_TRUE(cached) << "the large list was never answered";
  const long idle = residentKib();
  std::vector<std::string> commands;
  for (int i = 0; i < 64; ++i) {
    commands.push_back(R"({"type":"cmd.device.get_list","serv":"zelk_db","val_t":"null","val":null,"uid":"dev-)" +
                       std::to_string(i) + "\"}");
  }
  ASSERT_TRUE(bus->publishAll(kCmdTopic, commands));
  for (int i = 0; i < 64; ++i) {
    auto r = answerOf(*bus, "dev-" + std::to_string(i));
    ASSERT_TRUE(r) << "dev-" << i << " was not answered";
    EXPECT_GT(r->payload.size(), 5u * 1024 * 1024);
  }
  bus->clear();  // the participant's own copies are not the service's
  checkPeak("64 answers of a 5 MB list", idle, 96 * 1024);
}

// A broker that stalls for 45 s while the core service sends 2,000 changes: they wait within
// the service's bounds and all reach the bus, in order, once the broker goes on. The service does
// not give the connection up (its keep-alive allows 60 s without an answer), but the broker ends
// a client it has not heard from for one and a half keep-alives, 45 s: it may do so as it
// thaws, and the service then reconnects at once and sends what it held, unacknowledged
// publications again first (QoS 1: a repeat is allowed, a gap is not).
TEST_F(BusBounds, ChangesDuringABrokerStallAllArrive) {
  ASSERT_NO_FATAL_FAILURE(bringUp());
  constexpr int kEvents = 2000;
  broker->freeze();
  for (int i = 0; i < kEvents; ++i) {
    const std::string id = std::to_string(i);
    sim->push(Simulator::notifyDoc("set", "shortcut", R"({"id":)" + id + R"(,"client":{"name":"Stall"}})", id));
  }
  // The stall itself is what is tested: its length is the point, not a wait for something.
  std::this_thread::sleep_for(45s);
  broker->thaw();
  int repeats = 0;
  for (int next = 0; next < kEvents;) {
    auto r = bus->waitFor(
        [](const BusClient::Received& m) {
          const auto f = readBusFields(m.payload);
          return m.topic == kEvtTopic && f.type == "evt.mode.report" && f.serv == "zelk_shortcut";
        },
        kFailedWait);
    ASSERT_TRUE(r) << "event " << next << " never arrived";
    const auto fields = readBusFields(r->payload);
    const std::string* text = fields.val.asString();
    int value = -1;
    if (text) std::from_chars(text->data(), text->data() + text->size(), value);
    ASSERT_TRUE(value >= 0 && value <= next) << "expected event " << next << ", got " << r->payload;
    if (value == next) {
      ++next;
    } else {
      ++repeats;
    }
  }
  EXPECT_EQ(service->countOutput(Stream::Stderr, "<MqttAd> Publication queue full"), 0u);
  EXPECT_EQ(service->countOutput(Stream::Stderr, "Publications dropped while the broker was away"), 0u);
  if (service->countOutput(Stream::Stderr, "<MqttAd> Connection lost") == 0) {
    EXPECT_EQ(repeats, 0);
  }
}

}  // namespace
}  // namespace zelk::testing::bus_bounds
