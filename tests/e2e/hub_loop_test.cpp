// The hub client's one event loop as the running service shows it: a command that waits for the
// core service holds up none that the cache answers; every kind of lost connection is followed
// by a pause; a site fetch that got no answer is tried again; and the service's threads stay
// few, whatever the traffic and however often the connection is made again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "bridge_harness.hpp"

namespace zelk::testing::hub_loop {
namespace {

using namespace std::chrono_literals;
using sim::Simulator;

constexpr const char* kConnected = "<ZelkClient> WS Client is connected<nil>";
constexpr const char* kRefreshed = "<InfraClient> Shortcuts: 2";

std::map<std::string, std::string> timings(std::chrono::milliseconds dialRetry = 100ms,
                                           std::chrono::milliseconds requestTimeout = 5000ms) {
  return {{"ZELK_HUB_RECONNECT_PAUSE_MS", "200"},
          {"ZELK_HUB_DIAL_RETRY_PAUSE_MS", std::to_string(dialRetry.count())},
          {"ZELK_HUB_REQUEST_TIMEOUT_MS", std::to_string(requestTimeout.count())},
          {"ZELK_HUB_HANDSHAKE_LIMIT_MS", "5000"}};
}

// The names of the process's threads, one per entry.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

class HubLoop : public BridgeHarness {
 public:
  void bringUp(const Env& env) {
    ASSERT_NO_FATAL_FAILURE(startPeers());
    ASSERT_NO_FATAL_FAILURE(connectBus());
    ASSERT_NO_FATAL_FAILURE(launch(env));
    ASSERT_TRUE(service->waitForOutput(Stream::Stderr, kRefreshed, kFailedWait)) << "no first refresh";
    ASSERT_TRUE(untilRooms(kRoomsJson, kFailedWait)) << "the rooms were never answered";
  }
};

// Shortcut lists wait for a core service that withholds its answers; room lists sent meanwhile
// are answered from the cache at once, every one of them before any shortcut list.
TEST_F(HubLoop, RoomListsAreAnsweredWhileShortcutListsWaitForTheCoreService) {
  // The shortcut lists' time-out is long enough for the room lists to be answered first also
  // under the sanitizers on a loaded machine.
  ASSERT_NO_FATAL_FAILURE(bringUp(timings(100ms, 8000ms)));
  sim->setWithholdAnswers(true);
  bus->clear();
  const std::size_t before = sim->requests().size();
  std::vector<std::string> shortcutUids;
  for (int i = 0; i < 5; ++i) {
    shortcutUids.push_back(freshUid("sc"));
    ASSERT_TRUE(bus->publish(kCmdTopic, shortcutListCommand(shortcutUids.back())));
  }
  ASSERT_TRUE(sim->waitForRequests(before + 5, kFailedWait)) << "the shortcut lists' requests did not all go out";
  // Forty room lists in one burst, while all five shortcut lists wait.
  std::vector<std::string> roomUids, commands;
  for (int i = 0; i < 40; ++i) {
    roomUids.push_back(freshUid("room"));
    commands.push_back(roomListCommand(roomUids.back()));
  }
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(bus->publishAll(kCmdTopic, commands));
  std::vector<std::chrono::microseconds> latency;
  for (const auto& uid : roomUids) {
    auto answer = answerTo(uid, kFailedWait);
    ASSERT_TRUE(answer) << "no answer to room list " << uid;
    latency.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent));
    EXPECT_TRUE(busMessageIs(answer->payload, "evt.room.list_report", "zelk_db", "object", kRoomsJson, uid));
  }
  // Every room list came while the shortcut lists were still waiting.
  for (const auto& r : bus->received()) {
    const auto corid = readBusFields(r.payload).corid;
    EXPECT_TRUE(std::find(shortcutUids.begin(), shortcutUids.end(), corid) == shortcutUids.end())
        << "a shortcut list was answered before the room lists: " << corid;
  }
  RecordProperty("room_lists_last_answer_us", static_cast<int>(latency.back().count()));
  std::printf("40 room lists while shortcut lists wait: the last answered %lld us after the burst was sent\n",
              static_cast<long long>(latency.back().count()));
  // Then each shortcut list is answered, empty, after its request's time-out.
  for (const auto& uid : shortcutUids) {
    auto answer = answerTo(uid, kFailedWait);
    ASSERT_TRUE(answer) << "no answer to shortcut list " << uid;
    EXPECT_TRUE(busMessageIs(answer->payload, "evt.shortcut.list_report", "zelk_shortcut", "object", "[]", uid));
  }
}

// A core service that ends every connection as soon as it is made, with a close code that is
// not one of the "reconnect" codes or with a TCP reset, is dialled once per pause, never in a
// tight loop; once it serves again the service connects and refreshes.
class LossPause : public HubLoop, public ::testing::WithParamInterface<int> {};

