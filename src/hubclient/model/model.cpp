#include "hubclient/model/model.hpp"

#include <cstdio>

namespace zelk::hubclient {

namespace {

// The message's fields as an ordinary record, so that its first reading does not come back
// into Msg::UnmarshalJSON.
struct msg {
  std::string Type;
  std::string Src;
  std::string Dst;
  hubclient::Data Data;
  UserInfo User;
  DataRequest Request;
};

// A notification's "param" holds one record: it replaces its target only when it decodes.
template <class T>
Result<> decodeSingle(const Raw& raw, ListOf<T>& target) {
  auto one = json::decode<T>(raw.text);
  if (!one) return std::unexpected(std::move(one.error()));
  target.emplace();
  target->push_back(std::move(*one));
  return {};
}

void printUnmarshalError(const Error& e) {
  std::string line = "Unmarshal Error  ";
  line += e.text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace
}  // namespace zelk::hubclient

template <>
constexpr auto zelk::json::jsonFields<zelk::hubclient::msg>() {
  using T = hubclient::msg;
  return std::tuple{field("type", &T::Type), field("src", &T::Src),   field("dst", &T::Dst),
                    field("data", &T::Data), field("user", &T::User), field("Request", &T::Request)};
}

namespace zelk::hubclient {

Result<> Msg::UnmarshalJSON(json::RawInput raw) {
  auto plain = json::decodeValue<msg>(raw);
  if (!plain) return {};  // a message object that does not fit leaves the message as it was
  Type = std::move(plain->Type);
  Src = std::move(plain->Src);
  Dst = std::move(plain->Dst);
  Data = std::move(plain->Data);
  User = std::move(plain->User);
  Request = std::move(plain->Request);
  if (Type == "request") {
    if (auto req = json::decodeValue<MsgRequest>(raw)) Request = std::move(req->Data);
  }
  return UnmarshalDataParam();
}

Result<> Msg::UnmarshalDataParam() {
  const Raw& raw = Data.ParamRaw;
  if (Type == "notify") {
    const std::string& c = Data.Component;
    if (c == "area") return decodeSingle(raw, Data.Param.Area);
    if (c == "room") return decodeSingle(raw, Data.Param.Room);
    if (c == "shortcut") return decodeSingle(raw, Data.Param.Shortcut);
    if (c == "device") {
      auto device = json::decode<Device>(raw.text);
      if (!device) return std::unexpected(std::move(device.error()));
      (void)json::decodeInto(Data.ChangesRaw.text, device->Changes);  // changes are optional
      Data.Param.Device.emplace();
      Data.Param.Device->push_back(std::move(*device));
      return {};
    }
    if (c == "house") {
      auto house = json::decode<House>(raw.text);
      if (!house) return std::unexpected(std::move(house.error()));
      Data.Param.House = std::move(*house);
      return {};
    }
    if (c == "hub") {
      auto param = json::decode<Param>(raw.text);
      if (!param) {
        printUnmarshalError(param.error());
        return std::unexpected(std::move(param.error()));
      }
      Data.Param = std::move(*param);
      return {};
    }
    return {};
  }
  auto param = json::decode<Param>(raw.text);
  Data.Param = param ? std::move(*param) : Param{};
  // An absent "param" is simply empty; one that is there and does not decode is remembered, so
  // that one bad record never passes for an empty site.
  if (!param && !raw.empty()) Data.paramError = std::move(param.error());
  return {};
}

Result<> decodeZelkoraMsg(std::string_view text, ZelkoraMsg& out) {
  return json::decodeInto(text, out, json::DecodeOptions{.firstValueOnly = true});
}

Result<std::string> encodeRequest(const ZelkoraMsgRequest& request) {
  auto text = json::encode(request);
  if (text) text->push_back('\n');
  return text;
}

}  // namespace zelk::hubclient
