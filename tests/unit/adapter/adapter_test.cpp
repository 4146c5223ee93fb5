// The adapter driven directly: a recording stand-in for the bus transport on one side, the real
// hub client against the simulator on a loopback port on the other (every pause of the hub
// client shortened to milliseconds). Covers the command table, the exact answers, the three
// requests as the core service receives them, the event table and the adapter's start.
#include "adapter/zelkora/zelkora.hpp"

#include <gtest/gtest.h>

#include "fixtures/hub_settings.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/wait.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/json/any.hpp"
#include "common/json/reader.hpp"
#include "common/log/log.hpp"
#include "common/random.hpp"
#include "fixtures/bridge_expect.hpp"
#include "fixtures/ports.hpp"
#include "simulator.hpp"

namespace zelk::adapter {
namespace {

using namespace std::chrono_literals;
using zelk::testing::kFailedWait;
using sim::Simulator;
using testing::busMessageIs;
using testing::busCommand;
using testing::roomListCommand;
using testing::shortcutListCommand;
using testing::requestMatches;
using testing::fast;
using testing::noAnswers;
using testing::timingOut;

// The service logger's lines, captured as (level, message).
class LogLines : public testing::LogCapture {
 public:
  using Line = testing::LogLine;
  std::vector<Line> adapterLines() const { return matching({"<ZelkAd>", "<tsdb>", "mode changed to :"}); }
};

using Line = LogLines::Line;

// A transport that records what the adapter asks of it and delivers commands to the handler the
// adapter installed, as the real transport's delivery task would.
class RecordingTransport : public busclient::MqttTransport {
 public:
  struct Publication {
    std::string topic;
    busclient::TavoMessage message;
    std::string payload;
  };

  void SetMessageHandler(busclient::MessageHandler handler) override {
    std::lock_guard lk(m_);
    if (handler) handlerSawClient_ = adapter_ != nullptr && adapter_->client() != nullptr;
    handler_ = std::move(handler);
    cv_.notify_all();
  }
  Result<> Start() override { return {}; }
  Result<> Subscribe(const std::string& topic) override {
    std::lock_guard lk(m_);
    subscribed_.push_back(topic);
    if (!subscribeError_.empty()) return fail(subscribeError_);
    return {};
  }
  Result<> Publish(busclient::Address address, const busclient::TavoMessage& message,
                   busclient::Delivered delivered) override {
    auto payload = message.SerializeToJson();
    {
      std::lock_guard lk(m_);
      published_.push_back({address.Serialize(), message, payload ? *payload : "<unencodable>"});
    }
    cv_.notify_all();
    if (delivered) delivered(true);  // the broker took it at once
    return {};
  }

