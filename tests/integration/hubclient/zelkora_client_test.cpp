// The hub client against the simulator: connection statuses, reconnection, request
// correlation and time-outs, the refresh rules, enrichment of "request" events, bad input from
// the core service, keep-alive and the proxy. Every pause of the client is shortened through
// its settings; tests wait on events (log lines, statuses, requests) with deadlines.
#include "hubclient/zelkora.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "fixtures/hub_settings.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/ports.hpp"
#include "integration/hubclient/support.hpp"
#include "simulator.hpp"
#include "fixtures/wait.hpp"

namespace zelk::hubclient {
namespace {

using namespace std::chrono_literals;
using zelk::testing::sitePath;
using zelk::testing::kFailedWait;
using sim::Simulator;
using zelk::testing::fast;
using zelk::testing::timingOut;

std::string requestEvent(std::string_view cmd, std::string_view component, std::string_view idJson,
                          std::string_view paramJson = "{}") {
  return std::string(R"({"ver":"ygspyFyFdgu","msg":{"type":"request","src":"app","dst":"zelkora","data":{"cmd":")") +
         std::string(cmd) + R"(","component":")" + std::string(component) + R"(","param":)" + std::string(paramJson) +
         R"(,"id":)" + std::string(idJson) + "}}}";
}

std::string eventDoc(std::string_view type, std::string_view cmd, std::string_view component, std::string_view paramJson) {
  return std::string(R"({"ver":"ygspyFyFdgu","msg":{"type":")") + std::string(type) + R"(","src":"zelkora","dst":"-","data":{"cmd":")" +
         std::string(cmd) + R"(","component":")" + std::string(component) + R"(","param":)" + std::string(paramJson) + "}}}";
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Simulator::fromFile(sitePath());
    ASSERT_TRUE(s) << s.error().text;
    sim_ = std::move(*s);
  }
  void TearDown() override {
    client.reset();
    if (HasFailure()) std::fprintf(stderr, "--- log ---\n%s", logs_.dump().c_str());
  }

  void startSim(std::uint16_t port = 0) {
    auto p = sim_->start(port);
    ASSERT_TRUE(p) << p.error().text;
  }

  ZelkoraClient& make(Settings s = fast(), std::string host = {}) {
    client = NewZelkoraClient(host.empty() ? sim_->host() : host, s);
    client->setStatusObserver([this](ClientStatus st) {
      {
        std::lock_guard lk(m_);
        statuses_.push_back(st);
      }
      cv_.notify_all();
    });
    return *client;
  }

  // Starts the client with a subscriber of its own, and waits for the first refresh to land.
  ZelkoraClient& connected(Settings s = fast()) {
    auto& c = make(s);
    if (withSubscriber_) c.RegisterMessageSubscriber(events_);
    EXPECT_TRUE(c.Start());
    EXPECT_TRUE(cacheFilled());
    return c;
  }

  bool waitStatuses(std::size_t n, std::chrono::milliseconds limit = kFailedWait) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return statuses_.size() >= n; });
  }
  bool waitLastStatus(ClientStatus want, std::chrono::milliseconds limit = kFailedWait) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return !statuses_.empty() && statuses_.back() == want; });
  }
  std::vector<ClientStatus> gotStatuses() {
    std::lock_guard lk(m_);
    return statuses_;
  }
  bool cacheFilled() {
    return client->waitUntil([&] { return client->InfraClient.GetRoomById(1).ID == 1; }, kFailedWait);
  }
  std::size_t gets() {
    std::size_t n = 0;
    for (const auto& r : sim_->requests()) n += r.cmd == "get";
    return n;
  }
  ZelkoraMsg nextEvent(std::chrono::milliseconds limit = kFailedWait) {
    auto e = events_.receiveFor(limit);
    EXPECT_TRUE(e) << "no event";
    return e ? *e : ZelkoraMsg{};
  }

  zelk::testing::NoProxyEnv noProxy_;
  zelk::testing::LogCapture logs_;
  std::unique_ptr<Simulator> sim_;
  Channel<ZelkoraMsg> events_;
  bool withSubscriber_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<ClientStatus> statuses_;
  std::unique_ptr<ZelkoraClient> client;
};

// --- connection and statuses --------------------------------------------------------------------

TEST_F(ClientTest, FirstSuccessSendsOnlyStatus0AndRefreshesTheCache) {
  startSim();
  connected();
  ASSERT_TRUE(sim_->waitForRequests(1, kFailedWait));
  const auto req = sim_->requests().front();
  EXPECT_EQ(req.cmd, "get");
  EXPECT_EQ(req.components, kRefreshComponents);
  EXPECT_EQ(gotStatuses(), std::vector<ClientStatus>{ClientStatusConnected});
  EXPECT_EQ(client->InfraClient.GetDeviceById(22).Client.Name, "Kitchen plug");

  const auto connecting = logs_.withPrefix("<ZelkClient> Connecting to ");
  ASSERT_EQ(connecting.size(), 1u);
  EXPECT_EQ(connecting[0].msg, "<ZelkClient> Connecting to ws://" + sim_->host() + "/ws");
  EXPECT_EQ(connecting[0].level, "info");
  const auto connectedLines = logs_.withPrefix("<ZelkClient> WS Client is connected");
  ASSERT_EQ(connectedLines.size(), 1u);
  EXPECT_EQ(connectedLines[0].msg, "<ZelkClient> WS Client is connected<nil>");
  EXPECT_EQ(logs_.count("Status error:"), 0u);
}

