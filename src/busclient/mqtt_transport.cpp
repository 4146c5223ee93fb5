#include "busclient/mqtt_transport.hpp"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <mqtt/async_client.h>
#include <vector>

#include "common/log/log.hpp"

namespace zelk::busclient {

namespace {

// Where the client connects: host and port of a server URI, and whether it needs TLS.
struct BrokerEndpoint {
  std::string host;
  std::string port;
  bool tls = false;
};

// Reads scheme://host[:port][/path] (or host[:port], which the client takes as tcp). Empty when
// the text is no URI the client can use.
std::optional<BrokerEndpoint> parseServerURI(std::string_view uri) {
  BrokerEndpoint ep;
  std::string_view rest = uri;
  std::string defaultPort = "1883";
  if (const auto sep = uri.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = uri.substr(0, sep);
    rest = uri.substr(sep + 3);
    if (scheme == "tcp" || scheme == "mqtt") {
    } else if (scheme == "ssl" || scheme == "mqtts") {
      ep.tls = true;
      defaultPort = "8883";
    } else if (scheme == "ws") {
      defaultPort = "80";
    } else if (scheme == "wss") {
      ep.tls = true;
      defaultPort = "443";
    } else {
      return std::nullopt;
    }
  }
  rest = rest.substr(0, rest.find('/'));
  std::string_view portText;
  if (rest.starts_with('[')) {  // [ipv6]:port
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    ep.host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    const auto colon = rest.rfind(':');
    ep.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
  }
  if (ep.host.empty() || ep.host.find_first_of(" \t\r\n:") != std::string::npos) return std::nullopt;
  if (!portText.empty()) {
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const int port = std::stoi(std::string(portText));
    if (port < 1 || port > 65535) return std::nullopt;
    ep.port = portText;
  } else {
    ep.port = defaultPort;
  }
  return ep;
}

bool samePeer(const sockaddr_storage& a, const sockaddr* b) {
  if (a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

}  // namespace

// Why this exists: the MQTT client never sets TCP_NODELAY on its socket and has no option for it.
// With QoS 1 an answer to a command is written right after the command's PUBACK; with Nagle's
// algorithm on, that second small write waits for the broker's delayed ACK (about 40 ms on
// Linux), which limits a one-at-a-time exchange to about 25 answers a second. The client does not
// hand out its socket, so we find it among the process's own descriptors by its peer: a TCP
// socket connected to the broker's resolved address and port. Any other socket of this process
// connected to the same broker gets the option too, which is harmless. Returns how many were set.
int setTcpNoDelayOnBrokerSockets(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return 0;
  std::vector<sockaddr_storage> peers;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof ss));
    peers.push_back(ss);
  }
  freeaddrinfo(found);

  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    // Only sockets are touched; the link text says what a descriptor is without using it.
    char link[64];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0 || std::string_view(link, static_cast<std::size_t>(n)).substr(0, 7) != "socket:") continue;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    const bool match = std::any_of(peers.begin(), peers.end(),
                                   [&](const sockaddr_storage& p) { return samePeer(p, reinterpret_cast<sockaddr*>(&peer)); });
    if (!match) continue;
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    const int on = 1;
    if (setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) ++count;
  }
  closedir(dir);
  return count;
}

namespace {
// True on a thread while it runs one of the client's callbacks (the message handler included).
thread_local bool inClientCallback = false;
}  // namespace

struct MqttTransport::Impl {
  // Wakes a Publish that waits for room in the client's buffer whenever a delivery completes.
  struct DeliveryListener : mqtt::iaction_listener {
    Impl* self;
    explicit DeliveryListener(Impl* s) : self(s) {}
    void on_success(const mqtt::token&) override { self->roomCv.notify_all(); }
    void on_failure(const mqtt::token&) override { self->roomCv.notify_all(); }
  };
  // Outcome of the re-subscription made from the on-connect callback, where waiting would block
  // the client's only callback thread.
  struct ResubscribeListener : mqtt::iaction_listener {
    void on_success(const mqtt::token&) override {}
    void on_failure(const mqtt::token& tok) override {
      log::error("Can't subscribe. Error :", mqtt::exception::error_str(tok.get_return_code()));
    }
  };