  void watch(const ZelkoraAdapter* a) {
    std::lock_guard lk(m_);
    adapter_ = a;
  }
  void failSubscribe(std::string text) {
    std::lock_guard lk(m_);
    subscribeError_ = std::move(text);
  }
  bool waitForHandler(std::chrono::milliseconds limit = kFailedWait) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return handler_ != nullptr; });
  }
  bool handlerSawClient() const {
    std::lock_guard lk(m_);
    return handlerSawClient_;
  }
  std::vector<std::string> subscribed() const {
    std::lock_guard lk(m_);
    return subscribed_;
  }

  // Reads the payload as the transport does and hands it to the installed handler.
  void deliver(const std::string& payload) {
    auto [message, err] = busclient::NewMessageFromBytes(payload);
    ASSERT_FALSE(err) << "test command does not read: " << payload;
    auto address = busclient::NewAddressFromString(kCommandTopic);
    ASSERT_TRUE(address);
    busclient::MessageHandler h;
    {
      std::lock_guard lk(m_);
      h = handler_;
    }
    ASSERT_TRUE(h) << "no handler installed";
    h(std::string(kCommandTopic), *address, std::move(message), payload);
  }

  std::vector<Publication> published() const {
    std::lock_guard lk(m_);
    return published_;
  }
  bool waitForPublished(std::size_t n, std::chrono::milliseconds limit = kFailedWait) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return published_.size() >= n; });
  }
  void clearPublished() {
    std::lock_guard lk(m_);
    published_.clear();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  const ZelkoraAdapter* adapter_ = nullptr;
  busclient::MessageHandler handler_;
  bool handlerSawClient_ = false;
  std::string subscribeError_;
  std::vector<std::string> subscribed_;
  std::vector<Publication> published_;
};

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Simulator::fromText(testing::kSiteJson);
    ASSERT_TRUE(s) << s.error().text;
    sim_ = std::move(*s);
    transport_ = std::make_shared<RecordingTransport>();
  }
  void TearDown() override {
    adapter.reset();
    if (HasFailure()) std::fprintf(stderr, "--- service log ---\n%s", logs_.dump().c_str());
  }

  void startSim(std::uint16_t port = 0) {
    auto p = sim_->start(port);
    ASSERT_TRUE(p) << p.error().text;
  }
  void makeAdapter(hubclient::Settings settings = fast()) {
    adapter = NewZelkoraAdapter(transport_, sim_->host(), settings);
    transport_->watch(adapter.get());
  }
  // Starts the adapter against a running simulator and waits for the first site data.
  void started(bool waitForCache = true, hubclient::Settings settings = fast()) {
    startSim();
    makeAdapter(settings);
    auto r = adapter->Start();
    ASSERT_TRUE(r) << r.error().text;
    if (waitForCache) {
      ASSERT_TRUE(adapter->client()->waitUntil(
          [&] { return adapter->client()->InfraClient.shortcuts() != nullptr; }, kFailedWait))
          << "site data never reached the cache";
    }
    transport_->clearPublished();
    logs_.clear();
  }
  // Waits until the core service has received at least n change ("set") requests.
  bool waitForSets(std::size_t n) const {
    return sim_->waitForRequestsWhere(
        [n](const std::vector<sim::ReceivedRequest>& got) {
          return static_cast<std::size_t>(
                     std::count_if(got.begin(), got.end(), [](const auto& r) { return r.cmd == "set"; })) >= n;
        },
        kFailedWait);
  }
  std::vector<sim::ReceivedRequest> sets() const {
    std::vector<sim::ReceivedRequest> out;
    for (auto& r : sim_->requests()) {
      if (r.cmd == "set") out.push_back(r);
    }
    return out;
  }

  LogLines logs_;
  std::unique_ptr<Simulator> sim_;
  std::shared_ptr<RecordingTransport> transport_;
  std::unique_ptr<ZelkoraAdapter> adapter;
};

// ---------------------------------------------------------------------------------------------
// Start

TEST_F(AdapterTest, NewAdapterHasNoHubClientUntilStarted) {
  startSim();
  makeAdapter();
  EXPECT_EQ(adapter->client(), nullptr);
  EXPECT_TRUE(transport_->subscribed().empty());
  ASSERT_TRUE(adapter->Start());
  EXPECT_NE(adapter->client(), nullptr);
}

TEST_F(AdapterTest, StartSubscribesTheCommandTopicWithTheClientAlreadyThere) {
  startSim();
  makeAdapter();
  ASSERT_TRUE(adapter->Start());
  EXPECT_EQ(transport_->subscribed(), std::vector<std::string>{"pt:j1/mt:cmd/rt:app/rn:zelkora/ad:1"});
  // A command arriving the moment the handler is installed must find a hub client.
  EXPECT_TRUE(transport_->handlerSawClient());
  EXPECT_EQ(logs_.adapterLines(), (std::vector<Line>{{"info", "<tsdb> Connecting to zelkora  " + sim_->host()}}));
}

