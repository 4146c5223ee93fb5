// Connection: a blocking websocket connection to the core service on a loop of its own, for
// tools and tests that want to read and write in plain calls. The hub client itself uses the
// session on its loop directly.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "hubclient/session.hpp"

namespace zelk::hubclient {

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