TEST_F(ClientTest, TwoFailedAttemptsThenSuccessSend1_1_3_0) {
  // Refused until the simulator takes the port over; nobody else can take it meanwhile.
  zelk::testing::RefusingPort refusing;
  const auto port = refusing.port();
  auto s = fast();
  // Room to start the simulator between the second and third attempt, also when the test's own
  // thread is slow to wake on a loaded machine.
  s.dialRetryPause = 2s;
  make(s, "127.0.0.1:" + std::to_string(port));
  auto started = std::async(std::launch::async, [&] { return client->Start(); });
  ASSERT_TRUE(logs_.waitFor("<ZelkClient> Dial error", 2));
  refusing.release();
  startSim(port);
  ASSERT_EQ(started.wait_for(kFailedWait), std::future_status::ready);
  EXPECT_TRUE(started.get());
  ASSERT_TRUE(waitStatuses(4));
  EXPECT_EQ(gotStatuses(), (std::vector<ClientStatus>{1, 1, 3, 0}));

  const auto dial = logs_.withPrefix("<ZelkClient> Dial error");
  ASSERT_EQ(dial.size(), 2u);
  EXPECT_EQ(dial[0].level, "error");
  EXPECT_NE(dial[0].msg.find("Connection refused"), std::string::npos) << dial[0].msg;
  ASSERT_TRUE(logs_.waitFor("Status error:3"));
  const auto statusLines = logs_.withPrefix("Status error:");
  ASSERT_EQ(statusLines.size(), 3u);
  EXPECT_EQ(statusLines[0].msg, "Status error:1");
  EXPECT_EQ(statusLines[1].msg, "Status error:1");
  EXPECT_EQ(statusLines[2].msg, "Status error:3");
  EXPECT_EQ(statusLines[0].level, "error");
  EXPECT_EQ(logs_.count("<ZelkClient> Connecting to "), 1u);  // once per call, not per attempt
  EXPECT_TRUE(cacheFilled());
}

TEST_F(ClientTest, AServerThatNeverAnswersTheUpgradeIsADialErrorUntilItDoes) {
  startSim();
  sim_->setAcceptWithoutUpgrade(true);
  auto s = fast();
  s.connection.handshakeLimit = 200ms;
  make(s);
  auto started = std::async(std::launch::async, [&] { return client->Start(); });
  ASSERT_TRUE(logs_.waitFor("<ZelkClient> Dial error"));
  EXPECT_NE(logs_.withPrefix("<ZelkClient> Dial error")[0].msg.find("time-out"), std::string::npos);
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout);  // Start waits for a connection
  sim_->setAcceptWithoutUpgrade(false);
  ASSERT_EQ(started.wait_for(kFailedWait), std::future_status::ready);
  // Start returns before the watchdog has passed on the last status.
  ASSERT_TRUE(waitLastStatus(ClientStatusConnected));
  const auto st = gotStatuses();
  ASSERT_GE(st.size(), 2u);
  EXPECT_EQ(st.back(), ClientStatusConnected);
  EXPECT_EQ(st[st.size() - 2], ClientStatusReconnected);
}