  Settings settings;
  std::uint8_t subQos = 1;
  std::uint8_t pubQos = 1;
  std::optional<BrokerEndpoint> endpoint;
  mqtt::connect_options connOpts;

  mutable std::mutex subsMu;
  std::map<std::string, std::uint8_t> subs;

  std::mutex handlerMu;
  std::shared_ptr<const MessageHandler> msgHandler;
  std::shared_ptr<const std::function<void()>> connectedHook;  // guarded by handlerMu

  // One publication at a time enters the client: its check of the buffer's depth and the adding
  // of a message are not one step, and publications racing there could drop the oldest buffered
  // message without a word. A publication made inside a client callback never waits for it (see
  // Publish).
  std::mutex publishMu;

  std::mutex roomMu;
  std::condition_variable roomCv;

  std::mutex stopMu;  // wakes Start's pauses at teardown
  std::condition_variable stopCv;

  // Client callbacks in progress, so that teardown waits for them. A count rather than a lock
  // held through the callback: the client calls some callbacks with its own lock held, and a
  // callback calls back into the client.
  std::mutex activeMu;
  std::condition_variable activeCv;
  int active = 0;
  bool stopping = false;
  // Marks a callback as running; false once teardown has begun (the callback then does nothing).
  bool enter() {
    std::lock_guard lk(activeMu);
    if (stopping) return false;
    ++active;
    return true;
  }
  void leave() {
    {
      std::lock_guard lk(activeMu);
      --active;
    }
    activeCv.notify_all();
  }
  struct Active {
    Impl& impl;
    bool entered;
    bool outer;
    explicit Active(Impl& i) : impl(i), entered(i.enter()), outer(std::exchange(inClientCallback, true)) {}
    ~Active() {
      inClientCallback = outer;
      if (entered) impl.leave();
    }
  };

  // Tokens we waited on are kept until the client is gone: the client may still be signalling a
  // token's completion on its own thread when the wait returns.
  std::mutex tokensMu;
  std::vector<mqtt::token_ptr> waitedTokens;
  void keep(mqtt::token_ptr tok) {
    std::lock_guard lk(tokensMu);
    if (waitedTokens.size() >= 64) waitedTokens.erase(waitedTokens.begin(), waitedTokens.begin() + 32);
    waitedTokens.push_back(std::move(tok));
  }

  DeliveryListener deliveryListener{this};
  ResubscribeListener resubscribeListener;
  // Declared last: destroyed first, so no callback can reach the members above once it is gone.
  std::unique_ptr<mqtt::async_client> client;

  void onConnect();
  void onConnectionLost(const std::string& cause);
  void onMessage(const mqtt::const_message_ptr& msg);
  bool pause(std::chrono::milliseconds d) {  // false when stopping
    std::unique_lock lk(stopMu);
    return !stopCv.wait_for(lk, d, [&] { return isStopping(); });
  }
  bool isStopping() {
    std::lock_guard lk(activeMu);
    return stopping;
  }
};

void MqttTransport::Impl::onConnect() {
  const Active running(*this);
  if (!running.entered) return;
  try {
    // Before anything else goes out on the new connection.
    if (settings.tcpNoDelay && endpoint) setTcpNoDelayOnBrokerSockets(endpoint->host, endpoint->port);
    log::info("<MqttAd> Connection established with MQTT broker .");
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard lk(handlerMu);
      hook = connectedHook;
    }
    if (hook && *hook) (*hook)();
    std::vector<std::string> topics;
    mqtt::iasync_client::qos_collection qos;
    {
      std::lock_guard lk(subsMu);
      for (const auto& [t, q] : subs) {
        topics.push_back(t);
        qos.push_back(q);
      }
    }
    if (topics.empty()) return;
    // The session is clean: after a reconnection the broker has forgotten every subscription.
    client->subscribe(mqtt::string_collection::create(topics), qos, nullptr, resubscribeListener);
  } catch (const mqtt::exception& e) {
    log::error("Can't subscribe. Error :", e.what());
  } catch (const std::exception& e) {
    log::error("Can't subscribe. Error :", e.what());
  }
}

