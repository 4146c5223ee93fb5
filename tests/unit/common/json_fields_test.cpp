// The field-table engine: key matching, null, type errors, raw text, validity of the whole
// document, limits, and the written form.
#include <gtest/gtest.h>

#include <string>

#include "common/json/fields.hpp"
#include "fixtures/huge_document.hpp"

namespace zj = zelk::json;

namespace fieldtest {

struct Inner {
  std::int32_t n = 0;
  std::string s;
  bool operator==(const Inner&) const = default;
};

// Has one member for each kind of field under test. The optional list and map can be absent as
// well as empty, a difference the plain vec and m cannot hold. There is no equality operator, so
// tests compare single members or the encoded text.
struct All {
  std::string str;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f = 0;
  bool b = false;
  Inner rec;
  std::vector<std::int32_t> vec;
  std::optional<std::vector<std::string>> optVec;
  std::map<std::string, std::int32_t> m;
  std::optional<std::map<std::string, zj::Any>> optM;
  zj::Any a;
  zj::Raw r;
  zelk::Timestamp t;
};

// Two keys that differ only in case: an exact match must win over a case-insensitive one.
struct Cased {
  // Stands first in the field table, so it also receives spellings such as "Key" that match
  // neither key exactly.
  std::string lower;
  std::string upper;
};

// All its fields are registered with kOmitEmpty, including rec and t, which are written even when
// they hold zero values.
struct Omit {
  std::string str;
  std::int32_t i = 0;
  double f = 0;
  bool b = false;
  std::vector<std::int32_t> vec;
  std::optional<std::vector<std::int32_t>> optVec;
  std::optional<std::map<std::string, std::string>> optM;
  zj::Any a;
  Inner rec;
  zelk::Timestamp t;
};

// Decodes itself from its raw text; the text "1" is refused.
struct Picky {
  // Filled before the refusal is decided, so a test can see which text arrived even when the
  // decode failed.
  std::string seen;
  zelk::Result<> UnmarshalJSON(zj::RawInput in) {
    seen.assign(in.text);
    if (in.text == "1") return zelk::fail("picky refuses 1");
    return {};
  }
};

// Puts a plain field on either side of the self-decoding one, so that a test can tell how far
// reading got before an error.
struct HasPicky {
  std::string before;
  Picky p;
  std::string after;
};

// Record maps (one sorted array each), and a key that must be escaped when written.
struct Maps {
  // A MapOf can be absent as well as empty: null makes it absent, while {} gives a present map
  // with no entries.
  zj::MapOf<zj::Any> any;
  zj::MapOf<std::string> text;
  std::int32_t odd = 0;
  bool operator==(const Maps&) const = default;
};

}  // namespace fieldtest

// The field tables are specialisations, so they stand outside fieldtest, in a namespace that
// encloses zelk::json, and before the first decode or encode that uses them. Because the function
// name is qualified, field and kOmitEmpty in the bodies are looked up in zelk::json and need no
// prefix.
template <>
constexpr auto zj::jsonFields<fieldtest::Inner>() {
  return std::tuple{field("n", &fieldtest::Inner::n), field("s", &fieldtest::Inner::s)};
}
template <>
constexpr auto zj::jsonFields<fieldtest::All>() {
  using fieldtest::All;
  // Table order is also the order in which the keys are written. Several keys differ from their
  // member names (optvec, optm, any, raw, time), and type errors quote the key, not the member.
  return std::tuple{field("str", &All::str), field("i32", &All::i32), field("i64", &All::i64), field("f", &All::f),
                    field("b", &All::b),     field("rec", &All::rec), field("vec", &All::vec), field("optvec", &All::optVec),
                    field("m", &All::m),     field("optm", &All::optM), field("any", &All::a), field("raw", &All::r),
                    field("time", &All::t)};
}
template <>
constexpr auto zj::jsonFields<fieldtest::Cased>() {
  // The two keys are equal once case is ignored, so their order here decides where an inexact
  // spelling goes. Swapping them would change the result for "Key".
  return std::tuple{field("key", &fieldtest::Cased::lower), field("KEY", &fieldtest::Cased::upper)};
}
template <>
constexpr auto zj::jsonFields<fieldtest::Omit>() {
  using fieldtest::Omit;
  return std::tuple{field("str", &Omit::str, kOmitEmpty),   field("i", &Omit::i, kOmitEmpty),
                    field("f", &Omit::f, kOmitEmpty),       field("b", &Omit::b, kOmitEmpty),
                    field("vec", &Omit::vec, kOmitEmpty),   field("optvec", &Omit::optVec, kOmitEmpty),
                    field("optm", &Omit::optM, kOmitEmpty), field("any", &Omit::a, kOmitEmpty),
                    field("rec", &Omit::rec, kOmitEmpty),   field("time", &Omit::t, kOmitEmpty)};
}
template <>
constexpr auto zj::jsonFields<fieldtest::HasPicky>() {
  using fieldtest::HasPicky;
  return std::tuple{field("before", &HasPicky::before), field("p", &HasPicky::p), field("after", &HasPicky::after)};
}