TEST_F(AdapterTest, RefusedSubscriptionIsLoggedAndTheCoreServiceSideStillWorks) {
  transport_->failSubscribe("MQTT client not connected");
  startSim();
  makeAdapter();
  ASSERT_TRUE(adapter->Start());
  EXPECT_EQ(transport_->subscribed().size(), 1u);
  EXPECT_EQ(logs_.adapterLines(),
            (std::vector<Line>{{"error", "<ZelkAd> Error subscribing to topic : MQTT client not connected"},
                               {"info", "<tsdb> Connecting to zelkora  " + sim_->host()}}));
  // Core-service events still become bus events.
  sim_->setMode("night");
  ASSERT_TRUE(transport_->waitForPublished(1));
  EXPECT_TRUE(busMessageIs(transport_->published()[0].payload, "evt.mode.report", "zelk_mode", "string", "\"night\"", ""));
}

TEST_F(AdapterTest, CommandsAreHandledWhileTheCoreServiceIsStillUnreachable) {
  // Refused until the simulator takes the port over; nobody else can take it meanwhile.
  testing::RefusingPort refusing;
  const std::uint16_t port = refusing.port();
  ASSERT_NE(port, 0);
  adapter = NewZelkoraAdapter(transport_, "127.0.0.1:" + std::to_string(port), fast());
  auto starting = std::async(std::launch::async, [&] { return adapter->Start(); });
  ASSERT_TRUE(transport_->waitForHandler());

  transport_->deliver(roomListCommand("r1"));
  ASSERT_EQ(transport_->published().size(), 1u);
  EXPECT_TRUE(busMessageIs(transport_->published()[0].payload, "evt.room.list_report", "zelk_db", "object", "null", "r1"));
  // Change requests fail to send, and say so to their caller.
  EXPECT_FALSE(adapter->SetShortcut("1"));
  EXPECT_FALSE(adapter->SetMode("away"));
  EXPECT_NE(starting.wait_for(0ms), std::future_status::ready);

  refusing.release();
  startSim(port);
  ASSERT_EQ(starting.wait_for(kFailedWait), std::future_status::ready) << "Start did not return once the core service was up";
  EXPECT_TRUE(starting.get());
}

// ---------------------------------------------------------------------------------------------
// Bus commands

struct CommandCase {
  const char* name;
  std::string payload;
  std::vector<Line> lines;  // adapter lines after "<ZelkAd> New tavo message"
  const char* answerType;   // nullptr: nothing is published
};

