#include "busclient/mqtt_transport.hpp"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <mqtt/async_client.h>
#include <vector>

#include "common/excerpt.hpp"
#include "common/log/log.hpp"
#include "common/proxy.hpp"

namespace zelk::busclient {

namespace {

// Where the client connects: host and port of a server URI, and whether it needs TLS.
struct BrokerEndpoint {
  std::string host;
  std::string port;
  bool tls = false;
  bool proxied = false;  // the connection goes through a proxy
};

// The client's TLS options: the broker's certificate is checked against the trusted CAs and its
// name against the URI's host (the client leaves the second check off unless told), both
// unless the settings say insecure.
mqtt::ssl_options sslOptionsFor(const TlsSettings& tls) {
  mqtt::ssl_options ssl;
  ssl.set_enable_server_cert_auth(!tls.insecure);
  ssl.set_verify(!tls.insecure);
  if (!tls.caFile.empty()) ssl.set_trust_store(tls.caFile);
  if (!tls.clientCert.empty()) {
    ssl.set_key_store(tls.clientCert);
    if (!tls.clientKey.empty()) ssl.set_private_key(tls.clientKey);
  }
  return ssl;
}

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

// The choice is made as the core-service side makes it, and both proxy options are set from it.
// The client reads http_proxy/https_proxy by itself, even for a loopback broker and whatever
// no_proxy says, whenever its option is empty (an empty option reaches it as none); the service
// therefore takes those variables out of its environment at start (proxy::TakeOverEnvironment).
void chooseProxy(mqtt::connect_options& opts, BrokerEndpoint& ep, const std::string& serverURI) {
  unsigned port = 0;
  std::from_chars(ep.port.data(), ep.port.data() + ep.port.size(), port);
  const auto choice = ep.tls ? proxy::FromEnvironment({"https_proxy", "HTTPS_PROXY"}, ep.host, static_cast<std::uint16_t>(port))
                             : proxy::FromEnvironment({"http_proxy", "HTTP_PROXY"}, ep.host, static_cast<std::uint16_t>(port));
  opts.set_http_proxy(ep.tls ? std::string() : choice.url);
  opts.set_https_proxy(ep.tls ? choice.url : std::string());
  ep.proxied = !choice.url.empty();
  if (choice.url.empty()) {
    log::debug("<MqttAd> Broker ", proxy::MaskUserInfo(serverURI), " reached directly: ", choice.reason);
  } else {
    log::debug("<MqttAd> Broker ", proxy::MaskUserInfo(serverURI), " reached through proxy ",
               proxy::MaskUserInfo(choice.url), " (", choice.variable, ")");
  }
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

struct MqttTransport::Impl {
  // A completed delivery leaves the publication window and wakes a Publish waiting for room.
  struct DeliveryListener : mqtt::iaction_listener {
    Impl* self;
    explicit DeliveryListener(Impl* s) : self(s) {}
    void on_success(const mqtt::token& tok) override { self->delivered(tok); }
    void on_failure(const mqtt::token& tok) override { self->delivered(tok); }
  };
  // Outcome of the re-subscription made from the on-connect callback, where waiting would block
  // the client's only callback thread.
  struct ResubscribeListener : mqtt::iaction_listener {
    Impl* self;
    explicit ResubscribeListener(Impl* s) : self(s) {}
    void on_success(const mqtt::token& tok) override {
      if (const auto topics = tok.get_topics()) self->deferredMade(*topics);
    }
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
  // Topics recorded in subs while there was no connection: the re-subscription makes them.
  std::set<std::string> deferred;  // guarded by subsMu

  // Records a topic whose subscription failed for want of a connection, so that the
  // re-subscription after the next connection makes it.
  void deferSubscription(const std::string& topic);
  void deferredMade(const mqtt::string_collection& topics);

  // The reason of the last failed connection attempt that was logged; cleared by a connection,
  // so that a reason is logged once for each run of attempts failing the same way.
  std::mutex failureMu;
  std::string lastFailure;
  // Logs why an attempt failed (unless it is the reason logged last) and gives that reason.
  std::string reportConnectFailure(const std::string& libraryReason);

  std::mutex handlerMu;
  std::shared_ptr<const MessageHandler> msgHandler;
  std::shared_ptr<const std::function<void()>> connectedHook;  // guarded by handlerMu

  // One publication at a time enters the client: its check of the buffer's depth and the adding
  // of a message are not one step, and publications racing there could drop the oldest buffered
  // message without a word. No publication is made on the client's callback thread (the handler
  // runs on the worker), so waiting for this lock can never hold up the client.
  std::mutex publishMu;

  // The publication window: publications handed to the client and not yet acknowledged, by the
  // number each was given. It bounds what the client holds for the broker. Never held while
  // calling into the client: the client reports deliveries holding a lock of its own.
  std::mutex windowMu;
  std::condition_variable windowCv;  // a delivery completed, the link came or went, or teardown
  std::set<std::uint64_t> unacked;
  std::uint64_t lastPublicationId = 0;
  bool linkUp = false;
  void delivered(const mqtt::token& tok) {
    const auto id = reinterpret_cast<std::uintptr_t>(tok.get_user_context());
    {
      std::lock_guard lk(windowMu);
      unacked.erase(id);
    }
    windowCv.notify_all();
  }
  void setLink(bool up) {
    {
      std::lock_guard lk(windowMu);
      linkUp = up;
      // What was in flight on a lost connection is the client's to resend or forget; it no
      // longer holds room, so the window cannot shrink for good when no acknowledgement comes.
      if (!up) unacked.clear();
    }
    windowCv.notify_all();
  }

  // Received messages waiting for the worker, in order of arrival. The client's callback only
  // adds to it, so the client keeps reading (acknowledgements, pings) whatever the handler does.
  struct Inbound {
    std::string topic;
    std::string payload;
    std::size_t refusedSize = 0;  // a payload over the limit is not kept, only its size
    bool connected = false;       // not a message: the connection hook's turn
  };
  void queueConnectedHook();
  void runConnectedHook();
  mutable std::mutex inMu;
  std::condition_variable inCv;
  std::deque<Inbound> inbound;
  bool workerStop = false;
  std::uint64_t dropped = 0;         // over the transport's life
  std::uint64_t droppedInRun = 0;    // since the queue was last able to take a message
  std::thread::id workerId;
  // Held through each call of the handler, so that SetMessageHandler can wait for a running one.
  std::mutex callMu;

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
    explicit Active(Impl& i) : impl(i), entered(i.enter()) {}
    ~Active() {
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
  ResubscribeListener resubscribeListener{this};
  // Declared last: destroyed first, so no callback can reach the members above once it is gone.
  std::unique_ptr<mqtt::async_client> client;

  void onConnect();
  void onConnectionLost(const std::string& cause);
  void onMessage(const mqtt::const_message_ptr& msg);
  void work();
  void handle(const Inbound& in);
  // Ends the worker after the message it is handling; what is still queued is dropped and said.
  void stopWorker();
  // Ended by the transport's destructor: joined, or left to finish its call when the last owner
  // lets go of the transport from inside the handler.
  std::jthread worker;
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
    setLink(true);
    log::info("<MqttAd> Connection established with MQTT broker .");
    {
      std::lock_guard lk(failureMu);
      lastFailure.clear();
    }
    if (endpoint && endpoint->tls && settings.tls.insecure) {
      log::warn("<MqttAd> TLS verification is off (mqtt_tls_insecure): the broker's certificate and name are not checked");
    }
    // The hook publishes, and no publication is made on the client's callback thread: the worker
    // runs it, in order with the messages received before this connection.
    queueConnectedHook();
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

void MqttTransport::Impl::deferSubscription(const std::string& topic) {
  {
    std::lock_guard lk(subsMu);
    subs.insert_or_assign(topic, subQos);
    deferred.insert(topic);
  }
  // A connection made between the failure and the recording above has already been through its
  // re-subscription without this topic: subscribe now. Twice is harmless; never is not.
  try {
    if (client->is_connected()) client->subscribe(topic, subQos, nullptr, resubscribeListener);
  } catch (const std::exception& e) {
    log::error("<MqttAd> Can't subscribe. Error :", e.what());
  }
}

void MqttTransport::Impl::deferredMade(const mqtt::string_collection& topics) {
  std::vector<std::string> made;
  {
    std::lock_guard lk(subsMu);
    for (std::size_t i = 0; i < topics.size(); ++i) {
      if (deferred.erase(topics[i]) > 0) made.push_back(topics[i]);
    }
  }
  for (const auto& topic : made) log::info("<MqttAd> Deferred subscription made, topic:", topic);
}

std::string MqttTransport::Impl::reportConnectFailure(const std::string& libraryReason) {
  // The client reports a refused TLS handshake only as a connect or socket failure, in words
  // that vary from attempt to attempt; a handshake of our own with the same settings finds out
  // why (untrusted certificate, wrong name, client certificate required, ...), and that is the
  // reason compared with the last one. That handshake connects directly, so it is not made when the
  // broker is reached through a proxy: it would take a route the configuration does not, and
  // find out about that route.
  std::string why;
  if (endpoint && endpoint->tls && !endpoint->proxied) {
    const auto limit = std::min<std::chrono::milliseconds>(settings.connectTimeout, std::chrono::seconds(10));
    why = DiagnoseTlsHandshake(endpoint->host, endpoint->port, settings.tls, limit);
  }
  const std::string reason = why.empty() ? libraryReason : libraryReason + " (" + why + ")";
  std::lock_guard lk(failureMu);
  if (const std::string& key = why.empty() ? libraryReason : why; key != lastFailure) {
    lastFailure = key;
    log::error("<MqttAd> Connection failed. Error :", reason);
  }
  return reason;
}

void MqttTransport::Impl::onConnectionLost(const std::string& cause) {
  const Active running(*this);
  if (!running.entered) return;
  setLink(false);
  log::error("<MqttAd> Connection lost with MQTT broker . Error : ", cause.empty() ? std::string("connection lost") : cause);
}

// Runs on the client's only callback thread: it hands the message over and returns at once.
void MqttTransport::Impl::onMessage(const mqtt::const_message_ptr& msg) {
  const Active running(*this);
  if (!running.entered || !msg) return;
  try {
    // A real command is well under a kilobyte: a payload over the limit is not even copied.
    const std::string& received = msg->get_payload_str();
    Inbound in{msg->get_topic(), {}, 0};
    if (received.size() > settings.maxPayloadBytes) {
      in.refusedSize = received.size();
    } else {
      in.payload = received;
    }
    std::uint64_t endedRun = 0;
    bool runStarts = false;
    {
      std::lock_guard lk(inMu);
      if (inbound.size() >= settings.receiveQueueLimit) {
        ++dropped;
        runStarts = droppedInRun++ == 0;
      } else {
        endedRun = std::exchange(droppedInRun, 0);
        inbound.push_back(std::move(in));
      }
    }
    if (runStarts) {
      log::warn("<MqttAd> Receive queue full (", settings.receiveQueueLimit,
                " messages waiting): dropping received messages until there is room");
    } else {
      inCv.notify_one();
    }
    if (endedRun > 0) log::info("<MqttAd> Receive queue has room again; messages dropped: ", endedRun);
  } catch (const std::exception& e) {
    log::error("<MqttAd> Can't queue received message. Error :", e.what());
  }
}

void MqttTransport::Impl::queueConnectedHook() {
  {
    std::lock_guard lk(handlerMu);
    if (!connectedHook) return;
  }
  {
    // One per connection, whatever the queue's limit: it is no outside traffic.
    std::lock_guard lk(inMu);
    Inbound turn;
    turn.connected = true;
    inbound.push_back(std::move(turn));
  }
  inCv.notify_one();
}

void MqttTransport::Impl::runConnectedHook() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lk(handlerMu);
    hook = connectedHook;
  }
  try {
    if (hook && *hook) (*hook)();
  } catch (const std::exception& e) {
    log::error("<MqttAd> Connection hook failed. Error :", e.what());
  } catch (...) {
    log::error("<MqttAd> Connection hook failed. Error :", "unknown exception");
  }
}

void MqttTransport::Impl::work() {
  for (;;) {
    Inbound in;
    {
      std::unique_lock lk(inMu);
      inCv.wait(lk, [&] { return workerStop || !inbound.empty(); });
      if (workerStop) return;
      in = std::move(inbound.front());
      inbound.pop_front();
    }
    if (in.connected) {
      runConnectedHook();
    } else {
      handle(in);
    }
  }
}

void MqttTransport::Impl::stopWorker() {
  if (!worker.joinable()) return;
  std::size_t left = 0;
  {
    std::lock_guard lk(inMu);
    workerStop = true;
    left = static_cast<std::size_t>(std::count_if(inbound.begin(), inbound.end(), [](const Inbound& in) { return !in.connected; }));
    inbound.clear();
  }
  inCv.notify_all();
  log::info("<MqttAd> Transport stopping: received messages left unhandled: ", left);
  // The last owner may let go of the transport from inside the handler, on the worker itself.
  if (std::this_thread::get_id() == workerId) {
    worker.detach();
  } else {
    worker.join();
  }
}

void MqttTransport::Impl::handle(const Inbound& in) {
  try {
    const std::string& topic = in.topic;
    log::debug("<MqttAd> New msg from TOPIC: ", topic);
    auto address = NewAddressFromString(topic);
    if (!address) {
      log::error("<MqttAd> Error processing address :", address.error());
      return;
    }
    std::lock_guard calling(callMu);
    std::shared_ptr<const MessageHandler> handler;
    {
      std::lock_guard lk(handlerMu);
      handler = msgHandler;
    }
    if (!handler || !*handler) return;
    if (in.refusedSize > 0) {
      log::error("<MqttAd> Error processing payload :", "payload of ", in.refusedSize, " bytes refused (limit ",
                 settings.maxPayloadBytes, " bytes)");
      return;
    }
    const std::string& payload = in.payload;
    auto [message, err] = NewMessageFromBytes(payload);
    if (err) {
      log::debug(Excerpt(payload));
      log::error("<MqttAd> Error processing payload :", *err);
      return;
    }
    (*handler)(topic, *address, std::move(message), payload);
  } catch (const std::exception& e) {
    // The worker must go on with the next message whatever the handler did.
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
  {
    std::lock_guard lk(impl_->windowMu);  // a Publish waiting for room sees the flag or the wake-up
  }
  impl_->windowCv.notify_all();
  // The message being handled is finished (its answers still go out); the rest are dropped.
  impl_->stopWorker();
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
  {
    std::lock_guard lk(impl_->handlerMu);
    impl_->msgHandler = std::move(h);
  }
  if (std::this_thread::get_id() != impl_->workerId) {
    std::lock_guard waitForRunningCall(impl_->callMu);
  }
}

Result<> MqttTransport::Start() {
  if (!impl_) return fail("MQTT client not set up");
  auto& m = *impl_;
  log::info("<MqttAd> Connecting to MQTT broker ");
  const Error unusable(m.endpoint ? "MQTT client not set up" : "no broker: the server URI does not parse");
  Error last = unusable;
  for (int n = 1; n < m.settings.startFailRetryCount; ++n) {
    Error attempt = unusable;
    if (m.client) {
      try {
        // The client's own reconnection also retries a failed first connection, and may have
        // connected during the pause: a connect on a connected client is never answered.
        if (m.client->is_connected()) {
          m.setLink(true);
          return {};
        }
        auto tok = m.client->connect(m.connOpts);
        m.keep(tok);
        // The client ends an attempt within its connect time-out; the wait is bounded all the same,
        // as a connection made by the client itself just before this one leaves it unanswered.
        if (tok->wait_for(m.settings.connectTimeout + std::chrono::seconds(5)) || m.client->is_connected()) {
          m.setLink(true);
          return {};
        }
        attempt = Error("no answer to the connection attempt");
      } catch (const mqtt::exception& e) {
        attempt = Error(e.what());
      } catch (const std::exception& e) {
        attempt = Error(e.what());
      }
    }
    last = Error(m.reportConnectFailure(attempt.text));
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
  // Without a connection the failure says nothing about the topic: it is recorded all the same,
  // or a service whose broker came up late would stay deaf to it for good. A refusal by a
  // connected broker is not recorded.
  if (!topic.empty() && m.client && !IsConnected()) m.deferSubscription(topic);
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
  // While connected, at most publishWindow publications await the broker's acknowledgement: a
  // publication waits here for room, which each acknowledgement makes. While disconnected there
  // is no wait, and the client's buffer keeps what goes out after the reconnection.
  const auto deadline = std::chrono::steady_clock::now() + m.settings.publishRoomLimit;
  std::uint64_t id = 0;
  {
    std::unique_lock lk(m.windowMu);
    const bool room = m.windowCv.wait_until(lk, deadline, [&] {
      return m.unacked.size() < m.settings.publishWindow || !m.linkUp || m.isStopping();
    });
    if (!room) {
      lk.unlock();
      log::error("<MqttAd> Can't publish msg to topic:", topic, " Error :",
                 "no acknowledgement from the broker for the publications in flight");
      return {};
    }
    id = ++m.lastPublicationId;
    m.unacked.insert(id);
  }
  auto leaveWindow = [&] {
    {
      std::lock_guard lk(m.windowMu);
      m.unacked.erase(id);
    }
    m.windowCv.notify_all();
  };
  // A full buffer means the client is still writing earlier messages (buffered while
  // disconnected, or a buffer smaller than the window): while connected, wait for room (woken by
  // each completed delivery) instead of losing this one. While disconnected, what the buffer
  // cannot hold is logged.
  auto step = std::chrono::milliseconds(1);
  mqtt::const_message_ptr out;
  for (;;) {
    try {
      // The written message is handed over, not copied again (an answer may be tens of KB).
      if (!out) out = mqtt::message::create(topic, mqtt::binary_ref(std::move(*json)), m.pubQos, false);
      std::lock_guard lk(m.publishMu);
      m.client->publish(out, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)), m.deliveryListener);
      return {};
    } catch (const mqtt::exception& e) {
      const bool full = e.get_return_code() == MQTTASYNC_MAX_BUFFERED_MESSAGES;
      if (!full || !m.client->is_connected() || std::chrono::steady_clock::now() >= deadline || m.isStopping()) {
        leaveWindow();
        log::error("<MqttAd> Can't publish msg to topic:", topic, " Error :", e.what());
        return {};
      }
    } catch (const std::exception& e) {
      leaveWindow();
      log::error("<MqttAd> Can't publish msg to topic:", topic, " Error :", e.what());
      return {};
    }
    // Woken early by a completed delivery; the step bounds the wait, as the client's buffer also
    // empties by writing messages whose deliveries are reported later.
    std::unique_lock lk(m.windowMu);
    m.windowCv.wait_for(lk, step);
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
    mqtt::delivery_token_ptr tok;
    {
      std::lock_guard lk(m.publishMu);
      tok = m.client->publish(topic, payload.data(), payload.size(), m.pubQos, retained);
    }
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

std::uint64_t MqttTransport::DroppedMessages() const {
  if (!impl_) return 0;
  std::lock_guard lk(impl_->inMu);
  return impl_->dropped;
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
  if (m.endpoint && m.endpoint->tls) opts.set_ssl(sslOptionsFor(settings.tls));
  if (m.endpoint) chooseProxy(opts, *m.endpoint, serverURI);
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
    // The worker shares the state: when the last owner lets go of the transport from inside the
    // handler, the worker outlives the transport and ends after that call.
    m.worker = std::jthread([state = t->impl_] { state->work(); });
    m.workerId = m.worker.get_id();
  }
  return t;
}

}  // namespace zelk::busclient
