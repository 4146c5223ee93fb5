// The websocket connection on Boost.Beast. Each connection owns an io_context run by one
// thread of its own; every operation on the stream runs on one strand, and callers wait for
// the results, so the blocking interface of connection.hpp hides all asynchrony.
#include "hubclient/connection.hpp"

#include <utility>  // before asio: g++ 12 with Boost 1.74 needs std::exchange declared first

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log/log.hpp"
#include "common/proxy.hpp"

namespace zelk::hubclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  unsigned v = 0;
  if (s.empty() || s.size() > 5) return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Splits "name", "name:port", "[v6]", "[v6]:port" or a bare IPv6 literal.
Result<Endpoint> split_host_port(std::string_view text, std::uint16_t default_port) {
  Endpoint ep;
  ep.port = default_port;
  if (text.empty()) return fail("empty host");
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host \"" + std::string(text) + "\"");
    ep.host = std::string(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("invalid host \"" + std::string(text) + "\"");
      auto port = parse_port(rest.substr(1));
      if (!port) return fail("invalid port in host \"" + std::string(text) + "\"");
      ep.port = *port;
    }
  } else {
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(':') == colon) {
      ep.host = std::string(text.substr(0, colon));
      auto port = parse_port(text.substr(colon + 1));
      if (!port) return fail("invalid port in host \"" + std::string(text) + "\"");
      ep.port = *port;
    } else {
      ep.host = std::string(text);  // no port, or an IPv6 literal without brackets
    }
  }
  if (ep.host.empty()) return fail("empty host");
  return ep;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string close_code_name(int code) {
  switch (code) {
    case 1000: return "normal closure";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    default: return {};
  }
}

std::string close_text(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (auto name = close_code_name(code); !name.empty()) text += " (" + name + ")";
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

}  // namespace

Result<Endpoint> parse_host(std::string_view host_text) { return split_host_port(host_text, 80); }

Result<std::optional<ProxyTarget>> proxy_from_environment(const Endpoint& target) {
  const auto choice = proxy::FromEnvironment({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}, target.host, target.port);
  if (choice.url.empty()) return std::optional<ProxyTarget>{};
  const std::string& url = choice.url;
  // Error texts reach the log on every dial: the URL's password never goes with them.
  const std::string shown = proxy::MaskUserInfo(url);

  std::string_view rest = url;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    const auto scheme = lower(rest.substr(0, scheme_end));
    if (scheme != "http") return fail("unsupported proxy scheme \"" + scheme + "\" in \"" + shown + "\"");
    rest.remove_prefix(scheme_end + 3);
  }
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  ProxyTarget via;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    via.user_info = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  auto ep = split_host_port(rest, 80);
  if (!ep) return fail("invalid proxy \"" + shown + "\": " + ep.error().text);
  via.host = ep->host;
  via.port = ep->port;
  return std::optional<ProxyTarget>{std::move(via)};
}

// ---------------------------------------------------------------------------------------------

struct Connection::Impl {
  using Strand = net::strand<net::io_context::executor_type>;
  struct PendingWrite {
    std::string data;
    bool binary = false;
    std::shared_ptr<std::promise<Result<void>>> done;
  };

  explicit Impl(ConnectionSettings s) : settings(std::move(s)) {
    thread = std::thread([this] {
      for (;;) {
        try {
          ioc.run();
          break;
        } catch (const std::exception& e) {
          log::error("<ZelkClient> websocket I/O fault: ", e.what());
        } catch (...) {
          log::error("<ZelkClient> websocket I/O fault");
        }
      }
      {
        std::lock_guard lk(exit_mu);
        exited = true;
      }
      exit_cv.notify_all();
    });
  }

  ~Impl() { shutdown(); }

  // Runs fn on the strand and waits for it (never call from the strand itself).
  template <class F>
  void run_on_strand(F fn) {
    std::promise<void> done;
    auto f = done.get_future();
    net::post(strand, [&] {
      fn();
      done.set_value();
    });
    f.wait();
  }

