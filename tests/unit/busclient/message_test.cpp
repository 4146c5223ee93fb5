/*
 * Checks how bus messages are read from JSON bytes, built by the factory functions and written
 * back as JSON. NewMessageFromBytes returns a message together with an optional error, and the two
 * are not exclusive: fields that could be read stay filled when another one failed. Most reading
 * tests therefore check both halves, many of them through tables of payloads. The writing tests
 * fix the time and UID that factories generate, so that whole outputs can be compared. A round
 * trip then ties both directions together for the fields the reader takes in.
 */
#include "busclient/message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zelk::busclient {
namespace {

using Strings = std::vector<std::string>;
using StrMap = std::map<std::string, std::string>;
using IntMap = std::map<std::string, std::int64_t>;

// ---- reading ----

TEST(MessageRead, CommandWithStringValue) {
  // The result is a pair, not a value-or-error: the message has to be looked at even when an error
  // is present.
  auto [m, err] = NewMessageFromBytes(R"({"type":"cmd.mode.set","serv":"zelk_mode","val_t":"string","val":"away"})");
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(m.Type, "cmd.mode.set");
  EXPECT_EQ(m.Service, "zelk_mode");
  EXPECT_EQ(m.ValueType, "string");
  EXPECT_EQ(m.Value, MessageValue(std::string("away")));
  // A payload without "props" still gives a present, empty map, whereas Tags stays unset. Code
  // that tells null from empty must not treat the two alike.
  ASSERT_TRUE(m.Properties.has_value());
  EXPECT_TRUE(m.Properties->empty());
  EXPECT_FALSE(m.Tags.has_value());
  EXPECT_EQ(m.UID, "");
  EXPECT_EQ(m.CorrelationID, "");
  EXPECT_EQ(m.Version, "");
  EXPECT_TRUE(m.CreationTime.isZero());
}

TEST(MessageRead, HeaderFieldsEscapesAndIgnoredKeys) {
  // Tags, "ver" and "ctime" are in the payload but are not taken over, so those fields keep their
  // defaults. Callers cannot learn a sender's time or version from the message read here.
  auto [m, err] = NewMessageFromBytes(
      R"( {"uid":"u-1","corid":"c-2","type":"a\u00e9\n\"b","serv":"s","val_t":"null","ver":"7",)"
      R"("ctime":"2020-01-01T00:00:00Z","tags":["x"],"type":"second"} )");
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(m.Type, "a\xc3\xa9\n\"b");  // the first occurrence of a key counts
  EXPECT_EQ(m.UID, "u-1");
  EXPECT_EQ(m.CorrelationID, "c-2");
  EXPECT_EQ(m.Version, "");
  EXPECT_TRUE(m.CreationTime.isZero());
  EXPECT_FALSE(m.Tags.has_value());
  EXPECT_EQ(m.Value, MessageValue());
}

// value is checked for failing cases too: a scalar that cannot be read leaves the zero of its
// kind, such as int 0 or an empty string, not an unset value.
struct ReadCase {
  const char* name;
  std::string payload;
  bool fails;
  MessageValue value;
};

// Builds the smallest payload whose other fields all read, so that any error comes from the value.
// An empty valJson leaves the "val" key out entirely, which is how the "missing" cases are made.
// Both arguments are pasted in unescaped, so valJson must already be JSON: cmd("int", "5") ends in
// "val_t":"int","val":5}.
std::string cmd(const std::string& valT, const std::string& valJson) {
  std::string s = R"({"type":"t","serv":"s","val_t":")" + valT + "\"";
  if (!valJson.empty()) s += R"(,"val":)" + valJson;
  return s + "}";
}

