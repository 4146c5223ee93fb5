#include "service/start.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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
#include "common/log/output.hpp"
#include "common/loop.hpp"
#include "common/proxy.hpp"
#include "service/service.hpp"
#include "service/settings_env.hpp"
#include "version/version.hpp"
#include "service/systemd.hpp"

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

const char* signalName(int sig) {
  return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "signal";
}

// How long one log line may wait for room once the stop has begun: standard error may be a
// pipe nobody reads, and the stop must end within its limit whatever the log output does. A
// twenty-fifth of the limit (200 ms of 5 s): a handful of stop lines cannot use it up.
std::chrono::milliseconds stopLogLineWait(const StopSettings& stop) { return stop.limit / 25; }

// What the orderly stop works on. The main flow fills it in as the start sequence goes on; a
// stop may come at any point of it, also before the settings are read (the defaults hold).
struct StopState {
  std::mutex mu;
  std::shared_ptr<busclient::MqttTransport> transport;  // guarded by mu
  adapter::ZelkoraAdapter* adapter = nullptr;           // guarded by mu
  std::string availabilityTopic;                        // guarded by mu
  StopSettings stop;                                    // guarded by mu
  int signal = 0;                                       // the one that started the stop; guarded by mu

  StopSettings stopSettings() {
    std::lock_guard lk(mu);
    return stop;
  }
};

// Reopens the log file on SIGHUP, on a thread of its own: the watcher itself must never wait
// on the log output, so that a stop signal is always taken.
class LogReopener {
 public:
  void request() {
    {
      std::lock_guard lk(mu_);
      ++requested_;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return requested_ != 0; });
      requested_ = 0;  // signals that came meanwhile are served by this one reopening
      lk.unlock();
      if (log::reopenFile(log::service())) {
        log::info("Log file reopened (SIGHUP)");
      } else {
        log::info("SIGHUP: no log file to reopen, the log goes to standard error");
      }
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int requested_ = 0;   // guarded by mu_
  std::thread thread_;  // guarded by mu_; lives as long as the process
};

// The orderly stop, on a thread of its own; ends the process with status 0.
[[noreturn]] void orderlyStop(StopState& r) {
  using std::chrono::milliseconds;
  // Before the first line: a log output that blocks must not hold up the stop.
  const StopSettings stop = r.stopSettings();
  log::stopWaiting(stopLogLineWait(stop));
  systemd::notify("STOPPING=1");
  std::shared_ptr<busclient::MqttTransport> transport;
  adapter::ZelkoraAdapter* adapter = nullptr;
  int sig = 0;
  {
    std::lock_guard lk(r.mu);
    transport = r.transport;
    adapter = r.adapter;
    sig = r.signal;
  }
  // Every step is bounded by its own wait and by what is left of the stop's limit, less a margin
  // so that the stop ends on its own before the watcher cuts it short.
  const auto deadline = std::chrono::steady_clock::now() + stop.limit - stop.limit / 10;
  auto left = [&](milliseconds most) {
    const auto rest = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp(rest, milliseconds(1), most);
  };
  log::info("Stop requested (", signalName(sig), ")");
  if (adapter != nullptr) {
    // Not cut to what is left of the limit: a command wait set longer than the whole stop is the
    // watcher's to end, with the overrun's status.
    if (adapter->stopTakingCommands(stop.commandWait)) {
      log::info("Stop: no more commands are taken; every command taken has been answered");
    } else {
      log::info("Stop: no more commands are taken; commands still running after ", stop.commandWait.count(),
                " ms are not waited for: ", adapter->commandsRunning(), " left unanswered");
    }
  }
  if (adapter != nullptr) {
    // Also when the first connection is still being made: the attempt ends, and a connection
    // it opened is closed the same way.
    adapter->closeHub();
    log::info("Stop: connection to zelkora closed");
  }
  std::string availabilityTopic;
  {
    std::lock_guard lk(r.mu);
    availabilityTopic = r.availabilityTopic;
  }
  if (transport && transport->isConnected()) {
    if (!availabilityTopic.empty()) {
      auto sent = transport->publishRaw(availabilityTopic, availabilityPayload("offline"), true,
                                        left(stop.disconnectWait));
      if (sent) {
        log::info("Stop: availability offline published on ", availabilityTopic);
      } else {
        log::error("Stop: availability offline not confirmed: ", sent.error());
      }
    }
    // The broker may be slow to acknowledge what is still in flight: the disconnect gets all
    // the time left (the transport waits a little longer than the limit it gives the client).
    if (auto d = transport->disconnect(left(stop.limit) - left(stop.limit) / 4); d) {
      log::info("Stop: disconnected from the MQTT broker");
    } else {
      log::error("Stop: MQTT disconnect failed: ", d.error());
    }
  }
  log::info("Stopped");
  // Every other thread is left as it is: the process ends here.
  std::_Exit(0);
}

// Waits for signals on a thread of its own (the signals are blocked everywhere else, so no work
// runs in a signal handler). SIGHUP reopens the log file. The first stop signal starts the
// orderly stop; a second one, or the stop overrunning its limit, ends the process at once. The
// watcher itself never waits on the log output before its limit runs: a blocked standard error
// must not keep the process from ending.
void watchSignals(StopState& r, sigset_t set, LogReopener& reopener) {
  int sig = 0;
  for (;;) {
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      reopener.request();
      continue;
    }
    break;
  }
  const StopSettings stop = r.stopSettings();
  {
    std::lock_guard lk(r.mu);
    r.signal = sig;
  }
  std::thread([&r] { orderlyStop(r); }).detach();

  timespec limit{};
  limit.tv_sec = static_cast<time_t>(stop.limit.count() / 1000);
  limit.tv_nsec = static_cast<long>(stop.limit.count() % 1000) * 1000000L;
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
    if (got == SIGHUP) continue;  // the log is not reopened while the process stops
    if (got > 0) {
      log::stopWaiting(stopLogLineWait(stop));
      log::info("Second stop signal (", signalName(got), "): exiting at once");
      std::_Exit(128 + got);
    }
    if (got < 0 && errno == EAGAIN) break;
  }
  log::stopWaiting(stopLogLineWait(stop));
  log::error("Stop did not finish within ", stop.limit.count(), " ms: exiting at once");
  std::_Exit(1);
}

}  // namespace