TEST_F(AdapterTest, CommandTable) {
  started();
  const std::vector<CommandCase> cases = {
      {"mode set, value not text", busCommand("cmd.mode.set", "zelk_mode", "int", "5"),
       {{"info", "<ZelkAd> Incorrect value type"}}, nullptr},
      {"mode set, object value", busCommand("cmd.mode.set", "zelk_mode", "object", R"({"mode":"away"})"),
       {{"info", "<ZelkAd> Incorrect value type"}}, nullptr},
      {"mode service, list type", busCommand("cmd.thing.get_list", "zelk_mode"), {{"info", "<ZelkAd> Unsupported msg type"}}, nullptr},
      {"mode service, type with a trailing space", busCommand("cmd.mode.set ", "zelk_mode", "string", "\"away\""),
       {{"info", "<ZelkAd> Unsupported msg type"}}, nullptr},
      {"shortcut set, value not text", busCommand("cmd.mode.set", "zelk_shortcut", "bool", "true"),
       {{"info", "<ZelkAd> Incorrect value type"}}, nullptr},
      {"shortcut service, db type", busCommand("cmd.room.get_list", "zelk_shortcut"),
       {{"info", "<ZelkAd> Unsupported msg type"}}, nullptr},
      {"shortcut list, other case", busCommand("cmd.Shortcut.get_list", "zelk_shortcut"),
       {{"info", "<ZelkAd> Unsupported msg type"}}, nullptr},
      {"db service, mode type", busCommand("cmd.mode.set", "zelk_db", "string", "\"away\""), {}, nullptr},
      {"db service, unknown type", busCommand("cmd.house.get_list", "zelk_db"), {}, nullptr},
      {"db service, list type in upper case", busCommand("CMD.ROOM.GET_LIST", "zelk_db"), {}, nullptr},
      {"service differs in case", busCommand("cmd.room.get_list", "Zelk_db"), {{"info", "<ZelkAd> Unsupported service"}}, nullptr},
      {"unknown service", busCommand("cmd.room.get_list", "zelk_dbx"), {{"info", "<ZelkAd> Unsupported service"}}, nullptr},
      {"empty service", busCommand("cmd.mode.set", "", "string", "\"away\""), {{"info", "<ZelkAd> Unsupported service"}}, nullptr},
      {"area list", busCommand("cmd.area.get_list", "zelk_db"), {}, "evt.area.list_report"},
      {"room list", busCommand("cmd.room.get_list", "zelk_db"), {}, "evt.room.list_report"},
      {"thing list", busCommand("cmd.thing.get_list", "zelk_db"), {}, "evt.thing.list_report"},
      {"device list", busCommand("cmd.device.get_list", "zelk_db"), {}, "evt.device.list_report"},
      {"shortcut list", busCommand("cmd.shortcut.get_list", "zelk_shortcut"), {}, "evt.shortcut.list_report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    transport_->clearPublished();
    transport_->deliver(c.payload);
    // A shortcut list is answered when the core service answers, after the handler returned.
    if (c.answerType != nullptr) transport_->waitForPublished(1);
    std::vector<Line> want{{"info", "<ZelkAd> New tavo message"}};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(logs_.adapterLines(), want);
    const auto pubs = transport_->published();
    if (c.answerType == nullptr) {
      EXPECT_TRUE(pubs.empty()) << pubs.front().payload;
    } else {
      ASSERT_EQ(pubs.size(), 1u);
      EXPECT_EQ(pubs[0].message.Type, c.answerType);
      EXPECT_EQ(pubs[0].topic, "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1");
    }
  }
  // None of the rejected commands sent a change request: the first set request the core
  // service sees is the one sent now.
  ASSERT_TRUE(adapter->SetShortcut("2"));
  ASSERT_TRUE(waitForSets(1));
  ASSERT_EQ(sets().size(), 1u);
  EXPECT_TRUE(sets()[0].id.asNumber() && *sets()[0].id.asNumber() == 2);
}

// Every list command is answered with the cached list in the site record layout, correlated
// with the command: byte for byte the answer written from the cached list itself, for the sample
// site, for a site whose lists are empty ([]) or absent (null), and before any site data came
// (null). The shortcut list is asked of the core service instead, without the handler waiting for
// it; a withheld answer gives an empty list after the request's time limit.
TEST_F(AdapterTest, ListAnswersAreTheCachedListsCorrelatedWithTheCommand) {
  const struct {
    const char* name;
    std::optional<std::string> site;  // nothing: the core service withholds every answer
    std::string area, room, thing, device, shortcut;  // the expected "val" of each list answer
  } sites[] = {
      {"sample site", std::string(testing::kSiteJson), std::string(testing::kAreasJson), testing::kRoomsJson,
       std::string(testing::kThingsJson), std::string(testing::kDevicesJson), std::string(testing::kShortcutsJson)},
      {"empty and absent lists", R"({"area":[],"device":[],"house":{"mode":"home"},"shortcut":[]})", "[]", "null",
       "null", "[]", "[]"},
      {"before any site data", std::nullopt, "null", "null", "null", "null", "[]"},
  };
  for (const auto& site : sites) {
    SCOPED_TRACE(site.name);
    adapter.reset();
    auto s = Simulator::fromText(site.site.value_or(std::string(testing::kSiteJson)));
    ASSERT_TRUE(s) << s.error().text;
    sim_ = std::move(*s);
    const bool withheld = !site.site;
    if (withheld) {
      sim_->setWithholdAnswers(true);
      // Started without clearing the log: with a short limit the refresh may time out at once.
      startSim();
      makeAdapter(noAnswers());
      auto up = adapter->Start();
      ASSERT_TRUE(up) << up.error().text;
      // The refresh after the connection times out; the cache keeps what it had (nothing).
      ASSERT_TRUE(logs_.waitFor("<ZelkClient> Timeout 5 sec"));
    } else {
      started();
    }
    const hubclient::Infrastructure& cache = adapter->client()->InfraClient;
    const struct {
      std::string payload;
      const char* evt;
      Result<std::string> written;  // the cached list written as a list answer writes it
      const std::string& val;
    } lists[] = {
        {busCommand("cmd.area.get_list", "zelk_db", "null", "null", "u-area"), "evt.area.list_report",
         hubclient::encodeList(cache.areas()), site.area},
        {roomListCommand("u-room"), "evt.room.list_report", hubclient::encodeList(cache.rooms()), site.room},
        // A list command's value is not looked at.
        {busCommand("cmd.thing.get_list", "zelk_db", "string", "\"ignored\"", "u-thing"), "evt.thing.list_report",
         hubclient::encodeList(cache.things()), site.thing},
        {busCommand("cmd.device.get_list", "zelk_db", "null", "null", "u-device"), "evt.device.list_report",
         hubclient::encodeList(cache.Devices()), site.device},
        // Without a "uid" the answer's correlation is empty.
        {busCommand("cmd.room.get_list", "zelk_db"), "evt.room.list_report", hubclient::encodeList(cache.rooms()),
         site.room},
    };
    for (const auto& l : lists) {
      SCOPED_TRACE(l.payload);
      ASSERT_TRUE(l.written);
      transport_->clearPublished();
      transport_->deliver(l.payload);
      const auto pubs = transport_->published();
      ASSERT_EQ(pubs.size(), 1u);
      EXPECT_EQ(pubs[0].topic, "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1");
      const auto uid = busclient::NewMessageFromBytes(l.payload).first.UID;
      EXPECT_TRUE(busMessageIs(pubs[0].payload, l.evt, "zelk_db", "object", l.val, uid));
      // The same message with its value written from the list: the bytes must not differ.
      busclient::TavoMessage fromList = pubs[0].message;
      fromList.Value = busclient::RawJson{*l.written};
      EXPECT_EQ(pubs[0].payload, fromList.SerializeToJson().value());
    }

    transport_->clearPublished();
    const auto began = std::chrono::steady_clock::now();
    transport_->deliver(shortcutListCommand("u-shortcut"));
    if (withheld) {
      // The handler does not wait for the core service: the answer follows the request's time-out.
      EXPECT_LT(std::chrono::steady_clock::now() - began, noAnswers().requestTimeout);
      EXPECT_TRUE(transport_->published().empty());
    }
    ASSERT_TRUE(transport_->waitForPublished(1));
    if (withheld) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, noAnswers().requestTimeout);
    }
    const auto pubs = transport_->published();
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0].topic, "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1");
    EXPECT_TRUE(busMessageIs(pubs[0].payload, "evt.shortcut.list_report", "zelk_shortcut", "object", site.shortcut,
                             "u-shortcut"));
    // The list request itself went out in its exact form.
    const auto reqs = sim_->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_TRUE(requestMatches(reqs.back().text, testing::getRequestLayout(R"(["shortcut"])")));
  }
}

