// zelktavo-cli's command line and printing, without a broker.
#include "cli.hpp"

#include <gtest/gtest.h>

namespace zelk::cli {
namespace {

TEST(CliIndent, KeepsOrderStringsAndEmptyContainers) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[1,2]})", "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {R"({"s":"a,{b}:[c]\"d\\"})", "{\n  \"s\": \"a,{b}:[c]\\\"d\\\\\"\n}"},
      {R"({"e":{},"l":[ ],"n":null})", "{\n  \"e\": {},\n  \"l\": [],\n  \"n\": null\n}"},
      {"\"text\"", "\"text\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Indent(c.in), c.out) << c.in;
}

TEST(CliTable, ColumnsFromNestedKeysAndMissingValues) {
  const std::string rooms = R"([{"id":1,"client":{"name":"Living room"},"type":"livingroom","area":1},)"
                            R"({"id":15,"client":{"name":"Hall"},"type":"hall"}])";
  EXPECT_EQ(Table("rooms", rooms),
            "ID  NAME         AREA  TYPE\n"
            "1   Living room  1     livingroom\n"
            "15  Hall         -     hall\n");
  EXPECT_EQ(Table("areas", "[]"), "ID  NAME  TYPE\n(empty)\n");
  EXPECT_EQ(Table("things", "null"), "ID  NAME  ROOM\n(no list: the bridge has no site data yet)\n");
}

TEST(CliParse, CommandsOptionsAndErrors) {
  auto ok = Parse({"--json", "--broker", "tcp://h:1", "--timeout=2.5", "--user", "u", "mode", "away"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->command, "mode");
  EXPECT_EQ(ok->args, std::vector<std::string>{"away"});
  EXPECT_EQ(ok->output, Output::Json);
  EXPECT_EQ(ok->broker, "tcp://h:1");
  EXPECT_TRUE(ok->brokerGiven);
  EXPECT_EQ(ok->user, "u");
  EXPECT_EQ(ok->timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(ok->config, "./config.json");

  auto request = RequestFor(*ok);
  EXPECT_EQ(request.type, "cmd.mode.set");
  EXPECT_EQ(request.serv, "zelk_mode");
  EXPECT_FALSE(request.correlated);
  EXPECT_EQ(request.answerValue, "away");

  EXPECT_EQ(Parse({"-h"}).error(), "");
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"nope"}, {"rooms", "x"}, {"send", "t"}, {"--timeout", "0", "rooms"}, {"--timeout", "-1", "rooms"},
           {"-c"}, {"--what", "rooms"}}) {
    auto r = Parse(bad);
    EXPECT_FALSE(r) << (bad.empty() ? "(none)" : bad.front());
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

}  // namespace
}  // namespace zelk::cli
