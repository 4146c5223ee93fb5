/*
 * Builds bus messages, writes them as JSON and reads them back from a payload. The value is a
 * variant: writing dispatches on the alternative it holds, while reading dispatches on the text of
 * "val_t", so the two must agree for a message to survive the trip. Reading does not stop at a bad
 * field; it fills in a zero value, goes on, and returns the message together with the last failure
 * that counts.
 */
#include "busclient/message.hpp"

#include <type_traits>

#include "common/json/lookup.hpp"
#include "common/json/writer.hpp"
#include "common/uuid.hpp"

namespace zelk::busclient {

namespace {

// Depends on the template argument, so the static_assert that uses it fires when its branch is
// instantiated, not whenever the file is compiled.
template <class> [[maybe_unused]] constexpr bool kAlwaysFalse = false;

// Overloads are chosen by exact type. A char pointer passed here would convert to bool ahead of
// std::string, so callers hand over the variant's own types.
void writeOne(json::Writer& w, const std::string& v) { w.string(v); }
void writeOne(json::Writer& w, std::int64_t v) { w.number(v); }
void writeOne(json::Writer& w, double v) { w.number(v); }
void writeOne(json::Writer& w, bool v) { w.boolean(v); }

void writeValue(json::Writer& w, const MessageValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<T, RawJson>) {
          // Empty raw text becomes null, since a key with nothing after it would break the
          // document. Other raw text goes in as it stands and must already be valid JSON.
          if (v.text().empty()) {
            w.null();
          } else {
            w.raw(v.text());
          }
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, double> || std::is_same_v<T, bool>) {
          // Strings have to be caught before the front() test below, because std::string has
          // front() as well and would be taken for a list.
          writeOne(w, v);
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          // std::vector<bool> stores packed bits, so its elements are copied into plain bools
          // rather than bound by reference.
          w.beginArray();
          for (bool b : v) w.boolean(b);
          w.endArray();
        } else if constexpr (requires { v.front(); }) {
          w.beginArray();
          for (const auto& e : v) writeOne(w, e);
          w.endArray();
        } else if constexpr (requires { v.begin()->second; }) {
          // std::map keeps its keys in ascending byte order, which is the order on the wire.
          w.beginObject();
          for (const auto& [k, e] : v) {
            w.key(k);
            writeOne(w, e);
          }
          w.endObject();
        } else {
          // A new alternative in the variant without a branch above stops the build here.
          static_assert(kAlwaysFalse<T>, "no JSON form for this value");
        }
      },
      value);
}

// Reading of one value by its kind: a string's text between its quotes, any other value's own text.
// Text the service acts on must be UTF-8: a value holding a byte that is not does not read.
struct ElementReader {
  // Must outlive the reader. Each read below sets its output even on failure, to an empty or zero
  // value, and checks no JSON kind: the number 7 in a "str_map" reads as the text 7.
  const json::TopLevel& doc;

  bool read(const json::RawValue& raw, std::string& out) const {
    auto s = doc.textOf(raw);
    out = s ? std::move(*s) : std::string();
    return s.has_value();
  }
  bool read(const json::RawValue& raw, std::int64_t& out) const {
    auto v = json::intOf(raw.content());
    out = v.value_or(0);
    return v.has_value();
  }
  bool read(const json::RawValue& raw, double& out) const {
    auto v = json::floatOf(raw.content());
    out = v.value_or(0.0);
    return v.has_value();
  }
  bool read(const json::RawValue& raw, bool& out) const {
    auto v = json::boolOf(raw.content());
    out = v.value_or(false);
    return v.has_value();
  }
};

// The error a failed element or member carries: what its kind cannot read.
Error elementError(const json::RawValue& raw, const char* what) {
  // At most 64 bytes of the offending value are quoted, so a large payload does not end up whole
  // in the error.
  return Error(std::string("Value is not ") + what + ": " + std::string(raw.text.substr(0, 64)));
}

template <class T>
const char* kindName() {
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  if constexpr (std::is_same_v<T, std::int64_t>) return "an integer";
  if constexpr (std::is_same_v<T, double>) return "a number";
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
}

}  // namespace

