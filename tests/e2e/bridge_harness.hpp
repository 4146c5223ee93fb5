// BridgeHarness: the running bridge as the end-to-end tests of core-service faults and bursts
// see it: a real mosquitto broker, the core-service simulator in this process, the zelktavo
// executable with its hub timings given through the environment, and a plain bus participant
// listening on the service's event topic.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "fixtures/bus_client.hpp"
#include "fixtures/bridge_expect.hpp"
#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "simulator.hpp"

namespace zelk::testing {

inline constexpr const char* kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:zelkora/ad:1";
inline constexpr const char* kEvtTopic = "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1";

inline std::string freshUid(std::string_view prefix = "h") {
  static std::mt19937_64 gen{std::random_device{}()};
  return std::string(prefix) + "-" + std::to_string(gen());
}

// A field of /proc/PID/status in KiB (VmRSS: resident now, VmHWM: the peak since start), or
// nothing when it cannot be read.
inline std::optional<long> statusKib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return std::nullopt;
}

class BridgeHarness : public ::testing::Test {
 public:
  using Env = std::map<std::string, std::string>;

  // Broker and simulator; the service is launched by the test, with its own timings.
  void startPeers(MosquittoOptions brokerOptions = {}) {
    ASSERT_NO_FATAL_FAILURE(startBroker(std::move(brokerOptions)));
    ASSERT_NO_FATAL_FAILURE(startSim());
  }
  // The broker, the simulator not yet started, and the test's directory.
  void startBroker(MosquittoOptions brokerOptions = {}) {
    ASSERT_FALSE(mosquittoPath().empty()) << "mosquitto is not installed";
    broker = std::make_unique<Mosquitto>(std::move(brokerOptions));
    ASSERT_TRUE(broker->started()) << broker->log();
    auto s = sim::Simulator::fromText(kSiteJson);
    ASSERT_TRUE(s) << s.error().text;
    sim = std::move(*s);
    dir = std::filesystem::temp_directory_path() /
          ("zelk-e2e-h-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir);
  }
  void startSim(std::uint16_t port = 0) {
    auto p = sim->start(port);
    ASSERT_TRUE(p) << p.error().text;
  }

  void TearDown() override {
    if (service && HasFailure()) {
      // The last 20,000 bytes, long lines (echoed payloads) shortened and control bytes shown
      // as '?'.
      std::string err = service->output(Stream::Stderr);
      if (err.size() > 20000) err = "..." + err.substr(err.size() - 20000);
      std::string shown;
      for (std::size_t start = 0; start < err.size();) {
        auto end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(start, std::min<std::size_t>(end - start, 300));
        for (char& c : line) {
          if (static_cast<unsigned char>(c) < 0x20 && c != '\x1b') c = '?';
        }
        shown += line + "\n";
        start = end + 1;
      }
      std::fprintf(stderr, "--- zelktavo stderr ---\n%s\n", shown.c_str());
    }
    service.reset();
    bus.reset();
    sim.reset();
    broker.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The test's own bus participant, listening on the topic (the service's events by default).
  void connectBus(const std::string& topic = kEvtTopic) {
    bus.reset();
    bus = std::make_unique<BusClient>(broker->uri(), "h-tester-" + freshUid());
    ASSERT_TRUE(bus->connect());
    ASSERT_TRUE(bus->subscribe(topic));
  }

  // extraKeys: more configuration members, each written as ,"key":"value".
  void launch(const Env& env, const std::string& logLevel = "debug", const std::string& logFile = "",
              const std::string& extraKeys = "") {
    launchTo(broker->uri(), sim->host(), env, logLevel, logFile, extraKeys);
  }
  // The same with the broker's and the core service's addresses given: either may be one where
  // nothing answers yet.
  void launchTo(const std::string& brokerUri, const std::string& zelkHost, const Env& env = {},
                const std::string& logLevel = "debug", const std::string& logFile = "", const std::string& extraKeys = "") {
    const auto cfg = dir / "config.json";
    std::ofstream(cfg) << R"({"instance_address":"1","mqtt_server_uri":")" << brokerUri
                       << R"(","mqtt_server_username":"","mqtt_server_password":"","mqtt_client_id_prefix":"zelktavo-h-)"
                       << freshUid() << R"(","zelk_host":")" << zelkHost << R"(","log_file":")" << logFile << R"(","log_level":")"
                       << logLevel << R"(","log_format":"text")" << extraKeys << "}";
    service = std::make_unique<Process>(ProcessOptions{zelktavoPath(), {"-c", cfg.string()}, env, dir.string()});
    ASSERT_TRUE(service->started()) << service->startError();
  }

  std::optional<BusClient::Received> answerTo(const std::string& uid, std::chrono::milliseconds limit) {
    return bus->waitFor(
        [&](const BusClient::Received& r) { return r.topic == kEvtTopic && readBusFields(r.payload).corid == uid; },
        limit);
  }

  // Asks for the room list with a fresh "uid" each time until an answer carries exactly
  // roomsJson (commands sent while the service is between connections may go unanswered). An
  // answer to any of the commands sent here counts: on a slow machine the answer to one command
  // may come only after the next one was sent.
  bool untilRooms(std::string_view roomsJson, std::chrono::milliseconds limit) {
    return untilAnswered(limit, [&](const BusClient::Received& answer, const std::string& uid) {
      return static_cast<bool>(busMessageIs(answer.payload, "evt.room.list_report", "zelk_db", "object", roomsJson, uid));
    });
  }

  // Sends room-list commands, each with a fresh "uid", until an answer to one of them satisfies
  // accept (any answer when accept is empty).
  bool untilAnswered(std::chrono::milliseconds limit,
                     const std::function<bool(const BusClient::Received&, const std::string& uid)>& accept = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::set<std::string> sent;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string uid = freshUid();
      if (!bus->publish(kCmdTopic, roomListCommand(uid), std::chrono::seconds(2))) continue;
      sent.insert(uid);
      // Every answer to one of these commands is looked at, whichever command it answers.
      const auto waitUntil = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(400));
      while (std::chrono::steady_clock::now() < waitUntil) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(waitUntil - std::chrono::steady_clock::now());
        auto answer = bus->waitFor(
            [&](const BusClient::Received& r) { return r.topic == kEvtTopic && sent.contains(readBusFields(r.payload).corid); },
            std::max(left, std::chrono::milliseconds(0)));
        if (!answer) break;
        if (!accept || accept(*answer, readBusFields(answer->payload).corid)) return true;
      }
    }
    return false;
  }

  // How many answers each "corid" got among everything received so far.
  std::map<std::string, int> answersByCorid() const {
    std::map<std::string, int> n;
    for (const auto& r : bus->received()) {
      if (r.topic == kEvtTopic) ++n[readBusFields(r.payload).corid];
    }
    return n;
  }

  // The service's resident memory now (VmRSS) and its peak since start (VmHWM), in KiB.
  long residentKib() {
    auto v = statusKib(service->pid(), "VmRSS");
    EXPECT_TRUE(v) << "no VmRSS for the service";
    return v.value_or(0);
  }
  long peakKib() {
    auto v = statusKib(service->pid(), "VmHWM");
    EXPECT_TRUE(v) << "no VmHWM for the service";
    return v.value_or(0);
  }

  std::unique_ptr<Mosquitto> broker;
  std::unique_ptr<sim::Simulator> sim;
  std::unique_ptr<BusClient> bus;
  std::unique_ptr<Process> service;
  std::filesystem::path dir;
};

}  // namespace zelk::testing
