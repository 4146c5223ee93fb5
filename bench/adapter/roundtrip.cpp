// The service's answer time for a room-list command, end to end through a real broker: the
// zelktavo executable runs against the zelkora simulator serving a generated 200-room site, and a
// plain bus participant (libmosquitto, Nagle off) sends "cmd.room.get_list" commands (QoS 1) on
// its command topic. Reports answers per second, median and p99 latency with 1 and 64 commands in
// flight, beside the floors (support/adapter.hpp): responders in processes of their own built on
// one MQTT client library alone, libmosquitto (mosq-floor) and, where it is installed, Paho
// (paho-floor), each answering every command (QoS 1) with the service's own answer bytes, only
// the command's "uid" spliced in as "corid". In each round the runs of the service and of the
// floors alternate, who goes first rotating from round to round; each figure, and each ratio of
// the service to a floor in the same round, is the median over the rounds. Also reports the
// service's resident memory (VmRSS) when idle with the sample site and with a 1,000-device site
// cached.
//
// With --burst: a participant publishes a burst of room-list commands at once (broker queue limit
// lifted) to the service and, alternating, to the same floors; checks that each is answered
// exactly once and in order, and reports answers per second in the burst beside the steady
// figure at 64 in flight, and the responder's peak resident memory above its idle figure.
//
// Usage: bench_adapter_roundtrip [commands per run, default 2000] [seconds per run, default 5]
//                                [rounds, default 7]
//        bench_adapter_roundtrip --burst [commands per burst, default 30000] [rounds, default 3]
// The executables are taken from the build directory (ZELK_BUILD_DIR overrides it). With
// ZELK_BENCH_PERF set to a file name, the first round runs under `perf record -g -p PID -o FILE`
// (the service; each floor to FILE.<floor>); ZELK_BENCH_LOG_LEVEL sets the service's log level
// (default info, as in the example configuration); ZELK_BENCH_PAHO=0 leaves the Paho floor out.
#include <csignal>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "support/adapter.hpp"
#include "support/mosq_client.hpp"
#include "support/roundtrip.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelk::bench;
using zelk::testing::Process;
using zelk::testing::Stream;

using Outcome = Requester::Outcome;

// Each figure's median over the rounds.
Outcome median(const std::vector<Outcome>& rounds) {
  Outcome m;
  const auto mid = [&](auto field) {
    std::vector<double> v;
    for (const auto& o : rounds) v.push_back(o.*field);
    return medianOf(std::move(v));
  };
  m.perSecond = mid(&Outcome::perSecond);
  m.medianMs = mid(&Outcome::medianMs);
  m.p99Ms = mid(&Outcome::p99Ms);
  m.meanMs = mid(&Outcome::meanMs);
  m.maxMs = mid(&Outcome::maxMs);
  m.cpuUs = mid(&Outcome::cpuUs);
  for (const auto& o : rounds) m.answers += o.answers;
  return m;
}

void report(const std::string& who, std::size_t window, const Outcome& o) {
  std::printf("%-10s %2zu in flight: %8.0f answers/s  median %7.3f ms  p99 %7.3f ms  CPU %6.1f us/answer  (%zu answers)"
              "  mean %7.3f ms  max %7.3f ms\n",
              who.c_str(), window, o.perSecond, o.medianMs, o.p99Ms, o.cpuUs, o.answers, o.meanMs, o.maxMs);
  std::fflush(stdout);
}

