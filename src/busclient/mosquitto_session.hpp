// MosquittoSession: one libmosquitto client driven from a loop, with no thread of its own or of
// the library's. The loop watches the client's socket and calls the library when it can be read
// or written, keeps it alive on a timer, and makes every call of the library, so every callback
// comes on the loop too. The broker's name is resolved beforehand without blocking the loop; the
// library then connects to the address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/loop.hpp"

namespace zelk::busclient {

class MosquittoSession : public std::enable_shared_from_this<MosquittoSession> {
 public:
  struct Options {
    std::string clientId;
    bool cleanSession = true;
    std::chrono::seconds keepAlive{30};
    bool tcpNoDelay = true;
    int protocolVersion = 4;  // MQTT 3.1.1; 3 is 3.1, 5 is 5
    std::string username;     // none when empty
    std::string password;
    // How often the library's housekeeping (pings, retries, the keep-alive check) runs.
    std::chrono::milliseconds housekeeping{1000};
    // Received payloads larger than this are refused unread, from the library's own buffer
    // (0: no bound).
    std::size_t maxPayload = 0;
    // An OpenSSL SSL_CTX to make the connection with TLS, used as it is (nullptr: plain TCP).
    // It must outlive the session.
    void* sslContext = nullptr;
    // Publications the library sends before waiting for acknowledgements (0: its default).
    int inflight = 0;
  };
  struct Will {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retained = true;
  };
  // One received message; the views are valid during the call only.
  struct Received {
    std::string_view topic;
    std::string_view payload;
    int qos = 0;
    bool retained = false;
  };
  struct Callbacks {
    // The broker answered the connection: 0 when it accepted it, else its refusal code.
    std::function<void(int code, std::string text)> connectCallback;
    // The connection ended, or an attempt failed before the broker answered; code 0 after a
    // disconnect of ours.
    std::function<void(int code, std::string text)> onDisconnect;
    std::function<void(const Received&)> messageCallback;
    // A message over maxPayload: its topic (valid during the call) and its payload's size.
    std::function<void(std::string_view topic, std::size_t bytes)> onRefused;
    // A publication the broker took (QoS 1 acknowledged, QoS 0 written).
    std::function<void(int mid)> onPublished;
    std::function<void(int mid)> onSubscribed;
  };

  // A client, not connected. Loop thread only, as is every other member.
  static Result<std::shared_ptr<MosquittoSession>> create(Loop& loop, Options options, Callbacks callbacks);
  ~MosquittoSession();
  MosquittoSession(const MosquittoSession&) = delete;
  MosquittoSession& operator=(const MosquittoSession&) = delete;

  // Carried by every connection made afterwards.
  Result<> setWill(const Will& will);
  // Resolves the host and connects; the outcome comes as connectCallback or onDisconnect.
  void connect(std::string host, std::uint16_t port);
  // The message id of a publication or subscription queued with the library.
  Result<int> publish(const std::string& topic, std::string_view payload, int qos, bool retained);
  Result<int> subscribe(const std::string& topic, int qos);
  // One subscription request for several topics.
  Result<int> subscribeAll(const std::vector<std::string>& topics, int qos);
  // A clean DISCONNECT: the broker publishes no will. The broker's close comes as onDisconnect.
  void disconnect();
  // Stops watching the socket and the timers, so that nothing of the loop holds the session any
  // more; with `goodbye`, a connected session first writes a DISCONNECT without waiting. No
  // callback follows. Also from inside a callback.
  void close(bool goodbye);
  bool connected() const;

  struct Impl;

 private:
  explicit MosquittoSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::busclient
