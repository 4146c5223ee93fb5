// The libmosquitto client driven from a loop, against a real mosquitto: connecting, subscribing,
// receiving and publishing with every callback on the loop's thread; a broker that goes away and
// comes back; brokers that cannot be reached.
#include "busclient/mosquitto_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/mosquitto.hpp"
#include "fixtures/ports.hpp"
#include "fixtures/wait.hpp"

namespace zelk::busclient {
namespace {

using namespace std::chrono_literals;
using testing::kFailedWait;

// What a session's callbacks said, in order, as "event detail" lines; each callback also checks
// that it runs on the loop.
class Journal {
 public:
  explicit Journal(Loop& loop) : loop_(loop) {}

  MosquittoSession::Callbacks callbacks() {
    MosquittoSession::Callbacks cb;
    cb.connectCallback = [this](int code, const std::string&) { add("connect " + std::to_string(code)); };
    cb.onDisconnect = [this](int code, const std::string& text) { add("disconnect " + std::to_string(code) + " " + text); };
    cb.messageCallback = [this](const MosquittoSession::Received& r) {
      add("message " + std::string(r.topic) + " " + std::string(r.payload) + " qos" + std::to_string(r.qos));
    };
    cb.onRefused = [this](std::string_view topic, std::size_t bytes) {
      add("refused " + std::string(topic) + " " + std::to_string(bytes));
    };
    cb.onPublished = [this](int mid) { add("published " + std::to_string(mid)); };
    cb.onSubscribed = [this](int mid) { add("subscribed " + std::to_string(mid)); };
    return cb;
  }

