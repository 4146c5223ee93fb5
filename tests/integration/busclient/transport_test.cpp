#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "busclient/mqtt_transport.hpp"
#include "common/log/log.hpp"
#include "fixtures/bus_client.hpp"
#include "fixtures/inbox.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/mosquitto.hpp"
#include "fixtures/ports.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/wait.hpp"

namespace zelk::busclient {
namespace {

using namespace std::chrono_literals;
using zelk::testing::kFailedWait;
using testing::Mosquitto;

const std::string kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:zelkora/ad:1";

using testing::Inbox;
using testing::LogCapture;

MqttTransport::Settings fastSettings() {
  MqttTransport::Settings s;
  s.startRetryUnit = 1ms;
  s.connectTimeout = 5s;
  return s;
}

std::shared_ptr<MqttTransport> newTransport(const Mosquitto& b, const std::string& id,
                                            MqttTransport::Settings s = fastSettings()) {
  return NewMqttTransport(b.uri(), id, "", "", true, 1, 1, s);
}

Address cmdAddress() { return *NewAddressFromString(kCmdTopic); }

// A plain participant for sending what the transport would never send itself.
std::unique_ptr<testing::BusClient> rawPublisher(const Mosquitto& b, const std::string& id = "raw-publisher") {
  auto p = std::make_unique<testing::BusClient>(b.uri(), id);
  EXPECT_TRUE(p->connect()) << "raw publisher cannot connect";
  return p;
}

// TCP sockets of this process connected to 127.0.0.1:port (each counted once, however many
// descriptors refer to it), and whether each has TCP_NODELAY.
// Callers then call into the client (isConnected takes its lock), so that the client's later
// close of the socket is ordered after this look at it.
std::vector<bool> noDelayOfSocketsTo(int port) {
  std::vector<bool> out;
  std::set<std::string> seen;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    char link[64];
    const ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), link, sizeof link - 1);
    if (e->d_name[0] == '.' || fd == dirfd(dir) || n <= 0 || std::string_view(link, n).substr(0, 7) != "socket:") continue;
    if (!seen.emplace(link, static_cast<std::size_t>(n)).second) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != port || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
    int on = 0;
    socklen_t olen = sizeof on;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &olen);
    out.push_back(on != 0);
  }
  closedir(dir);
  return out;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::mosquittoPath().empty()) GTEST_SKIP() << "mosquitto is not installed";
    ASSERT_TRUE(broker_.started()) << broker_.log();
  }
  LogCapture logs_;
  Mosquitto broker_{{.tcpNoDelay = false, .extraConfig = "max_queued_messages 0\n"}};
};

TEST_F(TransportTest, SubscribesPublishesAndReceives) {
  Inbox inbox;
  auto t = newTransport(broker_, "zelktavo-test");
  t->SetMessageHandler(inbox.handler());
  ASSERT_TRUE(t->Start().has_value());
  EXPECT_EQ(logs_.countContaining("<MqttAd> Connecting to MQTT broker "), 1);
  EXPECT_EQ(logs_.countContaining("Connection failed"), 0);
  ASSERT_TRUE(logs_.waitForContaining("<MqttAd> Connection established with MQTT broker ."));
  ASSERT_TRUE(t->Subscribe(kCmdTopic).has_value());
  EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{kCmdTopic, 1}}));
  EXPECT_EQ(logs_.countContaining("<MqttAd> Subscribing to topic:" + kCmdTopic), 1);

  const TavoMessage sent =
      NewStringMessage("cmd.mode.set", "zelk_mode", "away", Props{{{"a", "<b>"}}}, Tags{{"t1"}}, nullptr);
  Address a = cmdAddress();
  a.PayloadType = "";  // written as j1
  ASSERT_TRUE(t->Publish(a, sent).has_value());
  EXPECT_EQ(logs_.countContaining("<MqttAd> Publishing msg to topic:" + kCmdTopic), 1);

  ASSERT_TRUE(inbox.waitCount(1));
  const auto got = inbox.all().at(0);
  EXPECT_EQ(got.topic, kCmdTopic);
  EXPECT_EQ(got.address, cmdAddress());
  EXPECT_EQ(got.payload, sent.SerializeToJson().value());
  EXPECT_EQ(got.message.Type, "cmd.mode.set");
  EXPECT_EQ(got.message.Value, MessageValue(std::string("away")));
  EXPECT_EQ(got.message.UID, sent.UID);
  EXPECT_EQ(got.message.Properties, sent.Properties);
  EXPECT_EQ(logs_.countContaining("<MqttAd> New msg from TOPIC: " + kCmdTopic), 1);
}