TEST(MessageRead, ValueKinds) {
  // Strictness depends on the kind. Scalars must have the matching JSON type, so "-12" in quotes
  // fails as an int. Map members and array elements also accept quoted text, so {"a":"7"} gives 7.
  // A map member that does not read becomes zero and fails the message, as with "b":"x" in
  // int_map; an array element becomes zero silently, so [1,"2",3.5] gives {1, 2, 0} without error.
  // A missing or wrongly shaped map or array is just empty, but a missing scalar is an error.
  const ReadCase cases[] = {
      {"string", cmd("string", R"("a\tb")"), false, std::string("a\tb")},
      {"string from number", cmd("string", "5"), true, std::string()},
      {"string missing", cmd("string", ""), true, std::string()},
      {"int", cmd("int", "-42"), false, std::int64_t{-42}},
      {"int max", cmd("int", "9223372036854775807"), false, std::numeric_limits<std::int64_t>::max()},
      {"int overflow", cmd("int", "9223372036854775808"), true, std::int64_t{0}},
      {"int fraction", cmd("int", "5.5"), true, std::int64_t{0}},
      {"int exponent", cmd("int", "1e2"), true, std::int64_t{0}},
      {"int as string", cmd("int", R"("-12")"), true, std::int64_t{0}},
      {"int huge", cmd("int", std::string(400, '9')), true, std::int64_t{0}},
      {"float", cmd("float", "35.5"), false, 35.5},
      {"float from int", cmd("float", "-3"), false, -3.0},
      {"float exponent", cmd("float", "1e-7"), false, 1e-7},
      {"float out of range", cmd("float", "1e400"), true, 0.0},
      {"float underflow", cmd("float", "1e-400"), false, 0.0},
      {"float as string", cmd("float", R"("1.5")"), true, 0.0},
      {"bool", cmd("bool", "true"), false, true},
      {"bool as string", cmd("bool", R"("true")"), true, false},
      {"bool missing", cmd("bool", ""), true, false},
      {"str_map", cmd("str_map", R"({"a":"x","b":2,"c":{"d":1}})"), false,
       StrMap{{"a", "x"}, {"b", "2"}, {"c", R"({"d":1})"}}},
      {"int_map with bad member", cmd("int_map", R"({"a":1,"b":"x"})"), true, IntMap{{"a", 1}, {"b", 0}}},
      {"int_map string digits", cmd("int_map", R"({"a":"7"})"), false, IntMap{{"a", 7}}},
      {"float_map", cmd("float_map", R"({"a":1.5,"b":"2"})"), false, std::map<std::string, double>{{"a", 1.5}, {"b", 2.0}}},
      {"bool_map", cmd("bool_map", R"({"a":true,"b":"false","c":1})"), true,
       std::map<std::string, bool>{{"a", true}, {"b", false}, {"c", false}}},
      {"map missing", cmd("str_map", ""), false, StrMap{}},
      {"map not an object", cmd("int_map", "[1]"), false, IntMap{}},
      {"int_array", cmd("int_array", R"([1,"2",3.5])"), false, std::vector<std::int64_t>{1, 2, 0}},
      {"int_array missing", cmd("int_array", ""), false, std::vector<std::int64_t>{}},
      {"int_array not an array", cmd("int_array", R"({"a":1})"), false, std::vector<std::int64_t>{}},
      {"str_array", cmd("str_array", R"(["a",1,null,"\u003c"])"), false, Strings{"a", "1", "null", "<"}},
      {"float_array", cmd("float_array", R"([1,2.5,"x",1e400])"), false, std::vector<double>{1, 2.5, 0, 0}},
      {"bool_array", cmd("bool_array", R"([true,false,"true",0])"), false, std::vector<bool>{true, false, true, false}},
      {"unknown kind", cmd("null", R"({"a":1})"), false, MessageValue()},
      {"kind is case-sensitive", cmd("String", R"("x")"), false, MessageValue()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, err] = NewMessageFromBytes(c.payload);
    // Only the presence of an error is compared; its text is shown when the check fails.
    EXPECT_EQ(err.has_value(), c.fails) << (err ? err->text : "");
    EXPECT_EQ(m.Value, c.value);
    EXPECT_EQ(m.Type, "t");
    // simdjson refuses the payload with a byte that is not UTF-8 after it; the scan that reads
    // what simdjson refuses must read it the same.
    auto [scanned, scanErr] = NewMessageFromBytes(c.payload + "\xff");
    // Compares whole messages, so the two reading paths must agree on each field and not just on
    // the value. An accepted payload must not change meaning because of a stray byte behind it.
    EXPECT_EQ(scanned, m);
    EXPECT_EQ(scanErr.has_value(), c.fails);
  }
}

// The message a payload is expected to read as; Properties is an empty map at least.
TavoMessage readAs(TavoMessage m) {
  // Fills Properties only if the case left it unset, so a case that states its own map keeps it.
  if (!m.Properties) m.Properties.emplace();
  return m;
}

