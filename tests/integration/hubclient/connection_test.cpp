// The websocket connection against the simulator's real server: framing, read failures as the
// client must tell them apart, time limits, keep-alive, serialised writes and the proxy.
#include "hubclient/connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures/hub_settings.hpp"
#include "fixtures/ports.hpp"
#include "integration/hubclient/support.hpp"
#include "server.hpp"
#include "fixtures/wait.hpp"

namespace zelk::hubclient {
namespace {

using namespace std::chrono_literals;
using zelk::testing::kFailedWait;
using zelk::sim::WsServer;
using zelk::testing::NoProxyEnv;
using zelk::testing::fastConnection;

// A server that records what clients send.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> got;

  WsServer::Handler handler() {
    return [this](std::uint64_t, std::string text, bool binary) {
      {
        std::lock_guard lk(m);
        got.emplace_back(std::move(text), binary);
      }
      cv.notify_all();
    };
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = kFailedWait) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
  std::vector<std::pair<std::string, bool>> all() {
    std::lock_guard lk(m);
    return got;
  }
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = server_.start();
    ASSERT_TRUE(port) << port.error().text;
    host = "127.0.0.1:" + std::to_string(*port);
  }
  std::shared_ptr<Connection> dial(ConnectionSettings s = fastConnection()) {
    auto c = Connection::dial(host, s);
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    EXPECT_TRUE(server_.waitForClients(1, kFailedWait));
    return c ? *c : nullptr;
  }

  NoProxyEnv noProxy_;
  Recorder rec_;
  WsServer server_{rec_.handler()};
  std::string host;
};

TEST(HostText, PortDefaultsTo80AndLiteralsSplit) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {"hub.local", "hub.local", 80},  {"hub.local:8080", "hub.local", 8080}, {"10.0.0.5", "10.0.0.5", 80},
      {"[::1]:9000", "::1", 9000},     {"[fe80::1]", "fe80::1", 80},         {"fe80::1", "fe80::1", 80},
  };
  for (const auto& c : cases) {
    auto ep = parseHost(c.text);
    ASSERT_TRUE(ep) << c.text;
    EXPECT_EQ(ep->host, c.host) << c.text;
    EXPECT_EQ(ep->port, c.port) << c.text;
  }
  for (std::string bad : {"", ":80", "hub:", "hub:0", "hub:65536", "hub:8o", "[::1", "[::1]x"}) {
    EXPECT_FALSE(parseHost(bad)) << bad;
  }
}

TEST_F(ConnectionTest, UpgradeAsksForWsAndMessagesTravelBothWays) {
  auto c = dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(server_.targets(), std::vector<std::string>{"/ws"});

  ASSERT_TRUE(c->writeText("{\"a\":1}\n"));
  ASSERT_TRUE(rec_.waitFor(1));
  EXPECT_EQ(rec_.all()[0], std::make_pair(std::string("{\"a\":1}\n"), false));

  server_.broadcast("{\"text\":true}");
  server_.broadcast(std::string("\x01\x02{}", 4), true);
  auto t = c->read();
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->data, "{\"text\":true}");
  EXPECT_FALSE(t->binary);
  auto b = c->read();
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(b->data, std::string("\x01\x02{}", 4));
  EXPECT_TRUE(b->binary);
}

TEST_F(ConnectionTest, HostWithoutPortDialsPort80) {
  WsServer on80{rec_.handler()};
  if (!on80.start(80)) GTEST_SKIP() << "port 80 is not available here";
  auto c = Connection::dial("127.0.0.1", fastConnection());
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_TRUE(on80.waitForClients(1, kFailedWait));
  EXPECT_EQ(on80.targets(), std::vector<std::string>{"/ws"});
}

TEST_F(ConnectionTest, ReadFailuresTellCloseCodesFromDroppedAndBrokenConnections) {
  struct Case {
    std::string name;
    std::function<void()> act;
    int code;
  } cases[] = {
      {"close 1000", [&] { server_.closeAll(1000); }, 1000},
      {"close 1001", [&] { server_.closeAll(1001, "restarting"); }, 1001},
      {"close 1011", [&] { server_.closeAll(1011); }, 1011},
      {"close 4000", [&] { server_.closeAll(4000); }, 4000},
      {"TCP dropped", [&] { server_.dropAll(); }, 1006},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = dial();
    ASSERT_TRUE(c);
    k.act();
    auto r = c->read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().closeCode, k.code) << r.error().text;
    EXPECT_NE(r.error().text.find(std::to_string(k.code)), std::string::npos) << r.error().text;
    if (k.code == 1001) {
      EXPECT_NE(r.error().text.find("restarting"), std::string::npos) << r.error().text;
    }
    // The connection is done for: later reads and writes fail at once, and not as a close.
    auto again = c->read();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().closeCode, 0);
    EXPECT_FALSE(c->writeText("{}"));
    EXPECT_FALSE(c->isOpen());
    c.reset();
    ASSERT_TRUE(server_.waitForClients(0, kFailedWait));
  }
}

