// The core service's documents: decoding with the typed parameters chosen by message type and
// component, and the exact written form of requests and site records.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures/huge_document.hpp"
#include "hubclient/model/model.hpp"
#include "model/requests.hpp"

namespace hc = zelk::hubclient;
using zelk::json::Any;

namespace {

struct DecodeCase {
  const char* name;
  const char* doc;
  bool ok;
  std::function<void(const hc::ZelkoraMsg&)> check;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesTheOutcome) {
  const auto& c = GetParam();
  hc::ZelkoraMsg m;
  ::testing::internal::CaptureStdout();
  auto r = hc::decodeZelkoraMsg(c.doc, m);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.has_value(), c.ok) << (r ? std::string("no error") : r.error().text);
  EXPECT_EQ(out, "") << "only the hub component prints";
  c.check(m);
}

const hc::Param kEmptyParam{};

INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    ::testing::Values(
        DecodeCase{"NotifyRoomHoldsTheOneRoom",
                   R"({"ver":"1","msg":{"type":"notify","src":"zelkora","dst":"-","data":{"cmd":"edit","component":"room",
                      "param":{"id":4,"client":{"name":"Kitchen"}}}}})",
                   true,
                   [](const hc::ZelkoraMsg& m) {
                     const auto& p = m.Msg.Data.Param;
                     ASSERT_TRUE(p.Room.has_value());
                     ASSERT_EQ(p.Room->size(), 1u);
                     EXPECT_EQ((*p.Room)[0].ID, 4);
                     EXPECT_EQ((*p.Room)[0].Client.Name, "Kitchen");
                     EXPECT_FALSE(p.Area || p.Device || p.Thing || p.Shortcut || p.Components);
                     EXPECT_EQ(m.Ver, "1");
                     EXPECT_EQ(m.Msg.Data.ParamRaw.text, R"({"id":4,"client":{"name":"Kitchen"}})");
                   }},
        DecodeCase{"NotifyRoomWithAListFailsButKeepsTheMessageFields",
                   R"({"msg":{"type":"notify","src":"zelkora","dst":"d","data":{"cmd":"edit","component":"room",
                      "param":[{"id":4}]}},"ver":"after"})",
                   false,
                   [](const hc::ZelkoraMsg& m) {
                     EXPECT_EQ(m.Msg.Type, "notify");
                     EXPECT_EQ(m.Msg.Src, "zelkora");
                     EXPECT_EQ(m.Msg.Dst, "d");
                     EXPECT_EQ(m.Msg.Data.Cmd, "edit");
                     EXPECT_EQ(m.Msg.Data.Component, "room");
                     EXPECT_EQ(m.Msg.Data.Param, kEmptyParam);
                     EXPECT_EQ(m.Ver, "") << "keys after msg are not read";
                   }},
        DecodeCase{"NotifyThingDecodesNothing",
                   R"({"msg":{"type":"notify","data":{"cmd":"edit","component":"thing","param":{"id":3}}}})", true,
                   [](const hc::ZelkoraMsg& m) { EXPECT_EQ(m.Msg.Data.Param, kEmptyParam); }},
        DecodeCase{"NotifyAreaWithNullParamHoldsOneEmptyArea",
                   R"({"msg":{"type":"notify","data":{"component":"area","param":null}}})", true,
                   [](const hc::ZelkoraMsg& m) {
                     ASSERT_TRUE(m.Msg.Data.Param.Area.has_value());
                     EXPECT_EQ(*m.Msg.Data.Param.Area, std::vector<hc::Area>{hc::Area{}});
                   }},
        DecodeCase{"NotifyAreaWithoutParamFails", R"({"msg":{"type":"notify","data":{"component":"area"}}})", false,
                   [](const hc::ZelkoraMsg& m) {
                     EXPECT_EQ(m.Msg.Data.Component, "area");
                     EXPECT_FALSE(m.Msg.Data.Param.Area.has_value());
                   }},
        DecodeCase{"NotifyDeviceTakesItsChanges",
                   R"({"msg":{"type":"notify","data":{"cmd":"edit","component":"device","param":{"id":12,"room":3},
                      "changes":{"level":5}}}})",
                   true,
                   [](const hc::ZelkoraMsg& m) {
                     const auto& d = m.Msg.Data.Param.Device;
                     ASSERT_TRUE(d && d->size() == 1);
                     EXPECT_EQ((*d)[0].ID, 12);
                     EXPECT_EQ((*d)[0].Room, 3);
                     ASSERT_TRUE((*d)[0].Changes.has_value());
                     EXPECT_EQ((*d)[0].Changes->at("level"), Any(5.0));
                   }},
        DecodeCase{"NotifyDeviceWithoutChanges",
                   R"({"msg":{"type":"notify","data":{"component":"device","param":{"id":12}}}})", true,
                   [](const hc::ZelkoraMsg& m) {
                     const auto& d = m.Msg.Data.Param.Device;
                     ASSERT_TRUE(d && d->size() == 1);
                     EXPECT_FALSE((*d)[0].Changes.has_value());
                   }},
        DecodeCase{"NotifyDeviceWithChangesOfTheWrongTypeKeepsTheDevice",
                   R"({"msg":{"type":"notify","data":{"component":"device","param":{"id":12},"changes":[1]}}})", true,
                   [](const hc::ZelkoraMsg& m) {
                     const auto& d = m.Msg.Data.Param.Device;
                     ASSERT_TRUE(d && d->size() == 1);
                     EXPECT_FALSE((*d)[0].Changes.has_value());
                   }},
        DecodeCase{"NotifyDeviceWithBadParamFails",
                   R"({"msg":{"type":"notify","data":{"component":"device","param":{"id":"12"},"changes":{"a":1}}}})",
                   false, [](const hc::ZelkoraMsg& m) { EXPECT_FALSE(m.Msg.Data.Param.Device.has_value()); }},
        DecodeCase{"NotifyShortcut", R"({"msg":{"type":"notify","data":{"component":"shortcut","param":{"id":7,"client":{"name":"Night"}}}}})",
                   true,
                   [](const hc::ZelkoraMsg& m) {
                     EXPECT_EQ(m.Msg.Data.Param.Shortcut, (hc::ListOf<hc::Shortcut>{{hc::Shortcut{7, {"Night"}}}}));
                   }},
        DecodeCase{"NotifyHouse",
                   R"({"msg":{"type":"notify","data":{"component":"house","param":{"mode":"away","learning":null,
                      "time":"2024-05-06T07:08:09.5+02:00"}}}})",
                   true,
                   [](const hc::ZelkoraMsg& m) {
                     EXPECT_EQ(m.Msg.Data.Param.House.Mode, "away");
                     EXPECT_EQ(zelk::clock::formatRfc3339Nano(m.Msg.Data.Param.House.Time), "2024-05-06T07:08:09.5+02:00");
                   }},
        DecodeCase{"NotifyHubReplacesTheWholeParam",
                   R"({"msg":{"type":"notify","data":{"component":"hub","param":{"rn":"x","area":[{"id":1}],"dimValue":40}}}})",
                   true,
                   [](const hc::ZelkoraMsg& m) {
                     EXPECT_EQ(m.Msg.Data.Param.Rn, "x");
                     EXPECT_EQ(m.Msg.Data.Param.DimValue, 40);
                     ASSERT_TRUE(m.Msg.Data.Param.Area.has_value());
                     EXPECT_EQ(m.Msg.Data.Param.Area->size(), 1u);
                   }},
        DecodeCase{"OtherComponentsAreCaseSensitive",
                   R"({"msg":{"type":"notify","data":{"component":"Room","param":[1]}}})", true,
                   [](const hc::ZelkoraMsg& m) { EXPECT_EQ(m.Msg.Data.Param, kEmptyParam); }},
        DecodeCase{"ResponseFillsEveryList",
                   R"({"ver":"v","msg":{"type":"response","src":"zelkora","dst":"mild-wren","data":{"cmd":"get",
                      "param":{"area":[{"id":1,"name":"A","type":"t"}],"room":[{"id":2},{"id":3}],"device":[{"id":4}],
                      "thing":[{"id":5,"devices":[4]}],"house":{"mode":"home"},"shortcut":[{"id":6}]},
                      "requestId":"42","success":true}}})",
                   true,
                   [](const hc::ZelkoraMsg& m) {
                     const auto& p = m.Msg.Data.Param;
                     ASSERT_TRUE(p.Area && p.Room && p.Device && p.Thing && p.Shortcut);
                     EXPECT_EQ(p.Area->size(), 1u);
                     EXPECT_EQ(p.Room->size(), 2u);
                     EXPECT_EQ(p.Device->size(), 1u);
                     EXPECT_EQ((*p.Thing)[0].Devices, (hc::ListOf<std::int32_t>{{4}}));
                     EXPECT_EQ(p.House.Mode, "home");
                     EXPECT_EQ((*p.Shortcut)[0].ID, 6);
                     EXPECT_EQ(m.Msg.Data.RequestID, Any("42"));
                     EXPECT_TRUE(m.Msg.Data.Success);
                   }},
        DecodeCase{"ResponseWithTextParamIsEmpty",
                   R"({"msg":{"type":"response","data":{"param":"text","requestId":345}}})", true,
                   [](const hc::ZelkoraMsg& m) {
                     EXPECT_EQ(m.Msg.Data.Param, kEmptyParam);
                     EXPECT_EQ(m.Msg.Data.RequestID, Any(345.0));
                   }},
        DecodeCase{"ResponseWithoutParamIsEmpty", R"({"msg":{"type":"response","data":{"cmd":"get"}}})", true,
                   [](const hc::ZelkoraMsg& m) { EXPECT_EQ(m.Msg.Data.Param, kEmptyParam); }},
        DecodeCase{"TypeOfTheWrongKindLeavesAnEmptyMessage",
                   R"({"msg":{"type":5,"src":"s","data":{"cmd":"edit"}},"ver":"still read"})", true,
                   [](const hc::ZelkoraMsg& m) {
                     EXPECT_EQ(m.Msg, hc::Msg{});
                     EXPECT_EQ(m.Ver, "still read");
                   }},
        DecodeCase{"ComponentAsNumberLeavesAnEmptyMessage",
                   R"({"ver":"v","msg":{"type":"notify","data":{"cmd":"edit","component":3,"param":{}}}})", true,
                   [](const hc::ZelkoraMsg& m) {
                     EXPECT_EQ(m.Msg, hc::Msg{});
                     EXPECT_EQ(m.Ver, "v");
                   }},
        DecodeCase{"NullMessageIsEmpty", R"({"ver":"v","msg":null})", true,
                   [](const hc::ZelkoraMsg& m) { EXPECT_EQ(m.Msg, hc::Msg{}); }},
        DecodeCase{"RequestIsReadASecondTimeAsARequest",
                   R"({"msg":{"type":"request","src":"app","data":{"cmd":"set","component":"shortcut","id":9,
                      "param":{"room":[{"id":2}]},"requestId":"7"}}})",
                   true,
                   [](const hc::ZelkoraMsg& m) {
                     EXPECT_EQ(m.Msg.Request.Id, 9);
                     EXPECT_EQ(m.Msg.Request.Cmd, "set");
                     EXPECT_EQ(m.Msg.Request.Component, Any("shortcut"));
                     ASSERT_TRUE(m.Msg.Request.Param.Room.has_value());
                     EXPECT_EQ((*m.Msg.Request.Param.Room)[0].ID, 2);
                     EXPECT_EQ(m.Msg.Data.Id, Any(9.0));
                     ASSERT_TRUE(m.Msg.Data.Param.Room.has_value());
                   }},
        DecodeCase{"RequestWithTextIdKeepsAnEmptyRequest",
                   R"({"msg":{"type":"request","data":{"cmd":"delete","component":"room","id":"12"}}})", true,
                   [](const hc::ZelkoraMsg& m) {
                     EXPECT_EQ(m.Msg.Request, hc::DataRequest{});
                     EXPECT_EQ(m.Msg.Data.Cmd, "delete");
                     EXPECT_EQ(m.Msg.Data.Id, Any("12"));
                   }},
        DecodeCase{"RequestWithFractionalIdKeepsAnEmptyRequest",
                   R"({"msg":{"type":"request","data":{"cmd":"edit","component":"device","id":12.9}}})", true,
                   [](const hc::ZelkoraMsg& m) {
                     EXPECT_EQ(m.Msg.Request, hc::DataRequest{});
                     EXPECT_EQ(m.Msg.Data.Id, Any(12.9));
                   }},
        DecodeCase{"RequestKeyOfTheMessageInAnyCase",
                   R"({"msg":{"type":"event","REQUEST":{"cmd":"c","id":3}}})", true,
                   [](const hc::ZelkoraMsg& m) {
                     EXPECT_EQ(m.Msg.Request.Cmd, "c");
                     EXPECT_EQ(m.Msg.Request.Id, 3);
                   }},
        DecodeCase{"UserInformation", R"({"msg":{"type":"x","user":{"uuid":"u-1","name":{"fullname":"Ann"}}}})", true,
                   [](const hc::ZelkoraMsg& m) {
                     EXPECT_EQ(m.Msg.User.UID, "u-1");
                     EXPECT_EQ(m.Msg.User.Name.Fullname, "Ann");
                   }},
        DecodeCase{"WhatFollowsTheFirstValueIsIgnored", R"({"ver":"v"}{"ver":"w"} garbage)", true,
                   [](const hc::ZelkoraMsg& m) { EXPECT_EQ(m.Ver, "v"); }},
        DecodeCase{"NotJsonFailsWithNothingFilled", R"({"msg":{"type":"notify","data":{"cmd":"edit","component":"room"}})",
                   false,
                   [](const hc::ZelkoraMsg& m) {
                     EXPECT_EQ(m.Msg.Data.Cmd, "");
                     EXPECT_EQ(m.Msg.Data.Component, "");
                   }},
        DecodeCase{"BrokenJsonAfterAFailingParamFailsWithNothingFilled",
                   R"({"msg":{"type":"notify","data":{"cmd":"edit","component":"room","param":[]}},"ver":})", false,
                   [](const hc::ZelkoraMsg& m) { EXPECT_EQ(m.Msg.Data.Cmd, ""); }},
        DecodeCase{"BrokenJsonInsideAnUnreadKeyFails",
                   R"({"msg":{"type":"response","data":{"cmd":"get","extra":{"a":[1,]}}}})", false,
                   [](const hc::ZelkoraMsg& m) { EXPECT_EQ(m.Msg.Type, ""); }},
        DecodeCase{"VersionOfTheWrongTypeFailsButTheMessageIsRead",
                   R"({"ver":1,"msg":{"type":"notify","data":{"cmd":"edit","component":"thing"}}})", false,
                   [](const hc::ZelkoraMsg& m) { EXPECT_EQ(m.Msg.Data.Cmd, "edit"); }},
        DecodeCase{"TopLevelArrayFails", R"([{"ver":"v"}])", false,
                   [](const hc::ZelkoraMsg& m) { EXPECT_EQ(m.Ver, ""); }},
        DecodeCase{"EmptyTextFails", "", false, [](const hc::ZelkoraMsg& m) { EXPECT_EQ(m, hc::ZelkoraMsg{}); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HubModel, HubWithoutParamPrintsUnmarshalErrorAndFails) {
  hc::ZelkoraMsg m;
  ::testing::internal::CaptureStdout();
  auto r = hc::decodeZelkoraMsg(R"({"msg":{"type":"notify","src":"s","data":{"cmd":"edit","component":"hub"}}})", m);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(out, "Unmarshal Error  " + r.error().text + "\n");
  EXPECT_EQ(m.Msg.Data.Component, "hub");
  EXPECT_EQ(m.Msg.Src, "s");
}

// A failing single record leaves the parameters exactly as they were.
TEST(HubModel, ParamStepFailureLeavesParamUnchanged) {
  for (const char* component : {"area", "room", "device", "shortcut", "house", "hub"}) {
    hc::Msg m;
    m.Type = "notify";
    m.Data.Component = component;
    m.Data.Param.Rn = "keep";
    m.Data.Param.Area = std::vector<hc::Area>{hc::Area{1, "a", "t"}};
    m.Data.Param.House.Mode = "home";
    // Fails for every one of them: "id" is no integer, "mode" no text.
    m.Data.ParamRaw.text = R"({"id":"1","mode":5,"rn":"new","area":[{"id":2}]})";
    const hc::Param before = m.Data.Param;
    ::testing::internal::CaptureStdout();
    auto r = m.UnmarshalDataParam();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.has_value()) << component;
    EXPECT_EQ(m.Data.Param, before) << component;
    EXPECT_EQ(out.empty(), std::string(component) != "hub") << component;
  }
  // Any other type clears the parameters when they do not decode.
  hc::Msg m;
  m.Type = "response";
  m.Data.Param.Rn = "old";
  m.Data.ParamRaw.text = "[1]";
  EXPECT_TRUE(m.UnmarshalDataParam().has_value());
  EXPECT_EQ(m.Data.Param, hc::Param{});
}

