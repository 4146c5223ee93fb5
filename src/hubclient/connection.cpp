#include "hubclient/connection.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

namespace zelk::hubclient {

struct Connection::Impl {
  explicit Impl(ConnectionSettings s) : settings(std::move(s)) {}

  // Runs fn on the loop and waits for it.
  template <class F>
  void runOnLoop(F fn) {
    std::promise<void> done;
    auto f = done.get_future();
    loop.post([&] {
      fn();
      done.set_value();
    });
    f.wait();
  }

  // Loop only: one more message or the end of reading for the reader.
  void push(std::expected<Frame, ReadError> item) {
    bool full = false;
    {
      std::lock_guard lk(m);
      if (item) bytes += item->data.size();
      queue.push_back(std::move(item));
      full = queue.size() >= kReadAheadMessages || bytes >= kReadAheadBytes;
    }
    cv.notify_all();
    // Messages are read ahead of the reader up to a bound; past it the socket is left alone
    // until the reader has taken some.
    if (full && session) {
      session->pauseReading();
      paused = true;
    }
  }

  void end(ReadError e) {
    open = false;
    {
      std::lock_guard lk(m);
      if (terminal) return;
      terminal = std::move(e);
    }
    cv.notify_all();
  }

  static constexpr std::size_t kReadAheadMessages = 256;
  static constexpr std::size_t kReadAheadBytes = 8 * 1024 * 1024;

  ConnectionSettings settings;
  Loop loop{"zelk-hub-conn"};
  std::shared_ptr<Session> session;  // loop only
  bool paused = false;               // loop only

  std::atomic<bool> open{false};
  std::atomic<std::uint16_t> port{0};

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::expected<Frame, ReadError>> queue;  // guarded by m
  std::size_t bytes = 0;                              // guarded by m
  std::optional<ReadError> terminal;                  // guarded by m: why reading ended
  bool terminalTaken = false;                        // guarded by m
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  if (!impl_) return;
  close();
  impl_->loop.stop();
  impl_->session.reset();
}

Result<std::shared_ptr<Connection>> Connection::dial(std::string_view hostText, const ConnectionSettings& settings) {
  auto impl = std::make_unique<Impl>(settings);
  Impl* c = impl.get();
  std::promise<Result<void>> dialled;
  auto result = dialled.get_future();
  c->loop.post([c, host = std::string(hostText), &dialled] {
    SessionCallbacks cb;
    cb.onOpen = [c, &dialled] {
      c->open = true;
      c->port = c->session->localPort();
      dialled.set_value({});
    };
    cb.onDialFailed = [&dialled](Error e) { dialled.set_value(std::unexpected(std::move(e))); };
    cb.onFrame = [c](Frame f) { c->push(std::move(f)); };
    cb.onDropped = [c](ReadError e) { c->push(std::unexpected(std::move(e))); };
    cb.onClosed = [c](ReadError e) { c->end(std::move(e)); };
    c->session = Session::open(c->loop, host, c->settings, std::move(cb));
  });
  auto r = result.get();
  if (!r) {
    impl->loop.stop();
    impl->session.reset();
    return std::unexpected(r.error());
  }
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

std::expected<Frame, ReadError> Connection::read() {
  Impl* c = impl_.get();
  std::unique_lock lk(c->m);
  c->cv.wait(lk, [&] { return !c->queue.empty() || c->terminal.has_value(); });
  if (!c->queue.empty()) {
    auto item = std::move(c->queue.front());
    c->queue.pop_front();
    if (item) c->bytes -= item->data.size();
    const bool room = c->queue.size() < Impl::kReadAheadMessages / 2 && c->bytes < Impl::kReadAheadBytes / 2;
    lk.unlock();
    if (room) {
      c->loop.post([c] {
        if (c->paused && c->session) {
          c->paused = false;
          c->session->resumeReading();
        }
      });
    }
    return item;
  }
  // The reason reading ended is told once; afterwards the connection is simply closed.
  if (!c->terminalTaken) {
    c->terminalTaken = true;
    return std::unexpected(*c->terminal);
  }
  return std::unexpected(ReadError{0, "websocket read: the connection is closed"});
}

Result<void> Connection::write(std::string data, bool binary) {
  if (!impl_->open) return fail("websocket connection is closed");
  auto p = std::make_shared<std::promise<Result<void>>>();
  auto f = p->get_future();
  Impl* c = impl_.get();
  c->loop.post([c, p, data = std::move(data), binary]() mutable {
    c->session->write(std::move(data), binary, [p](Result<void> r) { p->set_value(std::move(r)); });
  });
  return f.get();
}

Result<void> Connection::writeText(std::string text) { return write(std::move(text), false); }
Result<void> Connection::writeBinary(std::string data) { return write(std::move(data), true); }

void Connection::close() {
  Impl* c = impl_.get();
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  c->loop.post([c, p] {
    c->session->close([c, p] {
      c->end(ReadError{0, "websocket read: the connection was closed"});
      p->set_value();
    });
  });
  f.wait();
}

void Connection::abort() {
  Impl* c = impl_.get();
  c->runOnLoop([c] {
    c->session->abort();
    c->end(ReadError{0, "websocket read: the connection was dropped"});
  });
}

bool Connection::isOpen() const { return impl_->open; }

std::uint16_t Connection::localPort() const { return impl_->port; }

}  // namespace zelk::hubclient
