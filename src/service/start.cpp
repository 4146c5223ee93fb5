#include "service/start.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "adapter/zelkora/zelkora.hpp"
#include "busclient/address.hpp"
#include "busclient/message.hpp"
#include "busclient/mqtt_transport.hpp"
#include "common/log/log.hpp"
#include "common/loop.hpp"
#include "common/proxy.hpp"
#include "service/service.hpp"
#include "service/settings_env.hpp"

namespace zelk::service {

namespace {

// The one message the service publishes of its own making, right after the broker connection.
void publishStartupMessage(busclient::MqttTransport& transport) {
  busclient::Address address;
  address.MsgType = "evt";
  address.ResourceType = "dev";
  address.ResourceName = "zelktavo";
  address.ResourceAddress = "1";
  address.ServiceName = "temp_sensor";
  address.ServiceAddress = "300";
  auto message =
      busclient::NewFloatMessage("evt.sensor.report", "temp_sensor", 35.5, std::nullopt, std::nullopt, nullptr);
  (void)transport.Publish(std::move(address), message);
}

// The availability message: "online" or "offline" as a bus message of the bridge's own service.
std::string availabilityPayload(const char* state) {
  auto message = busclient::NewStringMessage("evt.availability.report", std::string(adapter::kBridgeService), state,
                                             std::nullopt, std::nullopt, nullptr);
  auto json = message.SerializeToJson();
  return json ? std::string(json->data(), json->size()) : std::string();
}

const char* signalName(int sig) { return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "signal"; }

// What the orderly stop works on. The main flow fills it in as the start sequence goes on; a
// stop may come at any point of it.
struct Running {
  std::mutex mu;
  std::shared_ptr<busclient::MqttTransport> transport;  // guarded by mu
  adapter::ZelkoraAdapter* adapter = nullptr;           // guarded by mu
  std::string availabilityTopic;                        // set before any stop can run
  StopSettings stop;                                    // set before any stop can run
};

// The orderly stop, on a thread of its own; ends the process with status 0.
[[noreturn]] void orderlyStop(Running& r) {
  using std::chrono::milliseconds;
  // Every step is bounded by its own wait and by what is left of the stop's limit, less a margin
  // so that the stop ends on its own before the watcher cuts it short.
  const auto deadline = std::chrono::steady_clock::now() + r.stop.limit - r.stop.limit / 10;
  auto left = [&](milliseconds most) {
    const auto rest = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp(rest, milliseconds(1), most);
  };
  std::shared_ptr<busclient::MqttTransport> transport;
  adapter::ZelkoraAdapter* adapter = nullptr;
  {
    std::lock_guard lk(r.mu);
    transport = r.transport;
    adapter = r.adapter;
  }
  if (adapter != nullptr) {
    // Not cut to what is left of the limit: a command wait set longer than the whole stop is the
    // watcher's to end, with the overrun's status.
    if (adapter->StopTakingCommands(r.stop.command_wait)) {
      log::info("Stop: no more commands are taken; every command taken has been answered");
    } else {
      log::info("Stop: no more commands are taken; commands still running after ", r.stop.command_wait.count(),
                " ms are not waited for: ", adapter->CommandsRunning(), " left unanswered");
    }
  }
  if (adapter != nullptr) {
    // Also when the first connection is still being made: the attempt ends, and a connection
    // it opened is closed the same way.
    adapter->CloseHub();
    log::info("Stop: connection to zelkora closed");
  }
  if (transport && transport->IsConnected()) {
    if (!r.availabilityTopic.empty()) {
      auto sent = transport->PublishRaw(r.availabilityTopic, availabilityPayload("offline"), true,
                                        left(r.stop.disconnect_wait));
      if (sent) {
        log::info("Stop: availability offline published on ", r.availabilityTopic);
      } else {
        log::error("Stop: availability offline not confirmed: ", sent.error());
      }
    }
    // The broker may be slow to acknowledge what is still in flight: the disconnect gets all
    // the time left (the transport waits a little longer than the limit it gives the client).
    if (auto d = transport->Disconnect(left(r.stop.limit) - left(r.stop.limit) / 4); d) {
      log::info("Stop: disconnected from the MQTT broker");
    } else {
      log::error("Stop: MQTT disconnect failed: ", d.error());
    }
  }
  log::info("Stopped");
  // Every other thread is left as it is: the process ends here.
  std::_Exit(0);
}

// Waits for stop signals on a thread of its own (the signals are blocked everywhere else, so
// no work runs in a signal handler). The first starts the orderly stop; a second one, or the
// stop overrunning its limit, ends the process at once.
void watchSignals(Running& r, sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  log::info("Stop requested (", signalName(sig), ")");
  std::thread([&r] { orderlyStop(r); }).detach();

  timespec limit{};
  limit.tv_sec = static_cast<time_t>(r.stop.limit.count() / 1000);
  limit.tv_nsec = static_cast<long>(r.stop.limit.count() % 1000) * 1000000L;
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += limit.tv_sec;
  deadline.tv_nsec += limit.tv_nsec;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_sec -= 1;
      left.tv_nsec += 1000000000L;
    }
    if (left.tv_sec < 0) break;
    const int got = sigtimedwait(&set, nullptr, &left);
    if (got > 0) {
      log::info("Second stop signal (", signalName(got), "): exiting at once");
      std::_Exit(128 + got);
    }
    if (got < 0 && errno == EAGAIN) break;
  }
  log::error("Stop did not finish within ", r.stop.limit.count(), " ms: exiting at once");
  std::_Exit(1);
}

}  // namespace

