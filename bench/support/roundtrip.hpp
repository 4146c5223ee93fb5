// Shared by the broker round-trip benchmarks: a plain Paho client that sends numbered
// "cmd.room.get_list" commands (QoS 1), at most a given number unanswered at a time, and times
// each answer by its "corid"; and a helper that gives the requester's own socket TCP_NODELAY so
// that its small writes are not what is measured.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mqtt/async_client.h>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zelk::bench {

inline const std::string kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:zelkora/ad:1";
inline const std::string kEvtTopic = "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1";

// Sets TCP_NODELAY on every socket of this process connected to 127.0.0.1:port; called while the
// requester is the only one. Returns how many sockets it set.
inline int setNoDelayOnSocketsTo(int port) {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    struct stat st {};
    if (e->d_name[0] == '.' || fd == dirfd(dir) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != port) continue;
    const int on = 1;
    n += setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 1 : 0;
  }
  closedir(dir);
  return n;
}

class Requester {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Requester(const std::string& uri, const std::string& clientId = "bench-requester",
                     std::string cmdTopic = kCmdTopic, const std::string& evtTopic = kEvtTopic)
      : client_(uri, clientId), cmdTopic_(std::move(cmdTopic)) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) { onAnswer(m->get_payload_str()); });
    client_.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
    client_.subscribe(evtTopic, 0)->wait();  // QoS 0: the requester itself writes nothing per answer
  }
  ~Requester() {
    try {
      client_.disconnect()->wait();
    } catch (const std::exception&) {
    }
  }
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
    {
      std::lock_guard lk(mu_);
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
                              std::to_string(next) + "\"}";
      client_.publish(cmdTopic_, cmd.data(), cmd.size(), 1, false);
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

  // The first answer received, whole (empty before the first).
  std::string firstAnswer() const {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  void onAnswer(const std::string& payload) {
    const auto now = Clock::now();
    const auto at = payload.find("\"corid\":\"");
    if (at == std::string::npos) return;
    const std::size_t n = std::strtoul(payload.c_str() + at + 9, nullptr, 10);
    {
      std::lock_guard lk(mu_);
      if (last_.empty()) last_ = payload;
      if (n >= sent_.size() || sent_[n] == Clock::time_point{}) return;
      latencies_.push_back(std::chrono::duration<double, std::milli>(now - sent_[n]).count());
      sent_[n] = {};
      --outstanding_;
    }
    cv_.notify_all();
  }

  mqtt::async_client client_;
  std::string cmdTopic_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> sent_;
  std::vector<double> latencies_;
  std::size_t outstanding_ = 0;
  std::string last_;  // the first answer
};

}  // namespace zelk::bench