TEST_F(TransportTest, SubscriptionsComeBackAfterTheBrokerRestarts) {
  Inbox inbox;
  auto t = newTransport(broker_, "zelktavo-restart");
  t->SetMessageHandler(inbox.handler());
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(t->Subscribe(kCmdTopic).has_value());

  ASSERT_TRUE(broker_.restart()) << broker_.log();
  ASSERT_TRUE(logs_.waitForContaining("<MqttAd> Connection lost with MQTT broker . Error : ")) << logs_.dump();
  ASSERT_TRUE(logs_.waitForContaining("<MqttAd> Connection established with MQTT broker .", 2)) << logs_.dump();
  EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{kCmdTopic, 1}}));

  // The re-subscription completes asynchronously: send until one arrives.
  auto other = rawPublisher(broker_);
  const std::string payload = R"({"type":"cmd.x","serv":"s","val_t":"int","val":7})";
  const auto deadline = std::chrono::steady_clock::now() + kFailedWait;
  while (inbox.size() == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(other->publish(kCmdTopic, payload));
    inbox.waitCount(1, 100ms);
  }
  ASSERT_GE(inbox.size(), 1U) << logs_.dump();
  EXPECT_EQ(inbox.all().at(0).message.Value, MessageValue(std::int64_t{7}));
  EXPECT_EQ(logs_.countContaining("Can't subscribe"), 0);

  // Publications go out on the new connection too.
  testing::BusClient listener(broker_.uri(), "restart-listener");
  ASSERT_TRUE(listener.connect());
  ASSERT_TRUE(listener.subscribe("pt:j1/mt:evt/rt:app/rn:zelkora/ad:1"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t->Publish(*NewAddressFromString("pt:j1/mt:evt/rt:app/rn:zelkora/ad:1"),
                           NewMessage("evt.n", "s", "int", std::int64_t{i}, {}, {}, nullptr)));
  }
  EXPECT_TRUE(listener.waitFor([](const auto& r) { return r.payload.find("\"val\":2") != std::string::npos; }, kFailedWait))
      << logs_.dump();
}

TEST_F(TransportTest, BadTopicsAndPayloadsNeverReachTheHandler) {
  Inbox inbox;
  auto t = newTransport(broker_, "zelktavo-bad");
  t->SetMessageHandler(inbox.handler());
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(t->Subscribe("#").has_value());

  auto p = rawPublisher(broker_);
  const std::string good = R"({"type":"t","serv":"s","val_t":"string","val":"v"})";
  std::string longTopic;
  for (int i = 0; i < 150; ++i) longTopic += "k" + std::to_string(i) + ":v/";
  std::string deep(50000, '[');
  std::string big = R"({"type":"t","serv":"s","val_t":"string","val":")" + std::string(10 * 1024 * 1024, 'x');
  const std::pair<std::string, std::string> bad[] = {
      {kCmdTopic + "/", good},                                    // trailing empty component
      {"a/b", good},                                              // component without a key
      {"pt:j1/mt:cmd/rt:app/rn:a:b", good},
      {longTopic, good},                                          // 150 components (the broker allows 200), ends in "/"
      {kCmdTopic, "hello"},
      {kCmdTopic, ""},
      {kCmdTopic, R"({"type":"t","serv":"s","val_t":"string","val":"v")"},  // truncated
      {kCmdTopic, "{\"type\":\"\xff\xfe\",\"serv\":\"s\",\"val_t\":\"string\",\"val\":\"v\"}"},
      {kCmdTopic, R"({"type":"t","serv":"s","val_t":"str_array","val":)" + deep},
      {kCmdTopic, R"({"type":"t","serv":"s","val_t":"int","val":99999999999999999999999})"},
      {kCmdTopic, big},                                           // 10 MB, unterminated
      {kCmdTopic, R"({"type":"t","val_t":"string","val":"v"})"},  // no "serv"
  };
  for (const auto& [topic, payload] : bad) {
    ASSERT_TRUE(p->publish(topic, payload)) << topic.substr(0, 40) << " " << payload.substr(0, 40) << "\n"
                                           << broker_.log();
  }
  ASSERT_TRUE(p->publish(kCmdTopic, good));  // delivered in order: once it is here, the rest were handled

  ASSERT_TRUE(inbox.waitCount(1, kFailedWait));
  ASSERT_TRUE(logs_.waitForContaining("<MqttAd> New msg from TOPIC: ", std::size(bad) + 1));
  EXPECT_EQ(inbox.size(), 1U);
  EXPECT_EQ(inbox.all().at(0).payload, good);
  EXPECT_EQ(logs_.countContaining("<MqttAd> Error processing address :Incorrectly formatted address"), 4);
  EXPECT_EQ(logs_.countContaining("<MqttAd> Error processing payload :"), 8);
  // An unreadable payload is logged as text (at debug level) before the error line.
  const auto lines = logs_.lines();
  const auto hello =
      std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.msg.find("hello") != std::string::npos; });
  ASSERT_NE(hello, lines.end());
  ASSERT_NE(hello + 1, lines.end());
  EXPECT_EQ(hello->level, "debug");
  EXPECT_TRUE((hello + 1)->msg.starts_with("<MqttAd> Error processing payload :")) << (hello + 1)->msg;
  EXPECT_TRUE(t->isConnected());
}

