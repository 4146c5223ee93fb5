#include "busclient/mosquitto_session.hpp"

#include "common/loop_asio.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zelk::busclient {

namespace net = boost::asio;
using Tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

std::string mosquittoError(int rc) {
  // The library ends a connection whose peer closed it in the middle of a packet with no error
  // number set.
  if (rc == MOSQ_ERR_ERRNO && errno == 0) return mosquitto_strerror(MOSQ_ERR_CONN_LOST);
  if (rc == MOSQ_ERR_ERRNO) return std::string("system error: ") + std::strerror(errno);
  return mosquitto_strerror(rc);
}

// The reason OpenSSL gave in one of the library's log lines ("OpenSSL Error[0]: error:0A00010B:SSL
// routines::wrong version number" gives "wrong version number"), or empty.
std::string opensslReason(const char* line) {
  if (line == nullptr) return {};
  const std::string_view text(line);
  if (!text.starts_with("OpenSSL Error")) return {};
  const auto colon = text.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(text.substr(colon + 1));
}

}  // namespace

struct MosquittoSession::Impl {
  Impl(Loop& l, Options o, Callbacks c) : loop(l), options(std::move(o)), callbacks(std::move(c)) {}
  ~Impl() {
    detach();
    if (mosq) mosquitto_destroy(mosq);
  }

  Loop& loop;
  Options options;
  Callbacks callbacks;
  mosquitto* mosq = nullptr;
  Tcp::resolver resolver{loop.impl().ioc};
  net::steady_timer housekeeping{loop.impl().ioc};
  // The loop's own copy of the library's socket, watched for readiness: the library closes its
  // descriptor when a connection ends, and the copy keeps the number from being reused by
  // another socket while the loop still watches it.
  std::optional<net::posix::stream_descriptor> socket;
  std::uint64_t generation = 0;  // of the watched socket
  bool waitingRead = false;
  bool waitingWrite = false;
  // In a read or write step of the library, on the socket of that generation: its caller arms.
  bool stepping = false;
  std::uint64_t steppingGeneration = 0;
  bool isConnected = false;
  bool closed = false;  // no callback any more
  // Whether the broker answered the current connection attempt, and where it goes: a failure
  // before the answer is told in words of what was met on the way.
  bool answered = false;
  std::string target;
  std::string tlsReason;  // OpenSSL's reason for the last TLS failure, from the library's log
  std::weak_ptr<MosquittoSession> self;

  // --- the library's callbacks, run inside its calls on the loop ---------------------------------

  static void onConnect(mosquitto* mosq, void* obj, int rc) {
    auto* impl = static_cast<Impl*>(obj);
    mosquitto_log_callback_set(mosq, nullptr);
    if (impl->closed) return;
    impl->answered = true;
    impl->isConnected = rc == 0;
    if (impl->callbacks.connectCallback) impl->callbacks.connectCallback(rc, mosquitto_connack_string(rc));
  }
  static void onDisconnect(mosquitto*, void* obj, int rc) {
    auto* impl = static_cast<Impl*>(obj);
    if (impl->closed) return;
    impl->isConnected = false;
    // The library closed its socket: the loop stops watching before anyone can connect again.
    impl->detach();
    if (impl->callbacks.onDisconnect) {
      impl->callbacks.onDisconnect(rc, rc == 0 ? std::string() : impl->beforeAnswer(rc, mosquittoError(rc)));
    }
  }
  static void onLog(mosquitto*, void* obj, int, const char* line) {
    auto* impl = static_cast<Impl*>(obj);
    if (std::string why = opensslReason(line); !why.empty()) impl->tlsReason = std::move(why);
  }

