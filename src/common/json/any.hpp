// Any: a JSON value of free form, for the fields the core service fills as it likes.
// Every number is a double; a map keeps its keys in byte order, which is also the written order.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelk::json {

class Writer;
class Reader;
class DomReader;

class Any {
 public:
  using List = std::vector<Any>;
  using Map = std::map<std::string, Any>;

  Any() = default;
  Any(std::nullptr_t) {}
  Any(bool b) : v_(b) {}
  Any(double d) : v_(d) {}
  // Every number is held as a double, whatever integer type it is given as.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Any(I i) : v_(static_cast<double>(i)) {}
  Any(std::string s) : v_(std::move(s)) {}
  Any(std::string_view s) : v_(std::string(s)) {}
  Any(const char* s) : v_(std::string(s)) {}
  Any(List l) : v_(std::move(l)) {}
  Any(Map m) : v_(std::move(m)) {}

  bool isNull() const { return v_.index() == 0; }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isNumber() const { return std::holds_alternative<double>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isList() const { return std::holds_alternative<List>(v_); }
  bool isMap() const { return std::holds_alternative<Map>(v_); }

  // Each gives the value when it holds that kind, otherwise nullptr.
  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const double* asNumber() const { return std::get_if<double>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const List* asList() const { return std::get_if<List>(&v_); }
  const Map* asMap() const { return std::get_if<Map>(&v_); }
  List* asList() { return std::get_if<List>(&v_); }
  Map* asMap() { return std::get_if<Map>(&v_); }

  void reset() { v_ = std::monostate{}; }
  bool operator==(const Any&) const = default;

  using Variant = std::variant<std::monostate, bool, double, std::string, List, Map>;
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

 private:
  Variant v_;
};

// The exact text of one JSON value as it stood in the document ("null" for a JSON null);
// empty when the key was absent. Written back verbatim, or as null when empty.
struct Raw {
  std::string text;

  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

// Reading and writing of Any (the generic engine in fields.hpp calls these).
void readValue(Reader& r, Any& v);
void readValue(DomReader& r, Any& v);
void writeValue(Writer& w, const Any& v);

}  // namespace zelk::json