// A payload above the limit is refused before it is read; a rejected payload reaches the debug
// log cut to a few hundred bytes with its length; the next message is handled as usual.
TEST_F(TransportTest, OversizedPayloadIsRefusedUnreadAndLoggedShort) {
  Inbox inbox;
  MqttTransport::Settings s = fastSettings();
  s.maxPayloadBytes = 1000;
  auto t = newTransport(broker_, "zelktavo-limit", s);
  t->SetMessageHandler(inbox.handler());
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(t->Subscribe(kCmdTopic).has_value());

  auto p = rawPublisher(broker_);
  const std::string good = R"({"type":"t","serv":"s","val_t":"string","val":"v"})";
  const std::string tooLarge = R"({"type":"t","serv":"s","val_t":"string","val":")" + std::string(2000, 'x') + "\"}";
  const std::string unreadable = "hello" + std::string(990, 'y');  // within the limit, not JSON
  ASSERT_TRUE(p->publish(kCmdTopic, tooLarge));
  ASSERT_TRUE(p->publish(kCmdTopic, unreadable));
  ASSERT_TRUE(p->publish(kCmdTopic, good));

  ASSERT_TRUE(inbox.waitCount(1, kFailedWait));
  EXPECT_EQ(inbox.size(), 1U);
  EXPECT_EQ(inbox.all().at(0).payload, good);
  EXPECT_EQ(logs_.countContaining("<MqttAd> Error processing payload :payload of " + std::to_string(tooLarge.size()) +
                       " bytes refused (limit 1000 bytes)"),
            1)
      << logs_.dump();
  EXPECT_EQ(logs_.countContaining("hello" + std::string(295, 'y') + "... (995 bytes in all)"), 1) << logs_.dump();
  // Messages alone: a text line adds some 40 bytes of level and time to each.
  for (const auto& line : logs_.lines()) EXPECT_LT(line.msg.size(), 560u) << line.msg.substr(0, 100);
}

// The broker is always reached directly: a loopback broker connects with a dead proxy named,
// and a proxy the environment names for a remote broker's host is said to be unused.
TEST_F(TransportTest, TheBrokerIsReachedDirectlyWhateverProxyIsNamed) {
  testing::RefusingPort dead;
  const std::string deadProxy = "http://bob:SECRET@127.0.0.1:" + std::to_string(dead.port());
  const std::string unused = "<MqttAd> Broker broker.invalid is reached directly: MQTT through the HTTP proxy named by ";
  {
    testing::NoProxyEnv clean;
    testing::ScopedEnv named("http_proxy", deadProxy);
    auto t = newTransport(broker_, "zelktavo-proxy");
    ASSERT_TRUE(t->Start().has_value()) << logs_.dump();
  }
  struct Case {
    std::string variable, value, noProxyVariable, noProxy, line;
  } cases[] = {
      {"http_proxy", deadProxy, "", "", unused + "http_proxy is not offered"},
      {"HTTP_PROXY", "http://p:3128", "", "", unused + "HTTP_PROXY is not offered"},
      {"http_proxy", deadProxy, "no_proxy", "other,.invalid", ""},
      {"all_proxy", deadProxy, "", "", ""},
  };
  auto s = fastSettings();
  s.startFailRetryCount = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + " " + c.noProxy);
    const auto before = logs_.countContaining(unused);
    testing::NoProxyEnv clean;
    testing::ScopedEnv named(c.variable, c.value);
    std::optional<testing::ScopedEnv> noProxy;
    if (!c.noProxyVariable.empty()) noProxy.emplace(c.noProxyVariable, c.noProxy);
    auto t = NewMqttTransport("tcp://broker.invalid:1883", "zelktavo-choice", "", "", true, 1, 1, s);
    EXPECT_FALSE(t->Start().has_value());
    EXPECT_EQ(logs_.countContaining(unused), before + (c.line.empty() ? 0 : 1)) << logs_.dump();
    if (!c.line.empty()) {
      EXPECT_EQ(logs_.countContaining(c.line), 1) << logs_.dump();
    }
  }
  EXPECT_EQ(logs_.countContaining("SECRET"), 0);
}

TEST_F(TransportTest, WithoutHandlerMessagesAreDroppedQuietly) {
  auto t = newTransport(broker_, "zelktavo-nohandler");
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(t->Subscribe(kCmdTopic).has_value());
  auto p = rawPublisher(broker_);
  ASSERT_TRUE(p->publish(kCmdTopic, "not json"));
  // Messages are handled in order: once the second one is logged, anything the first one
  // brought would be logged too.
  ASSERT_TRUE(p->publish(kCmdTopic, "not json either"));
  ASSERT_TRUE(logs_.waitForContaining("<MqttAd> New msg from TOPIC: " + kCmdTopic, 2));
  EXPECT_EQ(logs_.countContaining("Error processing payload"), 0);
}

