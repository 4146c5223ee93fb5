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
  // Opens ws://HOST/ws (blocking, bounded by handshakeLimit).
  static Result<std::shared_ptr<Connection>> dial(std::string_view hostText, const ConnectionSettings& settings = {});

  ~Connection();  // closes the connection (orderly, bounded) and joins its thread
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits for the next whole message. Messages are read off the socket ahead of the caller
  // (a few hundred, some megabytes at most), so keep-alive answers keep flowing while the
  // caller is busy. A message over maxMessage comes as an error with droppedSize set, after
  // which reading goes on. After the failure that ended reading has been returned once, every
  // read fails at once with closeCode 0.
  std::expected<Frame, ReadError> read();
  // Writes one whole text message and waits until it is written; any number of writers, their
  // messages never interleave. Fails at once when the connection is closed or broken.
  Result<void> writeText(std::string text);
  Result<void> writeBinary(std::string data);
  // Sends a close frame with code 1000 and waits (bounded by closeLimit) for the close to
  // complete; a pending read then fails. Idempotent.
  void close();
  // Drops the TCP connection without a close frame; a pending read fails at once.
  void abort();
  bool isOpen() const;

  // The local port of the TCP connection (tests match it against the server's side).
  std::uint16_t localPort() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  Result<void> write(std::string data, bool binary);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::hubclient
