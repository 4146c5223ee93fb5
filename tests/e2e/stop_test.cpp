// The process's own life on a real broker and the core-service simulator: the orderly stop on
// SIGTERM and SIGINT, the availability state with its last will, and the health report.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "bridge_harness.hpp"
#include "common/clock.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

// The orderly stop promises an exit within this long.
constexpr auto kStopPromise = 5s;
constexpr const char* kAvailabilityTopic = "pt:j1/mt:evt/rt:app/rn:zelktavo/ad:1";
constexpr const char* kStartupTopic = "pt:j1/mt:evt/rt:dev/rn:zelktavo/ad:1/sv:temp_sensor/ad:300";

class ProcessLife : public BridgeHarness {
 protected:
  void SetUp() override { startPeers(); }

  std::string availabilityKey() const { return std::string(R"(,"availability_topic":")") + kAvailabilityTopic + "\""; }

  // A second participant that sees the availability topic and everything else.
  std::unique_ptr<BusClient> watcher(const std::string& topic) {
    auto w = std::make_unique<BusClient>(broker->uri(), "h-watch-" + freshUid());
    EXPECT_TRUE(w->connect());
    EXPECT_TRUE(w->subscribe(topic));
    return w;
  }

  static bool isAvailability(const BusClient::Received& r, std::string_view state) {
    const auto f = readBusFields(r.payload);
    return r.topic == kAvailabilityTopic && f.type == "evt.availability.report" && f.serv == "zelktavo" &&
           f.valT == "string" && f.val.asString() && *f.val.asString() == state;
  }

  // Answered with site data: both connections are up and the cache is filled.
  bool untilReady() {
    return untilAnswered(kFailedWait, [](const BusClient::Received& r, const std::string&) {
      return readBusFields(r.payload).val.isList();
    });
  }

  void expectStopLines() {
    for (const char* line : {"Stop requested (SIGTERM)", "Stop: no more commands are taken", "Stop: connection to zelkora closed",
                             "Stop: disconnected from the MQTT broker", "Stopped"}) {
      EXPECT_EQ(service->countOutput(Stream::Stderr, line), 1u) << line;
    }
  }
};

// A command taken before the signal is still answered; the core service sees a 1000 close;
// the process ends with 0 in time; with no availability key nothing reaches a topic of its own.
TEST_F(ProcessLife, SigtermAnswersTakenCommandsClosesWith1000AndExitsZero) {
  auto all = watcher("#");
  connectBus();
  launch({});
  ASSERT_TRUE(untilReady());

  // The shortcut list is asked of the core service, which takes its time to answer.
  sim->setAnswerDelay(300ms);
  const std::string uid = freshUid("slow");
  // Taken once the core service is asked (the readiness probes, answered from the cache, ask
  // it nothing; counting their log lines instead races with the last of them).
  const std::size_t asked = sim->requests().size();
  ASSERT_TRUE(bus->publish(kCmdTopic, shortcutListCommand(uid)));
  ASSERT_TRUE(sim->waitForRequests(asked + 1, kFailedWait));
  service->sendSignal(SIGTERM);

  EXPECT_EQ(service->waitExit(kStopPromise), 0);
  EXPECT_TRUE(answerTo(uid, kFailedWait)) << "the command taken before the stop is answered";
  EXPECT_TRUE(sim->waitForCloseCode(1000, kFailedWait));
  expectStopLines();
  EXPECT_EQ(service->countOutput(Stream::Stderr, "availability"), 0u);

  const std::set<std::string> known{kCmdTopic, kEvtTopic, kStartupTopic};
  for (const auto& r : all->received()) EXPECT_TRUE(known.contains(r.topic)) << r.topic;
}

// Online after the connection, offline before the disconnect, and no will after it: the
// state kept by the broker is the orderly offline message itself.
TEST_F(ProcessLife, SigtermWithAvailabilityPublishesOnlineThenOfflineAndNoWill) {
  auto avail = watcher(kAvailabilityTopic);
  connectBus();
  launch({}, "debug", "", availabilityKey());
  ASSERT_TRUE(avail->waitFor([](const auto& r) { return isAvailability(r, "online"); }, kFailedWait));
  ASSERT_TRUE(untilReady());

  service->sendSignal(SIGTERM);
  EXPECT_EQ(service->waitExit(kStopPromise), 0);
  const auto offline = avail->waitFor([](const auto& r) { return isAvailability(r, "offline"); }, kFailedWait);
  ASSERT_TRUE(offline);
  EXPECT_TRUE(sim->waitForCloseCode(1000, kFailedWait));
  expectStopLines();

  // A will would have come after the orderly message and replaced it in the broker's store.
  auto late = watcher(kAvailabilityTopic);
  const auto kept = late->waitFor([](const auto& r) { return r.topic == kAvailabilityTopic; }, kFailedWait);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->retained);
  EXPECT_EQ(readBusFields(kept->payload).uid, readBusFields(offline->payload).uid);
  int offlines = 0;
  for (const auto& r : avail->received()) offlines += isAvailability(r, "offline") ? 1 : 0;
  EXPECT_EQ(offlines, 1);
}

