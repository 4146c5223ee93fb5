// The whole bridge: the real zelktavo executable with its own configuration file, a real
// mosquitto broker on a free loopback port and the core-service simulator in this process.
// The tests speak to the service only over the bus (a plain MQTT participant) and the
// websocket (the simulator), and read its log from its standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge_harness.hpp"
#include "fixtures/ports.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
using sim::Simulator;

// Commands of the bridge's tests: type, service, the "uid" (left out when empty), the value's
// type and the value as written.
std::string command(std::string_view type, std::string_view serv, std::string_view uid,
                    std::string_view valT = "null", std::string_view valJson = "null") {
  return busCommand(type, serv, valT, valJson, uid);
}

class BridgeTest : public BridgeHarness {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startBroker()); }

  // Connects the test's own bus participant, listening to everything.
  void connectBus() { ASSERT_NO_FATAL_FAILURE(BridgeHarness::connectBus("#")); }

  // The usual start: simulator and bus up, the service subscribed, the site data cached.
  void startAll(bool waitForSiteData = true, const Env& env = {}) {
    ASSERT_NO_FATAL_FAILURE(startSim());
    ASSERT_NO_FATAL_FAILURE(connectBus());
    ASSERT_NO_FATAL_FAILURE(launchTo(broker->uri(), sim->host(), env));
    ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<tsdb> Connecting to zelkora  " + sim->host(), kFailedWait));
    if (waitForSiteData) {
      ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<InfraClient> Shortcuts: 2", kFailedWait));
    }
  }

  // Sends a command with a fresh "uid" and waits for the answer that carries it as "corid".
  std::optional<BusClient::Received> ask(std::string_view type, std::string_view serv, std::chrono::milliseconds limit = kFailedWait,
                                         std::string* uidOut = nullptr) {
    const std::string uid = freshUid();
    if (uidOut) *uidOut = uid;
    EXPECT_TRUE(bus->publish(kCmdTopic, command(type, serv, uid)));
    return bus->waitFor([&](const BusClient::Received& r) { return r.topic == kEvtTopic && readBusFields(r.payload).corid == uid; },
                         limit);
  }

  // Waits for the next event on the adapter's topic of the given service.
  std::optional<BusClient::Received> nextEvent(std::string_view serv, std::chrono::milliseconds limit = kFailedWait) {
    return bus->waitFor(
        [&](const BusClient::Received& r) { return r.topic == kEvtTopic && readBusFields(r.payload).serv == serv; }, limit);
  }

  std::vector<sim::ReceivedRequest> sets() const {
    std::vector<sim::ReceivedRequest> out;
    for (auto& r : sim->requests()) {
      if (r.cmd == "set") out.push_back(r);
    }
    return out;
  }
};

TEST_F(BridgeTest, StartupMessageComesFirstThenTheServiceConnects) {
  startSim();
  connectBus();
  launchTo(broker->uri(), sim->host());
  auto first = bus->waitFor([](const BusClient::Received&) { return true; }, kFailedWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->topic, "pt:j1/mt:evt/rt:dev/rn:zelktavo/ad:1/sv:temp_sensor/ad:300");
  EXPECT_TRUE(busMessageIs(first->payload, "evt.sensor.report", "temp_sensor", "float", "35.5", ""));
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<tsdb> Connecting to zelkora  " + sim->host(), kFailedWait));
  const std::string err = service->output(Stream::Stderr);
  const auto banner = err.find("--------------Starting zelktavo----------------");
  const auto connected = err.find("Connected");
  const auto tsdb = err.find("<tsdb> Connecting to zelkora  ");
  ASSERT_NE(banner, std::string::npos);
  ASSERT_NE(connected, std::string::npos);
  EXPECT_LT(banner, connected);
  EXPECT_LT(connected, tsdb);
  EXPECT_TRUE(sim->server().waitForClients(1, kFailedWait));
}