TEST_F(ClientTest, ReconnectsAfterClose1000_1001AndADroppedConnection) {
  startSim();
  auto s = fast();
  s.reconnectPause = 250ms;
  connected(s);
  struct Case {
    std::string name;
    std::function<void()> act;
    std::string text;
  } cases[] = {
      {"1001", [&] { sim_->closeAll(1001, "restart"); }, "websocket: close 1001 (going away): restart"},
      {"1000", [&] { sim_->closeAll(1000); }, "websocket: close 1000 (normal closure)"},
      {"dropped", [&] { sim_->dropAll(); }, "websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  std::size_t expectedStatuses = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    logs_.clear();
    const auto t0 = std::chrono::steady_clock::now();
    k.act();
    ASSERT_TRUE(logs_.waitFor("<ZelkClient> CloseError"));
    const auto line = logs_.withPrefix("<ZelkClient> CloseError")[0];
    EXPECT_EQ(line.msg, "<ZelkClient> CloseError, Reconnecting after 7 seconds:" + k.text);
    EXPECT_EQ(line.level, "error");
    ++expectedStatuses;
    ASSERT_TRUE(waitStatuses(expectedStatuses));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);  // the pause came first
    EXPECT_EQ(gotStatuses().back(), ClientStatusConnected);
    EXPECT_TRUE(sim_->server().waitForClients(1, kFailedWait));
    EXPECT_EQ(logs_.count("<ZelkClient> Process CRASHED"), 0u);
    EXPECT_EQ(logs_.count("<ZelkClient> Other error"), 0u);
  }
  // The new connection works: a request gets its answer.
  auto r = client->GetMessage({"shortcut"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Msg.Data.Param.Shortcut->size(), 3u);
}

// --- requests --------------------------------------------------------------------------------------

TEST_F(ClientTest, GetMessageWritesTheExactRequestAndReturnsItsResponse) {
  startSim();
  connected();
  sim_->clearRequests();
  auto r = client->GetMessage({"shortcut"});
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(r->Msg.Data.Param.Shortcut);
  ASSERT_EQ(r->Msg.Data.Param.Shortcut->size(), 3u);
  EXPECT_EQ((*r->Msg.Data.Param.Shortcut)[1].Client.Name, "Leaving home");
  EXPECT_EQ(client->pendingRequests(), 0u);

  const auto reqs = sim_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_TRUE(reqs[0].requestId.asString());
  const std::string id = *reqs[0].requestId.asString();
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(id == "0" || id[0] != '0');
  EXPECT_EQ(reqs[0].text,
            R"({"ver":"ygspyFyFdgu","msg":{"type":"request","src":"mild-wren","dst":"zelkora","data":{"errors":null,"cmd":"get","component":null,"param":{"components":["shortcut"],"house":{"learning":null,"mode":"","time":"0001-01-01T00:00:00Z"},"prev":"","current":""},"requestId":")" +
                id + R"(","success":false}}})" + "\n");
}

TEST_F(ClientTest, ConcurrentRequestsEachGetTheirOwnAnswerWhateverTheOrder) {
  startSim();
  connected();
  sim_->clearRequests();
  sim_->setWithholdAnswers(true);
  auto a = std::async(std::launch::async, [&] { return client->GetMessage({"area"}); });
  auto b = std::async(std::launch::async, [&] { return client->GetMessage({"room"}); });
  ASSERT_TRUE(sim_->waitForRequests(2, kFailedWait));
  auto reqs = sim_->requests();
  // Answer in the opposite order of arrival.
  sim_->push(sim_->answerFor(reqs[1]));
  sim_->push(sim_->answerFor(reqs[0]));
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().text;
  ASSERT_TRUE(rb) << rb.error().text;
  EXPECT_TRUE(ra->Msg.Data.Param.Area && ra->Msg.Data.Param.Area->size() == 3u);
  EXPECT_FALSE(ra->Msg.Data.Param.Room);
  EXPECT_TRUE(rb->Msg.Data.Param.Room && rb->Msg.Data.Param.Room->size() == 5u);
  EXPECT_FALSE(rb->Msg.Data.Param.Area);
  EXPECT_EQ(client->pendingRequests(), 0u);
}

TEST_F(ClientTest, NoAnswerTimesOutWithTimeoutAndLeavesTheTableEmpty) {
  startSim();
  connected(timingOut());
  sim_->setWithholdAnswers(true);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client->GetMessage({"shortcut"});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, timingOut().requestTimeout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Timeout");
  EXPECT_EQ(client->pendingRequests(), 0u);
  const auto lines = logs_.withPrefix("<ZelkClient> Timeout");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].msg, "<ZelkClient> Timeout 5 sec");
  EXPECT_EQ(lines[0].level, "info");
}

TEST_F(ClientTest, ResponsesForUnknownOrNumericIdentifiersReachNoRequest) {
  startSim();
  withSubscriber_ = true;
  connected();
  sim_->clearRequests();
  sim_->setWithholdAnswers(true);
  auto pending = std::async(std::launch::async, [&] { return client->GetMessage({"area"}); });
  ASSERT_TRUE(sim_->waitForRequests(1, kFailedWait));
  const std::string id = *sim_->requests()[0].requestId.asString();
  sim_->push(Simulator::responseDoc("get", id, R"({"area":[{"id":9}]})"));               // a number
  sim_->push(Simulator::responseDoc("get", "\"0" + id + "\"", R"({"area":[{"id":9}]})"));  // other text
  sim_->push(Simulator::responseDoc("get", "\"nobody\"", "{}"));
  // Documents are read in order: once this notification reaches the subscriber, the three
  // responses before it have been handled. None of them reached the subscriber or the request.
  sim_->push(Simulator::notifyDoc("set", "room", R"({"id":4})"));
  const auto marker = nextEvent();
  EXPECT_EQ(marker.Msg.Type, "notify");
  ASSERT_TRUE(marker.Msg.Data.Param.Room);
  EXPECT_EQ(marker.Msg.Data.Param.Room->at(0).ID, 4);
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout) << "a response with another identifier was taken";
  // The request's own answer is what it returns.
  sim_->push(Simulator::responseDoc("get", "\"" + id + "\"", R"({"area":[{"id":7}]})"));
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(r->Msg.Data.Param.Area);
  ASSERT_EQ(r->Msg.Data.Param.Area->size(), 1u);
  EXPECT_EQ(r->Msg.Data.Param.Area->at(0).ID, 7);
  EXPECT_FALSE(events_.tryReceive());
  // The connection still works.
  sim_->setWithholdAnswers(false);
  EXPECT_TRUE(client->GetMessage({"area"}));
  EXPECT_EQ(logs_.count("<ZelkClient> Other error"), 0u);
}

