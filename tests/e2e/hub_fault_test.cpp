// The core service failing under the running zelktavo executable: closes with every kind of
// code, TCP dropped, a stall while an answer is due, a restart on the same port, an upgrade that
// never completes and a connection gone silent. After each, the service must be connected
// again with its cache fetched anew: the simulator's room list is changed before the fault
// (nothing tells the service about it), so an answer with the new rooms can only come from a
// refresh made on a new connection. Timings are shortened through the environment.
#include <gtest/gtest.h>

#include <functional>

#include "bridge_harness.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
using sim::Simulator;

// The room list after the change: one room, none of the old ones.
constexpr std::string_view kNewRoomsInput =
    R"([{"id":7,"param":{"heating":{"desired":18,"target":17.5}},"client":{"name":"Attic & <loft>"},"type":"attic","area":2,"outside":false}])";
constexpr std::string_view kNewRoomsJson =
    R"([{"id":7,"param":{"heating":{"desired":18,"target":17.5}},"client":{"name":"Attic \u0026 \u003cloft\u003e"},"type":"attic","area":2,"outside":false}])";

constexpr const char* kConnected = "<ZelkClient> WS Client is connected<nil>";
constexpr const char* kCloseError = "<ZelkClient> CloseError, Reconnecting after 7 seconds:";
constexpr const char* kOtherError = "<ZelkClient> Other error (cmd:,comp:): ";
constexpr const char* kCrashed = "<ZelkClient> Process CRASHED with error: ";
constexpr const char* kKeepAliveGaveUp = "no data from the peer within the keep-alive time";

// A live core service's pong must come back within one keep-alive period, and a live upgrade
// within the handshake limit, also with the sanitizers on a loaded machine (both ends are built
// with them): shorter limits end live connections.
constexpr int kKeepAliveMs = 1500;
constexpr int kHandshakeMs = 2000;

// Short enough that every test is quick, long enough that a loaded machine does not trip them.
std::map<std::string, std::string> shortTimings() {
  return {{"ZELK_HUB_RECONNECT_PAUSE_MS", "200"},
          {"ZELK_HUB_DIAL_RETRY_PAUSE_MS", "100"},
          {"ZELK_HUB_REQUEST_TIMEOUT_MS", "5000"},
          {"ZELK_HUB_HANDSHAKE_LIMIT_MS", std::to_string(kHandshakeMs)},
          {"ZELK_HUB_KEEPALIVE_IDLE_MS", std::to_string(kKeepAliveMs)}};
}

class HubFault : public BridgeHarness {
 public:
  // Broker, simulator and service up, the service connected with the original site cached.
  void bringUp() {
    ASSERT_NO_FATAL_FAILURE(startPeers());
    ASSERT_NO_FATAL_FAILURE(connectBus());
    ASSERT_NO_FATAL_FAILURE(launch(shortTimings()));
    ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<InfraClient> Shortcuts: 2", kFailedWait)) << "no first refresh";
    ASSERT_TRUE(untilRooms(kRoomsJson, kFailedWait)) << "the original rooms were never answered";
  }

  // Changes the simulator's rooms; the service, not told, keeps answering the old ones.
  void changeRooms() {
    ASSERT_TRUE(sim->setComponent("room", kNewRoomsInput));
    const std::string uid = freshUid();
    ASSERT_TRUE(bus->publish(kCmdTopic, roomListCommand(uid)));
    auto answer = answerTo(uid, kFailedWait);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(busMessageIs(answer->payload, "evt.room.list_report", "zelk_db", "object", kRoomsJson, uid));
  }

  // Leaves a refresh waiting for an answer that the stalled core service will never send: an
  // event that changes the site makes the service ask, the one request the stalled server still
  // reads is withheld, and nothing after it is read.
  void stallWithRefreshDue() {
    const std::size_t before = sim->requests().size();
    sim->setWithholdAnswers(true);
    sim->setStalled(true);
    sim->push(Simulator::notifyDoc("edit", "room", R"({"room":[]})"));
    ASSERT_TRUE(sim->waitForRequests(before + 1, kFailedWait)) << "the event brought no refresh request";
    const auto taken = sim->requests().back();
    ASSERT_EQ(taken.cmd, "get");
    sim->setWithholdAnswers(false);
  }

  void expectRecoveredWithNewRooms() {
    EXPECT_TRUE(service->waitForCount(Stream::Stderr, kConnected, 2, kFailedWait)) << "never connected again";
    EXPECT_TRUE(untilRooms(kNewRoomsJson, kFailedWait)) << "the changed rooms were never answered";
    EXPECT_TRUE(service->running());
  }
};

struct FaultCase {
  const char* name;
  std::function<void(HubFault&, Simulator&)> fault;  // the fault and, where it lasts, its end
  std::vector<const char*> logged;                   // lines the service writes about it
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class HubFaultTable : public HubFault, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HubFaultTable, ServiceReconnectsRefreshesAndAnswersFromTheNewSiteData) {
  ASSERT_NO_FATAL_FAILURE(bringUp());
  ASSERT_NO_FATAL_FAILURE(changeRooms());
  ASSERT_NO_FATAL_FAILURE(GetParam().fault(*this, *sim));
  for (const char* line : GetParam().logged) {
    EXPECT_TRUE(service->waitForOutput(Stream::Stderr, line, kFailedWait)) << "not logged: " << line;
  }
  expectRecoveredWithNewRooms();
}

