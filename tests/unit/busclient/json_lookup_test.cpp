/*
 * Checks JSON reading at two levels: looking up members of a document as raw slices of its text,
 * and turning such slices into numbers, booleans and strings. TopLevel finds a member and reports
 * its kind and trimmed text, and nested values are walked by handing a found value back to the
 * same document. Decoding is a separate step that can fail on its own. The number tests cover the
 * scanner first, then the integer and double parsers, including which failure is reported and what
 * happens to the output variable.
 */
#include "common/json/lookup.hpp"
#include "common/json/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zelk::json {
namespace {

TEST(JsonTopLevel, FindsFirstOccurrenceWithKindAndTrimmedText) {
  TopLevel doc(R"( { "a" : "x\"y" , "n": -1.5e3 , "o" : { "k" : [1, 2] } , "b":true, "z":null, "a":"2" } )");
  auto a = doc.find("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->kind, ValueKind::String);
  // For a string, text keeps the quotes and content() drops them, but both leave escapes as
  // written. Only stringOf turns \" into a plain quote. The later "a":"2" is ignored, as the first
  // occurrence wins.
  EXPECT_EQ(a->text, R"("x\"y")");
  EXPECT_EQ(a->content(), R"(x\"y)");
  EXPECT_EQ(doc.stringOf(*a).value(), "x\"y");
  EXPECT_EQ(doc.find("n")->text, "-1.5e3");
  EXPECT_EQ(doc.find("n")->kind, ValueKind::Number);
  EXPECT_EQ(doc.find("o")->text, R"({ "k" : [1, 2] })");
  EXPECT_EQ(doc.find("b")->kind, ValueKind::Bool);
  EXPECT_EQ(doc.find("z")->kind, ValueKind::Null);
  EXPECT_EQ(doc.find("missing").error().text, "Key path not found");
  EXPECT_FALSE(doc.stringOf(*doc.find("n")).has_value());
}

TEST(JsonTopLevel, MembersBeforeDamageStayReadable) {
  // The key 5 is not a string, so reading stops there: "a" was already found, "c" is out of reach.
  // An object that never closes is treated more harshly and yields none of its members.
  TopLevel doc(R"({"a":"1", 5:2, "c":3})");
  auto a = doc.find("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->text, R"("1")");
  EXPECT_FALSE(doc.find("c").has_value());
  EXPECT_FALSE(TopLevel(R"({"a":"1","b":[1,2,{"c":)").find("a").has_value());  // truncated: nothing
  auto missing = doc.find("zz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text, "Key path not found");  // the reason reading stopped
}

TEST(JsonTopLevel, WalksMembersAndElements) {
  TopLevel doc(R"({"o":{"x":1,"y\u0041":"s","z":[3]},"l":[1,"two",{"t":3},null]})");
  std::vector<std::string> seen;
  ASSERT_TRUE(doc.members(*doc.find("o"), [&](std::string_view name, const RawValue& v) {
                   seen.push_back(std::string(name) + "=" + std::string(v.text));
                 }).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"x=1", "yA=\"s\"", "z=[3]"}));
  seen.clear();
  ASSERT_TRUE(doc.elements(*doc.find("l"), [&](const RawValue& v) { seen.emplace_back(v.text); }).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "\"two\"", R"({"t":3})", "null"}));
  // The walk must match the kind: members refuses an array and elements refuses an object, instead
  // of visiting nothing and reporting success.
  EXPECT_FALSE(doc.members(*doc.find("l"), [](std::string_view, const RawValue&) {}).has_value());
  EXPECT_FALSE(doc.elements(*doc.find("o"), [](const RawValue&) {}).has_value());
}

TEST(JsonDecoders, NumbersAndBooleans) {
  EXPECT_EQ(intOf("-0").value(), 0);
  // Leading zeros are accepted here although strict JSON bars them. The last refused integer
  // below, 9223372036854775808, is 2^63, one more than a signed 64-bit value can hold.
  EXPECT_EQ(intOf("007").value(), 7);
  for (const char* bad : {"", "-", "+1", "1.0", "1e2", " 1", "0x10", "9223372036854775808"}) {
    EXPECT_FALSE(intOf(bad).has_value()) << bad;
  }
  EXPECT_EQ(floatOf("-2.5E-3").value(), -2.5e-3);
  // Refuses spellings that C's strtod would take, such as "inf", ".5" and "0x1p3". The literal
  // 1e999 is well formed but too large for a double.
  for (const char* bad : {"", "inf", "nan", "1.", ".5", "1e", "--1", "1e999", "0x1p3"}) {
    EXPECT_FALSE(floatOf(bad).has_value()) << bad;
  }
  EXPECT_TRUE(boolOf("true").value());
  EXPECT_FALSE(boolOf("false").value());
  EXPECT_FALSE(boolOf("True").has_value());
}

