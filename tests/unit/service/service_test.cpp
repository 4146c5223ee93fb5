// The entry's pieces in-process: option parsing, configuration decoding and SetupLog.
#include "service/service.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/log/log.hpp"
#include "fixtures/temp_dir.hpp"

namespace zelk::service {
namespace {

using testing::TempDir;

TEST(CommandLine, OptionValue) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"-c", "/etc/x.json"}, "/etc/x.json"},
      {{"--c=/etc/x.json"}, "/etc/x.json"},
      {{"-c="}, ""},
      {{"-c", "-weird-name.json"}, "-weird-name.json"},  // a value may start with a dash
      {{"-c", "a", "--c", "b"}, "b"},                     // the last one counts
      {{"-c=a=b"}, "a=b"},
      {{"file.json", "-c", "x"}, ""},  // options end at the first other argument
      {{"--", "-c", "x"}, ""},
      {{"-", "-c", "x"}, ""},
  };
  for (const auto& c : cases) {
    auto got = parseCommandLine(c.args);
    ASSERT_TRUE(got) << ::testing::PrintToString(c.args) << got.error().message;
    EXPECT_EQ(got->configPath, c.want) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(got->check || got->version) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, CheckAndVersionTakeNoValue) {
  struct Case {
    std::vector<std::string> args;
    CommandLine want;
  } cases[] = {
      {{"--check"}, {"", true, false}},
      {{"-check", "-c", "/etc/x.json"}, {"/etc/x.json", true, false}},
      {{"-c", "/etc/x.json", "--check"}, {"/etc/x.json", true, false}},
      {{"--version"}, {"", false, true}},
      {{"-version", "--check"}, {"", true, true}},
      {{"-c", "--check"}, {"--check", false, false}},  // the value of -c, as any other
      {{"x.json", "--check"}, {"", false, false}},     // after the first other argument
  };
  for (const auto& c : cases) {
    auto got = parseCommandLine(c.args);
    ASSERT_TRUE(got) << ::testing::PrintToString(c.args) << got.error().message;
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, Rejected) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help=1"}, ""},
      {{"-x"}, "unknown option: -x"},
      {{"-C", "a"}, "unknown option: -C"},
      {{"-c"}, "option needs a value: -c"},
      {{"---c"}, "bad option syntax: ---c"},
      {{"-=x"}, "bad option syntax: -=x"},
      {{"--check=yes"}, "option takes no value: --check"},
      {{"--version="}, "option takes no value: --version"},
      {{"--checks"}, "unknown option: -checks"},
      {{"--check", "-c"}, "option needs a value: -c"},
  };
  for (const auto& c : cases) {
    auto got = parseCommandLine(c.args);
    ASSERT_FALSE(got) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error().message, c.message);
  }
  for (const char* text : {"-c path", "Config file", "--check", "--version"}) {
    EXPECT_NE(usageText().find(text), std::string::npos) << text;
  }
}

TEST(Configs, KeysMatchExactlyThenWithoutCase) {
  auto c = model::decodeConfigs(R"({
    "instance_address": "1", "MQTT_SERVER_URI": "tcp://localhost:1883", "mqtt_server_username": "u",
    "mqtt_server_password": "p", "mqtt_client_id_prefix": "zelktavo", "Zelk_Host": "hub:8080",
    "log_file": "/var/log/z.log", "log_level": "debug", "log_format": "json", "unknown": [1, {"a": null}]
  })");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(*c, (model::Configs{"1", "tcp://localhost:1883", "u", "p", "zelktavo", "hub:8080", "/var/log/z.log", "debug",
                                "json"}));
  // Every spelling of a key fills the same field, so the last one in the file counts.
  c = model::decodeConfigs(R"({"LOG_LEVEL": "error", "log_level": "info", "Log_Level": "trace"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->LogLevel, "trace");
  // The TLS keys, absent above, are empty there.
  c = model::decodeConfigs(R"({"mqtt_ca_file": "/c/ca.pem", "mqtt_client_cert": "/c/z.pem", "MQTT_CLIENT_KEY": "/c/z.key",
    "mqtt_tls_insecure": "true"})");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->mqttCAFile, "/c/ca.pem");
  EXPECT_EQ(c->mqttClientCert, "/c/z.pem");
  EXPECT_EQ(c->mqttClientKey, "/c/z.key");
  EXPECT_EQ(c->mqttTlsInsecure, "true");
}