TEST_F(ClientTest, ALateResponseIsDroppedAndTheReaderGoesOn) {
  startSim();
  withSubscriber_ = true;
  connected(timingOut());
  sim_->setAnswerDelay(timingOut().requestTimeout + 500ms);  // later than the limit
  auto r = client->GetMessage({"area"});
  ASSERT_FALSE(r);
  sim_->setAnswerDelay(0ms);
  sim_->push(Simulator::notifyDoc("set", "room", R"({"id":1})"));
  const auto e = nextEvent();  // the reader did not stick on the late response
  EXPECT_EQ(e.Msg.Data.Component, "room");
  EXPECT_TRUE(client->GetMessage({"area"}));
}

TEST_F(ClientTest, WritesWithoutAConnectionFailAtOnce) {
  startSim();
  auto& c = make();
  ZelkoraMsgRequest req;
  req.Ver = "ygspyFyFdgu";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.SendMessage(req));
  EXPECT_FALSE(c.SendJsonMessage(req));
  // Well below the write and handshake limits: nothing was waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(c.Start());
  EXPECT_TRUE(c.SendMessage(req));
  EXPECT_TRUE(c.SendJsonMessage(req));
}

// A request that could not be written has no answer to wait for: it ends at once with the
// write's error, however long the time limit. The limit here is far beyond the test's own wait,
// so only the write's failure can end the call in time.
TEST_F(ClientTest, ARequestWhoseWriteFailsEndsAtOnceWithTheWriteError) {
  startSim();
  Settings s = fast();
  s.requestTimeout = 10 * kFailedWait;
  auto& c = make(s);  // never started: no connection
  auto pending = std::async(std::launch::async, [&] { return c.GetMessage({"shortcut"}); });
  ASSERT_EQ(pending.wait_for(kFailedWait), std::future_status::ready) << "the request waited for an answer";
  const auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "websocket: no connection to the core service");
  EXPECT_EQ(c.pendingRequests(), 0u);
  EXPECT_TRUE(logs_.withPrefix("<ZelkClient> Timeout").empty());
  const auto lines = logs_.withPrefix("websocket: no connection");
  ASSERT_EQ(lines.size(), 1u) << logs_.dump();
  EXPECT_EQ(lines[0].level, "error");
}

// A request sent on a connection that is then lost has no answer to wait for: it ends at once,
// however long its time limit, and the refresh on the next connection does not wait behind it.
TEST_F(ClientTest, ALostConnectionFailsItsRequestsAtOnce) {
  startSim();
  Settings s = fast();
  s.requestTimeout = 10 * kFailedWait;
  connected(s);
  sim_->clearRequests();
  sim_->setWithholdAnswers(true);
  auto pending = std::async(std::launch::async, [&] { return client->GetMessage({"shortcut"}); });
  ASSERT_TRUE(sim_->waitForRequests(1, kFailedWait));
  sim_->setWithholdAnswers(false);
  sim_->dropAll();
  ASSERT_EQ(pending.wait_for(kFailedWait), std::future_status::ready) << "the request waited out its time limit";
  const auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "websocket: the connection to the core service was lost");
  EXPECT_EQ(client->pendingRequests(), 0u);
  EXPECT_EQ(logs_.count("<ZelkClient> Timeout"), 0u);
  // The next connection's refresh goes out and is answered.
  ASSERT_TRUE(sim_->waitForRequests(2, kFailedWait));
  EXPECT_EQ(sim_->requests()[1].components, kRefreshComponents);
  ASSERT_TRUE(sim_->setComponent("room", "[]"));
  sim_->push(Simulator::notifyDoc("edit", "room", R"({"id":1})"));
  EXPECT_TRUE(client->waitUntil([&] { return client->InfraClient.GetRoomById(1).ID == 0; }, kFailedWait));
}

// --- dispatcher and refresh ------------------------------------------------------------------------

