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
using Tcp = net::ip::tcp;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits "name", "name:port", "[v6]", "[v6]:port" or a bare IPv6 literal.
Result<Endpoint> endpointOf(std::string_view text, std::uint16_t defaultPort) {
  Endpoint ep;
  ep.port = defaultPort;
  if (text.empty()) return fail("empty host");
  const auto parts = splitHostPort(text);
  if (!parts) {
    if (parts.error() == HostPortFault::MissingBracket) return fail("missing ']' in host \"" + std::string(text) + "\"");
    return fail("invalid host \"" + std::string(text) + "\"");
  }
  if (parts->port) {
    const auto port = parsePort(*parts->port);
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

std::string closeCodeName(int code) {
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

std::string closeText(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (auto name = closeCodeName(code); !name.empty()) text += " (" + name + ")";
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

}  // namespace

Result<Endpoint> parseHost(std::string_view hostText) { return endpointOf(hostText, 80); }

Result<std::optional<ProxyTarget>> proxyFromEnvironment(const Endpoint& target) {
  const auto choice = proxy::fromEnvironment({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}, target.host, target.port);
  if (choice.url.empty()) return std::optional<ProxyTarget>{};
  const std::string& url = choice.url;
  // Error texts reach the log on every dial: the URL's password never goes with them.
  const std::string shown = proxy::maskUserInfo(url);

  std::string_view rest = url;
  if (const auto schemeEnd = rest.find("://"); schemeEnd != std::string_view::npos) {
    const auto scheme = lower(rest.substr(0, schemeEnd));
    if (scheme != "http") return fail("unsupported proxy scheme \"" + scheme + "\" in \"" + shown + "\"");
    rest.remove_prefix(schemeEnd + 3);
  }
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  ProxyTarget via;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    via.userInfo = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  auto ep = endpointOf(rest, 80);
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
      : loop(l), hostText(std::move(h)), settings(std::move(s)), callbacks(std::move(cb)) {}

  Loop& loop;
  std::string hostText;
  ConnectionSettings settings;
  SessionCallbacks callbacks;

  websocket::stream<beast::tcp_stream> ws{loop.impl().ioc};
  Tcp::resolver resolver{loop.impl().ioc};
  net::steady_timer writeTimer{loop.impl().ioc};
  net::steady_timer dialTimer{loop.impl().ioc};
  net::steady_timer closeTimer{loop.impl().ioc};
  net::steady_timer keepaliveTimer{loop.impl().ioc};

  // The dial.
  Endpoint target;
  std::optional<ProxyTarget> proxy;
  std::chrono::steady_clock::time_point deadline;
  bool resolveTimedOut = false;
  std::string connectReq;
  beast::flat_buffer proxyBuf;
  std::optional<http::response_parser<http::empty_body>> proxyRes;

  enum class State { Dialling, Open, Closing, Done };
  State state = State::Dialling;
  bool finished = false;  // the owner has been told the end (dial failure or onClosed)

  // Reading.
  beast::flat_buffer rbuf;
  std::size_t messageSize = 0;
  bool reading = false;
  bool paused = false;

  // Writing.
  std::deque<PendingWrite> writes;
  bool writing = false;
  bool writeTimedOut = false;
  std::uint64_t writeSeq = 0;

  // Keep-alive: whether the peer sent anything in the current period, and whether our ping is
  // out unanswered.
  bool heard = false;
  bool pinging = false;

  std::vector<std::move_only_function<void()>> closeWaiters;
  std::uint16_t localPort = 0;

  // How much of a message over the limit is read at a time while it is counted and dropped.
  static constexpr std::size_t kDrainPart = 64 * 1024;

  std::string url() const { return "ws://" + hostText + "/ws"; }
  std::string hop() const {
    const auto& h = proxy ? proxy->host : target.host;
    const auto port = proxy ? proxy->port : target.port;
    return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
  }

  // --- the end -----------------------------------------------------------------------------------

  void dialFailed(Error e) {
    if (state != State::Dialling) return;
    state = State::Done;
    releaseSocket();
    if (!finished) {
      finished = true;
      if (callbacks.onDialFailed) callbacks.onDialFailed(std::move(e));
    }
    finishCloseWaiters();
  }

  void failWith(std::string_view stage, const beast::error_code& ec) {
    if (ec == beast::error::timeout) {
      dialFailed(Error(std::string(stage) + ": time-out after " + std::to_string(settings.handshakeLimit.count()) + " ms"));
    } else {
      dialFailed(Error(std::string(stage) + ": " + ec.message()));
    }
  }

  // Reading ended after the connection was open: every queued write fails, the socket is
  // released, and the owner hears why (once).
  void ended(ReadError e) {
    if (state == State::Dialling) {
      dialFailed(Error(e.text));
      return;
    }
    state = State::Done;
    releaseSocket();
    failWrites(writeTimedOut ? "websocket write time-out" : "websocket connection is closed");
    if (!finished) {
      finished = true;
      if (callbacks.onClosed) callbacks.onClosed(std::move(e));
    }
    finishCloseWaiters();
  }

  void releaseSocket() {
    beast::error_code ignored;
    resolver.cancel();
    dialTimer.cancel();
    writeTimer.cancel();
    closeTimer.cancel();
    keepaliveTimer.cancel();
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void finishCloseWaiters() {
    auto waiters = std::move(closeWaiters);
    closeWaiters.clear();
    for (auto& w : waiters) w();
  }

  // --- the dial ----------------------------------------------------------------------------------

  void start(std::shared_ptr<Session> self) {
    auto ep = parseHost(hostText);
    if (!ep) return dialFailed(ep.error());
    target = *ep;
    auto via = proxyFromEnvironment(target);
    if (!via) return dialFailed(via.error());
    proxy = *via;
    deadline = std::chrono::steady_clock::now() + settings.handshakeLimit;
    const auto& h = proxy ? proxy->host : target.host;
    const auto port = proxy ? proxy->port : target.port;
    dialTimer.expires_at(deadline);
    dialTimer.async_wait([this, self](beast::error_code ec) {
      if (ec) return;
      resolveTimedOut = true;
      resolver.cancel();
    });
    // The library resolves names on a thread of its own, made at the first resolve and kept for
    // the loop's life; it takes its name from the thread that makes it, so the loop lends it one
    // that tells the two apart.
    char loopName[16] = {};
    ::pthread_getname_np(::pthread_self(), loopName, sizeof loopName);
    ::pthread_setname_np(::pthread_self(), "zelk-dns");
    resolver.async_resolve(h, std::to_string(port), [this, self](beast::error_code ec, Tcp::resolver::results_type res) {
      dialTimer.cancel();
      if (state != State::Dialling) return;
      if (resolveTimedOut) return failWith("resolve " + hop(), beast::error::timeout);
      if (ec) return failWith("resolve " + hop(), ec);
      onResolved(self, std::move(res));
    });
    ::pthread_setname_np(::pthread_self(), loopName);
  }

  void onResolved(std::shared_ptr<Session> self, Tcp::resolver::results_type res) {
    auto& stream = beast::get_lowest_layer(ws);
    const auto left = deadline - std::chrono::steady_clock::now();
    stream.expires_after(left > decltype(left)::zero() ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(left)
                                                       : std::chrono::steady_clock::duration(1));
    stream.async_connect(res, [this, self](beast::error_code ec, const Tcp::endpoint&) {
      if (state != State::Dialling) return;
      if (ec) return failWith("connect to " + hop(), ec);
      beast::error_code ignored;
      auto& sock = beast::get_lowest_layer(ws).socket();
      sock.set_option(Tcp::no_delay(true), ignored);
      localPort = sock.local_endpoint(ignored).port();
      if (proxy) {
        proxyConnect(self);
      } else {
        upgrade(self);
      }
    });
  }

  void proxyConnect(std::shared_ptr<Session> self) {
    const std::string authority =
        (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
    // A request of three fixed lines, written as text: the library's HTTP serializer cost a quarter
    // of this file's compile time under clang.
    connectReq = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy->userInfo.empty()) connectReq += "Proxy-Authorization: Basic " + base64(proxy->userInfo) + "\r\n";
    connectReq += "\r\n";
    net::async_write(beast::get_lowest_layer(ws), net::buffer(connectReq), [this, self](beast::error_code ec, std::size_t) {
      if (state != State::Dialling) return;
      if (ec) return failWith("proxy CONNECT through " + hop(), ec);
      proxyRes.emplace();
      proxyRes->skip(true);
      http::async_read_header(beast::get_lowest_layer(ws), proxyBuf, *proxyRes, [this, self](beast::error_code ec2, std::size_t) {
        if (state != State::Dialling) return;
        if (ec2) return failWith("proxy CONNECT through " + hop(), ec2);
        const auto& res = proxyRes->get();
        if (res.result_int() != 200) {
          return dialFailed(Error("proxy CONNECT through " + hop() + ": " + std::to_string(res.result_int()) + " " +
                                   std::string(res.reason())));
        }
        upgrade(self);
      });
    });
  }

  void upgrade(std::shared_ptr<Session> self) {
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.read_message_max(0);  // no limit of the library's: readPart keeps maxMessage
    ws.auto_fragment(false);
    ws.async_handshake(hostText, "/ws", [this, self](beast::error_code ec) {
      if (state != State::Dialling) return;
      if (ec) return failWith("websocket handshake with " + url(), ec);
      beast::get_lowest_layer(ws).expires_never();
      websocket::stream_base::timeout opt{};
      opt.handshake_timeout = settings.closeLimit;  // also bounds the close handshake
      // The keep-alive is the session's own (below), not the library's: the library hears the
      // peer only while a read is pending, so it would give up a live peer whose messages wait
      // unread while reading pauses for a subscriber that is behind.
      opt.idle_timeout = websocket::stream_base::none();
      opt.keep_alive_pings = false;
      ws.set_option(opt);
      ws.control_callback([this](websocket::frame_type, beast::string_view) { heard = true; });
      state = State::Open;
      if (settings.keepAlive) keepAlive(self);
      readMore(self);
      if (callbacks.onOpen) callbacks.onOpen();
    });
  }

  // --- keep-alive --------------------------------------------------------------------------------
  // After a period in which nothing came from the peer a ping goes out; after a second one the
  // peer is given up as silent. Bytes waiting unread on the socket count as hearing from it.

  void keepAlive(std::shared_ptr<Session> self) {
    keepaliveTimer.expires_after(settings.keepAliveAfter);
    keepaliveTimer.async_wait([this, self](beast::error_code ec) {
      if (ec || state != State::Open) return;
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
      keepAlive(self);
    });
  }

  // --- reading -----------------------------------------------------------------------------------

  ReadError classify(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      const auto& r = ws.reason();
      const int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
      return ReadError{code, closeText(code, std::string_view(r.reason.data(), r.reason.size()))};
    }
    if (ec == net::error::eof || ec == http::error::end_of_stream) {
      return ReadError{1006, closeText(1006, "unexpected EOF")};
    }
    if (ec == beast::error::timeout) return ReadError{0, "websocket read: no data from the peer within the keep-alive time"};
    return ReadError{0, "websocket read: " + ec.message()};
  }

  void readMore(std::shared_ptr<Session> self) {
    if (reading || paused || state != State::Open) return;
    reading = true;
    rbuf.clear();
    messageSize = 0;
    readPart(std::move(self));
  }

  // Reads the next part of the current message. The message limit is kept here, not by the
  // library, whose limit fails the connection without saying how large the message was: up to
  // maxMessage bytes are kept, and past that the rest of the message is read and counted but
  // not kept, so memory stays bounded, the size can be reported and the connection stays usable.
  void readPart(std::shared_ptr<Session> self) {
    const std::size_t limit = settings.maxMessage;
    const std::size_t room = messageSize > limit ? kDrainPart : limit + 1 - rbuf.size();
    const std::size_t want = std::max<std::size_t>(1, std::min(ws.read_size_hint(rbuf), room));
    ws.async_read_some(rbuf, want, [this, self](beast::error_code ec, std::size_t n) {
      if (ec) {
        reading = false;
        if (state == State::Done) return;
        ended(classify(ec));
        return;
      }
      if (n > 0) heard = true;
      messageSize += n;
      if (messageSize > settings.maxMessage) rbuf.clear();
      if (!ws.is_message_done()) return readPart(self);
      reading = false;
      if (state != State::Open) return;
      if (messageSize > settings.maxMessage) {
        ReadError dropped{0,
                          "websocket read: message of " + std::to_string(messageSize) + " bytes over the limit of " +
                              std::to_string(settings.maxMessage) + " bytes",
                          messageSize};
        rbuf.clear();
        if (callbacks.onDropped) callbacks.onDropped(std::move(dropped));
      } else {
        Frame frame;
        frame.binary = ws.got_binary();
        frame.data = beast::buffers_to_string(rbuf.data());
        rbuf.clear();
        if (rbuf.capacity() > 1024 * 1024) rbuf.shrink_to_fit();  // do not keep a huge buffer
        if (callbacks.onFrame) callbacks.onFrame(std::move(frame));
      }
      readMore(self);
    });
  }

  // --- writing -----------------------------------------------------------------------------------

  void failWrites(const std::string& why) {
    auto pending = std::move(writes);
    writes.clear();
    for (auto& w : pending) {
      if (w.done) w.done(fail(why));
    }
  }

  void startWrite(std::shared_ptr<Session> self) {
    if (writing || writes.empty()) return;
    if (state != State::Open) {
      failWrites("websocket connection is closed");
      return;
    }
    writing = true;
    const auto seq = ++writeSeq;
    writeTimer.expires_after(settings.writeLimit);
    writeTimer.async_wait([this, self, seq](beast::error_code ec) {
      if (ec || !writing || seq != writeSeq) return;
      // The peer has not taken the message in time: the stream cannot recover from a
      // half-written frame, so the connection is broken.
      writeTimedOut = true;
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    });
    ws.text(!writes.front().binary);
    ws.async_write(net::buffer(writes.front().data), [this, self](beast::error_code ec, std::size_t) {
      writeTimer.cancel();
      writing = false;
      if (writes.empty()) return;  // failed already, with the connection
      auto w = std::move(writes.front());
      writes.pop_front();
      if (ec) {
        const std::string why = writeTimedOut ? "websocket write time-out" : "websocket write: " + ec.message();
        if (w.done) w.done(fail(why));
        failWrites(why);
        if (state == State::Open) {
          // The stream is unusable after a failed write; reading ends with it.
          beast::error_code ignored;
          beast::get_lowest_layer(ws).socket().close(ignored);
        }
        return;
      }
      if (w.done) w.done({});
      startWrite(self);
    });
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

std::shared_ptr<Session> Session::open(Loop& loop, std::string hostText, ConnectionSettings settings,
                                       SessionCallbacks callbacks) {
  auto impl = std::make_unique<Impl>(loop, std::move(hostText), std::move(settings), std::move(callbacks));
  std::shared_ptr<Session> s(new Session(std::move(impl)));
  // Started from a handler of its own, so that a dial failing at once (a host that does not
  // parse) calls back after open has returned, as every other outcome does.
  loop.post([s] {
    try {
      s->impl_->start(s);
    } catch (const std::exception& e) {
      s->impl_->dialFailed(Error(std::string("websocket dial: ") + e.what()));
    }
  });
  return s;
}

void Session::write(std::string data, bool binary, std::move_only_function<void(Result<void>)> done) {
  Impl& c = *impl_;
  if (c.state != Impl::State::Open) {
    if (done) done(fail("websocket connection is closed"));
    return;
  }
  c.writes.push_back(Impl::PendingWrite{std::move(data), binary, std::move(done)});
  c.startWrite(shared_from_this());
}

void Session::pauseReading() { impl_->paused = true; }

void Session::resumeReading() {
  if (!impl_->paused) return;
  impl_->paused = false;
  impl_->readMore(shared_from_this());
}

void Session::close(std::move_only_function<void()> done) {
  Impl& c = *impl_;
  switch (c.state) {
    case Impl::State::Done:
      if (done) done();
      return;
    case Impl::State::Dialling:
      if (done) c.closeWaiters.push_back(std::move(done));
      c.dialFailed(Error("websocket dial: closed before the connection was open"));
      return;
    case Impl::State::Closing:
      if (done) c.closeWaiters.push_back(std::move(done));
      return;
    case Impl::State::Open:
      break;
  }
  if (done) c.closeWaiters.push_back(std::move(done));
  c.state = Impl::State::Closing;
  auto self = shared_from_this();
  // The close handshake is bounded by closeLimit; should the peer also hold a write of ours,
  // the connection is dropped rather than waited for.
  c.closeTimer.expires_after(c.settings.closeLimit + 1s);
  c.closeTimer.async_wait([self](beast::error_code ec) {
    if (ec) return;
    self->abort();
  });
  c.ws.async_close(websocket::close_code::normal, [self](beast::error_code) {
    self->impl_->ended(ReadError{0, "websocket read: the connection was closed"});
  });
}

void Session::abort() {
  Impl& c = *impl_;
  if (c.state == Impl::State::Done) return;
  if (c.state == Impl::State::Dialling) {
    c.dialFailed(Error("websocket dial: aborted"));
    return;
  }
  beast::error_code ignored;
  beast::get_lowest_layer(c.ws).socket().shutdown(Tcp::socket::shutdown_both, ignored);
  c.ended(ReadError{0, "websocket read: the connection was dropped"});
}

void Session::detach() { impl_->callbacks = SessionCallbacks{}; }

bool Session::isOpen() const { return impl_->state == Impl::State::Open; }

std::uint16_t Session::localPort() const { return impl_->localPort; }

}  // namespace zelk::hubclient