// The list commands: the answer's type and service, and its value for the sample site.
struct ListCommand {
  const char* cmd;
  const char* serv;
  const char* evt;
  std::string sample;
};
std::vector<ListCommand> listCommands() {
  return {{"cmd.area.get_list", "zelk_db", "evt.area.list_report", std::string(kAreasJson)},
          {"cmd.room.get_list", "zelk_db", "evt.room.list_report", kRoomsJson},
          {"cmd.thing.get_list", "zelk_db", "evt.thing.list_report", std::string(kThingsJson)},
          {"cmd.device.get_list", "zelk_db", "evt.device.list_report", std::string(kDevicesJson)},
          {"cmd.shortcut.get_list", "zelk_shortcut", "evt.shortcut.list_report", std::string(kShortcutsJson)}};
}

TEST_F(BridgeTest, ListCommandsAreAnsweredOnTheEventTopicCorrelatedWithTheCommand) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  for (const auto& c : listCommands()) {
    SCOPED_TRACE(c.cmd);
    std::string uid;
    auto answer = ask(c.cmd, c.serv, kFailedWait, &uid);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->topic, kEvtTopic);
    EXPECT_TRUE(busMessageIs(answer->payload, c.evt, c.serv, "object", c.sample, uid));
  }
  EXPECT_TRUE(service->waitForOutput(Stream::Stderr, "<ZelkAd> New tavo message", kFailedWait));

  // Without a "uid" the answer's correlation is empty.
  bus->clear();
  ASSERT_TRUE(bus->publish(kCmdTopic, command("cmd.room.get_list", "zelk_db", "")));
  auto plain = nextEvent("zelk_db");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(busMessageIs(plain->payload, "evt.room.list_report", "zelk_db", "object", kRoomsJson, ""));
}

TEST_F(BridgeTest, WithheldAnswersListsAreNullAndTheShortcutListIsEmpty) {
  sim->setWithholdAnswers(true);
  // No request is ever answered here, so a short limit holds up nothing that should succeed.
  ASSERT_NO_FATAL_FAILURE(startAll(/*waitForSiteData=*/false, {{"ZELK_HUB_REQUEST_TIMEOUT_MS", "300"}}));
  ASSERT_TRUE(sim->server().waitForClients(1, kFailedWait));
  for (const auto& c : listCommands()) {
    if (std::string_view(c.serv) != "zelk_db") continue;  // the shortcut list: below
    SCOPED_TRACE(c.cmd);
    std::string uid;
    auto answer = ask(c.cmd, c.serv, kFailedWait, &uid);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(busMessageIs(answer->payload, c.evt, c.serv, "object", "null", uid));
  }
  // The shortcut list waits for the core service's answer for the request limit, then answers empty.
  std::string uid;
  auto answer = ask("cmd.shortcut.get_list", "zelk_shortcut", kFailedWait, &uid);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(busMessageIs(answer->payload, "evt.shortcut.list_report", "zelk_shortcut", "object", "[]", uid));
  bool sawListRequest = false;
  for (const auto& r : sim->requests()) {
    if (requestMatches(r.text, getRequestLayout(R"(["shortcut"])"))) sawListRequest = true;
  }
  EXPECT_TRUE(sawListRequest);
}

TEST_F(BridgeTest, ModeSetReachesTheCoreServiceAndComesBackAsAModeReport) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_TRUE(bus->publish(kCmdTopic, command("cmd.mode.set", "zelk_mode", freshUid(), "string", "\"away\"")));
  auto report = nextEvent("zelk_mode");
  ASSERT_TRUE(report);
  EXPECT_TRUE(busMessageIs(report->payload, "evt.mode.report", "zelk_mode", "string", "\"away\"", ""));
  const auto got = sets();
  ASSERT_EQ(got.size(), 1u);
  long long id = -1;
  EXPECT_TRUE(requestMatches(got[0].text, modeRequestLayout("away"), &id));
  EXPECT_TRUE(id >= 0 && id <= 999) << id;
  EXPECT_EQ(sim->houseMode(), "away");
}