// A site answer whose one record does not fit still decodes (with empty parameters), but it
// carries where and why, so that it is never taken for an empty site.
TEST(HubModel, BadRecordInAnAnswerIsLocated) {
  struct Case {
    const char* param;
    const char* located;  // empty: the parameters decode
  } cases[] = {
      {R"({"device":[{"id":1,"room":2},{"id":2,"room":"3"}]})", "device[1].room: cannot decode string into int32"},
      {R"({"shortcut":[{"id":1.5}]})", "shortcut[0].id: cannot decode number 1.5 into int32"},
      {R"({"room":[{"id":1},{"id":2,"param":{"heating":{"target":"x"}}}]})",
       "room[1].param.heating.target: cannot decode string into float64"},
      {R"({"device":[{"id":4,"services":{"out":{"intf":[1]}}}]})",
       "device[0].services.intf[0]: cannot decode number into string"},
      {R"({"house":{"mode":5}})", "house.mode: cannot decode number into string"},
      {R"({"device":[{"id":1}],"room":null})", ""},
  };
  for (const auto& c : cases) {
    hc::ZelkoraMsg m;
    const std::string doc = std::string(R"({"msg":{"type":"response","data":{"cmd":"get","param":)") + c.param + "}}}";
    ASSERT_TRUE(hc::decodeZelkoraMsg(doc, m).has_value()) << c.param;
    if (*c.located == '\0') {
      EXPECT_FALSE(m.Msg.Data.paramError) << c.param;
      continue;
    }
    ASSERT_TRUE(m.Msg.Data.paramError) << c.param;
    EXPECT_EQ(m.Msg.Data.paramError->located, c.located);
    // The error text callers already know stays as it was: no list positions in it.
    EXPECT_EQ(m.Msg.Data.paramError->text.find('['), std::string::npos) << m.Msg.Data.paramError->text;
    EXPECT_EQ(m.Msg.Data.Param, hc::Param{}) << c.param;
  }
  // No "param" at all is no error: the answer simply has no data.
  hc::ZelkoraMsg m;
  ASSERT_TRUE(hc::decodeZelkoraMsg(R"({"msg":{"type":"response","data":{"cmd":"get"}}})", m).has_value());
  EXPECT_FALSE(m.Msg.Data.paramError);
}

