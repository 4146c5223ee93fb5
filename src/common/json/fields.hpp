// Field tables: each record states its JSON form once, as
//
//   template <> constexpr auto json::jsonFields<Room>() {
//     return std::tuple{field("id", &Room::ID), field("area", &Room::Area, kOmitEmpty), ...};
//   }
//
// and the generic read() and write() below walk that table, so the rules of key matching, null
// and omit-when-empty live here and nowhere else.
//
// Reading: a key matches its field exactly, otherwise without regard to ASCII letter case;
// unknown keys are skipped; a later duplicate key wins. JSON null leaves strings, numbers,
// booleans, time stamps and records as they were and empties lists, maps and Any values.
// A value of the wrong JSON type is an error naming the field and the type found; the rest of
// the document is still read (so the caller sees every other field filled), and the first such
// error is the result. A type with `Result<> UnmarshalJSON(RawInput)` decodes itself from the
// exact text of its value; its error ends the decoding at once.
//
// Writing: keys in table order; kOmitEmpty leaves out empty text, 0, false, empty or absent
// lists and maps, and unset Any values, but never a record or a time stamp; absent lists and
// maps are written as null; map keys in byte order; time stamps as RFC 3339 with nanoseconds.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/flat_map.hpp>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json/any.hpp"
#include "common/json/dom_reader.hpp"
#include "common/json/number.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace zelk::json {

// The map of a record: its entries sorted by key in one array, so a map costs one allocation
// rather than one per entry (site data holds thousands of small maps). It can be made from an
// ordered std::map.
template <class V>
class FlatMap : public boost::container::flat_map<std::string, V, std::less<>> {
  using Base = boost::container::flat_map<std::string, V, std::less<>>;

 public:
  using Base::Base;
  FlatMap() = default;
  FlatMap(const std::map<std::string, V>& m) : Base(boost::container::ordered_unique_range, m.begin(), m.end()) {}
  bool operator==(const FlatMap& o) const { return static_cast<const Base&>(*this) == static_cast<const Base&>(o); }
};

// A list or a map whose absence (written null) differs from being empty (written [] or {}).
template <class T>
using ListOf = std::optional<std::vector<T>>;
template <class V>
using MapOf = std::optional<FlatMap<V>>;

enum class Flag : unsigned { None = 0, OmitEmpty = 1 };
inline constexpr Flag kOmitEmpty = Flag::OmitEmpty;

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  bool omitEmpty;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, Flag flag = Flag::None) {
  return Field<C, M>{key, member, flag == Flag::OmitEmpty};
}

// The table of a record type; specialise for each record (see above).
struct NoFields {};
template <class T>
constexpr auto jsonFields() {
  return NoFields{};
}

template <class T>
concept Record = !std::same_as<decltype(jsonFields<T>()), NoFields>;

// The exact text of a value handed to a type that decodes itself. `validated` tells that the
// text was already checked as part of its document; `at`, when set, is where the value sits in
// that document's simdjson tape (decodeValue reads it from there).
struct RawInput {
  std::string_view text;
  bool validated = false;
  DomCursor at;

  RawInput(std::string_view t, bool v = false) : text(t), validated(v) {}
  RawInput(std::string_view t, const DomCursor& c) : text(t), validated(true), at(c) {}
  RawInput(const std::string& t) : text(t) {}
  RawInput(const char* t) : text(t) {}
};

template <class T>
concept SelfDecoding = requires(T& t, RawInput in) {
  { t.UnmarshalJSON(in) } -> std::same_as<Result<>>;
};

