// Writer: builds compact JSON text exactly as the bus and the core service expect it:
// <, > and & escaped as \u003c, \u003e, \u0026; floats in their shortest round-trip form,
// exponent form only below 1e-6 and from 1e21 (from 2^53 up, the shortest digits padded with
// zeros: 2^60 is 1152921504606847000); non-finite floats make the document fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::json {

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // Writes "key": inside an object; the next value call writes its value.
  void key(std::string_view k);
  // A key that needs no escaping, already written out with its separator as `,"key":` (a field
  // table's keys, made once at compile time): the comma is left out for the object's first entry.
  void preparedKey(std::string_view commaQuotedColon) {
    const bool first = first_.back() != 0;
    first_.back() = 0;
    out_.append(commaQuotedColon.data() + first, commaQuotedColon.size() - first);
    afterKey_ = true;
  }

  void string(std::string_view s);
  void number(std::int64_t v);
  void number(std::uint64_t v);
  void number(int v) { number(static_cast<std::int64_t>(v)); }
  // Marks the writer failed (and writes null) when v is not finite.
  void number(double v);
  void boolean(bool v);
  void null();
  // Already-written JSON text, inserted verbatim as one value.
  void raw(std::string_view jsonText);

  // True once something without a JSON form was written (a non-finite float).
  bool failed() const { return failed_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  void clear();

 private:
  void beforeValue();
  void separate() {
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = 0;
    }
  }
  std::string out_;
  std::vector<unsigned char> first_;  // one entry per open object/array: nothing written in it yet
  bool afterKey_ = false;
  bool failed_ = false;
};

// Appends s as a quoted JSON string with the escaping described above. Invalid UTF-8 bytes
// are written as \ufffd; U+2028 and U+2029 as \u2028 and \u2029.
void appendQuoted(std::string& out, std::string_view s);

// Appends the shortest text of a finite double (see Writer). Returns false if not finite.
bool appendDouble(std::string& out, double v);

}  // namespace zelk::json