TEST(HubModel, UnmarshalJsonOnItsOwnChecksTheText) {
  hc::Msg m;
  m.Src = "before";
  // Not JSON at all: the message does not fit, so it stays as it was.
  EXPECT_TRUE(m.UnmarshalJSON(R"({"type":"notify",)").has_value());
  EXPECT_EQ(m.Src, "before");
  EXPECT_TRUE(m.UnmarshalJSON(R"({"type":"response","src":"z","data":{"param":{"rn":"r"}}})").has_value());
  EXPECT_EQ(m.Src, "z");
  EXPECT_EQ(m.Data.Param.Rn, "r");
}

hc::ZelkoraMsgRequest getRequest() {
  hc::ZelkoraMsgRequest r;
  r.Ver = "ygspyFyFdgu";
  r.Msg.Type = "request";
  r.Msg.Src = "mild-wren";
  r.Msg.Dst = "zelkora";
  r.Msg.Data.Cmd = "get";
  r.Msg.Data.Param.Components = std::vector<std::string>{"area", "room", "device", "thing", "house", "shortcut"};
  r.Msg.Data.RequestID = Any("1234");
  return r;
}

constexpr const char* kEmptyHouse = R"({"learning":null,"mode":"","time":"0001-01-01T00:00:00Z"})";