void MqttTransport::Impl::onConnectionLost(const std::string& cause) {
  const Active running(*this);
  if (!running.entered) return;
  log::error("<MqttAd> Connection lost with MQTT broker . Error : ", cause.empty() ? std::string("connection lost") : cause);
}

void MqttTransport::Impl::onMessage(const mqtt::const_message_ptr& msg) {
  const Active running(*this);
  if (!running.entered || !msg) return;
  try {
    const std::string& topic = msg->get_topic();
    log::debug("<MqttAd> New msg from TOPIC: ", topic);
    auto address = NewAddressFromString(topic);
    if (!address) {
      log::error("<MqttAd> Error processing address :", address.error());
      return;
    }
    std::shared_ptr<const MessageHandler> handler;
    {
      std::lock_guard lk(handlerMu);
      handler = msgHandler;
    }
    if (!handler || !*handler) return;
    const std::string& payload = msg->get_payload_str();
    auto [message, err] = NewMessageFromBytes(payload);
    if (err) {
      log::debug(std::string_view(payload));
      log::error("<MqttAd> Error processing payload :", *err);
      return;
    }
    (*handler)(topic, *address, std::move(message), payload);
  } catch (const std::exception& e) {
    // The delivery task must go on with the next message whatever the handler did.
    log::error("<MqttAd> Message handler failed. Error :", e.what());
  } catch (...) {
    log::error("<MqttAd> Message handler failed. Error :", "unknown exception");
  }
}

MqttTransport::MqttTransport() = default;

MqttTransport::~MqttTransport() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->activeMu);
    impl_->stopping = true;
  }
  {
    std::lock_guard lk(impl_->stopMu);  // a pause in Start sees the flag or gets the wake-up
  }
  impl_->stopCv.notify_all();
  impl_->roomCv.notify_all();
  if (impl_->client) {
    try {
      if (impl_->client->is_connected()) {
        auto tok = impl_->client->disconnect(0);
        impl_->keep(tok);
        tok->wait_for(std::chrono::seconds(5));
      }
    } catch (const std::exception&) {
      // Going away either way.
    }
    std::unique_lock lk(impl_->activeMu);  // a callback still running finishes first
    impl_->activeCv.wait(lk, [&] { return impl_->active == 0; });
  }
  impl_->client.reset();
}

void MqttTransport::SetMessageHandler(MessageHandler handler) {
  if (!impl_) return;
  auto h = std::make_shared<const MessageHandler>(std::move(handler));
  std::lock_guard lk(impl_->handlerMu);
  impl_->msgHandler = std::move(h);
}

Result<> MqttTransport::Start() {
  if (!impl_) return fail("MQTT client not set up");
  auto& m = *impl_;
  log::info("<MqttAd> Connecting to MQTT broker ");
  Error last(m.endpoint ? "MQTT client not set up" : "no broker: the server URI does not parse");
  for (int n = 1; n < m.settings.startFailRetryCount; ++n) {
    if (m.client) {
      try {
        auto tok = m.client->connect(m.connOpts);
        m.keep(tok);
        tok->wait();
        return {};
      } catch (const mqtt::exception& e) {
        last = Error(e.what());
      } catch (const std::exception& e) {
        last = Error(e.what());
      }
    }
    log::info("<MqttAd> Connection failed , retrying after ", n * n, " sec.... ");
    if (!m.pause(m.settings.startRetryUnit * (n * n))) break;
  }
  return std::unexpected(last);
}

