#include "busclient/mqtt_transport.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "busclient/mosquitto_session.hpp"
#include "busclient/reconnect_schedule.hpp"
#include "common/excerpt.hpp"
#include "common/host_port.hpp"
#include "common/log/log.hpp"
#include "common/loop.hpp"
#include "common/proxy.hpp"

namespace zelk::busclient {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Result<BrokerEndpoint> parseServerURI(std::string_view uri) {
  BrokerEndpoint ep;
  std::string_view rest = uri;
  std::uint16_t defaultPort = 1883;
  if (uri.empty()) return fail("is empty");
  if (const auto sep = uri.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = uri.substr(0, sep);
    rest = uri.substr(sep + 3);
    if (scheme == "tcp" || scheme == "mqtt") {
    } else if (scheme == "ssl" || scheme == "mqtts") {
      ep.tls = true;
      defaultPort = 8883;
    } else if (scheme == "ws" || scheme == "wss") {
      return fail("asks for MQTT over websocket, which is not offered: use the broker's MQTT port with tcp://, "
                  "mqtt://, ssl:// or mqtts://");
    } else {
      return fail("has an unknown scheme: use tcp://, mqtt://, ssl:// or mqtts://");
    }
  }
  const auto unusable = [] { return fail("does not parse"); };
  // A path after the address is allowed where a scheme is given; a bare host:port has none, and a
  // slash there is a mistyped scheme ("tcp//host:1883").
  if (rest.size() == uri.size() && rest.find('/') != std::string_view::npos) return unusable();
  rest = rest.substr(0, rest.find('/'));
  if (rest.find('@') != std::string_view::npos) {
    return fail("holds a user name or password: give them as mqtt_server_username and mqtt_server_password");
  }
  // A bare IPv6 literal is refused rather than taken as a host without a port: it wants brackets.
  const auto parts = splitHostPort(rest);
  if (!parts || (!parts->bracketed && parts->host.find(':') != std::string_view::npos)) return unusable();
  ep.host = parts->host;
  if (ep.host.empty() || ep.host.find_first_of(" \t\r\n") != std::string::npos) return unusable();
  // "host:" with nothing after the colon takes the default port, as no port does.
  if (!parts->port || parts->port->empty()) {
    ep.port = defaultPort;
    return ep;
  }
  const auto port = parsePort(*parts->port);
  if (!port) return unusable();
  ep.port = *port;
  return ep;
}

namespace {

// Off the loop: waits for the outcome of work done on the loop.
template <class T>
class Outcome {
 public:
  void set(T value) {
    {
      std::lock_guard lk(mu_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  std::optional<T> waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return value_.has_value(); });
    return value_;
  }
  T wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

constexpr int kRefusedProtocolVersion = 1;  // CONNACK: unacceptable protocol version

}  // namespace

struct MqttTransport::Impl : std::enable_shared_from_this<Impl> {
  Settings settings;
  std::string serverUri, clientId, username, password;
  bool cleanSession = true;
  std::uint8_t subQos = 1;
  std::uint8_t pubQos = 1;
  Result<BrokerEndpoint> endpoint = fail("no broker");
  std::shared_ptr<Loop> loop;

  // --- shared with the callers' threads, under mu ------------------------------------------------
  mutable std::mutex mu;
  std::condition_variable roomCv;  // room in the queue, the link went, or teardown
  bool connected = false;
  bool stopping = false;
  std::map<std::string, std::uint8_t> subs;
  std::size_t queuedCount = 0;  // room taken in the publication queue (also by publications on their way to it)
  std::size_t queuedBytes = 0;
  std::uint64_t refusedMessages = 0;
  std::uint64_t droppedPublications = 0;
  std::shared_ptr<const MessageHandler> handler;
  std::shared_ptr<const std::function<void()>> connectedHook;
  std::optional<Will> will;

  // --- the loop's own ------------------------------------------------------------------------------
  struct Outgoing {
    std::string topic;
    std::string payload;                 // the text, or empty while `message` is still to be written
    std::optional<TavoMessage> message;  // a message whose value is shared text, written when it goes out
    bool retained = false;
    std::size_t bytes = 0;               // what it holds in the queue
    Delivered done;
  };
  struct InFlight {
    int mid = 0;
    Outgoing out;
    std::size_t bytes = 0;  // its written size
  };
  struct PendingSubscription {
    int mid = 0;
    std::vector<std::string> topics;
    Clock::time_point deadline;
    std::vector<std::shared_ptr<Outcome<Result<>>>> waiters;
  };