// The one number grammar under the text reader, the record readers and the decoders above: where
// a literal stops and why, and the values it gives.
TEST(JsonNumber, GrammarStopsWhereTheNumberEndsAndValuesKeepTheirKinds) {
  // stop is the offset where scanning halted. "1." and "1.e5" both halt at 2, but the first ran
  // out of text (End) and the second met a wrong character (BadFraction).
  struct ScanCase {
    const char* text;
    NumberScan scan;
    std::size_t stop;
  } scans[] = {
      {"0", NumberScan::Ok, 1},          {"-0.5e+3", NumberScan::Ok, 7}, {"1E-7,", NumberScan::Ok, 4},
      {"01", NumberScan::Ok, 1},         {"12ab", NumberScan::Ok, 2},    {"-", NumberScan::End, 1},
      {"-a", NumberScan::BadStart, 1},   {"1.", NumberScan::End, 2},     {"1.e5", NumberScan::BadFraction, 2},
      {"1e", NumberScan::End, 2},        {"1e+", NumberScan::End, 3},    {"1ex", NumberScan::BadExponent, 2},
  };
  for (const auto& c : scans) {
    // scanNumber reads from pos and moves it, so each case must start again at 0.
    std::size_t pos = 0;
    EXPECT_EQ(scanNumber(c.text, pos), c.scan) << c.text;
    EXPECT_EQ(pos, c.stop) << c.text;
  }
  EXPECT_TRUE(isNumber("-0.5e+3"));
  // Unlike the scan, isNumber needs the whole text to be one number. "01" scans as Ok after the
  // first digit, yet fails here because "1" is left over.
  for (const char* bad : {"01", "12ab", "1.", "+1", " 1", ""}) EXPECT_FALSE(isNumber(bad)) << bad;

  // Form is judged before size: "99999999999999999999.5" is NotInteger although its whole part
  // would overflow. Failing cases expect 0, the value v starts with.
  struct IntCase {
    const char* text;
    IntegerParse parse;
    std::int64_t value;
  } ints[] = {
      {"007", IntegerParse::Ok, 7},
      {"-9223372036854775808", IntegerParse::Ok, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", IntegerParse::OutOfRange, 0},
      {"-99999999999999999999", IntegerParse::OutOfRange, 0},
      {"99999999999999999999.5", IntegerParse::NotInteger, 0},
      {"99999999999999999999e1", IntegerParse::NotInteger, 0},
      {"1e2", IntegerParse::NotInteger, 0},
      {"1.0", IntegerParse::NotInteger, 0},
      {"", IntegerParse::NotInteger, 0},
  };
  for (const auto& c : ints) {
    std::int64_t v = 0;
    EXPECT_EQ(parseInteger(c.text, v), c.parse) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  // The limit follows the type of the output variable: 2147483648 is 2^31, one above the int32_t
  // maximum, though it would fit in 64 bits.
  std::int32_t small = 0;
  EXPECT_EQ(parseInteger("2147483648", small), IntegerParse::OutOfRange);

  // Starts at 1 so that the 0.0 below must have been written. Underflow is a success that rounds
  // to zero and keeps the sign. Since -0.0 == 0.0, the sign needs signbit to be seen. Overflow, by
  // contrast, fails for both signs.
  double d = 1;
  EXPECT_TRUE(parseDouble("-1e-400", d));
  EXPECT_EQ(d, 0.0);
  EXPECT_TRUE(std::signbit(d));
  EXPECT_TRUE(parseDouble("0.1", d));
  EXPECT_EQ(d, 0.1);
  EXPECT_FALSE(parseDouble("1e400", d));
  EXPECT_FALSE(parseDouble("-1e400", d));
  EXPECT_EQ(d, 0.1);  // a failed reading leaves the value as it was
}

}  // namespace
}  // namespace zelk::json
