// The service's answer time for a room-list command, end to end through a real broker: the
// zelktavo executable runs against the zelkora simulator serving a generated 200-room site, and a
// plain Paho client sends "cmd.room.get_list" commands (QoS 1) on its command topic. Reports
// answers per second, median and p99 latency with 1 and 64 commands in flight, beside the floor:
// a responder in a process of its own built on the Paho C++ client alone (nothing of ours but
// TCP_NODELAY set on its socket, as the service sets it), which answers each command (QoS 1) with
// the service's own answer bytes, only the command's "uid" spliced in as "corid". In each round
// the service's and the floor's runs alternate; each figure, and each ratio of the service to the
// floor in the same round, is the median over the rounds. Also reports
// the service's resident memory (VmRSS) when idle with the sample site and with a 1,000-device
// site cached.
//
// With --burst: a participant publishes a burst of room-list commands at once (broker queue limit
// lifted) to the service and, alternating, to the same floor; checks that each is answered
// exactly once and in order, and reports answers per second in the burst beside the steady
// figure at 64 in flight, and the responder's peak resident memory above its idle figure.
//
// Usage: bench_adapter_roundtrip [commands per run, default 2000] [seconds per run, default 5]
//                                [rounds, default 7]
//        bench_adapter_roundtrip --burst [commands per burst, default 30000] [rounds, default 3]
// The executables are taken from the build directory (ZELK_BUILD_DIR overrides it). With
// ZELK_BENCH_PERF set to a file name, the first round runs under `perf record -g -p PID -o FILE`
// (the service; the floor to FILE.floor); ZELK_BENCH_LOG_LEVEL sets the service's log level (default
// info, as in the example configuration).
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "support/roundtrip.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::bench::Requester;
using zelk::testing::Process;
using zelk::testing::Stream;

std::string buildDir() {
  const char* d = std::getenv("ZELK_BUILD_DIR");
  return d != nullptr ? d : ZELK_BENCH_BUILD_DIR;
}

// CPU time a process has used so far, all its threads, in microseconds (the scheduler's own
// count, which a loaded machine does not blur the way it blurs wall-clock figures).
double cpuUs(pid_t pid) {
  double ns = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream f(t.path() / "schedstat");
    double onCpu = 0;
    if (f >> onCpu) ns += onCpu;
  }
  return ns / 1000;
}

// The service's log level: "info" as in the example configuration, where every command writes
// a line; ZELK_BENCH_LOG_LEVEL names another, to see what those lines cost.
std::string logLevel() {
  const char* l = std::getenv("ZELK_BENCH_LOG_LEVEL");
  return l != nullptr ? l : "info";
}

// A site document for the simulator, shaped like examples/site.json.
std::string siteJson(int areas, int rooms, int devices, int things, int shortcuts) {
  std::string s = R"({"area":[)";
  for (int i = 1; i <= areas; ++i) {
    if (i > 1) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"name":"Area )" + std::to_string(i) + R"(","type":"floor"})";
  }
  s += R"(],"room":[)";
  for (int i = 1; i <= rooms; ++i) {
    if (i > 1) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"param":{"heating":{"desired":21.5,"target":21}},"client":{"name":"Room )" +
         std::to_string(i) + R"("},"type":"livingroom","area":)" + std::to_string(1 + i % areas) +
         R"(,"outside":false})";
  }
  s += R"(],"device":[)";
  for (int i = 1; i <= devices; ++i) {
    const std::string a = std::to_string(i);
    if (i > 1) s += ',';
    s += R"({"tavo":{"adapter":"zw","address":")" + a + R"(","group":"ch_0"},"client":{"name":"Thermostat )" + a +
         R"("},"functionality":"climate","services":{"thermostat":{"addr":"/rt:dev/rn:zw/ad:1/sv:thermostat/ad:)" + a +
         R"(_0","enabled":true,"intf":["cmd.setpoint.set","evt.setpoint.report"],"props":{"sup_modes":["heat","off"],)"
         R"("sup_setpoints":["heat"]}},"sensor_temp":{"addr":"/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:)" + a +
         R"(_0","enabled":true,"intf":["cmd.sensor.get_report","evt.sensor.report"],"props":{"sup_units":["C"]}}},)"
         R"("id":)" + a + R"(,"lrn":false,"model":"zw_trv_1","param":{"wakeup":true,"wakeupInterval":3600},)"
         R"("problem":false,"room":)" + std::to_string(1 + i % rooms) + "}";
  }
  s += R"(],"thing":[)";
  for (int i = 1; i <= things; ++i) {
    if (i > 1) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"addr":")" + std::to_string(i) + R"(","name":"Module )" +
         std::to_string(i) + R"(","devices":[)" + std::to_string(1 + i % devices) +
         R"(],"props":{"manufacturer":"Acme","version":"3.2"},"room":)" + std::to_string(1 + i % rooms) + "}";
  }
  s += R"(],"house":{"learning":null,"mode":"home","time":"2026-12-14T07:30:00Z"},"shortcut":[)";
  for (int i = 1; i <= shortcuts; ++i) {
    if (i > 1) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"client":{"name":"Shortcut )" + std::to_string(i) + R"("}})";
  }
  return s + "]}";
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  return static_cast<bool>(f.flush());
}

