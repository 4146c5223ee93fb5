// BusClient: a plain MQTT participant for the end-to-end tests, standing where any other
// program on the bus would: it publishes raw payloads on any topic (malformed ones included) and
// keeps every message it receives, so a test can wait for one with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mqtt {
class async_client;
}

namespace zelk::testing {

class BusClient {
 public:
  struct Received {
    std::string topic;
    std::string payload;
  };
  using Duration = std::chrono::milliseconds;

  BusClient(std::string uri, std::string clientId);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  bool connect(Duration timeout = std::chrono::seconds(20));
  bool subscribe(const std::string& topic, Duration timeout = std::chrono::seconds(20));
  // Publishes with QoS 1 and waits until the broker has taken it.
  bool publish(const std::string& topic, const std::string& payload, Duration timeout = std::chrono::seconds(10));
  // Publishes every payload with QoS 1 as a burst, many in flight (not one round trip each),
  // and waits until the broker has taken them all.
  bool publish_all(const std::string& topic, const std::vector<std::string>& payloads,
                   Duration timeout = std::chrono::seconds(30));

  // Waits for a received message (from the first one not yet looked at by an earlier wait)
  // that satisfies pred; every message before it is passed over.
  std::optional<Received> wait_for(const std::function<bool(const Received&)>& pred, Duration timeout);
  // Every message received so far.
  std::vector<Received> received() const;
  // Forgets the messages received so far.
  void clear();

 private:
  std::unique_ptr<mqtt::async_client> client_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Received> received_;  // guarded by m_
  std::size_t cursor_ = 0;          // guarded by m_
};

}  // namespace zelk::testing
