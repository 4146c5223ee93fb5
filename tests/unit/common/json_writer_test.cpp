/*
 * Checks the exact text that appendQuoted(), appendDouble() and Writer produce. The two free
 * functions append to the caller's string, and appendDouble() also tells by its result whether the
 * value could be written. Writer gathers its own text, read with str(), and keeps a failure mark,
 * read with failed(). The tests for doubles send each table value through both ways and expect the
 * same text.
 */
#include "common/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelk::json {
namespace {

TEST(JsonWriter, EscapesAsTheWireExpects) {
  struct Case {
    // std::string rather than a C string, so the case with a zero byte in the middle keeps all
    // three bytes through its explicit length.
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<ZelkAd> a&b", R"("\u003cZelkAd\u003e a\u0026b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      // Longer texts, passed over eight bytes at a time: a byte to escape in any position.
      {"0123456789abcdef<x>", R"("0123456789abcdef\u003cx\u003e")"},
      {"abcdefgh\"ijklmnop&", R"("abcdefgh\"ijklmnop\u0026")"},
      {"abcdefg\\hijklmnopq\x7f", "\"abcdefg\\\\hijklmnopq\x7f\""},
      {"abcdefg\xc3\xa9zzzzzzz\x1fzzzzzzzz", "\"abcdefg\xc3\xa9zzzzzzz\\u001fzzzzzzzz\""},
      {"abcdefghijklmno\xe2\x80\xa9", R"("abcdefghijklmno\u2029")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendQuoted(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Plain digits are used from 0.000001 up to below 1e21; 1e-7 and 1e21 are the first cases written
// with an exponent. Negative zero keeps its sign.
TEST(JsonWriter, FloatsShortestWithExponentOnlyAtTheEdges) {
  struct Case {
    double v;
    const char* out;
  } cases[] = {
      {35.5, "35.5"},   {0.0000001, "1e-7"}, {0.000001, "0.000001"}, {1e21, "1e+21"},     {1e20, "100000000000000000000"},
      {0.0, "0"},       {-0.0, "-0"},        {1.0, "1"},             {-2.5e-10, "-2.5e-10"}, {0.1, "0.1"},
      {123456789.125, "123456789.125"},      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-5.0, "-5"},     {3600.0, "3600"},    {-0x1p53 + 1, "-9007199254740991"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(appendDouble(out, c.v));
    EXPECT_EQ(out, c.out);
    Writer w;  // whole numbers take a shorter way in the writer: the same text
    w.number(c.v);
    EXPECT_EQ(w.str(), c.out);
  }
  std::string out;
  // JSON has no form for infinity or NaN, so the result is false.
  EXPECT_FALSE(appendDouble(out, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(appendDouble(out, std::nan("")));
}

// From 2^53 on, whole doubles are written as their shortest digits padded with zeros rather
// than as their exact binary value; below 2^53 both are the same.
TEST(JsonWriter, LargeWholeFloatsAsShortestDigitsPaddedWithZeros) {
  // Example: 2^60 is exactly 1152921504606846976, but the digits 1152921504606847 already read
  // back as the same double, so three zeros pad them to 1152921504606847000.
  struct Case {
    double v;
    const char* out;
  } cases[] = {
      {0x1p53 - 1, "9007199254740991"},
      {0x1p53, "9007199254740992"},
      {0x1p53 + 2, "9007199254740994"},
      {-0x1p53 - 2, "-9007199254740994"},
      {1e16, "10000000000000000"},
      {0x1p60, "1152921504606847000"},
      {-0x1p60, "-1152921504606847000"},
      {1702650000123456789.0, "1702650000123456800"},
      {0x1p63, "9223372036854776000"},
      {0x1p64, "18446744073709552000"},
      {123456789012345678.0, "123456789012345680"},
      {999999999999999868928.0, "999999999999999900000"},  // the largest double below 1e21
      {1e21, "1e+21"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(appendDouble(out, c.v));
    EXPECT_EQ(out, c.out) << c.out;
    Writer w;
    w.number(c.v);
    EXPECT_EQ(w.str(), c.out);
  }
}

// The caller gives only structure and values; the commas and colons in the expected text come from
// the writer.
TEST(JsonWriter, NestedDocument) {
  Writer w;
  w.beginObject();
  w.key("a");
  w.number(std::int64_t{1});
  w.key("b");
  w.beginArray();
  w.string("x");
  w.null();
  w.boolean(true);
  w.beginObject();
  w.endObject();
  w.endArray();
  w.key("c");
  // Ready JSON goes in unquoted and unescaped, yet still counts as the value of its key.
  w.raw(R"({"k":[]})");
  w.endObject();
  EXPECT_EQ(w.str(), R"({"a":1,"b":["x",null,true,{}],"c":{"k":[]}})");
  EXPECT_FALSE(w.failed());
}

TEST(JsonWriter, NonFiniteMarksFailure) {
  Writer w;
  w.beginArray();
  w.number(std::numeric_limits<double>::quiet_NaN());
  w.endArray();
  // The mark must outlast the later endArray(), since a caller looks at it once, at the end.
  EXPECT_TRUE(w.failed());
}

}  // namespace
}  // namespace zelk::json