TEST_F(AdapterTest, AFailedRefreshLeavesTheCachedListsAsTheyWere) {
  started(/*waitForCache=*/true, timingOut());
  sim_->setWithholdAnswers(true);
  // A room edit makes the hub client fetch the site data again; that fetch times out.
  sim_->push(Simulator::notifyDoc("edit", "room", R"({"id":1})"));
  ASSERT_TRUE(logs_.waitFor("<ZelkClient> Timeout 5 sec"));
  transport_->clearPublished();
  transport_->deliver(roomListCommand("after-timeout"));
  ASSERT_EQ(transport_->published().size(), 1u);
  EXPECT_TRUE(busMessageIs(transport_->published()[0].payload, "evt.room.list_report", "zelk_db", "object",
                           testing::kRoomsJson, "after-timeout"));
}

// ---------------------------------------------------------------------------------------------
// Requests to the core service

TEST_F(AdapterTest, ModeRequestAsTheCoreServiceReceivesIt) {
  started();
  sim_->clearRequests();
  ASSERT_TRUE(adapter->SetMode("away"));
  ASSERT_TRUE(adapter->SetMode("night & <day>"));
  ASSERT_TRUE(waitForSets(2));
  const auto got = sets();
  long long id = -1;
  EXPECT_TRUE(requestMatches(got[0].text, testing::modeRequestLayout("away"), &id));
  EXPECT_TRUE(id >= 0 && id <= 999) << id;
  EXPECT_TRUE(requestMatches(got[1].text, testing::modeRequestLayout(R"(night \u0026 \u003cday\u003e)"), &id));
  EXPECT_TRUE(id >= 0 && id <= 999) << id;
}