TEST_F(BridgeTest, ShortcutSetRunsTheShortcutAndRejectedIdentifiersSendNothing) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  for (const char* bad : {"12a", "", " 12", "1.5", "4294967308", "9223372036854775808"}) {
    ASSERT_TRUE(bus->publish(kCmdTopic, command("cmd.mode.set", "zelk_shortcut", freshUid(), "string", jsonQuote(bad))));
  }
  ASSERT_TRUE(bus->publish(kCmdTopic, command("cmd.mode.set", "zelk_shortcut", freshUid(), "string", "\"2\"")));
  auto report = nextEvent("zelk_shortcut");
  ASSERT_TRUE(report);
  EXPECT_TRUE(busMessageIs(report->payload, "evt.mode.report", "zelk_shortcut", "string", "\"2\"", ""));
  // Commands are handled in order, so the rejected ones were handled before this one.
  const auto got = sets();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(requestMatches(got[0].text, shortcutRequestLayout("2")));
}

TEST_F(BridgeTest, EditEventsForRoomThingAndDevice) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  const std::string room = R"({"id":4,"param":{"heating":{"desired":22,"target":21.5}},"client":{"name":"Bath"},"type":"bathroom","area":2,"outside":false})";
  sim->push(Simulator::notifyDoc("edit", "room", room));
  sim->push(Simulator::notifyDoc("edit", "thing", R"({"id":3,"name":"x"})"));
  sim->push(std::string(kDevice7EditNotice));
  auto e1 = nextEvent("zelk_db");
  auto e2 = nextEvent("zelk_db");
  auto e3 = nextEvent("zelk_db");
  ASSERT_TRUE(e1 && e2 && e3);
  EXPECT_TRUE(busMessageIs(e1->payload, "evt.room.list_report", "zelk_db", "object", "[" + room + "]", ""));
  EXPECT_TRUE(busMessageIs(e2->payload, "evt.thing.list_report", "zelk_db", "object", "null", ""));
  EXPECT_TRUE(busMessageIs(e3->payload, "evt.device.list_report", "zelk_db", "object", kDevice7EditWritten, ""));
}

TEST_F(BridgeTest, HouseAndShortcutEventsInTheOrderSent) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  sim->push(Simulator::notifyDoc("set", "house", R"({"mode":"home"})"));
  sim->push(Simulator::notifyDoc("set", "house", "{}"));
  sim->push(Simulator::notifyDoc("set", "shortcut", "{}", "7"));
  sim->push(Simulator::notifyDoc("set", "shortcut", "{}", "7.9"));
  sim->push(Simulator::notifyDoc("delete", "room", R"({"id":1})"));  // not published
  sim->push(Simulator::notifyDoc("set", "shortcut", "{}", "-7.9"));
  sim->push(Simulator::notifyDoc("set", "shortcut", "{}", "\"7\""));  // not published
  sim->push(Simulator::notifyDoc("set", "shortcut", "{}", "99"));
  const std::vector<std::pair<std::string, std::string>> want = {{"zelk_mode", "\"home\""},   {"zelk_mode", "\"\""},
                                                                 {"zelk_shortcut", "\"7\""},  {"zelk_shortcut", "\"7\""},
                                                                 {"zelk_shortcut", "\"-7\""}, {"zelk_shortcut", "\"99\""}};
  std::vector<BusClient::Received> got;
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto e = bus->waitFor([](const BusClient::Received& r) { return r.topic == kEvtTopic; }, kFailedWait);
    ASSERT_TRUE(e) << "event " << i << " missing";
    got.push_back(*e);
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(busMessageIs(got[i].payload, "evt.mode.report", want[i].first, "string", want[i].second, ""));
  }
  // Written before the events were published, but possibly still on their way through the pipe.
  EXPECT_TRUE(service->waitForOutput(Stream::Stderr, "mode changed to :home", kFailedWait));
  EXPECT_TRUE(service->waitForOutput(Stream::Stderr, "<ZelkAd> Shortcut change ", kFailedWait));
}