// A bus participant that publishes a burst of numbered room-list commands at once (its client
// queues them all) and checks the answers by their "corid": each exactly once, in order.
class BurstRequester {
 public:
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    std::size_t answered = 0, repeated = 0, outOfOrder = 0, missing = 0;
    double seconds = 0, perSecond = 0;
    long idleKb = 0, peakKb = 0;  // the responder's VmRSS before the burst, and its peak in it
  };

  BurstRequester(const std::string& uri, const std::string& clientId, const std::string& cmdTopic,
                 const std::string& evtTopic)
      : cmdTopic_(cmdTopic) {
    client_ = std::make_unique<MosqClient>(uri, clientId,
                                           [this](std::string_view, std::string_view payload) { onAnswer(payload); });
    client_->subscribe(evtTopic, 1);  // QoS 1: the broker may not drop an answer on the way
  }
  ~BurstRequester() { client_.reset(); }  // its thread stops before the rest goes
  // Publishes `count` commands at once, then waits until all are answered or none has come for
  // `stall`. The responder's peak resident memory is taken from its VmHWM, reset just before.
  Outcome run(std::size_t count, pid_t responder, std::chrono::seconds stall) {
    {
      std::lock_guard lk(mu_);
      seen_.assign(count, 0);
      answered_ = repeated_ = outOfOrder_ = 0;
      next_ = 0;
      last_ = Clock::now();
    }
    Outcome o;
    o.idleKb = residentKb(responder);
    {
      std::ofstream clear("/proc/" + std::to_string(responder) + "/clear_refs");
      clear << "5";  // resets VmHWM to the current VmRSS
    }
    std::vector<std::string> cmds;
    cmds.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      cmds.push_back(R"({"type":"cmd.room.get_list","serv":"zelk_db","val_t":"null","val":null,)"
                     R"("tags":null,"props":null,"ver":"1","corid":"","ctime":"2026-01-01T00:00:00Z","uid":"b)" +
                     std::to_string(i) + "\"}");
    }
    const auto start = Clock::now();
    for (const auto& c : cmds) client_->publish(cmdTopic_, c, 1);
    std::unique_lock lk(mu_);
    for (;;) {
      const std::size_t before = answered_ + repeated_;
      if (cv_.wait_for(lk, stall, [&] { return answered_ == count || answered_ + repeated_ != before; })) {
        if (answered_ == count) break;
        continue;
      }
      break;  // no answer for `stall`
    }
    o.answered = answered_;
    o.repeated = repeated_;
    o.outOfOrder = outOfOrder_;
    o.missing = count - answered_;
    o.seconds = std::chrono::duration<double>(last_ - start).count();
    o.perSecond = o.seconds > 0 ? static_cast<double>(o.answered) / o.seconds : 0;
    o.peakKb = statusKb(responder, "VmHWM");
    return o;
  }

 private:
  void onAnswer(std::string_view payload) {
    const auto at = payload.find("\"corid\":\"b");
    if (at == std::string_view::npos) return;  // not an answer of the burst
    std::size_t n = 0;
    for (std::size_t i = at + 10; i < payload.size() && payload[i] >= '0' && payload[i] <= '9'; ++i) {
      n = n * 10 + static_cast<std::size_t>(payload[i] - '0');
    }
    {
      std::lock_guard lk(mu_);
      last_ = Clock::now();
      if (n >= seen_.size()) return;
      if (seen_[n]) {
        ++repeated_;
      } else {
        seen_[n] = 1;
        ++answered_;
        if (n < next_) ++outOfOrder_;
        next_ = std::max(next_, n + 1);
      }
    }
    cv_.notify_all();
  }

  std::string cmdTopic_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char> seen_;
  std::size_t answered_ = 0, repeated_ = 0, outOfOrder_ = 0, next_ = 0;
  Clock::time_point last_;
  std::unique_ptr<MosqClient> client_;  // last: its thread calls onAnswer
};

void reportBurst(const std::string& who, double steady, const BurstRequester::Outcome& o) {
  std::printf("%-10s burst: %6zu answered (%zu missing, %zu repeated, %zu out of order) in %6.1f s: %7.0f answers/s "
              "(steady at 64 in flight %7.0f/s, ratio %.2f); VmRSS idle %ld kB, peak %ld kB, +%ld kB\n",
              who.c_str(), o.answered, o.missing, o.repeated, o.outOfOrder, o.seconds, o.perSecond, steady,
              steady > 0 ? o.perSecond / steady : 0.0, o.idleKb, o.peakKb, o.peakKb - o.idleKb);
  std::fflush(stdout);
}