// Payloads that are not strict JSON but that the key lookup reads: text after the object, bytes
// that are not UTF-8, raw control characters in strings. Beside them, what stays refused.
TEST(MessageRead, WhatTheKeyLookupReadsAndRefuses) {
  // Kept as a separate string and joined at run time. Inside a literal a hex escape swallows all
  // hex digits that follow, so \xff directly before a letter such as b would be read as one longer
  // escape.
  const std::string bad = "\xff";  // never part of UTF-8
  const std::string cut = "\xc3";  // a lead byte without its continuation
  // Left open on purpose: each case appends further keys or stray bytes and supplies the closing
  // brace itself, or omits it to test truncation. The kind "x" is unknown, so no "val" is needed
  // and none of the errors come from it.
  const std::string head = R"({"type":"t","serv":"s","val_t":"x")";
  // What head reads as when nothing appended to it counts. Cases that expect tsx therefore claim
  // that the extra bytes had no effect at all.
  const TavoMessage tsx = readAs({.Type = "t", .Service = "s", .ValueType = "x"});
  const std::string fffd = "\xef\xbf\xbd";
  // What happens to a bad byte depends on where it sits: skipped values ignore it, properties
  // replace it with U+FFFD, and type, string values and str_map members are emptied and counted as
  // failures. Structure matters as well. If the outer brace is missing, even keys already passed
  // are dropped, so the expected message is blank. If the object does close but has a stray byte
  // between members, what came before survives, so Type is still "t".
  struct Case {
    const char* name;
    std::string payload;
    bool fails;
    TavoMessage want;
  } cases[] = {
      // Text after the object's closing brace is not read.
      {"words after the object", cmd("string", R"("a")") + " and more", false,
       readAs({.Type = "t", .Service = "s", .ValueType = "string", .Value = std::string("a")})},
      {"a second object after it", head + R"(}{"type":"u","props":{"a":"b"}})", false, tsx},
      {"an unclosed string after it", head + R"(} ")", false, tsx},
      {"a stray closing brace after it", head + "}}", false, tsx},
      {"a byte that is not UTF-8 after it", head + "}" + bad, false, tsx},
      // Bytes that are not UTF-8 where nothing reads them.
      {"in an unknown key's value", head + ",\"z\":\"\xc3\x28\"}", false, tsx},
      {"in an unknown key's name", "{\"" + bad + R"(":1,"type":"t","serv":"s","val_t":"x"})", false, tsx},
      {"in tags", head + ",\"tags\":[\"" + bad + "\"]}", false, tsx},
      {"deep inside a skipped value", head + R"(,"ctime":{"a":[1,{"b":")" + bad + "\"}]}}", false, tsx},
      {"in properties: U+FFFD in each one's place",
       head + R"(,"props":{"a":"x)" + bad + R"(y",")" + bad + R"(":"n","o":[")" + cut + "\"]}}", false,
       readAs({.Type = "t", .Service = "s", .ValueType = "x",
               .Properties = StrMap{{"a", "x" + fffd + "y"}, {fffd, "n"}, {"o", "[\"" + fffd + "\"]"}}})},
      {"in properties, beside escapes that name no character: those count",
       head + R"(,"props":{"a":"\q","b":")" + bad + R"(","c":"\ud800"}})", true,
       readAs({.Type = "t", .Service = "s", .ValueType = "x",
               .Properties = StrMap{{"a", ""}, {"b", fffd}, {"c", ""}}})},
      // Bytes that are not UTF-8 in text the service acts on: that text does not read.
      {"in type: it stays empty and counts", "{\"type\":\"a" + bad + R"(","serv":"s","val_t":"x"})", true,
       readAs({.Service = "s", .ValueType = "x"})},
      {"in a string value", cmd("string", "\"a" + bad + "\""), true,
       readAs({.Type = "t", .Service = "s", .ValueType = "string", .Value = std::string()})},
      {"in uid and corid: they stay empty, not counted", head + ",\"uid\":\"u" + bad + R"(","corid":")" + cut + "\"}",
       false, tsx},
      {"in str_map members: zero, and counts",
       cmd("str_map", R"({"a":")" + bad + R"(","b":"y","c":{"d":")" + bad + "\"}}"), true,
       readAs({.Type = "t", .Service = "s", .ValueType = "str_map",
               .Value = StrMap{{"a", ""}, {"b", "y"}, {"c", ""}}})},
      {"in a str_map member's name: left out, and counts", cmd("str_map", "{\"" + bad + R"(":"x","b":"y"})"), true,
       readAs({.Type = "t", .Service = "s", .ValueType = "str_map", .Value = StrMap{{"b", "y"}}})},
      {"in a str_array element: zero, not counted", cmd("str_array", "[\"" + bad + R"(","y"])"), false,
       readAs({.Type = "t", .Service = "s", .ValueType = "str_array", .Value = Strings{"", "y"}})},
      {"in an object value: its raw text as it came", cmd("object", R"({"a":")" + bad + "\"}"), false,
       readAs({.Type = "t", .Service = "s", .ValueType = "object", .ValueObj = "{\"a\":\"" + bad + "\"}"})},
      {"low surrogate escapes with no high one before them", R"({"type":"\udc00\udc00","serv":"s","val_t":"x"})", true,
       readAs({.Service = "s", .ValueType = "x"})},
      // Raw control characters in strings.
      {"in strings that are read: kept",
       "{\"type\":\"t\n1\",\"serv\":\"s\",\"val_t\":\"string\",\"val\":\"a\tb\x01\",\"props\":{\"p\":\"\r\"}}", false,
       readAs({.Type = "t\n1", .Service = "s", .ValueType = "string", .Value = std::string("a\tb\x01"),
               .Properties = StrMap{{"p", "\r"}}})},
      {"in a key and a value nobody reads", head + ",\"z\t\":\"\x01\x1f\"}", false, tsx},
      // Read by the scan, as simdjson reads a valid payload: escapes resolved, the first of two keys.
      {"escapes and a repeated key",
       R"({"ty\u0070e":"a\u00e9\ud83d\ude00\n","type":"second","serv":"s","val_t":"int","val":-5,"z":")" + bad +
           "\"}",
       false,
       readAs({.Type = "a\xc3\xa9\xf0\x9f\x98\x80\n", .Service = "s", .ValueType = "int",
               .Value = std::int64_t{-5}})},
      {"a skipped string ending in an escaped backslash", head + R"(,"z":"a\\","w":")" + bad + "\"}", false, tsx},
      // Still refused.
      {"cut short: refused whole, the keys before it too", head + ",\"z\":\"" + bad + "\"", true, readAs({})},
      {"cut short inside a string whose last quote is escaped", head + R"(,"z":"a\"})", true, readAs({})},
      {"not an object", "[\"" + bad + "\"]", true, readAs({})},
      {"damage spoils the members after it, not those before",
       "{\"type\":\"t\",\x01\"serv\":\"s\",\"val_t\":\"x\",\"z\":\"" + bad + "\"}", true, readAs({.Type = "t"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, err] = NewMessageFromBytes(c.payload);
    EXPECT_EQ(err.has_value(), c.fails) << (err ? err->text : "");
    // Compares the full message, so a case also fails if a field it did not name was filled by
    // accident.
    EXPECT_EQ(m, c.want);
  }
}