TEST_F(ClientTest, RefreshRules) {
  startSim();
  withSubscriber_ = true;
  connected();
  struct Case {
    std::string name;
    std::string doc;
    bool refresh;
  } cases[] = {
      // The parameters' "rn" is read where "param" is a whole parameter record: a "hub"
      // notification, or a message of another type.
      {"edit rn pale_wren", Simulator::notifyDoc("edit", "hub", R"({"rn":"pale_wren"})"), false},
      {"edit rn pale_wren, request type", eventDoc("request", "edit", "device", R"({"rn":"pale_wren"})"), false},
      {"edit other rn", eventDoc("request", "edit", "device", R"({"rn":"zw"})"), true},
      {"edit rn of other case", Simulator::notifyDoc("edit", "hub", R"({"rn":"Pale_Wren"})"), true},
      {"edit no rn", Simulator::notifyDoc("edit", "room", R"({"id":2})"), true},
      {"edit of a component without a record", Simulator::notifyDoc("edit", "thing", R"({"id":2})"), true},
      {"set house", Simulator::notifyDoc("set", "house", R"({"mode":"away"})"), true},
      {"set house, any type", eventDoc("event", "set", "house", "{}"), true},
      {"set room", Simulator::notifyDoc("set", "room", R"({"id":1})"), false},
      {"set House", Simulator::notifyDoc("set", "House", "{}"), false},
      {"delete room", Simulator::notifyDoc("delete", "room", R"({"id":1})"), false},
      {"delete house", Simulator::notifyDoc("delete", "house", R"({"mode":"x"})"), false},
      {"add room", Simulator::notifyDoc("add", "room", R"({"id":9})"), false},
  };
  // Refreshes asked for in quick succession are merged, so each case is looked at alone: a
  // marker event that never refreshes follows it, and once the marker reaches the test's
  // subscriber, the dispatcher has taken the case's event (subscriber 0 gets every event first).
  const std::string marker = Simulator::notifyDoc("add", "room", R"({"id":9})");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(client->waitUntil([&] { return client->refreshCounts().idle; }, kFailedWait));
    sim_->clearRequests();
    const auto requested = client->refreshCounts().requested;
    sim_->push(k.doc);
    sim_->push(marker);
    nextEvent();
    EXPECT_EQ(nextEvent().Msg.Data.Cmd, "add");
    EXPECT_EQ(client->refreshCounts().requested - requested, k.refresh ? 1u : 0u);
    const std::size_t expected = k.refresh ? 1 : 0;
    ASSERT_TRUE(sim_->waitForRequests(expected, kFailedWait));
    ASSERT_TRUE(client->waitUntil([&] { return client->refreshCounts().idle && client->pendingRequests() == 0; },
                                  kFailedWait));
    EXPECT_EQ(gets(), expected);
    for (const auto& r : sim_->requests()) EXPECT_EQ(r.components, kRefreshComponents);
  }
}

// One badly typed record makes the whole answer a failed refresh: the cache keeps every list it
// had, one error line says where the record is, and the next good answer is applied as usual.
TEST_F(ClientTest, ASiteAnswerWithOneBadRecordKeepsTheCache) {
  startSim();
  connected();
  const auto before = client->InfraClient.getData();
  ASSERT_TRUE(before.Device && before.Device->size() >= 2);
  const auto failedBefore = client->refreshCounts().failed;

  ASSERT_TRUE(sim_->setComponent("device", R"([{"id":12,"room":1},{"id":13,"room":2},{"id":14,"room":"3"}])"));
  sim_->push(Simulator::notifyDoc("edit", "device", R"({"id":14})"));
  const std::string line = "<ZelkClient> Site data refresh failed, cache kept: device[2].room: cannot decode string into int32";
  ASSERT_TRUE(logs_.waitFor(line, 1, kFailedWait)) << logs_.dump();
  ASSERT_TRUE(client->waitUntil([&] { return client->refreshCounts().idle; }, kFailedWait));
  EXPECT_EQ(client->refreshCounts().failed, failedBefore + 1);
  EXPECT_EQ(logs_.withPrefix(line).at(0).level, "error");
  const auto kept = client->InfraClient.getData();
  EXPECT_EQ(kept.Device, before.Device);
  EXPECT_EQ(kept.Room, before.Room);
  EXPECT_EQ(kept.Area, before.Area);
  EXPECT_EQ(kept.Thing, before.Thing);
  EXPECT_EQ(kept.Shortcut, before.Shortcut);

  ASSERT_TRUE(sim_->setComponent("device", R"([{"id":14,"room":3}])"));
  sim_->push(Simulator::notifyDoc("edit", "device", R"({"id":14})"));
  EXPECT_TRUE(client->waitUntil([&] { return client->InfraClient.GetDeviceById(14).Room == 3; }, kFailedWait));
  EXPECT_EQ(client->InfraClient.GetDeviceById(12).ID, 0);
}

TEST_F(ClientTest, EventsReachEverySubscriberInOrder) {
  startSim();
  withSubscriber_ = true;
  connected();
  for (int i = 1; i <= 5; ++i) sim_->push(Simulator::notifyDoc("set", "room", R"({"id":)" + std::to_string(i) + "}"));
  for (int i = 1; i <= 5; ++i) {
    const auto e = nextEvent();
    ASSERT_TRUE(e.Msg.Data.Param.Room);
    EXPECT_EQ(e.Msg.Data.Param.Room->at(0).ID, i);
  }
}