template <>
constexpr auto zj::jsonFields<fieldtest::Maps>() {
  using fieldtest::Maps;
  return std::tuple{field("any", &Maps::any, kOmitEmpty), field("text", &Maps::text), field("a<b", &Maps::odd)};
}

namespace {

using fieldtest::All;

// Gives each field a value other than its default, so that a test can tell a field left alone from
// one that was cleared or overwritten.
All prefilled() {
  All a;
  a.str = "keep";
  a.i32 = 7;
  a.i64 = 8;
  a.f = 1.5;
  a.b = true;
  a.rec = {3, "r"};
  a.vec = {1, 2};
  a.optVec = std::vector<std::string>{"x"};
  a.m = {{"k", 1}};
  a.optM = std::map<std::string, zj::Any>{{"k", zj::Any(1.0)}};
  a.a = zj::Any("text");
  a.r.text = "[1]";
  a.t = *zelk::clock::parseRfc3339("2024-01-02T03:04:05Z");
  return a;
}

TEST(JsonFields, ReadsEveryKindOfField) {
  All a;
  // The integers sit on the edge of their types: the lowest int32 and the highest int64. The raw
  // value has blanks both around and inside it.
  auto r = zj::decodeInto(R"({"str":"s\u003c\n\u00e9","i32":-2147483648,"i64":9223372036854775807,"f":2.5e3,"b":true,
    "rec":{"n":4,"s":"in"},"vec":[1,2,3],"optvec":[],"m":{"b":2,"a":1},"optm":{"x":[1,"two",null,true,{"y":1e2}]},
    "any":12,"raw":  [1, 2 ,{"a" : "b"}]  ,"time":"2024-02-03T04:05:06.123456789+02:00"})",
                           a);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(a.str, "s<\n\xC3\xA9");
  EXPECT_EQ(a.i32, -2147483648);
  EXPECT_EQ(a.i64, 9223372036854775807);
  EXPECT_EQ(a.f, 2500);
  EXPECT_TRUE(a.b);
  EXPECT_EQ(a.rec, (fieldtest::Inner{4, "in"}));
  EXPECT_EQ(a.vec, (std::vector<std::int32_t>{1, 2, 3}));
  ASSERT_TRUE(a.optVec.has_value());
  // An empty array makes the optional list present with no elements, whereas null would make it
  // absent.
  EXPECT_TRUE(a.optVec->empty());
  EXPECT_EQ(a.m, (std::map<std::string, std::int32_t>{{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(a.optM.has_value());
  const auto* list = a.optM->at("x").asList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ(*(*list)[0].asNumber(), 1.0);
  EXPECT_EQ(*(*list)[1].asString(), "two");
  EXPECT_TRUE((*list)[2].isNull());
  EXPECT_EQ(*(*list)[3].asBool(), true);
  EXPECT_EQ(*(*list)[4].asMap()->at("y").asNumber(), 100.0);
  EXPECT_EQ(*a.a.asNumber(), 12.0);
  // Blanks around a raw value are dropped, but those inside it are kept byte for byte.
  EXPECT_EQ(a.r.text, R"([1, 2 ,{"a" : "b"}])");
  EXPECT_EQ(zelk::clock::formatRfc3339Nano(a.t), "2024-02-03T04:05:06.123456789+02:00");
}

TEST(JsonFields, NullLeavesScalarsAndRecordsButEmptiesListsMapsAndAny) {
  All a = prefilled();
  // The copy must be taken before decoding, since the checks below compare against the old values.
  const All before = a;
  auto r = zj::decodeInto(R"({"str":null,"i32":null,"i64":null,"f":null,"b":null,"rec":null,"vec":null,
    "optvec":null,"m":null,"optm":null,"any":null,"raw":null,"time":null})",
                           a);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(a.str, before.str);
  EXPECT_EQ(a.i32, before.i32);
  EXPECT_EQ(a.i64, before.i64);
  EXPECT_EQ(a.f, before.f);
  EXPECT_EQ(a.b, before.b);
  EXPECT_EQ(a.rec, before.rec);
  EXPECT_EQ(a.t, before.t);
  EXPECT_TRUE(a.vec.empty());
  EXPECT_FALSE(a.optVec.has_value());
  EXPECT_TRUE(a.m.empty());
  EXPECT_FALSE(a.optM.has_value());
  EXPECT_TRUE(a.a.isNull());
  // Raw neither keeps its old text nor becomes empty: it stores the literal null, so a reader can
  // tell a null key from an absent one.
  EXPECT_EQ(a.r.text, "null");
}

TEST(JsonFields, AbsentKeysLeaveFieldsAndRawStaysEmpty) {
  auto a = zj::decode<All>(R"({"unknown":{"deep":[1,{"x":null}]},"other":1})");
  ASSERT_TRUE(a.has_value()) << a.error().text;
  EXPECT_FALSE(a->optVec.has_value());
  EXPECT_FALSE(a->optM.has_value());
  EXPECT_TRUE(a->r.empty());
  EXPECT_TRUE(a->t.isZero());
}

TEST(JsonFields, KeyMatchingPrefersExactThenIgnoresCase) {
  // The document order is the reverse of the table order. If the first match without case won,
  // "KEY" would go into lower, "key" would then overwrite it, and upper would stay empty.
  auto c = zj::decode<fieldtest::Cased>(R"({"KEY":"upper","key":"lower"})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->lower, "lower");
  EXPECT_EQ(c->upper, "upper");
  // No exact match: the first field in table order that matches without case.
  c = zj::decode<fieldtest::Cased>(R"({"Key":"x"})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->lower, "x");
  EXPECT_EQ(c->upper, "");
  auto a = zj::decode<All>(R"({"STR":"a","I32":5,"Rec":{"N":2}})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->str, "a");
  EXPECT_EQ(a->i32, 5);
  EXPECT_EQ(a->rec.n, 2);
}

TEST(JsonFields, DuplicateKeysLaterWins) {
  // A repeated key replaces the earlier value as a whole: [1,2] followed by [3] leaves one
  // element, not three. "I32" counts as a repeat of "i32" because it matches the same field.
  auto a = zj::decode<All>(R"({"str":"first","str":"second","vec":[1,2],"vec":[3],"i32":1,"I32":2})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->str, "second");
  EXPECT_EQ(a->vec, (std::vector<std::int32_t>{3}));
  EXPECT_EQ(a->i32, 2);
}

struct ErrCase {
  const char* name;
  const char* doc;
  const char* errorHas;  // text the error must contain
};

class TypeErrors : public ::testing::TestWithParam<ErrCase> {};

TEST_P(TypeErrors, NameTheKeyAndTheTypeFound) {
  const auto& c = GetParam();
  All a;
  auto r = zj::decodeInto(c.doc, a);
  ASSERT_FALSE(r.has_value()) << c.doc;
  EXPECT_NE(r.error().text.find(c.errorHas), std::string::npos) << r.error().text;
}

// Integer fields accept only whole numbers written without point or exponent, so 1.0 and 1e2 are
// refused although their values are whole. 2147483648 and -2147483649 lie one past either end of
// int32. A fault in a nested record is named by its path, "rec.n", while one in a list element is
// named by the key of the list alone. The generator reuses each row's name as the test name, so
// names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, TypeErrors,
    ::testing::Values(ErrCase{"StringGetsNumber", R"({"str":5})", R"(cannot decode number into field "str" of type string)"},
                      ErrCase{"StringGetsObject", R"({"str":{}})", R"(object into field "str")"},
                      ErrCase{"IntFraction", R"({"i32":1.5})", R"(number 1.5 into field "i32" of type int32)"},
                      ErrCase{"IntExponent", R"({"i32":1e2})", "number 1e2"},
                      ErrCase{"IntWholeWithPoint", R"({"i32":1.0})", "number 1.0"},
                      ErrCase{"IntTooLarge", R"({"i32":2147483648})", "number 2147483648"},
                      ErrCase{"IntTooSmall", R"({"i32":-2147483649})", "number -2147483649"},
                      ErrCase{"IntGetsText", R"({"i32":"5"})", R"(string into field "i32")"},
                      ErrCase{"IntGetsBool", R"({"i32":true})", "bool into field"},
                      ErrCase{"Int64TooLarge", R"({"i64":9223372036854775808})", "int64"},
                      ErrCase{"FloatOverflow", R"({"f":1e400})", "number 1e400"},
                      ErrCase{"AnyOverflow", R"({"any":[-1e400]})", "number -1e400"},
                      ErrCase{"BoolGetsNumber", R"({"b":0})", R"(number into field "b" of type bool)"},
                      ErrCase{"NestedField", R"({"rec":{"n":"x"}})", R"(field "rec.n")"},
                      ErrCase{"ListGetsObject", R"({"vec":{}})", "object into field \"vec\" of type array"},
                      ErrCase{"ListElement", R"({"vec":[1,"2"]})", R"(string into field "vec")"},
                      ErrCase{"MapGetsList", R"({"m":[]})", "array into field \"m\" of type object"},
                      ErrCase{"OptMapGetsList", R"({"optm":[1]})", "array into field \"optm\" of type object"},
                      ErrCase{"OptListGetsObject", R"({"optvec":{}})", "object into field \"optvec\" of type array"},
                      ErrCase{"OptListGetsText", R"({"optvec":"x"})", "string into field \"optvec\""},
                      ErrCase{"TimeGetsNumber", R"({"time":5})", "number into field \"time\""},
                      ErrCase{"TimeBadText", R"({"time":"yesterday"})", "yesterday"},
                      ErrCase{"TopLevelNotObject", R"([1])", "array into a value of type object"}),
    [](const auto& info) { return std::string(info.param.name); });

// A wrong type does not end the decode. The refused "2" still takes its place in the list, with
// the default 0, so the 3 after it keeps index 2.
TEST(JsonFields, TypeErrorStillFillsTheOtherFields) {
  All a;
  auto r = zj::decodeInto(R"({"i32":"x","str":"y","vec":[1,"2",3]})", a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(a.str, "y");
  EXPECT_EQ(a.vec, (std::vector<std::int32_t>{1, 0, 3}));
  // The first error is the one reported.
  EXPECT_NE(r.error().text.find("\"i32\""), std::string::npos);
}

TEST(JsonFields, NumbersBeyondRangeOrTinyAreHandled) {
  // 1e-400 is too small for a double and reads as 0, while 1e400 in the error table is refused.
  // The twenty nines are rounded to the nearest double, which is 1e20. -0 is a valid int32.
  auto a = zj::decode<All>(R"({"f":1e-400,"any":99999999999999999999,"i32":-0})");
  ASSERT_TRUE(a.has_value()) << a.error().text;
  EXPECT_EQ(a->f, 0.0);
  EXPECT_EQ(*a->a.asNumber(), 1e20);
  EXPECT_EQ(a->i32, 0);
}

class Invalid : public ::testing::TestWithParam<const char*> {};

// Syntax must be settled for the whole document before a field is written. In {"str":"a",} the
// value of str is complete before the fault, yet the target has to keep "keep".
TEST_P(Invalid, IsADecodingErrorAndTheTargetStaysUnchanged) {
  All a = prefilled();
  const All before = a;
  auto r = zj::decodeInto(GetParam(), a);
  ASSERT_FALSE(r.has_value()) << GetParam();
  EXPECT_NE(r.error().text.find("syntax error"), std::string::npos) << r.error().text;
  EXPECT_EQ(a.str, before.str);
  EXPECT_EQ(a.vec, before.vec);
  EXPECT_EQ(a.optM, before.optM);
  EXPECT_EQ(a.r, before.r);
}

// Inside the raw literals a backslash reaches the parser as written, so "\x" and "\q" test bad
// JSON escapes. The last row is an ordinary literal because there the compiler itself must produce
// the control byte 01.
INSTANTIATE_TEST_SUITE_P(
    Docs, Invalid,
    ::testing::Values("", "   ", "{", R"({"str":"a")", R"({"str":"a",)", R"({"str":"a",})", R"({"str" "a"})",
                      R"({str:"a"})", R"({"str":'a'})", R"({"str":"a"}})", R"({"str":"a"} x)", R"({"str":"a"}{})",
                      R"({"str":"tab	inside"})", R"({"str":"\x"})", R"({"str":"\u12"})", R"({"vec":[1,2,]})",
                      R"({"vec":[,1]})", R"({"i32":01})", R"({"i32":-})", R"({"i32":1.})", R"({"i32":.5})",
                      R"({"i32":+1})", R"({"f":1e})", R"({"b":tru})", R"({"b":True})", R"({"any":nul})",
                      // Broken JSON in places no field reads must fail all the same.
                      R"({"unknown":[1,2,]})", R"({"unknown":{"a" 1}})", R"({"unknown":"\q"})", R"({"unknown":NaN})",
                      R"({"raw":[1,}, "str":"x"})", R"({"str":"x","unknown":[)", "{\"str\":\"x\",\"u\":\"\x01\"}"));

TEST(JsonFields, StringsAcceptLoneSurrogatesAndInvalidUtf8AsReplacement) {
  auto a = zj::decode<All>("{\"str\":\"a\\ud800b\\udc00c\\ud83d\\ude00\xff\"}");
  ASSERT_TRUE(a.has_value()) << a.error().text;
  // The literal is split before b and c because both are hex digits and would otherwise be taken
  // into the \xBD escape.
  EXPECT_EQ(a->str, "a\xEF\xBF\xBD"
                    "b\xEF\xBF\xBD"
                    "c\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(JsonFields, DeepNestingIsAnErrorNotACrash) {
  // The keys lead to different readers: a skipped value, an Any, raw text and a typed list. For
  // vec the inner arrays are of the wrong type as well, but the nesting error has to be the one
  // reported.
  for (const std::string key : {"unknown", "any", "raw", "vec"}) {
    const std::size_t depth = 200000;
    std::string doc = "{\"" + key + "\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto r = zj::decode<All>(doc);
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_NE(r.error().text.find("nesting too deep"), std::string::npos) << r.error().text;
  }
  // Nesting within the limit is fine.
  std::string ok = "{\"any\":" + std::string(900, '[') + std::string(900, ']') + "}";
  EXPECT_TRUE(zj::decode<All>(ok).has_value());
}

TEST(JsonFields, HugeDocumentsDecode) {
  // Half of the size goes into an array under a key no field reads, the other half into one long
  // string, so both skipping and storing are tested at scale.
  const std::size_t n = zelk::testing::kHugeDocumentBytes;
  std::string doc = "{\"unknown\":[";
  doc.reserve(n + 100);
  while (doc.size() < n / 2) doc += "{\"a\":[1,2.5,\"x\",null,true]},";
  // The loop leaves a comma at the end of the array, so the 0 is needed as a last element to keep
  // the document valid.
  doc += "0],\"str\":\"";
  doc.append(n / 2, 'x');
  doc += "\"}";
  auto a = zj::decode<All>(doc);
  ASSERT_TRUE(a.has_value()) << a.error().text;
  EXPECT_EQ(a->str.size(), n / 2);
  // Only the closing brace is removed, so the fault shows at the very end, after the whole
  // document has been read.
  doc.pop_back();  // truncated
  EXPECT_FALSE(zj::decode<All>(doc).has_value());
}

TEST(JsonFields, FirstValueOnlyIgnoresWhatFollows) {
  All a;
  auto r = zj::decodeInto(R"({"str":"a"} trailing {)", a, {.firstValueOnly = true});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(a.str, "a");
  // Without the option, text after the first value is an error, even though that value itself is
  // complete.
  EXPECT_FALSE(zj::decodeInto(R"({"str":"a"} trailing)", a).has_value());
}

TEST(JsonFields, SelfDecodingTypeGetsExactTextAndItsErrorStopsAtOnce) {
  fieldtest::HasPicky h;
  auto r = zj::decodeInto(R"({"before":"b","p": {"x" : 1} ,"after":"a"})", h);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(h.p.seen, R"({"x" : 1})");
  EXPECT_EQ(h.after, "a");

  fieldtest::HasPicky g;
  // Differs from a wrong type in an ordinary field, after which the remaining fields are still
  // read: an error returned by UnmarshalJSON ends the decode, and its text is passed on without
  // change.
  r = zj::decodeInto(R"({"before":"b","p":1,"after":"a"})", g);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "picky refuses 1");
  EXPECT_EQ(g.before, "b");  // read before the error: kept
  EXPECT_EQ(g.after, "");    // after it: never read

  // A syntax error after the failing value still wins, and nothing is filled.
  fieldtest::HasPicky k;
  r = zj::decodeInto(R"({"before":"b","p":1,"after":})", k);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("syntax error"), std::string::npos);
  EXPECT_EQ(k.before, "");

  // null reaches the type as the text null.
  fieldtest::HasPicky n;
  ASSERT_TRUE(zj::decodeInto(R"({"p":null})", n).has_value());
  // For a string or record null changes nothing, but a self-decoding type is called with it and
  // decides for itself.
  EXPECT_EQ(n.p.seen, "null");
}

// Documents simdjson accepts are decided on its tape, errors included; what it refuses is read by
// the text reader. Either way the outcome, the error text and every field
// (a prefilled target shows what an error leaves) equal the text reader's alone.
TEST(JsonFields, TapeAndTextReaderGiveTheSameOutcome) {
  struct Case {
    const char* doc;
    // True when the tape reader decides the outcome, even if that outcome is an error. False when
    // it declines and leaves the document to the text reader.
    bool onTape;
  } cases[] = {
      {R"({"str":"s\u003c\n\u00e9\/","i32":-2147483648,"i64":9223372036854775807,"f":2.5e3,"b":true,
          "rec":{"n":1,"s":"x"},"vec":[1,2],"optvec":["a"],"m":{"b":2,"a":1},"optm":{"k":[1,{"x":null}]},
          "any":{"z":[true,"s",-1.5e-3]},"raw":  [1, 2 ] ,"time":"2024-01-02T03:04:05.5+01:00"})", true},
      {R"({"f":-0,"any":-0,"i32":-0,"i64":-0})", true},
      {R"({"f":1e-400,"any":2.5e-320,"i32":7})", true},
      {R"({"f":18446744073709551615,"any":9223372036854775808,"i64":-9223372036854775808})", true},
      {R"({"STR":"a","str":"b","Str":"c","rec":{"N":1,"n":2},"m":{"a":1,"a":2}})", true},
      {R"({"raw":"t\"x","str":null,"vec":null,"optvec":null,"optm":null,"any":null,"rec":null})", true},
      {R"({"raw":12.50 , "unknown":[{"a":[]}]})", true},
      {" \n{\"raw\":true}\n ", true},
      {R"({"rec":{"n":1,"s":"x"},"vec":[1,2],"str":"\u0000"})", true},
      // Refused by simdjson: read by the text reader.
      {R"({"any":99999999999999999999,"str":"a"})", false},
      {R"({"str":"a\ud800b"})", false},
      {"{\"str\":\"a\xff\"}", false},
      {R"({"f":1e400})", false},
      {R"({"str":"a"} trailing)", false},
      {"", false},
      // Errors to report: decided on the tape, worded as the text reader words them.
      {R"({"i32":1.0,"str":"kept"})", true},
      {R"({"i32":1e2})", true},
      {R"({"i32":2147483648})", true},
      {R"({"i64":9223372036854775808})", true},
      {R"({"i64":-1.5e3 ,"i32":-0.0})", true},
      {R"({"str":1,"vec":[1,"2",3],"b":"x"})", true},
      {R"({"time":"yesterday","str":"kept"})", true},
      {R"({"rec":[],"m":[],"optvec":{}})", true},
      {R"({"rec":{"n":"1","s":2},"vec":[1,2.5],"f":"x","optm":{"k":[1]},"any":[1,"x"]})", true},
  };
  for (const auto& c : cases) {
    // Each reader gets its own prefilled target, so that fields an error leaves untouched can be
    // compared too.
    All both = prefilled();
    const auto r = zj::decodeInto(c.doc, both);
    All tape = prefilled();
    const auto rtape = zj::decodeIntoOnTape(c.doc, tape);
    // The result has two levels: the outer one says whether the tape reader decided, the inner one
    // whether the decode succeeded.
    EXPECT_EQ(rtape.has_value(), c.onTape) << c.doc;
    All text = prefilled();
    const auto rt = zj::decodeIntoText(c.doc, text);
    ASSERT_EQ(r.has_value(), rt.has_value()) << c.doc;
    if (!r) {
      EXPECT_EQ(r.error().text, rt.error().text);
      EXPECT_EQ(r.error().located, rt.error().located);
    }
    EXPECT_EQ(zj::encode(both).value(), zj::encode(text).value()) << c.doc;
    // Raw is compared on its own because the encoded text cannot show every difference: an empty
    // Raw and one holding null are both written as null.
    EXPECT_EQ(both.r, text.r) << c.doc;
    if (rtape) {
      ASSERT_EQ(rtape->has_value(), rt.has_value()) << c.doc;
      if (!rt) {
        EXPECT_EQ(rtape->error().text, rt.error().text);
      }
      EXPECT_EQ(zj::encode(tape).value(), zj::encode(text).value()) << c.doc;
      EXPECT_EQ(tape.r, text.r) << c.doc;
    } else {
      // A declined document must not have changed the target, as the text reader then fills that
      // same target and would otherwise mix in partial results.
      EXPECT_EQ(zj::encode(tape).value(), zj::encode(prefilled()).value()) << c.doc;  // left untouched
    }
  }

  // Deeper than the tape reader goes: the text reader decides, also on its own limit.
  for (int depth : {600, 999, 1001}) {
    // The enclosing object adds one level to the arrays, so 999 makes 1000 levels in all and 1001
    // makes 1002.
    const std::string doc = R"({"any":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    All tape, text, both;
    EXPECT_FALSE(zj::decodeIntoOnTape(doc, tape).has_value()) << depth;
    EXPECT_EQ(zj::decodeInto(doc, both).has_value(), zj::decodeIntoText(doc, text).has_value()) << depth;
  }
}

TEST(JsonFields, SelfDecodingTypeOnTheTapeGetsExactTextAndStopsAtItsError) {
  fieldtest::HasPicky h;
  // The "]" inside the string must not be taken for the end of the array, or the text handed to
  // the type would be cut short.
  auto r = zj::decodeIntoOnTape(R"({"before":"b","p": {"x" : [1, "]"]} ,"after":"a"})", h);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(h.p.seen, R"({"x" : [1, "]"]})");
  EXPECT_EQ(h.after, "a");

  fieldtest::HasPicky g;
  r = zj::decodeIntoOnTape(R"({"before":"b","p":1 ,"after":"a"})", g);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().text, "picky refuses 1");
  // The blank between the 1 and the comma is not part of the value; with it the text would not
  // equal "1" and would not be refused.
  EXPECT_EQ(g.p.seen, "1");
  EXPECT_EQ(g.before, "b");
  EXPECT_EQ(g.after, "");
}