TEST(MessageRead, ObjectValueKeepsRawText) {
  // The space after the inner object is not part of the value, so ValueObj ends at its brace.
  auto [m, err] = NewMessageFromBytes(cmd("object", R"({"a":1} )"));
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(m.ValueObj, R"({"a":1})");
  EXPECT_EQ(m.Value, MessageValue());
  // Writing uses Value and not ValueObj, so an object message that is read and serialized again
  // carries "val":null. To send JSON text through, it has to be put into Value as RawJson.
  auto json = m.SerializeToJson();
  ASSERT_TRUE(json.has_value());
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("val":null)"));

  // The kind "object" accepts any JSON value, arrays and scalars included, and keeps inner spacing
  // as it came.
  auto [arr, err2] = NewMessageFromBytes(cmd("object", R"([1, {"b":[2]}])"));
  EXPECT_FALSE(err2.has_value());
  EXPECT_EQ(arr.ValueObj, R"([1, {"b":[2]}])");
  auto [scalar, err3] = NewMessageFromBytes(cmd("object", "12.5"));
  EXPECT_FALSE(err3.has_value());
  EXPECT_EQ(scalar.ValueObj, "12.5");
  // A missing value is an error for this kind, unlike for maps and arrays, where it reads as
  // empty.
  auto [none, err4] = NewMessageFromBytes(cmd("object", ""));
  EXPECT_TRUE(err4.has_value());
  EXPECT_EQ(none.ValueObj, "");
}

