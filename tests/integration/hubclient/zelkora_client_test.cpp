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
using zelk::testing::site_path;
using zelk::testing::kFailedWait;
using sim::Simulator;
using zelk::testing::fast;
using zelk::testing::timingOut;

std::string request_event(std::string_view cmd, std::string_view component, std::string_view id_json,
                          std::string_view param_json = "{}") {
  return std::string(R"({"ver":"ygspyFyFdgu","msg":{"type":"request","src":"app","dst":"zelkora","data":{"cmd":")") +
         std::string(cmd) + R"(","component":")" + std::string(component) + R"(","param":)" + std::string(param_json) +
         R"(,"id":)" + std::string(id_json) + "}}}";
}

std::string event_doc(std::string_view type, std::string_view cmd, std::string_view component, std::string_view param_json) {
  return std::string(R"({"ver":"ygspyFyFdgu","msg":{"type":")") + std::string(type) + R"(","src":"zelkora","dst":"-","data":{"cmd":")" +
         std::string(cmd) + R"(","component":")" + std::string(component) + R"(","param":)" + std::string(param_json) + "}}}";
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Simulator::from_file(site_path());
    ASSERT_TRUE(s) << s.error().text;
    sim = std::move(*s);
  }
  void TearDown() override {
    client.reset();
    if (HasFailure()) std::fprintf(stderr, "--- log ---\n%s", logs.dump().c_str());
  }

  void start_sim(std::uint16_t port = 0) {
    auto p = sim->start(port);
    ASSERT_TRUE(p) << p.error().text;
  }

  ZelkoraClient& make(Settings s = fast(), std::string host = {}) {
    client = NewZelkoraClient(host.empty() ? sim->host() : host, s);
    client->setStatusObserver([this](ClientStatus st) {
      {
        std::lock_guard lk(m);
        statuses.push_back(st);
      }
      cv.notify_all();
    });
    return *client;
  }

  // Starts the client with a subscriber of its own, and waits for the first refresh to land.
  ZelkoraClient& connected(Settings s = fast()) {
    auto& c = make(s);
    if (with_subscriber) c.RegisterMessageSubscriber(events);
    EXPECT_TRUE(c.Start());
    EXPECT_TRUE(cache_filled());
    return c;
  }

  bool wait_statuses(std::size_t n, std::chrono::milliseconds limit = kFailedWait) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return statuses.size() >= n; });
  }
  bool wait_last_status(ClientStatus want, std::chrono::milliseconds limit = kFailedWait) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return !statuses.empty() && statuses.back() == want; });
  }
  std::vector<ClientStatus> got_statuses() {
    std::lock_guard lk(m);
    return statuses;
  }
  bool cache_filled() {
    return client->waitUntil([&] { return client->InfraClient.GetRoomById(1).ID == 1; }, kFailedWait);
  }
  std::size_t gets() {
    std::size_t n = 0;
    for (const auto& r : sim->requests()) n += r.cmd == "get";
    return n;
  }
  ZelkoraMsg next_event(std::chrono::milliseconds limit = kFailedWait) {
    auto e = events.receive_for(limit);
    EXPECT_TRUE(e) << "no event";
    return e ? *e : ZelkoraMsg{};
  }

  zelk::testing::NoProxyEnv no_proxy;
  zelk::testing::LogCapture logs;
  std::unique_ptr<Simulator> sim;
  Channel<ZelkoraMsg> events;
  bool with_subscriber = false;
  std::mutex m;
  std::condition_variable cv;
  std::vector<ClientStatus> statuses;
  std::unique_ptr<ZelkoraClient> client;
};

// --- connection and statuses --------------------------------------------------------------------

TEST_F(ClientTest, FirstSuccessSendsOnlyStatus0AndRefreshesTheCache) {
  start_sim();
  connected();
  ASSERT_TRUE(sim->wait_for_requests(1, kFailedWait));
  const auto req = sim->requests().front();
  EXPECT_EQ(req.cmd, "get");
  EXPECT_EQ(req.components, kRefreshComponents);
  EXPECT_EQ(got_statuses(), std::vector<ClientStatus>{ClientStatusConnected});
  EXPECT_EQ(client->InfraClient.GetDeviceById(22).Client.Name, "Kitchen plug");

  const auto connecting = logs.with_prefix("<ZelkClient> Connecting to ");
  ASSERT_EQ(connecting.size(), 1u);
  EXPECT_EQ(connecting[0].msg, "<ZelkClient> Connecting to ws://" + sim->host() + "/ws");
  EXPECT_EQ(connecting[0].level, "info");
  const auto connected_lines = logs.with_prefix("<ZelkClient> WS Client is connected");
  ASSERT_EQ(connected_lines.size(), 1u);
  EXPECT_EQ(connected_lines[0].msg, "<ZelkClient> WS Client is connected<nil>");
  EXPECT_EQ(logs.count("Status error:"), 0u);
}

