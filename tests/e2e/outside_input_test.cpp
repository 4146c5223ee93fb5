// The running zelktavo executable against hostile or untimely peers: a core-service text that
// tries to forge a log line, a broker that comes up only after the start-up retries are spent,
// and a site answer over the websocket message limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <vector>

#include "bridge_harness.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
using sim::Simulator;

std::vector<std::string> physicalLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class OutsideInput : public BridgeHarness {};

// A core-service command text holding a line feed, colour codes and a time stamp of its own.
// Logged in the text format, it stays inside the one line that reports it, in a file and on
// standard error alike, and the only escape sequences in any line are the level's colours.
TEST_F(OutsideInput, ForgedLogLineStaysOnOneLineInTheFileAndOnStandardError) {
  ASSERT_NO_FATAL_FAILURE(startPeers());
  const std::string forged = "set\n\x1b[31mERRO\x1b[0m[2026-01-01T00:00:00.000] <MqttAd> forged line";
  const std::string shown =
      "<ZelkClient> Other error (cmd:set\\n\\x1b[31mERRO\\x1b[0m[2026-01-01T00:00:00.000] <MqttAd> forged line,comp:room)";
  const std::regex ours("^\x1b\\[3[1367]m[A-Z]{4}\x1b\\[0m\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,3})?\\] .* $");

  for (const bool toFile : {true, false}) {
    SCOPED_TRACE(toFile ? "log file" : "standard error");
    const auto logFile = dir / "zelktavo.log";
    ASSERT_NO_FATAL_FAILURE(launch({}, "debug", toFile ? logFile.string() : ""));
    auto output = [&] { return toFile ? readFile(logFile) : service->output(Stream::Stderr); };
    // Standard error is read as it is written; the log file announces nothing, so it is read
    // again until the line is there.
    auto waitFor = [&](std::string_view text) {
      return toFile ? eventually([&] { return output().find(text) != std::string::npos; })
                    : service->waitForOutput(Stream::Stderr, text, kFailedWait);
    };
    ASSERT_TRUE(waitFor("<ZelkClient> WS Client is connected"));
    // Fails to decode in its parameters, so the error line names the command text.
    sim->push(Simulator::notifyDoc(forged, "room", "[1,2]"));
    ASSERT_TRUE(waitFor("forged line")) << output();

    const auto lines = physicalLines(output());
    std::size_t reported = 0;
    for (const auto& line : lines) {
      if (line.starts_with("time=")) {
        EXPECT_FALSE(toFile) << line;  // the cache's own lines, always on standard error
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        continue;
      }
      EXPECT_TRUE(std::regex_match(line, ours)) << line;
      EXPECT_EQ(std::count(line.begin(), line.end(), '\x1b'), 2) << line;
      EXPECT_FALSE(line.starts_with("\x1b[31mERRO\x1b[0m[2026-01-01T00:00:00.000]")) << line;
      if (line.find("forged line") != std::string::npos) {
        ++reported;
        EXPECT_TRUE(line.starts_with("\x1b[31mERRO\x1b[0m[")) << line;
        EXPECT_NE(line.find("] " + shown + ": "), std::string::npos) << line;
      }
    }
    EXPECT_EQ(reported, 1u);
    service.reset();
    std::filesystem::remove(logFile);
  }
}

// The broker is down for the whole start-up (its retries made short) and comes up afterwards:
// the command topic, whose subscription failed at start, is subscribed once the client's own
// reconnection gets through, and commands are answered.
TEST_F(OutsideInput, BrokerUpOnlyAfterTheStartRetriesStillGetsTheCommandTopic) {
  ASSERT_NO_FATAL_FAILURE(startPeers());
  broker->stop();
  // The client's own reconnection doubles its wait after each failed attempt, the start-up
  // ones included: its longest wait is made short too.
  ASSERT_NO_FATAL_FAILURE(
      launch({{"ZELK_MQTT_START_RETRY_UNIT_MS", "1"}, {"ZELK_MQTT_MAX_RECONNECT_WAIT_MS", "1000"}}));
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<MqttAd> Connection failed , retrying after 81 sec.... ", kFailedWait));
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "Can't connect to broker. Error:", kFailedWait));
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<ZelkAd> Error subscribing to topic : ", kFailedWait));

  ASSERT_TRUE(broker->start()) << broker->log();
  ASSERT_TRUE(service->waitForOutput(
      Stream::Stderr, std::string("<MqttAd> Deferred subscription made, topic:") + kCmdTopic, kFailedWait));
  ASSERT_NO_FATAL_FAILURE(connectBus());
  EXPECT_TRUE(untilRooms(kRoomsJson, kFailedWait)) << "no command answered after the broker came up";
}

