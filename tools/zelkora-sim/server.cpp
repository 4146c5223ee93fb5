// The simulator's websocket server on Boost.Beast. One io_context run by one thread per
// start; every session lives on that thread, so sessions need no locks of their own. Public
// calls are posted to it; only start/stop and the observers wait.
#include "server.hpp"

#include <utility>  // before asio: g++ 12 with Boost 1.74 needs std::exchange declared first

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace zelk::sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Tcp = net::ip::tcp;

namespace {
struct Session;
}

struct WsServer::Impl {
  // One run of the server, from start to stop.
  struct Run {
    net::io_context ioc;
    // Keeps ioc.run() from returning while nothing is pending. stop() releases it so the thread
    // can end once the remaining handlers have run.
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    Tcp::acceptor acceptor{ioc};
    std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
    // Pauses still pending from replyAfter. They are held here so that stop can cancel them; an
    // uncancelled wait would keep ioc.run() going until it expired.
    std::set<std::shared_ptr<net::steady_timer>> timers;
    std::thread thread;
    // std::thread has no timed join, so the thread reports its end through exited, which lets
    // stop() wait a limited time before forcing it.
    std::mutex exitMu;
    std::condition_variable exitCv;
    bool exited = false;
  };

  explicit Impl(Handler h) : handler(std::move(h)) {}

  void acceptNext();
  void remove(std::uint64_t id, bool upgraded);

  Handler handler;
  std::unique_ptr<Run> run;  // changed only by start/stop (callers' side)
  // Starts at 1 because replyAfter reads session 0 as every client. It is not reset between runs,
  // so an id kept from an earlier run finds no session in a later one.
  std::uint64_t nextId = 1;  // server thread only
  // Set by start() once the listener is up and left alone by stop(), so the last port can still be
  // read afterwards.
  std::uint16_t port = 0;

  // Flags read on the server thread, set from anywhere.
  std::atomic<bool> stalled{false};
  std::atomic<bool> noUpgrade{false};
  std::atomic<int> endOnUpgrade{0};  // see setEndOnUpgrade

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::size_t clients = 0;   // guarded by m
  std::size_t accepted = 0;  // guarded by m
  // Unlike the two counts above, this list and closeCodes are not emptied by start() and carry on
  // across runs.
  std::vector<std::string> targets;  // guarded by m
  std::vector<int> closeCodes;       // guarded by m: codes of the close frames clients sent
};

namespace {

// One client connection: it reads the HTTP request, answers 404 or upgrades, then runs a read loop
// and a write loop side by side. Each pending operation captures a shared_ptr to the session, so
// erasing it from the run's map does not destroy it under a running operation. The ways out meet
// in finish().
struct Session : std::enable_shared_from_this<Session> {
  Session(WsServer::Impl& s, std::uint64_t i, Tcp::socket sock) : srv(s), id(i), ws(std::move(sock)) {}