TEST_F(ClientTest, TwoFailedAttemptsThenSuccessSend1_1_3_0) {
  // Refused until the simulator takes the port over; nobody else can take it meanwhile.
  zelk::testing::RefusingPort refusing;
  const auto port = refusing.port();
  auto s = fast();
  // Room to start the simulator between the second and third attempt, also when the test's own
  // thread is slow to wake on a loaded machine.
  s.dial_retry_pause = 2s;
  make(s, "127.0.0.1:" + std::to_string(port));
  auto started = std::async(std::launch::async, [&] { return client->Start(); });
  ASSERT_TRUE(logs.wait_for("<ZelkClient> Dial error", 2));
  refusing.release();
  start_sim(port);
  ASSERT_EQ(started.wait_for(kFailedWait), std::future_status::ready);
  EXPECT_TRUE(started.get());
  ASSERT_TRUE(wait_statuses(4));
  EXPECT_EQ(got_statuses(), (std::vector<ClientStatus>{1, 1, 3, 0}));

  const auto dial = logs.with_prefix("<ZelkClient> Dial error");
  ASSERT_EQ(dial.size(), 2u);
  EXPECT_EQ(dial[0].level, "error");
  EXPECT_NE(dial[0].msg.find("Connection refused"), std::string::npos) << dial[0].msg;
  ASSERT_TRUE(logs.wait_for("Status error:3"));
  const auto status_lines = logs.with_prefix("Status error:");
  ASSERT_EQ(status_lines.size(), 3u);
  EXPECT_EQ(status_lines[0].msg, "Status error:1");
  EXPECT_EQ(status_lines[1].msg, "Status error:1");
  EXPECT_EQ(status_lines[2].msg, "Status error:3");
  EXPECT_EQ(status_lines[0].level, "error");
  EXPECT_EQ(logs.count("<ZelkClient> Connecting to "), 1u);  // once per call, not per attempt
  EXPECT_TRUE(cache_filled());
}

TEST_F(ClientTest, AServerThatNeverAnswersTheUpgradeIsADialErrorUntilItDoes) {
  start_sim();
  sim->set_accept_without_upgrade(true);
  auto s = fast();
  s.connection.handshake_limit = 200ms;
  make(s);
  auto started = std::async(std::launch::async, [&] { return client->Start(); });
  ASSERT_TRUE(logs.wait_for("<ZelkClient> Dial error"));
  EXPECT_NE(logs.with_prefix("<ZelkClient> Dial error")[0].msg.find("time-out"), std::string::npos);
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout);  // Start waits for a connection
  sim->set_accept_without_upgrade(false);
  ASSERT_EQ(started.wait_for(kFailedWait), std::future_status::ready);
  // Start returns before the watchdog has passed on the last status.
  ASSERT_TRUE(wait_last_status(ClientStatusConnected));
  const auto st = got_statuses();
  ASSERT_GE(st.size(), 2u);
  EXPECT_EQ(st.back(), ClientStatusConnected);
  EXPECT_EQ(st[st.size() - 2], ClientStatusReconnected);
}

