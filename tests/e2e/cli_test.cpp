// zelktavo-cli against the running bridge (real broker, simulator and service): each command's
// data, its exit statuses, and a silent service; the bound of --timeout against brokers that
// never answer, Ctrl-C at every stage, watch's output while nobody reads it, and control
// characters from the bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>

#include "bridge_harness.hpp"
#include "fixtures/ports.hpp"

namespace zelk::testing {
namespace cli_e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a run may take beyond its --timeout (starting the process on a loaded machine), and
// whether resident memory says anything: the address sanitizer keeps up to 256 MB of freed
// memory in quarantine, so there watch's bound shows only in the count of what it dropped.
#if defined(ZELK_SANITIZED)
constexpr bool kSanitized = true;
constexpr auto kStartSlack = 6s;
constexpr bool kCheckMemory = false;
#else
constexpr bool kSanitized = false;
constexpr auto kStartSlack = 2s;
const bool kCheckMemory = !underEmulator();  // an emulator's memory is counted with the program's
#endif

// A TCP peer on a free loopback port standing for a broker that goes quiet: it takes
// connections and never answers (Silent), or answers the CONNECT with a CONNACK and nothing
// after it (NoSuback). It records the MQTT packet types it was sent.
class FakeBroker {
 public:
  enum class Mode { Silent, NoSuback };
  static constexpr int kConnect = 1, kSubscribe = 8;

  explicit FakeBroker(Mode mode)
      : mode_(mode), peer_(LoopbackPeer::Mode::Serve, [this](int fd, std::string& in) { take(fd, in); }) {}

  int port() const { return peer_.port(); }
  std::string uri() const { return peer_.uri(); }
  // Waits until a packet of the type has come in.
  bool waitFor(int type, std::chrono::milliseconds limit = kFailedWait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return seen_.contains(type); });
  }

 private:
  // On the peer's thread: every whole packet that has come, answered as the mode says.
  void take(int fd, std::string& in) {
    while (auto type = takePacket(in)) {
      if (*type == kConnect && mode_ == Mode::NoSuback) (void)!::write(fd, "\x20\x02\x00\x00", 4);
      {
        std::lock_guard lk(mu_);
        seen_.insert(*type);
      }
      cv_.notify_all();
    }
  }
  // The type of the first whole packet in `in`, which is then taken off it.
  static std::optional<int> takePacket(std::string& in) {
    std::size_t length = 0, i = 1;
    for (int shift = 0;; shift += 7, ++i) {
      if (i >= in.size() || shift > 21) return std::nullopt;
      const auto b = static_cast<unsigned char>(in[i]);
      length |= static_cast<std::size_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    if (in.size() < i + 1 + length) return std::nullopt;
    const int type = static_cast<unsigned char>(in[0]) >> 4;
    in.erase(0, i + 1 + length);
    return type;
  }

  Mode mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> seen_;
  LoopbackPeer peer_;  // last: its thread stops before the rest goes
};

// How often the broker's log says a client of the tool subscribed to the event topic.
std::size_t toolSubscriptions(std::string_view log) {
  std::size_t n = 0;
  std::istringstream lines{std::string(log)};
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" zelktavo-cli-") != std::string::npos && line.find(kEvtTopic) != std::string::npos) ++n;
  }
  return n;
}
// Waits until the broker has logged n subscriptions of the tool's clients to the event topic.
bool waitForToolSubscriptions(Mosquitto& broker, std::size_t n) {
  return broker.waitForLog([n](std::string_view log) { return toolSubscriptions(log) >= n; }, kFailedWait);
}

// An event as the bridge would publish it.
std::string eventPayload(std::string_view type, std::string_view serv, std::string_view valJson) {
  return R"({"type":")" + std::string(type) + R"(","serv":")" + std::string(serv) + R"(","val_t":"string","val":)" +
         std::string(valJson) + R"(,"props":null,"tags":null,"ver":"1","corid":"","ctime":"2026-12-15T06:00:00+00:00","uid":")" +
         freshUid("e") + "\"}";
}

class Cli : public BridgeHarness {
 protected:
  struct Run {
    std::optional<int> status;
    std::string out, err;
  };