const FaultCase kFaults[] = {
    {"Close1000", [](HubFault&, Simulator& s) { s.closeAll(1000, "bye"); }, {kCloseError}},
    {"Close1001", [](HubFault&, Simulator& s) { s.closeAll(1001, "going away"); }, {kCloseError}},
    // 1006 may not be sent in a close frame: the client takes such a frame for a protocol
    // error, abandons the connection and starts over.
    {"Close1006InAFrame", [](HubFault&, Simulator& s) { s.closeAll(1006); }, {kOtherError, kCrashed}},
    // Not one of the codes that mean "reconnect": the connection is given up as broken.
    {"Close1011", [](HubFault&, Simulator& s) { s.closeAll(1011, "internal error"); }, {kOtherError, kCrashed}},
    {"TcpDroppedWithoutCloseFrame", [](HubFault&, Simulator& s) { s.dropAll(); }, {kCloseError}},
    {"RestartOnTheSamePort",
     [](HubFault&, Simulator& s) {
       auto r = s.restart();
       ASSERT_TRUE(r) << r.error().text;
     },
     {kCloseError}},
    // The keep-alive gives the stalled connection up; the stall ends once that is logged.
    {"StalledWithAnswerDueThenReleased",
     [](HubFault& t, Simulator& s) {
       ASSERT_NO_FATAL_FAILURE(t.stallWithRefreshDue());
       EXPECT_TRUE(t.service->waitForOutput(Stream::Stderr, kKeepAliveGaveUp, kFailedWait));
       s.setStalled(false);
     },
     {kOtherError, kCrashed}},
    // Restarted before the keep-alive notices; a connection made while still stalled is silent
    // too, and is served once the stall ends.
    {"StalledWithAnswerDueThenRestarted",
     [](HubFault& t, Simulator& s) {
       ASSERT_NO_FATAL_FAILURE(t.stallWithRefreshDue());
       auto r = s.restart();
       ASSERT_TRUE(r) << r.error().text;
       s.setStalled(false);
     },
     {}},
};

INSTANTIATE_TEST_SUITE_P(Faults, HubFaultTable, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A core service that takes the TCP connection and never answers the upgrade: every attempt
// ends at the handshake limit and the next one follows; once upgrades are answered again the
// service connects and serves the new data.
TEST_F(HubFault, UpgradeNeverAnsweredEndsAtTheHandshakeLimitAndAttemptsGoOn) {
  ASSERT_NO_FATAL_FAILURE(bringUp());
  ASSERT_NO_FATAL_FAILURE(changeRooms());
  const std::size_t acceptedBefore = sim->server().accepted();
  sim->setAcceptWithoutUpgrade(true);
  sim->dropAll();

  const std::string limitLine = "<ZelkClient> Dial errorwebsocket handshake with ws://" + sim->host() +
                                "/ws: time-out after " + std::to_string(kHandshakeMs) + " ms";
  ASSERT_TRUE(service->waitForCount(Stream::Stderr, limitLine, 2, kFailedWait)) << "no two attempts ended by the limit";
  EXPECT_GE(sim->server().accepted(), acceptedBefore + 2);
  // Each failed attempt is reported to the dispatcher.
  EXPECT_TRUE(service->waitForCount(Stream::Stderr, "Status error:1", 2, kFailedWait));
  EXPECT_EQ(service->countOutput(Stream::Stderr, kConnected), 1u) << "connected although nothing was upgraded";

  sim->setAcceptWithoutUpgrade(false);
  EXPECT_TRUE(service->waitForOutput(Stream::Stderr, "Status error:3", kFailedWait)) << "no reconnection after failures";
  expectRecoveredWithNewRooms();
}

// A core service that goes silent on an open connection, sending neither a close frame nor a
// FIN and answering no ping: the keep-alive finds it within its two intervals, the connection
// is replaced, and commands are answered from the cache fetched on the new one.
TEST_F(HubFault, SilentCoreServiceIsFoundByTheKeepAliveAndTheConnectionReplaced) {
  ASSERT_NO_FATAL_FAILURE(bringUp());
  // The server's read that is already waiting still takes one message (and answers pings until
  // then); a refresh request uses it up, and is answered before the rooms change.
  const std::size_t before = sim->requests().size();
  sim->setStalled(true);
  const auto silentFrom = std::chrono::steady_clock::now();
  sim->push(Simulator::notifyDoc("edit", "room", R"({"room":[]})"));
  ASSERT_TRUE(sim->waitForRequests(before + 1, kFailedWait));
  ASSERT_NO_FATAL_FAILURE(changeRooms());

  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, std::string(kOtherError) + "websocket read: " + kKeepAliveGaveUp, kFailedWait));
  // Two keep-alive intervals of silence, and ample room for a loaded machine; far below the
  // default 60 s, so the shortened setting is what found it.
  EXPECT_LT(std::chrono::steady_clock::now() - silentFrom, std::chrono::milliseconds(2 * kKeepAliveMs + 15000));
  EXPECT_TRUE(service->waitForOutput(Stream::Stderr, kCrashed, kFailedWait));
  EXPECT_TRUE(service->waitForCount(Stream::Stderr, "<ZelkClient> Connecting to ", 2, kFailedWait));
  sim->setStalled(false);
  expectRecoveredWithNewRooms();
}

}  // namespace
}  // namespace zelk::testing