TEST_F(ClientTest, ReconnectsAfterClose1000_1001AndADroppedConnection) {
  start_sim();
  auto s = fast();
  s.reconnect_pause = 250ms;
  connected(s);
  struct Case {
    std::string name;
    std::function<void()> act;
    std::string text;
  } cases[] = {
      {"1001", [&] { sim->close_all(1001, "restart"); }, "websocket: close 1001 (going away): restart"},
      {"1000", [&] { sim->close_all(1000); }, "websocket: close 1000 (normal closure)"},
      {"dropped", [&] { sim->drop_all(); }, "websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  std::size_t expected_statuses = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    logs.clear();
    const auto t0 = std::chrono::steady_clock::now();
    k.act();
    ASSERT_TRUE(logs.wait_for("<ZelkClient> CloseError"));
    const auto line = logs.with_prefix("<ZelkClient> CloseError")[0];
    EXPECT_EQ(line.msg, "<ZelkClient> CloseError, Reconnecting after 7 seconds:" + k.text);
    EXPECT_EQ(line.level, "error");
    ++expected_statuses;
    ASSERT_TRUE(wait_statuses(expected_statuses));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);  // the pause came first
    EXPECT_EQ(got_statuses().back(), ClientStatusConnected);
    EXPECT_TRUE(sim->server().wait_for_clients(1, kFailedWait));
    EXPECT_EQ(logs.count("<ZelkClient> Process CRASHED"), 0u);
    EXPECT_EQ(logs.count("<ZelkClient> Other error"), 0u);
  }
  // The new connection works: a request gets its answer.
  auto r = client->GetMessage({"shortcut"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Msg.Data.Param.Shortcut->size(), 3u);
}

// --- requests --------------------------------------------------------------------------------------

TEST_F(ClientTest, GetMessageWritesTheExactRequestAndReturnsItsResponse) {
  start_sim();
  connected();
  sim->clear_requests();
  auto r = client->GetMessage({"shortcut"});
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(r->Msg.Data.Param.Shortcut);
  ASSERT_EQ(r->Msg.Data.Param.Shortcut->size(), 3u);
  EXPECT_EQ((*r->Msg.Data.Param.Shortcut)[1].Client.Name, "Leaving home");
  EXPECT_EQ(client->pendingRequests(), 0u);

  const auto reqs = sim->requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_TRUE(reqs[0].request_id.as_string());
  const std::string id = *reqs[0].request_id.as_string();
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(id == "0" || id[0] != '0');
  EXPECT_EQ(reqs[0].text,
            R"({"ver":"ygspyFyFdgu","msg":{"type":"request","src":"mild-wren","dst":"zelkora","data":{"errors":null,"cmd":"get","component":null,"param":{"components":["shortcut"],"house":{"learning":null,"mode":"","time":"0001-01-01T00:00:00Z"},"prev":"","current":""},"requestId":")" +
                id + R"(","success":false}}})" + "\n");
}

TEST_F(ClientTest, ConcurrentRequestsEachGetTheirOwnAnswerWhateverTheOrder) {
  start_sim();
  connected();
  sim->clear_requests();
  sim->set_withhold_answers(true);
  auto a = std::async(std::launch::async, [&] { return client->GetMessage({"area"}); });
  auto b = std::async(std::launch::async, [&] { return client->GetMessage({"room"}); });
  ASSERT_TRUE(sim->wait_for_requests(2, kFailedWait));
  auto reqs = sim->requests();
  // Answer in the opposite order of arrival.
  sim->push(sim->answer_for(reqs[1]));
  sim->push(sim->answer_for(reqs[0]));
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
  start_sim();
  connected(timingOut());
  sim->set_withhold_answers(true);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client->GetMessage({"shortcut"});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, timingOut().request_timeout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Timeout");
  EXPECT_EQ(client->pendingRequests(), 0u);
  const auto lines = logs.with_prefix("<ZelkClient> Timeout");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].msg, "<ZelkClient> Timeout 5 sec");
  EXPECT_EQ(lines[0].level, "info");
}

TEST_F(ClientTest, ResponsesForUnknownOrNumericIdentifiersReachNoRequest) {
  start_sim();
  with_subscriber = true;
  connected();
  sim->clear_requests();
  sim->set_withhold_answers(true);
  auto pending = std::async(std::launch::async, [&] { return client->GetMessage({"area"}); });
  ASSERT_TRUE(sim->wait_for_requests(1, kFailedWait));
  const std::string id = *sim->requests()[0].request_id.as_string();
  sim->push(Simulator::response_doc("get", id, R"({"area":[{"id":9}]})"));               // a number
  sim->push(Simulator::response_doc("get", "\"0" + id + "\"", R"({"area":[{"id":9}]})"));  // other text
  sim->push(Simulator::response_doc("get", "\"nobody\"", "{}"));
  // Documents are read in order: once this notification reaches the subscriber, the three
  // responses before it have been handled. None of them reached the subscriber or the request.
  sim->push(Simulator::notify_doc("set", "room", R"({"id":4})"));
  const auto marker = next_event();
  EXPECT_EQ(marker.Msg.Type, "notify");
  ASSERT_TRUE(marker.Msg.Data.Param.Room);
  EXPECT_EQ(marker.Msg.Data.Param.Room->at(0).ID, 4);
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout) << "a response with another identifier was taken";
  // The request's own answer is what it returns.
  sim->push(Simulator::response_doc("get", "\"" + id + "\"", R"({"area":[{"id":7}]})"));
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(r->Msg.Data.Param.Area);
  ASSERT_EQ(r->Msg.Data.Param.Area->size(), 1u);
  EXPECT_EQ(r->Msg.Data.Param.Area->at(0).ID, 7);
  EXPECT_FALSE(events.try_receive());
  // The connection still works.
  sim->set_withhold_answers(false);
  EXPECT_TRUE(client->GetMessage({"area"}));
  EXPECT_EQ(logs.count("<ZelkClient> Other error"), 0u);
}

