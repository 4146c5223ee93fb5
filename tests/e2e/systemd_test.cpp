// The service under a service manager, as the manager sees it: the notifications on its socket
// (ready once the site data is cached, a status line on every reconnection, watchdog pings,
// stopping), and SIGHUP reopening a log file that an outside rotation moved away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "bridge_harness.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"

namespace zelk::testing {
namespace notify_test {

using namespace std::chrono_literals;

// The manager's end of the notification socket: every datagram the service sends, in order.
class NotifySocket {
 public:
  explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path_.string();
    if (fd_ < 0 || p.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
    bound_ = true;
    reader_ = std::jthread([this](std::stop_token st) { read(st); });
  }
  ~NotifySocket() {
    reader_ = {};
    if (fd_ >= 0) ::close(fd_);
  }

  bool bound() const { return bound_; }
  std::string path() const { return path_.string(); }

  struct Received {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Received> received() const {
    std::lock_guard lk(mu_);
    return got_;
  }
  // Waits until a datagram holds `text` as one of its lines; gives its index.
  std::optional<std::size_t> waitForLine(std::string_view prefix, std::chrono::milliseconds limit,
                                           std::size_t from = 0) {
    std::unique_lock lk(mu_);
    std::optional<std::size_t> found;
    cv_.wait_for(lk, limit, [&] {
      for (std::size_t i = from; i < got_.size(); ++i) {
        if (hasLine(got_[i].text, prefix)) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t countLines(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& r : got_) n += hasLine(r.text, prefix) ? 1 : 0;
    return n;
  }
  // Waits until at least n datagrams hold a line starting with prefix.
  bool waitForCount(std::string_view prefix, std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      std::size_t c = 0;
      for (const auto& r : got_) c += hasLine(r.text, prefix) ? 1 : 0;
      return c >= n;
    });
  }

  static bool hasLine(std::string_view text, std::string_view prefix) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
      const std::size_t end = std::min(text.find('\n', pos), text.size());
      if (text.substr(pos, end - pos).starts_with(prefix)) return true;
      pos = end + 1;
    }
    return false;
  }

 private:
  void read(std::stop_token st) {
    char buf[4096];
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;  // the stop token is looked at between waits
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      {
        std::lock_guard lk(mu_);
        got_.push_back({std::string(buf, static_cast<std::size_t>(n)), std::chrono::steady_clock::now()});
      }
      cv_.notify_all();
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
  std::jthread reader_;
};

class UnderServiceManager : public BridgeHarness {
 protected:
  void SetUp() override {
    startPeers();
    notify_ = std::make_unique<NotifySocket>(dir / "notify");
    ASSERT_TRUE(notify_->bound()) << "cannot bind " << notify_->path();
  }
  void TearDown() override {
    BridgeHarness::TearDown();
    notify_.reset();
  }

  Env managerEnv(Env env = {}) {
    env["NOTIFY_SOCKET"] = notify_->path();
    return env;
  }