TEST_P(LossPause, AConnectionEndedAtOnceIsMadeAgainOnlyAfterAPause) {
  constexpr auto kPause = 300ms;
  ASSERT_NO_FATAL_FAILURE(bringUp(timings(kPause)));
  const int end = GetParam();
  sim->setEndOnUpgrade(end);
  const std::size_t before = sim->server().accepted();
  if (end > 0) {
    sim->closeAll(end, "ended");
  } else {
    sim->dropAll();
  }
  ASSERT_TRUE(sim->server().waitForAccepted(before + 1, kFailedWait));
  const auto first = std::chrono::steady_clock::now();
  // Four more connections, each ended at once: each came after a pause, so they span at least
  // four pauses (a machine under load makes them later, never sooner); one pause is left as room
  // for this thread noticing the first one late.
  ASSERT_TRUE(sim->server().waitForAccepted(before + 5, kFailedWait));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 3 * kPause);
  const std::string ended = end > 0 ? "<ZelkClient> Process CRASHED with error: websocket: close " + std::to_string(end)
                                    : "<ZelkClient> Process CRASHED with error: ";
  EXPECT_TRUE(service->waitForOutput(Stream::Stderr, ended, kFailedWait));

  sim->setEndOnUpgrade(0);
  ASSERT_TRUE(sim->setComponent("room", "[]"));
  EXPECT_TRUE(untilRooms("[]", kFailedWait)) << "no refresh on a connection that stayed";
  EXPECT_TRUE(service->running());
}

INSTANTIATE_TEST_SUITE_P(Ends, LossPause, ::testing::Values(1011, 1012, -1), [](const auto& info) {
  return info.param > 0 ? "Close" + std::to_string(info.param) : std::string("TcpReset");
});

// The first site answer comes after the request's time limit: the fetch failed, the cache is
// empty, and the fetch is made again after the refresh retry pause on the same connection, not
// only after a notice or a reconnection.
TEST_F(HubLoop, AFirstSiteFetchThatTimedOutIsMadeAgainOnTheSameConnection) {
  ASSERT_NO_FATAL_FAILURE(startPeers());
  ASSERT_NO_FATAL_FAILURE(connectBus());
  sim->delayNextAnswer(1500ms);
  auto env = timings(100ms, 500ms);
  env["ZELK_HUB_RECONNECT_PAUSE_MS"] = "600000";
  env["ZELK_HUB_REFRESH_RETRY_PAUSE_MS"] = "300";
  ASSERT_NO_FATAL_FAILURE(launch(env));
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "<ZelkClient> Site data refresh failed, cache kept: Timeout", kFailedWait));
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, kRefreshed, kFailedWait)) << "the fetch was not made again";
  EXPECT_TRUE(untilRooms(kRoomsJson, kFailedWait));
  EXPECT_EQ(service->countOutput(Stream::Stderr, kConnected), 1u);
}

// Threads: both sides share one loop thread, under a storm of change notices with a thousand bus
// commands in flight, and after twenty reconnections; nothing grows a thread per event, request
// or fault, and the bus adds none of its own.
TEST_F(HubLoop, TheServiceKeepsItsThreadsUnderAStormAndAcrossReconnections) {
  if (underEmulator()) GTEST_SKIP() << "the emulator's own threads are counted with the service's";
  ASSERT_NO_FATAL_FAILURE(bringUp(timings()));
  const auto idle = threadNames(service->pid());
  // The loop, and the name resolver's thread the networking library keeps beside it; beside
  // them only the main thread, the signal watcher and the event forwarder.
  EXPECT_EQ(std::count(idle.begin(), idle.end(), "zelk-loop"), 1) << "loop threads";
  EXPECT_LE(std::count(idle.begin(), idle.end(), "zelk-dns"), 1) << "resolver threads";
#if defined(ZELK_SANITIZED_THREAD)
  constexpr std::size_t kOwnThreads = 6;  // ThreadSanitizer keeps a thread of its own
#else
  constexpr std::size_t kOwnThreads = 5;
#endif
  EXPECT_LE(idle.size(), kOwnThreads);
  std::string names;
  for (const auto& n : idle) names += n + " ";
  RecordProperty("threads_idle", names);
  std::printf("threads when idle (%zu): %s\n", idle.size(), names.c_str());

  std::vector<std::string> commands;
  for (int i = 0; i < 1000; ++i) commands.push_back(roomListCommand("storm-" + std::to_string(i)));
  bus->clear();
  std::size_t most = 0;
  std::jthread storm([&] { sim->storm(200); });
  ASSERT_TRUE(bus->publishAll(kCmdTopic, commands));
  const auto deadline = std::chrono::steady_clock::now() + kFailedWait;
  std::size_t answered = 0;
  while (answered < commands.size() && std::chrono::steady_clock::now() < deadline) {
    most = std::max(most, threadNames(service->pid()).size());
    auto r = bus->waitFor([](const BusClient::Received& m) { return readBusFields(m.payload).corid.starts_with("storm-"); },
                           kFailedWait);
    if (!r) break;
    ++answered;
  }
  storm.join();
  EXPECT_EQ(answered, commands.size());
  EXPECT_LE(most, idle.size()) << "threads grew under the storm";

  for (std::size_t k = 2; k <= 21; ++k) {
    // The service may log its connection before the simulator has counted it: closed only once
    // the simulator holds it.
    ASSERT_TRUE(sim->server().waitForClients(1, kFailedWait));
    sim->closeAll(1001, "restart");
    ASSERT_TRUE(service->waitForCount(Stream::Stderr, kConnected, k, kFailedWait)) << "reconnection " << k - 1;
  }
  ASSERT_TRUE(untilRooms(kRoomsJson, kFailedWait));
  const auto after = threadNames(service->pid());
  EXPECT_EQ(after.size(), idle.size()) << "threads after twenty reconnections";
  EXPECT_EQ(std::count(after.begin(), after.end(), "zelk-loop"), 1);
  EXPECT_LE(std::count(after.begin(), after.end(), "zelk-dns"), 1);
}

}  // namespace
}  // namespace zelk::testing::hub_loop