TEST_F(ClientTest, ALateResponseIsDroppedAndTheReaderGoesOn) {
  start_sim();
  with_subscriber = true;
  connected(timingOut());
  sim->set_answer_delay(timingOut().request_timeout + 500ms);  // later than the limit
  auto r = client->GetMessage({"area"});
  ASSERT_FALSE(r);
  sim->set_answer_delay(0ms);
  sim->push(Simulator::notify_doc("set", "room", R"({"id":1})"));
  const auto e = next_event();  // the reader did not stick on the late response
  EXPECT_EQ(e.Msg.Data.Component, "room");
  EXPECT_TRUE(client->GetMessage({"area"}));
}

TEST_F(ClientTest, WritesWithoutAConnectionFailAtOnce) {
  start_sim();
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
  start_sim();
  Settings s = fast();
  s.request_timeout = 10 * kFailedWait;
  auto& c = make(s);  // never started: no connection
  auto pending = std::async(std::launch::async, [&] { return c.GetMessage({"shortcut"}); });
  ASSERT_EQ(pending.wait_for(kFailedWait), std::future_status::ready) << "the request waited for an answer";
  const auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "websocket: no connection to the core service");
  EXPECT_EQ(c.pendingRequests(), 0u);
  EXPECT_TRUE(logs.with_prefix("<ZelkClient> Timeout").empty());
  const auto lines = logs.with_prefix("websocket: no connection");
  ASSERT_EQ(lines.size(), 1u) << logs.dump();
  EXPECT_EQ(lines[0].level, "error");
}

// A request sent on a connection that is then lost has no answer to wait for: it ends at once,
// however long its time limit, and the refresh on the next connection does not wait behind it.
TEST_F(ClientTest, ALostConnectionFailsItsRequestsAtOnce) {
  start_sim();
  Settings s = fast();
  s.request_timeout = 10 * kFailedWait;
  connected(s);
  sim->clear_requests();
  sim->set_withhold_answers(true);
  auto pending = std::async(std::launch::async, [&] { return client->GetMessage({"shortcut"}); });
  ASSERT_TRUE(sim->wait_for_requests(1, kFailedWait));
  sim->set_withhold_answers(false);
  sim->drop_all();
  ASSERT_EQ(pending.wait_for(kFailedWait), std::future_status::ready) << "the request waited out its time limit";
  const auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "websocket: the connection to the core service was lost");
  EXPECT_EQ(client->pendingRequests(), 0u);
  EXPECT_EQ(logs.count("<ZelkClient> Timeout"), 0u);
  // The next connection's refresh goes out and is answered.
  ASSERT_TRUE(sim->wait_for_requests(2, kFailedWait));
  EXPECT_EQ(sim->requests()[1].components, kRefreshComponents);
  ASSERT_TRUE(sim->set_component("room", "[]"));
  sim->push(Simulator::notify_doc("edit", "room", R"({"id":1})"));
  EXPECT_TRUE(client->waitUntil([&] { return client->InfraClient.GetRoomById(1).ID == 0; }, kFailedWait));
}

// --- dispatcher and refresh ------------------------------------------------------------------------