  // Ends every operation, lets the io_context run dry, and joins the thread.
  void shutdown() {
    if (!thread.joinable()) return;
    net::post(strand, [this] {
      beast::error_code ec;
      open = false;
      resolver.cancel();
      write_timer.cancel();
      dial_timer.cancel();
      ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
      beast::get_lowest_layer(ws).socket().close(ec);
      end_reading(ReadError{0, "websocket read: the connection was closed"});
    });
    work.reset();
    {
      std::unique_lock lk(exit_mu);
      if (!exit_cv.wait_for(lk, 2s, [&] { return exited; })) {
        lk.unlock();
        ioc.stop();  // something kept the context busy; abandon it
      }
    }
    thread.join();
  }

  // --- strand-only -----------------------------------------------------------------------------

  void fail_writes(const std::string& why) {
    while (!writes.empty()) {
      writes.front().done->set_value(fail(why));
      writes.pop_front();
    }
  }

  void start_write() {
    if (writing || writes.empty()) return;
    if (!open) {
      fail_writes("websocket connection is closed");
      return;
    }
    writing = true;
    const auto seq = ++write_seq;
    write_timer.expires_after(settings.write_limit);
    write_timer.async_wait([this, seq](beast::error_code ec) {
      if (ec || !writing || seq != write_seq) return;
      // The peer has not taken the message in time: the stream cannot recover from a
      // half-written frame, so the connection is broken.
      write_timed_out = true;
      open = false;
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    });
    ws.text(!writes.front().binary);
    ws.async_write(net::buffer(writes.front().data), [this](beast::error_code ec, std::size_t) {
      write_timer.cancel();
      auto w = std::move(writes.front());
      writes.pop_front();
      writing = false;
      if (ec) {
        open = false;
        w.done->set_value(fail(write_timed_out ? "websocket write time-out" : "websocket write: " + ec.message()));
        fail_writes(write_timed_out ? "websocket write time-out" : "websocket write: " + ec.message());
        return;
      }
      w.done->set_value({});
      start_write();
    });
  }