TEST_F(ClientTest, RequestEventsAreEnrichedFromTheCache) {
  startSim();
  withSubscriber_ = true;
  connected();

  const struct {
    const char* name;
    std::string doc;
    std::function<void(const ZelkoraMsg&)> check;
  } cases[] = {
      {"device edit with a fractional id: device 12 is looked up, then its room",
       requestEvent("edit", "device", "12.9", R"({"rn":"zw"})"),
       [](const ZelkoraMsg& e) {
         ASSERT_TRUE(e.Msg.Request.Param.Device);
         ASSERT_EQ(e.Msg.Request.Param.Device->size(), 1u);
         EXPECT_EQ(e.Msg.Request.Param.Device->at(0).ID, 12);
         EXPECT_EQ(e.Msg.Request.Param.Device->at(0).Client.Name, "Ceiling light");
         ASSERT_TRUE(e.Msg.Request.Param.Room);
         EXPECT_EQ(e.Msg.Request.Param.Room->at(0).ID, 1);
         EXPECT_EQ(e.Msg.Request.Param.Rn, "zw");  // the data's parameters were copied first
         EXPECT_EQ(e.Msg.Request.Cmd, "edit");
         EXPECT_EQ(e.Msg.Request.Component, Any("device"));
       }},
      {"device event with a text id: unchanged", requestEvent("delete", "device", "\"12\""),
       [](const ZelkoraMsg& e) { EXPECT_FALSE(e.Msg.Request.Param.Device); }},
      {"device event with an id beyond 32 bits names no device: an empty record", requestEvent("set", "device", "1e12"),
       [](const ZelkoraMsg& e) {
         ASSERT_TRUE(e.Msg.Request.Param.Device);
         EXPECT_EQ(e.Msg.Request.Param.Device->at(0).ID, 0);
       }},
      {"room set: the room with the request's id", requestEvent("set", "room", "3"),
       [](const ZelkoraMsg& e) {
         ASSERT_TRUE(e.Msg.Request.Param.Room);
         EXPECT_EQ(e.Msg.Request.Param.Room->at(0).Client.Name, "Bedroom");
       }},
      {"room edit: unchanged", requestEvent("edit", "room", "3"),
       [](const ZelkoraMsg& e) { EXPECT_FALSE(e.Msg.Request.Param.Room); }},
      {"shortcut set: id and name of the cached shortcut", requestEvent("set", "shortcut", "2"),
       [](const ZelkoraMsg& e) {
         ASSERT_TRUE(e.Msg.Request.Param.Shortcut);
         EXPECT_EQ(e.Msg.Request.Param.Shortcut->at(0).ID, 2);
         EXPECT_EQ(e.Msg.Request.Param.Shortcut->at(0).Client.Name, "Leaving home");
       }},
      {"shortcut set with an unknown id: 0 and no name", requestEvent("set", "shortcut", "99"),
       [](const ZelkoraMsg& e) {
         ASSERT_TRUE(e.Msg.Request.Param.Shortcut);
         EXPECT_EQ(e.Msg.Request.Param.Shortcut->at(0), Shortcut{});
       }},
      {"a notification is passed on unchanged", Simulator::notifyDoc("edit", "device", R"({"id":12})", "12"),
       [](const ZelkoraMsg& e) {
         EXPECT_EQ(e.Msg.Type, "notify");
         EXPECT_FALSE(e.Msg.Request.Param.Device);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->push(c.doc);
    c.check(nextEvent());
  }
}

// --- the three mended faults -----------------------------------------------------------------------

// An event read ahead of the first refresh's answer must not hold the reader while the refresh
// waits: the refresh after a connection runs on a task of its own.
TEST_F(ClientTest, AnEventAheadOfTheFirstRefreshAnswerDoesNotStallTheRefresh) {
  startSim();
  sim_->setAnswerDelay(150ms);
  auto& c = make();
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(sim_->waitForRequests(1, kFailedWait));  // the refresh's request, whose answer is delayed
  sim_->push(Simulator::notifyDoc("edit", "hub", R"({"rn":"pale_wren"})"));
  EXPECT_TRUE(cacheFilled());
  EXPECT_EQ(logs_.count("<ZelkClient> Timeout"), 0u);
}

// A refresh whose request fails leaves the cache as it is, and says so at error level.
TEST_F(ClientTest, AFailedRefreshKeepsTheCache) {
  startSim();
  connected(timingOut());
  sim_->setWithholdAnswers(true);
  sim_->push(Simulator::notifyDoc("set", "house", R"({"mode":"away"})"));
  ASSERT_TRUE(logs_.waitFor("<ZelkClient> Site data refresh failed"));
  const auto line = logs_.withPrefix("<ZelkClient> Site data refresh failed")[0];
  EXPECT_EQ(line.level, "error");
  EXPECT_EQ(line.msg, "<ZelkClient> Site data refresh failed, cache kept: Timeout");
  EXPECT_EQ(client->InfraClient.GetRoomById(1).ID, 1);
  EXPECT_EQ(client->InfraClient.GetShortcutById(3).Client.Name, "Movie time");
}

// A connection broken for good (a close code other than 1000/1001/1006) is logged once and
// abandoned at once: the client starts over through Start, without the reconnect pause.
TEST_F(ClientTest, ABrokenConnectionIsAbandonedAtOnceAndLoggedOnce) {
  startSim();
  auto s = fast();
  s.reconnectPause = 30s;  // must not be waited for here
  connected(s);
  const auto t0 = std::chrono::steady_clock::now();
  sim_->closeAll(1011, "boom");
  ASSERT_TRUE(waitStatuses(2));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);  // half the pause
  EXPECT_EQ(gotStatuses(), (std::vector<ClientStatus>{0, 0}));
  ASSERT_TRUE(logs_.waitFor("<ZelkClient> Process CRASHED with error: "));
  const auto other = logs_.withPrefix("<ZelkClient> Other error");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].msg, "<ZelkClient> Other error (cmd:,comp:): websocket: close 1011 (internal server error): boom");
  EXPECT_EQ(other[0].level, "error");
  const auto crashed = logs_.withPrefix("<ZelkClient> Process CRASHED with error: ");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_EQ(crashed[0].level, "error");
  EXPECT_EQ(logs_.count("<ZelkClient> CloseError"), 0u);
  EXPECT_EQ(logs_.count("<ZelkClient> Connecting to "), 2u);  // Start ran again
  EXPECT_TRUE(sim_->server().waitForClients(1, kFailedWait));
  EXPECT_TRUE(client->GetMessage({"area"}));
}

