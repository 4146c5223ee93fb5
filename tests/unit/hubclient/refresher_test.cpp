// The refresher with a fetch and a cache of the test's own: a request starts a fetch at once,
// requests during a fetch bring exactly one more, fetches never overlap and start at most the
// set number of times a second, answers reach the cache in the order they were asked for, and
// failures and faults leave the cache alone without stopping the refresher.
#include "hubclient/refresher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fixtures/wait.hpp"

namespace zelk::hubclient {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zelk::testing::kFailedWait;

// The fake core service and cache: fetches wait at a gate while it is shut; each answer carries
// its fetch's number in Ver.
struct Probe {
  std::mutex m;
  std::condition_variable cv;
  bool gateOpen = true;
  int started = 0;
  int inFlight = 0;
  int maxInFlight = 0;
  std::vector<bool> failNext;  // outcome of the coming fetches, front first; then success
  bool throwNext = false;
  std::vector<std::string> delivered;
  std::vector<std::string> faults;

  Result<ZelkoraMsg> fetch() {
    std::unique_lock lk(m);
    const int n = ++started;
    maxInFlight = std::max(maxInFlight, ++inFlight);
    cv.notify_all();
    cv.wait(lk, [&] { return gateOpen; });
    --inFlight;
    if (std::exchange(throwNext, false)) throw std::runtime_error("fetch broke");
    if (!failNext.empty()) {
      const bool fail = failNext.front();
      failNext.erase(failNext.begin());
      if (fail) return fail_text("Timeout");
    }
    ZelkoraMsg msg;
    msg.Ver = std::to_string(n);
    return msg;
  }
  bool deliver(ZelkoraMsg msg) {
    std::lock_guard lk(m);
    delivered.push_back(msg.Ver);
    cv.notify_all();
    return true;
  }
  void fault(const std::string& text) {
    std::lock_guard lk(m);
    faults.push_back(text);
    cv.notify_all();
  }
  static Result<ZelkoraMsg> fail_text(const char* text) { return fail(text); }

  void shut() {
    std::lock_guard lk(m);
    gateOpen = false;
  }
  void open() {
    {
      std::lock_guard lk(m);
      gateOpen = true;
    }
    cv.notify_all();
  }
  bool waitFor(const std::function<bool()>& cond) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kFailedWait, cond);
  }
};

std::unique_ptr<Refresher> make(Probe& p, unsigned perSecond = 0) {
  return std::make_unique<Refresher>([&p] { return p.fetch(); }, [&p](ZelkoraMsg m) { return p.deliver(std::move(m)); },
                                     [&p](const std::string& t) { p.fault(t); }, perSecond);
}

TEST(Refresher, ARequestWithNothingInFlightFetchesAndDeliversAtOnce) {
  Probe p;
  auto r = make(p, 4);
  r->Request();
  ASSERT_TRUE(p.waitFor([&] { return p.delivered.size() == 1; }));
  EXPECT_EQ(p.delivered[0], "1");
  r->Stop();  // the counts are complete once the thread has ended
  const auto c = r->counts();
  EXPECT_EQ(c.started, 1u);
  EXPECT_EQ(c.delivered, 1u);
}

// Many requests from several threads while one fetch waits bring exactly one more fetch, which
// starts after the last of them; fetches never overlap and answers arrive in order.
TEST(Refresher, RequestsDuringAFetchBringExactlyOneMore) {
  Probe p;
  auto r = make(p);
  p.shut();
  r->Request();
  ASSERT_TRUE(p.waitFor([&] { return p.started == 1; }));
  std::vector<std::thread> notifiers;
  for (int t = 0; t < 4; ++t)
    notifiers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) r->Request();
    });
  for (auto& t : notifiers) t.join();
  p.open();
  ASSERT_TRUE(p.waitFor([&] { return p.delivered.size() == 2; }));
  // A third fetch would need a request after the second started; there was none.
  r->Stop();
  EXPECT_EQ(p.started, 2);
  EXPECT_EQ(p.maxInFlight, 1);
  EXPECT_EQ(p.delivered, (std::vector<std::string>{"1", "2"}));
  const auto c = r->counts();
  EXPECT_EQ(c.requested, 1001u);
  EXPECT_EQ(c.started, 2u);
  EXPECT_EQ(c.maxInFlight, 1u);
  EXPECT_EQ(c.stale, 0u);
}

// Requests that never stop: fetches follow each other at most perSecond times a second.
TEST(Refresher, FetchesStartAtMostTheSetNumberOfTimesASecond) {
  Probe p;
  constexpr unsigned kPerSecond = 20;  // 50 ms apart
  auto r = make(p, kPerSecond);
  std::atomic<bool> storming{true};
  const auto from = Clock::now();
  std::thread storm([&] {
    while (storming) {
      r->Request();
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(p.waitFor([&] { return p.delivered.size() >= 6; }));
  storming = false;
  storm.join();
  r->Stop();
  const auto elapsed = Clock::now() - from;
  // Every start lies within [from, now] and starts are at least an interval apart.
  const auto started = r->counts().started;
  EXPECT_LE(static_cast<double>(started - 1), std::chrono::duration<double>(elapsed).count() * kPerSecond);
  EXPECT_EQ(p.maxInFlight, 1);
}

// A fetch that fails hands nothing on (the cache keeps its data); a request made while it ran
// leads to the next fetch, whose answer is delivered.
TEST(Refresher, AFailedFetchDeliversNothingAndTheDirtyMarkLeadsToTheNext) {
  Probe p;
  p.failNext = {true};
  auto r = make(p);
  p.shut();
  r->Request();
  ASSERT_TRUE(p.waitFor([&] { return p.started == 1; }));
  r->Request();
  p.open();
  ASSERT_TRUE(p.waitFor([&] { return p.delivered.size() == 1; }));
  EXPECT_EQ(p.delivered[0], "2");
  r->Stop();
  const auto c = r->counts();
  EXPECT_EQ(c.failed, 1u);
  EXPECT_EQ(c.delivered, 1u);
}

// A fault thrown by the fetch is reported; the refresher keeps serving requests.
TEST(Refresher, AFaultIsReportedAndTheRefresherGoesOn) {
  Probe p;
  p.throwNext = true;
  auto r = make(p);
  r->Request();
  ASSERT_TRUE(p.waitFor([&] { return !p.faults.empty(); }));
  EXPECT_EQ(p.faults[0], "fetch broke");
  r->Request();
  ASSERT_TRUE(p.waitFor([&] { return p.delivered.size() == 1; }));
  EXPECT_EQ(p.delivered[0], "2");
}

}  // namespace
}  // namespace zelk::hubclient