TEST_F(ClientTest, RefreshRules) {
  start_sim();
  with_subscriber = true;
  connected();
  struct Case {
    std::string name;
    std::string doc;
    bool refresh;
  } cases[] = {
      // The parameters' "rn" is read where "param" is a whole parameter record: a "hub"
      // notification, or a message of another type.
      {"edit rn pale_wren", Simulator::notify_doc("edit", "hub", R"({"rn":"pale_wren"})"), false},
      {"edit rn pale_wren, request type", event_doc("request", "edit", "device", R"({"rn":"pale_wren"})"), false},
      {"edit other rn", event_doc("request", "edit", "device", R"({"rn":"zw"})"), true},
      {"edit rn of other case", Simulator::notify_doc("edit", "hub", R"({"rn":"Pale_Wren"})"), true},
      {"edit no rn", Simulator::notify_doc("edit", "room", R"({"id":2})"), true},
      {"edit of a component without a record", Simulator::notify_doc("edit", "thing", R"({"id":2})"), true},
      {"set house", Simulator::notify_doc("set", "house", R"({"mode":"away"})"), true},
      {"set house, any type", event_doc("event", "set", "house", "{}"), true},
      {"set room", Simulator::notify_doc("set", "room", R"({"id":1})"), false},
      {"set House", Simulator::notify_doc("set", "House", "{}"), false},
      {"delete room", Simulator::notify_doc("delete", "room", R"({"id":1})"), false},
      {"delete house", Simulator::notify_doc("delete", "house", R"({"mode":"x"})"), false},
      {"add room", Simulator::notify_doc("add", "room", R"({"id":9})"), false},
  };
  // Refreshes asked for in quick succession are merged, so each case is looked at alone: a
  // marker event that never refreshes follows it, and once the marker reaches the test's
  // subscriber, the dispatcher has taken the case's event (subscriber 0 gets every event first).
  const std::string marker = Simulator::notify_doc("add", "room", R"({"id":9})");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(client->waitUntil([&] { return client->refreshCounts().idle; }, kFailedWait));
    sim->clear_requests();
    const auto requested = client->refreshCounts().requested;
    sim->push(k.doc);
    sim->push(marker);
    next_event();
    EXPECT_EQ(next_event().Msg.Data.Cmd, "add");
    EXPECT_EQ(client->refreshCounts().requested - requested, k.refresh ? 1u : 0u);
    const std::size_t expected = k.refresh ? 1 : 0;
    ASSERT_TRUE(sim->wait_for_requests(expected, kFailedWait));
    ASSERT_TRUE(client->waitUntil([&] { return client->refreshCounts().idle && client->pendingRequests() == 0; },
                                  kFailedWait));
    EXPECT_EQ(gets(), expected);
    for (const auto& r : sim->requests()) EXPECT_EQ(r.components, kRefreshComponents);
  }
}

// One badly typed record makes the whole answer a failed refresh: the cache keeps every list it
// had, one error line says where the record is, and the next good answer is applied as usual.
TEST_F(ClientTest, ASiteAnswerWithOneBadRecordKeepsTheCache) {
  start_sim();
  connected();
  const auto before = client->InfraClient.GetData();
  ASSERT_TRUE(before.Device && before.Device->size() >= 2);
  const auto failedBefore = client->refreshCounts().failed;

  ASSERT_TRUE(sim->set_component("device", R"([{"id":12,"room":1},{"id":13,"room":2},{"id":14,"room":"3"}])"));
  sim->push(Simulator::notify_doc("edit", "device", R"({"id":14})"));
  const std::string line = "<ZelkClient> Site data refresh failed, cache kept: device[2].room: cannot decode string into int32";
  ASSERT_TRUE(logs.wait_for(line, 1, kFailedWait)) << logs.dump();
  ASSERT_TRUE(client->waitUntil([&] { return client->refreshCounts().idle; }, kFailedWait));
  EXPECT_EQ(client->refreshCounts().failed, failedBefore + 1);
  EXPECT_EQ(logs.with_prefix(line).at(0).level, "error");
  const auto kept = client->InfraClient.GetData();
  EXPECT_EQ(kept.Device, before.Device);
  EXPECT_EQ(kept.Room, before.Room);
  EXPECT_EQ(kept.Area, before.Area);
  EXPECT_EQ(kept.Thing, before.Thing);
  EXPECT_EQ(kept.Shortcut, before.Shortcut);

  ASSERT_TRUE(sim->set_component("device", R"([{"id":14,"room":3}])"));
  sim->push(Simulator::notify_doc("edit", "device", R"({"id":14})"));
  EXPECT_TRUE(client->waitUntil([&] { return client->InfraClient.GetDeviceById(14).Room == 3; }, kFailedWait));
  EXPECT_EQ(client->InfraClient.GetDeviceById(12).ID, 0);
}

TEST_F(ClientTest, EventsReachEverySubscriberInOrder) {
  start_sim();
  with_subscriber = true;
  connected();
  for (int i = 1; i <= 5; ++i) sim->push(Simulator::notify_doc("set", "room", R"({"id":)" + std::to_string(i) + "}"));
  for (int i = 1; i <= 5; ++i) {
    const auto e = next_event();
    ASSERT_TRUE(e.Msg.Data.Param.Room);
    EXPECT_EQ(e.Msg.Data.Param.Room->at(0).ID, i);
  }
}

