// zelkora-sim: serves a site over ws://ADDRESS:PORT/ws until killed (or told "quit").
//
//   zelkora-sim --site examples/site.json [--port 0] [--address 127.0.0.1] [--verbose]
//
// Prints the port it listens on as the first line of standard output. Commands on standard
// input, one a line:
//   push JSON          send a text message to every client
//   mode NAME          change the house mode and notify the clients
//   close CODE [WHY]   close every client with that close code
//   drop               end every client's TCP connection without a close frame
//   stall on|off       stop / resume reading from clients
//   withhold on|off    stop / resume answering requests
//   delay MS           answer requests after MS milliseconds
//   requests           print the number of requests received so far
//   delaynext MS       answer the next request alone after MS milliseconds
//   storm N            send N site-changing notices as fast as possible; prints
//                      "storm N SECONDS", SECONDS the monotonic clock at the last one
//   gets               print "gets RECEIVED ANSWERED MAX-IN-FLIGHT" for "get" requests
//   quit               stop
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "simulator.hpp"

namespace {

void usage() {
  std::fprintf(stderr, "usage: zelkora-sim --site FILE [--port N] [--address ADDR] [--verbose]\n");
}

std::optional<long> number(std::string_view s) {
  long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void runCommand(zelk::sim::Simulator& sim, const std::string& line) {
  const auto space = line.find(' ');
  const std::string cmd = line.substr(0, space);
  const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
  if (cmd == "push") {
    sim.push(arg);
  } else if (cmd == "mode") {
    sim.setMode(arg);
  } else if (cmd == "close") {
    const auto sp = arg.find(' ');
    const auto code = number(arg.substr(0, sp));
    if (!code) return say("error: close needs a code");
    sim.closeAll(static_cast<int>(*code), sp == std::string::npos ? std::string() : arg.substr(sp + 1));
  } else if (cmd == "drop") {
    sim.dropAll();
  } else if (cmd == "stall") {
    sim.setStalled(arg == "on");
  } else if (cmd == "withhold") {
    sim.setWithholdAnswers(arg == "on");
  } else if (cmd == "delay") {
    const auto ms = number(arg);
    if (!ms) return say("error: delay needs milliseconds");
    sim.setAnswerDelay(std::chrono::milliseconds(*ms));
  } else if (cmd == "delaynext") {
    const auto ms = number(arg);
    if (!ms) return say("error: delaynext needs milliseconds");
    sim.delayNextAnswer(std::chrono::milliseconds(*ms));
  } else if (cmd == "storm") {
    const auto n = number(arg);
    if (!n || *n < 0) return say("error: storm needs a count");
    sim.storm(static_cast<std::size_t>(*n));
    const auto at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", at);
    say("storm " + std::to_string(*n) + " " + text);
  } else if (cmd == "gets") {
    const auto g = sim.getCounts();
    say("gets " + std::to_string(g.received) + " " + std::to_string(g.answered) + " " + std::to_string(g.maxInFlight));
  } else if (cmd == "requests") {
    say(std::to_string(sim.requests().size()));
  } else if (cmd == "quit") {
    ::kill(::getpid(), SIGTERM);
  } else if (!cmd.empty()) {
    say("error: unknown command " + cmd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string site, address = "127.0.0.1";
  long port = 0;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--site") {
      site = value();
    } else if (a == "--port") {
      auto p = number(value());
      if (!p || *p < 0 || *p > 65535) {
        usage();
        return 2;
      }
      port = *p;
    } else if (a == "--address") {
      address = value();
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      usage();
      return 2;
    }
  }
  if (site.empty()) {
    usage();
    return 2;
  }

  // The signals are taken by sigwait below, in this thread, once the server runs.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto sim = zelk::sim::Simulator::fromFile(site);
  if (!sim) {
    std::fprintf(stderr, "zelkora-sim: %s\n", sim.error().text.c_str());
    return 1;
  }
  auto bound = (*sim)->start(static_cast<std::uint16_t>(port), address);
  if (!bound) {
    std::fprintf(stderr, "zelkora-sim: %s\n", bound.error().text.c_str());
    return 1;
  }
  say(std::to_string(*bound));
  if (verbose) {
    std::fprintf(stderr, "zelkora-sim: serving %s on ws://%s:%u/ws\n", site.c_str(), address.c_str(), *bound);
    (*sim)->setObserver([](const zelk::sim::ReceivedRequest& r) {
      std::fprintf(stderr, "zelkora-sim: received %s\n", r.text.c_str());
    });
  }

  // Commands come on standard input; at its end the simulator keeps serving until a signal.
  std::thread([s = sim->get(), verbose] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (verbose) std::fprintf(stderr, "zelkora-sim: command %s\n", line.c_str());
      runCommand(*s, line);
    }
  }).detach();

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*sim)->stop();
  std::_Exit(0);  // the command thread may still be blocked reading standard input
}