namespace detail {
template <class T> struct IsVector : std::false_type {};
template <class E, class A> struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class V, class C, class A> struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V> struct IsMap<FlatMap<V>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsShared : std::false_type {};
template <class T> struct IsShared<std::shared_ptr<T>> : std::true_type {};

template <class T>
constexpr bool kIsListOrMap = IsVector<T>::value || IsMap<T>::value;

// std::optional of a list or a map: absent (null) is told apart from empty.
template <class T> struct IsNullableContainer : std::false_type {};
template <class T>
struct IsNullableContainer<std::optional<T>> : std::bool_constant<kIsListOrMap<T>> {};

template <class T>
inline constexpr auto kFieldsOf = jsonFields<T>();

template <class T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFieldsOf<T>)>>;

inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The field whose key matches key, or -1. Keys usually arrive in table order, so the field
// after the previous match (expected) is tried first.
template <class T>
int findField(std::string_view key, std::size_t expected = 0) {
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, kFieldsOf<T>);
  static_assert(
      [] {
        for (std::size_t i = 0; i < keys.size(); ++i)
          for (std::size_t j = i + 1; j < keys.size(); ++j)
            if (keys[i] == keys[j]) return false;
        return true;
      }(),
      "a field table names a key twice");
  if (expected < keys.size() && keys[expected] == key) return static_cast<int>(expected);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (equalFold(keys[i], key)) return static_cast<int>(i);
  return -1;
}

template <class T, class F>
void visitField(std::size_t i, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I == i ? (f(std::get<I>(kFieldsOf<T>)), true) : false) || ...);
  }(std::make_index_sequence<kFieldCount<T>>{});
}

template <class I>
void readInteger(DomReader& r, I& v, std::string_view typeName) {
  const Kind k = r.peek();
  if (k == Kind::Null) return r.null();
  if (k != Kind::Number) {
    if (k != Kind::Invalid) r.typeError(k, typeName);
    return;
  }
  r.integer(v, typeName);
}

// simdjson accepted the document, so every number on its tape is a finite double.
inline void readFloat(DomReader& r, double& v) {
  const Kind k = r.peek();
  if (k == Kind::Null) return r.null();
  if (k != Kind::Number) {
    if (k != Kind::Invalid) r.typeError(k, "float64");
    return;
  }
  v = r.float64();
}

inline void readFloat(Reader& r, double& v) {
  const Kind k = r.peek();
  if (k == Kind::Null) return r.null();
  if (k != Kind::Number) {
    if (k != Kind::Invalid) r.typeError(k, "float64");
    return;
  }
  const std::string_view lit = r.number();
  if (!r.live()) return;
  double d = 0;
  if (!parseDouble(lit, d)) return r.valueError("number", lit, "float64");
  v = d;
}

// The value's exact text for a type that decodes itself, and for Raw.
inline RawInput rawInput(Reader& r) { return RawInput(r.raw(), true); }
inline RawInput rawInput(DomReader& r) {
  const DomCursor at = r.cursor();
  const std::string_view text = r.raw();
  return RawInput(text, at);
}

inline void readRaw(Reader& r, Raw& v) {
  const std::string_view text = r.raw();
  if (r.live()) v.text.assign(text);
}
// The text is remembered while its document is read, so that decoding it again (a message's
// parameters) walks the tape already built.
inline void readRaw(DomReader& r, Raw& v) {
  const DomCursor at = r.cursor();
  const std::string_view text = r.raw();
  if (!r.live()) return;
  v.text.assign(text);
  rememberSpan(text, at);
}

template <class I>
void readInteger(Reader& r, I& v, std::string_view typeName) {
  const Kind k = r.peek();
  if (k == Kind::Null) return r.null();
  if (k != Kind::Number) {
    if (k != Kind::Invalid) r.typeError(k, typeName);
    return;
  }
  const std::string_view lit = r.number();
  if (!r.live()) return;
  I x{};
  if (parseInteger(lit, x) != IntegerParse::Ok) return r.valueError("number", lit, typeName);
  v = x;
}