// A killed process cannot say goodbye: the broker publishes the will, offline and retained.
TEST_F(ProcessLife, SigkillLeavesTheRetainedWill) {
  auto avail = watcher(kAvailabilityTopic);
  launch({}, "debug", "", availabilityKey());
  ASSERT_TRUE(avail->waitFor([](const auto& r) { return isAvailability(r, "online"); }, kFailedWait));

  service->sendSignal(SIGKILL);
  EXPECT_TRUE(avail->waitFor([](const auto& r) { return isAvailability(r, "offline"); }, kFailedWait));

  auto late = watcher(kAvailabilityTopic);
  const auto kept = late->waitFor([](const auto& r) { return r.topic == kAvailabilityTopic; }, kFailedWait);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->retained);
  EXPECT_TRUE(isAvailability(*kept, "offline"));
}

// While the stop waits for a command held by a silent core service, a second signal ends the
// process at once, and a stop that overruns its limit is cut short.
TEST_F(ProcessLife, SecondSignalOrOverrunEndsAtOnce) {
  struct Case {
    const char* name;
    Env env;
    int second;  // 0: none sent
    int status;
    const char* line;
  };
  const std::vector<Case> cases{
      {"second signal", {{"ZELK_STOP_COMMAND_WAIT_MS", "600000"}, {"ZELK_STOP_LIMIT_MS", "600000"}}, SIGINT,
       128 + SIGINT, "Second stop signal (SIGINT): exiting at once"},
      {"limit", {{"ZELK_STOP_COMMAND_WAIT_MS", "600000"}, {"ZELK_STOP_LIMIT_MS", "200"}}, 0, 1,
       "Stop did not finish within 200 ms: exiting at once"},
  };
  connectBus();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->setWithholdAnswers(false);
    Env env = c.env;
    env["ZELK_HUB_REQUEST_TIMEOUT_MS"] = "600000";
    launch(env);
    ASSERT_TRUE(untilReady());
    sim->setWithholdAnswers(true);
    const auto before = sim->getCounts().answered;
    ASSERT_TRUE(bus->publish(kCmdTopic, shortcutListCommand(freshUid("held"))));
    ASSERT_TRUE(sim->waitForAnswers(before + 1, kFailedWait));
    service->sendSignal(SIGTERM);
    ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "Stop requested (SIGTERM)", kFailedWait));
    if (c.second != 0) service->sendSignal(c.second);
    EXPECT_EQ(service->waitExit(kFailedWait), c.status);
    EXPECT_EQ(service->countOutput(Stream::Stderr, c.line), 1u);
    EXPECT_EQ(service->countOutput(Stream::Stderr, "Stopped"), 0u);
  }
}

// Standard error blocks (its reader hangs) while the service runs, and a command's log line is
// stuck on it: SIGTERM still runs the whole orderly stop, the offline state reaches the broker,
// and the process ends with 0 within the stop's limit.
TEST_F(ProcessLife, BlockedStandardErrorStillStopsInOrderWithinTheLimit) {
  auto avail = watcher(kAvailabilityTopic);
  connectBus();
  const auto cfg = dir / "config.json";
  std::ofstream(cfg) << R"({"mqtt_server_uri":")" << broker->uri() << R"(","mqtt_client_id_prefix":"zelktavo-blocked-)"
                     << freshUid() << R"(","zelk_host":")" << sim->host()
                     << R"(","log_level":"debug","log_format":"text")" << availabilityKey() << "}";
  Process child(ProcessOptions{zelktavoPath(), {"-c", cfg.string()}});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(avail->waitFor([](const auto& r) { return isAvailability(r, "online"); }, kFailedWait));
  ASSERT_TRUE(untilReady());

  ASSERT_TRUE(child.block(Stream::Stderr));
  // Its debug line now waits for room, and with it the loop.
  ASSERT_TRUE(bus->publish(kCmdTopic, roomListCommand(freshUid("stuck"))));
  const auto start = std::chrono::steady_clock::now();
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.waitExit(kStopPromise), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStopPromise);
  EXPECT_TRUE(avail->waitFor([](const auto& r) { return isAvailability(r, "offline"); }, kFailedWait))
      << "the orderly stop ran";
  EXPECT_TRUE(sim->waitForCloseCode(1000, kFailedWait));
}

