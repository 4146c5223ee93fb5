// Round trip through a real broker: a plain Paho client publishes commands (QoS 1) and a
// transport-based responder answers each with a prepared ~27 KB payload (QoS 1). Reports answers
// per second, median and p99 latency with 1 and 64 commands in flight, with TCP_NODELAY on the
// responder's socket and without. The broker runs with set_tcp_nodelay so that it is not what is
// measured, and the requester's own socket gets TCP_NODELAY for the same reason. Usage: bench_busclient_roundtrip [commands per run, default 2000] [seconds per run, default 5]
// [answer value bytes, default 27648]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mqtt/async_client.h>
#include <mutex>
#include <string>
#include <vector>

#include "busclient/mqtt_transport.hpp"
#include "fixtures/mosquitto.hpp"

namespace {

using namespace zelk::busclient;
using Clock = std::chrono::steady_clock;

const std::string kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:zelkora/ad:1";
const std::string kEvtTopic = "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1";

std::string answerRecords(std::size_t bytes) {
  std::string s = "[";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i > 0) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"param":{"heating":{"desired":21.5}},"client":{"name":"Room )" +
         std::to_string(i) + R"("},"type":"room","area":)" + std::to_string(i % 7) + R"(,"outside":false})";
  }
  return s + "]";
}

// Sets TCP_NODELAY on every socket of this process connected to 127.0.0.1:port; called while the
// requester is the only one, so that its own small writes are not what is measured.
int setNoDelayOnSocketsTo(int port) {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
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

// Sends numbered commands, at most `window` unanswered at a time, and times each answer.
class Requester {
 public:
  explicit Requester(const std::string& uri) : client_(uri, "bench-requester") {
    client_.set_message_callback([this](mqtt::const_message_ptr m) { onAnswer(m->get_payload_str()); });
    client_.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
    client_.subscribe(kEvtTopic, 0)->wait();  // QoS 0: the requester itself writes nothing per answer
  }
  ~Requester() {
    try {
      client_.disconnect()->wait();
    } catch (const std::exception&) {
    }
  }

  struct Outcome {
    std::size_t answers = 0;
    double perSecond = 0, medianMs = 0, p99Ms = 0;
  };

  Outcome run(std::size_t count, std::size_t window, std::chrono::seconds limit) {
    {
      std::lock_guard lk(mu_);
      sent_.assign(count, {});
      latencies_.clear();
      outstanding_ = 0;
    }
    const auto start = Clock::now();
    const auto deadline = start + limit;
    std::size_t next = 0;
    for (; next < count && Clock::now() < deadline; ++next) {
      {
        std::unique_lock lk(mu_);
        cv_.wait_until(lk, deadline, [&] { return outstanding_ < window; });
        if (outstanding_ >= window) break;
        ++outstanding_;
        sent_[next] = Clock::now();
      }
      const std::string uid = std::to_string(next);
      const std::string cmd = R"({"type":"cmd.room.get_list","serv":"zelk_db","val_t":"null","val":null,)"
                              R"("tags":null,"props":null,"ver":"1","corid":"","ctime":"2026-01-01T00:00:00Z","uid":")" +
                              uid + "\"}";
      client_.publish(kCmdTopic, cmd.data(), cmd.size(), 1, false);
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
    }
    return o;
  }

 private:
  void onAnswer(const std::string& payload) {
    const auto now = Clock::now();
    const auto at = payload.find("\"corid\":\"");
    if (at == std::string::npos) return;
    const std::size_t n = std::strtoul(payload.c_str() + at + 9, nullptr, 10);
    {
      std::lock_guard lk(mu_);
      if (n >= sent_.size() || sent_[n] == Clock::time_point{}) return;
      latencies_.push_back(std::chrono::duration<double, std::milli>(now - sent_[n]).count());
      sent_[n] = {};
      --outstanding_;
    }
    cv_.notify_all();
  }

  mqtt::async_client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> sent_;
  std::vector<double> latencies_;
  std::size_t outstanding_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const std::chrono::seconds limit(argc > 2 ? std::strtol(argv[2], nullptr, 10) : 5);
  zelk::testing::Mosquitto broker({.tcpNoDelay = true, .extraConfig = "max_queued_messages 0\n"});
  if (!broker.started()) {
    std::fprintf(stderr, "mosquitto did not start\n%s", broker.log().c_str());
    return 1;
  }
  const RawJson answer{answerRecords(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 27 * 1024)};
  std::printf("answer value %zu bytes; %zu commands or %lld s per run\n", answer.text.size(), count,
              static_cast<long long>(limit.count()));
  for (bool noDelay : {true, false}) {
    auto req = std::make_unique<Requester>(broker.uri());
    if (setNoDelayOnSocketsTo(broker.port()) != 1) std::fprintf(stderr, "requester socket not found\n");
    MqttTransport::Settings s;
    s.tcpNoDelay = noDelay;
    auto responder = NewMqttTransport(broker.uri(), noDelay ? "bench-responder-nodelay" : "bench-responder-nagle", "",
                                      "", true, 1, 1, s);
    std::shared_ptr<MqttTransport> pub = responder;
    responder->SetMessageHandler([&, pub](const std::string&, const Address&, TavoMessage cmd, std::string_view) {
      pub->Publish(*NewAddressFromString(kEvtTopic),
                   NewMessage("evt.room.list_report", "zelk_db", "object", answer, std::nullopt, std::nullopt, &cmd));
    });
    if (!responder->Start() || !responder->Subscribe(kCmdTopic)) {
      std::fprintf(stderr, "responder could not connect\n");
      return 1;
    }
    req->run(20, 1, std::chrono::seconds(5));  // warm-up
    for (std::size_t window : {std::size_t{1}, std::size_t{64}}) {
      const auto o = req->run(count, window, limit);
      std::printf("responder TCP_NODELAY %-3s %2zu in flight: %8.0f answers/s  median %7.2f ms  p99 %7.2f ms  (%zu answers)\n",
                  noDelay ? "on" : "off", window, o.perSecond, o.medianMs, o.p99Ms, o.answers);
      std::fflush(stdout);
    }
    responder->SetMessageHandler(nullptr);
    req.reset();
  }
  return 0;
}
