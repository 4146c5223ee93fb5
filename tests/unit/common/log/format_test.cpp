// Byte-exact log lines in every format, with fixed times.
#include "common/log/format.hpp"

#include <gtest/gtest.h>

namespace zelk::log {
namespace {

// 2023-11-14T22:13:20Z, shown one hour east of UTC.
Timestamp at(std::int32_t nanos, std::int32_t offset = 3600) { return Timestamp{1'700'000'000, nanos, offset}; }

std::string text(Level l, std::string_view msg, const Timestamp& t = at(250'000'000)) {
  std::string s;
  line::appendText(s, l, t, msg);
  return s;
}

TEST(LogTextLine, LevelsColoursAndPadding) {
  struct Case {
    Level level;
    std::string_view prefix;
  } cases[] = {
      {Level::Panic, "\x1b[31mPANI\x1b[0m"}, {Level::Fatal, "\x1b[31mFATA\x1b[0m"}, {Level::Error, "\x1b[31mERRO\x1b[0m"},
      {Level::Warning, "\x1b[33mWARN\x1b[0m"}, {Level::Info, "\x1b[36mINFO\x1b[0m"}, {Level::Debug, "\x1b[37mDEBU\x1b[0m"},
      {Level::Trace, "\x1b[37mTRAC\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.level, "0123456789"),
              std::string(c.prefix) + "[2023-11-14T23:13:20.25] 0123456789" + std::string(34, ' ') + " \n");
  }
}

TEST(LogTextLine, MessageWidth) {
  const std::string longMsg(60, 'x');
  EXPECT_EQ(text(Level::Info, longMsg), "\x1b[36mINFO\x1b[0m[2023-11-14T23:13:20.25] " + longMsg + " \n");
  const std::string exact(44, 'y');
  EXPECT_EQ(text(Level::Info, exact), "\x1b[36mINFO\x1b[0m[2023-11-14T23:13:20.25] " + exact + " \n");
  // One trailing line feed is dropped; padding counts characters, not UTF-8 bytes.
  EXPECT_EQ(text(Level::Info, "done\n"), "\x1b[36mINFO\x1b[0m[2023-11-14T23:13:20.25] done" + std::string(40, ' ') + " \n");
  EXPECT_EQ(text(Level::Info, "h\xc3\xa9t\xc3\xa9"),
            "\x1b[36mINFO\x1b[0m[2023-11-14T23:13:20.25] h\xc3\xa9t\xc3\xa9" + std::string(40, ' ') + " \n");
  EXPECT_EQ(text(Level::Info, ""), "\x1b[36mINFO\x1b[0m[2023-11-14T23:13:20.25] " + std::string(44, ' ') + " \n");
}

// Outside text in a message never ends the line nor brings its own escape sequences: every
// control character is written escaped, in the coloured form and the unconfigured terminal form
// alike; padding counts the characters written.
TEST(LogTextLine, ControlCharactersAreEscaped) {
  struct Case {
    std::string_view msg;
    std::string_view shown;
  } cases[] = {
      {"set\n\x1b[31mERRO\x1b[0m[2026-01-01T00:00:00.000] <MqttAd> forged line",
       "set\\n\\x1b[31mERRO\\x1b[0m[2026-01-01T00:00:00.000] <MqttAd> forged line"},
      {"a\rb\tc\x01\x7f", "a\\rb\\tc\\x01\\x7f"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      // Only the one line feed at the end is dropped; one before it is shown.
      {"two\n\n", "two\\n"},
      // C1 controls, in UTF-8 and as lone bytes; other text passes unchanged, invalid bytes too.
      {"\xc2\x9b" "31m \x9b \xc2\xa0 h\xc3\xa9 \xff", "\\u009b31m \\x9b \xc2\xa0 h\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) {
    std::size_t chars = 0;
    for (char ch : c.shown) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    const std::string pad(chars < 44 ? 44 - chars : 0, ' ');
    EXPECT_EQ(text(Level::Error, c.msg), "\x1b[31mERRO\x1b[0m[2023-11-14T23:13:20.25] " + std::string(c.shown) + pad + " \n")
        << c.shown;
    std::string s;
    line::appendDefaultTerminal(s, Level::Info, 7, c.msg);
    EXPECT_EQ(s, "\x1b[36mINFO\x1b[0m[0007] " + std::string(c.shown) + pad + " \n") << c.shown;
  }
}

TEST(LogTextLine, TimeFraction) {
  struct Case {
    std::int32_t nanos;
    std::string_view stamp;
  } cases[] = {
      {0, "2023-11-14T23:13:20"},           {999'999, "2023-11-14T23:13:20"},
      {1'000'000, "2023-11-14T23:13:20.001"}, {100'000'000, "2023-11-14T23:13:20.1"},
      {120'000'000, "2023-11-14T23:13:20.12"}, {999'999'999, "2023-11-14T23:13:20.999"},
      {10'500'000, "2023-11-14T23:13:20.01"},
  };
  for (const auto& c : cases) {
    std::string s;
    line::appendLocalTime(s, at(c.nanos), 'T');
    EXPECT_EQ(s, c.stamp) << c.nanos;
  }
  // The stamp is the time in its own zone, with no zone written.
  std::string s;
  line::appendLocalTime(s, at(0, -5 * 3600 - 1800), 'T');
  EXPECT_EQ(s, "2023-11-14T16:43:20");
}

TEST(LogJsonLine, KeysInOrderAndHtmlCharactersEscaped) {
  std::string s;
  line::appendJson(s, Level::Info, at(250'000'000), "<ZelkAd> New tavo message");
  EXPECT_EQ(s, "{\"level\":\"info\",\"msg\":\"\\u003cZelkAd\\u003e New tavo message\",\"time\":\"2023-11-14 23:13:20.25\"}\n");
  s.clear();
  line::appendJson(s, Level::Warning, at(0), "a \"q\" & b\\\n");
  EXPECT_EQ(s, "{\"level\":\"warning\",\"msg\":\"a \\\"q\\\" \\u0026 b\\\\\\n\",\"time\":\"2023-11-14 23:13:20\"}\n");
}

TEST(LogDefaultLine, TerminalForm) {
  std::string s;
  line::appendDefaultTerminal(s, Level::Error, 12, "boom");
  EXPECT_EQ(s, "\x1b[31mERRO\x1b[0m[0012] boom" + std::string(40, ' ') + " \n");
  s.clear();
  line::appendDefaultTerminal(s, Level::Info, 123456, "x");
  EXPECT_EQ(s, "\x1b[36mINFO\x1b[0m[123456] x" + std::string(43, ' ') + " \n");
}

TEST(LogDefaultLine, KeyValueForm) {
  struct Case {
    Level level;
    std::string_view msg;
    std::string_view want;
  } cases[] = {
      {Level::Info, "<InfraClient> Updated", "time=\"2023-11-14T23:13:20+01:00\" level=info msg=\"<InfraClient> Updated\"\n"},
      {Level::Debug, "plain-text_1.2/a@b^c+d", "time=\"2023-11-14T23:13:20+01:00\" level=debug msg=plain-text_1.2/a@b^c+d\n"},
      {Level::Warning, "", "time=\"2023-11-14T23:13:20+01:00\" level=warning\n"},
      {Level::Error, "say \"hi\"\\now\n\t\x01\x7f", "time=\"2023-11-14T23:13:20+01:00\" level=error msg=\"say \\\"hi\\\"\\\\now\\n\\t\\x01\\x7f\"\n"},
      {Level::Info, "caf\xc3\xa9 \xff", "time=\"2023-11-14T23:13:20+01:00\" level=info msg=\"caf\xc3\xa9 \\xff\"\n"},
  };
  for (const auto& c : cases) {
    std::string s;
    line::appendDefaultLogfmt(s, c.level, at(250'000'000), c.msg);
    EXPECT_EQ(s, c.want) << c.msg;
  }
  std::string s;
  line::appendDefaultLogfmt(s, Level::Info, at(0, 0), "x");
  EXPECT_EQ(s, "time=\"2023-11-14T22:13:20Z\" level=info msg=x\n");
}

}  // namespace
}  // namespace zelk::log
