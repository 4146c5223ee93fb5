// Shared by the adapter benchmarks that run the real service: the zelktavo executable against the
// zelkora simulator serving a generated site, connected to a real broker; and the floors it is
// measured against, each a responder in a process of its own that answers every command on its
// own command topic with the bytes of the service's own answer, only the command's "uid" put in
// as "corid":
//   mosq-floor  libmosquitto alone (its blocking loop on the main thread, Nagle off through
//               MOSQ_OPT_TCP_NODELAY), answering inside the message callback; in the benchmark's
//               own executable (`--mosq-floor`);
//   paho-floor  the Paho C++ client alone (zelk_paho_floor), built only where Paho is installed.
#pragma once

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "support/mosq_client.hpp"
#include "support/roundtrip.hpp"

namespace zelk::bench {

using namespace std::chrono_literals;
using zelk::testing::Process;
using zelk::testing::Stream;

inline std::string buildDir() {
  const char* d = std::getenv("ZELK_BUILD_DIR");
  return d != nullptr ? d : ZELK_BENCH_BUILD_DIR;
}

// CPU time a process has used so far, all its threads, in microseconds (the scheduler's own
// count, which a loaded machine does not blur the way it blurs wall-clock figures).
inline double cpuUs(pid_t pid) {
  double ns = 0;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(taskDir, ec)) {
    std::ifstream f(t.path() / "schedstat");
    double onCpu = 0;
    if (f >> onCpu) ns += onCpu;
  }
  return ns / 1000;
}

// The service's log level: "info" as in the example configuration, where every command writes
// a line; ZELK_BENCH_LOG_LEVEL names another, to see what those lines cost.
inline std::string logLevel() {
  const char* l = std::getenv("ZELK_BENCH_LOG_LEVEL");
  return l != nullptr ? l : "info";
}

// A site document for the simulator, shaped like examples/site.json.
inline std::string siteJson(int areas, int rooms, int devices, int things, int shortcuts) {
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

inline bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  return static_cast<bool>(f.flush());
}