// A field of /proc/PID/status in kB (VmRSS, VmHWM), or -1.
long statusKb(pid_t pid, std::string_view field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// VmRSS of a process in kB, or -1.
long residentKb(pid_t pid) { return statusKb(pid, "VmRSS"); }

// The simulator serving a site and the service connected to it and to the broker, with the
// site data cached.
class ServiceUnderTest {
 public:
  ServiceUnderTest(const std::string& dir, const std::string& site, const std::string& brokerUri) {
    sim_ = std::make_unique<Process>(zelk::testing::ProcessOptions{
        .path = buildDir() + "/tools/zelkora-sim/zelkora-sim", .args = {"--site", site, "--port", "0"}});
    if (!sim_->wait_for_output(Stream::Stdout, std::regex("^[0-9]+\n"), 10s)) {
      error_ = "zelkora-sim did not start: " + sim_->start_error() + sim_->output(Stream::Stderr);
      return;
    }
    const std::string simPort = sim_->output(Stream::Stdout).substr(0, sim_->output(Stream::Stdout).find('\n'));
    const std::string config = dir + "/config.json";
    writeFile(config, R"({"mqtt_server_uri":")" + brokerUri + R"(","mqtt_client_id_prefix":"zelktavo-bench",)"
                          R"("zelk_host":"127.0.0.1:)" + simPort + R"(","log_file":"","log_level":")" + logLevel() +
                          R"(","log_format":"text"})");
    svc_ = std::make_unique<Process>(
        zelk::testing::ProcessOptions{.path = buildDir() + "/zelktavo", .args = {"-c", config}});
    // The cache's last line of a refresh.
    if (!svc_->wait_for_output(Stream::Stderr, "Infrastructure updated...\"", 30s)) {
      error_ = "the service did not fill its cache: " + svc_->start_error() + svc_->output(Stream::Stderr);
    }
  }
  const std::string& error() const { return error_; }
  pid_t pid() const { return svc_->pid(); }

  // Resident memory once the service has settled after start-up.
  long settledResidentKb() const {
    std::this_thread::sleep_for(1s);
    return residentKb(pid());
  }

 private:
  std::unique_ptr<Process> sim_, svc_;
  std::string error_;
};

using Outcome = Requester::Outcome;