  std::unique_ptr<NotifySocket> notify_;
};

// Ready only once the site data is cached; watchdog pings at half the time-out while the loop
// runs; a status line for each lost and each new connection of either side; stopping on SIGTERM.
TEST_F(UnderServiceManager, ReadyAfterTheFirstSiteDataStatusOnReconnectionWatchdogAndStopping) {
  connectBus();
  // The first site fetch goes unanswered: both connections are up, the cache is empty.
  sim->setWithholdAnswers(true);
  launch(managerEnv({{"WATCHDOG_USEC", "200000"},
                     {"ZELK_HUB_REQUEST_TIMEOUT_MS", "300"},
                     {"ZELK_HUB_REFRESH_RETRY_PAUSE_MS", "100"},
                     {"ZELK_HUB_RECONNECT_PAUSE_MS", "1000"},
                     {"ZELK_MQTT_MAX_RECONNECT_WAIT_MS", "1000"}}));
  ASSERT_TRUE(notify_->waitForLine("STATUS=Connected; waiting for the first site data", kFailedWait));
  ASSERT_TRUE(sim->waitForRequests(1, kFailedWait));
  EXPECT_EQ(notify_->countLines("READY=1"), 0u) << "ready before the site data is cached";

  // Pings come from the loop at half of WATCHDOG_USEC (100 ms): never more often.
  ASSERT_TRUE(notify_->waitForCount("WATCHDOG=1", 5, kFailedWait));
  {
    std::vector<std::chrono::steady_clock::time_point> pings;
    for (const auto& r : notify_->received()) {
      if (NotifySocket::hasLine(r.text, "WATCHDOG=1")) pings.push_back(r.at);
    }
    const auto span = pings.back() - pings.front();
    EXPECT_GE(span / static_cast<int>(pings.size() - 1), 80ms) << "pings more often than half the time-out";
  }

  const auto beforeRelease = notify_->received().size();
  sim->setWithholdAnswers(false);
  const auto ready = notify_->waitForLine("READY=1", kFailedWait);
  ASSERT_TRUE(ready);
  EXPECT_GE(*ready, beforeRelease);
  EXPECT_EQ(notify_->countLines("READY=1"), 1u);
  EXPECT_TRUE(NotifySocket::hasLine(notify_->received()[*ready].text,
                                    "STATUS=Running: connected to the MQTT broker (connection 1) and to zelkora (connection 1)"));
  // Ready means answering from the cache.
  EXPECT_TRUE(untilAnswered(kFailedWait, [](const BusClient::Received& r, const std::string&) {
    return readBusFields(r.payload).val.isList();
  }));

  // The core service goes away and comes back: one line for the loss, one for the new connection.
  sim->closeAll(1001, "going away");
  const auto lost = notify_->waitForLine("STATUS=Connection to zelkora at " + sim->host() + " lost; reconnecting",
                                          kFailedWait, *ready);
  ASSERT_TRUE(lost);
  ASSERT_TRUE(notify_->waitForLine("STATUS=Running: connected to the MQTT broker (connection 1) and to zelkora (connection 2)",
                                    kFailedWait, *lost));

  // The broker goes away and comes back.
  broker->stop();
  const auto busLost = notify_->waitForLine("STATUS=Connection to the MQTT broker lost; reconnecting", kFailedWait, *lost);
  ASSERT_TRUE(busLost);
  ASSERT_TRUE(broker->start());
  ASSERT_TRUE(notify_->waitForLine("STATUS=Running: connected to the MQTT broker (connection 2) and to zelkora (connection 2)",
                                    kFailedWait, *busLost));
  EXPECT_EQ(notify_->countLines("READY=1"), 1u) << "ready is told once";

  service->sendSignal(SIGTERM);
  EXPECT_EQ(service->waitExit(kFailedWait), 0);
  EXPECT_TRUE(notify_->waitForLine("STOPPING=1", kFailedWait));
  // Nothing from the loop after the process has ended, and no ping ever came before the manager
  // asked for them: only the expected kinds of lines were sent.
  for (const auto& r : notify_->received()) {
    EXPECT_TRUE(r.text.starts_with("READY=1") || r.text.starts_with("STATUS=") || r.text == "WATCHDOG=1" ||
                r.text == "STOPPING=1")
        << r.text;
  }
}

// Without a watchdog time-out from the manager no ping is sent; without a manager nothing is.
TEST_F(UnderServiceManager, NoPingsWithoutAWatchdogAndNothingWithoutAManager) {
  connectBus();
  launch(managerEnv());
  ASSERT_TRUE(notify_->waitForLine("READY=1", kFailedWait));
  service->sendSignal(SIGTERM);
  EXPECT_EQ(service->waitExit(kFailedWait), 0);
  EXPECT_TRUE(notify_->waitForLine("STOPPING=1", kFailedWait));
  EXPECT_EQ(notify_->countLines("WATCHDOG=1"), 0u);

  const auto sent = notify_->received().size();
  launch({{"WATCHDOG_USEC", "200000"}});  // no NOTIFY_SOCKET
  ASSERT_TRUE(untilAnswered(kFailedWait));
  service->sendSignal(SIGTERM);
  EXPECT_EQ(service->waitExit(kFailedWait), 0);
  EXPECT_EQ(notify_->received().size(), sent);
  EXPECT_EQ(service->countOutput(Stream::Stderr, "Ready: both connections are up"), 0u);
}

// The pings come from the loop itself: while its work hangs (here on a log line that standard
// error has no room for), none is sent, so the manager restarts a service whose loop hangs.
TEST_F(UnderServiceManager, NoWatchdogPingWhileTheLoopHangs) {
  connectBus();
  const auto cfg = dir / "config.json";
  std::ofstream(cfg) << R"({"mqtt_server_uri":")" << broker->uri() << R"(","mqtt_client_id_prefix":"zelktavo-hang-)"
                     << freshUid() << R"(","zelk_host":")" << sim->host() << R"(","log_level":"debug"})";
  Process child(ProcessOptions{zelktavoPath(), {"-c", cfg.string()}, managerEnv({{"WATCHDOG_USEC", "200000"}})});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(notify_->waitForLine("READY=1", kFailedWait));
  ASSERT_TRUE(notify_->waitForCount("WATCHDOG=1", 3, kFailedWait));