TEST_F(TransportTest, StartGivesUpAfterTheSetAttemptsWithTheLastError) {
  const testing::RefusingPort port;  // nothing listens there, nor can anything else take it
  auto s = fastSettings();
  s.startFailRetryCount = 4;
  auto t = NewMqttTransport("tcp://127.0.0.1:" + std::to_string(port.port()), "zelktavo-down", "", "", true, 1, 1, s);
  auto r = t->Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_EQ(logs_.countContaining("<MqttAd> Connection failed , retrying after "), 3) << logs_.dump();
  for (int n : {1, 4, 9}) {
    EXPECT_EQ(logs_.countContaining("<MqttAd> Connection failed , retrying after " + std::to_string(n) + " sec.... "), 1);
  }
  // Not connected: a subscription fails, and is recorded all the same for the connection to
  // come (see the next test); a publication is not an error.
  EXPECT_FALSE(t->Subscribe(kCmdTopic).has_value());
  EXPECT_EQ(t->subscriptions(), (std::map<std::string, std::uint8_t>{{kCmdTopic, 1}}));
  EXPECT_EQ(logs_.countContaining("<MqttAd> Can't subscribe. Error :"), 1);
  EXPECT_TRUE(t->Publish(cmdAddress(), NewFloatMessage("t", "s", 1, {}, {}, nullptr)).has_value());
}

// A broker that comes up only after Start has given up: the client's own reconnection connects
// later, and the subscription that failed meanwhile is made then, with a line saying so.
TEST_F(TransportTest, SubscriptionMadeWhileTheBrokerIsDownIsMadeOnceItIsUp) {
  broker_.stop();
  Inbox inbox;
  auto s = fastSettings();
  s.startFailRetryCount = 3;
  auto t = newTransport(broker_, "zelktavo-late", s);
  t->SetMessageHandler(inbox.handler());
  ASSERT_FALSE(t->Start().has_value());
  EXPECT_FALSE(t->Subscribe(kCmdTopic).has_value());
  EXPECT_EQ(logs_.countContaining("<MqttAd> Can't subscribe. Error :"), 1);

  ASSERT_TRUE(broker_.start()) << broker_.log();
  ASSERT_TRUE(logs_.waitForContaining("<MqttAd> Connection established with MQTT broker .")) << logs_.dump();
  // Logged once the broker has granted the subscription: a message sent now is delivered.
  ASSERT_TRUE(logs_.waitForContaining("<MqttAd> Deferred subscription made, topic:" + kCmdTopic)) << logs_.dump();
  auto other = rawPublisher(broker_);
  ASSERT_TRUE(other->publish(kCmdTopic, R"({"type":"cmd.x","serv":"s","val_t":"int","val":7})"));
  ASSERT_TRUE(inbox.waitCount(1)) << logs_.dump();
  EXPECT_EQ(inbox.all().at(0).message.Value, MessageValue(std::int64_t{7}));

  // A subscription made while connected is no deferred one, and the deferred one is told once.
  ASSERT_TRUE(t->Subscribe("pt:j1/mt:cmd/rt:app/rn:other/ad:1").has_value());
  EXPECT_EQ(logs_.countContaining("Deferred subscription made"), 1) << logs_.dump();
}

// A broker that comes up during one of Start's pauses is connected to by the next attempt.
TEST_F(TransportTest, ABrokerThatComesUpDuringAStartPauseEndsTheStart) {
  broker_.stop();
  auto s = fastSettings();
  s.startRetryUnit = 2s;  // the pause after the first failure
  s.startFailRetryCount = 3;
  auto t = newTransport(broker_, "zelktavo-self", s);
  std::promise<bool> started;
  auto result = started.get_future();
  std::thread starter([&] { started.set_value(t->Start().has_value()); });
  ASSERT_TRUE(logs_.waitForContaining("<MqttAd> Connection failed , retrying after 1 sec.... ")) << logs_.dump();
  ASSERT_TRUE(broker_.start()) << broker_.log();
  ASSERT_TRUE(logs_.waitForContaining("<MqttAd> Connection established with MQTT broker .")) << logs_.dump();
  const bool ended = result.wait_for(testing::kFailedWait) == std::future_status::ready;
  starter.join();
  ASSERT_TRUE(ended) << logs_.dump();
  EXPECT_TRUE(result.get()) << logs_.dump();
  EXPECT_TRUE(t->isConnected());
}