  // Waits for a line starting with prefix, from the first one not yet looked at.
  std::optional<std::string> waitFor(const std::string& prefix) {
    std::unique_lock lk(m_);
    std::optional<std::string> found;
    cv_.wait_for(lk, kFailedWait, [&] {
      for (; cursor_ < lines_.size(); ++cursor_) {
        if (lines_[cursor_].starts_with(prefix)) {
          found = lines_[cursor_++];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  bool offLoop() const {
    std::lock_guard lk(m_);
    return offLoop_;
  }

  std::size_t count(const std::string& prefix) const {
    std::lock_guard lk(m_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

 private:
  void add(std::string line) {
    {
      std::lock_guard lk(m_);
      if (!loop_.inLoop()) offLoop_ = true;
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }

  Loop& loop_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::size_t cursor_ = 0;
  bool offLoop_ = false;
};

// Runs fn on the loop and returns what it returns.
template <class F>
auto onLoop(Loop& loop, F fn) {
  std::promise<decltype(fn())> done;
  auto result = done.get_future();
  loop.post([&] { done.set_value(fn()); });
  return result.get();
}

class MosquittoSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::mosquittoPath().empty()) GTEST_SKIP() << "mosquitto is not installed";
    broker_ = std::make_unique<testing::Mosquitto>();
    ASSERT_TRUE(broker_->started()) << broker_->log();
  }
  void TearDown() override {
    // Sessions belong to the loop: they go on it, before it stops.
    onLoop(loop_, [&] {
      sessions_.clear();
      return true;
    });
  }

  // A journal that outlives the loop, so that no callback can reach it after it is gone.
  Journal& journal() { return journals_.emplace_back(loop_); }

  std::shared_ptr<MosquittoSession> make(Journal& journal, std::string id, std::size_t maxPayload = 0,
                                         int protocolVersion = 4) {
    return onLoop(loop_, [&] {
      MosquittoSession::Options o;
      o.clientId = std::move(id);
      o.housekeeping = 100ms;
      o.maxPayload = maxPayload;
      o.protocolVersion = protocolVersion;
      auto s = MosquittoSession::create(loop_, o, journal.callbacks());
      EXPECT_TRUE(s) << s.error().text;
      sessions_.push_back(*s);
      return *s;
    });
  }

  // Connects the session and waits until the broker has accepted it.
  void connectTo(const std::shared_ptr<MosquittoSession>& s, Journal& j, const std::string& host = "127.0.0.1") {
    onLoop(loop_, [&] {
      s->connect(host, static_cast<std::uint16_t>(broker_->port()));
      return true;
    });
    ASSERT_EQ(j.waitFor("connect"), "connect 0");
  }

  std::deque<Journal> journals_;  // before the loop: destroyed after it has stopped
  Loop loop_{"test-loop"};
  std::unique_ptr<testing::Mosquitto> broker_;
  std::vector<std::shared_ptr<MosquittoSession>> sessions_;
};

TEST_F(MosquittoSessionTest, ConnectsSubscribesReceivesAndPublishesOnTheLoop) {
  Journal& a = journal();
  Journal& b = journal();
  auto receiver = make(a, "receiver");
  auto sender = make(b, "sender");
  ASSERT_NO_FATAL_FAILURE(connectTo(receiver, a, "localhost"));
  ASSERT_NO_FATAL_FAILURE(connectTo(sender, b));
  const int sub = onLoop(loop_, [&] { return receiver->subscribe("t/#", 1).value_or(-1); });
  ASSERT_EQ(a.waitFor("subscribed"), "subscribed " + std::to_string(sub));
  for (int i = 0; i < 3; ++i) {
    const int mid = onLoop(loop_, [&] { return sender->publish("t/x", "hello " + std::to_string(i), 1, false).value_or(-1); });
    EXPECT_EQ(b.waitFor("published"), "published " + std::to_string(mid));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.waitFor("message"), "message t/x hello " + std::to_string(i) + " qos1");
  EXPECT_TRUE(onLoop(loop_, [&] { return receiver->connected() && sender->connected(); }));

  // A clean disconnect is told with code 0.
  onLoop(loop_, [&] {
    sender->disconnect();
    return true;
  });
  EXPECT_EQ(b.waitFor("disconnect"), "disconnect 0 ");
  EXPECT_FALSE(a.offLoop());
  EXPECT_FALSE(b.offLoop());
}

TEST_F(MosquittoSessionTest, APayloadOverTheBoundIsRefusedAndTheNextOneTaken) {
  Journal& a = journal();
  Journal& b = journal();
  auto receiver = make(a, "bounded", 1000);
  auto sender = make(b, "big-sender");
  ASSERT_NO_FATAL_FAILURE(connectTo(receiver, a));
  ASSERT_NO_FATAL_FAILURE(connectTo(sender, b));
  onLoop(loop_, [&] { return receiver->subscribe("big/#", 1).has_value(); });
  ASSERT_TRUE(a.waitFor("subscribed"));
  onLoop(loop_, [&] {
    (void)sender->publish("big/1", std::string(1001, 'x'), 1, false);
    (void)sender->publish("big/2", std::string(1000, 'y'), 1, false);
    return true;
  });
  EXPECT_EQ(a.waitFor("refused"), "refused big/1 1001");
  EXPECT_EQ(a.waitFor("message"), "message big/2 " + std::string(1000, 'y') + " qos1");
}

// With MQTT 5 the broker is told the largest packet the client takes: a payload far over the
// bound never reaches the client at all, and the next one does.
TEST_F(MosquittoSessionTest, WithMqtt5ThePayloadOverTheBoundIsNeverSent) {
  Journal& a = journal();
  Journal& b = journal();
  auto receiver = make(a, "bounded5", 1000, 5);
  auto sender = make(b, "big-sender5");
  ASSERT_NO_FATAL_FAILURE(connectTo(receiver, a));
  ASSERT_NO_FATAL_FAILURE(connectTo(sender, b));
  onLoop(loop_, [&] { return receiver->subscribe("big/#", 1).has_value(); });
  ASSERT_TRUE(a.waitFor("subscribed"));
  onLoop(loop_, [&] {
    (void)sender->publish("big/1", std::string(200'000, 'x'), 1, false);
    (void)sender->publish("big/2", std::string(1000, 'y'), 1, false);
    return true;
  });
  EXPECT_EQ(a.waitFor("message"), "message big/2 " + std::string(1000, 'y') + " qos1");
  EXPECT_EQ(a.count("refused"), 0u);
}

TEST_F(MosquittoSessionTest, ABrokerThatGoesAwayIsToldAndAConnectionIsMadeAgain) {
  Journal& a = journal();
  auto s = make(a, "again");
  ASSERT_NO_FATAL_FAILURE(connectTo(s, a));
  broker_->stop();
  const auto lost = a.waitFor("disconnect");
  ASSERT_TRUE(lost);
  EXPECT_NE(*lost, "disconnect 0 ") << "a lost connection is not a clean disconnect";
  ASSERT_TRUE(broker_->start()) << broker_->log();
  ASSERT_NO_FATAL_FAILURE(connectTo(s, a));
  // The new connection works.
  onLoop(loop_, [&] { return s->subscribe("again/#", 1).has_value(); });
  ASSERT_TRUE(a.waitFor("subscribed"));
  onLoop(loop_, [&] { return s->publish("again/1", "x", 1, false).has_value(); });
  EXPECT_EQ(a.waitFor("message"), "message again/1 x qos1");
  EXPECT_FALSE(a.offLoop());
}

TEST_F(MosquittoSessionTest, AnUnreachableBrokerIsToldWithItsCause) {
  Journal& a = journal();
  auto s = make(a, "nobody");
  testing::RefusingPort refusing;
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string cause;
  } cases[] = {
      {"127.0.0.1", refusing.port(), "refused"},
      {"no-such-host.invalid", 1883, "cannot resolve no-such-host.invalid"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host);
    onLoop(loop_, [&] {
      s->connect(k.host, k.port);
      return true;
    });
    const auto line = a.waitFor("disconnect");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(k.cause), std::string::npos) << *line;
  }
  EXPECT_FALSE(onLoop(loop_, [&] { return s->connected(); }));
}

}  // namespace
}  // namespace zelk::busclient