  ReadError classify(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      const auto& r = ws.reason();
      const int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
      return ReadError{code, close_text(code, std::string_view(r.reason.data(), r.reason.size()))};
    }
    if (ec == net::error::eof || ec == http::error::end_of_stream) {
      return ReadError{1006, close_text(1006, "unexpected EOF")};
    }
    if (ec == beast::error::timeout) return ReadError{0, "websocket read: no data from the peer within the keep-alive time"};
    return ReadError{0, "websocket read: " + ec.message()};
  }

  // --- read-ahead ------------------------------------------------------------------------------
  // The strand keeps one read pending while the buffer has room, so the peer's messages (and
  // its pongs) are taken off the socket even while the consumer is busy, and a burst costs no
  // hand-over per message. The consumer takes frames from the buffer; the first failure
  // follows the last frame.

  // Strand only: starts the next read when there is room.
  void read_more() {
    if (reading || !open) return;
    {
      std::lock_guard lk(rq_mu);
      if (terminal || rq.size() >= kReadAheadMessages || rq_bytes >= kReadAheadBytes) return;
    }
    reading = true;
    rbuf.clear();
    message_size = 0;
    read_part();
  }

  // Strand only: reads the next part of the current message. The message limit is kept here,
  // not by the library, whose limit fails the connection without saying how large the message
  // was: up to max_message bytes are kept, and past that the rest of the message is read and
  // counted but not kept, so memory stays bounded, the size can be reported and the connection
  // stays usable.
  void read_part() {
    const std::size_t limit = settings.max_message;
    const std::size_t room = message_size > limit ? kDrainPart : limit + 1 - rbuf.size();
    const std::size_t want = std::max<std::size_t>(1, std::min(ws.read_size_hint(rbuf), room));
    ws.async_read_some(rbuf, want, [this](beast::error_code ec, std::size_t n) {
      if (ec) {
        reading = false;
        open = false;
        end_reading(classify(ec));
        return;
      }
      message_size += n;
      if (message_size > settings.max_message) rbuf.clear();
      if (!ws.is_message_done()) return read_part();
      reading = false;
      std::expected<Frame, ReadError> item;
      if (message_size > settings.max_message) {
        item = std::unexpected(ReadError{0,
                                         "websocket read: message of " + std::to_string(message_size) +
                                             " bytes over the limit of " + std::to_string(settings.max_message) + " bytes",
                                         message_size});
      } else {
        Frame frame;
        frame.binary = ws.got_binary();
        frame.data = beast::buffers_to_string(rbuf.data());
        item = std::move(frame);
      }
      rbuf.clear();
      if (rbuf.capacity() > 1024 * 1024) rbuf.shrink_to_fit();  // do not keep a huge buffer
      {
        std::lock_guard lk(rq_mu);
        if (item) rq_bytes += item->data.size();
        rq.push_back(std::move(item));
      }
      rq_cv.notify_one();
      read_more();
    });
  }

  // Records why reading ended (the first reason only) and wakes the consumer.
  void end_reading(ReadError e) {
    {
      std::lock_guard lk(rq_mu);
      if (terminal) return;
      terminal = std::move(e);
    }
    rq_cv.notify_all();
  }

  static constexpr std::size_t kReadAheadMessages = 256;
  static constexpr std::size_t kReadAheadBytes = 8 * 1024 * 1024;
  // How much of a message over the limit is read at a time while it is counted and dropped.
  static constexpr std::size_t kDrainPart = 64 * 1024;

  ConnectionSettings settings;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  Strand strand{net::make_strand(ioc)};
  websocket::stream<beast::tcp_stream> ws{strand};
  tcp::resolver resolver{strand};
  net::steady_timer write_timer{strand};
  net::steady_timer dial_timer{strand};
  beast::flat_buffer rbuf;
  std::size_t message_size = 0;  // strand only: bytes of the current message read so far

  // Strand-only state.
  bool reading = false;
  std::deque<PendingWrite> writes;
  bool writing = false;
  bool write_timed_out = false;
  std::uint64_t write_seq = 0;
  bool closing = false;

  std::atomic<bool> open{false};
  std::atomic<std::uint16_t> local_port{0};

  // Read-ahead buffer, shared with the consumer.
  std::mutex rq_mu;
  std::condition_variable rq_cv;
  std::deque<std::expected<Frame, ReadError>> rq;  // guarded by rq_mu: messages, and dropped ones
  std::size_t rq_bytes = 0;           // guarded by rq_mu
  std::optional<ReadError> terminal;  // guarded by rq_mu: why reading ended
  bool terminal_taken = false;        // guarded by rq_mu

  std::mutex exit_mu;
  std::condition_variable exit_cv;
  bool exited = false;  // guarded by exit_mu
  std::thread thread;
};

namespace {

// The dial: resolve, connect, optional CONNECT through the proxy, websocket upgrade. The tcp
// stream's expiry covers connect and upgrade together; the resolve has a timer of its own.
struct Dialer : std::enable_shared_from_this<Dialer> {
  Connection::Impl& c;
  Endpoint target;
  std::string host_text;
  std::optional<ProxyTarget> proxy;
  std::chrono::steady_clock::time_point deadline;
  std::promise<Result<void>> done;
  bool resolve_timed_out = false;
  http::request<http::empty_body> connect_req;
  beast::flat_buffer proxy_buf;
  http::response_parser<http::empty_body> proxy_res;

  Dialer(Connection::Impl& impl, Endpoint t, std::string h, std::optional<ProxyTarget> p)
      : c(impl), target(std::move(t)), host_text(std::move(h)), proxy(std::move(p)) {}

  std::string url() const { return "ws://" + host_text + "/ws"; }
  std::string hop() const {
    const auto& h = proxy ? proxy->host : target.host;
    const auto port = proxy ? proxy->port : target.port;
    return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
  }

  void finish(Result<void> r) { done.set_value(std::move(r)); }

