#include <string>

#include "checks.hpp"
#include "common/json/fields.hpp"
#include "hubclient/model/model.hpp"

namespace zelk::fuzz {

namespace {

std::string outcome(const Result<>& r) { return r ? std::string("ok") : "error: " + r.error().text; }

// Decodes input as T into a prefilled value (so what an error leaves in place shows too) with
// both readers; the outcome and the written form of the result must agree.
template <class T>
Fault sameOnBothReaders(std::string_view input, const T& start, const char* what) {
  T tape = start;
  const auto a = json::decodeInto(input, tape);
  T text = start;
  const Result<> b = json::decodeIntoText(input, text);
  if (outcome(a) != outcome(b)) return std::string(what) + ": outcomes differ: " + outcome(a) + " | text reader: " + outcome(b);
  // Writing tells apart what == does not (-0 and 0).
  const auto wa = json::encode(tape);
  const auto wb = json::encode(text);
  if (!(tape == text) || wa.value_or("?") != wb.value_or("?"))
    return std::string(what) + ": values differ: " + wa.value_or("?") + " | text reader: " + wb.value_or("?");
  return std::nullopt;
}

}  // namespace

Fault checkReaders(std::string_view input) {
  // A whole message, as the hub client reads it, against the text reader with the hub client's
  // options (the message object, which reads itself from its text, on the text reader too; the
  // parameters, decoded from a copy of their text, are a document of their own, checked below).
  {
    hubclient::ZelkoraMsg a;
    const auto ra = hubclient::decodeZelkoraMsg(input, a);
    hubclient::ZelkoraMsg b;
    const Result<> rb = json::decodeIntoText(input, b, json::DecodeOptions{.firstValueOnly = true});
    if (outcome(ra) != outcome(rb)) return "message: outcomes differ: " + outcome(ra) + " | text reader: " + outcome(rb);
    if (!(a == b)) return "message: values differ: " + json::encode(a).value_or("?") + " | text reader: " + json::encode(b).value_or("?");
  }
  // The records and the free-form values, read at the top level.
  hubclient::Device device;
  device.Client.Name = "before";
  device.ID = 7;
  device.Param = std::map<std::string, json::Any>{{"k", json::Any(1.0)}};
  if (auto f = sameOnBothReaders(input, device, "device")) return f;
  hubclient::Param param;
  param.Position = 3;
  param.Room = std::vector<hubclient::Room>{};
  if (auto f = sameOnBothReaders(input, param, "param")) return f;
  if (auto f = sameOnBothReaders(input, json::Any("before"), "any")) return f;
  if (auto f = sameOnBothReaders(input, hubclient::House{}, "house")) return f;
  return std::nullopt;
}

}  // namespace zelk::fuzz