TEST(MessageRead, Properties) {
  auto [m, err] = NewMessageFromBytes(
      R"({"type":"t","serv":"s","val_t":"x","props":{"a":"x","n":5,"o":{"k":[1]},"e":"\u0026"}})");
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(m.Properties, (Props{StrMap{{"a", "x"}, {"n", "5"}, {"o", R"({"k":[1]})"}, {"e", "&"}}}));
  // The escape \q does not exist in JSON. Its member stays in the map with an empty value and the
  // error is set, but reading goes on to "b".
  auto [bad, err2] = NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"x","props":{"a":"\q","b":"y"}})");
  EXPECT_TRUE(err2.has_value());
  EXPECT_EQ(bad.Properties, (Props{StrMap{{"a", ""}, {"b", "y"}}}));
  // Properties of the wrong shape are dropped without an error; the caller sees the same empty map
  // as for a payload without any.
  auto [notObj, err3] = NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"x","props":[1]})");
  EXPECT_FALSE(err3.has_value());
  EXPECT_EQ(notObj.Properties, Props{StrMap{}});
}

TEST(MessageRead, CountedFailuresAndTheLastError) {
  // Missing "serv" fails even when all else is fine.
  auto [m, err] = NewMessageFromBytes(R"({"type":"t","val_t":"string","val":"v"})");
  ASSERT_TRUE(err.has_value());
  // A failure does not stop the reading: fields after the missing one are still filled.
  EXPECT_EQ(m.Type, "t");
  EXPECT_EQ(m.Value, MessageValue(std::string("v")));
  // uid/corid of the wrong kind do not count.
  auto [m2, err2] = NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"x","uid":5,"corid":null})");
  EXPECT_FALSE(err2.has_value());
  EXPECT_EQ(m2.UID, "");
  // A later success does not clear an earlier failure; the error is the last failing step's.
  auto [m3, err3] = NewMessageFromBytes(R"({"type":1,"serv":"s","val_t":"int","val":"x"})");
  ASSERT_TRUE(err3.has_value());
  auto [m4, err4] = NewMessageFromBytes(R"({"type":1,"serv":"s","val_t":"x"})");
  ASSERT_TRUE(err4.has_value());
  // The first payload fails on type and then on val, the second on type alone. Different texts
  // show that the later failure replaced the earlier one, so a caller learns of one failing step,
  // not of all of them.
  EXPECT_NE(err3->text, err4->text);
}

TEST(MessageRead, BadInputNeverCrashesAndAlwaysFails) {
  // 100000 open brackets and, below, 20000 nested objects. A reader that recursed once per level
  // without a limit could run out of stack on these.
  std::string deep(100000, '[');
  // An array rather than a pointer, because the payload holds a NUL byte: building a string from a
  // plain pointer would stop there. sizeof gives the full length including the terminator, which
  // is why one is subtracted when the string is made.
  const char withNul[] = "{\"type\":\"t\0\",\"serv\":\"s\"";
  std::string deepObj;
  for (int i = 0; i < 20000; ++i) deepObj += R"({"a":)";
  const std::string cases[] = {
      "hello",
      "",
      "null",
      "[1,2]",
      "\"type\"",
      R"({"type":"t","serv":"s","val_t":"string","val":"a)",  // truncated
      R"({"type":"t","serv":)",
      R"({"type":"t")",
      R"({"type":"t","serv":"s","val_t":"str_array","val":)" + deep,
      R"({"type":"t","serv":"s","val_t":"object","val":)" + deepObj,
      deep,
      "{\"type\":\"\xff\xfe\",\"serv\":\"s\",\"val_t\":\"x\"}",          // invalid UTF-8
      std::string(withNul, sizeof withNul - 1),
      R"({"type":"t","serv":"s","val_t":"int_map","val":{"a":1,)",
  };
  for (const auto& payload : cases) {
    // Some payloads are about 100000 characters long, so failure messages show just the first 60.
    SCOPED_TRACE(payload.substr(0, 60));
    auto [m, err] = NewMessageFromBytes(payload);
    EXPECT_TRUE(err.has_value());
    // Holds even for input that is not JSON at all, so code after a failed read may still look
    // into the map.
    EXPECT_TRUE(m.Properties.has_value());
  }
  auto [hello, herr] = NewMessageFromBytes("hello");
  TavoMessage empty;
  // A default message has Properties unset, which does not equal the present, empty map the reader
  // returns. Without this line the comparison below would fail.
  empty.Properties.emplace();
  EXPECT_EQ(hello, empty);
}

