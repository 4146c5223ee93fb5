#include "common/json/any.hpp"

#include <type_traits>

#include "common/json/dom_reader.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace zelk::json {

namespace {

template <class R>
void read_any(R& r, Any& v) {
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
        if (!parse_double(lit, d)) {
          r.value_error("number", lit, "float64");
          return;
        }
        v = Any(d);
      }
      return;
    }
    // Strings, lists and maps are filled in place (what a failed reading leaves is never
    // committed, see decode_into).
    case Kind::String: r.string(v.variant().template emplace<std::string>()); return;
    case Kind::Array: {
      Any::List& list = v.variant().template emplace<Any::List>();
      if constexpr (std::is_same_v<R, DomReader>) list.reserve(r.element_count());
      r.begin_array();
      while (r.next_element()) {
        if (list.empty()) list.reserve(4);
        list.emplace_back();
        read_any(r, list.back());
      }
      return;
    }
    case Kind::Object: {
      Any::Map& map = v.variant().template emplace<Any::Map>();
      r.begin_object();
      std::string_view k;
      while (r.next_key(k)) {
        Any* slot;
        if (map.empty() || std::string_view(map.rbegin()->first) < k) {
          slot = &map.emplace_hint(map.end(), std::string(k), Any())->second;
        } else {
          slot = &map[std::string(k)];
          slot->reset();
        }
        read_any(r, *slot);
      }
      return;
    }
  }
}

}  // namespace

void read_value(Reader& r, Any& v) { read_any(r, v); }
void read_value(DomReader& r, Any& v) { read_any(r, v); }

void write_value(Writer& w, const Any& v) {
  struct Visit {
    Writer& w;
    void operator()(std::monostate) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(double d) const { w.number(d); }
    void operator()(const std::string& s) const { w.string(s); }
    void operator()(const Any::List& l) const {
      w.begin_array();
      for (const auto& e : l) write_value(w, e);
      w.end_array();
    }
    void operator()(const Any::Map& m) const {
      w.begin_object();
      for (const auto& [k, e] : m) {
        w.key(k);
        write_value(w, e);
      }
      w.end_object();
    }
  };
  std::visit(Visit{w}, v.variant());
}

}  // namespace zelk::json