TEST_F(ConnectionTest, OwnCloseEndsAPendingReadAndLaterWritesFailAtOnce) {
  auto c = dial();
  ASSERT_TRUE(c);
  auto reader = std::async(std::launch::async, [&] { return c->read(); });
  c->close();
  auto r = reader.get();
  EXPECT_FALSE(r);
  const auto t0 = std::chrono::steady_clock::now();
  auto w = c->writeText("{}");
  EXPECT_FALSE(w);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // well below the write limit
  EXPECT_TRUE(server_.waitForClients(0, kFailedWait));
}

TEST_F(ConnectionTest, AbortDropsWithoutCloseFrame) {
  auto c = dial();
  ASSERT_TRUE(c);
  auto reader = std::async(std::launch::async, [&] { return c->read(); });
  c->abort();
  EXPECT_FALSE(reader.get());
  EXPECT_TRUE(server_.waitForClients(0, kFailedWait));
}

TEST_F(ConnectionTest, DialFailsOnRefusedPortAndOnAServerThatNeverUpgrades) {
  const zelk::testing::RefusingPort closedPort;
  auto refused = Connection::dial("127.0.0.1:" + std::to_string(closedPort.port()), fastConnection());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("connect"), std::string::npos) << refused.error().text;

  server_.setAcceptWithoutUpgrade(true);
  auto s = fastConnection();
  s.handshakeLimit = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto hung = Connection::dial(host, s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().text.find("time-out"), std::string::npos) << hung.error().text;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 8s);  // the limit ended it, not the 10 s of fastConnection()
  EXPECT_GE(server_.accepted(), 1u);
}

TEST_F(ConnectionTest, DialFailsOnAnUpgradeToAnotherPathOrAPlainHttpServer) {
  // A server that answers 404 to the upgrade (the simulator refuses any path but /ws; here the
  // test sends a valid upgrade, so emulate a refusing server with a plain socket instead).
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread http([fd] {
    const int cfd = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    (void)::read(cfd, buf, sizeof buf);
    const char* res = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::write(cfd, res, strlen(res));
    ::close(cfd);
  });
  auto c = Connection::dial("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), fastConnection());
  http.join();
  ::close(fd);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text.find("handshake"), std::string::npos) << c.error().text;
}

TEST_F(ConnectionTest, KeepAlivePingsKeepAQuietServerAndGiveUpOnASilentOne) {
  auto s = fastConnection();
  s.keepAlive = true;
  // A live server's pong must come back within one period, also on a loaded machine with the
  // sanitizers: a shorter period would end the live connection too.
  s.keepAliveAfter = 1s;
  {
    // A quiet but live server answers the pings: the read waits for the message sent late.
    auto c = dial(s);
    ASSERT_TRUE(c);
    server_.replyAfter(3s, 0, "{\"late\":1}");
    auto r = c->read();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->data, "{\"late\":1}");
  }
  ASSERT_TRUE(server_.waitForClients(0, kFailedWait));
  {
    // A stalled server answers nothing: the read fails after about two periods.
    server_.setStalled(true);
    auto c = dial(s);
    ASSERT_TRUE(c);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c->read();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().closeCode, 0) << r.error().text;
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 15s);
  }
}

TEST_F(ConnectionTest, ConcurrentWritersNeverInterleave) {
  auto c = dial();
  ASSERT_TRUE(c);
  constexpr int kThreads = 6, kEach = 150;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes vary so that some messages span several TCP segments.
        std::string body(static_cast<std::size_t>((i * 977 + t * 131) % 70000), static_cast<char>('a' + t));
        if (!c->writeText(std::to_string(t) + ":" + std::to_string(i) + ":" + body)) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(rec_.waitFor(kThreads * kEach, kFailedWait));
  std::set<std::pair<int, int>> seen;
  for (const auto& [text, binary] : rec_.all()) {
    const auto p1 = text.find(':');
    const auto p2 = text.find(':', p1 + 1);
    const int t = std::stoi(text.substr(0, p1));
    const int i = std::stoi(text.substr(p1 + 1, p2 - p1 - 1));
    const std::string body = text.substr(p2 + 1);
    EXPECT_EQ(body, std::string(static_cast<std::size_t>((i * 977 + t * 131) % 70000), static_cast<char>('a' + t)));
    seen.emplace(t, i);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(ConnectionTest, AWriteThePeerNeverTakesFailsWithinTheWriteLimit) {
  server_.setStalled(true);
  auto s = fastConnection();
  s.writeLimit = 200ms;
  auto c = dial(s);
  ASSERT_TRUE(c);
  const std::string big(4 * 1024 * 1024, 'x');
  Result<void> w;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 64 && w; ++i) w = c->writeText(big);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().text.find("time-out"), std::string::npos) << w.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(c->writeText("{}"));
}