TEST(MessageRead, LargePayload) {
  std::string big = R"({"type":"t","serv":"s","val_t":"str_array","val":[)";
  // Each item is 1003 bytes with its quotes and comma, so passing 10 MiB takes more than ten
  // thousand of them. The comma after the last one is completed by "end".
  const std::string item = "\"" + std::string(1000, 'x') + "\",";
  while (big.size() < 10 * 1024 * 1024) big += item;
  big += R"("end"]})";
  auto [m, err] = NewMessageFromBytes(big);
  EXPECT_FALSE(err.has_value());
  // get_if gives a null pointer if the value has another kind, so the assertion also checks the
  // kind before the list is used.
  const auto* list = std::get_if<Strings>(&m.Value);
  ASSERT_NE(list, nullptr);
  // Finding the last element shows that the list was read to its end and not cut at some size.
  EXPECT_EQ(list->back(), "end");
}

// ---- building and writing ----

TEST(MessageBuild, NewMessageFillsVersionTimeUidAndCorrelation) {
  // A null request means there is nothing to answer, and the correlation ID stays empty. Passing
  // &req below makes the new message carry req's UID, which is how a reply is matched to its
  // request.
  const TavoMessage req = NewStringMessage("cmd.x", "s", "v", std::nullopt, std::nullopt, nullptr);
  const TavoMessage a = NewMessage("evt.x", "s", "int", std::int64_t{3}, Props{StrMap{{"k", "v"}}}, Tags{Strings{"t"}}, &req);
  const TavoMessage b = NewFloatMessage("evt.x", "s", 1.5, std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(a.Version, "1");
  EXPECT_EQ(a.CorrelationID, req.UID);
  EXPECT_EQ(b.CorrelationID, "");
  EXPECT_EQ(b.ValueType, "float");
  EXPECT_EQ(req.ValueType, "string");
  EXPECT_EQ(a.Properties, (Props{StrMap{{"k", "v"}}}));
  EXPECT_EQ(a.Tags, (Tags{Strings{"t"}}));
  EXPECT_NE(a.UID, b.UID);
  // 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
  auto isV4 = [](const std::string& u) {
    // The length test has to stand first: it short-circuits, so indexes 14 and 19 are not read
    // from a shorter string.
    if (u.size() != 36 || u[14] != '4' || std::string_view("89ab").find(u[19]) == std::string_view::npos) return false;
    for (std::size_t i = 0; i < u.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison catches both errors: a dash missing at 8, 13, 18 or 23, and a dash anywhere
      // else.
      if (dash != (u[i] == '-')) return false;
      if (!dash && std::string_view("0123456789abcdef").find(u[i]) == std::string_view::npos) return false;
    }
    return true;
  };
  for (const auto* m : {&req, &a, &b}) EXPECT_TRUE(isV4(m->UID)) << m->UID;
  EXPECT_FALSE(a.CreationTime.isZero());
  EXPECT_TRUE(a.ValueObj.empty());
}

// Replaces the time and UID, which differ for each new message, so the output can be compared as a
// whole. 1700000000 is 2023-11-14T22:13:20Z; the 3600 seconds of offset make it 23:13:20+01:00,
// and 123456000 nanoseconds are written as .123456.
TavoMessage fixed(TavoMessage m) {
  m.CreationTime = Timestamp{1700000000, 123456000, 3600};
  m.UID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  return m;
}

TEST(MessageWrite, GoldenJson) {
  struct Case {
    const char* name;
    TavoMessage msg;
    const char* want;
  } cases[] = {
      {"string value, no tags or props",
       fixed(NewStringMessage("evt.mode.report", "zelk_mode", "home", std::nullopt, std::nullopt, nullptr)),
       R"({"type":"evt.mode.report","serv":"zelk_mode","val_t":"string","val":"home","tags":null,"props":null,)"
       R"("ver":"1","corid":"","ctime":"2023-11-14T23:13:20.123456+01:00","uid":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
      {"float and escaping",
       fixed(NewFloatMessage("evt.<x>&", "temp_sensor", 35.5, Props{StrMap{{"b", "2"}, {"a", "<1>"}}},
                             Tags{Strings{}}, nullptr)),
       R"({"type":"evt.\u003cx\u003e\u0026","serv":"temp_sensor","val_t":"float","val":35.5,"tags":[],)"
       R"("props":{"a":"\u003c1\u003e","b":"2"},"ver":"1","corid":"","ctime":"2023-11-14T23:13:20.123456+01:00",)"
       R"("uid":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
      {"small float", fixed(NewFloatMessage("t", "s", 0.0000001, std::nullopt, Tags{Strings{"a"}}, nullptr)),
       R"({"type":"t","serv":"s","val_t":"float","val":1e-7,"tags":["a"],"props":null,"ver":"1","corid":"",)"
       R"("ctime":"2023-11-14T23:13:20.123456+01:00","uid":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = c.msg.SerializeToJson();
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, c.want);
  }
}

TEST(MessageWrite, ValueShapes) {
  // Cuts the value out of a written message whose other fields are at their defaults.
  auto valueJson = [](MessageValue v) {
    TavoMessage m;
    m.Value = std::move(v);
    auto json = m.SerializeToJson();
    EXPECT_TRUE(json.has_value());
    // Six is the length of "val": with its quotes and colon. The search cannot stop at "val_t",
    // whose quote comes later. The cut ends at ,"tags", so it relies on tags being written
    // directly after the value.
    const auto start = json->find("\"val\":") + 6;
    return json->substr(start, json->find(",\"tags\"") - start);
  };
  EXPECT_EQ(valueJson(MessageValue()), "null");
  EXPECT_EQ(valueJson(std::int64_t{-7}), "-7");
  // Large floats switch to an exponent, while a whole number such as 123456789.0 is written
  // without a fraction. A reader of the JSON therefore cannot tell it from an integer without
  // val_t.
  EXPECT_EQ(valueJson(1e21), "1e+21");
  EXPECT_EQ(valueJson(123456789.0), "123456789");
  EXPECT_EQ(valueJson(false), "false");
  EXPECT_EQ(valueJson(Strings{"a", "&"}), R"(["a","\u0026"])");
  EXPECT_EQ(valueJson(Strings{}), "[]");
  EXPECT_EQ(valueJson(std::vector<bool>{true, false}), "[true,false]");
  EXPECT_EQ(valueJson(std::vector<double>{0.5, 2}), "[0.5,2]");
  // Keys follow the byte order of std::map: "B" is 0x42 and comes before "a" at 0x61. The next
  // case has é starting with 0xC3, so it sorts after "z" at 0x7A.
  EXPECT_EQ(valueJson(IntMap{{"b", 2}, {"B", 1}, {"a", 3}}), R"({"B":1,"a":3,"b":2})");
  EXPECT_EQ(valueJson(std::map<std::string, bool>{{"\xc3\xa9", true}, {"z", false}}),
            "{\"z\":false,\"\xc3\xa9\":true}");  // byte order
  EXPECT_EQ(valueJson(RawJson{R"([{"id":1},{"id":2}])"}), R"([{"id":1},{"id":2}])");
  // Empty raw text becomes null; writing nothing after "val": would break the JSON.
  EXPECT_EQ(valueJson(RawJson{}), "null");
  // Shared text, as list answers carry it: written the same, and absent text is null.
  const auto shared = std::make_shared<const std::string>(R"([{"id":1}])");
  EXPECT_EQ(valueJson(RawJson{shared}), R"([{"id":1}])");
  EXPECT_EQ(valueJson(RawJson{std::shared_ptr<const std::string>()}), "null");
  // Equality looks at the text, not at how it is held, so shared and owned text compare equal.
  EXPECT_EQ(RawJson{shared}, RawJson{std::string(R"([{"id":1}])")});
}

TEST(MessageWrite, NonFiniteFloatsFail) {
  // JSON has no notation for NaN or infinity. One such number fails the whole message, also when
  // it sits inside an array or a map next to good values.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(NewFloatMessage("t", "s", bad, std::nullopt, std::nullopt, nullptr).SerializeToJson().has_value());
    EXPECT_FALSE(NewMessage("t", "s", "float_array", std::vector<double>{1, bad}, std::nullopt, std::nullopt, nullptr)
                     .SerializeToJson()
                     .has_value());
    EXPECT_FALSE(NewMessage("t", "s", "float_map", std::map<std::string, double>{{"a", bad}}, std::nullopt,
                            std::nullopt, nullptr)
                     .SerializeToJson()
                     .has_value());
  }
}

TEST(MessageWrite, TimeStampForms) {
  TavoMessage m;
  // No nanoseconds means no fraction, and a zero offset is written as Z rather than +00:00.
  m.CreationTime = Timestamp{1700000000, 0, 0};
  EXPECT_THAT(*m.SerializeToJson(), ::testing::HasSubstr(R"("ctime":"2023-11-14T22:13:20Z")"));
  // The offset is -19800 seconds, or -05:30, which moves 22:13:20 back to 16:43:20. 100
  // nanoseconds need seven decimals, .0000001.
  m.CreationTime = Timestamp{1700000000, 100, -5 * 3600 - 1800};
  EXPECT_THAT(*m.SerializeToJson(), ::testing::HasSubstr(R"("ctime":"2023-11-14T16:43:20.0000001-05:30")"));
}

TEST(MessageRoundTrip, WrittenMessagesReadBack) {
  const TavoMessage req = NewStringMessage("cmd", "s", "x", std::nullopt, std::nullopt, nullptr);
  // Values picked for what a careless conversion would lose: -9007199254740993 is one step beyond
  // 2^53 and would be rounded if it passed through a double, and 0.1 + 0.2 needs 17 significant
  // digits to read back unchanged.
  const TavoMessage msgs[] = {
      NewStringMessage("evt.a", "zelk_mode", "h\"o<m>e\n", Props{StrMap{{"k", "v"}}}, std::nullopt, &req),
      NewMessage("evt.b", "s", "int", std::int64_t{-9007199254740993}, std::nullopt, std::nullopt, nullptr),
      NewFloatMessage("evt.c", "s", 0.1 + 0.2, std::nullopt, std::nullopt, nullptr),
      NewMessage("evt.d", "s", "bool", true, std::nullopt, std::nullopt, nullptr),
      NewMessage("evt.e", "s", "str_map", StrMap{{"a", "\xe2\x82\xac"}}, std::nullopt, std::nullopt, nullptr),
      NewMessage("evt.f", "s", "float_array", std::vector<double>{1e-300, 5}, std::nullopt, std::nullopt, nullptr),
      NewMessage("evt.g", "s", "bool_map", std::map<std::string, bool>{{"x", true}}, std::nullopt, std::nullopt,
                 nullptr),
  };
  for (const auto& sent : msgs) {
    SCOPED_TRACE(sent.Type);
    auto json = sent.SerializeToJson();
    ASSERT_TRUE(json.has_value());
    auto [got, err] = NewMessageFromBytes(*json);
    EXPECT_FALSE(err.has_value());
    // Fields are compared one by one instead of as whole messages, because the reader leaves
    // Version and CreationTime at their defaults.
    EXPECT_EQ(got.Type, sent.Type);
    EXPECT_EQ(got.Service, sent.Service);
    EXPECT_EQ(got.Value, sent.Value);
    EXPECT_EQ(got.UID, sent.UID);
    EXPECT_EQ(got.CorrelationID, sent.CorrelationID);
    // Unset properties are written as null and read back as an empty map, so both sides are
    // reduced to a plain map before comparing.
    EXPECT_EQ(got.Properties.value_or(StrMap{}), sent.Properties.value_or(StrMap{}));
  }
}

TEST(MessageValueAccess, GetStringValue) {
  EXPECT_EQ(NewStringMessage("t", "s", "away", std::nullopt, std::nullopt, nullptr).GetStringValue().value(), "away");
  // There is no conversion: a float message gives an error and not "1", and so does a message
  // without a value.
  EXPECT_FALSE(NewFloatMessage("t", "s", 1, std::nullopt, std::nullopt, nullptr).GetStringValue().has_value());
  EXPECT_FALSE(TavoMessage{}.GetStringValue().has_value());
}

}  // namespace
}  // namespace zelk::busclient