// The health report: every figure present and plausible, and the counters move with traffic.
TEST_F(ProcessLife, HealthReportCarriesEveryFigure) {
  connectBus();
  launch({});
  ASSERT_TRUE(untilReady());

  auto report = [&]() -> json::Any::Map {
    const std::string uid = freshUid("health");
    EXPECT_TRUE(bus->publish(kCmdTopic, busCommand("cmd.health.get_report", "zelktavo", "null", "null", uid)));
    auto answer = answerTo(uid, kFailedWait);
    if (!answer) {
      ADD_FAILURE() << "no health report";
      return {};
    }
    const auto f = readBusFields(answer->payload);
    EXPECT_EQ(f.type, "evt.health.report");
    EXPECT_EQ(f.serv, "zelktavo");
    EXPECT_EQ(f.valT, "object");
    return f.val.asMap() ? *f.val.asMap() : json::Any::Map{};
  };
  auto at = [](const json::Any::Map& m, const std::string& key) -> const json::Any& {
    static const json::Any none;
    auto it = m.find(key);
    EXPECT_NE(it, m.end()) << key;
    return it == m.end() ? none : it->second;
  };
  auto number = [&](const json::Any::Map& m, const std::string& key) {
    const double* n = at(m, key).asNumber();
    EXPECT_TRUE(n) << key;
    return n ? *n : -1;
  };
  auto section = [&](const json::Any::Map& m, const std::string& key) {
    const auto* s = at(m, key).asMap();
    EXPECT_TRUE(s) << key;
    return s ? *s : json::Any::Map{};
  };
  auto isTime = [&](const json::Any::Map& m, const std::string& key) {
    const auto* s = at(m, key).asString();
    return s && clock::parseRfc3339(*s).has_value();
  };

  const auto first = report();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(at(first, "version").asString() && !at(first, "version").asString()->empty());
  EXPECT_GE(number(first, "uptime_s"), 0);
  EXPECT_GT(number(first, "rss_bytes"), 1 << 20);
  EXPECT_LT(number(first, "rss_bytes"), 1 << 30);
  for (const char* conn : {"mqtt", "zelkora"}) {
    SCOPED_TRACE(conn);
    const auto s = section(first, conn);
    EXPECT_TRUE(at(s, "connected").asBool() && *at(s, "connected").asBool());
    EXPECT_EQ(number(s, "connections"), 1);
    EXPECT_TRUE(isTime(s, "last_connected"));
  }
  const auto hub = section(first, "zelkora");
  EXPECT_TRUE(isTime(hub, "last_refresh"));
  EXPECT_EQ(number(hub, "refreshes_failed"), 0);
  const auto cache = section(first, "cache");
  EXPECT_TRUE(isTime(cache, "updated"));
  for (const auto& [key, n] : std::vector<std::pair<std::string, double>>{
           {"areas", 2}, {"rooms", 2}, {"things", 2}, {"devices", 1}, {"shortcuts", 2}}) {
    EXPECT_EQ(number(cache, key), n) << key;
  }
  const auto c1 = section(first, "counters");
  for (const char* key : {"commands", "answers", "events", "error_lines"}) EXPECT_GE(number(c1, key), 0) << key;

  // Three room lists and this report's command: four more commands, three more answers before
  // the next report is made (the first report's answer is counted after it was written).
  for (int i = 0; i < 3; ++i) {
    const std::string uid = freshUid();
    ASSERT_TRUE(bus->publish(kCmdTopic, roomListCommand(uid)));
    ASSERT_TRUE(answerTo(uid, kFailedWait));
  }
  const auto c2 = section(report(), "counters");
  EXPECT_EQ(number(c2, "commands") - number(c1, "commands"), 4);
  EXPECT_EQ(number(c2, "answers") - number(c1, "answers"), 4);
  EXPECT_EQ(number(c2, "events"), number(c1, "events"));
}

}  // namespace
}  // namespace zelk::testing
