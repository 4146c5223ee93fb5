// RefreshPolicy: when the site-data cache is fetched again. A notice that changes the site, or
// a new connection, marks the site dirty; a fetch starts when the site is dirty, none is in
// flight and the pacing allows (at most perSecond starts a second); a fetch that got no answer
// leaves the mark set and the next one waits the retry pause; an answer is applied only when no
// answer to a later-started fetch was applied before it. Plain data with the time passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zelk::hubclient {

class RefreshPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // What has been done so far (for the health report, tests and benchmarks).
  struct Counts {
    std::uint64_t requested = 0;  // calls of request
    std::uint64_t started = 0;    // fetches started
    std::uint64_t failed = 0;     // fetches that ended without an answer to apply
    std::uint64_t delivered = 0;  // answers applied
    std::uint64_t stale = 0;      // answers dropped because a later-started one was applied
    std::uint32_t maxInFlight = 0;
    bool idle = true;  // nothing in flight and nothing due
  };

  RefreshPolicy(unsigned perSecond, std::chrono::milliseconds retryPause);

  // A refresh is wanted.
  void request();
  // A new connection is open: a refresh is wanted at once, whatever retry pause was running.
  void connected();
  // The next fetch may start at this time (now or later), or nothing is due. Looks only.
  std::optional<Clock::time_point> due() const;
  // Starts a fetch if one is due at now: its number, which finished takes back.
  std::optional<std::uint64_t> start(Clock::time_point now);
  // The fetch got an answer: true when it is to be applied (newest wins).
  bool answered(std::uint64_t seq);
  // The fetch ended without an answer to apply. With retry (no answer came: a time-out, a lost
  // connection) the site stays dirty and the next fetch waits the retry pause; without (an
  // answer came and was refused) only a new request marks the site again.
  void failed(Clock::time_point now, bool retry);

  const Counts& counts() const { return counts_; }
  bool inFlight() const { return inFlight_ != 0; }

 private:
  void finish();

  const Clock::duration interval_;
  const Clock::duration retryPause_;
  bool dirty_ = false;
  std::uint32_t inFlight_ = 0;
  std::uint64_t startedSeq_ = 0;
  std::uint64_t appliedSeq_ = 0;
  std::optional<Clock::time_point> lastStart_;
  std::optional<Clock::time_point> retryAt_;
  Counts counts_;
};

}  // namespace zelk::hubclient