// --- bad input from the core service ----------------------------------------------------------------

TEST_F(ClientTest, ADocumentThatDoesNotDecodeIsLoggedAndReadingGoesOn) {
  startSim();
  withSubscriber_ = true;
  connected();
  sim_->push("this is not JSON");
  sim_->pushBinary(std::string("\x00\xff\x10", 3));
  // Fails in the param step: the message fields read so far are named.
  sim_->push(Simulator::notifyDoc("edit", "room", "[1,2]"));
  sim_->pushBinary(Simulator::notifyDoc("set", "room", R"({"id":4})"));  // JSON in a binary frame
  const auto e = nextEvent();
  EXPECT_EQ(e.Msg.Data.Param.Room->at(0).ID, 4);
  const auto other = logs_.withPrefix("<ZelkClient> Other error");
  ASSERT_EQ(other.size(), 3u) << logs_.dump();
  EXPECT_TRUE(other[0].msg.starts_with("<ZelkClient> Other error (cmd:,comp:): ")) << other[0].msg;
  EXPECT_GT(other[0].msg.size(), std::string("<ZelkClient> Other error (cmd:,comp:): ").size());
  EXPECT_TRUE(other[1].msg.starts_with("<ZelkClient> Other error (cmd:,comp:): ")) << other[1].msg;
  EXPECT_TRUE(other[2].msg.starts_with("<ZelkClient> Other error (cmd:edit,comp:room): ")) << other[2].msg;
  EXPECT_EQ(logs_.count("<ZelkClient> Process CRASHED"), 0u);
  EXPECT_EQ(sim_->server().accepted(), 1u);  // same connection throughout
}

TEST_F(ClientTest, HugeFramesWithinTheLimitPassAndBeyondItCostTheConnection) {
  startSim();
  withSubscriber_ = true;
  auto s = fast();
  s.connection.maxMessage = 4 * 1024 * 1024;
  connected(s);
  // 3 MB of room names within the limit.
  std::string rooms = "[";
  for (int i = 0; i < 30000; ++i) {
    if (i) rooms += ',';
    rooms += R"({"id":)" + std::to_string(i) + R"(,"client":{"name":")" + std::string(80, 'x') + R"("}})";
  }
  rooms += "]";
  sim_->push(Simulator::notifyDoc("set", "hub", R"({"room":)" + rooms + "}"));
  const auto e = nextEvent();
  ASSERT_TRUE(e.Msg.Data.Param.Room);
  EXPECT_EQ(e.Msg.Data.Param.Room->size(), 30000u);

  const std::string big = Simulator::notifyDoc("set", "room", R"({"id":1,"x":")" + std::string(5 * 1024 * 1024, 'y') + "\"}");
  sim_->push(big);
  ASSERT_TRUE(waitStatuses(2));  // abandoned and connected again
  EXPECT_TRUE(client->GetMessage({"area"}));
  EXPECT_EQ(logs_.count("<ZelkClient> Other error"), 1u);
  // The one line names the message's size, the limit and the setting that sets it.
  EXPECT_EQ(logs_.count("<ZelkClient> Other error (cmd:,comp:): websocket read: message of " + std::to_string(big.size()) +
                       " bytes over the limit of 4194304 bytes (setting ZELK_HUB_MAX_MESSAGE_BYTES); reconnecting after " +
                       std::to_string(s.reconnectPause.count()) + " ms"),
            1u)
      << logs_.dump();
  sim_->push(Simulator::notifyDoc("set", "room", R"({"id":2})"));
  EXPECT_EQ(nextEvent().Msg.Data.Param.Room->at(0).ID, 2);
}

