#include "hubclient/policy/refresh_policy.hpp"

#include <algorithm>

namespace zelk::hubclient {

namespace {

RefreshPolicy::Clock::duration intervalFor(unsigned perSecond) {
  if (perSecond == 0) return RefreshPolicy::Clock::duration::zero();
  return std::chrono::duration_cast<RefreshPolicy::Clock::duration>(std::chrono::nanoseconds(1'000'000'000) / perSecond);
}

}  // namespace

RefreshPolicy::RefreshPolicy(unsigned perSecond, std::chrono::milliseconds retryPause)
    : interval_(intervalFor(perSecond)), retryPause_(retryPause) {}

void RefreshPolicy::request() {
  ++counts_.requested;
  dirty_ = true;
  counts_.idle = false;
}

void RefreshPolicy::connected() {
  retryAt_.reset();
  request();
}

std::optional<RefreshPolicy::Clock::time_point> RefreshPolicy::due() const {
  if (!dirty_ || inFlight_ != 0) return std::nullopt;
  Clock::time_point at{};
  // Pacing: during a storm of notices the core service is asked for the whole site at most once
  // per interval; notices arriving meanwhile are covered by the fetch that follows.
  if (lastStart_) at = std::max(at, *lastStart_ + interval_);
  if (retryAt_) at = std::max(at, *retryAt_);
  return at;
}

std::optional<std::uint64_t> RefreshPolicy::start(Clock::time_point now) {
  const auto at = due();
  if (!at || *at > now) return std::nullopt;
  // The mark is cleared as the fetch starts: a notice from here on marks the site dirty again,
  // so the last notice of a storm is always followed by a fetch that starts after it.
  dirty_ = false;
  retryAt_.reset();
  lastStart_ = now;
  ++counts_.started;
  ++inFlight_;
  counts_.maxInFlight = std::max(counts_.maxInFlight, inFlight_);
  counts_.idle = false;
  return ++startedSeq_;
}

bool RefreshPolicy::answered(std::uint64_t seq) {
  finish();
  // Newest data wins: an answer to an older fetch never replaces what a newer one brought.
  if (seq <= appliedSeq_) {
    ++counts_.stale;
    return false;
  }
  appliedSeq_ = seq;
  ++counts_.delivered;
  return true;
}

void RefreshPolicy::failed(Clock::time_point now, bool retry) {
  finish();
  ++counts_.failed;
  if (retry) {
    dirty_ = true;
    retryAt_ = now + retryPause_;
  }
  counts_.idle = !dirty_ && inFlight_ == 0;
}

void RefreshPolicy::finish() {
  if (inFlight_ > 0) --inFlight_;
  counts_.idle = !dirty_ && inFlight_ == 0;
}

}  // namespace zelk::hubclient