TEST_F(ClientTest, RequestEventsAreEnrichedFromTheCache) {
  start_sim();
  with_subscriber = true;
  connected();

  const struct {
    const char* name;
    std::string doc;
    std::function<void(const ZelkoraMsg&)> check;
  } cases[] = {
      {"device edit with a fractional id: device 12 is looked up, then its room",
       request_event("edit", "device", "12.9", R"({"rn":"zw"})"),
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
      {"device event with a text id: unchanged", request_event("delete", "device", "\"12\""),
       [](const ZelkoraMsg& e) { EXPECT_FALSE(e.Msg.Request.Param.Device); }},
      {"device event with an id beyond 32 bits names no device: an empty record", request_event("set", "device", "1e12"),
       [](const ZelkoraMsg& e) {
         ASSERT_TRUE(e.Msg.Request.Param.Device);
         EXPECT_EQ(e.Msg.Request.Param.Device->at(0).ID, 0);
       }},
      {"room set: the room with the request's id", request_event("set", "room", "3"),
       [](const ZelkoraMsg& e) {
         ASSERT_TRUE(e.Msg.Request.Param.Room);
         EXPECT_EQ(e.Msg.Request.Param.Room->at(0).Client.Name, "Bedroom");
       }},
      {"room edit: unchanged", request_event("edit", "room", "3"),
       [](const ZelkoraMsg& e) { EXPECT_FALSE(e.Msg.Request.Param.Room); }},
      {"shortcut set: id and name of the cached shortcut", request_event("set", "shortcut", "2"),
       [](const ZelkoraMsg& e) {
         ASSERT_TRUE(e.Msg.Request.Param.Shortcut);
         EXPECT_EQ(e.Msg.Request.Param.Shortcut->at(0).ID, 2);
         EXPECT_EQ(e.Msg.Request.Param.Shortcut->at(0).Client.Name, "Leaving home");
       }},
      {"shortcut set with an unknown id: 0 and no name", request_event("set", "shortcut", "99"),
       [](const ZelkoraMsg& e) {
         ASSERT_TRUE(e.Msg.Request.Param.Shortcut);
         EXPECT_EQ(e.Msg.Request.Param.Shortcut->at(0), Shortcut{});
       }},
      {"a notification is passed on unchanged", Simulator::notify_doc("edit", "device", R"({"id":12})", "12"),
       [](const ZelkoraMsg& e) {
         EXPECT_EQ(e.Msg.Type, "notify");
         EXPECT_FALSE(e.Msg.Request.Param.Device);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->push(c.doc);
    c.check(next_event());
  }
}

// --- the three mended faults -----------------------------------------------------------------------

// An event read ahead of the first refresh's answer must not hold the reader while the refresh
// waits: the refresh after a connection runs on a task of its own.
TEST_F(ClientTest, AnEventAheadOfTheFirstRefreshAnswerDoesNotStallTheRefresh) {
  start_sim();
  sim->set_answer_delay(150ms);
  auto& c = make();
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(sim->wait_for_requests(1, kFailedWait));  // the refresh's request, whose answer is delayed
  sim->push(Simulator::notify_doc("edit", "hub", R"({"rn":"pale_wren"})"));
  EXPECT_TRUE(cache_filled());
  EXPECT_EQ(logs.count("<ZelkClient> Timeout"), 0u);
}

// A refresh whose request fails leaves the cache as it is, and says so at error level.
TEST_F(ClientTest, AFailedRefreshKeepsTheCache) {
  start_sim();
  connected(timingOut());
  sim->set_withhold_answers(true);
  sim->push(Simulator::notify_doc("set", "house", R"({"mode":"away"})"));
  ASSERT_TRUE(logs.wait_for("<ZelkClient> Site data refresh failed"));
  const auto line = logs.with_prefix("<ZelkClient> Site data refresh failed")[0];
  EXPECT_EQ(line.level, "error");
  EXPECT_EQ(line.msg, "<ZelkClient> Site data refresh failed, cache kept: Timeout");
  EXPECT_EQ(client->InfraClient.GetRoomById(1).ID, 1);
  EXPECT_EQ(client->InfraClient.GetShortcutById(3).Client.Name, "Movie time");
}

// A connection broken for good (a close code other than 1000/1001/1006) is logged once and
// abandoned at once: the client starts over through Start, without the reconnect pause.
TEST_F(ClientTest, ABrokenConnectionIsAbandonedAtOnceAndLoggedOnce) {
  start_sim();
  auto s = fast();
  s.reconnect_pause = 30s;  // must not be waited for here
  connected(s);
  const auto t0 = std::chrono::steady_clock::now();
  sim->close_all(1011, "boom");
  ASSERT_TRUE(wait_statuses(2));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);  // half the pause
  EXPECT_EQ(got_statuses(), (std::vector<ClientStatus>{0, 0}));
  ASSERT_TRUE(logs.wait_for("<ZelkClient> Process CRASHED with error: "));
  const auto other = logs.with_prefix("<ZelkClient> Other error");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].msg, "<ZelkClient> Other error (cmd:,comp:): websocket: close 1011 (internal server error): boom");
  EXPECT_EQ(other[0].level, "error");
  const auto crashed = logs.with_prefix("<ZelkClient> Process CRASHED with error: ");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_EQ(crashed[0].level, "error");
  EXPECT_EQ(logs.count("<ZelkClient> CloseError"), 0u);
  EXPECT_EQ(logs.count("<ZelkClient> Connecting to "), 2u);  // Start ran again
  EXPECT_TRUE(sim->server().wait_for_clients(1, kFailedWait));
  EXPECT_TRUE(client->GetMessage({"area"}));
}

