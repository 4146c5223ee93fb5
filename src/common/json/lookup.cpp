#include "common/json/lookup.hpp"

#include <cstring>
#include <optional>
#include <simdjson.h>
#include <utility>

#include "common/json/chars.hpp"
#include "common/json/number.hpp"
#include "common/json/utf8.hpp"

namespace zelk::json {

namespace od = simdjson::ondemand;

namespace {

constexpr std::string_view kNotFound = "Key path not found";
constexpr std::size_t kNone = std::string_view::npos;

std::string_view trim(std::string_view s) {
  while (!s.empty() && isWs(s.back())) s.remove_suffix(1);
  return s;
}

// ---- simdjson On-Demand: payloads it accepts whole ----

// The raw text and kind of one value, consuming it (objects and arrays are skipped whole).
template <class V>
simdjson::error_code rawOf(V& v, RawValue& out) {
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

// ---- the scan: what simdjson refuses ----

Error malformed(std::string_view what, std::size_t at) {
  return Error("Malformed JSON: " + std::string(what) + " at offset " + std::to_string(at));
}

void skipWs(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && isWs(s[pos])) ++pos;
}

// Just after the quote that closes the string opening at s[open], or kNone when the text ends
// first. Only quotes and the backslashes right before them are looked at.
std::size_t stringEnd(std::string_view s, std::size_t open) {
  const char* p = s.data();
  std::size_t from = open + 1;
  while (from < s.size()) {
    const void* q = std::memchr(p + from, '"', s.size() - from);
    if (q == nullptr) return kNone;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(q) - p);
    std::size_t slashes = 0;
    while (at - slashes > open + 1 && p[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return at + 1;
    from = at + 1;
  }
  return kNone;
}

// Just after the bracket that closes the object or array opening at s[open], or kNone when the
// text ends first. Brackets are counted outside strings, without matching their kinds: the walk
// of the value checks those, when it is read.
std::size_t containerEnd(std::string_view s, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t pos = open; pos < s.size(); ++pos) {
    switch (s[pos]) {
      case '"':
        pos = stringEnd(s, pos);
        if (pos == kNone) return kNone;
        --pos;  // on the closing quote
        break;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']':
        if (--depth == 0) return pos + 1;
        break;
      default: break;
    }
  }
  return kNone;
}

// Just after a number or literal: it runs up to white space or a structural character, and a
// string right after it ends it (so `1"a"` is one token, as simdjson's indexing makes it too).
// Its text is checked only when it is read.
std::size_t tokenEnd(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    const char c = s[pos];
    if (isWs(c) || c == ',' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']') break;
    if (c == '"') return stringEnd(s, pos);
    ++pos;
  }
  return pos;
}

// The value at s[pos]: its kind and text; pos moves just after it.
std::optional<Error> scanValue(std::string_view s, std::size_t& pos, RawValue& out) {
  if (pos >= s.size()) return malformed("the text ends where a value was expected", pos);
  std::size_t end = kNone;
  switch (s[pos]) {
    case '"':
      out.kind = ValueKind::String;
      end = stringEnd(s, pos);
      break;
    case '{':
      out.kind = ValueKind::Object;
      end = containerEnd(s, pos);
      break;
    case '[':
      out.kind = ValueKind::Array;
      end = containerEnd(s, pos);
      break;
    case 't':
    case 'f':
      out.kind = ValueKind::Bool;
      end = tokenEnd(s, pos);
      break;
    case 'n':
      out.kind = ValueKind::Null;
      end = tokenEnd(s, pos);
      break;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      out.kind = ValueKind::Number;
      end = tokenEnd(s, pos);
      break;
    default: return malformed("no value starts with this character", pos);
  }
  if (end == kNone) return malformed("the text ends inside a value", pos);
  out.text = s.substr(pos, end - pos);
  pos = end;
  return std::nullopt;
}

// Walks the members of the object whose "{" is at s[open] (s ends with its closing bracket):
// fn(key between its quotes, escapes unresolved; value) for each, up to the first damage.
template <class Fn>
std::optional<Error> walkObject(std::string_view s, std::size_t open, Fn&& fn) {
  std::size_t pos = open + 1;
  skipWs(s, pos);
  if (pos < s.size() && s[pos] == '}') return std::nullopt;
  for (;;) {
    skipWs(s, pos);
    if (pos >= s.size() || s[pos] != '"') return malformed("expected a key", pos);
    const std::size_t keyEnd = stringEnd(s, pos);
    if (keyEnd == kNone) return malformed("the text ends inside a key", pos);
    const std::string_view key = s.substr(pos + 1, keyEnd - pos - 2);
    pos = keyEnd;
    skipWs(s, pos);
    if (pos >= s.size() || s[pos] != ':') return malformed("expected a colon after a key", pos);
    ++pos;
    skipWs(s, pos);
    RawValue value;
    if (auto e = scanValue(s, pos, value)) return e;
    fn(key, value);
    skipWs(s, pos);
    if (pos < s.size() && s[pos] == ',') {
      ++pos;
      continue;
    }
    if (pos < s.size() && s[pos] == '}') return std::nullopt;
    return malformed("expected a comma or a closing brace", pos);
  }
}

// The same for the elements of the array whose "[" is at s[0].
template <class Fn>
std::optional<Error> walkArray(std::string_view s, Fn&& fn) {
  std::size_t pos = 1;
  skipWs(s, pos);
  if (pos < s.size() && s[pos] == ']') return std::nullopt;
  for (;;) {
    skipWs(s, pos);
    RawValue value;
    if (auto e = scanValue(s, pos, value)) return e;
    fn(value);
    skipWs(s, pos);
    if (pos < s.size() && s[pos] == ',') {
      ++pos;
      continue;
    }
    if (pos < s.size() && s[pos] == ']') return std::nullopt;
    return malformed("expected a comma or a closing bracket", pos);
  }
}

// ---- text ----

constexpr std::string_view kBadEscape = "Value has an escape that names no character";

// The text of raw bytes: escapes resolved when `escapes` (a string's content), bytes that are not
// UTF-8 refused or replaced. Raw control characters stay as they are.
Result<std::string> readText(std::string_view c, bool escapes, InvalidUtf8 bad) {
  std::string out;
  bool changed = false;
  std::size_t start = 0;  // first byte not yet copied to out
  std::size_t i = 0;
  while (i < c.size()) {
    const auto b = static_cast<unsigned char>(c[i]);
    if (b < 0x80 && (b != '\\' || !escapes)) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      if (const std::size_t len = utf8Len(c, i); len != 0) {
        i += len;
        continue;
      }
      if (bad == InvalidUtf8::Refuse) return fail("Value is not valid UTF-8");
      out.append(c, start, i - start);
      out += "\xEF\xBF\xBD";
      changed = true;
      start = ++i;
      continue;
    }
    out.append(c, start, i - start);
    changed = true;
    if (i + 1 >= c.size()) return fail(std::string(kBadEscape));
    const char e = c[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        long cp = hex4(c, i);
        if (cp < 0) return fail(std::string(kBadEscape));
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(std::string(kBadEscape));
        if (cp >= 0xD800) {  // a high surrogate: the low one must follow
          const long lo = i + 1 < c.size() && c[i] == '\\' && c[i + 1] == 'u' ? hex4(c, i + 2) : -1;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail(std::string(kBadEscape));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        appendUtf8(out, static_cast<std::uint32_t>(cp));
        break;
      }
      default: return fail(std::string(kBadEscape));
    }
    start = i;
  }
  if (!changed) return std::string(c);
  out.append(c, start, c.size() - start);
  return out;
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
  std::vector<std::pair<std::string, RawValue>> fields;
  std::optional<Error> stopped;  // why reading stopped before the end, if it did

