#include "common/json/lookup.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <simdjson.h>
#include <utility>

namespace zelk::json {

namespace od = simdjson::ondemand;

namespace {

constexpr std::string_view kNotFound = "Key path not found";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::unexpected<Error> fail_code(simdjson::error_code e) { return fail(simdjson::error_message(e)); }

// The raw text and kind of one value, consuming it (objects and arrays are skipped whole).
template <class V>
simdjson::error_code raw_of(V& v, RawValue& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::object: {
      od::object o;
      if (auto e = v.get_object().get(o)) return e;
      std::string_view text;
      if (auto e = o.raw_json().get(text)) return e;
      out = {ValueKind::Object, trim(text)};
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array a;
      if (auto e = v.get_array().get(a)) return e;
      std::string_view text;
      if (auto e = a.raw_json().get(text)) return e;
      out = {ValueKind::Array, trim(text)};
      return simdjson::SUCCESS;
    }
    default: break;
  }
  const std::string_view text = trim(v.raw_json_token());
  switch (t) {
    case od::json_type::string: out.kind = ValueKind::String; break;
    case od::json_type::number: out.kind = ValueKind::Number; break;
    case od::json_type::boolean: out.kind = ValueKind::Bool; break;
    default: out.kind = ValueKind::Null; break;
  }
  out.text = text;
  return simdjson::SUCCESS;
}

bool is_json_number(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > b;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

}  // namespace

std::string_view RawValue::content() const {
  if (kind == ValueKind::String && text.size() >= 2) return text.substr(1, text.size() - 2);
  return text;
}

// One parser per thread, reused: its buffers grow to the largest text read and are then kept
// (allocating them anew for each message cost more than the parsing). Every use finishes its
// document before returning, so TopLevel objects on one thread can share it.
od::parser& threadParser() {
  thread_local od::parser parser;
  return parser;
}

// Gives back the memory a very large text made the parser take.
void trimThreadParser() {
  constexpr std::size_t kKeep = 1 << 20;
  if (threadParser().capacity() > kKeep) threadParser() = od::parser();
}

struct TopLevel::Impl {
  simdjson::padded_string buf;
  od::parser& parser = threadParser();
  std::vector<std::pair<std::string, RawValue>> fields;
  std::optional<Error> stopped;  // why reading stopped before the end, if it did

  // A view of text inside our buffer with the padding the parser needs, or a padded copy.
  simdjson::padded_string_view view(std::string_view text, simdjson::padded_string& scratch) const {
    const char* begin = buf.data();
    const char* end = begin + buf.size();
    if (text.data() >= begin && text.data() + text.size() <= end) {
      const auto capacity = static_cast<std::size_t>(end - text.data()) + simdjson::SIMDJSON_PADDING;
      return simdjson::padded_string_view(text.data(), text.size(), capacity);
    }
    scratch = simdjson::padded_string(text);
    return simdjson::padded_string_view(scratch.data(), scratch.size(), scratch.size() + simdjson::SIMDJSON_PADDING);
  }
};

TopLevel::TopLevel(std::string_view json) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.buf = simdjson::padded_string(json);
  od::document doc;
  if (auto e = m.parser.iterate(m.buf).get(doc)) {
    m.stopped = Error(simdjson::error_message(e));
    return;
  }
  od::object obj;
  if (auto e = doc.get_object().get(obj)) {
    m.stopped = Error(simdjson::error_message(e));
    return;
  }
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) {
      m.stopped = Error(simdjson::error_message(e));
      break;
    }
    std::string k(key);  // the parser's string buffer is reused by the value below
    od::value v;
    if (auto e = field.value().get(v)) {
      m.stopped = Error(simdjson::error_message(e));
      return;
    }
    RawValue raw;
    if (auto e = raw_of(v, raw)) {
      m.stopped = Error(simdjson::error_message(e));
      return;
    }
    m.fields.emplace_back(std::move(k), raw);
  }
}

TopLevel::~TopLevel() { trimThreadParser(); }

Result<RawValue> TopLevel::find(std::string_view key) const {
  for (const auto& [k, v] : impl_->fields) {
    if (k == key) return v;
  }
  if (impl_->stopped) return std::unexpected(*impl_->stopped);
  return fail(std::string(kNotFound));
}

Result<std::string> TopLevel::string_of(const RawValue& v) const {
  if (v.kind != ValueKind::String) return fail("Value is not a string");
  // Plain text needs no parser.
  const std::string_view c = v.content();
  if (c.find('\\') == std::string_view::npos) return std::string(c);
  simdjson::padded_string scratch;
  od::document doc;
  if (auto e = impl_->parser.iterate(impl_->view(v.text, scratch)).get(doc)) return fail_code(e);
  std::string_view s;
  if (auto e = doc.get_string().get(s)) return fail_code(e);
  return std::string(s);
}

Result<> TopLevel::members(const RawValue& v, const std::function<void(std::string_view, const RawValue&)>& fn) const {
  if (v.kind != ValueKind::Object) return fail("Value is not an object");
  // Collected first: fn may decode values, which reuses the parser.
  std::vector<std::pair<std::string, RawValue>> items;
  std::optional<Error> err;
  {
    simdjson::padded_string scratch;
    od::document doc;
    od::object obj;
    if (auto e = impl_->parser.iterate(impl_->view(v.text, scratch)).get(doc)) return fail_code(e);
    if (auto e = doc.get_object().get(obj)) return fail_code(e);
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) {
        err = Error(simdjson::error_message(e));
        break;
      }
      std::string k(key);
      od::value val;
      RawValue raw;
      if (auto e = field.value().get(val)) {
        err = Error(simdjson::error_message(e));
        break;
      }
      if (auto e = raw_of(val, raw)) {
        err = Error(simdjson::error_message(e));
        break;
      }
      items.emplace_back(std::move(k), raw);
    }
  }
  for (const auto& [k, raw] : items) fn(k, raw);
  if (err) return std::unexpected(*err);
  return {};
}

Result<> TopLevel::elements(const RawValue& v, const std::function<void(const RawValue&)>& fn) const {
  if (v.kind != ValueKind::Array) return fail("Value is not an array");
  std::vector<RawValue> items;
  std::optional<Error> err;
  {
    simdjson::padded_string scratch;
    od::document doc;
    od::array arr;
    if (auto e = impl_->parser.iterate(impl_->view(v.text, scratch)).get(doc)) return fail_code(e);
    if (auto e = doc.get_array().get(arr)) return fail_code(e);
    for (auto el : arr) {
      od::value val;
      RawValue raw;
      if (auto e = el.get(val)) {
        err = Error(simdjson::error_message(e));
        break;
      }
      if (auto e = raw_of(val, raw)) {
        err = Error(simdjson::error_message(e));
        break;
      }
      items.push_back(raw);
    }
  }
  for (const auto& raw : items) fn(raw);
  if (err) return std::unexpected(*err);
  return {};
}

Result<std::int64_t> int_of(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  if (i == text.size()) return fail("Value is not a number");
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return fail("Value is not a number");
  }
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) return fail("Value is out of range");
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return fail("Value is not a number");
  return v;
}

Result<double> float_of(std::string_view text) {
  if (!is_json_number(text)) return fail("Value is not a number");
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small to hold is read as (nearly) zero; too large has no value.
    const double u = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isinf(u)) return fail("Value is out of range");
    return u;
  }
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return fail("Value is not a number");
  return v;
}

Result<bool> bool_of(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return fail("Value is not a boolean");
}

}  // namespace zelk::json
