// A burst of core-service events through the running zelktavo executable: every event must
// reach the bus, in the core service's order, none lost or repeated, and the service's memory
// must not grow with the burst. Real parts throughout: a mosquitto broker that keeps every
// queued QoS 1 message for a subscriber that lags, the core-service simulator, the service binary.
#include <gtest/gtest.h>

#include "bridge_harness.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
using sim::Simulator;

// Sanitized builds hand over each message many times more slowly; the burst shrinks so that
// the test stays near a minute there. The memory bound is checked only without sanitizers: the
// address sanitizer keeps up to 256 MB of freed memory in quarantine and both sanitizers add
// shadow memory in proportion to what is used, so resident memory says nothing about leaks.
#if defined(ZELK_BURST_SANITIZED)
constexpr int kEvents = 10'000;
constexpr bool kCheckMemory = false;
#else
constexpr int kEvents = 100'000;
constexpr bool kCheckMemory = true;
#endif
constexpr int kWarmUpEvents = kEvents / 50;

// How much the service's peak resident memory may rise above what it held after the warm-up.
// Events pass through queues without buffers, a read-ahead of at most 256 messages and the bus
// client's buffer of 100, so a sound service holds a few hundred events at most: its memory
// rises by about 2 MB over the whole burst. Anything that scales with the burst crosses the
// bound: a leak of 170 bytes per event, or the burst held at once (hundreds of bytes per event
// as text, decoded record and bus message).
constexpr long kGrowthLimitKib = 16 * 1024;

constexpr const char* kBrokerConfig = "max_queued_messages 0\n";  // no limit: nothing queued is dropped

class Burst : public BridgeHarness {};

// A shortcut notification carrying its number: the service publishes it as "evt.mode.report"
// with the number as text, and it changes no site data, so it costs no refresh.
std::string numberedEvent(int n) {
  const std::string id = std::to_string(n);
  return Simulator::notify_doc("set", "shortcut", R"({"id":)" + id + R"(,"client":{"name":"Burst"}})", id);
}

bool isShortcutReport(const BusClient::Received& r) {
  if (r.topic != kEvtTopic) return false;
  const auto f = read_bus_fields(r.payload);
  return f.type == "evt.mode.report" && f.serv == "zelk_shortcut";
}

// Waits for events first..first+n-1 in order: the first one missing, out of place or repeated
// ends the wait with a failure naming it.
::testing::AssertionResult eventsArriveInOrder(BusClient& bus, int first, int n,
                                               std::chrono::steady_clock::time_point deadline) {
  for (int i = first; i < first + n; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto r = bus.wait_for(isShortcutReport, std::max(left, std::chrono::milliseconds(0)));
    if (!r) return ::testing::AssertionFailure() << "event " << i << " never arrived (" << i - first << " of " << n << " did)";
    const auto value = read_bus_fields(r->payload).val;
    const std::string* text = value.as_string();
    if (!text || *text != std::to_string(i)) {
      return ::testing::AssertionFailure() << "expected event " << i << ", got " << r->payload;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Burst, CoreServiceEventsAllReachTheBusInOrderAndMemoryStaysBounded) {
  ASSERT_NO_FATAL_FAILURE(startPeers(MosquittoOptions{.extraConfig = kBrokerConfig}));
  ASSERT_NO_FATAL_FAILURE(connectBus());
  // Info level, as a site runs it: every event still writes a line.
  ASSERT_NO_FATAL_FAILURE(launch({}, "info"));
  ASSERT_TRUE(service->wait_for_output(Stream::Stderr, "<InfraClient> Shortcuts: 2", 15s)) << "no first refresh";
  ASSERT_TRUE(untilRooms(kRoomsJson, 15s)) << "the service never answered";
  bus->clear();

  for (int i = 0; i < kWarmUpEvents; ++i) sim->push(numberedEvent(i));
  ASSERT_TRUE(eventsArriveInOrder(*bus, 0, kWarmUpEvents, std::chrono::steady_clock::now() + 30s));
  const long warm = residentKib();

  const auto start = std::chrono::steady_clock::now();
  for (int i = kWarmUpEvents; i < kWarmUpEvents + kEvents; ++i) sim->push(numberedEvent(i));
  EXPECT_TRUE(eventsArriveInOrder(*bus, kWarmUpEvents, kEvents, start + 90s));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const long peak = peakKib();
  const long after = residentKib();
  RecordProperty("events_seconds", std::to_string(took));
  RecordProperty("rss_after_warm_up_kib", std::to_string(warm));
  RecordProperty("rss_peak_kib", std::to_string(peak));
  RecordProperty("rss_after_burst_kib", std::to_string(after));
  std::printf("%d events in %.1f s; resident memory %ld KiB after the warm-up, peak %ld KiB, %ld KiB after\n", kEvents,
              took, warm, peak, after);
  if (kCheckMemory) {
    EXPECT_LT(peak - warm, kGrowthLimitKib) << "resident memory grew with the burst";
  }
  EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace zelk::testing