TEST_F(AdapterTest, ModeCommandReachesTheCoreServiceAndComesBackAsAModeEvent) {
  started();
  sim_->clearRequests();
  transport_->deliver(busCommand("cmd.mode.set", "zelk_mode", "string", "\"away\"", "m-1"));
  ASSERT_TRUE(transport_->waitForPublished(1));
  const auto pubs = transport_->published();
  // The command itself is not answered: what comes back is the core service's change notice.
  for (const auto& p : pubs) EXPECT_EQ(p.payload.find("\"corid\":\"m-1\""), std::string::npos) << p.payload;
  EXPECT_EQ(pubs[0].topic, "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1");
  EXPECT_TRUE(busMessageIs(pubs[0].payload, "evt.mode.report", "zelk_mode", "string", "\"away\"", ""));
  ASSERT_FALSE(sets().empty());
  EXPECT_TRUE(requestMatches(sets()[0].text, testing::modeRequestLayout("away")));
  EXPECT_EQ(sim_->houseMode(), "away");
}

TEST_F(AdapterTest, ShortcutRequestAsTheCoreServiceReceivesIt) {
  started();
  const struct {
    const char* text;
    const char* id;  // as written; empty: no "id" key
  } cases[] = {{"12", "12"}, {"0", ""}, {"-5", "-5"}, {"+7", "7"}, {"007", "7"},
               {"2147483647", "2147483647"}, {"-2147483648", "-2147483648"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sim_->clearRequests();
    ASSERT_TRUE(adapter->SetShortcut(c.text));
    ASSERT_TRUE(waitForSets(1));
    long long id = -1;
    EXPECT_TRUE(requestMatches(sets()[0].text, testing::shortcutRequestLayout(c.id), &id));
    EXPECT_TRUE(id >= 0 && id <= 999) << id;
  }
}

TEST_F(AdapterTest, RejectedShortcutIdentifiersSendNothing) {
  started();
  sim_->clearRequests();
  // 4294967308 is 2^32 + 12: cut to 32 bits it would run shortcut 12, so it is refused.
  for (const char* text : {"12a", "", " 12", "12 ", "1.5", "-", "+", "0x10", "1e3", "4294967308", "2147483648",
                           "-2147483649", "9223372036854775808", "-9223372036854775809", "\xd9\xa1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(adapter->SetShortcut(text));
  }
  // Through the bus as well: rejected without a log line of its own.
  logs_.clear();
  transport_->deliver(busCommand("cmd.mode.set", "zelk_shortcut", "string", "\"12a\""));
  EXPECT_EQ(logs_.adapterLines(), (std::vector<Line>{{"info", "<ZelkAd> New tavo message"}}));
  // The first request the core service sees is the one sent now.
  transport_->deliver(busCommand("cmd.mode.set", "zelk_shortcut", "string", "\"1\""));
  ASSERT_TRUE(sim_->waitForRequests(1, kFailedWait));
  const auto reqs = sim_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(requestMatches(reqs[0].text, testing::shortcutRequestLayout("1")));
}

TEST_F(AdapterTest, RequestIdentifiersRepeatFromTheSameStartAndARejectedShortcutUsesOneUp) {
  started();
  auto run = [&](const std::vector<const char*>& texts) {
    sim_->clearRequests();
    random::resetForTesting();
    std::size_t sent = 0;
    for (const char* t : texts) sent += adapter->SetShortcut(t).has_value();
    EXPECT_TRUE(waitForSets(sent));
    std::vector<long long> ids;
    for (const auto& r : sets()) {
      long long id = -1;
      EXPECT_TRUE(requestMatches(r.text, testing::shortcutRequestLayout(*r.id.asNumber() == 1 ? "1" : "2"), &id));
      ids.push_back(id);
    }
    return ids;
  };
  const auto first = run({"1", "2", "1"});
  const auto again = run({"1", "2", "1"});
  EXPECT_EQ(first, again);
  ASSERT_EQ(first.size(), 3u);
  // A rejected identifier draws its number before it is refused.
  const auto skipped = run({"x", "2", "1"});
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0], first[1]);
  EXPECT_EQ(skipped[1], first[2]);
}