// --- bad input from the core service ----------------------------------------------------------------

TEST_F(ClientTest, ADocumentThatDoesNotDecodeIsLoggedAndReadingGoesOn) {
  start_sim();
  with_subscriber = true;
  connected();
  sim->push("this is not JSON");
  sim->push_binary(std::string("\x00\xff\x10", 3));
  // Fails in the param step: the message fields read so far are named.
  sim->push(Simulator::notify_doc("edit", "room", "[1,2]"));
  sim->push_binary(Simulator::notify_doc("set", "room", R"({"id":4})"));  // JSON in a binary frame
  const auto e = next_event();
  EXPECT_EQ(e.Msg.Data.Param.Room->at(0).ID, 4);
  const auto other = logs.with_prefix("<ZelkClient> Other error");
  ASSERT_EQ(other.size(), 3u) << logs.dump();
  EXPECT_TRUE(other[0].msg.starts_with("<ZelkClient> Other error (cmd:,comp:): ")) << other[0].msg;
  EXPECT_GT(other[0].msg.size(), std::string("<ZelkClient> Other error (cmd:,comp:): ").size());
  EXPECT_TRUE(other[1].msg.starts_with("<ZelkClient> Other error (cmd:,comp:): ")) << other[1].msg;
  EXPECT_TRUE(other[2].msg.starts_with("<ZelkClient> Other error (cmd:edit,comp:room): ")) << other[2].msg;
  EXPECT_EQ(logs.count("<ZelkClient> Process CRASHED"), 0u);
  EXPECT_EQ(sim->server().accepted(), 1u);  // same connection throughout
}

TEST_F(ClientTest, HugeFramesWithinTheLimitPassAndBeyondItCostTheConnection) {
  start_sim();
  with_subscriber = true;
  auto s = fast();
  s.connection.max_message = 4 * 1024 * 1024;
  connected(s);
  // 3 MB of room names within the limit.
  std::string rooms = "[";
  for (int i = 0; i < 30000; ++i) {
    if (i) rooms += ',';
    rooms += R"({"id":)" + std::to_string(i) + R"(,"client":{"name":")" + std::string(80, 'x') + R"("}})";
  }
  rooms += "]";
  sim->push(Simulator::notify_doc("set", "hub", R"({"room":)" + rooms + "}"));
  const auto e = next_event();
  ASSERT_TRUE(e.Msg.Data.Param.Room);
  EXPECT_EQ(e.Msg.Data.Param.Room->size(), 30000u);

  const std::string big = Simulator::notify_doc("set", "room", R"({"id":1,"x":")" + std::string(5 * 1024 * 1024, 'y') + "\"}");
  sim->push(big);
  ASSERT_TRUE(wait_statuses(2));  // abandoned and connected again
  EXPECT_TRUE(client->GetMessage({"area"}));
  EXPECT_EQ(logs.count("<ZelkClient> Other error"), 1u);
  // The one line names the message's size, the limit and the setting that sets it.
  EXPECT_EQ(logs.count("<ZelkClient> Other error (cmd:,comp:): websocket read: message of " + std::to_string(big.size()) +
                       " bytes over the limit of 4194304 bytes (setting ZELK_HUB_MAX_MESSAGE_BYTES); reconnecting after " +
                       std::to_string(s.reconnect_pause.count()) + " ms"),
            1u)
      << logs.dump();
  sim->push(Simulator::notify_doc("set", "room", R"({"id":2})"));
  EXPECT_EQ(next_event().Msg.Data.Param.Room->at(0).ID, 2);
}

