// Round trip through a real broker: a plain libmosquitto client publishes commands (QoS 1) and a
// transport-based responder answers each with a prepared ~27 KB payload (QoS 1). Reports answers
// per second, median and p99 latency with 1 and 64 commands in flight, with TCP_NODELAY on the
// responder's socket and without. The broker runs with set_tcp_nodelay so that it is not what is
// measured, and the requester's own socket gets TCP_NODELAY for the same reason. Usage: bench_busclient_roundtrip [commands per run, default 2000] [seconds per run, default 5]
// [answer value bytes, default 27648]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "busclient/mqtt_transport.hpp"
#include "fixtures/mosquitto.hpp"
#include "support/roundtrip.hpp"

namespace {

using namespace zelk::busclient;
using zelk::bench::kCmdTopic;
using zelk::bench::kEvtTopic;
using zelk::bench::Requester;

std::string answerRecords(std::size_t bytes) {
  std::string s = "[";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i > 0) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"param":{"heating":{"desired":21.5}},"client":{"name":"Room )" +
         std::to_string(i) + R"("},"type":"room","area":)" + std::to_string(i % 7) + R"(,"outside":false})";
  }
  return s + "]";
}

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
  std::printf("answer value %zu bytes; %zu commands or %lld s per run\n", answer.text().size(), count,
              static_cast<long long>(limit.count()));
  for (bool noDelay : {true, false}) {
    auto req = std::make_unique<Requester>(broker.uri());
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
