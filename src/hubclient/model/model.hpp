// The core service's JSON vocabulary: the envelope and message records that incoming documents
// are decoded into, the site records (also written onto the bus unchanged), and the requests
// the hub client sends. Each record's JSON form is its field table below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json/fields.hpp"
#include "hubclient/enums.hpp"

namespace zelk::hubclient {

using json::Any;
using json::ListOf;
using json::MapOf;
using json::Raw;

// Where a device lives on the bus.
struct Tavo {
  std::string Adapter;
  std::string Address;
  std::string Group;
  bool operator==(const Tavo&) const = default;
};

// One bus service of a device.
struct Service {
  std::string Addr;
  bool Enabled = false;
  ListOf<std::string> Interfaces;
  MapOf<Any> Props;
  bool operator==(const Service&) const = default;
};

// Display name of a device, room or shortcut.
struct Client {
  std::string Name;
  bool operator==(const Client&) const = default;
};

struct Device {
  hubclient::Tavo Tavo;
  hubclient::Client Client;
  std::string Functionality;
  MapOf<hubclient::Service> Service;
  std::int32_t ID = 0;
  bool Lrn = false;
  std::string Model;
  MapOf<Any> Param;
  bool Problem = false;
  std::int32_t Room = 0;
  // Changed values delivered with a device notification.
  MapOf<Any> Changes;
  // Active alarms; the site-data cache carries them from one update to the next.
  ListOf<Alarm> Alarms;
  bool operator==(const Device&) const = default;
};

struct RoomHeating {
  double Desired = 0;
  double Target = 0;
  bool operator==(const RoomHeating&) const = default;
};

struct RoomParams {
  RoomHeating Heating;
  bool operator==(const RoomParams&) const = default;
};

struct Room {
  std::int32_t ID = 0;
  RoomParams Param;
  hubclient::Client Client;
  std::string Type;
  std::int32_t Area = 0;  // the area the room belongs to
  bool Outside = false;
  bool operator==(const Room&) const = default;
};

struct Area {
  std::int32_t ID = 0;
  std::string Name;
  std::string Type;
  bool operator==(const Area&) const = default;
};

struct Thing {
  std::int32_t ID = 0;
  std::string Address;
  std::string Name;
  ListOf<std::int32_t> Devices;  // device identifiers
  MapOf<std::string> Props;
  std::int32_t RoomID = 0;
  bool operator==(const Thing&) const = default;
};

struct Shortcut {
  std::int32_t ID = 0;
  hubclient::Client Client;  // the shortcut's name
  bool operator==(const Shortcut&) const = default;
};

struct House {
  Any Learning;
  std::string Mode;  // the current house mode
  Timestamp Time;
  bool operator==(const House&) const = default;
};

struct UserName {
  std::string Fullname;
  bool operator==(const UserName&) const = default;
};

struct UserInfo {
  std::string UID;
  UserName Name;
  bool operator==(const UserInfo&) const = default;
};

// Typed parameters of a message; filled by Msg::UnmarshalDataParam, also written in requests.
struct Param {
  std::int32_t Id = 0;
  ListOf<std::string> Components;
  ListOf<hubclient::Device> Device;
  ListOf<hubclient::Room> Room;
  hubclient::House House;
  ListOf<hubclient::Area> Area;
  ListOf<hubclient::Thing> Thing;
  ListOf<hubclient::Shortcut> Shortcut;
  bool Problem = false;
  std::string Previous;
  std::string Current;
  std::string Rn;
  std::string Autolock;
  std::string Power;
  std::int32_t Position = 0;
  std::string MoveState;
  std::int32_t DimValue = 0;
  bool operator==(const Param&) const = default;
};

// The data of a request: what the hub client sends, and how a "request" message's data reads
// a second time (Msg::Request).
struct DataRequest {
  Any Errors;
  std::string Cmd;
  Any Component;
  hubclient::Param Param;
  Any RequestID;
  bool Success = false;
  std::int32_t Id = 0;
  bool operator==(const DataRequest&) const = default;
};

struct Data {
  Any Errors;
  std::string Cmd;
  std::string Component;
  Raw ParamRaw;
  Raw ChangesRaw;
  hubclient::Param Param;  // never read from or written to JSON
  // Why "param" did not decode, for a message whose parameters are read whole (a response): such
  // a message still decodes, with empty parameters, but a site answer with it must not be
  // applied. Never read from or written to JSON.
  std::optional<Error> paramError;
  Any RequestID;           // text stays text, a number becomes a double
  bool Success = false;
  Any Id;
  bool operator==(const Data&) const = default;
};

struct Msg {
  std::string Type;
  std::string Src;
  std::string Dst;
  hubclient::Data Data;
  UserInfo User;
  DataRequest Request;  // for a "request" message: its data read as a request's data

