// A site of realistic size for the hub-client benchmarks: 1,000 devices with services, 200
// rooms, 50 areas, 500 things, 50 shortcuts and the house (about 0.94 MB as JSON); larger sites
// have more devices.
#pragma once

#include <string>

#include "common/clock.hpp"
#include "common/json/fields.hpp"
#include "hubclient/model/model.hpp"

namespace zelk::bench {

namespace hc = zelk::hubclient;
using zelk::json::Any;

inline hc::Param siteParam(int devices = 1000) {
  hc::Param p;
  p.Device.emplace();
  for (int i = 0; i < devices; ++i) {
    hc::Device d;
    d.Tavo = {"zw", std::to_string(i), "ch_0"};
    d.Client.Name = "Device " + std::to_string(i);
    d.Functionality = i % 2 ? "lighting" : "climate";
    d.Service.emplace();
    for (const char* name : {"out_lvl_switch", "meter_elec", "battery"}) {
      hc::Service s;
      s.Addr = std::string("/rt:dev/rn:zw/ad:1/sv:") + name + "/ad:" + std::to_string(i) + "_0";
      s.Enabled = true;
      s.Interfaces = std::vector<std::string>{"cmd.lvl.set", "cmd.lvl.get_report", "evt.lvl.report"};
      s.Props = std::map<std::string, Any>{{"max_lvl", Any(99.0)}, {"sup_units", Any(Any::List{Any("W"), Any("kWh")})}};
      d.Service->emplace(name, std::move(s));
    }
    d.ID = i + 1;
    d.Model = "zw_398_3_1";
    d.Param = std::map<std::string, Any>{{"battery", Any(87.5)}, {"wakeup", Any(3600.0)}, {"secure", Any(true)}};
    d.Room = i % 200 + 1;
    p.Device->push_back(std::move(d));
  }
  p.Room.emplace();
  for (int i = 0; i < 200; ++i)
    p.Room->push_back(hc::Room{i + 1, {{21.5, 20}}, {"Room " + std::to_string(i)}, "bedroom", i % 50 + 1, i % 10 == 0});
  p.Area.emplace();
  for (int i = 0; i < 50; ++i) p.Area->push_back(hc::Area{i + 1, "Area " + std::to_string(i), "floor"});
  p.Thing.emplace();
  for (int i = 0; i < 500; ++i)
    p.Thing->push_back(hc::Thing{i + 1, "zw:" + std::to_string(i), "Thing " + std::to_string(i),
                                 std::vector<std::int32_t>{2 * i + 1, 2 * i + 2},
                                 std::map<std::string, std::string>{{"manufacturer", "acme"}, {"product", "p1"}}, i % 200 + 1});
  p.Shortcut.emplace();
  for (int i = 0; i < 50; ++i) p.Shortcut->push_back(hc::Shortcut{i + 1, {"Shortcut " + std::to_string(i)}});
  p.House.Mode = "home";
  p.House.Time = *zelk::clock::parseRfc3339("2024-05-06T07:08:09.123+02:00");
  return p;
}

// The site as the simulator reads it: one object keyed by component ("area", "room", "device",
// "thing", "house", "shortcut"; the parameter record's other keys are ignored).
inline std::string siteDocumentByComponent(int devices = 1000) { return zelk::json::encode(siteParam(devices)).value(); }

}  // namespace zelk::bench
