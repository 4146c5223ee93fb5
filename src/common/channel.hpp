// Channel<T>: the unbuffered (rendezvous) queue used between tasks. A send waits until a
// receiver has taken the value; select() waits on two channels at once. An event loop, which
// must not wait, offers a value instead and is told when it was taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <variant>
#include <vector>

namespace zelk {

namespace detail {
// Lets one thread wait for a value to become available on any of several channels.
struct SelectWaiter {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;
  void signal() {
    {
      std::lock_guard lk(m);
      signalled = true;
    }
    cv.notify_one();
  }
};
}  // namespace detail

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits until a receiver takes the value. False when the channel was closed first.
  bool send(T value) { return sendUntil(std::move(value), std::nullopt); }

  // As send, but gives up after the timeout; the value is then withdrawn and false returned.
  template <class Rep, class Period>
  bool sendFor(T value, std::chrono::duration<Rep, Period> timeout) {
    return sendUntil(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  // Places the value if the channel holds none, without waiting for a receiver: true when placed
  // (the value is moved from), false when another value still waits or the channel is closed.
  bool tryOffer(T& value) {
    std::lock_guard lk(m_);
    if (closed_ || slot_.has_value()) return false;
    slot_ = std::move(value);
    ++putSeq_;
    for (auto* w : waiters_) w->signal();
    cv_.notify_all();
    return true;
  }

  // Called on the receiving thread each time a value is taken (with the channel's lock held: it
  // must only hand work on, such as posting to a loop). Empty to remove.
  void onTake(std::function<void()> fn) {
    std::lock_guard lk(m_);
    onTake_ = std::move(fn);
  }

  // Waits for a value. Empty once the channel is closed.
  std::optional<T> receive() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return slot_.has_value() || closed_; });
    return take(lk);
  }

  template <class Rep, class Period>
  std::optional<T> receiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, timeout, [&] { return slot_.has_value() || closed_; });
    return take(lk);
  }

  std::optional<T> tryReceive() {
    std::unique_lock lk(m_);
    return take(lk);
  }

  // Wakes every waiting sender and receiver; later sends fail and receives return empty.
  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
      for (auto* w : waiters_) w->signal();
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }

  // For select(): register a waiter that is signalled whenever a value is offered.
  void addWaiter(detail::SelectWaiter* w) {
    std::lock_guard lk(m_);
    waiters_.push_back(w);
  }
  void removeWaiter(detail::SelectWaiter* w) {
    std::lock_guard lk(m_);
    std::erase(waiters_, w);
  }

 private:
  bool sendUntil(T value, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lk(m_);
    auto slotFree = [&] { return !slot_.has_value() || closed_; };
    if (deadline) {
      if (!cv_.wait_until(lk, *deadline, slotFree)) return false;
    } else {
      cv_.wait(lk, slotFree);
    }
    if (closed_) return false;
    slot_ = std::move(value);
    const std::uint64_t ticket = ++putSeq_;
    for (auto* w : waiters_) w->signal();
    cv_.notify_all();
    auto taken = [&] { return takeSeq_ >= ticket || closed_; };
    if (deadline) {
      if (!cv_.wait_until(lk, *deadline, taken)) {
        // Not taken in time: withdraw the offer, which is still ours.
        slot_.reset();
        ++takeSeq_;
        cv_.notify_all();
        return false;
      }
    } else {
      cv_.wait(lk, taken);
    }
    if (takeSeq_ >= ticket) return true;
    // Closed while offered and not taken.
    slot_.reset();
    return false;
  }

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++takeSeq_;
    cv_.notify_all();
    if (onTake_) onTake_();
    return v;
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  std::uint64_t putSeq_ = 0;
  std::uint64_t takeSeq_ = 0;
  bool closed_ = false;
  std::vector<detail::SelectWaiter*> waiters_;
  std::function<void()> onTake_;
};

// Waits on two channels at once and takes whichever offers a value first (a pseudo-random
// choice when both do). Index 0 holds a's value, index 1 b's. Empty when both are closed.
template <class A, class B>
std::optional<std::variant<A, B>> select(Channel<A>& a, Channel<B>& b) {
  detail::SelectWaiter w;
  a.addWaiter(&w);
  b.addWaiter(&w);
  thread_local std::minstd_rand coin{0x5eed};
  std::optional<std::variant<A, B>> out;
  for (;;) {
    const bool aFirst = (coin() & 1U) != 0;
    for (int i = 0; i < 2 && !out; ++i) {
      if ((i == 0) == aFirst) {
        if (auto v = a.tryReceive()) out.emplace(std::in_place_index<0>, std::move(*v));
      } else {
        if (auto v = b.tryReceive()) out.emplace(std::in_place_index<1>, std::move(*v));
      }
    }
    if (out || (a.closed() && b.closed())) break;
    std::unique_lock lk(w.m);
    w.cv.wait(lk, [&] { return w.signalled; });
    w.signalled = false;
  }
  a.removeWaiter(&w);
  b.removeWaiter(&w);
  return out;
}

}  // namespace zelk
