// The benchmarks' own bus participant, on libmosquitto with the library's network thread
// (mosquitto_loop_start): Nagle off on its socket (MOSQ_OPT_TCP_NODELAY), so that its small
// writes are not what a benchmark measures; no cap on its own QoS 1 publications in flight, so
// that it sends everything it is given at once; a subscription waits for the broker's grant;
// publishing works from any thread. Every received message is handed to one callback, on the
// library's thread.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zelk::bench {

struct BrokerAddress {
  std::string host;
  int port = 1883;
};

// "tcp://host:port" (or "host:port", or "mqtt://host:port").
inline BrokerAddress brokerAddress(std::string_view uri) {
  if (const auto scheme = uri.find("://"); scheme != std::string_view::npos) uri.remove_prefix(scheme + 3);
  BrokerAddress a;
  const auto colon = uri.rfind(':');
  a.host = std::string(uri.substr(0, colon));
  if (colon != std::string_view::npos) a.port = std::atoi(std::string(uri.substr(colon + 1)).c_str());
  return a;
}

inline void mosquittoLibInit() {
  static const int once = [] { return mosquitto_lib_init(); }();
  (void)once;
}

class MosqClient {
 public:
  using OnMessage = std::function<void(std::string_view topic, std::string_view payload)>;

  // Connects and starts the library's thread; throws when the broker does not take the
  // connection within 10 s.
  MosqClient(const std::string& uri, const std::string& clientId, OnMessage onMessage)
      : onMessage_(std::move(onMessage)) {
    mosquittoLibInit();
    m_ = mosquitto_new(clientId.c_str(), true, this);
    if (m_ == nullptr) throw std::runtime_error("mosquitto_new failed");
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(m_, 0);  // no cap
    mosquitto_connect_callback_set(m_, &MosqClient::connected);
    mosquitto_subscribe_callback_set(m_, &MosqClient::subscribed);
    mosquitto_message_callback_set(m_, &MosqClient::received);
    const BrokerAddress a = brokerAddress(uri);
    int rc = mosquitto_connect(m_, a.host.c_str(), a.port, 60);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(m_);
    if (rc != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(m_);
      throw std::runtime_error(clientId + ": cannot connect to " + uri + ": " + mosquitto_strerror(rc));
    }
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return connack_ >= 0; }) || connack_ != 0) {
      lk.unlock();
      stop();
      throw std::runtime_error(clientId + ": the broker did not take the connection");
    }
  }
  ~MosqClient() { stop(); }
  MosqClient(const MosqClient&) = delete;
  MosqClient& operator=(const MosqClient&) = delete;

  // Subscribes and waits (up to 10 s) for the broker's grant.
  void subscribe(const std::string& topic, int qos) {
    int mid = 0;
    if (mosquitto_subscribe(m_, &mid, topic.c_str(), qos) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("cannot subscribe to " + topic);
    }
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return granted_.contains(mid); })) {
      throw std::runtime_error("no grant for the subscription to " + topic);
    }
  }

  bool publish(const std::string& topic, std::string_view payload, int qos) {
    return mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                             false) == MOSQ_ERR_SUCCESS;
  }

 private:
  void stop() {
    if (m_ == nullptr) return;
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
    m_ = nullptr;
  }
  static void connected(mosquitto*, void* self, int rc) {
    auto* c = static_cast<MosqClient*>(self);
    {
      std::lock_guard lk(c->mu_);
      c->connack_ = rc;
    }
    c->cv_.notify_all();
  }
  static void subscribed(mosquitto*, void* self, int mid, int, const int*) {
    auto* c = static_cast<MosqClient*>(self);
    {
      std::lock_guard lk(c->mu_);
      c->granted_.insert(mid);
    }
    c->cv_.notify_all();
  }
  static void received(mosquitto*, void* self, const mosquitto_message* m) {
    auto* c = static_cast<MosqClient*>(self);
    if (c->onMessage_) {
      c->onMessage_(m->topic, std::string_view(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)));
    }
  }

  mosquitto* m_ = nullptr;
  OnMessage onMessage_;
  std::mutex mu_;
  std::condition_variable cv_;
  int connack_ = -1;
  std::set<int> granted_;
};

}  // namespace zelk::bench