TEST_F(ConnectionTest, AMessageOverTheLimitFailsTheRead) {
  auto s = fastConnection();
  s.maxMessage = 64 * 1024;
  auto c = dial(s);
  ASSERT_TRUE(c);
  server_.broadcast(std::string(60 * 1024, ' ') + "{}");
  auto ok = c->read();
  ASSERT_TRUE(ok) << ok.error().text;
  server_.broadcast(std::string(65 * 1024, ' ') + "{}");
  auto r = c->read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().closeCode, 0) << r.error().text;
  // Read to its end without being kept: its size is told, and the connection reads on.
  EXPECT_EQ(r.error().droppedSize, 65u * 1024 + 2);
  EXPECT_EQ(r.error().text, "websocket read: message of 66562 bytes over the limit of 65536 bytes");
  server_.broadcast(std::string(3 * 64 * 1024, ' ') + "[]");  // several parts of the drain
  r = c->read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().droppedSize, 3u * 64 * 1024 + 2);
  server_.broadcast(std::string(64 * 1024 - 2, ' ') + "{}");  // exactly the limit
  ok = c->read();
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->data.size(), 64u * 1024);
  EXPECT_TRUE(c->isOpen());
}

// --- proxy ---------------------------------------------------------------------------------------

TEST(ProxyEnvironment, PicksTheFirstVariableAndHonoursNoProxy) {
  NoProxyEnv clean;
  const Endpoint hub{"hub.example", 8080};
  EXPECT_FALSE(proxyFromEnvironment(hub).value());
  {
    zelk::testing::ScopedEnv a("HTTP_PROXY", "http://upper:1");
    zelk::testing::ScopedEnv b("all_proxy", "http://all:2");
    auto p = proxyFromEnvironment(hub).value();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, "upper");
    EXPECT_EQ(p->port, 1);
    zelk::testing::ScopedEnv c("http_proxy", "http://user:pw@lower:3128/");
    p = proxyFromEnvironment(hub).value();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, "lower");
    EXPECT_EQ(p->port, 3128);
    EXPECT_EQ(p->userInfo, "user:pw");
  }
  {
    zelk::testing::ScopedEnv a("ALL_PROXY", "proxy.example");
    auto p = proxyFromEnvironment(hub).value();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, "proxy.example");
    EXPECT_EQ(p->port, 80);
  }
  zelk::testing::ScopedEnv a("http_proxy", "http://proxy.example:3128");
  struct Case {
    std::string noProxy;
    Endpoint target;
    bool proxied;
  } cases[] = {
      {"", {"hub.example", 8080}, true},
      {"other.example", {"hub.example", 8080}, true},
      {"hub.example", {"hub.example", 8080}, false},
      {".example", {"hub.example", 8080}, false},
      {"example", {"hub.example", 8080}, false},
      {"ub.example", {"hub.example", 8080}, true},
      {"hub.example:9000", {"hub.example", 8080}, true},
      {"hub.example:8080", {"hub.example", 8080}, false},
      {" a.b , hub.example ", {"hub.example", 8080}, false},
      {"*", {"hub.example", 8080}, false},
      {"10.0.0.0/8", {"10.1.2.3", 80}, false},
      {"10.0.0.0/8", {"11.1.2.3", 80}, true},
      {"", {"localhost", 80}, false},
      {"", {"127.0.0.1", 80}, false},
      {"", {"127.8.9.1", 80}, false},
      {"", {"::1", 80}, false},
  };
  for (const auto& k : cases) {
    zelk::testing::ScopedEnv np("no_proxy", k.noProxy);
    auto p = proxyFromEnvironment(k.target);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->has_value(), k.proxied) << "no_proxy=\"" << k.noProxy << "\" host " << k.target.host;
  }
  zelk::testing::ScopedEnv socks("http_proxy", "socks5://proxy.example:1080");
  EXPECT_FALSE(proxyFromEnvironment(hub));
}