// The value is taken from Value alone; ValueObj, which parsing fills for kind "object", is not
// written.
Result<std::string> TavoMessage::SerializeToJson() const {
  json::Writer w(256 + Type.size() + Service.size() +
                 (std::holds_alternative<RawJson>(Value) ? std::get<RawJson>(Value).text().size() : 0));
  w.beginObject();
  w.key("type");
  w.string(Type);
  w.key("serv");
  w.string(Service);
  w.key("val_t");
  w.string(ValueType);
  w.key("val");
  writeValue(w, Value);
  w.key("tags");
  // Absent tags give null, present but empty ones give []. Properties below follow the same rule.
  if (Tags) {
    w.beginArray();
    for (const auto& t : *Tags) w.string(t);
    w.endArray();
  } else {
    w.null();
  }
  w.key("props");
  if (Properties) {
    w.beginObject();
    for (const auto& [k, v] : *Properties) {
      w.key(k);
      w.string(v);
    }
    w.endObject();
  } else {
    w.null();
  }
  w.key("ver");
  w.string(Version);
  w.key("corid");
  w.string(CorrelationID);
  w.key("ctime");
  w.string(clock::formatRfc3339Nano(CreationTime));
  w.key("uid");
  w.string(UID);
  w.endObject();
  // Checked once after all fields are written, so a single NaN inside a float map fails the whole
  // message instead of sending part of it.
  if (w.failed()) return fail("json: unsupported value: a number that is not finite has no JSON form");
  return w.take();
}

// Looks at the alternative held, not at ValueType. A "string" message whose value failed to parse
// holds an empty string and succeeds here, so the parse error has to be checked first.
Result<std::string> TavoMessage::GetStringValue() const {
  if (const auto* s = std::get_if<std::string>(&Value)) return *s;
  return fail("Value is not a string");
}

// valueType is not compared with the alternative in value; the caller keeps them matched, or the
// receiver reads the wrong kind.
TavoMessage NewMessage(std::string type, std::string service, std::string valueType, MessageValue value,
                       Props props, busclient::Tags tags, const TavoMessage* request) {
  TavoMessage m;
  m.Type = std::move(type);
  m.Service = std::move(service);
  m.ValueType = std::move(valueType);
  m.Value = std::move(value);
  m.Properties = std::move(props);
  m.Tags = std::move(tags);
  m.Version = "1";
  m.CreationTime = clock::now();
  m.UID = uuid::newV4();
  // The answer carries the request's UID, which lets the requester pair the two. With a null
  // request no correlation is set.
  if (request != nullptr) m.CorrelationID = request->UID;
  return m;
}

TavoMessage NewStringMessage(std::string type, std::string service, std::string value, Props props,
                             busclient::Tags tags, const TavoMessage* request) {
  return NewMessage(std::move(type), std::move(service), "string", MessageValue(std::move(value)), std::move(props),
                    std::move(tags), request);
}

// A value that is not finite is accepted here and fails later, in SerializeToJson.
TavoMessage NewFloatMessage(std::string type, std::string service, double value, Props props, busclient::Tags tags,
                            const TavoMessage* request) {
  return NewMessage(std::move(type), std::move(service), "float", MessageValue(value), std::move(props),
                    std::move(tags), request);
}