// The map entry for key, reset to a new value (a later duplicate key replaces the earlier).
// Keys usually arrive in ascending order, so appending at the end is tried first.
template <class M>
typename M::mapped_type& freshSlot(M& m, std::string_view key) {
  if (m.empty() || std::string_view(m.rbegin()->first) < key)
    return m.emplace_hint(m.end(), std::string(key), typename M::mapped_type{})->second;
  auto [it, inserted] = m.try_emplace(std::string(key));
  if (!inserted) it->second = typename M::mapped_type{};
  return it->second;
}

// True when a key is written as it is between its quotes (see Writer::preparedKey).
constexpr bool plainKey(std::string_view k) {
  for (const char c : k)
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  return true;
}

// A plain key with its separator, `,"key":`, for Writer::preparedKey.
template <std::size_t Size>
struct PreparedKey {
  char text[Size] = {};
  std::string_view view() const { return {text, Size}; }
};
template <class T, std::size_t N>
inline constexpr auto kPreparedKey = [] {
  constexpr std::string_view k = std::get<N>(kFieldsOf<T>).key;
  PreparedKey<k.size() + 4> p;
  p.text[0] = ',';
  p.text[1] = '"';
  for (std::size_t i = 0; i < k.size(); ++i) p.text[i + 2] = k[i];
  p.text[k.size() + 2] = '"';
  p.text[k.size() + 3] = ':';
  return p;
}();

// True when kOmitEmpty leaves the value out.
template <class T>
bool omittable(const T& v) {
  if constexpr (std::same_as<T, std::string>) {
    return v.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (kIsListOrMap<T>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (IsNullableContainer<T>::value) {
      return !v || v->empty();
    } else {
      return !v;
    }
  } else if constexpr (IsShared<T>::value) {
    return !v || v->empty();
  } else if constexpr (std::same_as<T, Any>) {
    return v.isNull();
  } else if constexpr (std::same_as<T, Raw>) {
    return v.empty();
  } else {
    return false;  // records and time stamps are never left out
  }
}
}  // namespace detail

// R is Reader, or DomReader for a document simdjson has accepted (see decodeInto).
template <class R, class T>
void read(R& r, T& v);

template <class T>
void write(Writer& w, const T& v);