TEST_F(TransportTest, UnusableServerUrisFailEveryAttempt) {
  auto s = fastSettings();
  s.startFailRetryCount = 3;
  for (const char* uri : {"", "foo://127.0.0.1:1883", "tcp://", "tcp://127.0.0.1:99999", "tcp://[::1", "::::"}) {
    SCOPED_TRACE(uri);
    auto t = NewMqttTransport(uri, "zelktavo-uri", "", "", true, 1, 1, s);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->Start().has_value());
    EXPECT_TRUE(t->Publish(cmdAddress(), NewFloatMessage("t", "s", 1, {}, {}, nullptr)).has_value());
  }
  // MQTT over websocket is not offered: said, with why, at every attempt.
  for (const char* uri : {"ws://127.0.0.1:9001/mqtt", "wss://127.0.0.1:9001/mqtt"}) {
    SCOPED_TRACE(uri);
    const std::string line = "<MqttAd> Connection failed. Error :the server URI \"" + std::string(uri) +
                             "\" asks for MQTT over websocket, which is not offered";
    const auto before = logs_.countContaining(line);
    auto t = NewMqttTransport(uri, "zelktavo-ws", "", "", true, 1, 1, s);
    EXPECT_FALSE(t->Start().has_value());
    EXPECT_EQ(logs_.countContaining(line), before + 2) << logs_.dump();
  }
}

TEST_F(TransportTest, PlainUriFormsConnect) {
  const std::string port = std::to_string(broker_.port());
  for (const std::string& uri : {"mqtt://127.0.0.1:" + port, "127.0.0.1:" + port, "tcp://127.0.0.1:" + port + "/"}) {
    SCOPED_TRACE(uri);
    auto t = NewMqttTransport(uri, "zelktavo-uri-ok", "", "", true, 1, 1, fastSettings());
    EXPECT_TRUE(t->Start().has_value());
  }
}

TEST_F(TransportTest, TopicsTheBrokerWouldRejectAreNotSent) {
  // A broker drops a client that publishes to a wildcard or empty topic, and with it what the
  // client still had in flight: such a publication is refused and logged instead.
  Inbox inbox;  // outlives the transport, whose callbacks use it
  auto t = newTransport(broker_, "zelktavo-wild");
  ASSERT_TRUE(t->Start().has_value());
  Address wildcard = cmdAddress();
  wildcard.ResourceAddress = "+";
  Address plusInside = cmdAddress();
  plusInside.ResourceName = "a#b";
  Address empty = cmdAddress();
  empty.ResourceType = "thing";
  for (const Address& a : {wildcard, plusInside, empty}) {
    EXPECT_TRUE(t->Publish(a, NewFloatMessage("t", "s", 1, {}, {}, nullptr)).has_value());
  }
  EXPECT_EQ(logs_.countContaining("<MqttAd> Can't publish msg to topic:"), 3);
  t->SetMessageHandler(inbox.handler());
  ASSERT_TRUE(t->Subscribe(kCmdTopic).has_value());
  ASSERT_TRUE(t->Publish(cmdAddress(), NewFloatMessage("t", "s", 2, {}, {}, nullptr)).has_value());
  ASSERT_TRUE(inbox.waitCount(1));
  EXPECT_EQ(logs_.countContaining("Connection lost"), 0);
}

TEST_F(TransportTest, PublishReturnsOnlyEncodingErrors) {
  auto t = newTransport(broker_, "zelktavo-nan");
  ASSERT_TRUE(t->Start().has_value());
  const auto before = logs_.countContaining("Publishing msg");
  auto r = t->Publish(cmdAddress(), NewFloatMessage("t", "s", std::nan(""), {}, {}, nullptr));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(logs_.countContaining("Publishing msg"), before);  // nothing logged, nothing sent
}

TEST_F(TransportTest, TcpNoDelayIsSetAfterConnectAndAfterReconnect) {
  auto t = newTransport(broker_, "zelktavo-nodelay");
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(logs_.waitForContaining("Connection established with MQTT broker ."));
  auto flags = noDelayOfSocketsTo(broker_.port());
  t->isConnected();
  ASSERT_EQ(flags.size(), 1U);
  EXPECT_TRUE(flags[0]);

  ASSERT_TRUE(broker_.restart());
  ASSERT_TRUE(logs_.waitForContaining("Connection established with MQTT broker .", 2)) << logs_.dump();
  flags = noDelayOfSocketsTo(broker_.port());
  t->isConnected();
  ASSERT_EQ(flags.size(), 1U);
  EXPECT_TRUE(flags[0]);
}

TEST_F(TransportTest, TcpNoDelayStaysOffWhenSettingsSaySo) {
  auto s = fastSettings();
  s.tcpNoDelay = false;
  auto t = newTransport(broker_, "zelktavo-nagle", s);
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(logs_.waitForContaining("Connection established with MQTT broker ."));
  auto flags = noDelayOfSocketsTo(broker_.port());
  t->isConnected();
  ASSERT_EQ(flags.size(), 1U);
  EXPECT_FALSE(flags[0]);
}

std::string numberedCommand(int i) {
  return R"({"type":"cmd.n","serv":"s","val_t":"int","val":)" + std::to_string(i) + "}";
}

std::vector<std::int64_t> valuesOf(const Inbox& inbox) {
  std::vector<std::int64_t> v;
  for (const auto& r : inbox.all()) v.push_back(std::get<std::int64_t>(r.message.Value));
  return v;
}

