/*
 * Runs an MQTT client whose callback thread appends each arriving message to a list, while the
 * test thread scans that list through a cursor that moves only forward until a clear. One mutex
 * guards both list and cursor, and a condition variable wakes the scan. Calls to the broker block
 * on a token up to a time limit and turn an MQTT exception into false.
 */
#include "bus_client.hpp"

#include <mqtt/async_client.h>

#include <deque>

namespace zelk::testing {

BusClient::BusClient(std::string uri, std::string clientId)
    : client_(std::make_unique<mqtt::async_client>(uri, clientId)) {
  client_->set_message_callback([this](mqtt::const_message_ptr msg) {
    {
      std::lock_guard lk(m_);
      received_.push_back({msg->get_topic(), msg->to_string()});
    }
    cv_.notify_all();
  });
}

BusClient::~BusClient() {
  try {
    if (client_->is_connected()) client_->disconnect()->wait_for(std::chrono::seconds(2));
  } catch (...) {
  }
  // The callback captures this, and client_, declared first, is destroyed last: a late message
  // must not reach the mutex and list after they are gone.
  client_->disable_callbacks();
}

bool BusClient::connect(Duration timeout) {
  try {
    auto opts = mqtt::connect_options_builder().clean_session(true).connect_timeout(timeout).finalize();
    return client_->connect(opts)->wait_for(timeout);
  } catch (const mqtt::exception&) {
    return false;
  }
}

bool BusClient::subscribe(const std::string& topic, Duration timeout) {
  try {
    return client_->subscribe(topic, 1)->wait_for(timeout);
  } catch (const mqtt::exception&) {
    return false;
  }
}

bool BusClient::publish(const std::string& topic, const std::string& payload, Duration timeout) {
  try {
    return client_->publish(topic, payload.data(), payload.size(), 1, false)->wait_for(timeout);
  } catch (const mqtt::exception&) {
    return false;
  }
}

// The deadline covers the whole burst, and false may leave some payloads already published. With
// 65 payloads, the last is sent only once the first is acknowledged.
bool BusClient::publish_all(const std::string& topic, const std::vector<std::string>& payloads, Duration timeout) {
  // The client buffers at most 100 messages it has not finished; a window below that keeps
  // many in flight without being refused.
  constexpr std::size_t kWindow = 64;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  try {
    std::deque<mqtt::delivery_token_ptr> inFlight;
    auto waitOldest = [&] {
      const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
      const bool ok = left > Duration::zero() && inFlight.front()->wait_for(left);
      inFlight.pop_front();
      return ok;
    };
    for (const auto& p : payloads) {
      if (inFlight.size() == kWindow && !waitOldest()) return false;
      inFlight.push_back(client_->publish(topic, p.data(), p.size(), 1, false));
    }
    while (!inFlight.empty()) {
      if (!waitOldest()) return false;
    }
    return true;
  } catch (const mqtt::exception&) {
    return false;
  }
}

// pred runs with m_ held, so it must not call received() or clear(). If the second of three
// messages matches, the next wait starts at the third; after a time-out, rejected messages are not
// looked at again.
std::optional<BusClient::Received> BusClient::wait_for(const std::function<bool(const Received&)>& pred,
                                                       Duration timeout) {
  std::unique_lock lk(m_);
  std::optional<Received> found;
  cv_.wait_for(lk, timeout, [&] {
    for (; cursor_ < received_.size(); ++cursor_) {
      if (pred(received_[cursor_])) {
        found = received_[cursor_++];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<BusClient::Received> BusClient::received() const {
  std::lock_guard lk(m_);
  return received_;
}

void BusClient::clear() {
  std::lock_guard lk(m_);
  received_.clear();
  // A cursor left at 5 would make later waits skip the next five messages.
  cursor_ = 0;
}

}  // namespace zelk::testing