template <class R, class T>
void read(R& r, T& v) {
  using namespace detail;
  if constexpr (SelfDecoding<T>) {
    const RawInput in = rawInput(r);
    if (!r.live()) return;
    if (auto res = v.UnmarshalJSON(in); !res) r.stop(std::move(res.error()));
  } else if constexpr (std::same_as<T, std::string>) {
    const Kind k = r.peek();
    if (k == Kind::String) return r.string(v);
    if (k == Kind::Null) return r.null();
    if (k != Kind::Invalid) r.typeError(k, "string");
  } else if constexpr (std::same_as<T, bool>) {
    const Kind k = r.peek();
    if (k == Kind::Bool) {
      v = r.boolean();
      return;
    }
    if (k == Kind::Null) return r.null();
    if (k != Kind::Invalid) r.typeError(k, "bool");
  } else if constexpr (std::same_as<T, std::int32_t>) {
    readInteger(r, v, "int32");
  } else if constexpr (std::same_as<T, std::int64_t>) {
    readInteger(r, v, "int64");
  } else if constexpr (std::same_as<T, double>) {
    readFloat(r, v);
  } else if constexpr (std::same_as<T, Any>) {
    readValue(r, v);
  } else if constexpr (std::same_as<T, Raw>) {
    readRaw(r, v);
  } else if constexpr (std::same_as<T, Timestamp>) {
    const Kind k = r.peek();
    if (k == Kind::Null) return r.null();
    if (k != Kind::String) {
      if (k != Kind::Invalid) r.typeError(k, "time");
      return;
    }
    std::string s;
    r.string(s);
    if (!r.live()) return;
    if (auto t = clock::parseRfc3339(s)) {
      v = *t;
    } else {
      r.valueError("time text", "\"" + s + "\"", "time");
    }
  } else if constexpr (IsVector<T>::value) {
    const Kind k = r.peek();
    if (k == Kind::Null) {
      r.null();
      v.clear();
      return;
    }
    if (k != Kind::Array) {
      if (k != Kind::Invalid) r.typeError(k, "array");
      return;
    }
    v.clear();
    if constexpr (std::same_as<R, DomReader>) v.reserve(r.elementCount());
    r.beginArray();
    while (r.nextElement()) {
      if (v.empty()) v.reserve(4);  // short lists are the rule: spare the first regrowths
      v.emplace_back();
      r.pushIndex(v.size() - 1);
      read(r, v.back());
      r.popKey();
    }
  } else if constexpr (IsMap<T>::value) {
    const Kind k = r.peek();
    if (k == Kind::Null) {
      r.null();
      v.clear();
      return;
    }
    if (k != Kind::Object) {
      if (k != Kind::Invalid) r.typeError(k, "object");
      return;
    }
    r.beginObject();
    std::string_view key;
    while (r.nextKey(key)) {
      read(r, freshSlot(v, key));
    }
  } else if constexpr (IsNullableContainer<T>::value) {
    const Kind k = r.peek();
    if (k == Kind::Null) {
      r.null();
      v.reset();
      return;
    }
    constexpr bool list = IsVector<typename T::value_type>::value;
    if (k != (list ? Kind::Array : Kind::Object)) {
      if (k != Kind::Invalid) r.typeError(k, list ? "array" : "object");
      return;
    }
    if (!v) v.emplace();
    read(r, *v);
  } else if constexpr (Record<T>) {
    const Kind k = r.peek();
    if (k == Kind::Null) return r.null();
    if (k != Kind::Object) {
      if (k != Kind::Invalid) r.typeError(k, "object");
      return;
    }
    r.beginObject();
    std::string_view key;
    std::size_t expected = 0;
    while (r.nextKey(key)) {
      const int i = findField<T>(key, expected);
      if (i < 0) {
        r.skip();
        continue;
      }
      expected = static_cast<std::size_t>(i) + 1;
      visitField<T>(static_cast<std::size_t>(i), [&](const auto& f) {
        r.pushKey(f.key);
        read(r, v.*(f.member));
        r.popKey();
      });
    }
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this type");
  }
}