  std::unique_ptr<Process> startCli(std::vector<std::string> args, Env env = {}) {
    auto p = std::make_unique<Process>(ProcessOptions{zelktavoCliPath(), std::move(args), std::move(env), dir.string()});
    EXPECT_TRUE(p->started()) << p->startError();
    return p;
  }
  static Run finish(Process& p) {
    Run r;
    r.status = p.waitExit(kFailedWait);
    r.out = p.output(Stream::Stdout);
    r.err = p.output(Stream::Stderr);
    return r;
  }
  Run cli(std::vector<std::string> args, Env env = {}) { return finish(*startCli(std::move(args), std::move(env))); }

  // The bridge is up with the sample site in its cache.
  void startBridge() {
    startPeers();
    connectBus();
    launch({});
    ASSERT_TRUE(untilAnswered(kFailedWait, [](const BusClient::Received& r, const std::string&) {
      return readBusFields(r.payload).val.isList();
    }));
  }
};

TEST_F(Cli, EachCommandPrintsTheRightData) {
  ASSERT_NO_FATAL_FAILURE(startBridge());
  const std::string cfg = (dir / "config.json").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each a regular expression one output line must match
    Env env = {};
    bool brokerGiven = false;  // the case names its broker itself; else -c with the service's file
  };
  const std::string port = std::to_string(broker->port());
  const std::vector<Case> cases{
      {{"rooms"}, {"^ID +NAME +AREA +TYPE$", "^1 +Living room +1 +livingroom$", "^5 +Terrace +- +terrace$"}},
      {{"areas"}, {"^ID +NAME +TYPE$", "^1 +Ground & <floor> +floor$", "^2 +Garden +outside$"}},
      {{"things"}, {"^ID +NAME +ROOM$", "^1 +Dimmer module +1$", "^4 +Door sensor +1$"}},
      {{"devices"}, {"^ID +NAME +ROOM +TYPE$", "^12 +Ceiling light +1 +lighting$"}},
      {{"shortcuts"}, {"^ID +NAME$", "^1 +Good night$", "^2 +Leaving <home>$"}},
      {{"--json", "areas"}, {"^\\[$", R"(^    "name": "Garden",$)"}},
      {{"--raw", "shortcuts"}, {R"(^\{"type":"evt.shortcut.list_report","serv":"zelk_shortcut",.*"corid":"[0-9a-f-]{36}")"}},
      {{"health"}, {R"(^  "version": ".+",$)", R"(^    "rooms": 2,$)", R"(^    "connected": true,$)"}},
      {{"mode", "away"}, {"^away$"}},
      {{"shortcut", "2"}, {"^2$"}},
      {{"send", "cmd.room.get_list", "zelk_db"}, {R"(^    "type": "livingroom",$)"}},
      // -c is taken before the environment's broker.
      {{"areas"}, {"^2 +Garden +outside$"}, {{"ZELKTAVO_BROKER", "tcp://127.0.0.1:1"}}},
      // The broker as the mosquitto tools take it.
      {{"-h", "127.0.0.1", "-p", port, "shortcuts"}, {"^1 +Good night$"}, {}, true},
      // Nothing named: ./config.json in the working directory.
      {{"things"}, {"^1 +Dimmer module +1$"}, {}, true},
  };
  // All commands run at once, each waiting for its own answer: a command-line run takes a second
  // or more under ThreadSanitizer.
  std::vector<std::unique_ptr<Process>> runs;
  for (const auto& c : cases) {
    std::vector<std::string> args{"--timeout", "30"};
    if (!c.brokerGiven) args.insert(args.end(), {"-c", cfg});
    args.insert(args.end(), c.args.begin(), c.args.end());
    runs.push_back(startCli(args, c.env));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto r = finish(*runs[i]);
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : "") + "\n" + r.out + r.err);
    EXPECT_EQ(r.status, 0);
    for (const auto& line : c.lines) {
      EXPECT_TRUE(std::regex_search(r.out, std::regex(line, std::regex::multiline))) << line;
    }
  }
  // The mode really changed in the core service.
  EXPECT_EQ(sim->houseMode(), "away");
}