// The burst mode: per round a fresh service and fresh floors, one after the other; each is first
// measured steady (2,000 commands, 64 in flight), then given the burst; who goes first rotates
// from round to round.
int burstMain(const std::string& dir, const std::string& roomSite, zelk::testing::Mosquitto& broker, std::size_t count,
              int rounds) {
  const std::vector<FloorKind> floors = floorKinds();
  std::printf("floors: %s\n", floorNames(floors).c_str());
  const std::size_t sides = 1 + floors.size();  // 0: the service, then the floors
  std::vector<std::vector<double>> ratio(sides), growth(sides), rate(sides);
  bool allExact = true;
  // Each side's steady run and burst start on a broker started afresh for it, with nothing else
  // connected: a floor's burst leaves the broker holding hundreds of MB, which slowed whichever
  // burst came after it on the same broker.
  const std::string answerFile = dir + "/answer.json";
  const auto runOne = [&](std::size_t side, const std::string& name, Requester& steadyRequester, BurstRequester& burst,
                          pid_t pid) {
    const double steady = steadyRequester.run(2000, 64, 30s).perSecond;
    const auto o = burst.run(count, pid, 15s);
    reportBurst(name, steady, o);
    ratio[side].push_back(steady > 0 ? o.perSecond / steady : 0);
    growth[side].push_back(static_cast<double>(o.peakKb - o.idleKb));
    rate[side].push_back(o.perSecond);
    return o;
  };
  const auto runService = [&]() -> bool {
    if (!broker.restart()) return std::fprintf(stderr, "mosquitto did not start again\n"), false;
    ServiceUnderTest svc(dir, roomSite, broker.uri());
    if (!svc.error().empty()) return std::fprintf(stderr, "%s\n", svc.error().c_str()), false;
    Requester steady(broker.uri(), "bench-steady-service");
    steady.run(20, 1, 5s);  // warm-up
    const std::string answer = steady.firstAnswer();
    if (answer.find("\"corid\":\"") == std::string::npos) return std::fprintf(stderr, "no answer\n"), false;
    writeFile(answerFile, answer);  // what the floors answer with
    BurstRequester burst(broker.uri(), "bench-burst-service", kCmdTopic, kEvtTopic);
    const auto o = runOne(0, "service", steady, burst, svc.pid());
    const bool exact = o.answered == count && o.repeated == 0 && o.outOfOrder == 0;
    if (!exact) {
      // What the service said about it: its log lines on dropped publications.
      std::istringstream log(svc.log());
      int shown = 0;
      for (std::string line; std::getline(log, line) && shown < 6;) {
        if (line.find("ropped") != std::string::npos || line.find("queue full") != std::string::npos) {
          std::printf("  service log: %s\n", line.c_str());
          ++shown;
        }
      }
    }
    allExact = allExact && exact;
    return true;
  };
  const auto runFloor = [&](std::size_t side) -> bool {
    const FloorKind& kind = floors[side - 1];
    if (!broker.restart()) return std::fprintf(stderr, "mosquitto did not start again\n"), false;
    const auto responder = startFloor(kind, broker, answerFile);
    if (!responder) return false;
    Requester steady(broker.uri(), "bench-steady-" + kind.name, kind.cmdTopic, kind.evtTopic);
    steady.run(20, 1, 5s);  // warm-up
    BurstRequester burst(broker.uri(), "bench-burst-" + kind.name, kind.cmdTopic, kind.evtTopic);
    (void)runOne(side, kind.name, steady, burst, responder->pid());
    return true;
  };
  // The service goes first in the first round: the floors answer with the service's answer.
  for (int round = 1; round <= rounds; ++round) {
    std::printf("burst round %d of %d (%zu commands)\n", round, rounds, count);
    for (std::size_t k = 0; k < sides; ++k) {
      const std::size_t side = (k + static_cast<std::size_t>(round - 1)) % sides;
      if (!(side == 0 ? runService() : runFloor(side))) return 1;
    }
  }
  std::printf("median of %d rounds:\n", rounds);
  for (std::size_t side = 0; side < sides; ++side) {
    std::printf("%-10s burst %.0f answers/s, %.2f of its steady rate, peak VmRSS +%.0f kB\n",
                side == 0 ? "service" : floors[side - 1].name.c_str(), medianOf(rate[side]), medianOf(ratio[side]),
                medianOf(growth[side]));
  }
  std::printf("every service answer exactly once and in order: %s\n", allExact ? "yes" : "NO");
  return allExact ? 0 : 2;
}