// A field of /proc/PID/status in kB (VmRSS, VmHWM), or -1.
inline long statusKb(pid_t pid, std::string_view field) {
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
inline long residentKb(pid_t pid) { return statusKb(pid, "VmRSS"); }

inline double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// A temporary directory, removed with everything in it when the object goes away.
class BenchDir {
 public:
  explicit BenchDir(const char* prefix) {
    std::string t = std::string("/tmp/") + prefix + ".XXXXXX";
    if (mkdtemp(t.data()) != nullptr) path_ = t;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The simulator serving a site and the service connected to it and to the broker, with the
// site data cached.
class ServiceUnderTest {
 public:
  ServiceUnderTest(const std::string& dir, const std::string& site, const std::string& brokerUri) {
    sim_ = std::make_unique<Process>(zelk::testing::ProcessOptions{
        .path = buildDir() + "/tools/zelkora-sim/zelkora-sim", .args = {"--site", site, "--port", "0"}});
    if (!sim_->waitForOutput(Stream::Stdout, std::regex("^[0-9]+\n"), 10s)) {
      error_ = "zelkora-sim did not start: " + sim_->startError() + sim_->output(Stream::Stderr);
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
    if (!svc_->waitForOutput(Stream::Stderr, "Infrastructure updated...\"", 30s)) {
      error_ = "the service did not fill its cache: " + svc_->startError() + svc_->output(Stream::Stderr);
    }
  }
  const std::string& error() const { return error_; }
  pid_t pid() const { return svc_->pid(); }
  // What the service has logged so far.
  std::string log() const { return svc_ ? svc_->output(Stream::Stderr) : std::string(); }

  // Resident memory once the service has settled after start-up.
  long settledResidentKb() const {
    std::this_thread::sleep_for(1s);
    return residentKb(pid());
  }

 private:
  std::unique_ptr<Process> sim_, svc_;
  std::string error_;
};

// A floor: what runs it and the topics it answers on (its own, so that it and the service can
// stay connected side by side while their runs alternate).
struct FloorKind {
  std::string name;
  std::string path;
  bool selfFloor = false;  // the benchmark's own executable with --mosq-floor
  std::string cmdTopic, evtTopic;
};

// The floors this build has: the libmosquitto one always, the Paho one when it was built (and
// ZELK_BENCH_PAHO is not 0).
inline std::vector<FloorKind> floorKinds() {
  std::vector<FloorKind> kinds;
  kinds.push_back({"mosq-floor", "/proc/self/exe", true, "pt:j1/mt:cmd/rt:app/rn:floor/ad:1",
                   "pt:j1/mt:evt/rt:app/rn:floor/ad:1"});
  const std::string paho = ZELK_BENCH_PAHO_FLOOR;
  const char* want = std::getenv("ZELK_BENCH_PAHO");
  std::error_code ec;
  if (!paho.empty() && std::filesystem::exists(paho, ec) && (want == nullptr || std::string_view(want) != "0")) {
    kinds.push_back({"paho-floor", paho, false, "pt:j1/mt:cmd/rt:app/rn:floor/ad:2", "pt:j1/mt:evt/rt:app/rn:floor/ad:2"});
  }
  return kinds;
}

inline std::string floorNames(const std::vector<FloorKind>& kinds) {
  std::string s;
  for (const auto& k : kinds) s += (s.empty() ? "" : ", ") + k.name;
  if (std::string(ZELK_BENCH_PAHO_FLOOR).empty()) s += " (no paho-floor: Paho was not found when this was built)";
  return s;
}

// Starts a floor that answers with the bytes in answerFile; null (and a message on stderr) when
// it did not come up.
inline std::unique_ptr<Process> startFloor(const FloorKind& kind, const zelk::testing::Mosquitto& broker,
                                           const std::string& answerFile) {
  std::vector<std::string> args;
  if (kind.selfFloor) args.push_back("--mosq-floor");
  args.insert(args.end(), {broker.uri(), std::to_string(broker.port()), answerFile, kind.cmdTopic, kind.evtTopic});
  auto p = std::make_unique<Process>(zelk::testing::ProcessOptions{.path = kind.path, .args = args});
  if (!p->waitForOutput(Stream::Stdout, "ready\n", 30s)) {
    std::fprintf(stderr, "%s could not connect: %s%s\n", kind.name.c_str(), p->startError().c_str(),
                 p->output(Stream::Stderr).c_str());
    return nullptr;
  }
  return p;
}

// The libmosquitto floor's process: `--mosq-floor URI PORT ANSWER-FILE COMMAND-TOPIC ANSWER-TOPIC`.
// The library alone, on its blocking loop in this thread: Nagle off, no cap on answers in flight
// (as the Paho floor), each command answered (QoS 1) inside the message callback. Prints
// "ready" once subscribed; runs until it is killed.
struct MosqFloor {
  std::string cmdTopic, evtTopic, head, tail;
};

inline int mosqFloorMain(int argc, char** argv) {
  if (argc != 7) return 2;
  static MosqFloor floor;  // lives until the process is killed
  floor.cmdTopic = argv[5];
  floor.evtTopic = argv[6];
  std::ifstream f(argv[4], std::ios::binary);
  const std::string answer{std::istreambuf_iterator<char>(f), {}};
  const auto corid = answer.find("\"corid\":\"");
  if (corid == std::string::npos) return 1;
  floor.head = answer.substr(0, corid + 9);
  floor.tail = answer.substr(answer.find('"', corid + 9));

  mosquittoLibInit();
  mosquitto* m = mosquitto_new("bench-mosq-floor", true, &floor);
  if (m == nullptr) return 1;
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_max_inflight_messages_set(m, 0);
  mosquitto_connect_callback_set(m, [](mosquitto* c, void* obj, int rc) {
    if (rc == 0) mosquitto_subscribe(c, nullptr, static_cast<MosqFloor*>(obj)->cmdTopic.c_str(), 1);
  });
  mosquitto_subscribe_callback_set(m, [](mosquitto*, void*, int, int, const int*) {
    std::printf("ready\n");
    std::fflush(stdout);
  });
  mosquitto_message_callback_set(m, [](mosquitto* c, void* obj, const mosquitto_message* cmd) {
    const auto* fl = static_cast<const MosqFloor*>(obj);
    const std::string_view in(static_cast<const char*>(cmd->payload), static_cast<std::size_t>(cmd->payloadlen));
    std::string_view uid;
    if (const auto at = in.find("\"uid\":\""); at != std::string_view::npos) {
      uid = in.substr(at + 7, in.find('"', at + 7) - (at + 7));
    }
    std::string out;
    out.reserve(fl->head.size() + uid.size() + fl->tail.size());
    out.append(fl->head).append(uid).append(fl->tail);
    mosquitto_publish(c, nullptr, fl->evtTopic.c_str(), static_cast<int>(out.size()), out.data(), 1, false);
  });
  const BrokerAddress a = brokerAddress(argv[2]);
  if (mosquitto_connect(m, a.host.c_str(), a.port, 60) != MOSQ_ERR_SUCCESS) return 1;
  const int rc = mosquitto_loop_forever(m, -1, 1);  // reconnects by itself; returns on a fatal error
  std::fprintf(stderr, "mosq-floor: %s\n", mosquitto_strerror(rc));
  return 1;
}

}  // namespace zelk::bench