std::pair<TavoMessage, std::optional<Error>> NewMessageFromBytes(std::string_view payload) {
  TavoMessage m;
  // Gives a parsed message a property map even when "props" is missing, which the dereference near
  // the end relies on.
  m.Properties.emplace();
  std::optional<Error> failure;  // the last counted failure
  const json::TopLevel doc(payload);
  const ElementReader reader{doc};

  // A field that does not read keeps its initial value. With counts false, as for "uid" and
  // "corid", the failure is also not reported.
  auto readString = [&](std::string_view key, std::string& into, bool counts) {
    auto raw = doc.find(key);
    Result<std::string> s = raw ? doc.stringOf(*raw) : std::unexpected(raw.error());
    if (s) {
      into = std::move(*s);
    } else if (counts) {
      failure = s.error();
    }
  };
  readString("type", m.Type, true);
  readString("serv", m.Service, true);
  readString("val_t", m.ValueType, true);
  readString("uid", m.UID, false);
  readString("corid", m.CorrelationID, false);

  const auto val = doc.find("val");
  const std::string& kind = m.ValueType;

  // A single value of kind T: the JSON kind must match, then its text must read.
  auto readScalar = [&]<class T>(json::ValueKind want, T zero) {
    // The zero goes in first, so every early return leaves the alternative that matches the kind.
    // For "val_t" "int" and the quoted value "7", the kind is String, not Number: Value stays 0
    // and the error says it is not an integer.
    m.Value = zero;
    if (!val) {
      failure = val.error();
      return;
    }
    if (val->kind != want) {
      failure = elementError(*val, kindName<T>());
      return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      auto s = doc.stringOf(*val);
      if (s) {
        m.Value = std::move(*s);
      } else {
        failure = s.error();
      }
    } else {
      T out{};
      if (reader.read(*val, out)) {
        m.Value = out;
      } else {
        failure = elementError(*val, kindName<T>());
      }
    }
  };
  // Maps: a member that does not read is kept as zero and counts.
  auto readMap = [&]<class T>(std::type_identity<T>) {
    // A missing "val" or one that is not an object gives an empty map and no failure, unlike a
    // scalar. On a duplicate name the later member wins.
    std::map<std::string, T> out;
    if (val && val->kind == json::ValueKind::Object) {
      auto r = doc.members(*val, [&](std::string_view name, const json::RawValue& raw) {
        T v{};
        if (!reader.read(raw, v)) failure = elementError(raw, kindName<T>());
        out.insert_or_assign(std::string(name), std::move(v));
      });
      if (!r) failure = r.error();
    }
    m.Value = std::move(out);
  };
  // Lists: an element that does not read is kept as zero and does not count.
  auto readList = [&]<class T>(std::type_identity<T>) {
    std::vector<T> out;
    if (val && val->kind == json::ValueKind::Array) {
      auto r = doc.elements(*val, [&](const json::RawValue& raw) {
        T v{};
        // The result is ignored on purpose: v is zero after a failure, so positions hold and
        // [1,"x",3] as "int_array" becomes 1, 0, 3.
        reader.read(raw, v);
        out.push_back(std::move(v));
      });
      if (!r) failure = r.error();
    }
    m.Value = std::move(out);
  };

  // Kinds match exactly. One not listed here leaves Value as constructed and adds no failure.
  if (kind == "string") {
    readScalar(json::ValueKind::String, std::string());
  } else if (kind == "int") {
    readScalar(json::ValueKind::Number, std::int64_t{0});
  } else if (kind == "float") {
    readScalar(json::ValueKind::Number, 0.0);
  } else if (kind == "bool") {
    readScalar(json::ValueKind::Bool, false);
  } else if (kind == "object") {
    // The value's JSON text is kept unparsed whatever its kind, and Value is not set.
    if (val) {
      m.ValueObj.assign(val->text);
    } else {
      failure = val.error();
    }
  } else if (kind == "str_map") {
    readMap(std::type_identity<std::string>{});
  } else if (kind == "int_map") {
    readMap(std::type_identity<std::int64_t>{});
  } else if (kind == "float_map") {
    readMap(std::type_identity<double>{});
  } else if (kind == "bool_map") {
    readMap(std::type_identity<bool>{});
  } else if (kind == "str_array") {
    readList(std::type_identity<std::string>{});
  } else if (kind == "int_array") {
    readList(std::type_identity<std::int64_t>{});
  } else if (kind == "float_array") {
    readList(std::type_identity<double>{});
  } else if (kind == "bool_array") {
    readList(std::type_identity<bool>{});
  }

  // Properties are carried, not acted on: a byte there that is not UTF-8 becomes U+FFFD, as it
  // would be written anyway; an escape that names no character still counts.
  if (auto props = doc.find("props"); props && props->kind == json::ValueKind::Object) {
    // Passed for both the names and the texts, so the repair covers either side of a property.
    constexpr auto kRepair = json::InvalidUtf8::Replace;
    auto r = doc.members(
        *props,
        [&](std::string_view name, const json::RawValue& raw) {
          auto text = doc.textOf(raw, kRepair);
          if (!text) failure = text.error();
          // A property whose text fails stays present with an empty string, next to the recorded
          // failure.
          m.Properties->insert_or_assign(std::string(name), text ? std::move(*text) : std::string());
        },
        kRepair);
    if (!r) failure = r.error();
  }
  return {std::move(m), std::move(failure)};
}

}  // namespace zelk::busclient