  std::unique_ptr<TlsClientContext> tls;
  int protocol = 4;
  std::shared_ptr<MosquittoSession> session;
  std::uint64_t sessionGen = 0;
  enum class Phase { Idle, Connecting, Connected } phase = Phase::Idle;
  bool started = false;        // Start began: reconnection is ours from now on
  bool disconnecting = false;  // an orderly disconnect: no reconnection follows
  std::optional<Timer> retryTimer, attemptTimer, subscriptionTimer, drainTimer;
  ReconnectBackoff backoff{settings.minReconnectWait, settings.maxReconnectWait};
  std::shared_ptr<Outcome<Result<>>> startOutcome;
  int startAttempt = 0;
  std::string lastFailure;  // the reason logged last; cleared by a connection
  std::deque<Outgoing> queue;      // taken while the broker was connected, and put back after a loss
  std::deque<Outgoing> whileAway;  // published while it was not: only the newest are kept
  std::deque<InFlight> inflight;
  std::size_t inflightBytes = 0;
  std::vector<PendingSubscription> pendingSubscriptions;
  std::set<std::string> deferred;  // recorded while there was no connection
  std::uint64_t droppedInRun = 0;  // publications dropped since the queue last took one
  std::uint64_t droppedWhileAway = 0;  // since the broker was last connected
  bool proxyNoted = false;             // the unused proxy was said in this run of attempts
  std::shared_ptr<Outcome<Result<>>> disconnectOutcome;

  explicit Impl(Settings s) : settings(std::move(s)) {}

  bool onLoop() const { return loop->inLoop(); }
  // Runs fn on the loop with the transport alive, unless it is being torn down.
  void post(std::move_only_function<void(Impl&)> fn) {
    loop->post([weak = weak_from_this(), fn = std::move(fn)]() mutable {
      if (auto self = weak.lock()) fn(*self);
    });
  }
  bool isStopping() const {
    std::lock_guard lk(mu);
    return stopping;
  }
  void setConnected(bool up) {
    {
      std::lock_guard lk(mu);
      connected = up;
    }
    roomCv.notify_all();
  }

  // --- connecting --------------------------------------------------------------------------------

  void beginStart(std::shared_ptr<Outcome<Result<>>> outcome) {
    if (phase == Phase::Connected) return outcome->set({});
    startOutcome = std::move(outcome);
    startAttempt = 0;
    started = true;
    retryTimer->cancel();
    if (phase == Phase::Idle) attempt();
  }

  MosquittoSession::Callbacks callbacks(std::uint64_t gen) {
    MosquittoSession::Callbacks c;
    c.connectCallback = [this, gen](int code, std::string text) {
      if (gen == sessionGen) onConnack(code, std::move(text));
    };
    c.onDisconnect = [this, gen](int code, std::string text) {
      if (gen == sessionGen) onDisconnect(code, std::move(text));
    };
    c.messageCallback = [this, gen](const MosquittoSession::Received& r) {
      if (gen == sessionGen) onMessage(r.topic, r.payload);
    };
    c.onRefused = [this, gen](std::string_view topic, std::size_t bytes) {
      if (gen == sessionGen) onRefused(topic, bytes);
    };
    c.onPublished = [this, gen](int mid) {
      if (gen == sessionGen) onPublished(mid);
    };
    c.onSubscribed = [this, gen](int mid) {
      if (gen == sessionGen) onSubscribed(mid);
    };
    return c;
  }

  void attempt() {
    if (isStopping() || disconnecting) return;
    if (!endpoint) return failed(endpoint.error().text);
    if (endpoint->tls && !tls) {
      auto made = TlsClientContext::create(settings.tls, endpoint->host);
      if (!made) return failed(made.error().text);
      tls = std::move(*made);
    }
    if (tls) tls->takeFailure();
    // The broker is always reached directly; a proxy the environment names for its host is said
    // to be unused, as it would otherwise explain nothing of a failure.
    const auto proxyChoice = endpoint->tls ? proxy::fromEnvironment({"https_proxy", "HTTPS_PROXY"}, endpoint->host, endpoint->port)
                                           : proxy::fromEnvironment({"http_proxy", "HTTP_PROXY"}, endpoint->host, endpoint->port);
    if (!proxyChoice.url.empty() && !proxyNoted) {
      proxyNoted = true;
      log::error("<MqttAd> Broker ", endpoint->host, " is reached directly: MQTT through the HTTP proxy named by ",
                 proxyChoice.variable, " is not offered");
    } else if (proxyChoice.url.empty() && !proxyNoted) {
      proxyNoted = true;
      log::debug("<MqttAd> Broker ", proxy::maskUserInfo(serverUri), " reached directly: ", proxyChoice.reason);
    }
    MosquittoSession::Options o;
    o.clientId = clientId;
    o.cleanSession = cleanSession;
    o.keepAlive = settings.keepAlive;
    o.tcpNoDelay = settings.tcpNoDelay;
    o.protocolVersion = protocol;
    o.username = username;
    o.password = password;
    o.housekeeping = settings.housekeeping;
    o.maxPayload = settings.maxPayloadBytes;
    o.sslContext = tls ? tls->sslContext() : nullptr;
    o.inflight = static_cast<int>(std::min<std::size_t>(settings.publishWindow, 65535));
    dropSession();
    const std::uint64_t gen = ++sessionGen;
    auto made = MosquittoSession::create(*loop, std::move(o), callbacks(gen));
    if (!made) return failed(made.error().text);
    session = std::move(*made);
    std::optional<Will> w;
    {
      std::lock_guard lk(mu);
      w = will;
    }
    if (w) {
      if (auto ok = session->setWill({w->topic, w->payload, w->qos, w->retained}); !ok) return failed(ok.error().text);
    }
    phase = Phase::Connecting;
    attemptTimer->after(settings.connectTimeout, [this, gen] {
      if (gen != sessionGen || phase != Phase::Connecting) return;
      dropSession();
      failed("timed out: no answer from the broker within " + std::to_string(settings.connectTimeout.count()) + " ms");
    });
    session->connect(endpoint->host, endpoint->port);
  }