// The three requests sent to the core service, each in its exact written form: the site data,
// a shortcut run (its number left out when it is 0) and a mode change (its "id" left out when
// it is null).
TEST(HubModel, RequestGoldens) {
  hc::ZelkoraMsgRequest shortcut;
  shortcut.Ver = "ygspyFyFdgu";
  shortcut.Msg.Type = "request";
  shortcut.Msg.Src = "dovetailer";
  shortcut.Msg.Dst = "zelkora";
  shortcut.Msg.Data.Cmd = "set";
  shortcut.Msg.Data.Component = Any("shortcut");
  shortcut.Msg.Data.RequestID = Any(417.0);
  auto shortcutRun = [&](std::int32_t id) {
    auto r = shortcut;
    r.Msg.Data.Id = id;
    return hc::encodeRequest(r);
  };
  zelk::model::ZelkoraMsgRequest mode;
  mode.Ver = "ygspyFyFdgu";
  mode.Msg.Type = "request";
  mode.Msg.Src = "dovetailer";
  mode.Msg.Dst = "zelkora";
  mode.Msg.Data.Cmd = "set";
  mode.Msg.Data.Component = Any("mode");
  mode.Msg.Data.RequestID = 417;
  auto modeChange = [&](Any id) {
    auto r = mode;
    r.Msg.Data.Id = std::move(id);
    return zelk::model::encodeRequest(r);
  };
  const std::string shortcutHead =
      R"({"ver":"ygspyFyFdgu","msg":{"type":"request","src":"dovetailer","dst":"zelkora","data":{"errors":null,)"
      R"("cmd":"set","component":"shortcut","param":{"house":)" +
      std::string(kEmptyHouse) + R"(,"prev":"","current":""},"requestId":417,"success":false)";
  const std::string modeHead =
      R"({"ver":"ygspyFyFdgu","msg":{"type":"request","src":"dovetailer","dst":"zelkora","data":{"errors":null,)"
      R"("cmd":"set","component":"mode","param":{"mode":"","components":null,"house":{"learning":null,"mode":"",)"
      R"("time":"0001-01-01T00:00:00Z","uptime":0}},"requestId":417,"success":false)";
  const struct {
    const char* name;
    zelk::Result<std::string> written;
    std::string want;
  } cases[] = {
      {"site data", hc::encodeRequest(getRequest()),
       std::string(R"({"ver":"ygspyFyFdgu","msg":{"type":"request","src":"mild-wren","dst":"zelkora","data":{)"
                   R"("errors":null,"cmd":"get","component":null,"param":{"components":["area","room","device",)"
                   R"("thing","house","shortcut"],"house":)") +
           kEmptyHouse + R"(,"prev":"","current":""},"requestId":"1234","success":false}}})" + "\n"},
      {"shortcut 12", shortcutRun(12), shortcutHead + R"(,"id":12}}})" + "\n"},
      {"shortcut 0", shortcutRun(0), shortcutHead + "}}}\n"},
      {"mode away", modeChange(Any("away")), modeHead + R"(,"id":"away"}}})" + "\n"},
      {"mode without a name", modeChange(Any()), modeHead + "}}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.written) << c.written.error().text;
    EXPECT_EQ(*c.written, c.want);
  }
}

TEST(HubModel, RequestsReadBackAsTheyWereWritten) {
  const auto text = hc::encodeRequest(getRequest()).value();
  hc::ZelkoraMsg m;
  ASSERT_TRUE(hc::decodeZelkoraMsg(text, m).has_value());
  EXPECT_EQ(m.Msg.Request.Param.Components, getRequest().Msg.Data.Param.Components);
  EXPECT_EQ(m.Msg.Data.RequestID, Any("1234"));
}

hc::Device sampleDevice() {
  hc::Device d;
  d.Tavo = {"zw", "12", "ch_0"};
  d.Client.Name = "Lamp <1> & co";
  d.Functionality = "lighting";
  hc::Service s;
  s.Addr = "/rt:dev/rn:zw/ad:1/sv:out_lvl_switch/ad:12_0";
  s.Enabled = true;
  s.Interfaces = std::vector<std::string>{"cmd.lvl.set", "evt.lvl.report"};
  s.Props = std::map<std::string, Any>{{"max_lvl", Any(99.0)}, {"min_lvl", Any(0.5)}};
  d.Service = std::map<std::string, hc::Service>{{"out_lvl_switch", s}, {"battery", hc::Service{}}};
  d.ID = 12;
  d.Model = "m1";
  d.Param = std::map<std::string, Any>{{"b", Any(true)}, {"a", Any("x")}};
  d.Room = 3;
  return d;
}

constexpr const char* kDeviceJson =
    R"({"tavo":{"adapter":"zw","address":"12","group":"ch_0"},"client":{"name":"Lamp \u003c1\u003e \u0026 co"},)"
    R"("functionality":"lighting","services":{"battery":{"intf":null,"props":null},"out_lvl_switch":{)"
    R"("addr":"/rt:dev/rn:zw/ad:1/sv:out_lvl_switch/ad:12_0","enabled":true,"intf":["cmd.lvl.set","evt.lvl.report"],)"
    R"("props":{"max_lvl":99,"min_lvl":0.5}}},"id":12,"lrn":false,"model":"m1","param":{"a":"x","b":true},)"
    R"("problem":false,"room":3,"Changes":null,"Alarms":null})";

TEST(HubModel, SiteRecordsGolden) {
  EXPECT_EQ(zelk::json::encode(sampleDevice()).value(), kDeviceJson);
  hc::Device withAlarms;
  withAlarms.Alarms = std::vector<hc::Alarm>{};
  withAlarms.Changes = std::map<std::string, Any>{{"level", Any(5.0)}};
  EXPECT_EQ(zelk::json::encode(withAlarms).value(),
            R"({"tavo":{"adapter":"","address":"","group":""},"client":{"name":""},"functionality":"","services":null,)"
            R"("id":0,"lrn":false,"model":"","param":null,"problem":false,"room":0,"Changes":{"level":5},"Alarms":[]})");

  hc::Room room{4, {{21.5, 0}}, {"Kitchen"}, "kitchen", 0, false};
  EXPECT_EQ(zelk::json::encode(room).value(),
            R"({"id":4,"param":{"heating":{"desired":21.5,"target":0}},"client":{"name":"Kitchen"},"type":"kitchen",)"
            R"("outside":false})");
  room.Area = 2;
  room.Outside = true;
  EXPECT_EQ(zelk::json::encode(room).value(),
            R"({"id":4,"param":{"heating":{"desired":21.5,"target":0}},"client":{"name":"Kitchen"},"type":"kitchen",)"
            R"("area":2,"outside":true})");

  EXPECT_EQ(zelk::json::encode(hc::Area{1, "Ground", "floor"}).value(), R"({"id":1,"name":"Ground","type":"floor"})");

  hc::Thing thing{5, "zw:12", "Door", std::vector<std::int32_t>{12, 13}, std::map<std::string, std::string>{{"k", "v"}}, 3};
  EXPECT_EQ(zelk::json::encode(thing).value(),
            R"({"id":5,"addr":"zw:12","name":"Door","devices":[12,13],"props":{"k":"v"},"room":3})");
  thing.Devices = std::vector<std::int32_t>{};
  thing.Props.reset();
  EXPECT_EQ(zelk::json::encode(thing).value(), R"({"id":5,"addr":"zw:12","name":"Door","room":3})");

  EXPECT_EQ(zelk::json::encode(hc::Shortcut{7, {"Night"}}).value(), R"({"id":7,"client":{"name":"Night"}})");
}

TEST(HubModel, ListsAreNullWhenAbsentAndEmptyWhenEmpty) {
  EXPECT_EQ(hc::encodeList(hc::ListOf<hc::Room>{}).value(), "null");
  EXPECT_EQ(hc::encodeList(hc::ListOf<hc::Room>{std::vector<hc::Room>{}}).value(), "[]");
  EXPECT_EQ(hc::encodeList(std::shared_ptr<const std::vector<hc::Area>>{}).value(), "null");
  auto areas = std::make_shared<const std::vector<hc::Area>>(std::vector<hc::Area>{{1, "A", "t"}, {2, "B", "u"}});
  EXPECT_EQ(hc::encodeList(areas).value(), R"([{"id":1,"name":"A","type":"t"},{"id":2,"name":"B","type":"u"}])");
  hc::ListOf<hc::Device> devices{std::vector<hc::Device>{sampleDevice()}};
  EXPECT_EQ(hc::encodeList(devices).value(), std::string("[") + kDeviceJson + "]");
}

TEST(HubModel, SiteRecordsReadBackFromTheirWrittenForm) {
  auto d = zelk::json::decode<hc::Device>(kDeviceJson);
  ASSERT_TRUE(d.has_value()) << d.error().text;
  EXPECT_EQ(*d, sampleDevice());
  // Keys matched without regard to case, as the core service may send "changes" and "alarms".
  d = zelk::json::decode<hc::Device>(R"({"ID":3,"changes":{"x":1},"alarms":["fire"]})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ID, 3);
  EXPECT_EQ(d->Alarms, (hc::ListOf<hc::Alarm>{{"fire"}}));
  EXPECT_EQ(d->Changes->at("x"), Any(1.0));
}

}  // namespace

namespace {

constexpr const char* kNotifyRoom =
    R"({"ver":"ygspyFyFdgu","msg":{"type":"notify","src":"zelkora","dst":"-","data":{"cmd":"edit","component":"room",)"
    R"("param":{"id":4,"param":{"heating":{"desired":21.5,"target":20}},"client":{"name":"K\u00fcche"},"type":"kitchen",)"
    R"("area":2,"outside":false},"requestId":null,"success":true,"id":4},"user":{"uuid":"u","name":{"fullname":"A"}}}})";

// Every cut of a valid document fails, and fails without filling anything.
TEST(HubModelBadInput, EveryTruncationFailsAndFillsNothing) {
  const std::string doc = kNotifyRoom;
  hc::ZelkoraMsg whole;
  ASSERT_TRUE(hc::decodeZelkoraMsg(doc, whole).has_value());
  ASSERT_EQ((*whole.Msg.Data.Param.Room)[0].Client.Name, "K\xC3\xBC"
                                                          "che");
  for (std::size_t len = 0; len < doc.size(); ++len) {
    hc::ZelkoraMsg m;
    auto r = hc::decodeZelkoraMsg(std::string_view(doc).substr(0, len), m);
    ASSERT_FALSE(r.has_value()) << len;
    ASSERT_EQ(m, hc::ZelkoraMsg{}) << len;
  }
}

// Changing any one byte gives an error that fills nothing beyond the plain fields, or a message
// that reads back from its own writing as the same message.
TEST(HubModelBadInput, EveryOneByteChangeFailsOrReadsBackFromItsWriting) {
  const std::string doc = kNotifyRoom;
  std::size_t decoded = 0, failed = 0;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    for (char c : {'\0', '"', '{', ']', '\\', ',', 'x', '9', '\xff'}) {
      std::string bad = doc;
      bad[i] = c;
      SCOPED_TRACE(bad);
      hc::ZelkoraMsg m;
      if (!hc::decodeZelkoraMsg(bad, m)) {
        ++failed;
        EXPECT_EQ(m.Msg.Data.Param, hc::Param{});
        continue;
      }
      ++decoded;
      const auto written = zelk::json::encode(m);
      ASSERT_TRUE(written) << written.error().text;
      hc::ZelkoraMsg again;
      ASSERT_TRUE(hc::decodeZelkoraMsg(*written, again)) << *written;
      EXPECT_EQ(again.Msg.Data.Param, m.Msg.Data.Param) << *written;
      EXPECT_EQ(zelk::json::encode(again).value_or(""), *written);
    }
  }
  // Both outcomes occur: some changes land in text or numbers, others break the document.
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(failed, 0u);
}

TEST(HubModelBadInput, DeepNestingIsAnError) {
  for (const char* where : {R"({"msg":{"type":"response","data":{"param":)", R"({"msg":{"type":"x","data":{"errors":)",
                            R"({"unknown":)"}) {
    std::string doc = where + std::string(100000, '[') + std::string(100000, ']') + "}}}";
    hc::ZelkoraMsg m;
    auto r = hc::decodeZelkoraMsg(doc, m);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find("nesting too deep"), std::string::npos) << r.error().text;
    EXPECT_EQ(m, hc::ZelkoraMsg{});
  }
}