std::vector<std::int64_t> iota(std::int64_t n) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST_F(TransportTest, PublishBurstPastTheBufferLosesNothing) {
  Inbox inbox;
  auto sub = newTransport(broker_, "zelktavo-sub");
  sub->SetMessageHandler(inbox.handler());
  ASSERT_TRUE(sub->Start().has_value());
  ASSERT_TRUE(sub->Subscribe(kCmdTopic).has_value());
  auto s = fastSettings();
  s.maxBufferedMessages = 10;
  auto pub = newTransport(broker_, "zelktavo-pub", s);
  ASSERT_TRUE(pub->Start().has_value());

  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(pub->Publish(cmdAddress(), NewMessage("evt.n", "s", "int", std::int64_t{i}, {}, {}, nullptr)));
  }
  ASSERT_TRUE(inbox.waitCount(kCount, kFailedWait)) << inbox.size();
  EXPECT_EQ(valuesOf(inbox), iota(kCount));
  EXPECT_EQ(logs_.countContaining("Can't publish"), 0);
}

TEST_F(TransportTest, AnswersPublishedFromTheHandlerAreNotLost) {
  // A handler publishing more than the client's buffer holds waits for room, and loses nothing.
  const std::string evtTopic = "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1";
  Inbox answers;
  auto listener = newTransport(broker_, "zelktavo-listener");
  listener->SetMessageHandler(answers.handler());
  ASSERT_TRUE(listener->Start().has_value());
  ASSERT_TRUE(listener->Subscribe(evtTopic).has_value());

  auto s = fastSettings();
  s.maxBufferedMessages = 5;
  auto responder = newTransport(broker_, "zelktavo-responder", s);
  std::shared_ptr<MqttTransport> self = responder;
  constexpr int kFanOut = 40;
  responder->SetMessageHandler([&](const std::string&, const Address&, TavoMessage m, std::string_view) {
    for (int i = 0; i < kFanOut; ++i) {
      self->Publish(*NewAddressFromString(evtTopic), NewMessage("evt.n", "s", "int", std::int64_t{i}, {}, {}, &m));
    }
  });
  ASSERT_TRUE(responder->Start().has_value());
  ASSERT_TRUE(responder->Subscribe(kCmdTopic).has_value());
  auto p = rawPublisher(broker_);
  ASSERT_TRUE(p->publish(kCmdTopic, R"({"type":"cmd","serv":"s","val_t":"null"})"));
  ASSERT_TRUE(answers.waitCount(kFanOut, kFailedWait)) << answers.size();
  EXPECT_EQ(valuesOf(answers), iota(kFanOut));
}

// A burst of commands whose answers outrun the broker's acknowledgements: commands wait for
// room in the publication queue instead of their answers being dropped; every one is answered,
// in order.
TEST_F(TransportTest, CommandsWaitForRoomForTheirAnswers) {
  const std::string evtTopic = "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1";
  Inbox answers;
  auto listener = newTransport(broker_, "zelktavo-room-listener");
  listener->SetMessageHandler(answers.handler());
  ASSERT_TRUE(listener->Start().has_value());
  ASSERT_TRUE(listener->Subscribe(evtTopic).has_value());

  auto s = fastSettings();
  s.publishWindow = 1;
  s.publishQueueLimit = 2;
  auto responder = newTransport(broker_, "zelktavo-room-responder", s);
  std::shared_ptr<MqttTransport> self = responder;
  const Address evt = *NewAddressFromString(evtTopic);
  responder->SetMessageHandler([&](const std::string&, const Address&, TavoMessage m, std::string_view) {
    self->Publish(evt, NewMessage("evt.answer", "s", "int", std::get<std::int64_t>(m.Value), {}, {}, &m));
  });
  ASSERT_TRUE(responder->Start().has_value());
  ASSERT_TRUE(responder->Subscribe(kCmdTopic).has_value());

  constexpr int kCommands = 500;
  std::vector<std::string> burst;
  for (int i = 0; i < kCommands; ++i) burst.push_back(numberedCommand(i));
  testing::BusClient sender(broker_.uri(), "room-sender");
  ASSERT_TRUE(sender.connect());
  ASSERT_TRUE(sender.publishAll(kCmdTopic, burst));
  ASSERT_TRUE(answers.waitCount(kCommands, kFailedWait)) << answers.size();
  EXPECT_EQ(valuesOf(answers), iota(kCommands));
  EXPECT_EQ(responder->droppedPublications(), 0u);
  EXPECT_EQ(responder->droppedMessages(), 0u);
  responder->SetMessageHandler(nullptr);
}

