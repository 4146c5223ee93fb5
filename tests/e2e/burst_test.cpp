// Bursts through the running zelktavo executable. Core-service events: every one reaches the bus
// in the core service's order, none lost or repeated, and the service's memory does not grow with
// the burst. Bus commands: each answered exactly once, in the order of the commands, with memory
// within a bound. Real parts throughout: a mosquitto broker that keeps every queued QoS 1 message
// for a client that lags, the core-service simulator, the service binary.
#include <gtest/gtest.h>

#include <map>

#include "bridge_harness.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
using sim::Simulator;

// Sanitized builds hand over each message many times more slowly; the burst shrinks so that
// the test stays near a minute there. The memory bound is checked only without sanitizers: the
// address sanitizer keeps up to 256 MB of freed memory in quarantine and both sanitizers add
// shadow memory in proportion to what is used, so resident memory says nothing about leaks.
#if defined(ZELK_SANITIZED)
constexpr int kEvents = 10'000;
constexpr int kCommands = 2'000;
constexpr bool kCheckMemory = false;
#else
constexpr int kEvents = 100'000;
constexpr int kCommands = 10'000;
// Under an emulator, resident memory is the emulator's as much as the service's.
const bool kCheckMemory = !underEmulator();
#endif
constexpr int kWarmUpEvents = kEvents / 50;
constexpr int kWarmUpCommands = kCommands / 20;

// How much the service's peak resident memory may rise above what it held after the warm-up.
// Events pass through queues without buffers, a read-ahead of at most 256 messages and the bus
// client's buffer of 100, so a sound service holds a few hundred events at most: its memory
// rises by about 2 MB over the whole burst. Anything that scales with the burst crosses the
// bound: a leak of 170 bytes per event, or the burst held at once (hundreds of bytes per event
// as text, decoded record and bus message).
constexpr long kEventGrowthLimitKib = 16 * 1024;

// The same for a burst of bus commands. The MQTT client's thread only queues each command (a few
// hundred bytes), one worker answers them in order, and at most a window of 64 answers waits
// for the broker's acknowledgement at a time: the queued commands and the window come to a few
// MB (measured by the adapter benchmark: 3.7-5.6 MB for 30,000 commands answered with a 200-room
// list each). The bound catches anything that scales with the burst beyond that: a leak of
// 1.6 KB per command, or answers held past the window.
constexpr long kCommandGrowthLimitKib = 16 * 1024;

constexpr const char* kBrokerConfig = "max_queued_messages 0\n";  // no limit: nothing queued is dropped

class Burst : public BridgeHarness {
 protected:
  // Broker, simulator and service up, the site data cached and the bus participant's inbox empty.
  void startBridge() {
    ASSERT_NO_FATAL_FAILURE(startPeers(MosquittoOptions{.extraConfig = kBrokerConfig}));
    ASSERT_NO_FATAL_FAILURE(connectBus());
    // Info level, as a site runs it: every event and command still writes a line.
    ASSERT_NO_FATAL_FAILURE(launch({}, "info"));
    ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<InfraClient> Shortcuts: 2", kFailedWait)) << "no first refresh";
    ASSERT_TRUE(untilRooms(kRoomsJson, kFailedWait)) << "the service never answered";
    bus->clear();
  }

  // Records what the burst took and the service's memory, and checks its peak against the limit.
  void checkMemory(const std::string& what, int count, double took, long warm, long limitKib) {
    const long peak = peakKib();
    const long after = residentKib();
    RecordProperty(what + "_seconds", std::to_string(took));
    RecordProperty("rss_after_warm_up_kib", std::to_string(warm));
    RecordProperty("rss_peak_kib", std::to_string(peak));
    RecordProperty("rss_after_burst_kib", std::to_string(after));
    std::printf("%d %s in %.1f s; resident memory %ld KiB after the warm-up, peak %ld KiB, %ld KiB after\n", count,
                what.c_str(), took, warm, peak, after);
    if (kCheckMemory) {
      EXPECT_LT(peak - warm, limitKib) << "resident memory grew with the burst";
    }
  }
};

// A shortcut notification carrying its number: the service publishes it as "evt.mode.report"
// with the number as text, and it changes no site data, so it costs no refresh.
std::string numberedEvent(int n) {
  const std::string id = std::to_string(n);
  return Simulator::notifyDoc("set", "shortcut", R"({"id":)" + id + R"(,"client":{"name":"Burst"}})", id);
}