TEST(HubModelBadInput, HugeDocumentDecodes) {
  std::string doc = R"({"msg":{"type":"response","data":{"cmd":"get","param":{"area":[)";
  const std::size_t target = zelk::testing::kHugeDocumentBytes;
  doc.reserve(target + 200);
  int id = 0;
  while (doc.size() < target) {
    doc += R"({"id":)" + std::to_string(++id) + R"(,"name":"an area with a longish name","type":"floor"},)";
  }
  doc += R"({"id":0}]}}},"ver":")" + std::string(1000, 'v') + "\"}";
  hc::ZelkoraMsg m;
  auto r = hc::decodeZelkoraMsg(doc, m);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_TRUE(m.Msg.Data.Param.Area.has_value());
  EXPECT_EQ(m.Msg.Data.Param.Area->size(), static_cast<std::size_t>(id) + 1);
  EXPECT_EQ(m.Ver.size(), 1000u);
}

TEST(HubModelBadInput, NumbersBeyondRange) {
  hc::ZelkoraMsg m;
  // A request identifier beyond the double range: the message object does not fit.
  ASSERT_TRUE(hc::decodeZelkoraMsg(R"({"ver":"v","msg":{"type":"response","data":{"requestId":1e400}}})", m).has_value());
  EXPECT_EQ(m.Msg, hc::Msg{});
  EXPECT_EQ(m.Ver, "v");
  // An integer field beyond 32 bits inside a response's parameters: the parameters are empty.
  m = {};
  ASSERT_TRUE(
      hc::decodeZelkoraMsg(R"({"msg":{"type":"response","data":{"param":{"room":[{"id":4294967296}],"rn":"x"}}}})", m)
          .has_value());
  EXPECT_EQ(m.Msg.Type, "response");
  EXPECT_EQ(m.Msg.Data.Param, hc::Param{});
  // ... and inside a notification's single record: the document fails.
  m = {};
  EXPECT_FALSE(hc::decodeZelkoraMsg(R"({"msg":{"type":"notify","data":{"component":"room","param":{"id":-2147483649}}}})", m)
                   .has_value());
  EXPECT_FALSE(m.Msg.Data.Param.Room.has_value());
}

