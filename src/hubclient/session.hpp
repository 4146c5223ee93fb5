// Session: one websocket connection to the core service as a chain of handlers on the hub
// client's loop: resolve, connect, the optional proxy CONNECT, the upgrade, then a read loop, a
// queue of writes, keep-alive and the close. It calls its owner back on the loop; it never blocks
// and owns no thread. The only part of the hub client that sees the networking library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/loop.hpp"

namespace zelk::hubclient {

using namespace std::chrono_literals;

struct ConnectionSettings {
  // One limit over the TCP connection (through the proxy, if any) and the upgrade together.
  std::chrono::milliseconds handshakeLimit = 45s;
  // Keep-alive: after this much silence a ping is sent; after as much again without any data
  // from the peer the connection is given up (the pending read fails).
  bool keepAlive = true;
  std::chrono::milliseconds keepAliveAfter = 30s;
  // A write that the peer does not take within this limit breaks the connection, so that a
  // stalled peer cannot hold a writer (and with it every other writer) for ever.
  std::chrono::milliseconds writeLimit = 30s;
  // How long an orderly close waits for the peer's answering close frame.
  std::chrono::milliseconds closeLimit = 5s;
  // Largest message taken. A larger one is read to its end without being kept and reported as
  // a read error of its own (ReadError::droppedSize); the connection stays usable (the hub
  // client gives it up all the same, see the reconnect policy).
  std::size_t maxMessage = 32 * 1024 * 1024;
};

// The name under which maxMessage is set (an environment variable of the service), for the
// log line that reports a message over it.
inline constexpr std::string_view kMaxMessageSetting = "ZELK_HUB_MAX_MESSAGE_BYTES";

// One received websocket message.
struct Frame {
  std::string data;
  bool binary = false;
};

// Why a read failed. closeCode tells a websocket close apart from other failures: the code of
// the peer's close frame (1005 when the frame carried none), 1006 when the TCP connection ended
// without a close frame, 0 for every other failure (network errors, time-outs, protocol errors,
// a connection closed or broken earlier).
//
// A message over maxMessage is no failure of the connection: it is reported with its size in
// droppedSize (and closeCode 0), and reading goes on with the next message.
struct ReadError {
  int closeCode = 0;
  std::string text;
  std::size_t droppedSize = 0;
  bool isClose() const { return closeCode != 0; }
  bool isDropped() const { return droppedSize != 0; }
};

// Where a dial goes: the core service's host split into name and port (80 when none is given).
struct Endpoint {
  std::string host;  // without brackets for IPv6 literals
  std::uint16_t port = 80;
};
Result<Endpoint> parseHost(std::string_view hostText);

// The HTTP proxy the environment names for a ws:// connection to the endpoint, as "host:port"
// with optional credentials, or nothing: http_proxy, HTTP_PROXY, all_proxy, ALL_PROXY (the first
// one set), unless no_proxy/NO_PROXY covers the host. Loopback hosts are never proxied.
struct ProxyTarget {
  std::string host;
  std::uint16_t port = 80;
  std::string userInfo;  // "user:password" when the proxy URL carries one
};
Result<std::optional<ProxyTarget>> proxyFromEnvironment(const Endpoint& target);

// What a session tells its owner, always on the loop. After onClosed nothing more is called.
struct SessionCallbacks {
  // The upgrade succeeded: the connection is open and reading.
  std::function<void()> onOpen;
  // The dial failed (resolve, connect, proxy or upgrade); the session is finished.
  std::function<void(Error)> onDialFailed;
  // One whole message.
  std::function<void(Frame)> onFrame;
  // A message over maxMessage was read to its end and dropped; reading goes on.
  std::function<void(ReadError)> onDropped;
  // Reading ended for good after the connection was open (peer close, network error,
  // keep-alive, a close or abort of ours); told once.
  std::function<void(ReadError)> onClosed;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts dialling ws://HOST/ws on the loop (bounded by handshakeLimit). Loop thread only, as
  // is every other member.
  static std::shared_ptr<Session> open(Loop& loop, std::string hostText, ConnectionSettings settings,
                                       SessionCallbacks callbacks);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Queues one whole message; done is called on the loop once it is written or has failed.
  // Messages are written in the order they were queued and never interleave.
  void write(std::string data, bool binary, std::move_only_function<void(Result<void>)> done);
  // Back-pressure from the owner: while paused no further message is read off the socket.
  void pauseReading();
  void resumeReading();
  // Sends a close frame with code 1000 and waits (bounded by closeLimit) for the peer's; done
  // is called once the socket is closed. Idempotent: a later call's done is called at once.
  void close(std::move_only_function<void()> done);
  // Drops the TCP connection without a close frame.
  void abort();
  // No more callbacks from here on (the owner has given the session up).
  void detach();

  bool isOpen() const;
  std::uint16_t localPort() const;

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::hubclient
