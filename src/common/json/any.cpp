#include "common/json/any.hpp"

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace zelk::json {

void read_value(Reader& r, Any& v) {
  switch (r.peek()) {
    case Kind::Invalid: return;
    case Kind::Null:
      r.null();
      v.reset();
      return;
    case Kind::Bool: v = Any(r.boolean()); return;
    case Kind::Number: {
      const std::string_view lit = r.number();
      if (!r.live()) return;
      double d = 0;
      if (!parse_double(lit, d)) {
        r.value_error("number", lit, "float64");
        return;
      }
      v = Any(d);
      return;
    }
    case Kind::String: {
      std::string s;
      r.string(s);
      v = Any(std::move(s));
      return;
    }
    case Kind::Array: {
      Any::List list;
      r.begin_array();
      while (r.next_element()) {
        if (list.empty()) list.reserve(4);
        list.emplace_back();
        read_value(r, list.back());
      }
      v = Any(std::move(list));
      return;
    }
    case Kind::Object: {
      Any::Map map;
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
        read_value(r, *slot);
      }
      v = Any(std::move(map));
      return;
    }
  }
}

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