TEST(HubModelBadInput, KeysInOddCaseAndDuplicateKeys) {
  hc::ZelkoraMsg m;
  ASSERT_TRUE(hc::decodeZelkoraMsg(
                  R"({"VER":"v","Msg":{"TYPE":"notify","Data":{"CMD":"edit","Component":"room","PARAM":{"ID":4}}}})", m)
                  .has_value());
  EXPECT_EQ(m.Ver, "v");
  ASSERT_TRUE(m.Msg.Data.Param.Room.has_value());
  EXPECT_EQ((*m.Msg.Data.Param.Room)[0].ID, 4);

  // The later "msg" replaces the whole message, its parameters included.
  m = {};
  ASSERT_TRUE(hc::decodeZelkoraMsg(R"({"msg":{"type":"notify","data":{"component":"room","param":{"id":4}}},)"
                                   R"("msg":{"type":"response","src":"second","data":{"param":{"rn":"r"}}}})",
                                   m)
                  .has_value());
  EXPECT_EQ(m.Msg.Src, "second");
  EXPECT_FALSE(m.Msg.Data.Param.Room.has_value());
  EXPECT_EQ(m.Msg.Data.Param.Rn, "r");
  // Within one object, the later key wins.
  m = {};
  ASSERT_TRUE(hc::decodeZelkoraMsg(R"({"msg":{"type":"notify","type":"response","data":{"cmd":"a","cmd":"b"}}})", m)
                  .has_value());
  EXPECT_EQ(m.Msg.Type, "response");
  EXPECT_EQ(m.Msg.Data.Cmd, "b");
}

}  // namespace