template <class T>
void write(Writer& w, const T& v) {
  using namespace detail;
  if constexpr (std::same_as<T, std::string>) {
    w.string(v);
  } else if constexpr (std::same_as<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.number(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.number(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::same_as<T, Any>) {
    writeValue(w, v);
  } else if constexpr (std::same_as<T, Raw>) {
    if (v.empty()) {
      w.null();
    } else {
      w.raw(v.text);
    }
  } else if constexpr (std::same_as<T, Timestamp>) {
    w.string(clock::formatRfc3339Nano(v));
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) write(w, e);
    w.endArray();
  } else if constexpr (IsMap<T>::value) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.endObject();
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    if (v) {
      write(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (Record<T>) {
    w.beginObject();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
        constexpr const auto& fd = std::get<N>(kFieldsOf<T>);
        const auto& m = v.*(fd.member);
        if (fd.omitEmpty && omittable(m)) return;
        if constexpr (plainKey(fd.key)) {
          w.preparedKey(kPreparedKey<T, N>.view());
        } else {
          w.key(fd.key);
        }
        write(w, m);
      };
      (one(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<kFieldCount<T>>{});
    w.endObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing for this type");
  }
}

namespace detail {
// Reads v from the value at `at` with DomReader.
template <class T>
Reader::Outcome readDom(const DomCursor& at, T& v) {
  DomReader r(at);
  read(r, v);
  return r.finish();
}

// Reads v from text on simdjson's tape when simdjson accepts the whole text (a value of a
// document being read is found again rather than parsed a second time); false when it does
// not, and Reader must read the text.
template <class T>
bool readDom(std::string_view text, T& v, Reader::Outcome& outcome) {
  DomCursor at;
  if (findSpan(text, at)) {
    outcome = readDom(at, v);
    return true;
  }
  const DomDocument doc(text);
  if (!doc.ok()) return false;
  outcome = readDom(doc.root(), v);
  return true;
}

template <class T>
Reader::Outcome readText(std::string_view text, T& v, DecodeOptions opts) {
  Reader r(text, opts);
  read(r, v);
  return r.finish();
}
}  // namespace detail

// The two readers under decodeInto, each by itself (the differential checks compare them).
//
// On simdjson's tape: the outcome when simdjson accepts the text (the tape then decides it, errors
// included), or nothing, out untouched, when it refuses the text and the text reader must read it.
template <class T>
std::optional<Result<>> decodeIntoOnTape(std::string_view text, T& out) {
  Reader::Outcome outcome{Result<>{}, false};
  T tmp = out;
  if (!detail::readDom(text, tmp, outcome)) return std::nullopt;
  if (outcome.committable) out = std::move(tmp);
  return std::move(outcome.result);
}

// On the text reader: the text, and the values self-decoding types are handed from it (see
// decodeValue), are read by Reader.
template <class T>
Result<> decodeIntoText(std::string_view text, T& out, DecodeOptions opts = {}) {
  T tmp = out;
  Reader::Outcome outcome = detail::readText(text, tmp, opts);
  if (outcome.committable) out = std::move(tmp);
  return std::move(outcome.result);
}

// Decodes text into out. On a syntax error anywhere in the document out is left as it was;
// on a type error every other field is still filled and the first error returned; on an
// error of a self-decoding type, what was read before it stays filled.
//
// simdjson reads the text first and decides every document it accepts (a syntax error then
// commits nothing by construction); what it refuses (syntax errors, integers beyond 64 bits,
// numbers beyond the double range, lone surrogate escapes, invalid UTF-8, text after the value,
// nesting deeper than 512) is read by Reader, with the same rules and error texts.
template <class T>
Result<> decodeInto(std::string_view text, T& out, DecodeOptions opts = {}) {
  if (auto onTape = decodeIntoOnTape(text, out)) return std::move(*onTape);
  return decodeIntoText(text, out, opts);
}

// Decodes text into a new value; any error gives no value.
template <class T>
Result<T> decode(std::string_view text, DecodeOptions opts = {}) {
  Reader::Outcome outcome{Result<>{}, false};
  {
    T v{};
    if (detail::readDom(text, v, outcome)) {
      if (!outcome.result) return std::unexpected(std::move(outcome.result.error()));
      return v;
    }
  }
  T v{};
  outcome = detail::readText(text, v, opts);
  if (!outcome.result) return std::unexpected(std::move(outcome.result.error()));
  return v;
}

// Decodes the value a self-decoding type was handed, with the reader that handed it: from its
// document's tape when it has one, by Reader when Reader read the document (text handed in by
// other callers is a document of its own).
template <class T>
Result<T> decodeValue(const RawInput& in) {
  T v{};
  if (in.at.doc) {
    Reader::Outcome outcome = detail::readDom(in.at, v);
    if (!outcome.result) return std::unexpected(std::move(outcome.result.error()));
    return v;
  }
  if (!in.validated) return decode<T>(in.text);
  Reader::Outcome outcome = detail::readText(in.text, v, DecodeOptions{.validated = true});
  if (!outcome.result) return std::unexpected(std::move(outcome.result.error()));
  return v;
}

// The JSON text of v; fails only for a float that is not finite. sizeHint, when known (the
// size of an earlier text of the same kind), is reserved up front.
template <class T>
Result<std::string> encode(const T& v, std::size_t sizeHint = 0) {
  Writer w(sizeHint);
  write(w, v);
  if (w.failed()) return fail("json: unsupported value: a float that is not finite");
  return w.take();
}

}  // namespace zelk::json
