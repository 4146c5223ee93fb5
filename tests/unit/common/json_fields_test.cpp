// The field-table engine: key matching, null, type errors, raw text, validity of the whole
// document, limits, and the written form.
#include <gtest/gtest.h>

#include <string>

#include "common/json/fields.hpp"
#include "fixtures/huge_document.hpp"

namespace zj = zelk::json;

namespace fieldtest {

struct Inner {
  std::int32_t N = 0;
  std::string S;
  bool operator==(const Inner&) const = default;
};

struct All {
  std::string Str;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  double F = 0;
  bool B = false;
  Inner Rec;
  std::vector<std::int32_t> Vec;
  std::optional<std::vector<std::string>> OptVec;
  std::map<std::string, std::int32_t> M;
  std::optional<std::map<std::string, zj::Any>> OptM;
  zj::Any A;
  zj::Raw R;
  zelk::Timestamp T;
};

// Two keys that differ only in case: an exact match must win over a case-insensitive one.
struct Cased {
  std::string Lower;
  std::string Upper;
};

struct Omit {
  std::string Str;
  std::int32_t I = 0;
  double F = 0;
  bool B = false;
  std::vector<std::int32_t> Vec;
  std::optional<std::vector<std::int32_t>> OptVec;
  std::optional<std::map<std::string, std::string>> OptM;
  zj::Any A;
  Inner Rec;
  zelk::Timestamp T;
};

// Decodes itself from its raw text; the text "1" is refused.
struct Picky {
  std::string seen;
  zelk::Result<> UnmarshalJSON(zj::RawInput in) {
    seen.assign(in.text);
    if (in.text == "1") return zelk::fail("picky refuses 1");
    return {};
  }
};

struct HasPicky {
  std::string Before;
  Picky P;
  std::string After;
};

// Record maps (one sorted array each), and a key that must be escaped when written.
struct Maps {
  zj::MapOf<zj::Any> Any;
  zj::MapOf<std::string> Text;
  std::int32_t Odd = 0;
  bool operator==(const Maps&) const = default;
};

}  // namespace fieldtest

template <>
constexpr auto zj::json_fields<fieldtest::Inner>() {
  return std::tuple{field("n", &fieldtest::Inner::N), field("s", &fieldtest::Inner::S)};
}
template <>
constexpr auto zj::json_fields<fieldtest::All>() {
  using fieldtest::All;
  return std::tuple{field("str", &All::Str), field("i32", &All::I32), field("i64", &All::I64), field("f", &All::F),
                    field("b", &All::B),     field("rec", &All::Rec), field("vec", &All::Vec), field("optvec", &All::OptVec),
                    field("m", &All::M),     field("optm", &All::OptM), field("any", &All::A), field("raw", &All::R),
                    field("time", &All::T)};
}
template <>
constexpr auto zj::json_fields<fieldtest::Cased>() {
  return std::tuple{field("key", &fieldtest::Cased::Lower), field("KEY", &fieldtest::Cased::Upper)};
}
template <>
constexpr auto zj::json_fields<fieldtest::Omit>() {
  using fieldtest::Omit;
  return std::tuple{field("str", &Omit::Str, omit_empty),   field("i", &Omit::I, omit_empty),
                    field("f", &Omit::F, omit_empty),       field("b", &Omit::B, omit_empty),
                    field("vec", &Omit::Vec, omit_empty),   field("optvec", &Omit::OptVec, omit_empty),
                    field("optm", &Omit::OptM, omit_empty), field("any", &Omit::A, omit_empty),
                    field("rec", &Omit::Rec, omit_empty),   field("time", &Omit::T, omit_empty)};
}
template <>
constexpr auto zj::json_fields<fieldtest::HasPicky>() {
  using fieldtest::HasPicky;
  return std::tuple{field("before", &HasPicky::Before), field("p", &HasPicky::P), field("after", &HasPicky::After)};
}

template <>
constexpr auto zj::json_fields<fieldtest::Maps>() {
  using fieldtest::Maps;
  return std::tuple{field("any", &Maps::Any, omit_empty), field("text", &Maps::Text), field("a<b", &Maps::Odd)};
}