  // The scan, for a text On-Demand refused.
  void scan();
};

void TopLevel::Impl::scan() {
  const std::string_view text(buf.data(), buf.size());
  std::size_t open = 0;
  skipWs(text, open);
  if (open >= text.size() || text[open] != '{') {
    stopped = Error("Malformed JSON: the text does not start with an object");
    return;
  }
  const std::size_t end = containerEnd(text, open);
  if (end == kNone) {
    stopped = Error("Malformed JSON: the text ends before its object closes");
    return;
  }
  stopped = walkObject(text.substr(0, end), open, [&](std::string_view key, const RawValue& value) {
    if (key.find('\\') == std::string_view::npos) {
      fields.emplace_back(std::string(key), value);
    } else if (auto k = readText(key, true, InvalidUtf8::Replace)) {
      fields.emplace_back(std::move(*k), value);
    }  // a key with an escape that names no character matches no key looked up
  });
}

// simdjson's On-Demand reads the payloads it accepts whole: the common case, and much the
// fastest over a large value. It refuses the whole text for a byte that is not UTF-8 or a raw
// control character in any string, and for text after the object; what it refuses, the scan
// reads, and what the scan refuses stays refused.
TopLevel::TopLevel(std::string_view json) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.buf = simdjson::padded_string(json);
  bool accepted = false;
  od::document doc;
  od::object obj;
  if (!threadParser().iterate(m.buf).get(doc) && !doc.get_object().get(obj)) {
    accepted = true;
    for (auto field : obj) {
      std::string_view key;
      od::value v;
      RawValue raw;
      if (field.unescaped_key().get(key)) {
        accepted = false;
        break;
      }
      std::string k(key);  // the parser's string buffer is reused by the value below
      if (field.value().get(v) || rawOf(v, raw)) {
        accepted = false;
        break;
      }
      m.fields.emplace_back(std::move(k), raw);
    }
    // On-Demand does not check everything it passes: after a value that is not followed by a
    // comma or the closing brace it may end the loop without an error, or go on past the object's
    // end, and an object or array value may lack its closing bracket. Those go to the scan.
    const std::string_view text(m.buf.data(), m.buf.size());
    for (std::size_t i = 0; accepted && i < m.fields.size(); ++i) {
      const RawValue& value = m.fields[i].second;
      if ((value.kind == ValueKind::Object && !value.text.ends_with('}')) ||
          (value.kind == ValueKind::Array && !value.text.ends_with(']'))) {
        accepted = false;
        break;
      }
      std::size_t after = static_cast<std::size_t>(value.text.data() - text.data()) + value.text.size();
      skipWs(text, after);
      accepted = after < text.size() && text[after] == (i + 1 < m.fields.size() ? ',' : '}');
    }
  }
  if (!accepted) {
    m.fields.clear();
    m.scan();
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

Result<std::string> TopLevel::stringOf(const RawValue& v, InvalidUtf8 bad) const {
  if (v.kind != ValueKind::String) return fail("Value is not a string");
  return readText(v.content(), true, bad);
}

Result<std::string> TopLevel::textOf(const RawValue& v, InvalidUtf8 bad) const {
  if (v.kind == ValueKind::String) return stringOf(v, bad);
  return readText(v.text, false, bad);
}

Result<> TopLevel::members(const RawValue& v, const std::function<void(std::string_view, const RawValue&)>& fn,
                           InvalidUtf8 names) const {
  if (v.kind != ValueKind::Object) return fail("Value is not an object");
  std::optional<Error> badName;
  auto damage = walkObject(v.text, 0, [&](std::string_view key, const RawValue& value) {
    auto name = readText(key, true, names);
    if (!name) {
      badName = std::move(name.error());
      return;
    }
    fn(*name, value);
  });
  if (damage) return std::unexpected(std::move(*damage));
  if (badName) return std::unexpected(std::move(*badName));
  return {};
}

Result<> TopLevel::elements(const RawValue& v, const std::function<void(const RawValue&)>& fn) const {
  if (v.kind != ValueKind::Array) return fail("Value is not an array");
  if (auto damage = walkArray(v.text, fn)) return std::unexpected(std::move(*damage));
  return {};
}
Result<std::int64_t> intOf(std::string_view text) {
  std::int64_t v = 0;
  switch (parseInteger(text, v)) {
    case IntegerParse::Ok: return v;
    case IntegerParse::OutOfRange: return fail("Value is out of range");
    case IntegerParse::NotInteger: break;
  }
  return fail("Value is not a number");
}

Result<double> floatOf(std::string_view text) {
  if (!isNumber(text)) return fail("Value is not a number");
  double v = 0;
  // Too small to hold is read as (signed) zero; too large has no value.
  if (!parseDouble(text, v)) return fail("Value is out of range");
  return v;
}

Result<bool> boolOf(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return fail("Value is not a boolean");
}

}  // namespace zelk::json
