// MqttTransport: the service's one connection to the MQTT broker. It runs on an event loop (the
// service's, or one of its own) with no thread of the client library's: it connects with its own
// start-up retry schedule and reconnects by itself, keeps its subscriptions across reconnections,
// hands every received message (parsed topic and payload) to one handler on the loop, and
// publishes messages as JSON under a window of publications awaiting the broker's
// acknowledgement, with a bounded queue in front of it.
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

namespace zelk {
class Loop;
}

namespace zelk::busclient {

// Called for every received message whose topic and payload could be read, on the transport's
// loop, one message at a time in order of arrival: topic, parsed address, parsed message, raw
// payload (valid only during the call). It must not wait: the loop reads nothing while it runs.
using MessageHandler =
    std::function<void(const std::string& topic, const Address& address, TavoMessage message, std::string_view payload)>;

// Called on the loop once the broker has taken a publication (true), or when it was dropped
// without reaching the broker (false).
using Delivered = std::function<void(bool taken)>;

class MqttTransport {
 public:
  // Every wait, count and limit of the transport; the defaults are the service's values.
  struct Settings {
    int startFailRetryCount = 10;                          // Start makes startFailRetryCount-1 attempts
    std::chrono::milliseconds startRetryUnit{1000};        // after failed attempt n, Start waits n*n units
    std::chrono::seconds keepAlive{30};
    std::chrono::milliseconds connectTimeout{30000};       // an attempt, and a subscription, wait this long
    std::chrono::milliseconds minReconnectWait{1000};      // automatic reconnection: at once, then this...
    std::chrono::milliseconds maxReconnectWait{600000};    // ...doubling up to this
    // Of the publications made while the broker is away, at most this many are kept for it (the
    // newest); what the queue took while it was connected stays, within the queue's bound.
    int maxBufferedMessages = 100;
    // Publications handed to the client library and not yet acknowledged by the broker.
    std::size_t publishWindow = 64;
    std::size_t publishWindowBytes = 8 * 1024 * 1024;      // one larger publication may still go alone
    // Publications waiting for room in the window while connected. Received messages are not
    // handled while it is full (they wait in the receive queue), so answers are never dropped
    // for want of room; a publication from another thread past either bound is dropped and
    // counted (a publisher that may wait calls waitForRoom first).
    std::size_t publishQueueLimit = 10000;
    std::size_t publishQueueBytes = 32 * 1024 * 1024;
    // Received messages waiting for room in the publication queue; past either bound a message
    // is dropped and counted, with one warning per run of drops.
    std::size_t receiveQueueLimit = 50000;
    std::size_t receiveQueueBytes = 16 * 1024 * 1024;
    bool tcpNoDelay = true;                                // Nagle's algorithm off
    std::size_t maxPayloadBytes = 1024 * 1024;             // larger received payloads are refused unread
    // "3.1.1" (the default; falls back to 3.1 when the broker refuses the version) or "5".
    std::string protocolVersion;
    TlsSettings tls;                                       // for ssl:// and mqtts:// brokers
    // The loop the transport runs on; when empty, it starts one of its own ("zelk-bus-loop").
    std::shared_ptr<Loop> loop;
    // How often the client library's housekeeping (keep-alive pings) runs.
    std::chrono::milliseconds housekeeping{1000};
  };

  virtual ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Replaces the handler. Returns once no call of the previous handler is running (unless made
  // from inside that call), so the previous handler's owner may then go away.
  virtual void SetMessageHandler(MessageHandler handler);
  // Connects; no error once connected, else the last attempt's error after the last attempt.
  // Automatic reconnection takes over afterwards either way. Not on the loop.
  virtual Result<> Start();
  // Subscribes with the subscription QoS and records the topic for re-subscription. Off the
  // loop it waits for the broker's grant (at most the connect limit); on the loop it does not.
  virtual Result<> Subscribe(const std::string& topic);
  // Publishes without waiting for the broker; fails only when the message cannot be encoded.
  // `delivered`, when given, is told on the loop whether the broker took it.
  virtual Result<> Publish(Address address, const TavoMessage& message, Delivered delivered = {});
  // Waits while the publication queue is full and the broker connected, so that a publisher
  // whose messages can wait (core-service events) is held back instead of losing them. Not on
  // the loop.
  virtual void waitForRoom();

  // A message the broker publishes for us when the connection ends without a clean disconnect.
  struct Will {
    std::string topic;
    std::string payload;
    std::uint8_t qos = 1;
    bool retained = true;
  };
  // Carried by every connection made after the call; set it before Start.
  virtual void setWill(Will will);
  // Called on the loop after every connection, the first one included, after the subscriptions
  // were sent again. It must not wait.
  virtual void setConnectedHook(std::function<void()> hook);
  // Publishes the payload on the topic exactly as given, with the publishing QoS. With a
  // non-zero wait (not on the loop), waits that long at most for the broker to take it.
  virtual Result<> publishRaw(const std::string& topic, std::string_view payload, bool retained,
                              std::chrono::milliseconds wait);
  // Ends the connection cleanly, so the broker publishes no will; publications waiting get up
  // to `limit` to be taken first. No reconnection follows. Not on the loop.
  virtual Result<> disconnect(std::chrono::milliseconds limit);

  // The recorded subscriptions (topic to QoS).
  std::map<std::string, std::uint8_t> subscriptions() const;
  bool isConnected() const;
  // Received messages dropped so far: refused for their size, or past the receive queue's bound.
  std::uint64_t droppedMessages() const;
  // Publications dropped at a bound so far (a full queue, or the newest kept while the broker
  // is away).
  std::uint64_t droppedPublications() const;
  // Publications waiting in the queue for room in the window.
  std::size_t publicationsWaiting() const;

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

// Where a server URI points: host and port, and whether the connection needs TLS.
struct BrokerEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
};

// Reads scheme://host[:port][/path] or host[:port] (taken as tcp), as the transport does. The
// error says why the text is no broker the transport can reach, without repeating the text
// ("does not parse", "asks for MQTT over websocket, which is not offered: ...").
Result<BrokerEndpoint> parseServerURI(std::string_view uri);

// A transport set up but not connected. Never fails: a server URI that cannot be used leaves
// the transport without a broker, and every connection attempt then fails saying why.
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI, const std::string& clientID,
                                                const std::string& username, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                                                const MqttTransport::Settings& settings = {});

}  // namespace zelk::busclient
