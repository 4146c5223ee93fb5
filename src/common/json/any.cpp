/*
 * Fills an Any from either reader and writes one back, recursing through lists and maps. The kind
 * found in the input picks the alternative, so no kind is a type error here. One template serves
 * both readers, which differ in how a number is obtained and whether a list's length is known
 * beforehand.
 */
#include "common/json/any.hpp"

#include <type_traits>

#include "common/json/dom_reader.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace zelk::json {

namespace {

template <class R>
void readAny(R& r, Any& v) {
  switch (r.peek()) {
    case Kind::Invalid: return;
    case Kind::Null:
      r.null();
      v.reset();
      return;
    case Kind::Bool: v.variant().template emplace<bool>(r.boolean()); return;
    case Kind::Number: {
      if constexpr (std::is_same_v<R, DomReader>) {
        v.variant().template emplace<double>(r.float64());
      } else {
        const std::string_view lit = r.number();
        if (!r.live()) return;
        double d = 0;
        // When the literal does not convert, the error is recorded and v keeps what it held.
        if (!parseDouble(lit, d)) {
          r.valueError("number", lit, "float64");
          return;
        }
        v = Any(d);
      }
      return;
    }
    // Strings, lists and maps are filled in place (what a failed reading leaves is never
    // committed, see decodeInto).
    case Kind::String: r.string(v.variant().template emplace<std::string>()); return;
    case Kind::Array: {
      Any::List& list = v.variant().template emplace<Any::List>();
      if constexpr (std::is_same_v<R, DomReader>) list.reserve(r.elementCount());
      r.beginArray();
      while (r.nextElement()) {
        if (list.empty()) list.reserve(4);
        list.emplace_back();
        readAny(r, list.back());
      }
      return;
    }
    case Kind::Object: {
      Any::Map& map = v.variant().template emplace<Any::Map>();
      r.beginObject();
      std::string_view k;
      while (r.nextKey(k)) {
        Any* slot;
        // A key above the last one is appended without a search: "a" then "c" go to the end, while
        // a later "b" takes the lookup below.
        if (map.empty() || std::string_view(map.rbegin()->first) < k) {
          slot = &map.emplace_hint(map.end(), std::string(k), Any())->second;
        } else {
          slot = &map[std::string(k)];
          // A repeated key finds the earlier value here; clearing it keeps that value from
          // surviving when the new one fails to convert.
          slot->reset();
        }
        readAny(r, *slot);
      }
      return;
    }
  }
}

}  // namespace

void readValue(Reader& r, Any& v) { readAny(r, v); }
void readValue(DomReader& r, Any& v) { readAny(r, v); }

// The visitor holds the writer by reference, so nested values continue the same output. A new
// alternative in Any::Variant needs a matching overload here.
void writeValue(Writer& w, const Any& v) {
  struct Visit {
    Writer& w;
    void operator()(std::monostate) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(double d) const { w.number(d); }
    void operator()(const std::string& s) const { w.string(s); }
    void operator()(const Any::List& l) const {
      w.beginArray();
      for (const auto& e : l) writeValue(w, e);
      w.endArray();
    }
    void operator()(const Any::Map& m) const {
      w.beginObject();
      for (const auto& [k, e] : m) {
        w.key(k);
        writeValue(w, e);
      }
      w.endObject();
    }
  };
  std::visit(Visit{w}, v.variant());
}

}  // namespace zelk::json
