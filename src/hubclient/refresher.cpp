#include "hubclient/refresher.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace zelk::hubclient {

namespace {

std::chrono::nanoseconds intervalFor(unsigned perSecond) {
  if (perSecond == 0) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(std::chrono::seconds(1)) / perSecond;
}

}  // namespace

Refresher::Refresher(Fetch fetch, Deliver deliver, OnFault onFault, unsigned perSecond)
    : fetch_(std::move(fetch)),
      deliver_(std::move(deliver)),
      onFault_(std::move(onFault)),
      interval_(intervalFor(perSecond)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

Refresher::~Refresher() { Stop(); }

void Refresher::Request() {
  {
    std::lock_guard lk(m_);
    ++counts_.requested;
    dirty_ = true;
  }
  cv_.notify_all();
}

void Refresher::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();  // wakes the waits on cv_
  thread_.join();
}

Refresher::Counts Refresher::counts() const {
  std::lock_guard lk(m_);
  Counts c = counts_;
  c.idle = !dirty_ && inFlight_ == 0 && !delivering_;
  return c;
}

void Refresher::run(std::stop_token stop) {
  std::unique_lock lk(m_);
  while (!stop.stop_requested()) {
    cv_.wait(lk, stop, [&] { return dirty_; });
    if (stop.stop_requested()) return;
    // Pacing: during a storm of notices the core service is asked for the whole site at most
    // once per interval. Notices arriving meanwhile are covered by the fetch that follows.
    if (counts_.started > 0 && interval_.count() > 0) {
      const auto due = lastStart_ + interval_;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lk, stop, due, [] { return false; });
        if (stop.stop_requested()) return;
      }
    }
    // The mark is cleared as the fetch starts: a notice from here on marks the site dirty
    // again, so the last notice of a storm is always followed by a fetch that starts after it.
    dirty_ = false;
    const std::uint64_t seq = ++sentSeq_;
    lastStart_ = std::chrono::steady_clock::now();
    ++counts_.started;
    ++inFlight_;
    if (inFlight_ > counts_.maxInFlight) counts_.maxInFlight = inFlight_;
    lk.unlock();

    std::optional<ZelkoraMsg> answer;
    try {
      auto fetched = fetch_();
      if (fetched) answer = std::move(*fetched);
    } catch (const std::exception& e) {
      onFault_(e.what());
    } catch (...) {
      onFault_("unknown fault");
    }

    lk.lock();
    --inFlight_;
    if (!answer) {
      // The cache keeps what it has; a dirty mark left meanwhile leads to the next fetch.
      ++counts_.failed;
      continue;
    }
    delivering_ = true;
    lk.unlock();
    try {
      offer(seq, std::move(*answer));
    } catch (const std::exception& e) {
      onFault_(e.what());
    } catch (...) {
      onFault_("unknown fault");
    }
    lk.lock();
    delivering_ = false;
  }
}

void Refresher::offer(std::uint64_t seq, ZelkoraMsg answer) {
  std::lock_guard deliverLock(deliverMu_);
  // Newest data wins: an answer to an older fetch never replaces what a newer one brought.
  // With one fetch in flight answers come in order already; the check keeps that true
  // whatever happens to the connection between fetches.
  if (seq <= deliveredSeq_) {
    std::lock_guard lk(m_);
    ++counts_.stale;
    return;
  }
  deliveredSeq_ = seq;
  if (!deliver_(std::move(answer))) return;
  std::lock_guard lk(m_);
  ++counts_.delivered;
}

}  // namespace zelk::hubclient