TEST(JsonFields, WritesFieldsInOrderWithNullForAbsentListsAndSortedMaps) {
  All a;
  // In a default object the plain vec and m are written as [] and {}, whereas the absent optvec
  // and optm, the null Any and the empty Raw are all written as null.
  EXPECT_EQ(zj::encode(a).value(),
            R"({"str":"","i32":0,"i64":0,"f":0,"b":false,"rec":{"n":0,"s":""},"vec":[],"optvec":null,"m":{},)"
            R"("optm":null,"any":null,"raw":null,"time":"0001-01-01T00:00:00Z"})");
  a.str = "<a&b>";
  a.f = 0.1;
  a.optVec = std::vector<std::string>{};
  // Keys are sorted by byte value, so "B" comes before "a" in the output.
  a.m = {{"b", 2}, {"B", 3}, {"a", 1}};
  a.optM = std::map<std::string, zj::Any>{{"z", zj::Any(zj::Any::List{zj::Any(1.5), zj::Any(nullptr), zj::Any("s")})}};
  a.r.text = R"({"x" : 1})";
  // The fraction .120 is written back as .12, without its trailing zero, while the offset is kept
  // and not converted to UTC.
  a.t = *zelk::clock::parseRfc3339("2024-02-03T04:05:06.120+02:00");
  EXPECT_EQ(zj::encode(a).value(),
            R"({"str":"\u003ca\u0026b\u003e","i32":0,"i64":0,"f":0.1,"b":false,"rec":{"n":0,"s":""},"vec":[],)"
            R"("optvec":[],"m":{"B":3,"a":1,"b":2},"optm":{"z":[1.5,null,"s"]},"any":null,"raw":{"x" : 1},)"
            R"("time":"2024-02-03T04:05:06.12+02:00"})");
}

