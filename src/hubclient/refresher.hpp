// Refresher: keeps the site-data cache current with at most one full-site fetch in flight.
// A notice that changes the site, or a new connection, asks for a refresh: with nothing in
// flight one starts at once; while one is in flight the site is marked dirty and exactly one
// more follows when it ends. Fetches start at most a set number of times a second, and an
// answer reaches the cache only when no answer to a later-sent fetch has reached it already.
// One thread does all of it, however many notices arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/error.hpp"
#include "hubclient/model/model.hpp"

namespace zelk::hubclient {

class Refresher {
 public:
  // Fetches the whole site (blocking; the error when no answer came).
  using Fetch = std::function<Result<ZelkoraMsg>()>;
  // Hands an answer to the cache; false when the cache is going away.
  using Deliver = std::function<bool(ZelkoraMsg)>;
  // Called with the text of a fault thrown by fetch or deliver.
  using OnFault = std::function<void(const std::string&)>;

  // What the refresher has done so far (for tests and benchmarks).
  struct Counts {
    std::uint64_t requested = 0;  // calls of Request
    std::uint64_t started = 0;    // fetches started
    std::uint64_t failed = 0;     // fetches that ended without an answer
    std::uint64_t delivered = 0;  // answers handed to the cache
    std::uint64_t stale = 0;      // answers dropped because a later-sent one was delivered
    std::uint32_t maxInFlight = 0;
    bool idle = true;  // nothing in flight and nothing due
  };

  // perSecond bounds how often fetches start (0: no bound). The thread starts here.
  Refresher(Fetch fetch, Deliver deliver, OnFault onFault, unsigned perSecond);
  // Stops and joins (see Stop).
  ~Refresher();
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // A refresh is wanted: never blocks.
  void Request();
  // No fetch starts after this; waits until the one in flight, if any, has ended. Whatever
  // fetch and deliver wait on must be released first by the owner.
  void Stop();

  Counts counts() const;

 private:
  void run(std::stop_token stop);
  // Hands the answer of fetch number seq on, unless a later-sent fetch's answer already went.
  void offer(std::uint64_t seq, ZelkoraMsg answer);

  const Fetch fetch_;
  const Deliver deliver_;
  const OnFault onFault_;
  const std::chrono::nanoseconds interval_;

  mutable std::mutex m_;
  std::condition_variable_any cv_;
  bool dirty_ = false;                                 // guarded by m_
  std::uint32_t inFlight_ = 0;                         // guarded by m_
  bool delivering_ = false;                            // guarded by m_
  std::uint64_t sentSeq_ = 0;                          // guarded by m_: number of the last fetch started
  std::chrono::steady_clock::time_point lastStart_{};  // guarded by m_
  Counts counts_;                                      // guarded by m_

  // Held from the check of an answer's number until the cache took it, so answers reach the
  // cache in the order of their numbers whoever hands them on.
  std::mutex deliverMu_;
  std::uint64_t deliveredSeq_ = 0;  // guarded by deliverMu_

  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace zelk::hubclient