  void start() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(Tcp::no_delay(true), ignored);
    // No operation is pending after this return, so the entry in the run's map is all that keeps
    // the session and its socket open.
    if (srv.noUpgrade) return;  // hold the TCP connection and never answer
    auto self = shared_from_this();
    // The request is read as plain HTTP first, so that its target can be recorded and a wrong path
    // refused before the websocket layer takes over.
    http::async_read(ws.next_layer(), buf, req, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->onRequest();
    });
  }

  void onRequest() {
    {
      std::lock_guard lk(srv.m);
      srv.targets.emplace_back(req.target());
    }
    srv.cv.notify_all();
    auto self = shared_from_this();
    // The target is compared whole, query included: "/ws?x=1" gets the 404 as well.
    if (req.target() != "/ws" || !websocket::is_upgrade(req)) {
      // The write refers to the response until it completes, so it lives in a shared_ptr that the
      // completion handler also holds.
      auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, req.version());
      res->set(http::field::content_type, "text/plain");
      res->body() = "not found\n";
      res->prepare_payload();
      res->keep_alive(false);
      http::async_write(ws.next_layer(), *res, [self, res](beast::error_code, std::size_t) { self->drop(); });
      return;
    }
    // The 30 seconds bound the opening and closing handshakes. There is no idle timeout and no
    // keep-alive ping, so a quiet or stalled client is not cut off.
    ws.set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
    ws.read_message_max(256 * 1024 * 1024);
    // Sends each message as a single frame instead of splitting large ones.
    ws.auto_fragment(false);
    ws.async_accept(req, [self](beast::error_code ec) {
      if (ec) return self->finish();
      // finish() passes this flag to remove(), which lowers the client count only for sessions
      // that got this far.
      self->upgraded = true;
      {
        std::lock_guard lk(self->srv.m);
        ++self->srv.clients;
      }
      self->srv.cv.notify_all();
      // The client has been counted by now, so waiters are notified of it even when it is ended at
      // once. For example, 1001 sends a close frame with that code, while -1 resets the
      // connection.
      if (const int end = self->srv.endOnUpgrade; end > 0) return self->close(end, "ended on upgrade");
      if (self->srv.endOnUpgrade < 0) return self->reset();
      self->writeNext();  // what was broadcast while the upgrade completed
      self->readNext();
    });
  }

  void readNext() {
    // A websocket stream allows one read at a time, and setStalled(false) calls this on sessions
    // whose read may still be pending; reading turns those calls away. A stall simply lets the
    // loop lapse here until that call restarts it.
    if (done || reading || !upgraded || srv.stalled) return;
    reading = true;
    auto self = shared_from_this();
    // async_read appends to the buffer, so the previous message has to go first.
    rbuf.clear();
    ws.async_read(rbuf, [self](beast::error_code ec, std::size_t) {
      self->reading = false;
      if (ec == websocket::error::closed) {
        {
          std::lock_guard lk(self->srv.m);
          const auto code = self->ws.reason().code;
          // A close frame may carry no code, which Beast reports as none; it is recorded as 1005,
          // the number the protocol reserves for that case. A frame with 1000 is recorded as 1000.
          self->srv.closeCodes.push_back(code == websocket::close_code::none ? 1005 : static_cast<int>(code));
        }
        self->srv.cv.notify_all();
      }
      if (ec) return self->finish();
      std::string text = beast::buffers_to_string(self->rbuf.data());
      const bool binary = self->ws.got_binary();
      // The handler runs before the next read starts, so one client's messages are handled singly
      // and in order. While it runs, no other session is served.
      if (self->srv.handler) self->srv.handler(self->id, std::move(text), binary);
      self->readNext();
    });
  }

  // Messages for a session whose upgrade is still under way wait until it completes (the
  // client may already see itself connected).
  void send(std::string data, bool binary) {
    if (done) return;
    out.emplace_back(std::move(data), binary);
    writeNext();
  }

  // Sends the queue one message at a time, since the stream allows a single write in flight. It is
  // called after queueing, after the upgrade and after each completed write; the guard makes
  // surplus calls harmless. The write refers to the front string in place, which works because
  // push_back on a deque leaves references to its elements valid.
  void writeNext() {
    if (writing || out.empty() || done || !upgraded) return;
    writing = true;
    auto self = shared_from_this();
    ws.text(!out.front().second);
    ws.async_write(net::buffer(out.front().first), [self](beast::error_code ec, std::size_t) {
      self->writing = false;
      self->out.pop_front();
      if (ec) return self->finish();
      // The session ended during this write. finish() left the queue alone because the front was
      // in use, so it is emptied here.
      if (self->done) {
        self->out.clear();
        return;
      }
      self->writeNext();
    });
  }

  void close(int code, std::string reason) {
    if (done || !upgraded) return;
    auto self = shared_from_this();
    websocket::close_reason cr;
    cr.code = static_cast<std::uint16_t>(code);
    // A control frame holds at most 125 bytes and the code takes 2, which leaves 123 for the
    // reason.
    cr.reason = reason;
    ws.async_close(cr, [self](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws).socket().close(ignored);
      self->finish();
    });
  }

  // Ends the TCP connection with a reset rather than a FIN.
  void reset() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws).socket();
    // Lingering for zero seconds makes close() discard unsent data and send a reset.
    sock.set_option(net::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
    finish();
  }

  // Closing the socket makes pending reads and writes complete with an error. Their handlers call
  // finish() again, which then returns at once.
  void drop() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.shutdown(Tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    finish();
  }

  // Runs its body once, however many pending handlers arrive here. The caller must hold a
  // shared_ptr to the session, because remove() erases the map's own.
  void finish() {
    if (done) return;
    done = true;
    if (!writing) out.clear();  // the message being written stays until its write ends
    srv.remove(id, upgraded);
  }

  WsServer::Impl& srv;
  std::uint64_t id;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  beast::flat_buffer rbuf;
  http::request<http::string_body> req;
  std::deque<std::pair<std::string, bool>> out;
  bool writing = false;
  bool reading = false;
  bool upgraded = false;
  bool done = false;
};

}  // namespace