TEST(JsonFields, OmitEmptyLeavesOutEmptyValuesButNeverRecords) {
  fieldtest::Omit o;
  EXPECT_EQ(zj::encode(o).value(), R"({"rec":{"n":0,"s":""},"time":"0001-01-01T00:00:00Z"})");
  // Being present does not save an empty list or map: under kOmitEmpty it is left out just like an
  // absent one.
  o.optVec = std::vector<std::int32_t>{};
  o.optM = std::map<std::string, std::string>{};
  EXPECT_EQ(zj::encode(o).value(), R"({"rec":{"n":0,"s":""},"time":"0001-01-01T00:00:00Z"})");
  o.str = "s";
  o.i = -1;
  o.f = 0.5;
  o.b = true;
  // Emptiness is judged by the number of elements and not by their values, so a list holding a
  // single 0 is written.
  o.vec = {0};
  o.optVec->push_back(0);
  o.optM->emplace("k", "");
  // An Any counts as empty when it is null. The false it holds here is written, whereas a plain
  // bool field that is false is left out.
  o.a = zj::Any(false);
  EXPECT_EQ(zj::encode(o).value(),
            R"({"str":"s","i":-1,"f":0.5,"b":true,"vec":[0],"optvec":[0],"optm":{"k":""},"any":false,)"
            R"("rec":{"n":0,"s":""},"time":"0001-01-01T00:00:00Z"})");
}