// The error texts of a proxy variable reach a log line on every dial: never with its password.
TEST(ProxyEnvironment, ErrorsShowTheProxyWithItsPasswordMasked) {
  NoProxyEnv clean;
  const Endpoint hub{"hub.example", 8080};
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"socks5://bob:PASSWORD@host:1080", R"(unsupported proxy scheme "socks5" in "socks5://bob:****@host:1080")"},
      {"http://bob:PASSWORD@host:99999", R"(invalid proxy "http://bob:****@host:99999": invalid port in host "host:99999")"},
      {"bob:PASSWORD@host:x", R"(invalid proxy "bob:****@host:x": invalid port in host "host:x")"},
  };
  for (const auto& c : cases) {
    zelk::testing::ScopedEnv proxy("http_proxy", c.url);
    const auto p = proxyFromEnvironment(hub);
    ASSERT_FALSE(p) << c.url;
    EXPECT_EQ(p.error().text, c.error);
  }
}

// A core service under a name that is not a loopback literal (this machine's own name), so that
// a connection to it goes through the proxy the environment names, which tinyproxy then connects.
class ProxyConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[256] = {};
    ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    name = buf;
    auto started = server.start(0, "0.0.0.0");
    ASSERT_TRUE(started) << started.error().text;
    port = *started;
    host = name + ":" + std::to_string(port);
  }

  NoProxyEnv clean;
  Recorder rec;
  WsServer server{rec.handler()};
  std::string name;
  std::uint16_t port = 0;
  std::string host;  // name:port
};

TEST_F(ProxyConnection, ConnectsThroughTinyproxyWhenTheEnvironmentNamesIt) {
  zelk::testing::TinyProxy proxy(port);
  if (!proxy.started()) GTEST_SKIP() << "tinyproxy did not start";
  zelk::testing::ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));

  auto c = Connection::dial(host, fastConnection());
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_TRUE((*c)->writeText("{\"via\":\"proxy\"}"));
  ASSERT_TRUE(rec.waitFor(1));
  server.broadcast("{\"back\":1}");
  auto r = (*c)->read();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->data, "{\"back\":1}");
  EXPECT_TRUE(proxy.waitForConnect()) << proxy.log();

  // The proxy refuses CONNECT to other ports: the dial reports the proxy's answer.
  WsServer other{rec.handler()};
  auto otherPort = other.start(0, "0.0.0.0");
  ASSERT_TRUE(otherPort);
  auto refused = Connection::dial(name + ":" + std::to_string(*otherPort), fastConnection());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("proxy CONNECT"), std::string::npos) << refused.error().text;

  // no_proxy names the host: the connection goes direct.
  zelk::testing::ScopedEnv np("no_proxy", name);
  auto direct = Connection::dial(name + ":" + std::to_string(*otherPort), fastConnection());
  EXPECT_TRUE(direct) << direct.error().text;
}

// A proxy that asks for a login gets it from the proxy URL's user info; a wrong one ends the dial
// with the proxy's answer, and the password is never shown.
TEST_F(ProxyConnection, SendsTheLoginOfTheProxyUrl) {
  zelk::testing::TinyProxy proxy(port, "bob s3cret");
  if (!proxy.started()) GTEST_SKIP() << "tinyproxy did not start";
  const std::string at = "@127.0.0.1:" + std::to_string(proxy.port());

  {
    zelk::testing::ScopedEnv env("http_proxy", "http://bob:wrong" + at);
    auto refused = Connection::dial(host, fastConnection());
    ASSERT_FALSE(refused);
    // tinyproxy answers a wrong login with 401 where the standard says 407.
    EXPECT_THAT(refused.error().text, ::testing::MatchesRegex("proxy CONNECT through 127\\.0\\.0\\.1:[0-9]+: 40[17] .*"));
    EXPECT_EQ(refused.error().text.find("wrong"), std::string::npos) << refused.error().text;
  }
  zelk::testing::ScopedEnv env("http_proxy", "http://bob:s3cret" + at);
  auto c = Connection::dial(host, fastConnection());
  ASSERT_TRUE(c) << c.error().text << "\n" << proxy.log();
  ASSERT_TRUE((*c)->writeText("{\"via\":\"proxy\"}"));
  ASSERT_TRUE(rec.waitFor(1));
}

}  // namespace
}  // namespace zelk::hubclient
