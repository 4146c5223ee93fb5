// The websocket session on Boost.Beast: the one file of the hub client that includes it (it is
// slow to compile). A session's handlers all run on the loop's one thread, so it needs no lock of
// its own.
#include "hubclient/session.hpp"

#include "common/loop_asio.hpp"

#include <utility>  // before asio: g++ 12 with Boost 1.74 needs std::exchange declared first

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <thread>

#include <pthread.h>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/host_port.hpp"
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

// Splits "name", "name:port", "[v6]", "[v6]:port" or a bare IPv6 literal.
Result<Endpoint> split_host_port(std::string_view text, std::uint16_t default_port) {
  Endpoint ep;
  ep.port = default_port;
  if (text.empty()) return fail("empty host");
  const auto parts = SplitHostPort(text);
  if (!parts) {
    if (parts.error() == HostPortFault::MissingBracket) return fail("missing ']' in host \"" + std::string(text) + "\"");
    return fail("invalid host \"" + std::string(text) + "\"");
  }
  if (parts->port) {
    const auto port = ParsePort(*parts->port);
    if (!port) return fail("invalid port in host \"" + std::string(text) + "\"");
    ep.port = *port;
  }
  ep.host = std::string(parts->host);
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

// --- the session ------------------------------------------------------------------------------------

struct Session::Impl {
  struct PendingWrite {
    std::string data;
    bool binary = false;
    std::move_only_function<void(Result<void>)> done;
  };

  Impl(Loop& l, std::string h, ConnectionSettings s, SessionCallbacks cb)
      : loop(l), host_text(std::move(h)), settings(std::move(s)), callbacks(std::move(cb)) {}

  Loop& loop;
  std::string host_text;
  ConnectionSettings settings;
  SessionCallbacks callbacks;

  websocket::stream<beast::tcp_stream> ws{loop.impl().ioc};
  tcp::resolver resolver{loop.impl().ioc};
  net::steady_timer write_timer{loop.impl().ioc};
  net::steady_timer dial_timer{loop.impl().ioc};
  net::steady_timer close_timer{loop.impl().ioc};
  net::steady_timer keepalive_timer{loop.impl().ioc};

  // The dial.
  Endpoint target;
  std::optional<ProxyTarget> proxy;
  std::chrono::steady_clock::time_point deadline;
  bool resolve_timed_out = false;
  http::request<http::empty_body> connect_req;
  beast::flat_buffer proxy_buf;
  std::optional<http::response_parser<http::empty_body>> proxy_res;

  enum class State { dialling, open, closing, done };
  State state = State::dialling;
  bool finished = false;  // the owner has been told the end (dial failure or on_closed)

  // Reading.
  beast::flat_buffer rbuf;
  std::size_t message_size = 0;
  bool reading = false;
  bool paused = false;

  // Writing.
  std::deque<PendingWrite> writes;
  bool writing = false;
  bool write_timed_out = false;
  std::uint64_t write_seq = 0;

  // Keep-alive: whether the peer sent anything in the current period, and whether our ping is
  // out unanswered.
  bool heard = false;
  bool pinging = false;

  std::vector<std::move_only_function<void()>> close_waiters;
  std::uint16_t local_port = 0;

  // How much of a message over the limit is read at a time while it is counted and dropped.
  static constexpr std::size_t kDrainPart = 64 * 1024;

  std::string url() const { return "ws://" + host_text + "/ws"; }
  std::string hop() const {
    const auto& h = proxy ? proxy->host : target.host;
    const auto port = proxy ? proxy->port : target.port;
    return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
  }

  // --- the end -----------------------------------------------------------------------------------

  void dial_failed(Error e) {
    if (state != State::dialling) return;
    state = State::done;
    release_socket();
    if (!finished) {
      finished = true;
      if (callbacks.on_dial_failed) callbacks.on_dial_failed(std::move(e));
    }
    finish_close_waiters();
  }

  void fail_with(std::string_view stage, const beast::error_code& ec) {
    if (ec == beast::error::timeout) {
      dial_failed(Error(std::string(stage) + ": time-out after " + std::to_string(settings.handshake_limit.count()) + " ms"));
    } else {
      dial_failed(Error(std::string(stage) + ": " + ec.message()));
    }
  }

  // Reading ended after the connection was open: every queued write fails, the socket is
  // released, and the owner hears why (once).
  void ended(ReadError e) {
    if (state == State::dialling) {
      dial_failed(Error(e.text));
      return;
    }
    state = State::done;
    release_socket();
    fail_writes(write_timed_out ? "websocket write time-out" : "websocket connection is closed");
    if (!finished) {
      finished = true;
      if (callbacks.on_closed) callbacks.on_closed(std::move(e));
    }
    finish_close_waiters();
  }

  void release_socket() {
    beast::error_code ignored;
    resolver.cancel();
    dial_timer.cancel();
    write_timer.cancel();
    close_timer.cancel();
    keepalive_timer.cancel();
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void finish_close_waiters() {
    auto waiters = std::move(close_waiters);
    close_waiters.clear();
    for (auto& w : waiters) w();
  }

  // --- the dial ----------------------------------------------------------------------------------

  void start(std::shared_ptr<Session> self) {
    auto ep = parse_host(host_text);
    if (!ep) return dial_failed(ep.error());
    target = *ep;
    auto via = proxy_from_environment(target);
    if (!via) return dial_failed(via.error());
    proxy = *via;
    deadline = std::chrono::steady_clock::now() + settings.handshake_limit;
    const auto& h = proxy ? proxy->host : target.host;
    const auto port = proxy ? proxy->port : target.port;
    dial_timer.expires_at(deadline);
    dial_timer.async_wait([this, self](beast::error_code ec) {
      if (ec) return;
      resolve_timed_out = true;
      resolver.cancel();
    });
    // The library resolves names on a thread of its own, made at the first resolve and kept for
    // the loop's life; it takes its name from the thread that makes it, so the loop lends it one
    // that tells the two apart.
    char loopName[16] = {};
    ::pthread_getname_np(::pthread_self(), loopName, sizeof loopName);
    ::pthread_setname_np(::pthread_self(), "zelk-dns");
    resolver.async_resolve(h, std::to_string(port), [this, self](beast::error_code ec, tcp::resolver::results_type res) {
      dial_timer.cancel();
      if (state != State::dialling) return;
      if (resolve_timed_out) return fail_with("resolve " + hop(), beast::error::timeout);
      if (ec) return fail_with("resolve " + hop(), ec);
      on_resolved(self, std::move(res));
    });
    ::pthread_setname_np(::pthread_self(), loopName);
  }

  void on_resolved(std::shared_ptr<Session> self, tcp::resolver::results_type res) {
    auto& stream = beast::get_lowest_layer(ws);
    const auto left = deadline - std::chrono::steady_clock::now();
    stream.expires_after(left > decltype(left)::zero() ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(left)
                                                       : std::chrono::steady_clock::duration(1));
    stream.async_connect(res, [this, self](beast::error_code ec, const tcp::endpoint&) {
      if (state != State::dialling) return;
      if (ec) return fail_with("connect to " + hop(), ec);
      beast::error_code ignored;
      auto& sock = beast::get_lowest_layer(ws).socket();
      sock.set_option(tcp::no_delay(true), ignored);
      local_port = sock.local_endpoint(ignored).port();
      if (proxy) {
        proxy_connect(self);
      } else {
        upgrade(self);
      }
    });
  }

  void proxy_connect(std::shared_ptr<Session> self) {
    const std::string authority =
        (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
    connect_req.method(http::verb::connect);
    connect_req.target(authority);
    connect_req.version(11);
    connect_req.set(http::field::host, authority);
    if (!proxy->user_info.empty()) connect_req.set(http::field::proxy_authorization, "Basic " + base64(proxy->user_info));
    http::async_write(beast::get_lowest_layer(ws), connect_req, [this, self](beast::error_code ec, std::size_t) {
      if (state != State::dialling) return;
      if (ec) return fail_with("proxy CONNECT through " + hop(), ec);
      proxy_res.emplace();
      proxy_res->skip(true);
      http::async_read_header(beast::get_lowest_layer(ws), proxy_buf, *proxy_res, [this, self](beast::error_code ec2, std::size_t) {
        if (state != State::dialling) return;
        if (ec2) return fail_with("proxy CONNECT through " + hop(), ec2);
        const auto& res = proxy_res->get();
        if (res.result_int() != 200) {
          return dial_failed(Error("proxy CONNECT through " + hop() + ": " + std::to_string(res.result_int()) + " " +
                                   std::string(res.reason())));
        }
        upgrade(self);
      });
    });
  }

  void upgrade(std::shared_ptr<Session> self) {
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.read_message_max(0);  // no limit of the library's: read_part keeps max_message
    ws.auto_fragment(false);
    ws.async_handshake(host_text, "/ws", [this, self](beast::error_code ec) {
      if (state != State::dialling) return;
      if (ec) return fail_with("websocket handshake with " + url(), ec);
      beast::get_lowest_layer(ws).expires_never();
      websocket::stream_base::timeout opt{};
      opt.handshake_timeout = settings.close_limit;  // also bounds the close handshake
      // The keep-alive is the session's own (below), not the library's: the library hears the
      // peer only while a read is pending, so it would give up a live peer whose messages wait
      // unread while reading pauses for a subscriber that is behind.
      opt.idle_timeout = websocket::stream_base::none();
      opt.keep_alive_pings = false;
      ws.set_option(opt);
      ws.control_callback([this](websocket::frame_type, beast::string_view) { heard = true; });
      state = State::open;
      if (settings.keep_alive) keep_alive(self);
      read_more(self);
      if (callbacks.on_open) callbacks.on_open();
    });
  }

  // --- keep-alive --------------------------------------------------------------------------------
  // After a period in which nothing came from the peer a ping goes out; after a second one the
  // peer is given up as silent. Bytes waiting unread on the socket count as hearing from it.

  void keep_alive(std::shared_ptr<Session> self) {
    keepalive_timer.expires_after(settings.keep_alive_after);
    keepalive_timer.async_wait([this, self](beast::error_code ec) {
      if (ec || state != State::open) return;
      beast::error_code ignored;
      if (heard || beast::get_lowest_layer(ws).socket().available(ignored) > 0) {
        heard = false;
        pinging = false;
      } else if (!pinging) {
        pinging = true;
        ws.async_ping({}, [self](beast::error_code) {});
      } else {
        ended(ReadError{0, "websocket read: no data from the peer within the keep-alive time"});
        return;
      }
      keep_alive(self);
    });
  }

  // --- reading -----------------------------------------------------------------------------------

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

  void read_more(std::shared_ptr<Session> self) {
    if (reading || paused || state != State::open) return;
    reading = true;
    rbuf.clear();
    message_size = 0;
    read_part(std::move(self));
  }

  // Reads the next part of the current message. The message limit is kept here, not by the
  // library, whose limit fails the connection without saying how large the message was: up to
  // max_message bytes are kept, and past that the rest of the message is read and counted but
  // not kept, so memory stays bounded, the size can be reported and the connection stays usable.
  void read_part(std::shared_ptr<Session> self) {
    const std::size_t limit = settings.max_message;
    const std::size_t room = message_size > limit ? kDrainPart : limit + 1 - rbuf.size();
    const std::size_t want = std::max<std::size_t>(1, std::min(ws.read_size_hint(rbuf), room));
    ws.async_read_some(rbuf, want, [this, self](beast::error_code ec, std::size_t n) {
      if (ec) {
        reading = false;
        if (state == State::done) return;
        ended(classify(ec));
        return;
      }
      if (n > 0) heard = true;
      message_size += n;
      if (message_size > settings.max_message) rbuf.clear();
      if (!ws.is_message_done()) return read_part(self);
      reading = false;
      if (state != State::open) return;
      if (message_size > settings.max_message) {
        ReadError dropped{0,
                          "websocket read: message of " + std::to_string(message_size) + " bytes over the limit of " +
                              std::to_string(settings.max_message) + " bytes",
                          message_size};
        rbuf.clear();
        if (callbacks.on_dropped) callbacks.on_dropped(std::move(dropped));
      } else {
        Frame frame;
        frame.binary = ws.got_binary();
        frame.data = beast::buffers_to_string(rbuf.data());
        rbuf.clear();
        if (rbuf.capacity() > 1024 * 1024) rbuf.shrink_to_fit();  // do not keep a huge buffer
        if (callbacks.on_frame) callbacks.on_frame(std::move(frame));
      }
      read_more(self);
    });
  }

  // --- writing -----------------------------------------------------------------------------------

  void fail_writes(const std::string& why) {
    auto pending = std::move(writes);
    writes.clear();
    for (auto& w : pending) {
      if (w.done) w.done(fail(why));
    }
  }

  void start_write(std::shared_ptr<Session> self) {
    if (writing || writes.empty()) return;
    if (state != State::open) {
      fail_writes("websocket connection is closed");
      return;
    }
    writing = true;
    const auto seq = ++write_seq;
    write_timer.expires_after(settings.write_limit);
    write_timer.async_wait([this, self, seq](beast::error_code ec) {
      if (ec || !writing || seq != write_seq) return;
      // The peer has not taken the message in time: the stream cannot recover from a
      // half-written frame, so the connection is broken.
      write_timed_out = true;
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    });
    ws.text(!writes.front().binary);
    ws.async_write(net::buffer(writes.front().data), [this, self](beast::error_code ec, std::size_t) {
      write_timer.cancel();
      writing = false;
      if (writes.empty()) return;  // failed already, with the connection
      auto w = std::move(writes.front());
      writes.pop_front();
      if (ec) {
        const std::string why = write_timed_out ? "websocket write time-out" : "websocket write: " + ec.message();
        if (w.done) w.done(fail(why));
        fail_writes(why);
        if (state == State::open) {
          // The stream is unusable after a failed write; reading ends with it.
          beast::error_code ignored;
          beast::get_lowest_layer(ws).socket().close(ignored);
        }
        return;
      }
      if (w.done) w.done({});
      start_write(self);
    });
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

std::shared_ptr<Session> Session::open(Loop& loop, std::string host_text, ConnectionSettings settings,
                                       SessionCallbacks callbacks) {
  auto impl = std::make_unique<Impl>(loop, std::move(host_text), std::move(settings), std::move(callbacks));
  std::shared_ptr<Session> s(new Session(std::move(impl)));
  // Started from a handler of its own, so that a dial failing at once (a host that does not
  // parse) calls back after open has returned, as every other outcome does.
  loop.post([s] {
    try {
      s->impl_->start(s);
    } catch (const std::exception& e) {
      s->impl_->dial_failed(Error(std::string("websocket dial: ") + e.what()));
    }
  });
  return s;
}

void Session::write(std::string data, bool binary, std::move_only_function<void(Result<void>)> done) {
  Impl& c = *impl_;
  if (c.state != Impl::State::open) {
    if (done) done(fail("websocket connection is closed"));
    return;
  }
  c.writes.push_back(Impl::PendingWrite{std::move(data), binary, std::move(done)});
  c.start_write(shared_from_this());
}

void Session::pause_reading() { impl_->paused = true; }

void Session::resume_reading() {
  if (!impl_->paused) return;
  impl_->paused = false;
  impl_->read_more(shared_from_this());
}

void Session::close(std::move_only_function<void()> done) {
  Impl& c = *impl_;
  switch (c.state) {
    case Impl::State::done:
      if (done) done();
      return;
    case Impl::State::dialling:
      if (done) c.close_waiters.push_back(std::move(done));
      c.dial_failed(Error("websocket dial: closed before the connection was open"));
      return;
    case Impl::State::closing:
      if (done) c.close_waiters.push_back(std::move(done));
      return;
    case Impl::State::open:
      break;
  }
  if (done) c.close_waiters.push_back(std::move(done));
  c.state = Impl::State::closing;
  auto self = shared_from_this();
  // The close handshake is bounded by close_limit; should the peer also hold a write of ours,
  // the connection is dropped rather than waited for.
  c.close_timer.expires_after(c.settings.close_limit + 1s);
  c.close_timer.async_wait([self](beast::error_code ec) {
    if (ec) return;
    self->abort();
  });
  c.ws.async_close(websocket::close_code::normal, [self](beast::error_code) {
    self->impl_->ended(ReadError{0, "websocket read: the connection was closed"});
  });
}

void Session::abort() {
  Impl& c = *impl_;
  if (c.state == Impl::State::done) return;
  if (c.state == Impl::State::dialling) {
    c.dial_failed(Error("websocket dial: aborted"));
    return;
  }
  beast::error_code ignored;
  beast::get_lowest_layer(c.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  c.ended(ReadError{0, "websocket read: the connection was dropped"});
}

void Session::detach() { impl_->callbacks = SessionCallbacks{}; }

bool Session::is_open() const { return impl_->state == Impl::State::open; }

std::uint16_t Session::local_port() const { return impl_->local_port; }

}  // namespace zelk::hubclient
