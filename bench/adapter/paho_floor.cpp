// A yardstick for the adapter benchmark, built only where the Paho MQTT C++ client is installed:
// a responder on Paho alone, in a process of its own as the service is, that answers every
// command on its command topic (QoS 1, inside the client's message callback) with a prepared
// answer, the command's "uid" put in as "corid". Nothing else runs here but TCP_NODELAY set on
// its socket (Paho has no option for it).
//
// Usage: bench_paho_floor URI PORT ANSWER-FILE COMMAND-TOPIC ANSWER-TOPIC
// Prints "ready" once subscribed, then answers until it is killed.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <mqtt/async_client.h>

namespace {

// Sets TCP_NODELAY on every socket of this process connected to a peer on the given port.
// Returns how many sockets it set.
int setNoDelayOnSocketsTo(int port) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s URI PORT ANSWER-FILE COMMAND-TOPIC ANSWER-TOPIC\n", argv[0]);
    return 2;
  }
  const std::string brokerUri = argv[1];
  const int brokerPort = std::atoi(argv[2]);
  const std::string cmdTopic = argv[4];
  const std::string evtTopic = argv[5];
  std::ifstream f(argv[3], std::ios::binary);
  const std::string answer{std::istreambuf_iterator<char>(f), {}};
  const auto corid = answer.find("\"corid\":\"");
  if (corid == std::string::npos) return 1;
  const std::string head = answer.substr(0, corid + 9);
  const std::string tail = answer.substr(answer.find('"', corid + 9));
  // The client's buffer is made deep enough for a whole burst (its default of 100 would refuse
  // answers while connected, which a plain responder does not expect); what it still refuses is
  // lost, as a plain responder would lose it.
  mqtt::async_client client(brokerUri, "bench-paho-floor", mqtt::create_options(MQTTVERSION_DEFAULT, 1'000'000));
  mqtt::async_client* pub = &client;  // lives until the process is killed
  client.set_message_callback([pub, &head, &tail, &evtTopic](mqtt::const_message_ptr cmd) {
    const std::string& in = cmd->get_payload_str();
    std::string_view uid;
    if (const auto at = in.find("\"uid\":\""); at != std::string::npos) {
      uid = std::string_view(in).substr(at + 7, in.find('"', at + 7) - (at + 7));
    }
    std::string out;
    out.reserve(head.size() + uid.size() + tail.size());
    out.append(head).append(uid).append(tail);
    try {
      pub->publish(evtTopic, out.data(), out.size(), 1, false);
    } catch (const mqtt::exception&) {
    }
  });
  try {
    client.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
    if (setNoDelayOnSocketsTo(brokerPort) != 1) return 1;
    client.subscribe(cmdTopic, 1)->wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