void Start(const model::Configs& configs) {
  // Blocked before any thread exists, so every thread inherits the mask and only the watcher
  // ever takes these signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const LogFileLimit logLimit = LogFileLimitFromEnvironment();
  SetupLog(configs.LogFile, configs.LogLevel, configs.LogFormat, logLimit.maxFileSize);
  log::info("--------------Starting zelktavo----------------");
  for (const auto& e : logLimit.rejected) log::error("Log setting from the environment: ", e);
  // Read before anything connects, so that a rejected value is reported near the top of the log.
  hubclient::Settings hubSettings = HubSettingsFromEnvironment();
  busclient::MqttTransport::Settings busSettings = BusSettingsFromEnvironment();

  // TLS files are checked now: one that cannot be used would otherwise only show as failed
  // connections, attempt after attempt.
  auto tls = busclient::TlsSettingsFromConfig(configs.MqttCAFile, configs.MqttClientCert, configs.MqttClientKey,
                                              configs.MqttTlsInsecure);
  if (!tls) {
    log::error("Can't use the MQTT TLS settings. Error:", tls.error());
    if (!configs.LogFile.empty()) std::fprintf(stderr, "Can't use the MQTT TLS settings. Error:%s\n", tls.error().text.c_str());
    std::exit(2);  // a configuration error, like a configuration file that cannot be read
  }
  busSettings.tls = *tls;
  busSettings.protocolVersion = configs.MqttProtocolVersion;
  // One event loop for both sides: the bus and the core-service connection run on it, and it
  // lives as long as the process.
  auto loop = std::make_shared<Loop>("zelk-loop");
  busSettings.loop = loop;
  hubSettings.loop = loop;

  static Running running;  // lives until the process ends; the watcher and the stop use it
  running.stop = StopSettingsFromEnvironment();
  hubSettings.connection.close_limit = std::min(hubSettings.connection.close_limit, running.stop.close_wait);
  const std::string& topic = configs.AvailabilityTopic;
  if (!topic.empty() && topic.find_first_of("+#") != std::string::npos) {
    log::error("availability_topic \"", topic, "\" holds a wildcard (+ or #): availability is off");
  } else {
    running.availabilityTopic = topic;
  }
  std::thread(watchSignals, std::ref(running), stopSignals).detach();

  auto transport = busclient::NewMqttTransport(configs.MqttServerURI, configs.MqttClientIdPrefix,
                                               configs.MqttUsername, configs.MqttPassword, true, 1, 1, busSettings);
  auto health = std::make_shared<adapter::Health>();
  if (!running.availabilityTopic.empty()) {
    transport->SetWill({running.availabilityTopic, availabilityPayload("offline"), 1, true});
  }
  busclient::MqttTransport* t = transport.get();
  transport->SetConnectedHook([t, health, availability = running.availabilityTopic] {
    health->BusConnected();
    // After every connection: a will may have replaced the state while the connection was down.
    if (!availability.empty()) (void)t->PublishRaw(availability, availabilityPayload("online"), true, {});
  });
  {
    std::lock_guard lk(running.mu);
    running.transport = transport;
  }

  auto started = transport->Start();
  publishStartupMessage(*transport);
  if (!started) {
    log::error("Can't connect to broker. Error:", started.error());
  } else {
    log::info("Connected");
  }

  // Lives for the whole process; the orderly stop ends it without tearing it down.
  auto* adapter = adapter::NewZelkoraAdapter(transport, configs.ZelkHost, hubSettings).release();
  adapter->SetHealth(health);
  {
    std::lock_guard lk(running.mu);
    running.adapter = adapter;
  }
  (void)adapter->Start();

  // The stop signals are blocked here: the watcher ends the process.
  while (true) ::pause();
}

}  // namespace zelk::service
