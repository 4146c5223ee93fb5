// Commands after silence: what a room-list command costs when it comes after the responder's
// connection has been quiet for a while, the way commands come in use (an MQTT client library
// may idle differently once nothing has come for a second). The real service (zelktavo against
// the simulator serving a generated 200-room site) and, in the same run, the floors of the
// round-trip benchmark (support/adapter.hpp: libmosquitto alone, and Paho alone where it is
// installed) each get the same commands: first 40, each sent after a seeded random silence of
// 1.0-1.2 s, then 60 after 1.05-2.5 s. A silence is counted from the responder's previous answer
// to the next command. The responders run side by side, each on its own connections and topics,
// but never with two commands out at once: a command that falls due while another responder's
// is unanswered waits for that answer, and its silence is then longer than drawn (the report
// counts those). Reports, per phase and responder, the median and maximum latency, and the
// service's over each floor's.
//
// Usage: bench_adapter_silence [commands after 1.0-1.2 s, default 40] [then after 1.05-2.5 s,
//                               default 60] [seed, default 1]
// The silences alone take about 44 s and 106 s with the default counts; smaller counts shorten
// the run. ZELK_BENCH_LOG_LEVEL sets the service's log level (default info);
// ZELK_BENCH_PAHO=0 leaves the Paho floor out.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "support/adapter.hpp"
#include "support/roundtrip.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelk::bench;
using Clock = std::chrono::steady_clock;

struct Phase {
  const char* name;
  std::size_t count;
  double minS, maxS;
};

// One responder's timeline: its requester, the command it sends next and when it last answered.
struct Track {
  std::string name;
  std::unique_ptr<Process> process;  // a floor's
  std::unique_ptr<Requester> requester;
  std::size_t next = 0;
  Clock::time_point lastAnswer;
  // Per phase: latencies (ms) of the answered commands, silences (s) actually kept, commands
  // without an answer, and commands sent more than 5 ms after their silence had run out.
  std::vector<std::vector<double>> latencies, silences;
  std::vector<std::size_t> lost, late;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double maxOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
double minOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--mosq-floor") return mosqFloorMain(argc, argv);
  const std::vector<Phase> phases{
      {"after 1.0-1.2 s", argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40, 1.0, 1.2},
      {"after 1.05-2.5 s", argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 60, 1.05, 2.5},
  };
  const unsigned long seed = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;