// Keeps one accept pending and renews it after each connection. The raw Run pointer stays valid
// because stop() joins the thread before destroying the run.
void WsServer::Impl::acceptNext() {
  Run* r = run.get();
  r->acceptor.async_accept([this, r](beast::error_code ec, Tcp::socket sock) {
    if (ec) {
      // A closed acceptor ends the loop. Other errors concern a single connection attempt, so
      // accepting goes on.
      if (ec == net::error::operation_aborted || !r->acceptor.is_open()) return;
      acceptNext();
      return;
    }
    {
      std::lock_guard lk(m);
      ++accepted;
    }
    cv.notify_all();
    const auto id = nextId++;
    auto s = std::make_shared<Session>(*this, id, std::move(sock));
    // Registered before start(), since replies find the session by id and a connection held
    // without an upgrade has no other owner.
    r->sessions.emplace(id, s);
    s->start();
    acceptNext();
  });
}

void WsServer::Impl::remove(std::uint64_t id, bool upgraded) {
  if (run) run->sessions.erase(id);
  if (upgraded) {
    {
      std::lock_guard lk(m);
      --clients;
    }
    cv.notify_all();
  }
}

WsServer::WsServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

WsServer::~WsServer() { stop(); }

Result<std::uint16_t> WsServer::start(std::uint16_t port, const std::string& address) {
  if (impl_->run) return fail("simulator already running");
  // Stays local until listening has succeeded, so a failed start leaves no run behind and can be
  // tried again.
  auto r = std::make_unique<Impl::Run>();
  beast::error_code ec;
  const auto addr = net::ip::make_address(address, ec);
  if (ec) return fail("bad listen address \"" + address + "\"");
  const Tcp::endpoint ep(addr, port);
  r->acceptor.open(ep.protocol(), ec);
  // Lets a restart bind the same port while connections of the previous run linger in TIME_WAIT.
  // Each step runs only if the ones before it succeeded.
  if (!ec) r->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) r->acceptor.bind(ep, ec);
  if (!ec) r->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
  // With port 0 the system picks the port, so the real number is read back from the socket.
  impl_->port = r->acceptor.local_endpoint().port();
  {
    std::lock_guard lk(impl_->m);
    impl_->clients = 0;
    impl_->accepted = 0;
  }
  // Must precede acceptNext(), which takes the run from impl_. The first accept is queued before
  // the thread exists, so the two cannot race.
  impl_->run = std::move(r);
  Impl::Run* run = impl_->run.get();
  impl_->acceptNext();
  run->thread = std::thread([run] {
    for (;;) {
      try {
        run->ioc.run();
        // A normal return means that stop() has released the work guard and the handlers are done,
        // or that it stopped the context outright.
        break;
      } catch (...) {
        // A handler fault must not end the server; keep serving.
      }
    }
    {
      std::lock_guard lk(run->exitMu);
      run->exited = true;
    }
    run->exitCv.notify_all();
  });
  return impl_->port;
}

// Must not be called from the message handler or a sent callback, because they run on the thread
// that is joined here.
void WsServer::stop() {
  if (!impl_->run) return;
  Impl::Run* run = impl_->run.get();
  Impl* impl = impl_.get();
  net::post(run->ioc, [run, impl] {
    beast::error_code ignored;
    run->acceptor.close(ignored);
    for (auto& t : run->timers) t->cancel();
    run->timers.clear();
    auto sessions = run->sessions;  // drop() erases from the map
    for (auto& [id, s] : sessions) s->drop();
    (void)impl;
  });
  // Released only after the cleanup is posted. The other way round, run() could return first and
  // the cleanup would not be executed.
  run->work.reset();
  {
    std::unique_lock lk(run->exitMu);
    if (!run->exitCv.wait_for(lk, 2s, [&] { return run->exited; })) {
      lk.unlock();
      // Reached when a handler is still busy after 2 seconds. Queued handlers are abandoned, but
      // the join below still waits for the one in progress.
      run->ioc.stop();
    }
  }
  run->thread.join();
  impl_->run.reset();
  {
    std::lock_guard lk(impl_->m);
    // Sessions abandoned by a forced stop have not counted themselves out, so the count is set to
    // zero here.
    impl_->clients = 0;
  }
  impl_->cv.notify_all();
}

bool WsServer::running() const { return impl_->run != nullptr; }
std::uint16_t WsServer::port() const { return impl_->port; }

