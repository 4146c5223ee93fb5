// Loop: an event loop, one thread running its handlers in order. Other threads hand work to it
// with post; timers call back on it. The networking library stays behind this interface (only
// loop.cpp and the sessions driven by a loop include it), so the rest compiles without it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace zelk {

using Task = std::move_only_function<void()>;

class Loop {
 public:
  // Starts the loop's thread, named so that it can be told apart in /proc/PID/task (at most 15
  // characters).
  explicit Loop(const char* name = "zelk-loop");
  // Stops the loop (handlers not yet run are dropped) and joins its thread.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs fn on the loop, after what was posted before it. Any thread. A handler that throws is
  // logged and the loop goes on.
  void post(Task fn);
  // True on the loop's own thread.
  bool inLoop() const;
  // Ends the loop and joins its thread; afterwards nothing runs. Idempotent; not from the loop.
  void stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A one-shot timer on a loop. Arming it again replaces the previous wait; a cancelled or
// replaced wait never calls back. Loop thread only.
class Timer {
 public:
  explicit Timer(Loop& loop);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void after(std::chrono::steady_clock::duration d, Task fn);
  void at(std::chrono::steady_clock::time_point t, Task fn);
  void cancel();
  bool armed() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk
