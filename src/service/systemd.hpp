// Telling the service manager how the service is doing (sd_notify): ready once both connections
// are up and the site data is cached, a status line whenever a connection is lost or made again,
// watchdog pings from the event loop, and the start of the orderly stop. Without a service
// manager (no NOTIFY_SOCKET) nothing is sent and no timer runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/loop.hpp"

namespace zelk::service::systemd {

// Whether a service manager listens for this process's notifications.
bool listening();
// Sends one notification ("READY=1", "STATUS=...", several separated by line feeds). Any thread;
// nothing happens when nobody listens.
void notify(std::string_view state);
// The watchdog time-out the manager set for this process (WATCHDOG_USEC, for this PID when
// WATCHDOG_PID is given), if any. Pings are sent at half of it.
std::optional<std::chrono::microseconds> watchdogTimeout();

// What the status line is made of.
struct State {
  bool busUp = false;
  std::uint64_t busConnections = 0;
  bool hubStarted = false;  // the core-service client has made its first connection
  bool hubUp = false;
  std::uint64_t hubConnections = 0;
  bool cached = false;  // the first site data is in the cache
  std::string hubHost;
};

// Both connections up and the site data cached: the service does its work.
bool isReady(const State& s);
// The status line for a state: what the service waits for, or that it runs (with the number
// of connections each side has made, so that every reconnection gives a new line).
std::string statusText(const State& s);

struct MonitorSettings {
  // How often the connections and the cache are looked at while a manager listens.
  std::chrono::milliseconds statusCheck{250};
};

// Sends READY=1 once, a STATUS= line whenever the state's text changes, and WATCHDOG=1 at half
// the watchdog time-out, all from timers on the loop: the pings stop when the loop stops
// running handlers, so the manager restarts a service whose loop hangs. Lives as long as the
// process; does nothing when no manager listens.
class Monitor {
 public:
  // `probe` is called on the loop and reads the current state; it must not wait.
  Monitor(std::shared_ptr<Loop> loop, std::function<State()> probe, MonitorSettings settings = {});
  // Looks at the state now (after a connection was made). Any thread.
  void check();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk::service::systemd
