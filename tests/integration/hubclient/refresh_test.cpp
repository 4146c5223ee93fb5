// The hub client's site-data refresh against the simulator: a storm of site-changing notices
// costs few full-site requests, never two at once, and leaves the cache on the last state; an
// answer that arrives late, on the same connection or after a reconnection, never replaces
// newer data; a failed refresh keeps the cache and the notices it missed lead to the next one.
#include <gtest/gtest.h>

#include "fixtures/hub_settings.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/wait.hpp"
#include "hubclient/zelkora.hpp"
#include "integration/hubclient/support.hpp"
#include "simulator.hpp"

namespace zelk::hubclient {
namespace {

using namespace std::chrono_literals;
using zelk::testing::sitePath;
using sim::Simulator;
using zelk::testing::fast;
using zelk::testing::kFailedWait;
using Clock = std::chrono::steady_clock;

// Room 1 of the sample site under another name: a site state the cache can be checked for.
std::string roomsNamed(std::string_view name) {
  return R"([{"id":1,"param":{"heating":{"desired":21.5,"target":21}},"client":{"name":")" + std::string(name) +
         R"("},"type":"livingroom","area":1,"outside":false}])";
}

// The refresh rate is the default; the rest as every hub-client test runs it.
Settings settings(std::chrono::milliseconds requestTimeout = fast().requestTimeout) {
  Settings s = fast();
  s.requestTimeout = requestTimeout;
  return s;
}

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Simulator::fromFile(sitePath());
    ASSERT_TRUE(s) << s.error().text;
    sim_ = std::move(*s);
    auto p = sim_->start();
    ASSERT_TRUE(p) << p.error().text;
  }
  void TearDown() override {
    client.reset();
    if (HasFailure()) std::fprintf(stderr, "--- log ---\n%s", logs_.dump().c_str());
  }

  // Starts the client with a subscriber of its own and waits for the first refresh to land.
  void connect(Settings s = settings()) {
    client = NewZelkoraClient(sim_->host(), s);
    client->RegisterMessageSubscriber(events_);
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(client->waitUntil([&] { return roomName() == "Living room"; }, kFailedWait));
    ASSERT_TRUE(idle());
  }

  std::string roomName() const { return client->InfraClient.GetRoomById(1).Client.Name; }
  // Every answer handed to the cache has been applied: the cache takes an update before it
  // applies it, so the refresher can be idle while the last update is still being applied.
  bool cacheCaughtUp() const {
    return client->waitUntil(
        [&] { return client->InfraClient.finished() >= client->refreshCounts().delivered; }, kFailedWait);
  }
  bool idle() const {
    return client->waitUntil([&] { return client->refreshCounts().idle; }, kFailedWait);
  }

  // A notice that changes the site, and one that does not: once the latter reaches the
  // subscriber, the reader has taken everything sent before it.
  void notify() { sim_->push(Simulator::notifyDoc("edit", "room", R"({"id":1})")); }
  void passMarker() {
    const std::size_t seen = markers();
    sim_->push(Simulator::notifyDoc("add", "room", R"({"id":99})"));
    std::unique_lock lk(m_);
    ASSERT_TRUE(cv_.wait_for(lk, kFailedWait, [&] { return markers_ > seen; })) << "the marker never came";
  }
  std::size_t markers() {
    std::lock_guard lk(m_);
    return markers_;
  }

  // The subscriber's side: takes every event (the reader waits for each to be taken) and
  // counts the markers.
  void takeEvents(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto e = events_.receiveFor(50ms);
      if (!e || e->Msg.Data.Cmd != "add") continue;
      {
        std::lock_guard lk(m_);
        ++markers_;
      }
      cv_.notify_all();
    }
  }

  zelk::testing::NoProxyEnv noProxy_;
  zelk::testing::LogCapture logs_;
  std::unique_ptr<Simulator> sim_;
  Channel<ZelkoraMsg> events_{};
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t markers_ = 0;  // guarded by m
  std::unique_ptr<ZelkoraClient> client;
  std::jthread taker_{[this](std::stop_token stop) { takeEvents(stop); }};  // last: stopped first
};

TEST_F(RefreshTest, AStormEndsWithTheCacheOnTheLastStateAfterFewGets) {
  ASSERT_NO_FATAL_FAILURE(connect());
  sim_->clearGetCounts();
  const auto before = client->refreshCounts();
  constexpr std::size_t kNotices = 3000;
  const auto from = Clock::now();
  sim_->storm(kNotices);
  const std::string last = Simulator::stormName(kNotices);
  ASSERT_TRUE(client->waitUntil([&] { return client->InfraClient.GetDeviceById(12).Client.Name == last; }, 60s));
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  ASSERT_TRUE(idle());

  const auto gets = sim_->getCounts();
  const auto counts = client->refreshCounts();
  // Fetches start at most 4 times a second, and the storm lasted no longer than measured.
  EXPECT_LE(static_cast<double>(gets.received), 2 + 4 * seconds) << "storm of " << seconds << " s";
  EXPECT_LT(gets.received, kNotices / 10);
  EXPECT_EQ(gets.maxInFlight, 1u);
  EXPECT_EQ(counts.maxInFlight, 1u);
  // Every fetch the core service saw was started once and ended once. An answer queued behind
  // thousands of notices may outlast the request's time limit on a slow machine (a sanitizer
  // build beside other tests): that fetch fails, and the notices after it lead to the next one,
  // so the cache still ends on the last state.
  EXPECT_EQ(counts.started - before.started, gets.received);
  EXPECT_EQ((counts.delivered + counts.failed + counts.stale) - (before.delivered + before.failed + before.stale),
            counts.started - before.started);
  EXPECT_GE(counts.delivered - before.delivered, 1u);
  EXPECT_EQ(client->InfraClient.GetDeviceById(12).Client.Name, last);
}