  void fail_with(std::string_view stage, const beast::error_code& ec) {
    if (ec == beast::error::timeout) {
      finish(fail(std::string(stage) + ": time-out after " + std::to_string(c.settings.handshake_limit.count()) + " ms"));
    } else {
      finish(fail(std::string(stage) + ": " + ec.message()));
    }
  }

  void start() {
    deadline = std::chrono::steady_clock::now() + c.settings.handshake_limit;
    auto self = shared_from_this();
    const auto& h = proxy ? proxy->host : target.host;
    const auto port = proxy ? proxy->port : target.port;
    c.dial_timer.expires_at(deadline);
    c.dial_timer.async_wait([self](beast::error_code ec) {
      if (ec) return;
      self->resolve_timed_out = true;
      self->c.resolver.cancel();
    });
    c.resolver.async_resolve(h, std::to_string(port), [self](beast::error_code ec, tcp::resolver::results_type res) {
      self->c.dial_timer.cancel();
      if (self->resolve_timed_out) return self->fail_with("resolve " + self->hop(), beast::error::timeout);
      if (ec) return self->fail_with("resolve " + self->hop(), ec);
      self->on_resolved(std::move(res));
    });
  }

  void on_resolved(tcp::resolver::results_type res) {
    auto self = shared_from_this();
    auto& stream = beast::get_lowest_layer(c.ws);
    const auto left = deadline - std::chrono::steady_clock::now();
    stream.expires_after(left > decltype(left)::zero() ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(left)
                                                       : std::chrono::steady_clock::duration(1));
    stream.async_connect(res, [self](beast::error_code ec, const tcp::endpoint& ep) {
      if (ec) return self->fail_with("connect to " + self->hop(), ec);
      beast::error_code ignored;
      auto& sock = beast::get_lowest_layer(self->c.ws).socket();
      sock.set_option(tcp::no_delay(true), ignored);
      self->c.local_port = sock.local_endpoint(ignored).port();
      (void)ep;
      if (self->proxy) {
        self->proxy_connect();
      } else {
        self->upgrade();
      }
    });
  }

  void proxy_connect() {
    auto self = shared_from_this();
    const std::string authority =
        (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
    connect_req.method(http::verb::connect);
    connect_req.target(authority);
    connect_req.version(11);
    connect_req.set(http::field::host, authority);
    if (!proxy->user_info.empty()) connect_req.set(http::field::proxy_authorization, "Basic " + base64(proxy->user_info));
    http::async_write(beast::get_lowest_layer(c.ws), connect_req, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->fail_with("proxy CONNECT through " + self->hop(), ec);
      self->proxy_res.skip(true);
      http::async_read_header(beast::get_lowest_layer(self->c.ws), self->proxy_buf, self->proxy_res,
                              [self](beast::error_code ec2, std::size_t) {
                                if (ec2) return self->fail_with("proxy CONNECT through " + self->hop(), ec2);
                                const auto& res = self->proxy_res.get();
                                if (res.result_int() != 200) {
                                  return self->finish(fail("proxy CONNECT through " + self->hop() + ": " +
                                                           std::to_string(res.result_int()) + " " +
                                                           std::string(res.reason())));
                                }
                                self->upgrade();
                              });
    });
  }

  void upgrade() {
    auto self = shared_from_this();
    c.ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    c.ws.read_message_max(0);  // no limit of the library's: read_part keeps max_message
    c.ws.auto_fragment(false);
    c.ws.async_handshake(host_text, "/ws", [self](beast::error_code ec) {
      if (ec) return self->fail_with("websocket handshake with " + self->url(), ec);
      auto& ws = self->c.ws;
      beast::get_lowest_layer(ws).expires_never();
      websocket::stream_base::timeout opt{};
      opt.handshake_timeout = self->c.settings.close_limit;  // also bounds the close handshake
      if (self->c.settings.keep_alive) {
        opt.idle_timeout = self->c.settings.keep_alive_after * 2;
        opt.keep_alive_pings = true;
      } else {
        opt.idle_timeout = websocket::stream_base::none();
        opt.keep_alive_pings = false;
      }
      ws.set_option(opt);
      self->c.open = true;
      self->c.read_more();
      self->finish({});
    });
  }
};

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  if (impl_) close();
}