  // The session goes; the library is left in the middle of none of its calls.
  void dropSession() {
    ++sessionGen;
    phase = Phase::Idle;
    if (!session) return;
    session->close(false);
    // Possibly inside one of the session's callbacks: it is destroyed after the call returns.
    loop->post([gone = std::move(session)] {});
  }

  void onConnack(int code, std::string text) {
    if (code != 0) {
      dropSession();
      if (code == kRefusedProtocolVersion && protocol == 4) {
        log::info("<MqttAd> The broker refused MQTT 3.1.1: trying MQTT 3.1");
        protocol = 3;
        return attempt();
      }
      return failed("the broker refused the connection: " + text);
    }
    attemptTimer->cancel();
    phase = Phase::Connected;
    backoff.reset();
    lastFailure.clear();
    proxyNoted = false;
    setConnected(true);
    log::info("<MqttAd> Connection established with MQTT broker .");
    if (droppedWhileAway > 0) {
      log::info("<MqttAd> Publications dropped while the broker was away: ", std::exchange(droppedWhileAway, 0));
    }
    if (endpoint->tls && settings.tls.insecure) {
      log::warn("<MqttAd> TLS verification is off (mqtt_tls_insecure): the broker's certificate and name are not checked");
    }
    resubscribe();
    std::move(whileAway.begin(), whileAway.end(), std::back_inserter(queue));
    whileAway.clear();
    pump();
    drainInbound();
    runConnectedHook();
    if (startOutcome) std::exchange(startOutcome, nullptr)->set({});
  }

  void onDisconnect(int /*code*/, std::string text) {
    const bool wasConnected = phase == Phase::Connected;
    dropSession();
    setConnected(false);
    attemptTimer->cancel();
    // What the broker did not acknowledge goes out again, first, on the next connection.
    {
      std::lock_guard lk(mu);
      for (const auto& f : inflight) {
        ++queuedCount;  // back in the queue, whatever its bound: they were taken already
        queuedBytes += f.out.bytes;
      }
    }
    while (!inflight.empty()) {
      queue.push_front(std::move(inflight.back().out));
      inflight.pop_back();
    }
    inflightBytes = 0;
    failSubscriptions("the connection to the broker was lost");
    if (disconnecting) {
      if (disconnectOutcome) std::exchange(disconnectOutcome, nullptr)->set({});
      return;
    }
    if (!wasConnected) return failed(text.empty() ? std::string("the connection attempt failed") : text);
    log::error("<MqttAd> Connection lost with MQTT broker . Error : ", text.empty() ? std::string("connection lost") : text);
    scheduleReconnect();
  }

  // An attempt ended without a connection.
  void failed(std::string reason) {
    attemptTimer->cancel();
    if (tls) {
      // OpenSSL's own account of the handshake says more than the library's code for it.
      if (std::string why = tls->takeFailure(); !why.empty()) reason = "TLS: " + why;
    }
    // A broker that cannot be used as configured is said at every attempt.
    if (reason != lastFailure || !endpoint) {
      lastFailure = reason;
      log::error("<MqttAd> Connection failed. Error :", reason);
    }
    if (!startOutcome) return scheduleReconnect();
    ++startAttempt;
    const auto pause = startPause(startAttempt, settings.startFailRetryCount, settings.startRetryUnit);
    if (!pause) {
      std::exchange(startOutcome, nullptr)->set(fail(reason));
      return scheduleReconnect();
    }
    log::info("<MqttAd> Connection failed , retrying after ", startAttempt * startAttempt, " sec.... ");
    retryTimer->after(*pause, [this, reason] {
      if (startPause(startAttempt + 1, settings.startFailRetryCount, settings.startRetryUnit)) return attempt();
      if (startOutcome) std::exchange(startOutcome, nullptr)->set(fail(reason));
      scheduleReconnect();
    });
  }