// The site grows past the message limit (set small here) after the first refresh: each answer
// over it gives one line naming its size, the limit and the setting; the site is not asked for
// again sooner than the reconnect pause; and the cache keeps answering the data it had.
TEST_F(OutsideInput, SiteAnswerOverTheMessageLimitIsReportedPacedAndTheCacheKeepsItsData) {
  constexpr int kPauseMs = 1000;
  ASSERT_NO_FATAL_FAILURE(startPeers());
  // The observer is called on the simulator's thread until the fixture stops it, after this
  // body has returned: what it touches is shared with it, not left on this stack.
  struct Gets {
    std::mutex mu;
    std::condition_variable got;
    std::vector<std::chrono::steady_clock::time_point> at;  // guarded by mu
  };
  const auto gets = std::make_shared<Gets>();
  sim->setObserver([gets](const sim::ReceivedRequest& r) {
    if (r.cmd != "get") return;
    {
      std::lock_guard lk(gets->mu);
      gets->at.push_back(std::chrono::steady_clock::now());
    }
    gets->got.notify_all();
  });
  auto getCount = [&] {
    std::lock_guard lk(gets->mu);
    return gets->at.size();
  };
  auto waitForGets = [&](std::size_t n) {
    std::unique_lock lk(gets->mu);
    return gets->got.wait_for(lk, kFailedWait, [&] { return gets->at.size() >= n; });
  };
  ASSERT_NO_FATAL_FAILURE(connectBus());
  ASSERT_NO_FATAL_FAILURE(launch({{"ZELK_HUB_MAX_MESSAGE_BYTES", "65536"},
                                  {"ZELK_HUB_RECONNECT_PAUSE_MS", std::to_string(kPauseMs)},
                                  {"ZELK_HUB_REQUEST_TIMEOUT_MS", "2000"}}));
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<InfraClient> Shortcuts: 2", kFailedWait));
  ASSERT_TRUE(untilRooms(kRoomsJson, kFailedWait));

  std::string rooms = "[";
  for (int i = 0; i < 1000; ++i) {
    if (i) rooms += ',';
    rooms += R"({"id":)" + std::to_string(100 + i) + R"(,"client":{"name":"room )" + std::string(60, 'x') +
             R"("},"type":"attic","area":2,"outside":false})";
  }
  rooms += "]";
  ASSERT_TRUE(sim->setComponent("room", rooms));
  const std::size_t before = getCount();
  sim->push(Simulator::notifyDoc("edit", "device", R"({"device":[]})"));  // changes the site: refresh

  const std::regex line(
      "<ZelkClient> Other error \\(cmd:,comp:\\): websocket read: message of ([0-9]+) bytes over the limit of 65536 "
      "bytes \\(setting ZELK_HUB_MAX_MESSAGE_BYTES\\); reconnecting after 1000 ms");
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, line, kFailedWait));
  std::smatch m;
  const std::string err = service->output(Stream::Stderr);
  ASSERT_TRUE(std::regex_search(err, m, line));
  EXPECT_GT(std::stoul(m[1].str()), rooms.size());

  // Two more full-site requests after the first oversized answer, each after the pause.
  ASSERT_TRUE(waitForGets(before + 3)) << getCount() - before;
  {
    std::lock_guard lk(gets->mu);
    for (std::size_t i = before + 1; i < before + 3; ++i) {
      EXPECT_GE(gets->at[i] - gets->at[i - 1], std::chrono::milliseconds(kPauseMs)) << "request " << i - before;
    }
  }
  EXPECT_GE(service->countOutput(Stream::Stderr, "bytes (setting ZELK_HUB_MAX_MESSAGE_BYTES)"), 2u);
  // The cache never saw the oversized answers: the rooms it had are still answered.
  EXPECT_TRUE(untilRooms(kRoomsJson, kFailedWait));
  EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace zelk::testing