// Each figure's median over the rounds.
Outcome median(std::vector<Outcome> rounds) {
  Outcome m;
  const auto mid = [&](auto field) {
    std::vector<double> v;
    for (const auto& o : rounds) v.push_back(o.*field);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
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

void report(const char* who, std::size_t window, const Outcome& o) {
  std::printf("%-8s %2zu in flight: %8.0f answers/s  median %7.3f ms  p99 %7.3f ms  CPU %6.1f us/answer  (%zu answers)"
              "  mean %7.3f ms  max %7.3f ms\n",
              who, window, o.perSecond, o.medianMs, o.p99Ms, o.cpuUs, o.answers, o.meanMs, o.maxMs);
  std::fflush(stdout);
}

// The floor's own topics, so that it and the service can stay connected side by side while their
// runs alternate.
const std::string kFloorCmdTopic = "pt:j1/mt:cmd/rt:app/rn:floor/ad:1";
const std::string kFloorEvtTopic = "pt:j1/mt:evt/rt:app/rn:floor/ad:1";

// The floor, in a process of its own as the service is: the Paho C++ client alone answers every
// command on its command topic with the prepared answer, the command's "uid" put in as "corid".
// Nothing of ours runs here but the TCP_NODELAY helper the requester uses too.
int floorMain(const std::string& brokerUri, int brokerPort, const std::string& answerFile) {
  std::ifstream f(answerFile, std::ios::binary);
  const std::string answer{std::istreambuf_iterator<char>(f), {}};
  const auto corid = answer.find("\"corid\":\"");
  if (corid == std::string::npos) return 1;
  const std::string head = answer.substr(0, corid + 9);
  const std::string tail = answer.substr(answer.find('"', corid + 9));
  // The client's buffer is made deep enough for a whole burst (its default of 100 would refuse
  // answers while connected, which a plain responder does not expect); what it still refuses is
  // lost, as a plain responder would lose it.
  mqtt::async_client client(brokerUri, "bench-floor", mqtt::create_options(MQTTVERSION_DEFAULT, 1'000'000));
  mqtt::async_client* pub = &client;  // lives until the process is killed
  client.set_message_callback([pub, &head, &tail](mqtt::const_message_ptr cmd) {
    const std::string& in = cmd->get_payload_str();
    std::string_view uid;
    if (const auto at = in.find("\"uid\":\""); at != std::string::npos) {
      uid = std::string_view(in).substr(at + 7, in.find('"', at + 7) - (at + 7));
    }
    std::string out;
    out.reserve(head.size() + uid.size() + tail.size());
    out.append(head).append(uid).append(tail);
    try {
      pub->publish(kFloorEvtTopic, out.data(), out.size(), 1, false);
    } catch (const mqtt::exception&) {
    }
  });
  try {
    client.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
    if (zelk::bench::setNoDelayOnSocketsTo(brokerPort) != 1) return 1;
    client.subscribe(kFloorCmdTopic, 1)->wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

// A bus participant that publishes a burst of numbered room-list commands at once (its client
// buffers them all) and checks the answers by their "corid": each exactly once, in order.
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
      : client_(uri, clientId, mqtt::create_options(MQTTVERSION_DEFAULT, 1'000'000)), cmdTopic_(cmdTopic) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) { onAnswer(m->get_payload_str()); });
    client_.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
    client_.subscribe(evtTopic, 1)->wait();  // QoS 1: the broker may not drop an answer on the way
  }
  ~BurstRequester() {
    try {
      client_.disconnect()->wait();
    } catch (const std::exception&) {
    }
  }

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
    for (const auto& c : cmds) client_.publish(cmdTopic_, c.data(), c.size(), 1, false);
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
  void onAnswer(const std::string& payload) {
    const auto at = payload.find("\"corid\":\"b");
    if (at == std::string::npos) return;  // not an answer of the burst
    const std::size_t n = std::strtoul(payload.c_str() + at + 10, nullptr, 10);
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

  mqtt::async_client client_;
  std::string cmdTopic_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char> seen_;
  std::size_t answered_ = 0, repeated_ = 0, outOfOrder_ = 0, next_ = 0;
  Clock::time_point last_;
};

void reportBurst(const char* who, double steady, const BurstRequester::Outcome& o) {
  std::printf("%-8s burst: %6zu answered (%zu missing, %zu repeated, %zu out of order) in %6.1f s: %7.0f answers/s "
              "(steady at 64 in flight %7.0f/s, ratio %.2f); VmRSS idle %ld kB, peak %ld kB, +%ld kB\n",
              who, o.answered, o.missing, o.repeated, o.outOfOrder, o.seconds, o.perSecond, steady,
              steady > 0 ? o.perSecond / steady : 0.0, o.idleKb, o.peakKb, o.peakKb - o.idleKb);
  std::fflush(stdout);
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The burst mode: per round a fresh service and a fresh floor, one after the other; each is first
// measured steady (2,000 commands, 64 in flight), then given the burst; who goes first changes from
// round to round.
int burstMain(const std::string& dir, const std::string& roomSite, zelk::testing::Mosquitto& broker, std::size_t count,
              int rounds) {
  std::vector<double> svcRatio, floorRatio, svcGrowth, floorGrowth, svcRate, floorRate;
  bool allExact = true;
  // Each side's steady run and burst start on a broker started afresh for it, with nothing else
  // connected: the floor's burst leaves the broker holding hundreds of MB, which slowed whichever
  // burst came after it on the same broker (the service's, in every round the floor went first).
  const std::string answerFile = dir + "/answer.json";
  const auto runOne = [&](const char* name, Requester& steadyRequester, BurstRequester& burst, auto pid,
                          std::vector<double>& ratio, std::vector<double>& growth, std::vector<double>& rate) {
    const double steady = steadyRequester.run(2000, 64, 30s).perSecond;
    const auto o = burst.run(count, pid, 15s);
    reportBurst(name, steady, o);
    ratio.push_back(steady > 0 ? o.perSecond / steady : 0);
    growth.push_back(static_cast<double>(o.peakKb - o.idleKb));
    rate.push_back(o.perSecond);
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
    writeFile(answerFile, answer);  // what the floor answers with
    BurstRequester burst(broker.uri(), "bench-burst-service", zelk::bench::kCmdTopic, zelk::bench::kEvtTopic);
    const auto o = runOne("service", steady, burst, svc.pid(), svcRatio, svcGrowth, svcRate);
    allExact = allExact && o.answered == count && o.repeated == 0 && o.outOfOrder == 0;
    return true;
  };
  const auto runFloor = [&]() -> bool {
    if (!broker.restart()) return std::fprintf(stderr, "mosquitto did not start again\n"), false;
    Process responder(zelk::testing::ProcessOptions{
        .path = "/proc/self/exe", .args = {"--floor", broker.uri(), std::to_string(broker.port()), answerFile}});
    if (!responder.wait_for_output(Stream::Stdout, "ready\n", 30s)) return std::fprintf(stderr, "no floor\n"), false;
    Requester steady(broker.uri(), "bench-steady-floor", kFloorCmdTopic, kFloorEvtTopic);
    steady.run(20, 1, 5s);  // warm-up
    BurstRequester burst(broker.uri(), "bench-burst-floor", kFloorCmdTopic, kFloorEvtTopic);
    (void)runOne("floor", steady, burst, responder.pid(), floorRatio, floorGrowth, floorRate);
    return true;
  };
  // The service goes first in the first round: the floor answers with the service's answer.
  for (int round = 1; round <= rounds; ++round) {
    std::printf("burst round %d of %d (%zu commands)\n", round, rounds, count);
    const bool ok = round % 2 == 1 ? runService() && runFloor() : runFloor() && runService();
    if (!ok) return 1;
  }
  std::printf("median of %d rounds: service burst %.0f answers/s, %.2f of its steady rate, peak VmRSS +%.0f kB; "
              "floor burst %.0f answers/s, %.2f of its steady rate, peak VmRSS +%.0f kB; every service answer "
              "exactly once and in order: %s\n",
              rounds, medianOf(svcRate), medianOf(svcRatio), medianOf(svcGrowth), medianOf(floorRate),
              medianOf(floorRatio), medianOf(floorGrowth), allExact ? "yes" : "NO");
  return allExact ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--floor") return floorMain(argv[2], std::atoi(argv[3]), argv[4]);
  const bool burst = argc > 1 && std::string_view(argv[1]) == "--burst";
  if (burst) {
    --argc;
    ++argv;
  }
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : burst ? 30000 : 2000;
  const std::chrono::seconds limit(argc > 2 ? std::strtol(argv[2], nullptr, 10) : 5);
  const int rounds = burst ? (argc > 2 ? std::max(1, std::atoi(argv[2])) : 3) : argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  const std::size_t windows[] = {1, 64};

  char dirTemplate[] = "/tmp/zelk-bench-adapter.XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string dir = dirTemplate;
  struct RemoveDir {
    std::string d;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } removeDir{dir};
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

  // Rounds: a fresh service (200 rooms cached) and a fresh floor, which answers with the bytes of
  // the service's own answer, both connected side by side; their runs alternate (1 in flight, then
  // 64), who goes first changing from round to round, so that both meet the same machine load.
  std::vector<Outcome> service[2], floor[2];
  long beforeKb = 0, afterKb = 0;
  const char* perfFile = std::getenv("ZELK_BENCH_PERF");
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d of %d\n", round, rounds);
    ServiceUnderTest svc(dir, roomSite, broker.uri());
    if (!svc.error().empty()) return std::fprintf(stderr, "%s\n", svc.error().c_str()), 1;
    Requester toService(broker.uri(), "bench-requester-service");
    if (zelk::bench::setNoDelayOnSocketsTo(broker.port()) != 1) std::fprintf(stderr, "requester socket not found\n");
    if (round == 1) beforeKb = svc.settledResidentKb();
    toService.run(20, 1, 5s);  // warm-up
    const std::string answer = toService.firstAnswer();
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
    Process responder(zelk::testing::ProcessOptions{
        .path = "/proc/self/exe", .args = {"--floor", broker.uri(), std::to_string(broker.port()), answerFile}});
    if (!responder.wait_for_output(Stream::Stdout, "ready\n", 30s)) {
      std::fprintf(stderr, "floor responder could not connect: %s%s\n", responder.start_error().c_str(),
                   responder.output(Stream::Stderr).c_str());
      return 1;
    }
    Requester toFloor(broker.uri(), "bench-requester-floor", kFloorCmdTopic, kFloorEvtTopic);
    if (zelk::bench::setNoDelayOnSocketsTo(broker.port()) != 2) std::fprintf(stderr, "requester socket not found\n");
    toFloor.run(20, 1, 5s);  // warm-up
    if (toFloor.firstAnswer().size() != answer.size()) std::printf("(floor answer %zu bytes)\n", toFloor.firstAnswer().size());

    // With ZELK_BENCH_PERF, the first round's runs are recorded, the service's to that file and the
    // floor's beside it (their figures then carry perf's cost).
    std::unique_ptr<Process> perf, perfFloor;
    if (round == 1 && perfFile != nullptr) {
      const auto record = [](pid_t pid, const std::string& file) {
        return std::make_unique<Process>(zelk::testing::ProcessOptions{
            .path = "/usr/bin/perf", .args = {"record", "-g", "-p", std::to_string(pid), "-o", file}});
      };
      perf = record(svc.pid(), perfFile);
      perfFloor = record(responder.pid(), std::string(perfFile) + ".floor");
      std::this_thread::sleep_for(1s);  // perf attaches before the load starts
    }
    for (int i = 0; i < 2; ++i) {
      const auto measured = [&](Requester& req, pid_t pid) {
        // A few untimed commands first. After a second without traffic the MQTT client library's
        // receive thread pauses for 100 ms after its idle poll, and a command arriving then waits
        // out the pause: whichever side had been silent for just over a second when its run began
        // (the service in the rounds it goes first, since the floor's start takes about that long)
        // would carry up to 100 ms that has nothing to do with answering.
        req.run(5, 1, 5s);
        const double cpuBefore = cpuUs(pid);
        Outcome o = req.run(count, windows[i], limit);
        if (o.answers > 0) o.cpuUs = (cpuUs(pid) - cpuBefore) / static_cast<double>(o.answers);
        return o;
      };
      const auto runService = [&] { report("service", windows[i], service[i].emplace_back(measured(toService, svc.pid()))); };
      const auto runFloor = [&] { report("floor", windows[i], floor[i].emplace_back(measured(toFloor, responder.pid()))); };
      if (round % 2 == 1) {
        runService();
        runFloor();
      } else {
        runFloor();
        runService();
      }
    }
    for (auto* p : {perf.get(), perfFloor.get()}) {
      if (p == nullptr) continue;
      p->send_signal(SIGINT);
      p->wait_exit(30s);
    }
    if (round == 1) afterKb = residentKb(svc.pid());
  }

  std::printf("median of %d rounds:\n", rounds);
  for (int i = 0; i < 2; ++i) {
    report("service", windows[i], median(service[i]));
    report("floor", windows[i], median(floor[i]));
    // The ratio of each round (service over floor), then the median of those.
    const auto ratio = [&](auto field) {
      std::vector<double> v;
      for (std::size_t r = 0; r < service[i].size(); ++r) {
        const double f = floor[i][r].*field;
        v.push_back(f > 0 ? service[i][r].*field / f : 0.0);
      }
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("service/floor %2zu in flight: answers/s %.2f  median latency %.2f  p99 latency %.2f  CPU per answer %.2f\n",
                windows[i], ratio(&Outcome::perSecond), ratio(&Outcome::medianMs), ratio(&Outcome::p99Ms),
                ratio(&Outcome::cpuUs));
  }
  std::printf("service VmRSS: idle (sample site) %ld kB; 1,000-device site cached %ld kB; "
              "200-room site %ld kB before the runs, %ld kB after the first round's\n",
              idleKb, devicesKb, beforeKb, afterKb);
  return 0;
}
