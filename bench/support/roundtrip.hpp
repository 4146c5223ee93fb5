// Shared by the broker round-trip benchmarks: a plain bus participant (libmosquitto, Nagle off on
// its socket) that sends numbered "cmd.room.get_list" commands (QoS 1), at most a given number
// unanswered at a time, and times each answer by its "corid".
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/mosq_client.hpp"

namespace zelk::bench {

inline const std::string kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:zelkora/ad:1";
inline const std::string kEvtTopic = "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1";

class Requester {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Requester(const std::string& uri, const std::string& clientId = "bench-requester",
                     std::string cmdTopic = kCmdTopic, const std::string& evtTopic = kEvtTopic)
      : cmdTopic_(std::move(cmdTopic)) {
    client_ = std::make_unique<MosqClient>(uri, clientId,
                                           [this](std::string_view, std::string_view payload) { onAnswer(payload); });
    client_->subscribe(evtTopic, 0);  // QoS 0: the requester itself writes nothing per answer
  }
  ~Requester() { client_.reset(); }  // its thread stops before the rest goes
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  struct Outcome {
    std::size_t answers = 0;
    double perSecond = 0, medianMs = 0, p99Ms = 0, meanMs = 0, maxMs = 0;
    double cpuUs = 0;  // the responder's CPU time per answer, when the caller measures it
  };

  // Sends up to `count` commands, at most `window` unanswered, until `limit` has passed; then
  // waits up to 10 s for the outstanding answers.
  Outcome run(std::size_t count, std::size_t window, std::chrono::seconds limit) {
    std::size_t base = 0;
    {
      std::lock_guard lk(mu_);
      base_ += sent_.size();  // every command of the requester has a number of its own
      base = base_;
      sent_.assign(count, {});
      latencies_.clear();
      outstanding_ = 0;
    }
    const auto start = Clock::now();
    const auto deadline = start + limit;
    for (std::size_t next = 0; next < count && Clock::now() < deadline; ++next) {
      {
        std::unique_lock lk(mu_);
        cv_.wait_until(lk, deadline, [&] { return outstanding_ < window; });
        if (outstanding_ >= window) break;
        ++outstanding_;
        sent_[next] = Clock::now();
      }
      const std::string cmd = R"({"type":"cmd.room.get_list","serv":"zelk_db","val_t":"null","val":null,)"
                              R"("tags":null,"props":null,"ver":"1","corid":"","ctime":"2026-01-01T00:00:00Z","uid":")" +
                              std::to_string(base + next) + "\"}";
      client_->publish(cmdTopic_, cmd, 1);
    }
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return outstanding_ == 0; });
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Outcome o;
    o.answers = latencies_.size();
    o.perSecond = static_cast<double>(o.answers) / elapsed;
    std::vector<double> l = latencies_;
    std::sort(l.begin(), l.end());
    if (!l.empty()) {
      o.medianMs = l[l.size() / 2];
      o.p99Ms = l[std::min(l.size() - 1, l.size() * 99 / 100)];
      o.maxMs = l.back();
      double sum = 0;
      for (const double x : l) sum += x;
      o.meanMs = sum / static_cast<double>(l.size());
    }
    return o;
  }

  // One command, sent now; its latency in ms, or nothing when no answer came within 10 s.
  std::optional<double> once() {
    const Outcome o = run(1, 1, std::chrono::seconds(1));
    if (o.answers == 0) return std::nullopt;
    return o.medianMs;
  }

  // When the last answer arrived.
  Clock::time_point lastAnswerAt() const {
    std::lock_guard lk(mu_);
    return lastAt_;
  }

  // The first answer received, whole (empty before the first).
  std::string firstAnswer() const {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  void onAnswer(std::string_view payload) {
    const auto now = Clock::now();
    const auto at = payload.find("\"corid\":\"");
    if (at == std::string_view::npos) return;
    std::size_t n = 0;
    for (std::size_t i = at + 9; i < payload.size() && payload[i] >= '0' && payload[i] <= '9'; ++i) {
      n = n * 10 + static_cast<std::size_t>(payload[i] - '0');
    }
    {
      std::lock_guard lk(mu_);
      if (last_.empty()) last_ = payload;
      lastAt_ = now;
      if (n < base_) return;  // an answer to an earlier run's command
      n -= base_;
      if (n >= sent_.size() || sent_[n] == Clock::time_point{}) return;
      latencies_.push_back(std::chrono::duration<double, std::milli>(now - sent_[n]).count());
      sent_[n] = {};
      --outstanding_;
    }
    cv_.notify_all();
  }

  std::string cmdTopic_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> sent_;
  std::vector<double> latencies_;
  std::size_t outstanding_ = 0;
  std::string last_;  // the first answer
  Clock::time_point lastAt_;
  std::size_t base_ = 0;  // the number of the current run's first command
  std::unique_ptr<MosqClient> client_;  // last: its thread calls onAnswer
};

}  // namespace zelk::bench
