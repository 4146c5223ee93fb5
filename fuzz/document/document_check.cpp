#include <string>

#include "checks.hpp"
#include "common/json/fields.hpp"
#include "hubclient/model/model.hpp"

namespace zelk::fuzz {

namespace {

// A record read from outside is written, read and written again: both writings must succeed
// (every number read is finite) and agree.
template <class T>
Fault stableWriting(const T& value, const char* what) {
  auto first = json::encode(value);
  if (!first) return std::string(what) + ": cannot be written: " + first.error().text;
  auto back = json::decode<T>(*first);
  if (!back) return std::string(what) + ": written form does not read back: " + back.error().text + " in " + *first;
  auto second = json::encode(*back);
  if (!second) return std::string(what) + ": second writing failed: " + second.error().text;
  if (*second != *first) return std::string(what) + ": writing changed on a round trip: " + *first + " -> " + *second;
  return std::nullopt;
}

template <class T>
Fault listWriting(const json::ListOf<T>& list, const char* what) {
  auto text = hubclient::encodeList(list);
  if (!text) return std::string(what) + ": list cannot be written: " + text.error().text;
  return stableWriting(list, what);
}

}  // namespace

Fault checkDocument(std::string_view input) {
  hubclient::ZelkoraMsg m;
  const auto decoded = hubclient::decodeZelkoraMsg(input, m);

  const hubclient::Param& p = m.Msg.Data.Param;
  if (decoded && m.Msg.Type == "notify") {
    const auto& c = m.Msg.Data.Component;
    auto one = [](const auto& list) { return list && list->size() == 1; };
    if ((c == "area" && !one(p.Area)) || (c == "room" && !one(p.Room)) || (c == "device" && !one(p.Device)) ||
        (c == "shortcut" && !one(p.Shortcut)))
      return "a notification for " + c + " does not hold exactly one record";
  }

  // Site records are written onto the bus as they were read.
  if (auto f = listWriting(p.Area, "areas")) return f;
  if (auto f = listWriting(p.Room, "rooms")) return f;
  if (auto f = listWriting(p.Device, "devices")) return f;
  if (auto f = listWriting(p.Thing, "things")) return f;
  if (auto f = listWriting(p.Shortcut, "shortcuts")) return f;
  if (auto f = stableWriting(p.House, "house")) return f;
  if (auto f = stableWriting(p, "param")) return f;
  if (auto f = stableWriting(m.Msg.Request, "request data")) return f;
  hubclient::ZelkoraMsgRequest request;
  request.Ver = m.Ver;
  request.Msg.Type = m.Msg.Type;
  request.Msg.Data = m.Msg.Request;
  if (auto r = hubclient::encodeRequest(request); !r) return "request cannot be written: " + r.error().text;

  // The whole document, written as the message holds it, reads back to the same writing.
  auto first = json::encode(m);
  if (!first) return "document cannot be written: " + first.error().text;
  if (!decoded) return std::nullopt;
  hubclient::ZelkoraMsg again;
  if (auto r = hubclient::decodeZelkoraMsg(*first, again); !r)
    return "written document does not read back: " + r.error().text + " in " + *first;
  // A request's data is read a second time from the data's written form, where a null or absent
  // component has become empty text; that second reading is checked on its own above.
  if (m.Msg.Type == "request") again.Msg.Request = m.Msg.Request;
  auto second = json::encode(again);
  if (!second) return "second writing of the document failed: " + second.error().text;
  if (*second != *first) return "document writing changed on a round trip: " + *first + " -> " + *second;
  if (again.Msg.Data.Param != m.Msg.Data.Param) return "typed parameters changed on a round trip: " + *first;
  return std::nullopt;
}

}  // namespace zelk::fuzz