  // A failure before the broker answered, in words of its likely cause; afterwards as it is.
  std::string beforeAnswer(int rc, std::string text) const {
    if (answered) return text;
    if (rc == MOSQ_ERR_ERRNO && text == mosquitto_strerror(MOSQ_ERR_CONN_LOST)) rc = MOSQ_ERR_CONN_LOST;
    // A plain MQTT port resets a connection that opens with a TLS hello.
    if (rc == MOSQ_ERR_ERRNO && options.sslContext != nullptr && text.ends_with(std::strerror(ECONNRESET))) {
      return "TLS handshake with " + target + " failed, the peer reset the connection: does the port speak TLS? (a plain "
             "MQTT port wants tcp://)";
    }
    switch (rc) {
      case MOSQ_ERR_PROTOCOL:
        return "the peer at " + target + " does not speak MQTT (protocol error): is it the broker's MQTT port?";
      case MOSQ_ERR_CONN_LOST:
        return "the peer at " + target + " closed the connection before answering: is it the broker's MQTT port, and " +
               (options.sslContext != nullptr ? "does it speak TLS?" : "does it want TLS (ssl://)?");
      case MOSQ_ERR_TLS:
      case MOSQ_ERR_TLS_HANDSHAKE:
        if (tlsReason == "wrong version number" || tlsReason == "packet length too long") {
          return "TLS handshake with " + target + " failed (" + tlsReason + "): the port does not speak TLS, use tcp://";
        }
        return "TLS handshake with " + target + " failed" + (tlsReason.empty() ? std::string() : ": " + tlsReason);
      default:
        return text;
    }
  }
  static void onMessage(mosquitto*, void* obj, const mosquitto_message* m) {
    auto* impl = static_cast<Impl*>(obj);
    if (impl->closed) return;
    if (m == nullptr || m->topic == nullptr) return;
    const auto bytes = static_cast<std::size_t>(m->payloadlen > 0 ? m->payloadlen : 0);
    if (impl->options.maxPayload != 0 && bytes > impl->options.maxPayload) {
      if (impl->callbacks.onRefused) impl->callbacks.onRefused(m->topic, bytes);
      return;
    }
    if (!impl->callbacks.messageCallback) return;
    Received r;
    r.topic = m->topic;
    r.payload = std::string_view(static_cast<const char*>(m->payload), m->payload ? static_cast<std::size_t>(m->payloadlen) : 0);
    r.qos = m->qos;
    r.retained = m->retain;
    impl->callbacks.messageCallback(r);
  }
  static void onPublish(mosquitto*, void* obj, int mid) {
    auto* impl = static_cast<Impl*>(obj);
    if (impl->closed) return;
    if (impl->callbacks.onPublished) impl->callbacks.onPublished(mid);
  }
  static void onSubscribe(mosquitto*, void* obj, int mid, int, const int*) {
    auto* impl = static_cast<Impl*>(obj);
    if (impl->closed) return;
    if (impl->callbacks.onSubscribed) impl->callbacks.onSubscribed(mid);
  }

  // --- the socket ----------------------------------------------------------------------------------

  void lost(int rc, std::string text) {
    if (closed) return;
    isConnected = false;
    detach();
    if (callbacks.onDisconnect) callbacks.onDisconnect(rc == 0 ? MOSQ_ERR_UNKNOWN : rc, beforeAnswer(rc, std::move(text)));
  }

  bool attach() {
    detach();
    const int fd = mosquitto_socket(mosq);
    if (fd < 0) return false;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    socket.emplace(loop.impl().ioc, copy);
    ++generation;
    arm();
    return true;
  }

  void detach() {
    ++generation;
    waitingRead = waitingWrite = false;
    if (socket) {
      ErrorCode ignored;
      socket->close(ignored);  // our copy only
      socket.reset();
    }
  }

  // Watches the socket for what the library needs: always reading, writing while it has
  // something to send.
  void arm() {
    // Inside a library step (a command's answer published from its read callback) the step's
    // caller arms afterwards, writing first what the step queued: a write watch armed now would
    // hold that answer back for a round of the loop.
    if (!socket || mosq == nullptr || (stepping && steppingGeneration == generation)) return;
    if (!waitingRead) watch(net::posix::stream_descriptor::wait_read, waitingRead, &mosquitto_loop_read);
    if (!waitingWrite && mosquitto_want_write(mosq)) {
      watch(net::posix::stream_descriptor::wait_write, waitingWrite, &mosquitto_loop_write);
    }
  }

  // One wait for the socket to be ready, then the library's read or write.
  void watch(net::posix::stream_descriptor::wait_type what, bool& waiting, int (*step)(mosquitto*, int)) {
    waiting = true;
    const std::uint64_t gen = generation;
    socket->async_wait(what, [this, owner = self.lock(), gen, &waiting, step](ErrorCode ec) {
      if (gen != generation) return;
      waiting = false;
      if (ec) return;
      errno = 0;
      stepping = true;
      steppingGeneration = gen;
      const int rc = step(mosq, 1);
      stepping = false;
      const int stepErrno = errno;
      // Until the broker has answered, a socket that is ready may be one whose connection
      // failed: in the middle of its TLS handshake the library takes that for a handshake still
      // going on, and would be called again and again.
      if (rc == MOSQ_ERR_SUCCESS && !isConnected && gen == generation && socket) {
        if (const int err = connectError(stepErrno); err != 0) {
          lost(MOSQ_ERR_ERRNO, "cannot connect to " + target + ": " + std::strerror(err));
          return;
        }
      }
      after(rc, gen);
    });
  }