  void scheduleReconnect() {
    // A broker that cannot be used as configured stays so: there is nothing to try again.
    if (isStopping() || disconnecting || !started || !endpoint) return;
    retryTimer->after(backoff.next(), [this] {
      if (phase == Phase::Idle) attempt();
    });
  }

  // --- subscriptions -------------------------------------------------------------------------------

  void subscribe(std::vector<std::string> topics, std::shared_ptr<Outcome<Result<>>> waiter) {
    if (phase != Phase::Connected || !session) {
      if (waiter) waiter->set(fail("not connected to a broker"));
      return;
    }
    Result<int> mid = fail("no topic");
    if (topics.size() == 1) {
      mid = session->subscribe(topics.front(), subQos);
    } else {
      mid = session->subscribeAll(topics, subQos);
    }
    if (!mid) {
      log::error("<MqttAd> Can't subscribe. Error :", mid.error());
      if (waiter) waiter->set(std::unexpected(mid.error()));
      return;
    }
    PendingSubscription p{*mid, std::move(topics), Clock::now() + settings.connectTimeout, {}};
    if (waiter) p.waiters.push_back(std::move(waiter));
    pendingSubscriptions.push_back(std::move(p));
    armSubscriptionTimer();
  }

  // A subscription the broker never grants is given up after the connect limit and made again.
  void armSubscriptionTimer() {
    if (pendingSubscriptions.empty() || subscriptionTimer->armed()) return;
    subscriptionTimer->at(pendingSubscriptions.front().deadline, [this] {
      const auto now = Clock::now();
      std::vector<PendingSubscription> late;
      std::erase_if(pendingSubscriptions, [&](PendingSubscription& p) {
        if (p.deadline > now) return false;
        late.push_back(std::move(p));
        return true;
      });
      for (auto& p : late) {
        const Error err("no answer from the broker to the subscription within " +
                        std::to_string(settings.connectTimeout.count()) + " ms");
        log::error("<MqttAd> Can't subscribe. Error :", err);
        for (auto& w : p.waiters) w->set(std::unexpected(err));
        subscribe(std::move(p.topics), nullptr);
      }
      armSubscriptionTimer();
    });
  }

  void onSubscribed(int mid) {
    const auto it = std::find_if(pendingSubscriptions.begin(), pendingSubscriptions.end(),
                                 [&](const PendingSubscription& p) { return p.mid == mid; });
    if (it == pendingSubscriptions.end()) return;
    PendingSubscription p = std::move(*it);
    pendingSubscriptions.erase(it);
    for (const auto& t : p.topics) {
      if (deferred.erase(t) > 0) log::info("<MqttAd> Deferred subscription made, topic:", t);
    }
    for (auto& w : p.waiters) w->set({});
  }

  void failSubscriptions(const std::string& why) {
    for (auto& p : pendingSubscriptions) {
      for (auto& w : p.waiters) w->set(fail(why));
    }
    pendingSubscriptions.clear();
    subscriptionTimer->cancel();
  }

  // The session is clean: after every connection the broker has forgotten every subscription.
  void resubscribe() {
    std::vector<std::string> topics;
    {
      std::lock_guard lk(mu);
      for (const auto& [t, q] : subs) topics.push_back(t);
    }
    if (!topics.empty()) subscribe(std::move(topics), nullptr);
  }

  void record(const std::string& topic, bool deferredOne) {
    {
      std::lock_guard lk(mu);
      subs.insert_or_assign(topic, subQos);
    }
    if (deferredOne) deferred.insert(topic);
  }

  // --- receiving -----------------------------------------------------------------------------------

  // Received messages wait here while the publication queue is full: their answers would have
  // no room. The library's buffers go with its callback, so a waiting message is a copy.
  struct Inbound {
    std::string topic;
    std::string payload;
  };
  std::deque<Inbound> inbound;
  std::size_t inboundBytes = 0;
  std::uint64_t receiveDropsInRun = 0;
  bool draining = false;

  bool publicationsFull() const {
    std::lock_guard lk(mu);
    return queuedCount >= settings.publishQueueLimit || queuedBytes >= settings.publishQueueBytes;
  }