void Start(const model::Configs& configs, const std::vector<std::string>& configWarnings) {
  // Blocked before any thread exists, so every thread inherits the mask and only the watcher
  // ever takes these signals. The watcher exists before anything that could wait (a log line,
  // a file, a connection): from here on a stop signal always ends the process.
  sigset_t watchedSignals;
  sigemptyset(&watchedSignals);
  sigaddset(&watchedSignals, SIGTERM);
  sigaddset(&watchedSignals, SIGINT);
  sigaddset(&watchedSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &watchedSignals, nullptr);
  // Never destroyed (an exit on a configuration error must not end a thread that uses them).
  static StopState& running = *new StopState;
  static LogReopener& reopener = *new LogReopener;
  std::thread(watchSignals, std::ref(running), watchedSignals, std::ref(reopener)).detach();

  const LogFileLimit logLimit = logFileLimitFromEnvironment();
  SetupLog(configs.LogFile, configs.LogLevel, configs.LogFormat, logLimit.maxFileSize);
  log::info("--------------Starting zelktavo----------------");
  log::info(versionLine("zelktavo"));
  for (const auto& w : configWarnings) log::warn(w);
  for (const auto& e : logLimit.rejected) log::error("Log setting from the environment: ", e);
  // Read before anything connects, so that a rejected value is reported near the top of the log.
  hubclient::Settings hubSettings = hubSettingsFromEnvironment();
  busclient::MqttTransport::Settings busSettings = busSettingsFromEnvironment();

  // TLS files are checked now: one that cannot be used would otherwise only show as failed
  // connections, attempt after attempt.
  auto tls = busclient::tlsSettingsFromConfig(configs.mqttCAFile, configs.mqttClientCert, configs.mqttClientKey,
                                              configs.mqttTlsInsecure);
  if (!tls) {
    log::error("Can't use the MQTT TLS settings. Error:", tls.error());
    if (!configs.LogFile.empty()) std::fprintf(stderr, "Can't use the MQTT TLS settings. Error:%s\n", tls.error().text.c_str());
    std::exit(2);  // a configuration error, like a configuration file that cannot be read
  }
  busSettings.tls = *tls;
  busSettings.protocolVersion = configs.mqttProtocolVersion;
  // One event loop for both sides: the bus and the core-service connection run on it, and it
  // lives as long as the process.
  auto loop = std::make_shared<Loop>("zelk-loop");
  busSettings.loop = loop;
  hubSettings.loop = loop;

  const StopSettings stopSettings = stopSettingsFromEnvironment();
  hubSettings.connection.closeLimit = std::min(hubSettings.connection.closeLimit, stopSettings.closeWait);
  std::string availabilityTopic;
  const std::string& topic = configs.availabilityTopic;
  if (!topic.empty() && topic.find_first_of("+#") != std::string::npos) {
    log::error("availability_topic \"", topic, "\" holds a wildcard (+ or #): availability is off");
  } else {
    availabilityTopic = topic;
  }
  {
    std::lock_guard lk(running.mu);
    running.stop = stopSettings;
    running.availabilityTopic = availabilityTopic;
  }

  auto transport = busclient::NewMqttTransport(configs.MqttServerURI, configs.MqttClientIdPrefix,
                                               configs.MqttUsername, configs.MqttPassword, true, 1, 1, busSettings);
  auto health = std::make_shared<adapter::Health>();
  if (!availabilityTopic.empty()) {
    transport->setWill({availabilityTopic, availabilityPayload("offline"), 1, true});
  }
  // What the service manager is told (readiness, the status line, watchdog pings); nothing
  // without one. The core-service side is looked at once its client has connected.
  static std::atomic<hubclient::ZelkoraClient*> hubClient{nullptr};
  auto monitor = std::make_shared<systemd::Monitor>(loop, [transport, health, host = configs.ZelkHost] {
    systemd::State s;
    s.busUp = transport->isConnected();
    s.busConnections = health->busConnections.load(std::memory_order_relaxed);
    s.hubHost = host;
    if (auto* client = hubClient.load(std::memory_order_acquire)) {
      const auto stats = client->connectionStats();
      s.hubStarted = true;
      s.hubUp = stats.up;
      s.hubConnections = stats.connections;
      s.cached = client->InfraClient.updatedAt().has_value();
    }
    return s;
  });
  busclient::MqttTransport* t = transport.get();
  transport->setConnectedHook([t, health, availability = availabilityTopic, monitor] {
    health->busConnected();
    monitor->check();
    // After every connection: a will may have replaced the state while the connection was down.
    if (!availability.empty()) (void)t->publishRaw(availability, availabilityPayload("online"), true, {});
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
  adapter->setHealth(health);
  {
    std::lock_guard lk(running.mu);
    running.adapter = adapter;
  }
  if (adapter->Start()) {
    hubClient.store(adapter->client(), std::memory_order_release);
    monitor->check();
  }

  // The stop signals are blocked here: the watcher ends the process.
  while (true) ::pause();
}

}  // namespace zelk::service