TEST_F(BridgeTest, CommandsForUnknownServicesAndTypesAreRejected) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  const std::string ignored = freshUid();
  ASSERT_TRUE(bus->publish(kCmdTopic, command("cmd.room.get_list", "Zelk_db", ignored)));
  ASSERT_TRUE(bus->publish(kCmdTopic, command("cmd.thing.get_list", "zelk_mode", ignored)));
  ASSERT_TRUE(bus->publish(kCmdTopic, command("cmd.mode.set", "zelk_mode", ignored, "int", "5")));
  ASSERT_TRUE(bus->publish(kCmdTopic, command("cmd.mode.set", "zelk_db", ignored, "string", "\"away\"")));
  ASSERT_TRUE(bus->publish(kCmdTopic, command("cmd.shortcut.run", "zelk_shortcut", ignored)));
  auto answer = ask("cmd.area.get_list", "zelk_db");
  ASSERT_TRUE(answer);
  for (const auto& r : bus->received()) {
    EXPECT_NE(readBusFields(r.payload).corid, ignored) << r.payload;
  }
  // The lines were written before the answer, but may still be on their way through the pipe.
  EXPECT_TRUE(service->waitForOutput(Stream::Stderr, "<ZelkAd> Unsupported service", kFailedWait));
  EXPECT_TRUE(service->waitForOutput(Stream::Stderr, "<ZelkAd> Unsupported msg type", kFailedWait));
  EXPECT_TRUE(service->waitForOutput(Stream::Stderr, "<ZelkAd> Incorrect value type", kFailedWait));
  EXPECT_TRUE(sets().empty());
}

TEST_F(BridgeTest, BrokerDownAtStartTheServiceRetriesAndCarriesOn) {
  broker->stop();
  startSim();
  launchTo(broker->uri(), sim->host());
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<MqttAd> Connection failed , retrying after 1 sec.... ", kFailedWait));
  ASSERT_TRUE(broker->start());
  // The next attempt, a second later, finds the broker.
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<tsdb> Connecting to zelkora  " + sim->host(), kFailedWait));
  EXPECT_NE(service->output(Stream::Stderr).find("Connected"), std::string::npos);
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<InfraClient> Shortcuts: 2", kFailedWait));
  connectBus();
  auto answer = ask("cmd.room.get_list", "zelk_db");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(busMessageIs(answer->payload, "evt.room.list_report", "zelk_db", "object", kRoomsJson,
                           readBusFields(answer->payload).corid));
  EXPECT_TRUE(service->running());
}