namespace {

using fieldtest::All;

All prefilled() {
  All a;
  a.Str = "keep";
  a.I32 = 7;
  a.I64 = 8;
  a.F = 1.5;
  a.B = true;
  a.Rec = {3, "r"};
  a.Vec = {1, 2};
  a.OptVec = std::vector<std::string>{"x"};
  a.M = {{"k", 1}};
  a.OptM = std::map<std::string, zj::Any>{{"k", zj::Any(1.0)}};
  a.A = zj::Any("text");
  a.R.text = "[1]";
  a.T = *zelk::clock::parse_rfc3339("2024-01-02T03:04:05Z");
  return a;
}

TEST(JsonFields, ReadsEveryKindOfField) {
  All a;
  auto r = zj::decode_into(R"({"str":"s\u003c\n\u00e9","i32":-2147483648,"i64":9223372036854775807,"f":2.5e3,"b":true,
    "rec":{"n":4,"s":"in"},"vec":[1,2,3],"optvec":[],"m":{"b":2,"a":1},"optm":{"x":[1,"two",null,true,{"y":1e2}]},
    "any":12,"raw":  [1, 2 ,{"a" : "b"}]  ,"time":"2024-02-03T04:05:06.123456789+02:00"})",
                           a);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(a.Str, "s<\n\xC3\xA9");
  EXPECT_EQ(a.I32, -2147483648);
  EXPECT_EQ(a.I64, 9223372036854775807);
  EXPECT_EQ(a.F, 2500);
  EXPECT_TRUE(a.B);
  EXPECT_EQ(a.Rec, (fieldtest::Inner{4, "in"}));
  EXPECT_EQ(a.Vec, (std::vector<std::int32_t>{1, 2, 3}));
  ASSERT_TRUE(a.OptVec.has_value());
  EXPECT_TRUE(a.OptVec->empty());
  EXPECT_EQ(a.M, (std::map<std::string, std::int32_t>{{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(a.OptM.has_value());
  const auto* list = a.OptM->at("x").as_list();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ(*(*list)[0].as_number(), 1.0);
  EXPECT_EQ(*(*list)[1].as_string(), "two");
  EXPECT_TRUE((*list)[2].is_null());
  EXPECT_EQ(*(*list)[3].as_bool(), true);
  EXPECT_EQ(*(*list)[4].as_map()->at("y").as_number(), 100.0);
  EXPECT_EQ(*a.A.as_number(), 12.0);
  EXPECT_EQ(a.R.text, R"([1, 2 ,{"a" : "b"}])");
  EXPECT_EQ(zelk::clock::format_rfc3339_nano(a.T), "2024-02-03T04:05:06.123456789+02:00");
}

TEST(JsonFields, NullLeavesScalarsAndRecordsButEmptiesListsMapsAndAny) {
  All a = prefilled();
  const All before = a;
  auto r = zj::decode_into(R"({"str":null,"i32":null,"i64":null,"f":null,"b":null,"rec":null,"vec":null,
    "optvec":null,"m":null,"optm":null,"any":null,"raw":null,"time":null})",
                           a);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(a.Str, before.Str);
  EXPECT_EQ(a.I32, before.I32);
  EXPECT_EQ(a.I64, before.I64);
  EXPECT_EQ(a.F, before.F);
  EXPECT_EQ(a.B, before.B);
  EXPECT_EQ(a.Rec, before.Rec);
  EXPECT_EQ(a.T, before.T);
  EXPECT_TRUE(a.Vec.empty());
  EXPECT_FALSE(a.OptVec.has_value());
  EXPECT_TRUE(a.M.empty());
  EXPECT_FALSE(a.OptM.has_value());
  EXPECT_TRUE(a.A.is_null());
  EXPECT_EQ(a.R.text, "null");
}

TEST(JsonFields, AbsentKeysLeaveFieldsAndRawStaysEmpty) {
  auto a = zj::decode<All>(R"({"unknown":{"deep":[1,{"x":null}]},"other":1})");
  ASSERT_TRUE(a.has_value()) << a.error().text;
  EXPECT_FALSE(a->OptVec.has_value());
  EXPECT_FALSE(a->OptM.has_value());
  EXPECT_TRUE(a->R.empty());
  EXPECT_TRUE(a->T.is_zero());
}

TEST(JsonFields, KeyMatchingPrefersExactThenIgnoresCase) {
  auto c = zj::decode<fieldtest::Cased>(R"({"KEY":"upper","key":"lower"})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Lower, "lower");
  EXPECT_EQ(c->Upper, "upper");
  // No exact match: the first field in table order that matches without case.
  c = zj::decode<fieldtest::Cased>(R"({"Key":"x"})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Lower, "x");
  EXPECT_EQ(c->Upper, "");
  auto a = zj::decode<All>(R"({"STR":"a","I32":5,"Rec":{"N":2}})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Str, "a");
  EXPECT_EQ(a->I32, 5);
  EXPECT_EQ(a->Rec.N, 2);
}

TEST(JsonFields, DuplicateKeysLaterWins) {
  auto a = zj::decode<All>(R"({"str":"first","str":"second","vec":[1,2],"vec":[3],"i32":1,"I32":2})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Str, "second");
  EXPECT_EQ(a->Vec, (std::vector<std::int32_t>{3}));
  EXPECT_EQ(a->I32, 2);
}

struct ErrCase {
  const char* name;
  const char* doc;
  const char* error_has;  // text the error must contain
};

class TypeErrors : public ::testing::TestWithParam<ErrCase> {};

TEST_P(TypeErrors, NameTheKeyAndTheTypeFound) {
  const auto& c = GetParam();
  All a;
  auto r = zj::decode_into(c.doc, a);
  ASSERT_FALSE(r.has_value()) << c.doc;
  EXPECT_NE(r.error().text.find(c.error_has), std::string::npos) << r.error().text;
}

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

TEST(JsonFields, TypeErrorStillFillsTheOtherFields) {
  All a;
  auto r = zj::decode_into(R"({"i32":"x","str":"y","vec":[1,"2",3]})", a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(a.Str, "y");
  EXPECT_EQ(a.Vec, (std::vector<std::int32_t>{1, 0, 3}));
  // The first error is the one reported.
  EXPECT_NE(r.error().text.find("\"i32\""), std::string::npos);
}

TEST(JsonFields, NumbersBeyondRangeOrTinyAreHandled) {
  auto a = zj::decode<All>(R"({"f":1e-400,"any":99999999999999999999,"i32":-0})");
  ASSERT_TRUE(a.has_value()) << a.error().text;
  EXPECT_EQ(a->F, 0.0);
  EXPECT_EQ(*a->A.as_number(), 1e20);
  EXPECT_EQ(a->I32, 0);
}

class Invalid : public ::testing::TestWithParam<const char*> {};

TEST_P(Invalid, IsADecodingErrorAndTheTargetStaysUnchanged) {
  All a = prefilled();
  const All before = a;
  auto r = zj::decode_into(GetParam(), a);
  ASSERT_FALSE(r.has_value()) << GetParam();
  EXPECT_NE(r.error().text.find("syntax error"), std::string::npos) << r.error().text;
  EXPECT_EQ(a.Str, before.Str);
  EXPECT_EQ(a.Vec, before.Vec);
  EXPECT_EQ(a.OptM, before.OptM);
  EXPECT_EQ(a.R, before.R);
}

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
  EXPECT_EQ(a->Str, "a\xEF\xBF\xBD"
                    "b\xEF\xBF\xBD"
                    "c\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(JsonFields, DeepNestingIsAnErrorNotACrash) {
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
  const std::size_t n = zelk::testing::kHugeDocumentBytes;
  std::string doc = "{\"unknown\":[";
  doc.reserve(n + 100);
  while (doc.size() < n / 2) doc += "{\"a\":[1,2.5,\"x\",null,true]},";
  doc += "0],\"str\":\"";
  doc.append(n / 2, 'x');
  doc += "\"}";
  auto a = zj::decode<All>(doc);
  ASSERT_TRUE(a.has_value()) << a.error().text;
  EXPECT_EQ(a->Str.size(), n / 2);
  doc.pop_back();  // truncated
  EXPECT_FALSE(zj::decode<All>(doc).has_value());
}

TEST(JsonFields, FirstValueOnlyIgnoresWhatFollows) {
  All a;
  auto r = zj::decode_into(R"({"str":"a"} trailing {)", a, {.first_value_only = true});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(a.Str, "a");
  EXPECT_FALSE(zj::decode_into(R"({"str":"a"} trailing)", a).has_value());
}

TEST(JsonFields, SelfDecodingTypeGetsExactTextAndItsErrorStopsAtOnce) {
  fieldtest::HasPicky h;
  auto r = zj::decode_into(R"({"before":"b","p": {"x" : 1} ,"after":"a"})", h);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(h.P.seen, R"({"x" : 1})");
  EXPECT_EQ(h.After, "a");

  fieldtest::HasPicky g;
  r = zj::decode_into(R"({"before":"b","p":1,"after":"a"})", g);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "picky refuses 1");
  EXPECT_EQ(g.Before, "b");  // read before the error: kept
  EXPECT_EQ(g.After, "");    // after it: never read

  // A syntax error after the failing value still wins, and nothing is filled.
  fieldtest::HasPicky k;
  r = zj::decode_into(R"({"before":"b","p":1,"after":})", k);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("syntax error"), std::string::npos);
  EXPECT_EQ(k.Before, "");

  // null reaches the type as the text null.
  fieldtest::HasPicky n;
  ASSERT_TRUE(zj::decode_into(R"({"p":null})", n).has_value());
  EXPECT_EQ(n.P.seen, "null");
}

// Documents simdjson accepts are decided on its tape, errors included; what it refuses is read by
// the text reader. Either way the outcome, the error text and every field
// (a prefilled target shows what an error leaves) equal the text reader's alone.
TEST(JsonFields, TapeAndTextReaderGiveTheSameOutcome) {
  struct Case {
    const char* doc;
    bool on_tape;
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
    All both = prefilled();
    const auto r = zj::decode_into(c.doc, both);
    All tape = prefilled();
    const auto rtape = zj::decode_into_on_tape(c.doc, tape);
    EXPECT_EQ(rtape.has_value(), c.on_tape) << c.doc;
    All text = prefilled();
    const auto rt = zj::decode_into_text(c.doc, text);
    ASSERT_EQ(r.has_value(), rt.has_value()) << c.doc;
    if (!r) {
      EXPECT_EQ(r.error().text, rt.error().text);
      EXPECT_EQ(r.error().located, rt.error().located);
    }
    EXPECT_EQ(zj::encode(both).value(), zj::encode(text).value()) << c.doc;
    EXPECT_EQ(both.R, text.R) << c.doc;
    if (rtape) {
      ASSERT_EQ(rtape->has_value(), rt.has_value()) << c.doc;
      if (!rt) {
        EXPECT_EQ(rtape->error().text, rt.error().text);
      }
      EXPECT_EQ(zj::encode(tape).value(), zj::encode(text).value()) << c.doc;
      EXPECT_EQ(tape.R, text.R) << c.doc;
    } else {
      EXPECT_EQ(zj::encode(tape).value(), zj::encode(prefilled()).value()) << c.doc;  // left untouched
    }
  }

  // Deeper than the tape reader goes: the text reader decides, also on its own limit.
  for (int depth : {600, 999, 1001}) {
    const std::string doc = R"({"any":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    All tape, text, both;
    EXPECT_FALSE(zj::decode_into_on_tape(doc, tape).has_value()) << depth;
    EXPECT_EQ(zj::decode_into(doc, both).has_value(), zj::decode_into_text(doc, text).has_value()) << depth;
  }
}

TEST(JsonFields, SelfDecodingTypeOnTheTapeGetsExactTextAndStopsAtItsError) {
  fieldtest::HasPicky h;
  auto r = zj::decode_into_on_tape(R"({"before":"b","p": {"x" : [1, "]"]} ,"after":"a"})", h);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(h.P.seen, R"({"x" : [1, "]"]})");
  EXPECT_EQ(h.After, "a");

  fieldtest::HasPicky g;
  r = zj::decode_into_on_tape(R"({"before":"b","p":1 ,"after":"a"})", g);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().text, "picky refuses 1");
  EXPECT_EQ(g.P.seen, "1");
  EXPECT_EQ(g.Before, "b");
  EXPECT_EQ(g.After, "");
}

TEST(JsonFields, WritesFieldsInOrderWithNullForAbsentListsAndSortedMaps) {
  All a;
  EXPECT_EQ(zj::encode(a).value(),
            R"({"str":"","i32":0,"i64":0,"f":0,"b":false,"rec":{"n":0,"s":""},"vec":[],"optvec":null,"m":{},)"
            R"("optm":null,"any":null,"raw":null,"time":"0001-01-01T00:00:00Z"})");
  a.Str = "<a&b>";
  a.F = 0.1;
  a.OptVec = std::vector<std::string>{};
  a.M = {{"b", 2}, {"B", 3}, {"a", 1}};
  a.OptM = std::map<std::string, zj::Any>{{"z", zj::Any(zj::Any::List{zj::Any(1.5), zj::Any(nullptr), zj::Any("s")})}};
  a.R.text = R"({"x" : 1})";
  a.T = *zelk::clock::parse_rfc3339("2024-02-03T04:05:06.120+02:00");
  EXPECT_EQ(zj::encode(a).value(),
            R"({"str":"\u003ca\u0026b\u003e","i32":0,"i64":0,"f":0.1,"b":false,"rec":{"n":0,"s":""},"vec":[],)"
            R"("optvec":[],"m":{"B":3,"a":1,"b":2},"optm":{"z":[1.5,null,"s"]},"any":null,"raw":{"x" : 1},)"
            R"("time":"2024-02-03T04:05:06.12+02:00"})");
}

TEST(JsonFields, OmitEmptyLeavesOutEmptyValuesButNeverRecords) {
  fieldtest::Omit o;
  EXPECT_EQ(zj::encode(o).value(), R"({"rec":{"n":0,"s":""},"time":"0001-01-01T00:00:00Z"})");
  o.OptVec = std::vector<std::int32_t>{};
  o.OptM = std::map<std::string, std::string>{};
  EXPECT_EQ(zj::encode(o).value(), R"({"rec":{"n":0,"s":""},"time":"0001-01-01T00:00:00Z"})");
  o.Str = "s";
  o.I = -1;
  o.F = 0.5;
  o.B = true;
  o.Vec = {0};
  o.OptVec->push_back(0);
  o.OptM->emplace("k", "");
  o.A = zj::Any(false);
  EXPECT_EQ(zj::encode(o).value(),
            R"({"str":"s","i":-1,"f":0.5,"b":true,"vec":[0],"optvec":[0],"optm":{"k":""},"any":false,)"
            R"("rec":{"n":0,"s":""},"time":"0001-01-01T00:00:00Z"})");
}

TEST(JsonFields, RecordMapsSortTheirKeysAndLaterDuplicatesWinOnBothReaders) {
  const char* doc = R"({"text":{"b":"2","a":"1","c":"3","a":"4"},"any":{"z":[1],"y":null,"z":{"k":true}},"a<b":5})";
  fieldtest::Maps tape;
  const auto on_tape = zj::decode_into_on_tape(doc, tape);
  ASSERT_TRUE(on_tape.has_value());
  ASSERT_TRUE(on_tape->has_value());
  fieldtest::Maps text;
  ASSERT_TRUE(zj::decode_into_text(doc, text).has_value());
  EXPECT_EQ(tape, text);
  EXPECT_EQ(tape.Odd, 5);
  EXPECT_EQ(tape.Text, (std::map<std::string, std::string>{{"a", "4"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(tape.Any->at("z"), zj::Any(zj::Any::Map{{"k", zj::Any(true)}}));
  EXPECT_EQ(zj::encode(tape).value(),
            R"({"any":{"y":null,"z":{"k":true}},"text":{"a":"4","b":"2","c":"3"},"a\u003cb":5})");

  fieldtest::Maps empty;  // the first field left out: no comma before the next
  empty.Text.emplace();
  EXPECT_EQ(zj::encode(empty).value(), R"({"text":{},"a\u003cb":0})");
  ASSERT_TRUE(zj::decode_into(R"({"text":null,"any":{}})", empty).has_value());
  EXPECT_FALSE(empty.Text.has_value());
  EXPECT_EQ(zj::encode(empty).value(), R"({"text":null,"a\u003cb":0})");
}

TEST(JsonFields, AnyHoldsEveryNumberAsADouble) {
  EXPECT_EQ(zj::Any(7), zj::Any(7.0));
  EXPECT_EQ(zj::Any(std::int64_t{1} << 40), zj::Any(1099511627776.0));
  EXPECT_EQ(zj::Any(std::uint32_t{4000000000}), zj::Any(4e9));
  EXPECT_TRUE(zj::Any(true).is_bool());
  EXPECT_EQ(zj::encode(zj::Any(std::int64_t{2147483646})).value(), "2147483646");
}

TEST(JsonFields, NonFiniteFloatFailsTheEncoding) {
  All a;
  a.F = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(zj::encode(a).has_value());
  a.F = 0;
  a.A = zj::Any(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(zj::encode(a).has_value());
}

TEST(JsonFields, WrittenTextReadsBackToTheSameValue) {
  All a = prefilled();
  a.Str = "tab\t\"quote\" \\ <tag> \xE2\x80\xA8 \xF0\x9F\x98\x80";
  a.R.text = R"({"k":[1,2]})";
  a.A = zj::Any(zj::Any::Map{{"n", zj::Any(1e-7)}, {"big", zj::Any(1e21)}, {"neg", zj::Any(-0.25)}});
  const std::string text = zj::encode(a).value();
  auto b = zj::decode<All>(text);
  ASSERT_TRUE(b.has_value()) << b.error().text;
  EXPECT_EQ(zj::encode(*b).value(), text);
  EXPECT_EQ(b->Str, a.Str);
  EXPECT_EQ(b->A, a.A);
}

}  // namespace
