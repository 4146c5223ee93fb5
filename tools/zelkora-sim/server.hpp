// WsServer: the simulator's websocket server on a loopback port, with the knobs tests need to
// misbehave on purpose (close with any code, drop TCP, stall, never finish the upgrade).
// It knows nothing of the core service's documents: every received message goes to a handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zelk::sim {

using namespace std::chrono_literals;

class WsServer {
 public:
  // Called on the server's thread for each message a client sends. The session id names the
  // client for reply().
  using Handler = std::function<void(std::uint64_t session, std::string text, bool binary)>;

  explicit WsServer(Handler handler);
  ~WsServer();  // stops and joins
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Listens on address:port (0 = a free port) and returns the port. Tests that need the server
  // under a name other than a loopback literal may listen on another local address.
  Result<std::uint16_t> start(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
  // Drops every connection without a close frame and stops listening.
  void stop();
  bool running() const;
  std::uint16_t port() const;

  // Sends to one client (ignored when it is gone) or to every upgraded client.
  void reply(std::uint64_t session, std::string data, bool binary = false);
  void broadcast(std::string data, bool binary = false);
  // Like reply, after a pause (the server keeps serving meanwhile); session 0 means every client.
  // `sent`, when given, is called on the server's thread when the pause ends (also when a stop
  // cuts it short), whether or not the client is still there.
  void replyAfter(std::chrono::milliseconds delay, std::uint64_t session, std::string data,
                   std::function<void()> sent = {});

  // Closes every upgraded client with a close frame carrying code and reason.
  void closeAll(int code, std::string reason = {});
  // Ends every connection's TCP without a close frame.
  void dropAll();
  // While stalled the server reads nothing: no requests are taken, no pings answered. A read
  // already waiting when the stall begins still takes one more message (and answers pings until
  // then); connections made during the stall are silent from the start.
  void setStalled(bool stalled);
  // New TCP connections are accepted but their upgrade request is never answered.
  void setAcceptWithoutUpgrade(bool on);
  // Every connection upgraded from now on is ended at once: with a close frame carrying the
  // code when it is positive, with a TCP reset when it is negative; 0 serves them again.
  void setEndOnUpgrade(int code);

  std::size_t clients() const;           // upgraded connections open now
  std::size_t accepted() const;          // TCP connections accepted since start
  std::vector<std::string> targets() const;  // the request targets of upgrade requests seen
  // The codes of the close frames clients sent, in order (1005 for a frame without a code).
  std::vector<int> closeCodes() const;
  bool waitForCloseCode(int code, std::chrono::milliseconds timeout) const;
  // Waits until at least n upgraded clients are connected (or, with n == 0, none is).
  bool waitForClients(std::size_t n, std::chrono::milliseconds timeout) const;
  bool waitForAccepted(std::size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::sim