TEST_F(Cli, WatchPrintsEventsUntilInterrupted) {
  ASSERT_NO_FATAL_FAILURE(startBridge());
  Process watch(ProcessOptions{zelktavoCliPath(), {"--broker", broker->uri(), "watch"}, {}, dir.string()});
  ASSERT_TRUE(watch.started());
  // Subscribed once a command of ours shows up as an answer on its screen.
  ASSERT_TRUE(untilAnswered(kFailedWait, [&](const BusClient::Received&, const std::string& uid) {
    return watch.waitForOutput(Stream::Stdout, "evt.room.list_report zelk_db", 200ms) && !uid.empty();
  }));
  sim->setMode("vacation");
  EXPECT_TRUE(watch.waitForOutput(Stream::Stdout, "evt.mode.report zelk_mode \"vacation\"", kFailedWait));
  watch.sendSignal(SIGINT);
  EXPECT_EQ(watch.waitExit(kFailedWait), 0);
}

TEST_F(Cli, NoAnswerOrBadCommandLine) {
  startPeers();
  // Broker up, no service: status 1 within the time-out, one line on standard error.
  // 0.3 s natively; under emulation the CLI takes longer than that only to connect.
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", 0.3 * zelk::testing::timeFactor());
  auto silent = cli({"--broker", broker->uri(), "--timeout", limit, "rooms"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_TRUE(silent.out.empty());
  EXPECT_EQ(silent.err, std::string("zelktavo-cli: no answer within ") + limit +
                            " s (is zelktavo running and connected to " + broker->uri() + "?)\n");
  // The broker from the environment, unreachable: status 1. It is taken before ./config.json.
  std::ofstream(dir / "config.json") << R"({"mqtt_server_uri":")" << broker->uri() << R"("})";
  auto down = cli({"--timeout", "1", "health"}, {{"ZELKTAVO_BROKER", "tcp://127.0.0.1:1"}});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(down.err.starts_with("zelktavo-cli: cannot reach the broker at tcp://127.0.0.1:1")) << down.err;

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"bogus"}, {"rooms", "extra"}, {"shortcut"}, {"send", "cmd.x"}, {"--timeout", "soon", "rooms"},
           {"--frobnicate", "rooms"}, {"--broker"}, {"-c", (dir / "missing.json").string(), "rooms"}}) {
    auto r = cli(bad);
    EXPECT_EQ(r.status, 2) << (bad.empty() ? "(none)" : bad.front());
    EXPECT_TRUE(r.err.starts_with("zelktavo-cli: ")) << r.err;
  }

  // Mistakes that once were sent, or waited on, end at once with status 2 and say what is wrong.
  const std::string fifo = (dir / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string wsConfig = (dir / "ws.json").string();
  std::ofstream(wsConfig) << R"({"mqtt_server_uri":"ws://127.0.0.1:9001"})";
  const std::string fifoCaConfig = (dir / "fifo-ca.json").string();
  std::ofstream(fifoCaConfig) << R"({"mqtt_server_uri":"ssl://127.0.0.1:8883","mqtt_ca_file":")" << fifo << R"("})";
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the first line on standard error
  };
  const std::vector<Case> cases{
      {{"--broker", broker->uri(), "shortcut", "abc"},
       "zelktavo-cli: shortcut needs a shortcut number (see zelktavo-cli shortcuts), not \"abc\""},
      {{"-h", "127.0.0.1", "-p", "0", "rooms"}, "zelktavo-cli: option -p needs a port number from 1 to 65535, not \"0\""},
      {{"-c", dir.string(), "rooms"}, "zelktavo-cli: cannot read " + dir.string() + ": Is a directory"},
      {{"-c", fifo, "rooms"}, "zelktavo-cli: cannot read " + fifo + ": not a regular file"},
      {{"-c", wsConfig, "rooms"},
       "zelktavo-cli: " + wsConfig + ": mqtt_server_uri \"ws://127.0.0.1:9001\": asks for MQTT over websocket, which is "
       "not offered: use the broker's MQTT port with tcp://, mqtt://, ssl:// or mqtts://"},
      {{"-c", fifoCaConfig, "rooms"}, "zelktavo-cli: " + fifoCaConfig + ": mqtt_ca_file \"" + fifo + "\": a FIFO, not a regular file"},
      {{"--broker", "ws://u:secret@127.0.0.1:9001", "rooms"},
       "zelktavo-cli: --broker \"ws://u:****@127.0.0.1:9001\": asks for MQTT over websocket, which is not offered: use the "
       "broker's MQTT port with tcp://, mqtt://, ssl:// or mqtts://"},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto r = cli(c.args);
    EXPECT_LT(Clock::now() - start, 5s) << c.line;
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.line);
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // -h alone is still the help, on standard output.
  auto help = cli({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: zelktavo-cli")) << help.out;
  auto version = cli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(zelktavo-cli \d+\.\d+\.\d+ \(libmosquitto .*\)\n)"))) << version.out;
}

// --timeout bounds the whole run against a broker that never answers the connection and one that
// never acknowledges the subscription, for a command and for watch; the line says which stage.
TEST_F(Cli, TimeoutHoldsAgainstBrokersThatNeverAnswer) {
  struct Case {
    FakeBroker::Mode mode;
    int lastPacket;    // what the peer was sent last before the time-out
    std::string why;   // the end of the line
  };
  const Case cases[] = {
      {FakeBroker::Mode::Silent, FakeBroker::kConnect, "did not accept the connection"},
      {FakeBroker::Mode::NoSuback, FakeBroker::kSubscribe, "did not acknowledge the subscription"},
  };
  for (const auto& c : cases) {
    for (const std::string command : {"rooms", "watch"}) {
      SCOPED_TRACE(c.why + " " + command);
      FakeBroker peer(c.mode);
      ASSERT_GT(peer.port(), 0);
      const auto start = Clock::now();
      auto r = cli({"-h", "127.0.0.1", "-p", std::to_string(peer.port()), "--timeout", "0.5", command});
      const auto took = Clock::now() - start;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "zelktavo-cli: no answer within 0.5 s: the broker at " + peer.uri() + " " + c.why + "\n");
      EXPECT_TRUE(peer.waitFor(c.lastPacket, 0ms));
      EXPECT_GE(took, 500ms);
      // Without the bound such runs took 6 s and 25 s.
      EXPECT_LT(took, 500ms + kStartSlack);
    }
  }
}