TEST_F(BridgeTest, CoreServiceDownAtStartListsAnswerFromTheEmptyCache) {
  // Refused until the simulator takes the port over; nobody else can take it meanwhile.
  RefusingPort refusing;
  const auto port = refusing.port();
  connectBus();
  launchTo(broker->uri(), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<tsdb> Connecting to zelkora  127.0.0.1:" + std::to_string(port), kFailedWait));
  std::string uid;
  auto answer = ask("cmd.room.get_list", "zelk_db", kFailedWait, &uid);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(busMessageIs(answer->payload, "evt.room.list_report", "zelk_db", "object", "null", uid));
  // A mode command meanwhile cannot be sent and is not queued.
  ASSERT_TRUE(bus->publish(kCmdTopic, command("cmd.mode.set", "zelk_mode", freshUid(), "string", "\"away\"")));

  refusing.release();
  startSim(port);
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<InfraClient> Shortcuts: 2", kFailedWait));
  answer = ask("cmd.room.get_list", "zelk_db", kFailedWait, &uid);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(busMessageIs(answer->payload, "evt.room.list_report", "zelk_db", "object", kRoomsJson, uid));
  EXPECT_TRUE(sets().empty());
}

TEST_F(BridgeTest, TwoRunsMakingTheSameRequestsIssueTheSameIdentifiers) {
  startSim();
  connectBus();
  // One run: start, wait for the site data, run shortcut 1; the identifiers of the site-data
  // request and of the shortcut request, in that order.
  auto run = [&] {
    std::vector<std::string> ids;
    sim->clearRequests();
    launchTo(broker->uri(), sim->host());
    EXPECT_TRUE(service->waitForOutput(Stream::Stderr, "<InfraClient> Shortcuts: 2", kFailedWait));
    EXPECT_TRUE(bus->publish(kCmdTopic, command("cmd.mode.set", "zelk_shortcut", freshUid(), "string", "\"1\"")));
    EXPECT_TRUE(sim->waitForRequests(2, kFailedWait));
    for (const auto& r : sim->requests()) {
      ids.push_back(r.requestId.asString() ? "\"" + *r.requestId.asString() + "\""
                                             : std::to_string(r.requestId.asNumber() ? *r.requestId.asNumber() : -1));
    }
    service.reset();
    return ids;
  };
  const auto first = run();
  const auto second = run();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first, second);
}

