// The site-data cache: whole-list replacement, alarm carry-over, lookups, its own log lines,
// the bus JSON prepared with each update, and readers taking lists while the cache task applies
// updates.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fixtures/bridge_expect.hpp"
#include "fixtures/wait.hpp"
#include "hubclient/infrastructure/infrastructure.hpp"

namespace hc = zelk::hubclient;

namespace {

hc::Device device(std::int32_t id, hc::ListOf<hc::Alarm> alarms = std::nullopt, std::string model = "") {
  hc::Device d;
  d.ID = id;
  d.Alarms = std::move(alarms);
  d.Model = std::move(model);
  return d;
}

hc::ZelkoraMsg withDevices(std::vector<hc::Device> devices) {
  hc::ZelkoraMsg m;
  m.Msg.Data.Param.Device = std::move(devices);
  return m;
}

hc::ZelkoraMsg sized(std::size_t areas, std::size_t rooms, std::size_t devices, std::size_t things, std::size_t shortcuts) {
  hc::ZelkoraMsg m;
  auto& p = m.Msg.Data.Param;
  p.Area = std::vector<hc::Area>(areas);
  p.Room = std::vector<hc::Room>(rooms);
  p.Device = std::vector<hc::Device>(devices);
  p.Thing = std::vector<hc::Thing>(things);
  p.Shortcut = std::vector<hc::Shortcut>(shortcuts);
  return m;
}

// Each message must appear whole (ending the line or its quoted field), in this order.
void expectInOrder(const std::string& text, const std::vector<std::string>& messages) {
  std::size_t from = 0;
  for (const auto& m : messages) {
    std::size_t at = text.find(m, from);
    while (at != std::string::npos && at + m.size() < text.size() && text[at + m.size()] != '\n' &&
           text[at + m.size()] != '"')
      at = text.find(m, at + 1);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << m << "\nin:\n" << text;
    from = at + m.size();
  }
}

TEST(Infrastructure, EmptyBeforeTheFirstUpdate) {
  hc::Infrastructure infra;
  EXPECT_EQ(infra.GetDeviceById(5), hc::Device{});
  EXPECT_EQ(infra.GetRoomById(5), hc::Room{});
  EXPECT_EQ(infra.GetShortcutById(5), hc::Shortcut{});
  const auto data = infra.getData();
  EXPECT_FALSE(data.Room || data.Area || data.Device || data.Thing || data.Shortcut);
}

TEST(Infrastructure, UpdateLogsItsLinesInOrderOnItsOwnLogger) {
  hc::Infrastructure infra;
  // The service's log level does not apply to the cache's lines.
  auto& service = zelk::log::service();
  const auto level = service.level();
  service.set_level(zelk::log::Level::Error);
  ::testing::internal::CaptureStderr();
  infra.apply(sized(2, 3, 10, 4, 1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  service.set_level(level);
  expectInOrder(err, {"<InfraClient> Infrastructure updated...2", "<InfraClient> Things: 4", "<InfraClient> Devices: 10",
                      "<InfraClient> Areas: 2", "<InfraClient> Rooms: 3", "<InfraClient> Shortcuts: 1",
                      "<InfraClient> Infrastructure updated..."});
}

hc::ZelkoraMsg answerWithoutData() {
  hc::ZelkoraMsg m;
  m.Ver = "ygspyFyFdgu";
  m.Msg.Type = "response";
  return m;
}

TEST(Infrastructure, UpdateReplacesEveryListAndAnAnswerWithoutDataEmptiesThem) {
  hc::Infrastructure infra;
  ::testing::internal::CaptureStderr();
  infra.apply(sized(2, 3, 10, 4, 1));
  auto data = infra.getData();
  ASSERT_TRUE(data.Area && data.Room && data.Device && data.Thing && data.Shortcut);
  EXPECT_EQ(data.Device->size(), 10u);
  infra.apply(answerWithoutData());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The lists taken before stay as they were.
  EXPECT_EQ(data.Device->size(), 10u);
  data = infra.getData();
  EXPECT_FALSE(data.Room || data.Area || data.Device || data.Thing || data.Shortcut);
  EXPECT_EQ(hc::encodeList(infra.rooms()).value(), "null");
  expectInOrder(err, {"<InfraClient> Infrastructure updated...0", "<InfraClient> Things: 0", "<InfraClient> Devices: 0"});
  // An empty list stays an empty list.
  ::testing::internal::CaptureStderr();
  infra.apply(sized(0, 0, 0, 0, 0));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(hc::encodeList(infra.rooms()).value(), "[]");
}

// A failed refresh hands over the empty message: the site and its carried alarms are kept.
TEST(Infrastructure, EmptyMessageOfAFailedRequestKeepsTheCache) {
  hc::Infrastructure infra;
  ::testing::internal::CaptureStderr();
  auto first = sized(2, 3, 0, 4, 1);
  first.Msg.Data.Param.Device = std::vector<hc::Device>{device(7, std::vector<hc::Alarm>{"fire"})};
  infra.apply(first);
  const auto before = infra.getData();
  infra.apply(hc::ZelkoraMsg{});
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto after = infra.getData();
  EXPECT_EQ(after.Room, before.Room);
  EXPECT_EQ(after.Area, before.Area);
  EXPECT_EQ(after.Device, before.Device);
  EXPECT_EQ(after.Thing, before.Thing);
  EXPECT_EQ(after.Shortcut, before.Shortcut);
  EXPECT_NE(err.find("<InfraClient> No site data received, infrastructure kept"), std::string::npos) << err;
  // The next real answer still carries the alarms over.
  ::testing::internal::CaptureStderr();
  infra.apply(withDevices({device(7)}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(infra.GetDeviceById(7).Alarms, (hc::ListOf<hc::Alarm>{{"fire"}}));
}

// The sample site as the core service answers a site-data request.
hc::ZelkoraMsg sampleSite() {
  hc::ZelkoraMsg m;
  const auto r = hc::decodeZelkoraMsg(R"({"ver":"ygspyFyFdgu","msg":{"type":"response","src":"zelkora","dst":"t",)"
                                      R"("data":{"cmd":"get","component":null,"param":)" +
                                          std::string(zelk::testing::kSiteJson) + "}}}",
                                      m);
  EXPECT_TRUE(r) << r.error().text;
  return m;
}

// Every update writes the bus JSON of the area, room, device and thing lists once: the JSON must
// be the lists of that same update written as a list answer writes them (the alarms carried
// over included), null for a list the update lacks and [] for an empty one.
TEST(Infrastructure, EachUpdatePreparesTheBusJsonOfItsLists) {
  hc::ZelkoraMsg mixed = sized(0, 0, 0, 0, 1);
  mixed.Msg.Data.Param.Room.reset();
  mixed.Msg.Data.Param.Thing.reset();
  mixed.Msg.Data.Param.Device = std::vector<hc::Device>{device(7), device(8, std::vector<hc::Alarm>{"smoke"})};
  hc::ZelkoraMsg withAlarm = withDevices({device(7, std::vector<hc::Alarm>{"fire"})});
  const std::optional<std::string> any;  // only the equality with the list written per command is checked
  const struct {
    const char* name;
    std::optional<hc::ZelkoraMsg> update;  // none: the new cache
    std::optional<std::string> area, room, device, thing;
  } cases[] = {
      {"new cache", std::nullopt, "null", "null", "null", "null"},
      {"sample site", sampleSite(), std::string(zelk::testing::kAreasJson), zelk::testing::kRoomsJson,
       std::string(zelk::testing::kDevicesJson), std::string(zelk::testing::kThingsJson)},
      {"empty lists", sized(0, 0, 0, 0, 0), "[]", "[]", "[]", "[]"},
      {"answer without data", answerWithoutData(), "null", "null", "null", "null"},
      {"device with alarms", withAlarm, "null", "null", any, "null"},
      {"alarm carried, lists absent and empty", mixed, "[]", "null", any, "null"},
  };
  hc::Infrastructure infra;
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.update) infra.apply(*c.update);
    const auto snap = infra.getSnapshot();
    ASSERT_TRUE(snap && snap->areaJson && snap->roomJson && snap->deviceJson && snap->thingJson);
    const auto data = infra.getData();
    EXPECT_EQ(*snap->areaJson, hc::encodeList(data.Area).value());
    EXPECT_EQ(*snap->roomJson, hc::encodeList(data.Room).value());
    EXPECT_EQ(*snap->deviceJson, hc::encodeList(data.Device).value());
    EXPECT_EQ(*snap->thingJson, hc::encodeList(data.Thing).value());
    if (c.area) {
      EXPECT_EQ(*snap->areaJson, *c.area);
    }
    if (c.room) {
      EXPECT_EQ(*snap->roomJson, *c.room);
    }
    if (c.device) {
      EXPECT_EQ(*snap->deviceJson, *c.device);
    }
    if (c.thing) {
      EXPECT_EQ(*snap->thingJson, *c.thing);
    }
  }
  ::testing::internal::GetCapturedStderr();
  // Device 7 came without alarms in the last update: the JSON holds the alarm carried over.
  EXPECT_NE(infra.getSnapshot()->deviceJson->find(R"("Alarms":["fire"])"), std::string::npos)
      << *infra.getSnapshot()->deviceJson;
  // A failed request's empty message keeps the snapshot itself.
  const auto before = infra.getSnapshot();
  ::testing::internal::CaptureStderr();
  infra.apply(hc::ZelkoraMsg{});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(infra.getSnapshot(), before);
}

TEST(Infrastructure, AlarmsCarryOverByFirstMatchingId) {
  hc::Infrastructure infra;
  ::testing::internal::CaptureStderr();
  infra.apply(withDevices({device(7, std::vector<hc::Alarm>{"fire"}), device(9, std::vector<hc::Alarm>{}),
                           device(3, std::vector<hc::Alarm>{"first"}), device(3, std::vector<hc::Alarm>{"second"})}));
  infra.apply(withDevices({device(7), device(8, std::vector<hc::Alarm>{"smoke"}), device(9, std::vector<hc::Alarm>{"new"}),
                           device(3, std::nullopt, "m")}));
  EXPECT_EQ(infra.GetDeviceById(7).Alarms, (hc::ListOf<hc::Alarm>{{"fire"}}));
  EXPECT_EQ(infra.GetDeviceById(8).Alarms, (hc::ListOf<hc::Alarm>{{"smoke"}}));  // new device keeps its own
  EXPECT_EQ(infra.GetDeviceById(9).Alarms, (hc::ListOf<hc::Alarm>{std::vector<hc::Alarm>{}}));  // empty replaces too
  EXPECT_EQ(infra.GetDeviceById(3).Alarms, (hc::ListOf<hc::Alarm>{{"first"}}));
  EXPECT_EQ(infra.GetDeviceById(3).Model, "m");
  // Device 7 leaves and comes back: its old alarms are gone.
  infra.apply(withDevices({device(8)}));
  EXPECT_EQ(infra.GetDeviceById(8).Alarms, (hc::ListOf<hc::Alarm>{{"smoke"}}));
  infra.apply(withDevices({device(7)}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(infra.GetDeviceById(7).Alarms, std::nullopt);
}

TEST(Infrastructure, LookupsGiveTheFirstMatch) {
  hc::Infrastructure infra;
  hc::ZelkoraMsg m = withDevices({device(3, std::nullopt, "first"), device(3, std::nullopt, "second")});
  m.Msg.Data.Param.Room = std::vector<hc::Room>{hc::Room{.ID = 4, .Type = "a"}, hc::Room{.ID = 4, .Type = "b"}};
  m.Msg.Data.Param.Shortcut = std::vector<hc::Shortcut>{{7, {"Night"}}, {9, {"Away"}}};
  ::testing::internal::CaptureStderr();
  infra.apply(std::move(m));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(infra.GetDeviceById(3).Model, "first");
  EXPECT_EQ(infra.GetRoomById(4).Type, "a");
  EXPECT_EQ(infra.GetShortcutById(9), (hc::Shortcut{9, {"Away"}}));
  EXPECT_EQ(infra.GetShortcutById(8), hc::Shortcut{});
  EXPECT_EQ(infra.GetDeviceById(0), hc::Device{});
}

// Update k carries k+1 records in every list, each record marked with k: a snapshot whose
// lists disagree, or a list with mixed marks, was seen half-replaced.
hc::ZelkoraMsg generation(int k) {
  hc::ZelkoraMsg m;
  auto& p = m.Msg.Data.Param;
  const auto n = static_cast<std::size_t>(k % 7 + 1);
  p.Area = std::vector<hc::Area>(n, hc::Area{k, "", ""});
  p.Room = std::vector<hc::Room>(n, hc::Room{.ID = k});
  p.Device = std::vector<hc::Device>(n, device(k, std::vector<hc::Alarm>{std::to_string(k)}));
  p.Thing = std::vector<hc::Thing>(n, hc::Thing{.ID = k});
  p.Shortcut = std::vector<hc::Shortcut>(n, hc::Shortcut{k, {}});
  return m;
}

TEST(Infrastructure, ReadersSeeWholeListsWhileUpdatesAreApplied) {
  ::testing::internal::CaptureStderr();
  {
    hc::Infrastructure infra;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, seen{0};
    std::mutex m;
    std::condition_variable firstSeen;
    auto reader = [&] {
      while (!done.load()) {
        const auto data = infra.getData();
        if (!data.Room) continue;
        const int k = data.Room->front().ID;
        const auto n = static_cast<std::size_t>(k % 7 + 1);
        auto same = [&](const auto& list) {
          if (!list || list->size() != n) return false;
          for (const auto& r : *list)
            if (r.ID != k) return false;
          return true;
        };
        if (!same(data.Room) || !same(data.Area) || !same(data.Device) || !same(data.Thing) || !same(data.Shortcut)) ++bad;
        const auto d = infra.GetDeviceById(k);
        if (d.ID == k && d.Alarms->front() != std::to_string(d.ID) && d.ID != 0) ++bad;
        if (seen.fetch_add(1) == 0) {
          { std::lock_guard lk(m); }
          firstSeen.notify_all();
        }
      }
    };
    std::jthread r1(reader), r2(reader);
    const int updates = 300;
    for (int k = 1; k <= updates; ++k) infra.apply(generation(k));
    // On a loaded machine the readers may not have run yet: let them take a snapshot first.
    {
      std::unique_lock lk(m);
      EXPECT_TRUE(firstSeen.wait_for(lk, zelk::testing::kFailedWait, [&] { return seen.load() > 0; }));
    }
    done = true;
    r1.join();
    r2.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(infra.getData().Room->front().ID, updates);
    EXPECT_EQ(infra.finished(), static_cast<std::uint64_t>(updates));
  }
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