  // Why the socket's connection could not be made, or 0 while it stands or is still being made.
  int connectError(int lastErrno) {
    const int fd = socket->native_handle();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return err;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 || errno != ENOTCONN) return 0;
    // Not connected, and the error already taken by the library's own calls on the socket: the
    // first one it met says why.
    noteErrno(lastErrno);
    return firstErrno != 0 ? firstErrno : ENOTCONN;
  }
  // Keeps the first real error the library's calls met while the connection was being made.
  void noteErrno(int e) {
    if (firstErrno == 0 && e != 0 && e != EAGAIN && e != EWOULDBLOCK && e != EINPROGRESS) firstErrno = e;
  }
  int firstErrno = 0;

  // MQTT 5: the broker is told the largest packet this client takes, so that it never sends a
  // payload over the bound (room is left for the topic and headers; what still comes over the
  // bound is refused here as with 3.1.1). The library's asynchronous connect takes no
  // properties. Its blocking one keeps a copy of them for the connections that follow and
  // checks the keep-alive only afterwards: given one it refuses, it keeps the properties and
  // connects nothing.
  void limitPacketSize() {
    constexpr std::uint64_t kMqttLargest = 268435455;  // the largest packet MQTT can express
    const auto limit = std::min<std::uint64_t>(options.maxPayload + 65536 + 64, kMqttLargest);
    mosquitto_property* props = nullptr;
    if (mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, static_cast<std::uint32_t>(limit)) !=
        MOSQ_ERR_SUCCESS) {
      return;
    }
    constexpr int kRefusedKeepAlive = 1;
    mosquitto_connect_bind_v5(mosq, "127.0.0.1", 1, kRefusedKeepAlive, nullptr, props);
    mosquitto_property_free_all(&props);
  }

  // After a read or write: on failure the library has closed the connection and said so through
  // onDisconnect (which stopped the watch); otherwise the watch goes on.
  void after(int rc, std::uint64_t gen) {
    if (gen != generation) return;  // the connection ended, or a new one began, inside the call
    // What the callbacks of that call published (an answer to the command just read) goes out
    // now rather than after another wait for the socket, which is almost always writable; a
    // socket that is not keeps the rest for the write watch.
    if (rc == MOSQ_ERR_SUCCESS && isConnected && !waitingWrite && mosquitto_want_write(mosq)) {
      rc = mosquitto_loop_write(mosq, 1);
      if (gen != generation) return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      lost(rc, mosquittoError(rc));
      return;
    }
    arm();
  }

  void startHousekeeping() {
    housekeeping.expires_after(options.housekeeping);
    housekeeping.async_wait([this, owner = self.lock()](ErrorCode ec) {
      if (ec || closed) return;
      if (mosq != nullptr && socket) {
        const std::uint64_t gen = generation;
        mosquitto_loop_misc(mosq);  // pings; a broker silent past the keep-alive ends the connection
        if (gen == generation) arm();
      }
      startHousekeeping();
    });
  }
};

MosquittoSession::MosquittoSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MosquittoSession::~MosquittoSession() = default;