TEST_F(BridgeTest, BadInputOnBothSidesLeavesTheServiceAnswering) {
  // The bus payload limit (1 MiB by default) raised above the 10 MB inputs below, so that they
  // are read, not refused unread.
  ASSERT_NO_FATAL_FAILURE(startAll(true, {{"ZELK_BUS_MAX_PAYLOAD_BYTES", std::to_string(16 * 1024 * 1024)}}));
  std::string deep(100000, '[');
  const std::string bigGarbage(10 * 1024 * 1024, 'x');
  const std::string bigCommand =
      command("cmd.room.get_list", "zelk_db", "big-one", "string", "\"" + std::string(10 * 1024 * 1024, 'a') + "\"");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {kCmdTopic, "hello"},
      {kCmdTopic, ""},
      {kCmdTopic, "{"},
      {kCmdTopic, R"({"type":"cmd.room.get_list","serv":"zelk_db","val_t":"null","uid":"trunc")"},
      {kCmdTopic, deep},
      {kCmdTopic, "{\"type\":\"cmd.room.get_list\",\"serv\":\"zelk_db\xff\",\"val_t\":\"null\",\"uid\":\"\xc3\x28\"}"},
      {kCmdTopic, "{\"type\":\"cmd.room.get_list\",\"serv\":\"zelk_db\",\"val_t\":\"null\",\"val\":null,\"uid\":\"\xed\xa0\x80\"}"},
      {kCmdTopic, "[1,2,3]"},
      {kCmdTopic, "null"},
      {kCmdTopic, R"({"type":5,"serv":["zelk_db"],"val_t":{}})"},
      {kCmdTopic, bigGarbage},
      {"pt:j1/mt:cmd/rt:app/rn:zelkora", command("cmd.room.get_list", "zelk_db", "wrong-topic")},
      {"pt:j1/mt:cmd/rt:app/rn:zelkora/ad:1/extra", command("cmd.room.get_list", "zelk_db", "wrong-topic")},
      {"garbage", command("cmd.room.get_list", "zelk_db", "wrong-topic")},
  };
  for (const auto& [topic, payload] : bad) ASSERT_TRUE(bus->publish(topic, payload)) << payload.substr(0, 80);

  // A well-formed command of 10 MB is still a command.
  ASSERT_TRUE(bus->publish(kCmdTopic, bigCommand));
  auto big = bus->waitFor([](const BusClient::Received& r) { return readBusFields(r.payload).corid == "big-one"; }, kFailedWait);
  ASSERT_TRUE(big);
  EXPECT_TRUE(busMessageIs(big->payload, "evt.room.list_report", "zelk_db", "object", kRoomsJson, "big-one"));

  // Whatever was answered is well-formed JSON; nothing answered the commands on other topics.
  for (const auto& r : bus->received()) {
    if (r.topic != kEvtTopic) continue;
    const auto f = readBusFields(r.payload);
    EXPECT_TRUE(f.parsed) << r.payload.substr(0, 200);
    EXPECT_NE(f.corid, "wrong-topic");
  }

  // From the core service: documents that are not JSON, binary frames, wrong shapes, deep nesting.
  sim->push("not json at all");
  sim->push("");
  sim->pushBinary(std::string("\x00\x01\x02\xff", 4));
  sim->pushBinary(Simulator::notifyDoc("edit", "room", R"({"id":1})"));
  sim->push(R"({"ver":"ygspyFyFdgu","msg":{"type":"notify","data":{"cmd":"edit","component":"room","param":[1,2]}}})");
  sim->push(R"({"ver":1,"msg":"x"})");
  sim->push(std::string(50000, '{'));

  // A document in a binary frame is read like any other; the bad ones before it cost the
  // connection nothing.
  auto fromBinary = nextEvent("zelk_db");
  ASSERT_TRUE(fromBinary) << "the room edit sent in a binary frame was not published";
  EXPECT_TRUE(busMessageIs(fromBinary->payload, "evt.room.list_report", "zelk_db", "object",
                           R"([{"id":1,"param":{"heating":{"desired":0,"target":0}},"client":{"name":""},"type":"","outside":false}])",
                           ""));
  sim->push(Simulator::notifyDoc("set", "shortcut", "{}", "42"));
  auto event = nextEvent("zelk_shortcut");
  ASSERT_TRUE(event) << "core-service events no longer reach the bus";
  EXPECT_TRUE(busMessageIs(event->payload, "evt.mode.report", "zelk_shortcut", "string", "\"42\"", ""));
  auto answer = ask("cmd.area.get_list", "zelk_db");
  ASSERT_TRUE(answer) << "the service no longer answers commands";
  EXPECT_TRUE(busMessageIs(answer->payload, "evt.area.list_report", "zelk_db", "object", kAreasJson,
                           readBusFields(answer->payload).corid));

  // Written before the answer, but possibly still on its way through the pipe.
  EXPECT_TRUE(service->waitForOutput(Stream::Stderr, "<ZelkClient> Other error (cmd:,comp:): ", kFailedWait));
  const std::string err = service->output(Stream::Stderr);
  std::size_t connections = 0;
  for (auto at = err.find("<ZelkClient> WS Client is connected"); at != std::string::npos;
       at = err.find("<ZelkClient> WS Client is connected", at + 1)) {
    ++connections;
  }
  EXPECT_EQ(connections, 1u) << "a document that does not decode must leave the connection usable";

  // A text frame that is not UTF-8 breaks the websocket protocol itself: that connection is
  // given up and a new one made, and events flow again.
  sim->push("{\"ver\":\"\xff\xfe\",\"msg\":{}}");
  ASSERT_TRUE(sim->server().waitForAccepted(2, kFailedWait)) << "no new connection after the broken one";
  const auto deadline = std::chrono::steady_clock::now() + kFailedWait;
  std::optional<BusClient::Received> later;
  while (!later && std::chrono::steady_clock::now() < deadline) {
    sim->push(Simulator::notifyDoc("set", "shortcut", "{}", "43"));  // until the new connection takes it
    later = nextEvent("zelk_shortcut", 500ms);
  }
  ASSERT_TRUE(later) << "core-service events no longer reach the bus";
  EXPECT_TRUE(busMessageIs(later->payload, "evt.mode.report", "zelk_shortcut", "string", "\"43\"", ""));
  ASSERT_TRUE(ask("cmd.room.get_list", "zelk_db"));
  EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace zelk::testing