Result<> MqttTransport::Subscribe(const std::string& topic) {
  if (!impl_) return fail("MQTT client not set up");
  auto& m = *impl_;
  log::debug("<MqttAd> Subscribing to topic:", topic);
  Error err;
  if (topic.empty()) {
    err = Error("Empty topic");
  } else if (!m.client) {
    err = Error("not connected to a broker");
  } else {
    try {
      auto tok = m.client->subscribe(topic, m.subQos);
      m.keep(tok);
      tok->wait();
      std::lock_guard lk(m.subsMu);
      m.subs.insert_or_assign(topic, m.subQos);
      return {};
    } catch (const mqtt::exception& e) {
      err = Error(e.what());
    } catch (const std::exception& e) {
      err = Error(e.what());
    }
  }
  log::error("<MqttAd> Can't subscribe. Error :", err);
  return std::unexpected(err);
}

Result<> MqttTransport::Publish(Address address, const TavoMessage& message) {
  if (!impl_) return fail("MQTT client not set up");
  auto& m = *impl_;
  auto json = message.SerializeToJson();
  const std::string topic = address.Serialize();
  if (!json) return std::unexpected(json.error());
  log::debug("<MqttAd> Publishing msg to topic:", topic);
  if (!m.client) {
    log::error("<MqttAd> Can't publish msg to topic:", topic, " Error :", "not connected to a broker");
    return {};
  }
  // The broker drops a client that publishes to such a topic, and with the clean session every
  // message still in flight is lost: this one is refused instead (an address with a wildcard
  // component or a resource type without a layout gives one).
  if (topic.empty() || topic.find_first_of(std::string_view("+#\0", 3)) != std::string::npos) {
    log::error("<MqttAd> Can't publish msg to topic:", topic, " Error :",
               "a topic name must not be empty nor hold the wildcards + and #");
    return {};
  }
  // While connected, a full buffer means the client is still writing earlier messages: wait for
  // room (woken by each completed delivery) instead of losing this one. While disconnected the
  // buffer holds what goes out after the reconnection; what it cannot hold is logged.
  const auto deadline = std::chrono::steady_clock::now() + m.settings.publishRoomLimit;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    try {
      // The client runs its callbacks holding a lock of its own that every publication takes, so
      // a thread holding publishMu may be waiting for the very callback that wants publishMu: a
      // publication from a callback only takes publishMu when it is free. Going on without it
      // risks only the race above, which needs a full buffer; waiting for it risks a deadlock.
      std::unique_lock lk(m.publishMu, std::defer_lock);
      if (inClientCallback) {
        (void)lk.try_lock();
      } else {
        lk.lock();
      }
      m.client->publish(topic, json->data(), json->size(), m.pubQos, false, nullptr, m.deliveryListener);
      return {};
    } catch (const mqtt::exception& e) {
      const bool full = e.get_return_code() == MQTTASYNC_MAX_BUFFERED_MESSAGES;
      if (!full || !m.client->is_connected() || std::chrono::steady_clock::now() >= deadline || m.isStopping()) {
        log::error("<MqttAd> Can't publish msg to topic:", topic, " Error :", e.what());
        return {};
      }
    } catch (const std::exception& e) {
      log::error("<MqttAd> Can't publish msg to topic:", topic, " Error :", e.what());
      return {};
    }
    // Woken early by a completed delivery; the step bounds the wait when that completion is
    // reported on the thread that is waiting here (a Publish from inside the message handler).
    std::unique_lock lk(m.roomMu);
    m.roomCv.wait_for(lk, step);
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

void MqttTransport::SetWill(Will will) {
  if (!impl_) return;
  impl_->connOpts.set_will(mqtt::will_options(mqtt::string_ref(will.topic), will.payload.data(), will.payload.size(), will.qos, will.retained));
}

void MqttTransport::SetConnectedHook(std::function<void()> hook) {
  if (!impl_) return;
  auto h = std::make_shared<const std::function<void()>>(std::move(hook));
  std::lock_guard lk(impl_->handlerMu);
  impl_->connectedHook = std::move(h);
}

Result<> MqttTransport::PublishRaw(const std::string& topic, std::string_view payload, bool retained,
                                   std::chrono::milliseconds wait) {
  if (!impl_ || !impl_->client) return fail("not connected to a broker");
  auto& m = *impl_;
  log::debug("<MqttAd> Publishing msg to topic:", topic);
  try {
    auto tok = m.client->publish(topic, payload.data(), payload.size(), m.pubQos, retained);
    if (wait.count() == 0) return {};
    m.keep(tok);
    if (!tok->wait_for(wait)) return fail("no acknowledgement from the broker within " + std::to_string(wait.count()) + " ms");
    return {};
  } catch (const std::exception& e) {
    log::error("<MqttAd> Can't publish msg to topic:", topic, " Error :", e.what());
    return fail(e.what());
  }
}

Result<> MqttTransport::Disconnect(std::chrono::milliseconds limit) {
  if (!impl_ || !impl_->client) return {};
  auto& m = *impl_;
  try {
    if (!m.client->is_connected()) return fail("not connected");
    auto tok = m.client->disconnect(static_cast<int>(limit.count()));
    m.keep(tok);
    // The client bounds its own wait by the limit; a little more here covers its bookkeeping.
    if (!tok->wait_for(limit + std::chrono::milliseconds(500))) return fail("disconnect did not complete");
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::map<std::string, std::uint8_t> MqttTransport::Subscriptions() const {
  if (!impl_) return {};
  std::lock_guard lk(impl_->subsMu);
  return impl_->subs;
}

bool MqttTransport::IsConnected() const {
  if (!impl_ || !impl_->client) return false;
  try {
    return impl_->client->is_connected();
  } catch (const std::exception&) {
    return false;
  }
}

std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI, const std::string& clientID,
                                                const std::string& username, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                                                const MqttTransport::Settings& settings) {
  std::shared_ptr<MqttTransport> t(new MqttTransport());
  t->impl_ = std::make_shared<MqttTransport::Impl>();
  auto& m = *t->impl_;
  m.settings = settings;
  m.subQos = subQos;
  m.pubQos = pubQos;
  m.endpoint = parseServerURI(serverURI);

  auto opts = mqtt::connect_options_builder()
                  .clean_session(cleanSession)
                  .keep_alive_interval(settings.keepAlive)
                  .connect_timeout(settings.connectTimeout)
                  .automatic_reconnect(settings.minReconnectWait, settings.maxReconnectWait)
                  .finalize();
  if (!username.empty()) opts.set_user_name(username);
  if (!password.empty()) opts.set_password(password);
  if (m.endpoint && m.endpoint->tls) opts.set_ssl(mqtt::ssl_options());  // system certificate store
  m.connOpts = opts;

  mqtt::create_options create(MQTTVERSION_DEFAULT, settings.maxBufferedMessages);
  create.set_send_while_disconnected(true, false);
  // A URI that does not parse leaves the transport without a broker: no client is made (the
  // client would leak a little on every attempt to reach an empty address), and every
  // connection attempt fails.
  if (m.endpoint) {
    try {
      m.client = std::make_unique<mqtt::async_client>(serverURI, clientID, create, nullptr);
    } catch (const std::exception& e) {
      log::error("<MqttAd> Can't create MQTT client. Error :", e.what());
    }
  }
  if (m.client) {
    MqttTransport::Impl* self = &m;
    m.client->set_connected_handler([self](const std::string&) { self->onConnect(); });
    m.client->set_connection_lost_handler([self](const std::string& cause) { self->onConnectionLost(cause); });
    m.client->set_message_callback([self](mqtt::const_message_ptr msg) { self->onMessage(msg); });
  }
  return t;
}

}  // namespace zelk::busclient
