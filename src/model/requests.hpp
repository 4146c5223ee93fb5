// The service's own request record set, used by the mode request: it differs from the hub
// client's in its parameters (a "mode", components always written) and its house ("uptime").
#pragma once

#include <cstdint>
#include <string>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json/fields.hpp"

namespace zelk::model {

using json::Any;
using json::ListOf;

// The records below fill the parameter lists; the service never fills those lists.
struct Client {
  std::string Name;
  // Compares member by member in declaration order, as the defaulted operators below do. A new
  // member whose type cannot be compared with == would leave the operator deleted.
  bool operator==(const Client&) const = default;
};
struct Device {
  std::int32_t ID = 0;
  // The member shares its type's name, so the type is written with its namespace: a bare Client
  // would change its meaning inside the class, which C++ does not allow.
  model::Client Client;
  bool operator==(const Device&) const = default;
};
struct Room {
  std::int32_t ID = 0;
  model::Client Client;
  bool operator==(const Room&) const = default;
};
struct Area {
  std::int32_t ID = 0;
  std::string Name;
  std::string Type;
  bool operator==(const Area&) const = default;
};
struct Shortcut {
  std::int32_t ID = 0;
  model::Client Client;
  bool operator==(const Shortcut&) const = default;
};

// Param holds one by value and lists it without kOmitEmpty, unlike its device, room, area and
// shortcut lists, so a house has no "absent" state.
struct House {
  Any Learning;
  std::string Mode;
  Timestamp Time;
  std::int64_t Uptime = 0;
  bool operator==(const House&) const = default;
};

struct Param {
  std::string Mode;
  ListOf<std::string> Components;
  ListOf<model::Device> Device;
  ListOf<model::Room> Room;
  ListOf<model::Area> Area;
  model::House House;
  ListOf<model::Shortcut> Shortcut;
  bool operator==(const Param&) const = default;
};

struct DataRequest {
  Any Errors;
  std::string Cmd;
  Any Component;
  model::Param Param;
  // Listed without a flag, so an id of 0 is not dropped; Id below is the one field of this record
  // marked kOmitEmpty.
  std::int64_t RequestID = 0;
  bool Success = false;
  Any Id;
  bool operator==(const DataRequest&) const = default;
};

struct MsgRequest {
  std::string Type;
  std::string Src;
  std::string Dst;
  DataRequest Data;
  bool operator==(const MsgRequest&) const = default;
};

// The outermost level: it holds MsgRequest, which holds DataRequest, which holds Param. All are
// held by value, so a default-constructed request already has each level in place.
struct ZelkoraMsgRequest {
  std::string Ver;
  MsgRequest Msg;
  bool operator==(const ZelkoraMsgRequest&) const = default;
};

// The request as one document followed by a line feed.
Result<std::string> encodeRequest(const ZelkoraMsgRequest& request);

}  // namespace zelk::model

namespace zelk::json {

// A specialization must be declared before the first use that would instantiate jsonFields for the
// same type; next to the records, it is seen by whoever includes them.
template <>
constexpr auto jsonFields<model::Client>() {
  return std::tuple{field("name", &model::Client::Name)};
}
template <>
constexpr auto jsonFields<model::Device>() {
  // The string is the key in the JSON text and the pointer picks the member: renaming a member
  // leaves the messages alone, editing the string changes them.
  return std::tuple{field("id", &model::Device::ID), field("client", &model::Device::Client)};
}
template <>
constexpr auto jsonFields<model::Room>() {
  return std::tuple{field("id", &model::Room::ID), field("client", &model::Room::Client)};
}
template <>
constexpr auto jsonFields<model::Area>() {
  using T = model::Area;
  return std::tuple{field("id", &T::ID), field("name", &T::Name), field("type", &T::Type)};
}
template <>
constexpr auto jsonFields<model::Shortcut>() {
  return std::tuple{field("id", &model::Shortcut::ID), field("client", &model::Shortcut::Client)};
}
template <>
constexpr auto jsonFields<model::House>() {
  using T = model::House;
  return std::tuple{field("learning", &T::Learning), field("mode", &T::Mode), field("time", &T::Time),
                    field("uptime", &T::Uptime)};
}
template <>
constexpr auto jsonFields<model::Param>() {
  using T = model::Param;
  // An empty components list still goes out under its key, while the four lists marked kOmitEmpty
  // are left out when empty.
  return std::tuple{field("mode", &T::Mode),
                    field("components", &T::Components),
                    field("device", &T::Device, kOmitEmpty),
                    field("room", &T::Room, kOmitEmpty),
                    field("area", &T::Area, kOmitEmpty),
                    field("house", &T::House),
                    field("shortcut", &T::Shortcut, kOmitEmpty)};
}
template <>
constexpr auto jsonFields<model::DataRequest>() {
  using T = model::DataRequest;
  return std::tuple{field("errors", &T::Errors),    field("cmd", &T::Cmd),
                    field("component", &T::Component), field("param", &T::Param),
                    field("requestId", &T::RequestID), field("success", &T::Success),
                    field("id", &T::Id, kOmitEmpty)};
}
template <>
constexpr auto jsonFields<model::MsgRequest>() {
  using T = model::MsgRequest;
  return std::tuple{field("type", &T::Type), field("src", &T::Src), field("dst", &T::Dst), field("data", &T::Data)};
}
template <>
constexpr auto jsonFields<model::ZelkoraMsgRequest>() {
  using T = model::ZelkoraMsgRequest;
  return std::tuple{field("ver", &T::Ver), field("msg", &T::Msg)};
}

}  // namespace zelk::json
