/*
 * Reports the service's health to systemd over its notify socket. A monitor samples the state
 * through a probe, turns it into one status line and sends readiness once, then only changes of
 * that line. Construction and outside requests merely post work to the event loop, where the
 * probe, the timers and the remembered status are used, so they need no lock. Without a notify
 * socket the monitor stays empty and its calls do nothing.
 */
#include "service/systemd.hpp"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/log/log.hpp"

namespace zelk::service::systemd {

bool listening() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void notify(std::string_view state) {
  if (!listening()) return;
  const std::string text(state);
  if (const int r = sd_notify(0, text.c_str()); r < 0) {
    // Said once: the watchdog's pings would repeat it every few seconds.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      // Only the first line is logged: "READY=1\nSTATUS=..." shows as "READY=1". sd_notify returns
      // a negative errno, hence the sign change.
      log::error("Service manager notification failed: ", std::string_view(text).substr(0, text.find('\n')), ": ",
                 std::strerror(-r));
    }
  }
}

std::optional<std::chrono::microseconds> watchdogTimeout() {
  std::uint64_t usec = 0;
  // Zero means no watchdog is expected of this process and a negative value an error; either way
  // no pings are started.
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

bool isReady(const State& s) { return s.busUp && s.hubStarted && s.hubUp && s.cached; }

std::string statusText(const State& s) {
  if (isReady(s)) {
    return "Running: connected to the MQTT broker (connection " + std::to_string(s.busConnections) +
           ") and to zelkora (connection " + std::to_string(s.hubConnections) + ")";
  }
  const std::string hub = "zelkora at " + s.hubHost;
  if (!s.hubStarted) {
    if (!s.busUp) return "Connecting to the MQTT broker";
    return "Connected to the MQTT broker; connecting to " + hub;
  }
  // Tested before the single losses, or the bus line below would hide that the hub is down too.
  if (!s.busUp && !s.hubUp) return "Connections to the MQTT broker and to " + hub + " lost; reconnecting";
  if (!s.busUp) return "Connection to the MQTT broker lost; reconnecting";
  if (!s.hubUp) return "Connection to " + hub + " lost; reconnecting";
  return "Connected; waiting for the first site data from zelkora";
}

struct Monitor::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::shared_ptr<Loop> l, std::function<State()> p, MonitorSettings s)
      : loop(std::move(l)), probe(std::move(p)), settings(s) {}

  // Loop only from here on.
  void start() {
    statusTimer = std::make_unique<Timer>(*loop);
    check();
    if (const auto timeout = watchdogTimeout()) {
      watchdogTimer = std::make_unique<Timer>(*loop);
      // Pinging at half the timeout leaves room for a late loop: a 30 s watchdog is pinged every
      // 15 s.
      ping(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout) / 2);
    }
  }

  void check() {
    const State s = probe();
    const std::string text = statusText(s);
    // Readiness is never withdrawn; a later connection loss changes only the status text.
    if (!ready && isReady(s)) {
      ready = true;
      notify("READY=1\nSTATUS=" + text);
      log::info("Ready: both connections are up and the site data is cached");
    } else if (text != status) {
      notify("STATUS=" + text);
    }
    status = text;
    statusTimer->after(settings.statusCheck, [self = shared_from_this()] { self->check(); });
  }

  void ping(std::chrono::steady_clock::duration every) {
    notify("WATCHDOG=1");
    watchdogTimer->after(every, [self = shared_from_this(), every] { self->ping(every); });
  }

  std::shared_ptr<Loop> loop;
  std::function<State()> probe;
  const MonitorSettings settings;
  std::unique_ptr<Timer> statusTimer;
  std::unique_ptr<Timer> watchdogTimer;
  bool ready = false;
  std::string status;
};

Monitor::Monitor(std::shared_ptr<Loop> loop, std::function<State()> probe, MonitorSettings settings) {
  if (!listening()) return;
  impl_ = std::make_shared<Impl>(loop, std::move(probe), settings);
  loop->post([impl = impl_] { impl->start(); });
}

void Monitor::check() {
  if (!impl_) return;
  impl_->loop->post([impl = impl_] {
    // The timer exists once start() has run; check() would dereference null before that, and
    // start() does its own first check.
    if (impl->statusTimer) impl->check();
  });
}

}  // namespace zelk::service::systemd