bool isShortcutReport(const BusClient::Received& r) {
  if (r.topic != kEvtTopic) return false;
  const auto f = readBusFields(r.payload);
  return f.type == "evt.mode.report" && f.serv == "zelk_shortcut";
}

// Waits for events first..first+n-1 in order: the first one missing, out of place or repeated
// ends the wait with a failure naming it. However long the burst takes, each event is waited for
// from the one before it: the bound is on a stall, not on the speed of the machine.
::testing::AssertionResult eventsArriveInOrder(BusClient& bus, int first, int n) {
  for (int i = first; i < first + n; ++i) {
    auto r = bus.waitFor(isShortcutReport, kFailedWait);
    if (!r) return ::testing::AssertionFailure() << "event " << i << " never arrived (" << i - first << " of " << n << " did)";
    const auto value = readBusFields(r->payload).val;
    const std::string* text = value.asString();
    if (!text || *text != std::to_string(i)) {
      return ::testing::AssertionFailure() << "expected event " << i << ", got " << r->payload;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Burst, CoreServiceEventsAllReachTheBusInOrderAndMemoryStaysBounded) {
  ASSERT_NO_FATAL_FAILURE(startBridge());

  for (int i = 0; i < kWarmUpEvents; ++i) sim->push(numberedEvent(i));
  ASSERT_TRUE(eventsArriveInOrder(*bus, 0, kWarmUpEvents));
  const long warm = residentKib();

  const auto start = std::chrono::steady_clock::now();
  for (int i = kWarmUpEvents; i < kWarmUpEvents + kEvents; ++i) sim->push(numberedEvent(i));
  EXPECT_TRUE(eventsArriveInOrder(*bus, kWarmUpEvents, kEvents));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  checkMemory("events", kEvents, took, warm, kEventGrowthLimitKib);
  EXPECT_TRUE(service->running());
}

std::vector<std::string> commands(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(roomListCommand(prefix + std::to_string(i)));
  return out;
}

// Waits for the answers to prefix0..prefix(n-1) in order; the first one missing, out of place,
// repeated or not the exact room list ends the wait with a failure naming it. Each answer is
// waited for from the one before it, as the events are.
::testing::AssertionResult answersArriveInOrder(BusClient& bus, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = bus.waitFor(
        [&](const BusClient::Received& m) {
          return m.topic == kEvtTopic && readBusFields(m.payload).corid.starts_with(prefix);
        },
        kFailedWait);
    const std::string uid = prefix + std::to_string(i);
    if (!r) return ::testing::AssertionFailure() << "no answer to " << uid << " (" << i << " of " << n << " answered)";
    if (auto exact = busMessageIs(r->payload, "evt.room.list_report", "zelk_db", "object", kRoomsJson, uid); !exact) {
      return ::testing::AssertionFailure() << "answer " << i << " out of order or wrong: " << exact.message();
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Burst, BusCommandsAreEachAnsweredOnceInOrderAndMemoryStaysBounded) {
  ASSERT_NO_FATAL_FAILURE(startBridge());

  ASSERT_TRUE(bus->publishAll(kCmdTopic, commands("warm-", kWarmUpCommands)));
  ASSERT_TRUE(answersArriveInOrder(*bus, "warm-", kWarmUpCommands));
  const long warm = residentKib();

  const auto burst = commands("burst-", kCommands);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(bus->publishAll(kCmdTopic, burst)) << "the broker did not take the burst";
  EXPECT_TRUE(answersArriveInOrder(*bus, "burst-", kCommands));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Commands are handled one after another: once a later command is answered, any repeated
  // answer to the burst would already be here.
  const std::string last = "after-burst";
  ASSERT_TRUE(bus->publish(kCmdTopic, roomListCommand(last)));
  ASSERT_TRUE(answerTo(last, kFailedWait));
  auto answers = answersByCorid();
  int wrong = 0;
  for (int i = 0; i < kCommands; ++i) {
    const int n = answers["burst-" + std::to_string(i)];
    if (n != 1 && ++wrong <= 5) ADD_FAILURE() << "burst-" << i << " answered " << n << " times";
  }
  EXPECT_EQ(wrong, 0);

  checkMemory("commands", kCommands, took, warm, kCommandGrowthLimitKib);
  EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace zelk::testing