void WsServer::reply(std::uint64_t session, std::string data, bool binary) {
  if (!impl_->run) return;
  Impl::Run* run = impl_->run.get();
  net::post(run->ioc, [run, session, data = std::move(data), binary]() mutable {
    // The lookup happens on the server thread when the post runs, as the client may have gone
    // since the call.
    if (auto it = run->sessions.find(session); it != run->sessions.end()) it->second->send(std::move(data), binary);
  });
}

void WsServer::broadcast(std::string data, bool binary) {
  if (!impl_->run) return;
  Impl::Run* run = impl_->run.get();
  net::post(run->ioc, [run, data = std::move(data), binary] {
    auto sessions = run->sessions;
    for (auto& [id, s] : sessions) s->send(data, binary);
  });
}

void WsServer::replyAfter(std::chrono::milliseconds delay, std::uint64_t session, std::string data,
                           std::function<void()> sent) {
  if (!impl_->run) {
    // Without a run there is no thread to wait on, so the callback runs at once on the caller's
    // thread.
    if (sent) sent();
    return;
  }
  Impl::Run* run = impl_->run.get();
  net::post(run->ioc, [run, delay, session, data = std::move(data), sent = std::move(sent)]() mutable {
    auto t = std::make_shared<net::steady_timer>(run->ioc, delay);
    run->timers.insert(t);
    t->async_wait([run, t, session, data = std::move(data), sent = std::move(sent)](beast::error_code ec) mutable {
      run->timers.erase(t);
      // Calls the callback on every way out of this handler: cancelled, client gone, or message
      // queued. In the last case it runs after send().
      struct Done {
        std::function<void()>& fn;
        ~Done() {
          if (fn) fn();
        }
      } done{sent};
      if (ec) return;
      if (session == 0) {
        auto sessions = run->sessions;
        for (auto& [id, s] : sessions) s->send(data, false);
      } else if (auto it = run->sessions.find(session); it != run->sessions.end()) {
        it->second->send(std::move(data), false);
      }
    });
  });
}

void WsServer::closeAll(int code, std::string reason) {
  if (!impl_->run) return;
  Impl::Run* run = impl_->run.get();
  net::post(run->ioc, [run, code, reason = std::move(reason)] {
    auto sessions = run->sessions;
    // close() ignores sessions that are not upgraded, so those connections stay open.
    for (auto& [id, s] : sessions) s->close(code, reason);
  });
}

void WsServer::dropAll() {
  if (!impl_->run) return;
  Impl::Run* run = impl_->run.get();
  net::post(run->ioc, [run] {
    auto sessions = run->sessions;
    for (auto& [id, s] : sessions) s->drop();
  });
}

void WsServer::setStalled(bool stalled) {
  // Set before the post, so that readNext() already sees the new value when it runs. Clients
  // upgraded during the stall have no read pending and get their first one this way.
  impl_->stalled = stalled;
  if (stalled || !impl_->run) return;
  Impl::Run* run = impl_->run.get();
  net::post(run->ioc, [run] {
    auto sessions = run->sessions;
    for (auto& [id, s] : sessions) s->readNext();
  });
}

// Looked at once, when a connection starts. Connections held while it was on stay silent after it
// is turned off.
void WsServer::setAcceptWithoutUpgrade(bool on) { impl_->noUpgrade = on; }

void WsServer::setEndOnUpgrade(int code) { impl_->endOnUpgrade = code; }

std::size_t WsServer::clients() const {
  std::lock_guard lk(impl_->m);
  return impl_->clients;
}

std::size_t WsServer::accepted() const {
  std::lock_guard lk(impl_->m);
  return impl_->accepted;
}

std::vector<int> WsServer::closeCodes() const {
  std::lock_guard lk(impl_->m);
  return impl_->closeCodes;
}

bool WsServer::waitForCloseCode(int code, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->m);
  // Codes recorded before the call count too, so an earlier match returns at once.
  return impl_->cv.wait_for(lk, timeout, [&] {
    return std::find(impl_->closeCodes.begin(), impl_->closeCodes.end(), code) != impl_->closeCodes.end();
  });
}

std::vector<std::string> WsServer::targets() const {
  std::lock_guard lk(impl_->m);
  return impl_->targets;
}

bool WsServer::waitForClients(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->m);
  // Zero needs its own test, because clients >= 0 would hold even with clients connected.
  return impl_->cv.wait_for(lk, timeout, [&] { return n == 0 ? impl_->clients == 0 : impl_->clients >= n; });
}

bool WsServer::waitForAccepted(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->m);
  // The count does not fall when a connection ends: two connections, one already dropped, satisfy
  // n = 2.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->accepted >= n; });
}

}  // namespace zelk::sim