Result<std::shared_ptr<MosquittoSession>> MosquittoSession::create(Loop& loop, Options options, Callbacks callbacks) {
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });
  auto impl = std::make_unique<Impl>(loop, std::move(options), std::move(callbacks));
  Impl* c = impl.get();
  c->mosq = mosquitto_new(c->options.clientId.empty() ? nullptr : c->options.clientId.c_str(), c->options.cleanSession, c);
  if (c->mosq == nullptr) return zelk::fail("mqtt: cannot create the client: " + mosquittoError(MOSQ_ERR_ERRNO));
  mosquitto_int_option(c->mosq, MOSQ_OPT_PROTOCOL_VERSION, c->options.protocolVersion);
  if (c->options.tcpNoDelay) mosquitto_int_option(c->mosq, MOSQ_OPT_TCP_NODELAY, 1);
  if (c->options.inflight > 0) mosquitto_max_inflight_messages_set(c->mosq, static_cast<unsigned>(c->options.inflight));
  if (c->options.sslContext != nullptr) {
    // Our context as it is: its checks are the ones made, not the library's defaults.
    mosquitto_int_option(c->mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    const int rc = mosquitto_void_option(c->mosq, MOSQ_OPT_SSL_CTX, c->options.sslContext);
    if (rc != MOSQ_ERR_SUCCESS) return zelk::fail("mqtt: TLS: " + mosquittoError(rc));
  }
  if (!c->options.username.empty()) {
    const int rc = mosquitto_username_pw_set(c->mosq, c->options.username.c_str(),
                                             c->options.password.empty() ? nullptr : c->options.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return zelk::fail("mqtt: " + mosquittoError(rc));
  }
  mosquitto_connect_callback_set(c->mosq, &Impl::onConnect);
  mosquitto_disconnect_callback_set(c->mosq, &Impl::onDisconnect);
  mosquitto_message_callback_set(c->mosq, &Impl::onMessage);
  mosquitto_publish_callback_set(c->mosq, &Impl::onPublish);
  mosquitto_subscribe_callback_set(c->mosq, &Impl::onSubscribe);
  std::shared_ptr<MosquittoSession> s(new MosquittoSession(std::move(impl)));
  s->impl_->self = s;
  s->impl_->startHousekeeping();
  return s;
}

Result<> MosquittoSession::setWill(const Will& will) {
  const int rc = mosquitto_will_set(impl_->mosq, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                    will.payload.data(), will.qos, will.retained);
  if (rc != MOSQ_ERR_SUCCESS) return zelk::fail("mqtt will: " + mosquittoError(rc));
  return {};
}

void MosquittoSession::connect(std::string host, std::uint16_t port) {
  Impl* c = impl_.get();
  c->detach();
  c->answered = false;
  c->tlsReason.clear();
  // The library's log is read only until the broker answers: it formats a line for every
  // packet while it has a reader.
  mosquitto_log_callback_set(c->mosq, &Impl::onLog);
  c->target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + " port " + std::to_string(port);
  // The networking library resolves names on a thread of its own, made at the first resolve and
  // kept for the loop's life; it takes its name from the thread that makes it, so the loop lends
  // it one that tells the two apart.
  char loopName[16] = {};
  ::pthread_getname_np(::pthread_self(), loopName, sizeof loopName);
  ::pthread_setname_np(::pthread_self(), "zelk-dns");
  c->resolver.async_resolve(host, std::to_string(port),
                            [c, owner = shared_from_this(), host, port](ErrorCode ec, Tcp::resolver::results_type found) {
                              if (c->closed) return;
                              if (ec || found.empty()) {
                                c->lost(MOSQ_ERR_ERRNO, "cannot resolve " + host + ": " +
                                                            (ec ? ec.message() : std::string("no address")));
                                return;
                              }
                              const std::string address = found.begin()->endpoint().address().to_string();
                              const int keepAlive = static_cast<int>(c->options.keepAlive.count());
                              if (c->options.protocolVersion == 5 && c->options.maxPayload > 0) c->limitPacketSize();
                              c->firstErrno = 0;
                              errno = 0;
                              const int rc = mosquitto_connect_async(c->mosq, address.c_str(), port, keepAlive);
                              c->noteErrno(errno);
                              if (rc != MOSQ_ERR_SUCCESS) {
                                const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquittoError(rc);
                                c->lost(rc, "cannot connect to " + c->target + ": " + why);
                                return;
                              }
                              if (!c->attach()) c->lost(MOSQ_ERR_NO_CONN, "mqtt: no socket after connecting to " + host);
                            });
  ::pthread_setname_np(::pthread_self(), loopName);
}

Result<int> MosquittoSession::publish(const std::string& topic, std::string_view payload, int qos, bool retained) {
  int mid = 0;
  const int rc = mosquitto_publish(impl_->mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                   retained);
  // Queued with the library also while it is not connected (sent after the next connection).
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) return zelk::fail("mqtt publish: " + mosquittoError(rc));
  impl_->arm();
  return mid;
}

Result<int> MosquittoSession::subscribe(const std::string& topic, int qos) {
  int mid = 0;
  const int rc = mosquitto_subscribe(impl_->mosq, &mid, topic.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) return zelk::fail("mqtt subscribe: " + mosquittoError(rc));
  impl_->arm();
  return mid;
}

Result<int> MosquittoSession::subscribeAll(const std::vector<std::string>& topics, int qos) {
  std::vector<char*> list;
  list.reserve(topics.size());
  for (const auto& t : topics) list.push_back(const_cast<char*>(t.c_str()));
  int mid = 0;
  const int rc = mosquitto_subscribe_multiple(impl_->mosq, &mid, static_cast<int>(list.size()), list.data(), qos, 0, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return zelk::fail("mqtt subscribe: " + mosquittoError(rc));
  impl_->arm();
  return mid;
}

void MosquittoSession::close(bool goodbye) {
  Impl* c = impl_.get();
  if (goodbye && c->isConnected && mosquitto_disconnect(c->mosq) == MOSQ_ERR_SUCCESS) {
    mosquitto_loop_write(c->mosq, 1);  // two bytes: the socket takes them at once
  }
  c->isConnected = false;
  c->closed = true;
  c->detach();
  c->housekeeping.cancel();
  c->resolver.cancel();
}

void MosquittoSession::disconnect() {
  if (mosquitto_disconnect(impl_->mosq) == MOSQ_ERR_SUCCESS) impl_->arm();
}

bool MosquittoSession::connected() const { return impl_->isConnected; }

}  // namespace zelk::busclient