TEST(Configs, EmptyAndNull) {
  for (const char* text : {"{}", "null", " null ", R"({"log_file": null, "zelk_host": ""})"}) {
    auto c = model::decodeConfigs(text);
    ASSERT_TRUE(c) << text << ": " << c.error().text;
    EXPECT_EQ(*c, model::Configs{}) << text;
  }
}

TEST(Configs, WrongTypesNameTheKeyAndTheType) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {R"({"log_level": 5})", {"log_level", "number"}},
      {R"({"zelk_host": true})", {"zelk_host", "bool"}},
      {R"({"mqtt_server_uri": ["tcp://a"]})", {"mqtt_server_uri", "array"}},
      {R"({"log_file": {}})", {"log_file", "object"}},
      {"[]", {"array"}},
      {"42", {"number"}},
      {"\"x\"", {"string"}},
  };
  for (const auto& c : cases) {
    auto got = model::decodeConfigs(c.text);
    ASSERT_FALSE(got) << c.text;
    for (const auto& piece : c.pieces) EXPECT_NE(got.error().text.find(piece), std::string::npos) << got.error().text;
  }
  for (const char* text : {"", "{", "{\"a\":}", "{} x", "nul", "{'a':'b'}"}) {
    EXPECT_FALSE(model::decodeConfigs(text)) << text;
  }
}

TEST(loadConfigs, ReadsTheWholeFile) {
  TempDir dir;
  std::string text = R"({"log_level":")" + std::string(200000, 'v') + R"(","log_format":"json"})";
  testing::writeFile(dir / "c.json", text);
  auto c = loadConfigs(dir / "c.json");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->LogLevel.size(), 200000u);
  EXPECT_EQ(c->LogFormat, "json");
  auto missing = loadConfigs(dir / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + (dir / "nope.json") + ": No such file or directory");
}

// Only a regular file within the limit is read: a device or a pipe would be read without end.
TEST(loadConfigs, RefusesWhatIsNoRegularFileOrTooLarge) {
  TempDir dir;
  testing::writeFile(dir / "c.json", R"({"log_level":"info"})");  // 20 bytes
  ASSERT_TRUE(loadConfigs(dir / "c.json", 20));
  struct Case {
    std::string path;
    std::size_t limit;
    std::string error;
  } cases[] = {
      {"/dev/zero", model::kMaxConfigBytes, "config file /dev/zero: not a regular file"},
      {"/dev/null", model::kMaxConfigBytes, "config file /dev/null: not a regular file"},
      {dir / "c.json", 19, "config file " + (dir / "c.json") + ": 20 bytes, more than the limit of 19 bytes"},
      {dir.path().string(), model::kMaxConfigBytes, "read " + dir.path().string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto r = loadConfigs(c.path, c.limit);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text, c.error);
  }
  EXPECT_EQ(model::kMaxConfigBytes, 1024u * 1024u);
}

TEST(SetupLog, LevelAndFormatValues) {
  TempDir dir;
  clock::setNowForTesting([] { return Timestamp{1'700'000'000, 0, 0}; });
  struct Case {
    std::string level, format;
    log::Level wantLevel;
    bool json;
  } cases[] = {
      {"INFO", "json", log::Level::Info, true},   {"Warn", "json", log::Level::Warning, true},
      {"verbose", "", log::Level::Debug, false},  {"", "text", log::Level::Debug, false},
      {"error", "JSON", log::Level::Error, false}, {"trace", "json ", log::Level::Trace, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string file = dir / ("s" + std::to_string(n++) + ".log");
    SetupLog(file, c.level, c.format);
    EXPECT_EQ(log::service().level(), c.wantLevel) << c.level;
    log::error("e");
    const std::string content = testing::readFile(file);
    if (c.json) {
      EXPECT_EQ(content, "{\"level\":\"error\",\"msg\":\"e\",\"time\":\"2023-11-14 22:13:20\"}\n");
    } else {
      EXPECT_EQ(content, "\x1b[31mERRO\x1b[0m[2023-11-14T22:13:20] e" + std::string(43, ' ') + " \n");
    }
  }
  SetupLog("", "info", "");  // back to standard error for whatever runs next
  clock::setNowForTesting(nullptr);
}

}  // namespace
}  // namespace zelk::service
