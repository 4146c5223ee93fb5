// MqttTransport: the service's one connection to the MQTT broker. It connects with its own
// start-up retry schedule, keeps its subscriptions across reconnections, hands every received
// message (parsed topic and payload) to one handler, and publishes messages as JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "busclient/address.hpp"
#include "busclient/message.hpp"
#include "common/error.hpp"

namespace zelk::busclient {

// Called for every received message whose topic and payload could be read, on the client's
// delivery task, one message at a time: topic, parsed address, parsed message, raw payload
// (valid only during the call).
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
    bool tcpNoDelay = true;                                // set TCP_NODELAY after every connection
  };

  virtual ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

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
