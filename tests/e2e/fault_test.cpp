// Faults around the running zelktavo executable: the broker dying and coming back on the same
// port, a command delivered twice, and the log file's directory vanishing under the service.
// Real parts throughout: a mosquitto broker, the core-service simulator, the service binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridge_harness.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FaultTest : public BridgeHarness {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startPeers()); }

  void launch(const std::string& logFile = "", const Env& env = {}) { BridgeHarness::launch(env, "debug", logFile); }
};

TEST_F(FaultTest, BrokerRestartedFiveTimesSubscriptionComesBackAndEachCommandIsAnsweredOnce) {
  ASSERT_NO_FATAL_FAILURE(connectBus());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(untilAnswered(kFailedWait)) << "the service never answered";

  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    // Commands in flight while the broker dies; whatever becomes of them, the service carries on.
    for (int i = 0; i < 3; ++i) bus->publish(kCmdTopic, roomListCommand(freshUid()), 200ms);
    bus.reset();
    ASSERT_TRUE(broker->restart()) << broker->log();
    ASSERT_NO_FATAL_FAILURE(connectBus());
    ASSERT_TRUE(untilAnswered(kFailedWait)) << "no answer after the broker came back";

    std::vector<std::string> uids;
    for (int i = 0; i < 4; ++i) {
      uids.push_back(freshUid());
      ASSERT_TRUE(bus->publish(kCmdTopic, roomListCommand(uids.back())));
    }
    for (const auto& uid : uids) ASSERT_TRUE(answerTo(uid, kFailedWait)) << uid;
    // Commands are handled in order: once this one is answered, a repeat of the ones before it
    // would already be here.
    const std::string last = freshUid();
    ASSERT_TRUE(bus->publish(kCmdTopic, roomListCommand(last)));
    ASSERT_TRUE(answerTo(last, kFailedWait));
    const auto counts = answersByCorid();
    for (const auto& uid : uids) {
      const auto it = counts.find(uid);
      EXPECT_EQ(it == counts.end() ? 0 : it->second, 1) << uid;
    }
  }
  EXPECT_TRUE(service->running());
  // Written before the answers above, but possibly still on their way through the pipe.
  constexpr std::string_view kEstablished = "<MqttAd> Connection established with MQTT broker .";
  service->waitForCount(Stream::Stderr, kEstablished, 6, kFailedWait);
  EXPECT_EQ(service->countOutput(Stream::Stderr, kEstablished), 6u);
}

TEST_F(FaultTest, DuplicateCommandIsAnsweredTwiceAndTheNextCommandToo) {
  ASSERT_NO_FATAL_FAILURE(connectBus());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<InfraClient> Shortcuts: 2", kFailedWait));
  ASSERT_TRUE(untilAnswered(kFailedWait));

  const std::string dup = freshUid();
  ASSERT_TRUE(bus->publish(kCmdTopic, roomListCommand(dup)));
  ASSERT_TRUE(bus->publish(kCmdTopic, roomListCommand(dup)));
  auto first = answerTo(dup, kFailedWait);
  auto second = answerTo(dup, kFailedWait);
  ASSERT_TRUE(first && second);
  for (const auto* a : {&*first, &*second}) {
    EXPECT_TRUE(busMessageIs(a->payload, "evt.room.list_report", "zelk_db", "object", kRoomsJson, dup));
  }
  const std::string next = freshUid();
  ASSERT_TRUE(bus->publish(kCmdTopic, roomListCommand(next)));
  auto answer = answerTo(next, kFailedWait);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(busMessageIs(answer->payload, "evt.room.list_report", "zelk_db", "object", kRoomsJson, next));
  EXPECT_EQ(answersByCorid()[dup], 2);
  EXPECT_TRUE(service->running());
}

TEST_F(FaultTest, LogDirectoryReplacedByAFileServiceAnswersAndLogsAgainOnceItIsBack) {
  const fs::path logDir = dir / "logs";
  const fs::path logFile = logDir / "service.log";
  ASSERT_NO_FATAL_FAILURE(connectBus());
  // A small log file, so that a few hundred lines fill it.
  ASSERT_NO_FATAL_FAILURE(launch(logFile.string(), {{"ZELK_LOG_MAX_FILE_BYTES", "65536"}}));
  ASSERT_TRUE(untilAnswered(kFailedWait));
  // Each line is written, and flushed, before the command it reports is answered.
  ASSERT_NE(readFile(logFile).find("<ZelkAd> New tavo message"), std::string::npos);

  // The directory goes away and a plain file takes its place.
  fs::rename(logDir, dir / "logs-away");
  std::ofstream(logDir) << "not a directory\n";

  // The open file lives on in the moved directory; a new one is needed only when the file is
  // full. Payloads that are no JSON are logged at debug level (their first 300 bytes) with an
  // error line, over 400 bytes each: 300 of them fill 64 KiB.
  const std::string garbage(1000, 'x');
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(bus->publish(kCmdTopic, garbage));
  const std::string uid = freshUid();
  ASSERT_TRUE(bus->publish(kCmdTopic, roomListCommand(uid)));
  auto answer = answerTo(uid, kFailedWait);
  ASSERT_TRUE(answer) << "the service stopped answering when its log could not be written";
  EXPECT_TRUE(busMessageIs(answer->payload, "evt.room.list_report", "zelk_db", "object", kRoomsJson, uid));
  EXPECT_TRUE(service->waitForOutput(Stream::Stderr, "Failed to write to log, can't make directories for new logfile: ", kFailedWait));
  EXPECT_FALSE(fs::is_directory(logDir));

  // The directory is back: the next lines reach a new log file there.
  fs::remove(logDir);
  fs::create_directory(logDir);
  const std::string after = freshUid();
  ASSERT_TRUE(bus->publish(kCmdTopic, roomListCommand(after)));
  ASSERT_TRUE(answerTo(after, kFailedWait));
  // The directory was made empty, so whatever the file holds was written after its return; the
  // line reporting the command was written before its answer.
  EXPECT_NE(readFile(logFile).find("<ZelkAd> New tavo message"), std::string::npos)
      << "log file content: " << readFile(logFile).substr(0, 2000);
  EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace zelk::testing
