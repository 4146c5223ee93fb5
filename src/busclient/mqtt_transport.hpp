// MqttTransport: the service's one connection to the MQTT broker. It connects with its own
// start-up retry schedule, keeps its subscriptions across reconnections, hands every received
// message (parsed topic and payload) to one handler on a worker of its own, and publishes
// messages as JSON under a window of publications awaiting the broker's acknowledgement.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "busclient/address.hpp"
#include "busclient/message.hpp"
#include "busclient/tls.hpp"
#include "common/error.hpp"

namespace zelk::busclient {

// Called for every received message whose topic and payload could be read, on the transport's
// one worker thread, one message at a time in order of arrival: topic, parsed address, parsed
// message, raw payload (valid only during the call).
using MessageHandler =
    std::function<void(const std::string& topic, const Address& address, TavoMessage message, std::string_view payload)>;

class MqttTransport {
 public:
  // Every wait, count and limit of the transport; the defaults are the service's values.
  struct Settings {
    int startFailRetryCount = 10;                          // Start makes startFailRetryCount-1 attempts
    std::chrono::milliseconds startRetryUnit{1000};        // after failed attempt n, Start waits n*n units
    std::chrono::seconds keepAlive{30};
    std::chrono::seconds connectTimeout{30};
    std::chrono::seconds minReconnectWait{1};              // automatic reconnection: first wait...
    std::chrono::seconds maxReconnectWait{600};            // ...doubling up to this
    int maxBufferedMessages = 100;                         // the client's queue depth
    std::chrono::milliseconds publishRoomLimit{30000};     // how long a connected Publish waits for room
    // Received messages waiting for the worker; past this many, further ones are dropped and
    // counted (one warning per run of drops).
    std::size_t receiveQueueLimit = 50000;
    // Publications handed to the client and not yet acknowledged by the broker; while connected,
    // a Publish waits for one of them to be acknowledged before it adds another.
    std::size_t publishWindow = 64;
    bool tcpNoDelay = true;                                // set TCP_NODELAY after every connection
    std::size_t maxPayloadBytes = 1024 * 1024;             // larger received payloads are refused unread
    TlsSettings tls;                                       // for ssl://, mqtts:// and wss:// brokers
  };

  virtual ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Replaces the handler. Returns once no call of the previous handler is running (unless made
  // from inside that call), so the previous handler's owner may then go away.
  virtual void SetMessageHandler(MessageHandler handler);
  // Connects; no error once connected, else the last attempt's error after the last attempt.
  virtual Result<> Start();
  // Subscribes with the subscription QoS and records the topic for re-subscription.
  virtual Result<> Subscribe(const std::string& topic);
  // Publishes without waiting for the broker; fails only when the message cannot be encoded.
  virtual Result<> Publish(Address address, const TavoMessage& message);

  // A message the broker publishes for us when the connection ends without a clean disconnect.
  struct Will {
    std::string topic;
    std::string payload;
    std::uint8_t qos = 1;
    bool retained = true;
  };
  // Carried by every connection made after the call; set it before Start.
  virtual void SetWill(Will will);
  // Called on the client's callback task after every connection, the first one included. It
  // must not wait for the client (a publication with wait zero is fine).
  virtual void SetConnectedHook(std::function<void()> hook);
  // Publishes the payload on the topic exactly as given, with the publishing QoS. With a
  // non-zero wait, waits that long at most for the broker to take it.
  virtual Result<> PublishRaw(const std::string& topic, std::string_view payload, bool retained,
                              std::chrono::milliseconds wait);
  // Ends the connection cleanly, so the broker publishes no will; messages in flight get up to
  // `limit` to complete. No reconnection follows.
  virtual Result<> Disconnect(std::chrono::milliseconds limit);

  // The recorded subscriptions (topic to QoS).
  std::map<std::string, std::uint8_t> Subscriptions() const;
  bool IsConnected() const;
  // Received messages dropped so far because the receive queue was full.
  std::uint64_t DroppedMessages() const;

 protected:
  // For test doubles that override the operations; such an object has no client.
  MqttTransport();

 private:
  friend std::shared_ptr<MqttTransport> NewMqttTransport(const std::string&, const std::string&, const std::string&,
                                                         const std::string&, bool, std::uint8_t, std::uint8_t,
                                                         const MqttTransport::Settings&);
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A transport whose client is set up but not connected. Never fails: a server URI that does not
// parse leaves the client without a broker, and every connection attempt then fails.
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI, const std::string& clientID,
                                                const std::string& username, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                                                const MqttTransport::Settings& settings = {});

}  // namespace zelk::busclient
