// The websocket connection to the core service: one plain ws:// connection with its reads,
// its serialised writes and its keep-alive. The rest of the hub client sees only this small
// interface; the networking library stays inside connection.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelk::hubclient {

using namespace std::chrono_literals;

struct ConnectionSettings {
  // One limit over the TCP connection (through the proxy, if any) and the upgrade together.
  std::chrono::milliseconds handshake_limit = 45s;
  // Keep-alive: after this much silence a ping is sent; after as much again without any data
  // from the peer the connection is given up (the pending read fails).
  bool keep_alive = true;
  std::chrono::milliseconds keep_alive_after = 30s;
  // A write that the peer does not take within this limit breaks the connection, so that a
  // stalled peer cannot hold a writer (and with it every other writer) for ever.
  std::chrono::milliseconds write_limit = 30s;
  // How long an orderly close waits for the peer's answering close frame.
  std::chrono::milliseconds close_limit = 5s;
  // Largest message taken. A larger one is read to its end without being kept and reported as
  // a read error of its own (ReadError::dropped_size); the connection stays usable (the hub
  // client gives it up all the same, see its reader).
  std::size_t max_message = 32 * 1024 * 1024;
};

// The name under which max_message is set (an environment variable of the service), for the
// log line that reports a message over it.
inline constexpr std::string_view kMaxMessageSetting = "ZELK_HUB_MAX_MESSAGE_BYTES";

// One received websocket message.
struct Frame {
  std::string data;
  bool binary = false;
};

// Why a read failed. close_code tells a websocket close apart from other failures: the code of
// the peer's close frame (1005 when the frame carried none), 1006 when the TCP connection ended
// without a close frame, 0 for every other failure (network errors, time-outs, protocol errors,
// a connection closed or broken earlier).
//
// A message over max_message is no failure of the connection: it is reported with its size in
// dropped_size (and close_code 0), and reading goes on with the next message.
struct ReadError {
  int close_code = 0;
  std::string text;
  std::size_t dropped_size = 0;
  bool is_close() const { return close_code != 0; }
  bool is_dropped() const { return dropped_size != 0; }
};

// Where a dial goes: the core service's host split into name and port (80 when none is given).
struct Endpoint {
  std::string host;  // without brackets for IPv6 literals
  std::uint16_t port = 80;
};
Result<Endpoint> parse_host(std::string_view host_text);

// The HTTP proxy the environment names for a ws:// connection to the endpoint, as "host:port"
// with optional credentials, or nothing: http_proxy, HTTP_PROXY, all_proxy, ALL_PROXY (the first
// one set), unless no_proxy/NO_PROXY covers the host. Loopback hosts are never proxied.
struct ProxyTarget {
  std::string host;
  std::uint16_t port = 80;
  std::string user_info;  // "user:password" when the proxy URL carries one
};
Result<std::optional<ProxyTarget>> proxy_from_environment(const Endpoint& target);

class Connection {
 public:
  // Opens ws://HOST/ws (blocking, bounded by handshake_limit).
  static Result<std::shared_ptr<Connection>> dial(std::string_view host_text, const ConnectionSettings& settings = {});

  ~Connection();  // closes the connection (orderly, bounded) and joins its thread
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits for the next whole message. Messages are read off the socket ahead of the caller
  // (a few hundred, some megabytes at most), so keep-alive answers keep flowing while the
  // caller is busy. A message over max_message comes as an error with dropped_size set, after
  // which reading goes on. After the failure that ended reading has been returned once, every
  // read fails at once with close_code 0.
  std::expected<Frame, ReadError> read();
  // Writes one whole text message and waits until it is written; any number of writers, their
  // messages never interleave. Fails at once when the connection is closed or broken.
  Result<void> write_text(std::string text);
  Result<void> write_binary(std::string data);
  // Sends a close frame with code 1000 and waits (bounded by close_limit) for the close to
  // complete; a pending read then fails. Idempotent.
  void close();
  // Drops the TCP connection without a close frame; a pending read fails at once.
  void abort();
  bool is_open() const;

  // The local port of the TCP connection (tests match it against the server's side).
  std::uint16_t local_port() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  Result<void> write(std::string data, bool binary);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::hubclient