Result<std::shared_ptr<Connection>> Connection::dial(std::string_view host_text, const ConnectionSettings& settings) {
  try {
    auto ep = parse_host(host_text);
    if (!ep) return std::unexpected(ep.error());
    auto proxy = proxy_from_environment(*ep);
    if (!proxy) return std::unexpected(proxy.error());
    auto impl = std::make_unique<Impl>(settings);
    auto dialer = std::make_shared<Dialer>(*impl, *ep, std::string(host_text), *proxy);
    auto result = dialer->done.get_future();
    net::post(impl->strand, [dialer] { dialer->start(); });
    auto r = result.get();
    if (!r) return std::unexpected(r.error());
    return std::shared_ptr<Connection>(new Connection(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(std::string("websocket dial: ") + e.what());
  }
}

std::expected<Frame, ReadError> Connection::read() {
  Impl* c = impl_.get();
  std::unique_lock lk(c->rq_mu);
  c->rq_cv.wait(lk, [&] { return !c->rq.empty() || c->terminal.has_value(); });
  if (!c->rq.empty()) {
    const bool was_full = c->rq.size() >= Impl::kReadAheadMessages || c->rq_bytes >= Impl::kReadAheadBytes;
    auto item = std::move(c->rq.front());
    c->rq.pop_front();
    if (item) c->rq_bytes -= item->data.size();
    lk.unlock();
    if (was_full) net::post(c->strand, [c] { c->read_more(); });
    return item;
  }
  // The reason reading ended is told once; afterwards the connection is simply closed.
  if (!c->terminal_taken) {
    c->terminal_taken = true;
    return std::unexpected(*c->terminal);
  }
  return std::unexpected(ReadError{0, "websocket read: the connection is closed"});
}

Result<void> Connection::write(std::string data, bool binary) {
  if (!impl_->open) return fail("websocket connection is closed");
  auto p = std::make_shared<std::promise<Result<void>>>();
  auto f = p->get_future();
  Impl* c = impl_.get();
  net::post(c->strand, [c, p, data = std::move(data), binary]() mutable {
    c->writes.push_back(Impl::PendingWrite{std::move(data), binary, p});
    c->start_write();
  });
  return f.get();
}

Result<void> Connection::write_text(std::string text) { return write(std::move(text), false); }
Result<void> Connection::write_binary(std::string data) { return write(std::move(data), true); }

void Connection::close() {
  Impl* c = impl_.get();
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  net::post(c->strand, [c, p] {
    if (!c->open || c->closing) {
      if (!c->closing) {
        // Already failed or closed by the peer: just release the socket.
        beast::error_code ignored;
        beast::get_lowest_layer(c->ws).socket().close(ignored);
        c->end_reading(ReadError{0, "websocket read: the connection was closed"});
      }
      p->set_value();
      return;
    }
    c->closing = true;
    c->open = false;
    c->ws.async_close(websocket::close_code::normal, [c, p](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(c->ws).socket().close(ignored);
      c->end_reading(ReadError{0, "websocket read: the connection was closed"});
      p->set_value();
    });
  });
  // The close handshake is bounded by close_limit; should the peer also hold a write of ours
  // (bounded by write_limit), drop the connection rather than wait.
  if (f.wait_for(c->settings.close_limit + 1s) != std::future_status::ready) {
    abort();
    f.wait();
  }
}

void Connection::abort() {
  Impl* c = impl_.get();
  c->run_on_strand([c] {
    c->open = false;
    beast::error_code ignored;
    beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(c->ws).socket().close(ignored);
    // A pending read ends with its own error first; without one, reading ends here.
    if (!c->reading) c->end_reading(ReadError{0, "websocket read: the connection was dropped"});
  });
}

bool Connection::is_open() const { return impl_->open; }

std::uint16_t Connection::local_port() const { return impl_->local_port; }

}  // namespace zelk::hubclient