// ---------------------------------------------------------------------------------------------
// Core-service events

hubclient::ZelkoraMsg decode(const std::string& doc) {
  hubclient::ZelkoraMsg m;
  auto r = hubclient::decodeZelkoraMsg(doc, m);
  EXPECT_TRUE(r) << doc;
  return m;
}

struct EventCase {
  const char* name;
  std::string doc;
  std::vector<Line> lines;
  const char* serv;     // nullptr: nothing is published
  const char* type;
  const char* valT;
  std::string val;
};

TEST_F(AdapterTest, EventTable) {
  started();
  const std::string room4 =
      R"({"id":4,"param":{"heating":{"desired":22,"target":21.5}},"client":{"name":"Bath & <spa>"},"type":"bathroom","area":2,"outside":false})";
  const std::string room4Written =
      R"([{"id":4,"param":{"heating":{"desired":22,"target":21.5}},"client":{"name":"Bath \u0026 \u003cspa\u003e"},"type":"bathroom","area":2,"outside":false}])";
  const std::vector<Line> modeLines = {{"debug", "mode changed to :home"}, {"info", "<ZelkAd> mode change "}};
  const std::vector<Line> shortcutLine = {{"info", "<ZelkAd> Shortcut change "}};
  const std::vector<EventCase> cases = {
      {"edit room", Simulator::notifyDoc("edit", "room", room4), {}, "zelk_db", "evt.room.list_report", "object", room4Written},
      {"edit thing leaves the list unset", Simulator::notifyDoc("edit", "thing", R"({"id":3})"), {}, "zelk_db",
       "evt.thing.list_report", "object", "null"},
      {"edit device", std::string(testing::kDevice7EditNotice), {}, "zelk_db", "evt.device.list_report", "object",
       std::string(testing::kDevice7EditWritten)},
      {"add room", Simulator::notifyDoc("add", "room", room4), {}, nullptr, nullptr, nullptr, ""},
      {"delete room", Simulator::notifyDoc("delete", "room", room4), {}, nullptr, nullptr, nullptr, ""},
      {"edit area", Simulator::notifyDoc("edit", "area", R"({"id":1,"name":"x","type":"floor"})"), {}, nullptr, nullptr, nullptr, ""},
      {"edit with component in another case", Simulator::notifyDoc("edit", "Room", room4), {}, nullptr, nullptr, nullptr, ""},
      {"house with a mode", Simulator::notifyDoc("set", "house", R"({"mode":"home","time":"2026-12-14T07:30:00Z"})"),
       modeLines, "zelk_mode", "evt.mode.report", "string", "\"home\""},
      {"house edited", Simulator::notifyDoc("edit", "house", R"({"mode":"home"})"), modeLines, "zelk_mode",
       "evt.mode.report", "string", "\"home\""},
      {"house without a mode", Simulator::notifyDoc("set", "house", "{}"),
       {{"debug", "mode changed to :"}, {"info", "<ZelkAd> mode change "}}, "zelk_mode", "evt.mode.report", "string", "\"\""},
      {"shortcut 7", Simulator::notifyDoc("set", "shortcut", "{}", "7"), shortcutLine, "zelk_shortcut",
       "evt.mode.report", "string", "\"7\""},
      {"shortcut 7.9", Simulator::notifyDoc("set", "shortcut", "{}", "7.9"), shortcutLine, "zelk_shortcut",
       "evt.mode.report", "string", "\"7\""},
      {"shortcut -7.9", Simulator::notifyDoc("set", "shortcut", "{}", "-7.9"), shortcutLine, "zelk_shortcut",
       "evt.mode.report", "string", "\"-7\""},
      {"shortcut -0.5", Simulator::notifyDoc("run", "shortcut", "{}", "-0.5"), shortcutLine, "zelk_shortcut",
       "evt.mode.report", "string", "\"0\""},
      {"shortcut above the 32-bit range", Simulator::notifyDoc("set", "shortcut", "{}", "1e12"), shortcutLine,
       "zelk_shortcut", "evt.mode.report", "string", "\"2147483647\""},
      {"shortcut below the 32-bit range", Simulator::notifyDoc("set", "shortcut", "{}", "-1e12"), shortcutLine,
       "zelk_shortcut", "evt.mode.report", "string", "\"-2147483648\""},
      {"shortcut id as text", Simulator::notifyDoc("set", "shortcut", "{}", "\"7\""), {}, nullptr, nullptr, nullptr, ""},
      {"shortcut without id", Simulator::notifyDoc("set", "shortcut", "{}"), {}, nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    transport_->clearPublished();
    adapter->zelkToTavoMsg(decode(c.doc));
    EXPECT_EQ(logs_.adapterLines(), c.lines);
    const auto pubs = transport_->published();
    if (c.serv == nullptr) {
      EXPECT_TRUE(pubs.empty()) << pubs.front().payload;
      continue;
    }
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0].topic, "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1");
    EXPECT_TRUE(busMessageIs(pubs[0].payload, c.type, c.serv, c.valT, c.val, ""));
  }
}

TEST_F(AdapterTest, EventsFromTheCoreServiceArePublishedInTheOrderSent) {
  started();
  const std::string room = R"({"id":9,"param":{"heating":{"desired":1,"target":2}},"client":{"name":"R"},"type":"t","outside":false})";
  sim_->push(Simulator::notifyDoc("edit", "room", room));
  sim_->push(Simulator::notifyDoc("set", "shortcut", "{}", "2"));
  sim_->push(Simulator::notifyDoc("delete", "room", room));  // dropped
  sim_->push(Simulator::notifyDoc("set", "house", R"({"mode":"away"})"));
  ASSERT_TRUE(transport_->waitForPublished(3));
  const auto pubs = transport_->published();
  ASSERT_EQ(pubs.size(), 3u);
  EXPECT_TRUE(busMessageIs(pubs[0].payload, "evt.room.list_report", "zelk_db", "object", "[" + room + "]", ""));
  EXPECT_TRUE(busMessageIs(pubs[1].payload, "evt.mode.report", "zelk_shortcut", "string", "\"2\"", ""));
  EXPECT_TRUE(busMessageIs(pubs[2].payload, "evt.mode.report", "zelk_mode", "string", "\"away\"", ""));
}

}  // namespace
}  // namespace zelk::adapter