// The answer to the first request is held back; meanwhile the site changes again and a second
// notice comes. Whether the late answer comes within the request's time limit (it is applied,
// then the second request's) or after it (it is dropped), the newer data is what stays.
TEST_F(RefreshTest, AnOlderAnswerArrivingLateNeverReplacesNewerData) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay, requestTimeout;
    std::size_t failures;
  } cases[] = {
      {"late within the time limit", 1500ms, 10s, 0},
      {"late beyond the time limit", 4s, 2s, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    client.reset();
    ASSERT_TRUE(sim_->setComponent("room", roomsNamed("Living room")));
    ASSERT_NO_FATAL_FAILURE(connect(settings(k.requestTimeout)));
    const std::size_t failuresBefore = logs_.count("<ZelkClient> Site data refresh failed");
    const std::size_t before = sim_->requests().size();
    const std::size_t answeredBefore = sim_->getCounts().answered;
    ASSERT_TRUE(sim_->setComponent("room", roomsNamed("Older")));
    sim_->delayNextAnswer(k.delay);
    notify();
    ASSERT_TRUE(sim_->waitForRequests(before + 1, kFailedWait));
    ASSERT_TRUE(sim_->setComponent("room", roomsNamed("Newer")));
    notify();  // while the first is in flight: one more request follows it

    ASSERT_TRUE(sim_->waitForAnswers(answeredBefore + 2, kFailedWait));  // the late one too
    ASSERT_NO_FATAL_FAILURE(passMarker());
    ASSERT_TRUE(idle());
    ASSERT_TRUE(cacheCaughtUp());
    EXPECT_EQ(roomName(), "Newer");
    EXPECT_EQ(sim_->requests().size(), before + 2);
    EXPECT_EQ(logs_.count("<ZelkClient> Site data refresh failed") - failuresBefore, k.failures);
    EXPECT_EQ(client->refreshCounts().maxInFlight, 1u);
  }
}

// A request in flight when the connection drops: the new connection's refresh follows it, and a
// late answer to it, even one that reaches the new connection, never replaces the newer data.
TEST_F(RefreshTest, ALateAnswerFromBeforeAReconnectionNeverReplacesNewerData) {
  ASSERT_NO_FATAL_FAILURE(connect(settings(2s)));
  const std::size_t before = sim_->requests().size();
  ASSERT_TRUE(sim_->setComponent("room", roomsNamed("Older")));
  sim_->setWithholdAnswers(true);
  notify();
  ASSERT_TRUE(sim_->waitForRequests(before + 1, kFailedWait));
  const sim::ReceivedRequest first = sim_->requests().back();
  ASSERT_EQ(first.cmd, "get");
  const std::string stale = sim_->answerFor(first);  // the site as it was asked for
  sim_->setWithholdAnswers(false);
  ASSERT_TRUE(sim_->setComponent("room", roomsNamed("Newer")));
  sim_->dropAll();

  ASSERT_TRUE(client->waitUntil([&] { return roomName() == "Newer"; }, kFailedWait));
  sim_->push(stale);
  ASSERT_NO_FATAL_FAILURE(passMarker());
  EXPECT_EQ(roomName(), "Newer");
  ASSERT_TRUE(idle());
  const auto counts = client->refreshCounts();
  EXPECT_EQ(counts.maxInFlight, 1u);
  EXPECT_EQ(counts.stale, 0u);  // the reader had nobody to give it to
}

// A refresh that gets no answer keeps the cache; the notice that came while it waited leads to
// the next refresh, which brings the new state.
TEST_F(RefreshTest, AFailedRefreshKeepsTheCacheAndItsDirtyMarkLeadsToTheNext) {
  ASSERT_NO_FATAL_FAILURE(connect(settings(2s)));
  const std::size_t before = sim_->requests().size();
  const auto deliveredBefore = client->refreshCounts().delivered;
  sim_->setWithholdAnswers(true);
  notify();
  ASSERT_TRUE(sim_->waitForRequests(before + 1, kFailedWait));
  sim_->setWithholdAnswers(false);  // for the requests after this one
  ASSERT_TRUE(sim_->setComponent("room", roomsNamed("Changed")));
  notify();
  ASSERT_TRUE(logs_.waitFor("<ZelkClient> Site data refresh failed, cache kept: Timeout"));
  ASSERT_TRUE(client->waitUntil([&] { return roomName() == "Changed"; }, kFailedWait));
  ASSERT_TRUE(idle());
  const auto counts = client->refreshCounts();
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(counts.delivered - deliveredBefore, 1u);  // nothing was handed on for the failure
  EXPECT_EQ(counts.maxInFlight, 1u);
  EXPECT_EQ(sim_->requests().size(), before + 2);
}

}  // namespace
}  // namespace zelk::hubclient