TEST(JsonFields, RecordMapsSortTheirKeysAndLaterDuplicatesWinOnBothReaders) {
  // Both maps repeat a key with another key in between. For "a" the 4 replaces the 1, and for "z"
  // the object replaces the array, so sorting must not lose which entry came later.
  const char* doc = R"({"text":{"b":"2","a":"1","c":"3","a":"4"},"any":{"z":[1],"y":null,"z":{"k":true}},"a<b":5})";
  fieldtest::Maps tape;
  const auto onTape = zj::decodeIntoOnTape(doc, tape);
  ASSERT_TRUE(onTape.has_value());
  ASSERT_TRUE(onTape->has_value());
  fieldtest::Maps text;
  ASSERT_TRUE(zj::decodeIntoText(doc, text).has_value());
  EXPECT_EQ(tape, text);
  EXPECT_EQ(tape.odd, 5);
  EXPECT_EQ(tape.text, (std::map<std::string, std::string>{{"a", "4"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(tape.any->at("z"), zj::Any(zj::Any::Map{{"k", zj::Any(true)}}));
  EXPECT_EQ(zj::encode(tape).value(),
            R"({"any":{"y":null,"z":{"k":true}},"text":{"a":"4","b":"2","c":"3"},"a\u003cb":5})");

  fieldtest::Maps empty;  // the first field left out: no comma before the next
  empty.text.emplace();
  EXPECT_EQ(zj::encode(empty).value(), R"({"text":{},"a\u003cb":0})");
  // Here null takes away the map that was present, and {} gives any a present but empty one, which
  // kOmitEmpty still leaves out of the text.
  ASSERT_TRUE(zj::decodeInto(R"({"text":null,"any":{}})", empty).has_value());
  EXPECT_FALSE(empty.text.has_value());
  EXPECT_EQ(zj::encode(empty).value(), R"({"text":null,"a\u003cb":0})");
}

TEST(JsonFields, AnyHoldsEveryNumberAsADouble) {
  EXPECT_EQ(zj::Any(7), zj::Any(7.0));
  EXPECT_EQ(zj::Any(std::int64_t{1} << 40), zj::Any(1099511627776.0));
  // 4000000000 is above the int32 maximum, so a conversion by way of a signed 32-bit value would
  // turn it negative.
  EXPECT_EQ(zj::Any(std::uint32_t{4000000000}), zj::Any(4e9));
  EXPECT_TRUE(zj::Any(true).isBool());
  // A whole number held as a double is written as plain digits, without a point or exponent, so an
  // integer field can read it back.
  EXPECT_EQ(zj::encode(zj::Any(std::int64_t{2147483646})).value(), "2147483646");
}

TEST(JsonFields, NonFiniteFloatFailsTheEncoding) {
  All a;
  a.f = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(zj::encode(a).has_value());
  // The first field is made finite again so that the second failure can only come from the NaN
  // inside the Any.
  a.f = 0;
  a.a = zj::Any(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(zj::encode(a).has_value());
}

TEST(JsonFields, WrittenTextReadsBackToTheSameValue) {
  All a = prefilled();
  // Mixes characters that need an escape (tab, quote, backslash, angle brackets) with the line
  // separator U+2028 and a four-byte character.
  a.str = "tab\t\"quote\" \\ <tag> \xE2\x80\xA8 \xF0\x9F\x98\x80";
  a.r.text = R"({"k":[1,2]})";
  a.a = zj::Any(zj::Any::Map{{"n", zj::Any(1e-7)}, {"big", zj::Any(1e21)}, {"neg", zj::Any(-0.25)}});
  const std::string text = zj::encode(a).value();
  auto b = zj::decode<All>(text);
  ASSERT_TRUE(b.has_value()) << b.error().text;
  // Comparing the two encodings covers all fields at once. The checks on str and a then compare
  // decoded values directly, so an error made alike in both encodings would still show there.
  EXPECT_EQ(zj::encode(*b).value(), text);
  EXPECT_EQ(b->str, a.str);
  EXPECT_EQ(b->a, a.a);
}

}  // namespace