// Ctrl-C ends a command at once whatever it is waiting for: the connection, the subscription's
// acknowledgement, or the answer.
TEST_F(Cli, CtrlCEndsEveryStageAtOnce) {
  startPeers({.extraConfig = "log_type subscribe"});
  FakeBroker silent(FakeBroker::Mode::Silent);
  FakeBroker noSuback(FakeBroker::Mode::NoSuback);
  struct Case {
    std::string stage;
    std::string uri;
    std::function<bool()> reached;
  };
  const std::vector<Case> cases{
      {"connecting", silent.uri(), [&] { return silent.waitFor(FakeBroker::kConnect); }},
      {"subscribing", noSuback.uri(), [&] { return noSuback.waitFor(FakeBroker::kSubscribe); }},
      {"waiting for the answer", broker->uri(), [&] { return waitForToolSubscriptions(*broker, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    auto p = startCli({"--broker", c.uri, "--timeout", "60", "health"});
    ASSERT_TRUE(c.reached());
    const auto start = Clock::now();
    p->sendSignal(SIGINT);
    EXPECT_EQ(p->waitExit(kFailedWait), 130);
    EXPECT_LT(Clock::now() - start, kStartSlack);
  }
}

// watch makes lines as events come and holds at most a bounded number of bytes of them while
// its output is not read: 64 MiB of events into a pipe nobody reads leave it well below that,
// and once the pipe is read again it says on standard error how many events it dropped there.
TEST_F(Cli, WatchStaysBoundedWhileUnread) {
  startPeers({.extraConfig = "log_type all"});
  BusClient publisher(broker->uri(), "h-publisher-" + freshUid());
  ASSERT_TRUE(publisher.connect());
  const std::string fifo = (dir / "watch.out").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading first, so that the tool's open for writing does not wait; never read here.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The shell runs the tool (through the emulator of a cross build) with its output on the FIFO.
  std::vector<std::string> args{"-c", R"(out="$1"; shift; exec "$@" watch > "$out")", "sh", fifo};
  for (auto& word : targetCommand(zelktavoCliPath())) args.push_back(word);
  args.insert(args.end(), {"--broker", broker->uri()});
  Process watch(ProcessOptions{"/bin/sh", args, {}, dir.string()});
  ASSERT_TRUE(watch.started());
  ASSERT_TRUE(waitForToolSubscriptions(*broker, 1)) << broker->log();
  const long before = statusKib(watch.pid(), "VmHWM").value_or(0);

  // 64 MiB of events; sanitized builds escape each byte many times more slowly, so they get 10
  // MiB, which is still past the bound.
  constexpr int kEvents = kSanitized ? 40 : 256;
  std::vector<std::string> payloads;
  for (int i = 0; i < kEvents; ++i) {
    payloads.push_back(eventPayload("evt.room.list_report", "zelk_db", "\"" + std::string(256 * 1024, 'a' + i % 26) + "\""));
  }
  ASSERT_TRUE(publisher.publishAll(kEvtTopic, payloads));
  // Every event has reached the tool once the broker has its acknowledgement of each.
  const auto acknowledged = [](std::string_view log) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("Received PUBACK from zelktavo-cli-", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // The tool takes them as fast as it escapes them: the wait fails only when none comes for a while.
  for (std::size_t seen = acknowledged(broker->log()); seen < static_cast<std::size_t>(kEvents);) {
    ASSERT_TRUE(broker->waitForLog([&](std::string_view log) { return acknowledged(log) > seen; }, kFailedWait))
        << seen << " of " << kEvents << " taken";
    seen = acknowledged(broker->log());
  }
  const long after = statusKib(watch.pid(), "VmHWM").value_or(0);
  EXPECT_GT(before, 0);
  // The buffer's bound is 8 MiB of lines; the events were 64 MiB.
  if (kCheckMemory) {
    EXPECT_LT(after - before, 24 * 1024) << "peak " << before << " KiB before, " << after << " KiB after";
  }

  // Read again: what was kept comes out, and where the gap is, the count of what was dropped.
  std::size_t read = 0;
  const std::regex dropped(R"(zelktavo-cli: (\d+) events dropped here: the output was not read as fast as they came\n)");
  const auto deadline = Clock::now() + kFailedWait;
  while (!watch.waitForOutput(Stream::Stderr, dropped, 0ms) && Clock::now() < deadline) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) read += static_cast<std::size_t>(n);
  }
  std::smatch m;
  const std::string err = watch.output(Stream::Stderr);
  ASSERT_TRUE(std::regex_search(err, m, dropped)) << err;
  const int count = std::stoi(m[1]);
  EXPECT_GT(count, 0);
  EXPECT_LT(count, kEvents);
  EXPECT_GT(read, 0u);
  watch.sendSignal(SIGINT);
  EXPECT_EQ(watch.waitExit(kFailedWait), 0);
  ::close(reader);
}

// A value from the bus with terminal controls in it (ESC, BEL, CR, CSI) is printed escaped, by a
// command and by watch.
TEST_F(Cli, ControlCharactersFromTheBusAreEscaped) {
  startPeers({.extraConfig = "log_type subscribe"});
  BusClient publisher(broker->uri(), "h-publisher-" + freshUid());
  ASSERT_TRUE(publisher.connect());
  auto mode = startCli({"--broker", broker->uri(), "--timeout", "60", "mode"});
  auto watch = startCli({"--broker", broker->uri(), "watch"});
  ASSERT_TRUE(waitForToolSubscriptions(*broker, 2)) << broker->log();
  ASSERT_TRUE(publisher.publish(kEvtTopic, eventPayload("evt.mode.report", "zelk_mode", R"("\u001b]0;owned\u0007\r\u009b2J")")));
  const auto r = finish(*mode);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\\u001b]0;owned\\u0007\\u000d\\u009b2J\n");
  ASSERT_TRUE(watch->waitForOutput(Stream::Stdout, "evt.mode.report zelk_mode", kFailedWait));
  watch->sendSignal(SIGINT);
  EXPECT_EQ(watch->waitExit(kFailedWait), 0);
  const std::string line = watch->output(Stream::Stdout);
  EXPECT_EQ(line.find_first_of("\x1b\x07\r"), std::string::npos) << line;
  EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
}

}  // namespace cli_e2e
}  // namespace zelk::testing