// One responder of a round, with the requester that measures it.
struct Side {
  std::string name;
  pid_t pid = -1;
  std::unique_ptr<Process> process;  // a floor's; the service is held by the round
  std::unique_ptr<Requester> requester;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--mosq-floor") return mosqFloorMain(argc, argv);
  const bool burst = argc > 1 && std::string_view(argv[1]) == "--burst";
  if (burst) {
    --argc;
    ++argv;
  }
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : burst ? 30000 : 2000;
  const std::chrono::seconds limit(argc > 2 ? std::strtol(argv[2], nullptr, 10) : 5);
  const int rounds = burst ? (argc > 2 ? std::max(1, std::atoi(argv[2])) : 3) : argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  const std::size_t windows[] = {1, 64};

  BenchDir benchDir("zelk-bench-adapter");
  const std::string& dir = benchDir.path();
  if (dir.empty()) return 1;
  const std::string roomSite = dir + "/site-200-rooms.json";
  const std::string deviceSite = dir + "/site-1000-devices.json";
  if (!writeFile(roomSite, siteJson(10, 200, 5, 4, 3)) || !writeFile(deviceSite, siteJson(20, 200, 1000, 250, 20))) {
    std::fprintf(stderr, "cannot write the site files in %s\n", dir.c_str());
    return 1;
  }

  // No queue limit for a client that lags (mosquitto's default is 1,000 messages; the byte
  // limit is unset by default and named here to be sure): a burst is queued whole.
  zelk::testing::Mosquitto broker({.tcpNoDelay = true, .extraConfig = "max_queued_messages 0\nmax_queued_bytes 0\n"});
  if (!broker.started()) {
    std::fprintf(stderr, "mosquitto did not start\n%s", broker.log().c_str());
    return 1;
  }

  if (burst) return burstMain(dir, roomSite, broker, count, rounds);

  // Resident memory: idle with the sample site, and with the 1,000-device site cached.
  long idleKb = 0, devicesKb = 0;
  {
    ServiceUnderTest svc(dir, std::string(ZELK_BENCH_SOURCE_DIR) + "/examples/site.json", broker.uri());
    if (!svc.error().empty()) return std::fprintf(stderr, "%s\n", svc.error().c_str()), 1;
    idleKb = svc.settledResidentKb();
  }
  {
    ServiceUnderTest svc(dir, deviceSite, broker.uri());
    if (!svc.error().empty()) return std::fprintf(stderr, "%s\n", svc.error().c_str()), 1;
    devicesKb = svc.settledResidentKb();
  }

  // Rounds: a fresh service (200 rooms cached) and fresh floors, which answer with the bytes of
  // the service's own answer, all connected side by side; their runs alternate (1 in flight, then
  // 64), who goes first rotating from round to round, so that all meet the same machine load.
  const std::vector<FloorKind> floors = floorKinds();
  std::printf("floors: %s\n", floorNames(floors).c_str());
  const std::size_t sides = 1 + floors.size();  // 0: the service, then the floors
  std::vector<std::string> names{"service"};
  for (const auto& f : floors) names.push_back(f.name);
  std::vector<std::array<std::vector<Outcome>, 2>> results(sides);
  long beforeKb = 0, afterKb = 0;
  const char* perfFile = std::getenv("ZELK_BENCH_PERF");
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d of %d\n", round, rounds);
    ServiceUnderTest svc(dir, roomSite, broker.uri());
    if (!svc.error().empty()) return std::fprintf(stderr, "%s\n", svc.error().c_str()), 1;
    std::vector<Side> roundSides;
    roundSides.push_back({"service", svc.pid(), nullptr, std::make_unique<Requester>(broker.uri(), "bench-requester-service")});
    if (round == 1) beforeKb = svc.settledResidentKb();
    roundSides[0].requester->run(20, 1, 5s);  // warm-up
    const std::string answer = roundSides[0].requester->firstAnswer();
    if (answer.find("\"corid\":\"") == std::string::npos) {
      std::fprintf(stderr, "unexpected answer: %.200s\n", answer.c_str());
      return 1;
    }
    if (round == 1) {
      std::printf("room-list answer %zu bytes; %zu commands or %lld s per run\n", answer.size(), count,
                  static_cast<long long>(limit.count()));
    }
    const std::string answerFile = dir + "/answer.json";
    writeFile(answerFile, answer);
    for (const auto& kind : floors) {
      auto p = startFloor(kind, broker, answerFile);
      if (!p) return 1;
      const pid_t pid = p->pid();
      auto req = std::make_unique<Requester>(broker.uri(), "bench-requester-" + kind.name, kind.cmdTopic, kind.evtTopic);
      req->run(20, 1, 5s);  // warm-up
      if (req->firstAnswer().size() != answer.size()) {
        std::printf("(%s answer %zu bytes)\n", kind.name.c_str(), req->firstAnswer().size());
      }
      roundSides.push_back({kind.name, pid, std::move(p), std::move(req)});
    }