TEST_F(ClientTest, ABurstOf100000EventsArrivesWholeAndInOrder) {
  start_sim();
  with_subscriber = true;
  connected();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kEvents = 20000;  // sanitizers make each hand-over many times dearer
#else
  constexpr int kEvents = 100000;
#endif
  auto consumer = std::async(std::launch::async, [&] {
    int expect = 0;
    while (expect < kEvents) {
      auto e = events.receive_for(kFailedWait);
      if (!e) return expect;
      const auto& rooms = e->Msg.Data.Param.Room;
      if (!rooms || rooms->at(0).ID != expect) return -1 - expect;
      ++expect;
    }
    return expect;
  });
  for (int i = 0; i < kEvents; ++i) sim->push(Simulator::notify_doc("set", "room", R"({"id":)" + std::to_string(i) + "}"));
  EXPECT_EQ(consumer.get(), kEvents);
  EXPECT_EQ(logs.count("<ZelkClient> Other error"), 0u);
}

// --- keep-alive and proxy -------------------------------------------------------------------------------

TEST_F(ClientTest, ASilentServerIsFoundByTheKeepAlive) {
  start_sim();
  // A request made while the connection is being replaced waits out its time limit.
  auto s = timingOut();
  s.connection.keep_alive = true;
  // A live server's pong must come back within one period, also on a loaded machine with the
  // sanitizers: a shorter period would end live connections too.
  s.connection.keep_alive_after = 1s;
  connected(s);
  // The simulator stops reading once its pending read has taken one more message: after this
  // request nothing is read, so pings go unanswered.
  sim->set_stalled(true);
  EXPECT_TRUE(client->GetMessage({"area"}));
  ASSERT_TRUE(logs.wait_for("<ZelkClient> Other error", 1, kFailedWait));
  EXPECT_NE(logs.with_prefix("<ZelkClient> Other error")[0].msg.find("keep-alive"), std::string::npos);
  ASSERT_TRUE(logs.wait_for("<ZelkClient> Process CRASHED with error: "));
  EXPECT_TRUE(sim->server().wait_for_accepted(2, kFailedWait));  // a new connection was made
  sim->set_stalled(false);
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
  start_sim();
  with_subscriber = true;
  auto s = fast();
  s.connection.keep_alive = true;
  // Scaled: under emulation a keep-alive period must still hold the pings' own round trip.
  s.connection.keep_alive_after = zelk::testing::native_speed(200ms);
  s.event_backlog = 4;
  connected(s);
  for (int i = 0; i < 50; ++i) sim->push(Simulator::notify_doc("set", "room", R"({"id":)" + std::to_string(i) + "}"));
  // The subscriber is slow: it takes nothing for ten keep-alive periods.
  std::this_thread::sleep_for(10 * s.connection.keep_alive_after);
  for (int i = 0; i < 50; ++i) {
    const auto e = next_event();
    ASSERT_TRUE(e.Msg.Data.Param.Room);
    EXPECT_EQ(e.Msg.Data.Param.Room->at(0).ID, i);
  }
  EXPECT_EQ(logs.count("<ZelkClient> Other error"), 0u) << logs.dump();
  EXPECT_EQ(sim->server().accepted(), 1u);
}

TEST_F(ClientTest, ConnectsThroughTheEnvironmentsProxy) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  auto port = sim->start(0, "0.0.0.0");
  ASSERT_TRUE(port);
  zelk::testing::TinyProxy proxy(*port);
  if (!proxy.started()) GTEST_SKIP() << "tinyproxy did not start";
  zelk::testing::ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto& c = make(fast(), std::string(name) + ":" + std::to_string(*port));
  ASSERT_TRUE(c.Start());
  EXPECT_TRUE(cache_filled());
  // The proxy writes its log on its own time.
  EXPECT_TRUE(proxy.wait_for_connect()) << proxy.log();
}

}  // namespace
}  // namespace zelk::hubclient
