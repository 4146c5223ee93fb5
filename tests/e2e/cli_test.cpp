// zelktavo-cli against the running bridge (real broker, simulator and service): each command's
// data, its exit statuses, and a silent service.
#include <gtest/gtest.h>

#include <regex>

#include "bridge_harness.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

class Cli : public BridgeHarness {
 protected:
  struct Run {
    std::optional<int> status;
    std::string out, err;
  };

  std::unique_ptr<Process> startCli(std::vector<std::string> args, Env env = {}) {
    auto p = std::make_unique<Process>(ProcessOptions{zelktavo_cli_path(), std::move(args), std::move(env), dir.string()});
    EXPECT_TRUE(p->started()) << p->start_error();
    return p;
  }
  static Run finish(Process& p) {
    Run r;
    r.status = p.wait_exit(kFailedWait);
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
      return read_bus_fields(r.payload).val.is_list();
    }));
  }
};

TEST_F(Cli, EachCommandPrintsTheRightData) {
  ASSERT_NO_FATAL_FAILURE(startBridge());
  const std::string cfg = (dir / "config.json").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each a regular expression one output line must match
  };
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
  };
  // All commands run at once, each waiting for its own answer: a command-line run takes a second
  // or more under ThreadSanitizer, which waits at every exit while threads are still running.
  std::vector<std::unique_ptr<Process>> runs;
  for (const auto& c : cases) {
    std::vector<std::string> args{"-c", cfg, "--timeout", "30"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    runs.push_back(startCli(args));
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
  EXPECT_EQ(sim->house_mode(), "away");
}

TEST_F(Cli, WatchPrintsEventsUntilInterrupted) {
  ASSERT_NO_FATAL_FAILURE(startBridge());
  Process watch(ProcessOptions{zelktavo_cli_path(), {"--broker", broker->uri(), "watch"}, {}, dir.string()});
  ASSERT_TRUE(watch.started());
  // Subscribed once a command of ours shows up as an answer on its screen.
  ASSERT_TRUE(untilAnswered(kFailedWait, [&](const BusClient::Received&, const std::string& uid) {
    return watch.wait_for_output(Stream::Stdout, "evt.room.list_report zelk_db", 200ms) && !uid.empty();
  }));
  sim->set_mode("vacation");
  EXPECT_TRUE(watch.wait_for_output(Stream::Stdout, "evt.mode.report zelk_mode \"vacation\"", kFailedWait));
  watch.send_signal(SIGINT);
  EXPECT_EQ(watch.wait_exit(kFailedWait), 0);
}

TEST_F(Cli, NoAnswerOrBadCommandLine) {
  startPeers();
  // Broker up, no service: status 1 within the time-out, one line on standard error.
  auto silent = cli({"--broker", broker->uri(), "--timeout", "0.3", "rooms"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_TRUE(silent.out.empty());
  EXPECT_EQ(silent.err, "zelktavo-cli: no answer within 0.3 s (is zelktavo running and connected to " + broker->uri() + "?)\n");
  // The broker from the environment, unreachable: status 1.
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
}

}  // namespace
}  // namespace zelk::testing