TEST_F(TransportTest, AnswersFromTheHandlerAndPublicationsOfAnotherThreadNeverDeadlock) {
  // Answers from the handler while another task of the service publishes events at the same
  // time through the same transport: the client takes a lock of its own for every publication
  // and holds it while it runs its callbacks (where each acknowledgement is reported).
  const std::string evtTopic = "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1";
  Inbox got;
  auto listener = newTransport(broker_, "zelktavo-listener2");
  listener->SetMessageHandler(got.handler());
  ASSERT_TRUE(listener->Start().has_value());
  ASSERT_TRUE(listener->Subscribe(evtTopic).has_value());

  auto bridge = newTransport(broker_, "zelktavo-bridge");
  std::shared_ptr<MqttTransport> self = bridge;
  const Address evt = *NewAddressFromString(evtTopic);
  bridge->SetMessageHandler([&](const std::string&, const Address&, TavoMessage m, std::string_view) {
    self->Publish(evt, NewMessage("evt.answer", "s", "int", std::get<std::int64_t>(m.Value), {}, {}, &m));
  });
  ASSERT_TRUE(bridge->Start().has_value());
  ASSERT_TRUE(bridge->Subscribe(kCmdTopic).has_value());

  constexpr int kCommands = 300;
  constexpr int kEvents = 3000;
  std::jthread events([&] {
    for (int i = 0; i < kEvents; ++i) self->Publish(evt, NewMessage("evt.event", "s", "int", std::int64_t{i}, {}, {}, nullptr));
  });
  auto p = rawPublisher(broker_, "raw-commands");
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_TRUE(p->publish(kCmdTopic, R"({"type":"cmd.n","serv":"s","val_t":"int","val":)" + std::to_string(i) + "}"));
  }
  ASSERT_TRUE(got.waitCount(kCommands + kEvents, kFailedWait)) << got.size();
  events.join();
  std::vector<std::int64_t> answers, published;
  for (const auto& r : got.all()) {
    (r.message.Type == "evt.answer" ? answers : published).push_back(std::get<std::int64_t>(r.message.Value));
  }
  EXPECT_EQ(answers, iota(kCommands));
  EXPECT_EQ(published, iota(kEvents));
  EXPECT_EQ(logs_.countContaining("Can't publish"), 0);
}

// While the broker is away the newest publications made meanwhile are kept for it (the oldest
// dropped, counted and said once), whether the window is larger or smaller than what is kept;
// what the queue took while the broker was connected, acknowledged or not, is all kept.
class OfflineBuffer : public TransportTest, public ::testing::WithParamInterface<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(Window, OfflineBuffer, ::testing::Values(std::size_t{64}, std::size_t{5}));

TEST_P(OfflineBuffer, WhileDisconnectedTheNewestAreKeptAndTheDropsCounted) {
  Inbox inbox;  // outlives the subscriber, whose callbacks use it
  auto s = fastSettings();
  s.maxBufferedMessages = 20;
  s.publishWindow = GetParam();
  // The publisher comes back and sends what it kept only several seconds after the broker went
  // away; the subscriber connects and subscribes as soon as the broker is back, in much less.
  s.minReconnectWait = 6s;
  auto pub = newTransport(broker_, "zelktavo-pub2", s);
  ASSERT_TRUE(pub->Start().has_value());
  auto publish = [&](int i) {
    EXPECT_TRUE(pub->Publish(cmdAddress(), NewMessage("evt.n", "s", "int", std::int64_t{i}, {}, {}, nullptr)));
  };

  // Taken while connected: a frozen broker acknowledges none of them, then goes away.
  constexpr int kTaken = 30;
  broker_.freeze();
  for (int i = 0; i < kTaken; ++i) publish(i);
  const std::size_t waiting = kTaken > static_cast<int>(GetParam()) ? kTaken - GetParam() : 0;
  // The transport's queue figures change on its own loop and announce nothing: read until they
  // hold.
  ASSERT_TRUE(zelk::testing::eventually([&] { return pub->publicationsWaiting() == waiting; }))
      << pub->publicationsWaiting();
  broker_.stop();
  ASSERT_TRUE(logs_.waitForContaining("Connection lost with MQTT broker"));
  constexpr int kAway = 25;
  for (int i = kTaken; i < kTaken + kAway; ++i) publish(i);
  ASSERT_TRUE(zelk::testing::eventually([&] { return pub->droppedPublications() == kAway - 20; }))
      << pub->droppedPublications();
  EXPECT_EQ(logs_.countContaining("<MqttAd> Broker unreachable: keeping the newest 20 publications for it"), 1) << logs_.dump();
  ASSERT_TRUE(broker_.start());
  auto sub = newTransport(broker_, "zelktavo-sub2");
  sub->SetMessageHandler(inbox.handler());
  ASSERT_TRUE(sub->Start().has_value());
  ASSERT_TRUE(sub->Subscribe(kCmdTopic).has_value());
  ASSERT_TRUE(inbox.waitCount(kTaken + 20, kFailedWait)) << inbox.size() << "\n" << logs_.dump() << broker_.log();
  std::vector<std::int64_t> want = iota(kTaken);
  for (int i = kTaken + kAway - 20; i < kTaken + kAway; ++i) want.push_back(i);
  EXPECT_EQ(valuesOf(inbox), want);
  EXPECT_TRUE(logs_.waitForContaining("<MqttAd> Publications dropped while the broker was away: 5")) << logs_.dump();
}