  ASSERT_TRUE(child.block(Stream::Stderr));
  const auto hangFrom = std::chrono::steady_clock::now();
  // The command's debug line waits for room, and with it the loop.
  ASSERT_TRUE(bus->publish(kCmdTopic, roomListCommand(freshUid("stuck"))));
  // How long the hang lasts (not a wait for an event): then the stop frees the loop.
  constexpr auto kHang = 1500ms;
  std::this_thread::sleep_for(kHang);
  const auto hangTo = std::chrono::steady_clock::now();
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.waitExit(kFailedWait), 0);

  // Pings every 100 ms while the loop runs; the longest pause within the hang is most of it.
  std::vector<std::chrono::steady_clock::time_point> marks{hangFrom};
  for (const auto& r : notify_->received()) {
    if (r.text == "WATCHDOG=1" && r.at > hangFrom && r.at < hangTo) marks.push_back(r.at);
  }
  marks.push_back(hangTo);
  std::chrono::steady_clock::duration longest{};
  for (std::size_t i = 1; i < marks.size(); ++i) longest = std::max(longest, marks[i] - marks[i - 1]);
  EXPECT_GE(longest, 800ms) << (marks.size() - 2) << " pings while the loop hung";
}

// Standard error as the journal's stream: every line carries its priority and no colours, so
// that journalctl -p err finds the errors. Named by another stream's numbers, it is not the
// journal, and the lines keep their colours.
TEST_F(UnderServiceManager, JournalLinesCarryTheirPriorityAndNoColours) {
  connectBus();
  const auto cfg = dir / "config.json";
  // A core service that is not there gives error lines besides the info and debug ones.
  std::ofstream(cfg) << R"({"mqtt_server_uri":")" << broker->uri() << R"(","mqtt_client_id_prefix":"zelktavo-journal-)"
                     << freshUid() << R"(","zelk_host":"127.0.0.1:1","log_level":"debug","log_format":"text"})";
  const Env env{{"ZELK_HUB_DIAL_RETRY_PAUSE_MS", "50"}};
  {
    Process child(ProcessOptions{zelktavoPath(), {"-c", cfg.string()}, env, "", false, /*stderrAsJournal=*/true});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitForOutput(
        Stream::Stderr,
        [](std::string_view out) {
          return out.find("\n<3>ERRO[") != std::string::npos && out.find("\n<7>DEBU[") != std::string::npos;
        },
        kFailedWait));
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.waitExit(kFailedWait), 0);
    const std::string out = child.output(Stream::Stderr);
    EXPECT_TRUE(out.starts_with("<6>INFO[")) << out.substr(0, 200);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with("<3>ERRO[") || line.starts_with("<4>WARN[") || line.starts_with("<6>INFO[") ||
                  line.starts_with("<7>DEBU[") ||
                  line.starts_with("<6>time=") || line.starts_with("<3>time="))
          << line;
    }
  }
  {
    Process child(ProcessOptions{zelktavoPath(), {"-c", cfg.string()}, {{"JOURNAL_STREAM", "1:1"}}});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitForOutput(Stream::Stderr, "\x1b[31mERRO\x1b[0m[", kFailedWait));
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.waitExit(kFailedWait), 0);
    const std::string out = child.output(Stream::Stderr);
    EXPECT_TRUE(out.starts_with("\x1b[36mINFO\x1b[0m[")) << out.substr(0, 200);
    EXPECT_EQ(out.find("<6>"), std::string::npos);
  }
}