  void onMessage(std::string_view topic, std::string_view payload) {
    if (inbound.empty() && !publicationsFull()) return dispatchToHandler(topic, payload);
    if (inbound.size() >= settings.receiveQueueLimit || inboundBytes + payload.size() > settings.receiveQueueBytes) {
      {
        std::lock_guard lk(mu);
        ++refusedMessages;
      }
      if (receiveDropsInRun++ == 0) {
        log::warn("<MqttAd> Receive queue full (", inbound.size(), " messages, ", inboundBytes,
                  " bytes waiting): dropping received messages until there is room");
      }
      return;
    }
    if (receiveDropsInRun > 0) {
      log::info("<MqttAd> Receive queue has room again; messages dropped: ", std::exchange(receiveDropsInRun, 0));
    }
    inboundBytes += payload.size();
    inbound.push_back({std::string(topic), std::string(payload)});
  }

  // Handles waiting messages while their answers have room.
  void drainInbound() {
    if (draining) return;  // a handler's publication brought us here
    draining = true;
    while (!inbound.empty() && !publicationsFull()) {
      Inbound in = std::move(inbound.front());
      inbound.pop_front();
      inboundBytes -= in.payload.size();
      dispatchToHandler(in.topic, in.payload);
    }
    draining = false;
  }

  void dispatchToHandler(std::string_view topicView, std::string_view payload) {
    try {
      const std::string topic(topicView);
      log::debug("<MqttAd> New msg from TOPIC: ", topic);
      auto address = NewAddressFromString(topic);
      if (!address) {
        log::error("<MqttAd> Error processing address :", address.error());
        return;
      }
      std::shared_ptr<const MessageHandler> h;
      {
        std::lock_guard lk(mu);
        h = handler;
      }
      if (!h || !*h) return;
      auto [message, err] = NewMessageFromBytes(payload);
      if (err) {
        log::debug(excerpt(payload));
        log::error("<MqttAd> Error processing payload :", *err);
        return;
      }
      (*h)(topic, *address, std::move(message), payload);
    } catch (const std::exception& e) {
      // The loop goes on with the next message whatever the handler did.
      log::error("<MqttAd> Message handler failed. Error :", e.what());
    } catch (...) {
      log::error("<MqttAd> Message handler failed. Error :", "unknown exception");
    }
  }

  void onRefused(std::string_view topic, std::size_t bytes) {
    {
      std::lock_guard lk(mu);
      ++refusedMessages;
    }
    log::debug("<MqttAd> New msg from TOPIC: ", excerpt(topic));
    log::error("<MqttAd> Error processing payload :", "payload of ", bytes, " bytes refused (limit ",
               settings.maxPayloadBytes, " bytes)");
  }