  // The silences, the same for every responder.
  std::mt19937_64 rng(seed);
  std::vector<double> silence;
  std::vector<std::size_t> phaseOf;
  double total = 0;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    std::uniform_real_distribution<double> d(phases[p].minS, phases[p].maxS);
    for (std::size_t i = 0; i < phases[p].count; ++i) {
      silence.push_back(d(rng));
      phaseOf.push_back(p);
      total += silence.back();
    }
  }

  BenchDir benchDir("zelk-bench-silence");
  const std::string& dir = benchDir.path();
  const std::string roomSite = dir + "/site-200-rooms.json";
  if (dir.empty() || !writeFile(roomSite, siteJson(10, 200, 5, 4, 3))) {
    std::fprintf(stderr, "cannot write the site file\n");
    return 1;
  }
  zelk::testing::Mosquitto broker({.tcpNoDelay = true});
  if (!broker.started()) {
    std::fprintf(stderr, "mosquitto did not start\n%s", broker.log().c_str());
    return 1;
  }
  ServiceUnderTest svc(dir, roomSite, broker.uri());
  if (!svc.error().empty()) return std::fprintf(stderr, "%s\n", svc.error().c_str()), 1;

  std::vector<Track> tracks;
  tracks.push_back({.name = "service",
                    .requester = std::make_unique<Requester>(broker.uri(), "bench-silence-service")});
  tracks[0].requester->run(20, 1, 5s);  // warm-up
  const std::string answer = tracks[0].requester->firstAnswer();
  if (answer.find("\"corid\":\"") == std::string::npos) {
    std::fprintf(stderr, "unexpected answer: %.200s\n", answer.c_str());
    return 1;
  }
  const std::string answerFile = dir + "/answer.json";
  writeFile(answerFile, answer);
  const std::vector<FloorKind> floors = floorKinds();
  for (const auto& kind : floors) {
    auto p = startFloor(kind, broker, answerFile);
    if (!p) return 1;
    auto req = std::make_unique<Requester>(broker.uri(), "bench-silence-" + kind.name, kind.cmdTopic, kind.evtTopic);
    req->run(20, 1, 5s);  // warm-up
    tracks.push_back({.name = kind.name, .process = std::move(p), .requester = std::move(req)});
  }
  std::printf("floors: %s\nroom-list answer %zu bytes; %zu + %zu commands per responder, seed %lu; "
              "%.0f s of silences per responder, the responders side by side\n",
              floorNames(floors).c_str(), answer.size(), phases[0].count, phases[1].count, seed, total);
  std::fflush(stdout);

  // Each timeline starts with an untimed command, the responders' a third of a second apart, so
  // that their commands seldom fall due at once.
  const auto start = Clock::now();
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    Track& t = tracks[k];
    std::this_thread::sleep_until(start + std::chrono::milliseconds(370 * k));
    t.requester->once();
    t.lastAnswer = t.requester->lastAnswerAt();
    t.latencies.resize(phases.size());
    t.silences.resize(phases.size());
    t.lost.assign(phases.size(), 0);
    t.late.assign(phases.size(), 0);
  }

  // One command at a time: the timeline whose silence runs out first sends next.
  std::size_t done = 0;
  const std::size_t all = silence.size() * tracks.size();
  for (;;) {
    Track* due = nullptr;
    Clock::time_point dueAt;
    for (auto& t : tracks) {
      if (t.next >= silence.size()) continue;
      const auto at = t.lastAnswer + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(silence[t.next]));
      if (due == nullptr || at < dueAt) due = &t, dueAt = at;
    }
    if (due == nullptr) break;
    std::this_thread::sleep_until(dueAt);
    const std::size_t p = phaseOf[due->next];
    const auto sentAt = Clock::now();
    due->silences[p].push_back(std::chrono::duration<double>(sentAt - due->lastAnswer).count());
    if (sentAt - dueAt > 5ms) ++due->late[p];
    const std::optional<double> ms = due->requester->once();
    if (ms) {
      due->latencies[p].push_back(*ms);
      due->lastAnswer = due->requester->lastAnswerAt();
    } else {
      ++due->lost[p];
      due->lastAnswer = Clock::now();
    }
    ++due->next;
    if (++done % 50 == 0) {
      std::printf("  %zu of %zu commands, %.0f s\n", done, all, std::chrono::duration<double>(Clock::now() - start).count());
      std::fflush(stdout);
    }
  }

  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (phases[p].count == 0) continue;
    std::printf("commands %s (%zu each):\n", phases[p].name, phases[p].count);
    for (const auto& t : tracks) {
      const auto& l = t.latencies[p];
      std::printf("  %-10s median %7.3f ms  p90 %7.3f ms  max %7.3f ms  (%zu answered, %zu lost; silences %.3f-%.3f s, "
                  "%zu longer than drawn)\n",
                  t.name.c_str(), percentile(l, 0.5), percentile(l, 0.9), maxOf(l), l.size(), t.lost[p],
                  minOf(t.silences[p]), maxOf(t.silences[p]), t.late[p]);
    }
    for (std::size_t k = 1; k < tracks.size(); ++k) {
      const auto& s = tracks[0].latencies[p];
      const auto& f = tracks[k].latencies[p];
      const double fm = percentile(f, 0.5), fx = maxOf(f);
      std::printf("  service/%-10s median latency %.2f  max latency %.2f\n", tracks[k].name.c_str(),
                  fm > 0 ? percentile(s, 0.5) / fm : 0.0, fx > 0 ? maxOf(s) / fx : 0.0);
    }
  }
  std::fflush(stdout);
  return 0;
}