TEST_F(ClientTest, ABurstOf100000EventsArrivesWholeAndInOrder) {
  startSim();
  withSubscriber_ = true;
  connected();
#if defined(ZELK_SANITIZED)
  constexpr int kEvents = 20000;  // sanitizers make each hand-over many times dearer
#else
  constexpr int kEvents = 100000;
#endif
  auto consumer = std::async(std::launch::async, [&] {
    int expect = 0;
    while (expect < kEvents) {
      auto e = events_.receiveFor(kFailedWait);
      if (!e) return expect;
      const auto& rooms = e->Msg.Data.Param.Room;
      if (!rooms || rooms->at(0).ID != expect) return -1 - expect;
      ++expect;
    }
    return expect;
  });
  for (int i = 0; i < kEvents; ++i) sim_->push(Simulator::notifyDoc("set", "room", R"({"id":)" + std::to_string(i) + "}"));
  EXPECT_EQ(consumer.get(), kEvents);
  EXPECT_EQ(logs_.count("<ZelkClient> Other error"), 0u);
}

// --- keep-alive and proxy -------------------------------------------------------------------------------

TEST_F(ClientTest, ASilentServerIsFoundByTheKeepAlive) {
  startSim();
  // A request made while the connection is being replaced waits out its time limit.
  auto s = timingOut();
  s.connection.keepAlive = true;
  // A live server's pong must come back within one period, also on a loaded machine with the
  // sanitizers: a shorter period would end live connections too.
  s.connection.keepAliveAfter = 1s;
  connected(s);
  // The simulator stops reading once its pending read has taken one more message: after this
  // request nothing is read, so pings go unanswered.
  sim_->setStalled(true);
  EXPECT_TRUE(client->GetMessage({"area"}));
  ASSERT_TRUE(logs_.waitFor("<ZelkClient> Other error", 1, kFailedWait));
  EXPECT_NE(logs_.withPrefix("<ZelkClient> Other error")[0].msg.find("keep-alive"), std::string::npos);
  ASSERT_TRUE(logs_.waitFor("<ZelkClient> Process CRASHED with error: "));
  EXPECT_TRUE(sim_->server().waitForAccepted(2, kFailedWait));  // a new connection was made
  sim_->setStalled(false);
  ASSERT_TRUE(client->waitUntil(
      [&] {
        const auto st = client->connectionStats();
        return st.up && st.connections >= 2;
      },
      kFailedWait));
  EXPECT_TRUE(client->GetMessage({"area"}));
}

// While a subscriber is behind, reading pauses; the core service's messages waiting unread show
// that it is alive, so the keep-alive does not give the connection up, and nothing is lost.
TEST_F(ClientTest, AConnectionPausedForASlowSubscriberIsKeptAlive) {
  startSim();
  withSubscriber_ = true;
  auto s = fast();
  s.connection.keepAlive = true;
  // Scaled: under emulation a keep-alive period must still hold the pings' own round trip.
  s.connection.keepAliveAfter = zelk::testing::nativeSpeed(200ms);
  s.eventBacklog = 4;
  connected(s);
  for (int i = 0; i < 50; ++i) sim_->push(Simulator::notifyDoc("set", "room", R"({"id":)" + std::to_string(i) + "}"));
  // The subscriber is slow: it takes nothing for ten keep-alive periods.
  std::this_thread::sleep_for(10 * s.connection.keepAliveAfter);
  for (int i = 0; i < 50; ++i) {
    const auto e = nextEvent();
    ASSERT_TRUE(e.Msg.Data.Param.Room);
    EXPECT_EQ(e.Msg.Data.Param.Room->at(0).ID, i);
  }
  EXPECT_EQ(logs_.count("<ZelkClient> Other error"), 0u) << logs_.dump();
  EXPECT_EQ(sim_->server().accepted(), 1u);
}

TEST_F(ClientTest, ConnectsThroughTheEnvironmentsProxy) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  auto port = sim_->start(0, "0.0.0.0");
  ASSERT_TRUE(port);
  zelk::testing::TinyProxy proxy(*port);
  if (!proxy.started()) GTEST_SKIP() << "tinyproxy did not start";
  zelk::testing::ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto& c = make(fast(), std::string(name) + ":" + std::to_string(*port));
  ASSERT_TRUE(c.Start());
  EXPECT_TRUE(cacheFilled());
  // The proxy writes its log on its own time.
  EXPECT_TRUE(proxy.waitForConnect()) << proxy.log();
}

}  // namespace
}  // namespace zelk::hubclient