    // With ZELK_BENCH_PERF, the first round's runs are recorded, the service's to that file and
    // each floor's beside it (their figures then carry perf's cost).
    std::vector<std::unique_ptr<Process>> perf;
    if (round == 1 && perfFile != nullptr) {
      for (const auto& s : roundSides) {
        const std::string file = s.name == "service" ? std::string(perfFile) : std::string(perfFile) + "." + s.name;
        perf.push_back(std::make_unique<Process>(zelk::testing::ProcessOptions{
            .path = "/usr/bin/perf", .args = {"record", "-g", "-p", std::to_string(s.pid), "-o", file}}));
      }
      std::this_thread::sleep_for(1s);  // perf attaches before the load starts
    }
    for (int i = 0; i < 2; ++i) {
      for (std::size_t k = 0; k < sides; ++k) {
        const std::size_t side = (k + static_cast<std::size_t>(round - 1)) % sides;
        Side& s = roundSides[side];
        // A few untimed commands first, so that no run starts on a responder that has been
        // silent for a while: what a command meets after a silence is measured on its own
        // (bench_adapter_silence).
        s.requester->run(5, 1, 5s);
        const double cpuBefore = cpuUs(s.pid);
        Outcome o = s.requester->run(count, windows[i], limit);
        if (o.answers > 0) o.cpuUs = (cpuUs(s.pid) - cpuBefore) / static_cast<double>(o.answers);
        report(s.name, windows[i], results[side][i].emplace_back(o));
      }
    }
    for (auto& p : perf) {
      p->sendSignal(SIGINT);
      p->waitExit(30s);
    }
    if (round == 1) afterKb = residentKb(svc.pid());
  }

  std::printf("median of %d rounds:\n", rounds);
  for (int i = 0; i < 2; ++i) {
    for (std::size_t side = 0; side < sides; ++side) report(names[side], windows[i], median(results[side][i]));
    // The ratio of each round (one side over another), then the median of those.
    const auto ratios = [&](std::size_t a, std::size_t b) {
      const auto ratio = [&](auto field) {
        std::vector<double> v;
        for (std::size_t r = 0; r < results[a][i].size(); ++r) {
          const double f = results[b][i][r].*field;
          v.push_back(f > 0 ? results[a][i][r].*field / f : 0.0);
        }
        return medianOf(std::move(v));
      };
      const std::string label = names[a] + "/" + names[b];
      std::printf("%-22s %2zu in flight: answers/s %.2f  median latency %.2f  p99 latency %.2f  CPU per answer %.2f\n",
                  label.c_str(), windows[i], ratio(&Outcome::perSecond), ratio(&Outcome::medianMs),
                  ratio(&Outcome::p99Ms), ratio(&Outcome::cpuUs));
    };
    for (std::size_t f = 1; f < sides; ++f) ratios(0, f);
    for (std::size_t f = 2; f < sides; ++f) ratios(f, 1);  // the other floors over the libmosquitto one
  }
  std::fflush(stdout);
  std::printf("service VmRSS: idle (sample site) %ld kB; 1,000-device site cached %ld kB; "
              "200-room site %ld kB before the runs, %ld kB after the first round's\n",
              idleKb, devicesKb, beforeKb, afterKb);
  return 0;
}