  // Decodes the message object from its exact text: the plain fields first (a message object
  // that does not fit leaves the message as it was and is no error), then, for a "request",
  // the data again as a request's data, then the typed parameters (whose error is returned).
  Result<> UnmarshalJSON(json::RawInput raw);
  // Fills Data.Param from Data.ParamRaw (and a device's Changes from Data.ChangesRaw)
  // according to Type and Data.Component.
  Result<> UnmarshalDataParam();

  bool operator==(const Msg&) const = default;
};

// One document from the core service.
struct ZelkoraMsg {
  std::string Ver;
  hubclient::Msg Msg;
  bool operator==(const ZelkoraMsg&) const = default;
};

struct MsgRequest {
  std::string Type;
  std::string Src;
  std::string Dst;
  DataRequest Data;
  bool operator==(const MsgRequest&) const = default;
};

// A request to the core service (the hub client's record set).
struct ZelkoraMsgRequest {
  std::string Ver;
  MsgRequest Msg;
  bool operator==(const ZelkoraMsgRequest&) const = default;
};

// Decodes one websocket message into out (only its first JSON value is read). On an error of
// the typed parameters, Type, Src, Dst, Data.Cmd and Data.Component stay filled.
Result<> decodeZelkoraMsg(std::string_view text, ZelkoraMsg& out);

// The request as one document followed by a line feed.
Result<std::string> encodeRequest(const ZelkoraMsgRequest& request);

// A list of site records as written onto the bus: null when absent, [] when empty.
template <class T>
Result<std::string> encodeList(const ListOf<T>& list) {
  return json::encode(list);
}
template <class T>
Result<std::string> encodeList(const std::shared_ptr<const std::vector<T>>& list, std::size_t sizeHint = 0) {
  return json::encode(list, sizeHint);
}

}  // namespace zelk::hubclient