// Lets handler calls through only while it is open, and counts the calls that reached it.
class Gate {
 public:
  bool waitArrivals(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kFailedWait, [&] { return arrived_ >= n; });
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void pass() {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};


// A handler that holds the loop holds up reading, not the broker's messages: nothing is dropped,
// and everything arrives in order once it lets go.
TEST_F(TransportTest, AHandlerThatHoldsTheLoopLosesNothing) {
  Inbox inbox;
  Gate gate;
  auto t = newTransport(broker_, "zelktavo-queue");
  const MessageHandler deliverToInbox = inbox.handler();
  t->SetMessageHandler([&](const std::string& topic, const Address& a, TavoMessage m, std::string_view payload) {
    gate.pass();
    deliverToInbox(topic, a, m, payload);
  });
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(t->Subscribe(kCmdTopic).has_value());
  auto p = rawPublisher(broker_, "raw-queue");
  ASSERT_TRUE(p->publish(kCmdTopic, numberedCommand(0)));
  ASSERT_TRUE(gate.waitArrivals(1));
  for (int i = 1; i < 40; ++i) ASSERT_TRUE(p->publish(kCmdTopic, numberedCommand(i)));
  gate.open();
  ASSERT_TRUE(inbox.waitCount(40));
  EXPECT_EQ(valuesOf(inbox), iota(40));
  EXPECT_EQ(t->droppedMessages(), 0u);
  t->SetMessageHandler(nullptr);
}

TEST_F(TransportTest, PublicationsWaitWithinTheQueueWhileTheBrokerDoesNotAcknowledge) {
  const std::string evtTopic = "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1";
  Inbox got;
  auto listener = newTransport(broker_, "zelktavo-window-listener");
  listener->SetMessageHandler(got.handler());
  ASSERT_TRUE(listener->Start().has_value());
  ASSERT_TRUE(listener->Subscribe(evtTopic).has_value());

  auto s = fastSettings();
  s.publishWindow = 3;
  s.publishQueueLimit = 4;
  // Declared before the publisher, whose acknowledgement callbacks use them until it is gone.
  std::atomic<int> taken{0};
  std::mutex takenMu;
  std::condition_variable tookOne;
  auto pub = newTransport(broker_, "zelktavo-window", s);
  ASSERT_TRUE(pub->Start().has_value());
  const Address evt = *NewAddressFromString(evtTopic);
  auto publish = [&](int i) {
    return pub->Publish(evt, NewMessage("evt.n", "s", "int", std::int64_t{i}, {}, {}, nullptr), [&](bool ok) {
      if (!ok) return;
      ++taken;
      { std::lock_guard lk(takenMu); }
      tookOne.notify_all();
    });
  };
  auto waitTaken = [&](int n) {
    std::unique_lock lk(takenMu);
    return tookOne.wait_for(lk, kFailedWait, [&] { return taken.load() >= n; });
  };

  // A frozen broker acknowledges nothing: three publications fill the window, four wait in the
  // queue, and what comes past that is dropped, counted and said once.
  broker_.freeze();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(publish(i));
  // The transport's queue figures change on its own loop and announce nothing: read until they
  // hold.
  ASSERT_TRUE(zelk::testing::eventually([&] { return pub->publicationsWaiting() == 0; }));
  for (int i = 3; i < 10; ++i) EXPECT_TRUE(publish(i));
  ASSERT_TRUE(zelk::testing::eventually([&] { return pub->droppedPublications() == 3; })) << pub->droppedPublications();
  ASSERT_TRUE(logs_.waitForContaining("<MqttAd> Publication queue full (4 messages")) << logs_.dump();
  EXPECT_EQ(taken.load(), 0);
  broker_.thaw();
  ASSERT_TRUE(got.waitCount(7));
  ASSERT_TRUE(waitTaken(7)) << taken.load();
  EXPECT_EQ(taken.load(), 7);
  // Acknowledgements make room again, which a publisher that may wait waits for; the run of
  // drops is told when the queue takes one again.
  for (int i = 10; i < 50; ++i) {
    pub->waitForRoom();
    EXPECT_TRUE(publish(i));
  }
  ASSERT_TRUE(got.waitCount(47));
  std::vector<std::int64_t> want = iota(7);
  for (int i = 10; i < 50; ++i) want.push_back(i);
  EXPECT_EQ(valuesOf(got), want);
  EXPECT_EQ(logs_.countContaining("<MqttAd> Publication queue has room again; publications dropped: 3"), 1) << logs_.dump();
  EXPECT_EQ(logs_.countContaining("<MqttAd> Publication queue full"), 1) << logs_.dump();
  EXPECT_EQ(logs_.countContaining("Can't publish"), 0);
}

}  // namespace
}  // namespace zelk::busclient