class LogReopen : public BridgeHarness {
 protected:
  void SetUp() override { startPeers(); }

  static std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  }
};

// As logrotate does it: the file is renamed, then SIGHUP. The service writes one line into a new
// file of the configured name and goes on there; the moved file gets nothing more.
TEST_F(LogReopen, SighupAfterARenameWritesOnInANewFileAndKeepsTheService) {
  connectBus();
  const auto log = dir / "zelktavo.log";
  const auto moved = dir / "zelktavo.log.1";
  launch({}, "debug", log.string());
  ASSERT_TRUE(untilAnswered(kFailedWait));
  // Each line is written, and flushed, before the command it reports is answered.
  ASSERT_NE(readFile(log).find("<ZelkAd> New tavo message"), std::string::npos);

  std::filesystem::rename(log, moved);
  service->sendSignal(SIGHUP);
  // The signal is handled on the service's own time, and a file announces nothing: read again
  // until the line is there.
  ASSERT_TRUE(eventually([&] { return readFile(log).find("Log file reopened (SIGHUP)") != std::string::npos; }));
  const std::string movedBefore = readFile(moved);
  EXPECT_EQ(count(movedBefore, "Log file reopened"), 0u);

  // Still running, and logging into the new file only.
  ASSERT_TRUE(untilAnswered(kFailedWait));
  // Each line is written, and flushed, before the command it reports is answered.
  ASSERT_NE(readFile(log).find("<ZelkAd> New tavo message"), std::string::npos);
  EXPECT_EQ(readFile(moved), movedBefore);
  EXPECT_EQ(count(readFile(log), "Log file reopened (SIGHUP)"), 1u);
  EXPECT_TRUE(readFile(log).starts_with("\x1b[36mINFO\x1b[0m[")) << "the log file's format is unchanged";
  EXPECT_TRUE(service->running());

  // A second rotation works the same way.
  std::filesystem::rename(log, dir / "zelktavo.log.2");
  service->sendSignal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return readFile(log).find("Log file reopened (SIGHUP)") != std::string::npos; }));
  service->sendSignal(SIGTERM);
  EXPECT_EQ(service->waitExit(kFailedWait), 0);
  EXPECT_EQ(count(readFile(log), "Stopped"), 1u);
}

// With the log on standard error SIGHUP has nothing to reopen: it says so and changes nothing.
TEST_F(LogReopen, SighupWithoutALogFileSaysSoAndKeepsTheService) {
  connectBus();
  launch({});
  ASSERT_TRUE(untilAnswered(kFailedWait));
  service->sendSignal(SIGHUP);
  ASSERT_TRUE(service->waitForOutput(Stream::Stderr, "SIGHUP: no log file to reopen", kFailedWait));
  ASSERT_TRUE(untilAnswered(kFailedWait));
  EXPECT_TRUE(service->running());
}

}  // namespace notify_test
}  // namespace zelk::testing