namespace zelk::json {

template <>
constexpr auto jsonFields<hubclient::Tavo>() {
  using T = hubclient::Tavo;
  return std::tuple{field("adapter", &T::Adapter), field("address", &T::Address), field("group", &T::Group)};
}
template <>
constexpr auto jsonFields<hubclient::Service>() {
  using T = hubclient::Service;
  return std::tuple{field("addr", &T::Addr, kOmitEmpty), field("enabled", &T::Enabled, kOmitEmpty),
                    field("intf", &T::Interfaces), field("props", &T::Props)};
}
template <>
constexpr auto jsonFields<hubclient::Client>() {
  return std::tuple{field("name", &hubclient::Client::Name)};
}
template <>
constexpr auto jsonFields<hubclient::Device>() {
  using T = hubclient::Device;
  return std::tuple{field("tavo", &T::Tavo),   field("client", &T::Client), field("functionality", &T::Functionality),
                    field("services", &T::Service), field("id", &T::ID), field("lrn", &T::Lrn),
                    field("model", &T::Model), field("param", &T::Param), field("problem", &T::Problem),
                    field("room", &T::Room),   field("Changes", &T::Changes), field("Alarms", &T::Alarms)};
}
template <>
constexpr auto jsonFields<hubclient::RoomHeating>() {
  using T = hubclient::RoomHeating;
  return std::tuple{field("desired", &T::Desired), field("target", &T::Target)};
}
template <>
constexpr auto jsonFields<hubclient::RoomParams>() {
  return std::tuple{field("heating", &hubclient::RoomParams::Heating)};
}
template <>
constexpr auto jsonFields<hubclient::Room>() {
  using T = hubclient::Room;
  return std::tuple{field("id", &T::ID),     field("param", &T::Param),           field("client", &T::Client),
                    field("type", &T::Type), field("area", &T::Area, kOmitEmpty), field("outside", &T::Outside)};
}
template <>
constexpr auto jsonFields<hubclient::Area>() {
  using T = hubclient::Area;
  return std::tuple{field("id", &T::ID), field("name", &T::Name), field("type", &T::Type)};
}
template <>
constexpr auto jsonFields<hubclient::Thing>() {
  using T = hubclient::Thing;
  return std::tuple{field("id", &T::ID),
                    field("addr", &T::Address),
                    field("name", &T::Name),
                    field("devices", &T::Devices, kOmitEmpty),
                    field("props", &T::Props, kOmitEmpty),
                    field("room", &T::RoomID)};
}
template <>
constexpr auto jsonFields<hubclient::Shortcut>() {
  using T = hubclient::Shortcut;
  return std::tuple{field("id", &T::ID), field("client", &T::Client)};
}
template <>
constexpr auto jsonFields<hubclient::House>() {
  using T = hubclient::House;
  return std::tuple{field("learning", &T::Learning), field("mode", &T::Mode), field("time", &T::Time)};
}
template <>
constexpr auto jsonFields<hubclient::UserName>() {
  return std::tuple{field("fullname", &hubclient::UserName::Fullname, kOmitEmpty)};
}
template <>
constexpr auto jsonFields<hubclient::UserInfo>() {
  using T = hubclient::UserInfo;
  return std::tuple{field("uuid", &T::UID, kOmitEmpty), field("name", &T::Name)};
}
template <>
constexpr auto jsonFields<hubclient::Param>() {
  using T = hubclient::Param;
  return std::tuple{field("id", &T::Id, kOmitEmpty),
                    field("components", &T::Components, kOmitEmpty),
                    field("device", &T::Device, kOmitEmpty),
                    field("room", &T::Room, kOmitEmpty),
                    field("house", &T::House),
                    field("area", &T::Area, kOmitEmpty),
                    field("thing", &T::Thing, kOmitEmpty),
                    field("shortcut", &T::Shortcut, kOmitEmpty),
                    field("problem", &T::Problem, kOmitEmpty),
                    field("prev", &T::Previous),
                    field("current", &T::Current),
                    field("rn", &T::Rn, kOmitEmpty),
                    field("autolock", &T::Autolock, kOmitEmpty),
                    field("power", &T::Power, kOmitEmpty),
                    field("position", &T::Position, kOmitEmpty),
                    field("moveState", &T::MoveState, kOmitEmpty),
                    field("dimValue", &T::DimValue, kOmitEmpty)};
}
template <>
constexpr auto jsonFields<hubclient::DataRequest>() {
  using T = hubclient::DataRequest;
  return std::tuple{field("errors", &T::Errors),         field("cmd", &T::Cmd),         field("component", &T::Component),
                    field("param", &T::Param),           field("requestId", &T::RequestID), field("success", &T::Success),
                    field("id", &T::Id, kOmitEmpty)};
}
template <>
constexpr auto jsonFields<hubclient::Data>() {
  using T = hubclient::Data;
  return std::tuple{field("errors", &T::Errors),       field("cmd", &T::Cmd),          field("component", &T::Component),
                    field("param", &T::ParamRaw),      field("changes", &T::ChangesRaw), field("requestId", &T::RequestID),
                    field("success", &T::Success),     field("id", &T::Id)};
}
// Used for writing only: a Msg reads itself (Msg::UnmarshalJSON).
template <>
constexpr auto jsonFields<hubclient::Msg>() {
  using T = hubclient::Msg;
  return std::tuple{field("type", &T::Type), field("src", &T::Src),   field("dst", &T::Dst),
                    field("data", &T::Data), field("user", &T::User), field("Request", &T::Request)};
}
template <>
constexpr auto jsonFields<hubclient::ZelkoraMsg>() {
  using T = hubclient::ZelkoraMsg;
  return std::tuple{field("ver", &T::Ver), field("msg", &T::Msg)};
}
template <>
constexpr auto jsonFields<hubclient::MsgRequest>() {
  using T = hubclient::MsgRequest;
  return std::tuple{field("type", &T::Type), field("src", &T::Src), field("dst", &T::Dst), field("data", &T::Data)};
}
template <>
constexpr auto jsonFields<hubclient::ZelkoraMsgRequest>() {
  using T = hubclient::ZelkoraMsgRequest;
  return std::tuple{field("ver", &T::Ver), field("msg", &T::Msg)};
}

}  // namespace zelk::json