  void runConnectedHook() {
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard lk(mu);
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

  // --- publishing ----------------------------------------------------------------------------------

  bool full(std::size_t bytes) const {
    return connected && queuedCount > 0 &&
           (queuedCount >= settings.publishQueueLimit || queuedBytes + bytes > settings.publishQueueBytes);
  }
  // Takes room in the queue for a publication of `bytes`: false when it is dropped instead. The
  // loop's own publications are always taken: it handles no message while the queue is full,
  // so what it adds past the bound is at most the answers of one message.
  bool reserve(std::size_t bytes, bool fromLoop) {
    std::lock_guard lk(mu);
    if (stopping || (!fromLoop && full(bytes))) {
      ++droppedPublications;
      return false;
    }
    ++queuedCount;
    queuedBytes += bytes;
    return true;
  }
  void release(std::size_t bytes) {
    {
      std::lock_guard lk(mu);
      --queuedCount;
      queuedBytes -= bytes;
    }
    roomCv.notify_all();
  }

  // A publication that was refused room is said once for each run of such drops.
  void droppedAtBound(const std::string& topic, Delivered& done) {
    if (droppedInRun++ == 0) {
      log::warn("<MqttAd> Publication queue full (", settings.publishQueueLimit, " messages or ",
                settings.publishQueueBytes, " bytes): dropping publications until there is room, first on topic:", topic);
    }
    if (done) done(false);
  }

  void enqueue(Outgoing out) {
    if (droppedInRun > 0) {
      log::info("<MqttAd> Publication queue has room again; publications dropped: ", std::exchange(droppedInRun, 0));
    }
    if (phase == Phase::Connected) {
      queue.push_back(std::move(out));
      pump();
    } else {
      whileAway.push_back(std::move(out));
      keepNewestWhileAway();
    }
  }

  // While the broker is away, only the newest publications made meanwhile are kept for it. What
  // the queue took while it was connected stays (within the queue's own bound): a connection
  // that is lost and made again at once must not cost the changes it was carrying.
  void keepNewestWhileAway() {
    const auto bufferLimit = static_cast<std::size_t>(std::max(settings.maxBufferedMessages, 0));
    std::uint64_t dropped = 0;
    while (whileAway.size() > bufferLimit) {
      Outgoing old = std::move(whileAway.front());
      whileAway.pop_front();
      release(old.bytes);
      if (old.done) old.done(false);
      ++dropped;
    }
    if (dropped == 0) return;
    {
      std::lock_guard lk(mu);
      droppedPublications += dropped;
    }
    if (droppedWhileAway == 0) {
      log::warn("<MqttAd> Broker unreachable: keeping the newest ", bufferLimit, " publications for it, dropping older ones");
    }
    droppedWhileAway += dropped;
  }

  // Hands queued publications to the library while the window has room.
  void pump() {
    while (phase == Phase::Connected && session && !queue.empty() && inflight.size() < settings.publishWindow) {
      Outgoing& next = queue.front();
      std::string written;
      const std::string* text = &next.payload;
      if (next.message) {
        auto json = next.message->SerializeToJson();
        if (!json) {  // checked when it was published: cannot happen
          Outgoing bad = std::move(next);
          queue.pop_front();
          release(bad.bytes);
          continue;
        }
        written = std::move(*json);
        text = &written;
      }
      const std::size_t size = text->size();
      if (!inflight.empty() && inflightBytes + size > settings.publishWindowBytes) return;
      auto mid = session->publish(next.topic, *text, pubQos, next.retained);
      Outgoing out = std::move(next);
      queue.pop_front();
      release(out.bytes);
      if (!mid) {
        log::error("<MqttAd> Can't publish msg to topic:", out.topic, " Error :", mid.error());
        if (out.done) out.done(false);
        continue;
      }
      inflightBytes += size;
      inflight.push_back({*mid, std::move(out), size});
    }
  }

  void onPublished(int mid) {
    const auto it = std::find_if(inflight.begin(), inflight.end(), [&](const InFlight& f) { return f.mid == mid; });
    if (it == inflight.end()) return;
    InFlight f = std::move(*it);
    inflight.erase(it);
    inflightBytes -= f.bytes;
    if (f.out.done) f.out.done(true);
    pump();
    drainInbound();
    if (disconnecting && queue.empty() && inflight.empty()) finishDisconnect();
  }

  // Hands a publication to the loop (or queues it, on the loop).
  void publish(Outgoing out) {
    const bool here = onLoop();
    if (!reserve(out.bytes, here)) {
      if (here) {
        droppedAtBound(out.topic, out.done);
      } else {
        post([out = std::move(out)](Impl& self) mutable { self.droppedAtBound(out.topic, out.done); });
      }
      return;
    }
    if (here) return enqueue(std::move(out));
    post([out = std::move(out)](Impl& self) mutable { self.enqueue(std::move(out)); });
  }

  // --- stopping ------------------------------------------------------------------------------------

  void beginDisconnect(std::shared_ptr<Outcome<Result<>>> outcome, std::chrono::milliseconds limit) {
    disconnecting = true;
    retryTimer->cancel();
    if (startOutcome) std::exchange(startOutcome, nullptr)->set(fail("the transport is disconnecting"));
    if (phase != Phase::Connected || !session) {
      dropSession();
      outcome->set(fail("not connected"));
      return;
    }
    disconnectOutcome = std::move(outcome);
    if (queue.empty() && inflight.empty()) return finishDisconnect();
    drainTimer->after(limit, [this] { finishDisconnect(); });
  }

  void finishDisconnect() {
    drainTimer->cancel();
    if (!session || !disconnectOutcome) return;
    if (!queue.empty() || !inflight.empty()) {
      log::info("<MqttAd> Disconnecting: publications not taken by the broker: ", queue.size() + inflight.size());
    }
    session->disconnect();  // the broker's close comes back as onDisconnect
  }

  // On the loop, last: nothing of the transport runs after it.
  void teardown() {
    for (auto* t : {&retryTimer, &attemptTimer, &subscriptionTimer, &drainTimer}) {
      if (*t) (*t)->cancel();
    }
    failSubscriptions("the transport is stopping");
    if (startOutcome) std::exchange(startOutcome, nullptr)->set(fail("the transport is stopping"));
    if (disconnectOutcome) std::exchange(disconnectOutcome, nullptr)->set(fail("the transport is stopping"));
    ++sessionGen;
    if (session) session->close(true);
    session.reset();
    const std::size_t left = queue.size() + whileAway.size() + inflight.size();
    if (left > 0) log::info("<MqttAd> Transport stopping: publications not taken by the broker: ", left);
    if (!inbound.empty()) log::info("<MqttAd> Transport stopping: received messages left unhandled: ", inbound.size());
    inbound.clear();
    queue.clear();
    whileAway.clear();
    inflight.clear();
    for (auto* t : {&retryTimer, &attemptTimer, &subscriptionTimer, &drainTimer}) t->reset();
  }
};

MqttTransport::MqttTransport() = default;

MqttTransport::~MqttTransport() {
  if (!impl_) return;
  auto impl = impl_;
  {
    std::lock_guard lk(impl->mu);
    impl->stopping = true;
    impl->handler.reset();
  }
  impl->roomCv.notify_all();
  const bool ownLoop = !impl->settings.loop;
  if (impl->loop->inLoop()) {
    impl->teardown();
    // The last owner let go from inside a handler: a loop cannot end itself, so another thread
    // ends it once the handler has returned.
    if (ownLoop) std::thread([loop = impl->loop] { loop->stop(); }).detach();
    return;
  }
  auto done = std::make_shared<Outcome<bool>>();
  Impl* raw = impl.get();
  impl->loop->post([raw, done] {
    raw->teardown();
    done->set(true);
  });
  done->wait();
  // Joined here, so that nothing on the loop holds the transport when it goes.
  if (ownLoop) impl->loop->stop();
}

void MqttTransport::SetMessageHandler(MessageHandler handler) {
  if (!impl_) return;
  auto h = std::make_shared<const MessageHandler>(std::move(handler));
  {
    std::lock_guard lk(impl_->mu);
    impl_->handler = std::move(h);
  }
  // A call of the previous handler runs on the loop: once the loop has come this far, it is over.
  if (!impl_->onLoop()) {
    auto done = std::make_shared<Outcome<bool>>();
    impl_->loop->post([done] { done->set(true); });
    done->wait();
  }
}

Result<> MqttTransport::Start() {
  if (!impl_) return fail("MQTT client not set up");
  if (impl_->onLoop()) return fail("Start waits for the connection and cannot run on the transport's loop");
  log::info("<MqttAd> Connecting to MQTT broker ", proxy::maskUserInfo(impl_->serverUri));
  auto outcome = std::make_shared<Outcome<Result<>>>();
  impl_->post([outcome](Impl& self) { self.beginStart(outcome); });
  return outcome->wait();
}

Result<> MqttTransport::Subscribe(const std::string& topic) {
  if (!impl_) return fail("MQTT client not set up");
  auto& m = *impl_;
  log::debug("<MqttAd> Subscribing to topic:", topic);
  if (topic.empty()) {
    log::error("<MqttAd> Can't subscribe. Error :", "Empty topic");
    return fail("Empty topic");
  }
  auto outcome = std::make_shared<Outcome<Result<>>>();
  auto make = [topic, outcome](Impl& self) {
    // Without a connection the failure says nothing about the topic: it is recorded all the
    // same, and the subscription is made after the next connection.
    const bool now = self.phase == Impl::Phase::Connected;
    self.record(topic, !now);
    if (!now) {
      const Error err("not connected to a broker");
      log::error("<MqttAd> Can't subscribe. Error :", err);
      return outcome->set(std::unexpected(err));
    }
    self.subscribe({topic}, outcome);
  };
  if (m.onLoop()) {
    make(m);
    auto r = outcome->waitFor(std::chrono::milliseconds(0));
    return r && !*r ? *r : Result<>{};
  }
  m.post(std::move(make));
  return outcome->wait();
}

Result<> MqttTransport::Publish(Address address, const TavoMessage& message, Delivered delivered) {
  if (!impl_) return fail("MQTT client not set up");
  auto& m = *impl_;
  Impl::Outgoing out;
  out.topic = address.Serialize();
  // A value of shared text (a list written once) is written into the message only when it goes
  // out, so that queued answers do not each hold a copy; anything else is written now.
  if (std::holds_alternative<RawJson>(message.Value)) {
    // Nothing in such a message can fail to encode; what it holds in the queue is all but the
    // shared text.
    out.message = message;
    out.bytes = sizeof(TavoMessage) + message.Type.size() + message.Service.size() + message.UID.size() +
                message.CorrelationID.size();
  } else {
    auto json = message.SerializeToJson();
    if (!json) return std::unexpected(json.error());
    out.payload = std::move(*json);
    out.bytes = out.payload.size();
  }
  log::debug("<MqttAd> Publishing msg to topic:", out.topic);
  // The broker drops a client that publishes to such a topic, and with the clean session every
  // message still in flight is lost: this one is refused instead (an address with a wildcard
  // component or a resource type without a layout gives one).
  if (out.topic.empty() || out.topic.find_first_of(std::string_view("+#\0", 3)) != std::string::npos) {
    log::error("<MqttAd> Can't publish msg to topic:", out.topic, " Error :",
               "a topic name must not be empty nor hold the wildcards + and #");
    return {};
  }
  out.done = std::move(delivered);
  m.publish(std::move(out));
  return {};
}

void MqttTransport::waitForRoom() {
  if (!impl_ || impl_->onLoop()) return;
  std::unique_lock lk(impl_->mu);
  impl_->roomCv.wait(lk, [&] { return impl_->stopping || !impl_->full(1); });
}

void MqttTransport::setWill(Will will) {
  if (!impl_) return;
  std::lock_guard lk(impl_->mu);
  impl_->will = std::move(will);
}

void MqttTransport::setConnectedHook(std::function<void()> hook) {
  if (!impl_) return;
  auto h = std::make_shared<const std::function<void()>>(std::move(hook));
  std::lock_guard lk(impl_->mu);
  impl_->connectedHook = std::move(h);
}

Result<> MqttTransport::publishRaw(const std::string& topic, std::string_view payload, bool retained,
                                   std::chrono::milliseconds wait) {
  if (!impl_) return fail("not connected to a broker");
  auto& m = *impl_;
  log::debug("<MqttAd> Publishing msg to topic:", topic);
  Impl::Outgoing out;
  out.topic = topic;
  out.payload = std::string(payload);
  out.bytes = payload.size();
  out.retained = retained;
  if (wait.count() == 0 || m.onLoop()) {
    m.publish(std::move(out));
    return {};
  }
  auto outcome = std::make_shared<Outcome<bool>>();
  out.done = [outcome](bool taken) { outcome->set(taken); };
  m.publish(std::move(out));
  const auto taken = outcome->waitFor(wait);
  if (!taken) return fail("no acknowledgement from the broker within " + std::to_string(wait.count()) + " ms");
  if (!*taken) return fail("the publication was dropped before it reached the broker");
  return {};
}

Result<> MqttTransport::disconnect(std::chrono::milliseconds limit) {
  if (!impl_) return {};
  auto& m = *impl_;
  if (m.onLoop()) return fail("Disconnect waits for the broker and cannot run on the transport's loop");
  auto outcome = std::make_shared<Outcome<Result<>>>();
  m.post([outcome, limit](Impl& self) { self.beginDisconnect(outcome, limit); });
  // The drain is bounded by the limit; a little more covers the broker's close.
  auto r = outcome->waitFor(limit + std::chrono::milliseconds(2000));
  if (!r) return fail("disconnect did not complete");
  return *r;
}

std::map<std::string, std::uint8_t> MqttTransport::subscriptions() const {
  if (!impl_) return {};
  std::lock_guard lk(impl_->mu);
  return impl_->subs;
}

std::uint64_t MqttTransport::droppedMessages() const {
  if (!impl_) return 0;
  std::lock_guard lk(impl_->mu);
  return impl_->refusedMessages;
}

std::uint64_t MqttTransport::droppedPublications() const {
  if (!impl_) return 0;
  std::lock_guard lk(impl_->mu);
  return impl_->droppedPublications;
}

std::size_t MqttTransport::publicationsWaiting() const {
  if (!impl_) return 0;
  std::lock_guard lk(impl_->mu);
  return impl_->queuedCount;
}

bool MqttTransport::isConnected() const {
  if (!impl_) return false;
  std::lock_guard lk(impl_->mu);
  return impl_->connected;
}

std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI, const std::string& clientID,
                                                const std::string& username, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                                                const MqttTransport::Settings& settings) {
  std::shared_ptr<MqttTransport> t(new MqttTransport());
  t->impl_ = std::make_shared<MqttTransport::Impl>(settings);
  auto& m = *t->impl_;
  m.serverUri = serverURI;
  m.clientId = clientID;
  m.username = username;
  m.password = password;
  m.cleanSession = cleanSession;
  m.subQos = subQos;
  m.pubQos = pubQos;
  m.endpoint = parseServerURI(serverURI);
  // The reason names the URI, as the transport's lines show it.
  if (!m.endpoint) m.endpoint = fail("the server URI \"" + proxy::maskUserInfo(serverURI) + "\" " + m.endpoint.error().text);
  m.protocol = settings.protocolVersion == "5" ? 5 : 4;
  m.loop = settings.loop ? settings.loop : std::make_shared<Loop>("zelk-bus-loop");
  auto made = std::make_shared<Outcome<bool>>();
  auto makeTimers = [impl = t->impl_.get(), made] {
    for (auto* timer : {&impl->retryTimer, &impl->attemptTimer, &impl->subscriptionTimer, &impl->drainTimer}) {
      timer->emplace(*impl->loop);
    }
    made->set(true);
  };
  if (m.loop->inLoop()) {
    makeTimers();
  } else {
    m.loop->post(makeTimers);
    made->wait();
  }
  return t;
}

}  // namespace zelk::busclient
