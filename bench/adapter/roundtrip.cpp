// The service's answer time for a room-list command, end to end through a real broker: the
// zelktavo executable runs against the zelkora simulator serving a generated 200-room site, and a
// plain Paho client sends "cmd.room.get_list" commands (QoS 1) on its command topic. Reports
// answers per second, median and p99 latency with 1 and 64 commands in flight, beside an echo
// responder on the same broker, built on MqttTransport (TCP_NODELAY, QoS 1 like the service) and
// run in a process of its own like the service, that answers each command with a prepared
// payload of the size of the service's answer: the floor that the broker and the client library
// set. Also reports the service's resident memory
// (VmRSS) when idle with the sample site and with a 1,000-device site cached.
//
// Usage: bench_adapter_roundtrip [commands per run, default 2000] [seconds per run, default 5]
//                                [rounds, default 3: figures are each figure's median]
// The executables are taken from the build directory (ZELK_BUILD_DIR overrides it).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "busclient/mqtt_transport.hpp"
#include "common/log/log.hpp"
#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "support/roundtrip.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelk::busclient;
using zelk::bench::Requester;
using zelk::testing::Process;
using zelk::testing::Stream;

std::string buildDir() {
  const char* d = std::getenv("ZELK_BUILD_DIR");
  return d != nullptr ? d : ZELK_BENCH_BUILD_DIR;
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

// VmRSS of a process in kB, or -1.
long residentKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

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
                          R"("zelk_host":"127.0.0.1:)" + simPort + R"(","log_file":"","log_level":"info","log_format":"text"})");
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
  for (const auto& o : rounds) m.answers += o.answers;
  return m;
}

void report(const char* who, std::size_t window, const Outcome& o) {
  std::printf("%-8s %2zu in flight: %8.0f answers/s  median %7.3f ms  p99 %7.3f ms  (%zu answers)\n", who, window,
              o.perSecond, o.medianMs, o.p99Ms, o.answers);
  std::fflush(stdout);
}

// The echo responder, in a process of its own as the service is: answers every command on the
// command topic with the prepared value in a new "evt.room.list_report" message.
int echoMain(const std::string& brokerUri, const std::string& valueFile) {
  std::ifstream f(valueFile, std::ios::binary);
  const RawJson value{std::string(std::istreambuf_iterator<char>(f), {})};
  const Address evt = *NewAddressFromString(zelk::bench::kEvtTopic);
  auto responder = NewMqttTransport(brokerUri, "bench-echo", "", "", true, 1, 1);
  MqttTransport* pub = responder.get();  // lives until the process is killed
  responder->SetMessageHandler([&, pub](const std::string&, const Address&, TavoMessage cmd, std::string_view) {
    pub->Publish(evt, NewMessage("evt.room.list_report", "zelk_db", "object", value, std::nullopt, std::nullopt, &cmd));
  });
  if (!responder->Start() || !responder->Subscribe(zelk::bench::kCmdTopic)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  zelk::log::service().set_level(zelk::log::Level::Error);  // the echo responder's progress lines
  if (argc == 4 && std::string_view(argv[1]) == "--echo") return echoMain(argv[2], argv[3]);
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const std::chrono::seconds limit(argc > 2 ? std::strtol(argv[2], nullptr, 10) : 5);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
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

  zelk::testing::Mosquitto broker({.tcpNoDelay = true, .extraConfig = "max_queued_messages 0\n"});
  if (!broker.started()) {
    std::fprintf(stderr, "mosquitto did not start\n%s", broker.log().c_str());
    return 1;
  }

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

  // Rounds of the service's round trips (200 rooms cached), each followed by the echo
  // responder's, which answers with the service's own answer value in a new message.
  std::vector<Outcome> service[2], echo[2];
  long beforeKb = 0, afterKb = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d of %d\n", round, rounds);
    std::string answer;
    {
      ServiceUnderTest svc(dir, roomSite, broker.uri());
      if (!svc.error().empty()) return std::fprintf(stderr, "%s\n", svc.error().c_str()), 1;
      Requester req(broker.uri(), "bench-requester-service");
      if (zelk::bench::setNoDelayOnSocketsTo(broker.port()) != 1) std::fprintf(stderr, "requester socket not found\n");
      if (round == 1) beforeKb = svc.settledResidentKb();
      req.run(20, 1, 5s);  // warm-up
      answer = req.firstAnswer();
      if (round == 1) {
        std::printf("room-list answer %zu bytes; %zu commands or %lld s per run\n", answer.size(), count,
                    static_cast<long long>(limit.count()));
      }
      for (int i = 0; i < 2; ++i) report("service", windows[i], service[i].emplace_back(req.run(count, windows[i], limit)));
      if (round == 1) afterKb = residentKb(svc.pid());
    }

    const auto valAt = answer.find("\"val\":");
    const auto valEnd = answer.find(",\"tags\":");
    if (valAt == std::string::npos || valEnd == std::string::npos || valEnd < valAt) {
      std::fprintf(stderr, "unexpected answer: %.200s\n", answer.c_str());
      return 1;
    }
    const std::string valueFile = dir + "/answer-value.json";
    writeFile(valueFile, answer.substr(valAt + 6, valEnd - valAt - 6));
    Process responder(zelk::testing::ProcessOptions{.path = "/proc/self/exe", .args = {"--echo", broker.uri(), valueFile}});
    if (!responder.wait_for_output(Stream::Stdout, "ready\n", 30s)) {
      std::fprintf(stderr, "echo responder could not connect: %s%s\n", responder.start_error().c_str(),
                   responder.output(Stream::Stderr).c_str());
      return 1;
    }
    Requester req(broker.uri(), "bench-requester-echo");
    if (zelk::bench::setNoDelayOnSocketsTo(broker.port()) != 1) std::fprintf(stderr, "requester socket not found\n");
    req.run(20, 1, 5s);  // warm-up
    if (req.firstAnswer().size() != answer.size()) {
      std::printf("(echo answer %zu bytes)\n", req.firstAnswer().size());
    }
    for (int i = 0; i < 2; ++i) report("echo", windows[i], echo[i].emplace_back(req.run(count, windows[i], limit)));
  }

  std::printf("median of %d rounds:\n", rounds);
  for (int i = 0; i < 2; ++i) {
    const Outcome s = median(service[i]), e = median(echo[i]);
    report("service", windows[i], s);
    report("echo", windows[i], e);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("service/echo %2zu in flight: answers/s %.2f  median %.2f  p99 %.2f\n", windows[i],
                ratio(s.perSecond, e.perSecond), ratio(s.medianMs, e.medianMs), ratio(s.p99Ms, e.p99Ms));
  }
  std::printf("service VmRSS: idle (sample site) %ld kB; 1,000-device site cached %ld kB; "
              "200-room site %ld kB before the runs, %ld kB after the first round\n",
              idleKb, devicesKb, beforeKb, afterKb);
  return 0;
}
