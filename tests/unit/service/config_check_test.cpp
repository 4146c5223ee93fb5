// Checking a configuration: the keys nobody knows and the one each was meant to be, the broker
// URI, the core service's host, the files the configuration names and the availability topic,
// each refusal naming the key and its value.
#include "service/config_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "fixtures/temp_dir.hpp"

namespace zelk::service {
namespace config_check_test {

using testing::TempDir;

TEST(configKeys, AnUnknownKeyIsMatchedToTheKeyItWasMeantToBe) {
  const std::pair<std::string, std::string> cases[] = {
      {"mqtt_server_url", "mqtt_server_uri"},   {"mqtt_sever_uri", "mqtt_server_uri"},
      {"mqtt-server-uri", "mqtt_server_uri"},   {"mqttServerUri", "mqtt_server_uri"},
      {"MQTT.SERVER.URI", "mqtt_server_uri"},   {"zelkhost", "zelk_host"},
      {"zelk_hots", "zelk_host"},               {"log_levle", "log_level"},
      {"logfile", "log_file"},                  {"username", "mqtt_server_username"},
      {"mqtt_password", "mqtt_server_password"}, {"ca_file", "mqtt_ca_file"},
      {"availability", "availability_topic"},   {"mqtt_client_id", "mqtt_client_id_prefix"},
      {"debug", ""},                            {"server", ""},  // in three keys: none is named
      {"uri", ""},                              {"x", ""},
      {"", ""},                                 {std::string(1000, 'm'), ""},
  };
  for (const auto& [unknown, meant] : cases) EXPECT_EQ(model::closestConfigKey(unknown), meant) << unknown;
}

TEST(configKeys, UnknownKeysAreThoseNoFieldTakesEachOnceInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> unknown;
  } cases[] = {
      {R"({"mqtt_server_url":"x","LOG_LEVEL":"info","debug":{"a":[1,{"zelk_hots":1}]},"debug":2,"mqtt_server_uri":"y"})",
       {"mqtt_server_url", "debug"}},
      {R"({"zelk_host":"h","instance_address":null})", {}},
      {"null", {}},
      {"[1]", {}},
      {R"({"a\u0062c":1})", {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(model::unknownConfigKeys(c.text), c.unknown) << c.text;
  const auto keys = model::configKeys();
  EXPECT_EQ(keys.size(), 15u);
  EXPECT_EQ(keys.front(), "instance_address");
}

// A configuration the service can work with: the changes of each case start from it.
model::Configs usable() {
  model::Configs c;
  c.MqttServerURI = "tcp://127.0.0.1:1883";
  c.ZelkHost = "127.0.0.1:8080";
  return c;
}

TEST(checkConfigs, EachUnusableValueIsAnErrorNamingTheKeyAndTheValue) {
  struct Case {
    std::string label;
    std::function<void(model::Configs&)> change;
    std::string error;  // empty: usable
  } cases[] = {
      {"usable", [](model::Configs&) {}, ""},
      {"no uri", [](model::Configs& c) { c.MqttServerURI.clear(); },
       "mqtt_server_uri is not set: the broker's address, such as tcp://127.0.0.1:1883"},
      {"bad port", [](model::Configs& c) { c.MqttServerURI = "tcp://127.0.0.1:99999"; },
       R"(mqtt_server_uri "tcp://127.0.0.1:99999": does not parse)"},
      {"scheme without its colon", [](model::Configs& c) { c.MqttServerURI = "tcp//127.0.0.1:1883"; },
       R"(mqtt_server_uri "tcp//127.0.0.1:1883": does not parse)"},
      {"websocket", [](model::Configs& c) { c.MqttServerURI = "ws://127.0.0.1:9001/mqtt"; },
       R"(mqtt_server_uri "ws://127.0.0.1:9001/mqtt": asks for MQTT over websocket, which is not offered: use the )"
       "broker's MQTT port with tcp://, mqtt://, ssl:// or mqtts://"},
      {"scheme", [](model::Configs& c) { c.MqttServerURI = "http://broker"; },
       R"(mqtt_server_uri "http://broker": has an unknown scheme: use tcp://, mqtt://, ssl:// or mqtts://)"},
      {"password in the uri", [](model::Configs& c) { c.MqttServerURI = "tcp://bob:SECRET@broker:1883"; },
       R"(mqtt_server_uri "tcp://bob:****@broker:1883": holds a user name or password: give them as )"
       "mqtt_server_username and mqtt_server_password"},
      {"no host", [](model::Configs& c) { c.ZelkHost.clear(); },
       "zelk_host is not set: the core service's host name or address, with an optional port, such as 127.0.0.1:8080"},
      {"host with scheme", [](model::Configs& c) { c.ZelkHost = "ws://127.0.0.1:8080"; },
       R"(zelk_host "ws://127.0.0.1:8080": holds a scheme: give the host name or address, with an optional port )"
       "(the service connects to ws://HOST/ws)"},
      {"insecure flag", [](model::Configs& c) { c.mqttTlsInsecure = "yes"; },
       R"(mqtt_tls_insecure "yes": must be "true", "false" or empty)"},
      {"key without certificate", [](model::Configs& c) { c.mqttClientKey = "/etc/hostname"; },
       "mqtt_client_key is set but mqtt_client_cert is not"},
      {"wildcard topic", [](model::Configs& c) { c.availabilityTopic = "zelk/+/state"; },
       R"(availability_topic "zelk/+/state": holds a wildcard (+ or #))"},
      {"broker's own topic", [](model::Configs& c) { c.availabilityTopic = "$SYS/zelk"; },
       R"(availability_topic "$SYS/zelk": begins with $, which the broker keeps for its own topics)"},
  };
  for (const auto& c : cases) {
    model::Configs configs = usable();
    c.change(configs);
    const ConfigCheck got = checkConfigs(configs, "");
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.label << ": " << ::testing::PrintToString(got.errors);
      EXPECT_TRUE(got.warnings.empty()) << c.label << ": " << ::testing::PrintToString(got.warnings);
    } else {
      EXPECT_EQ(got.errors, std::vector<std::string>{c.error}) << c.label;
    }
  }
}

TEST(checkConfigs, WarningsNameTheKeyMeantAndWhatIsDoneInstead) {
  model::Configs c = usable();
  c.LogLevel = "verbose";
  c.LogFormat = "JSON";
  c.MqttPassword = "pw";
  c.mqttProtocolVersion = "4";
  const ConfigCheck got = checkConfigs(c, R"({"mqtt_server_url":"x","debug":1})");
  EXPECT_TRUE(got.ok());
  const std::vector<std::string> want = {
      R"(unknown key "mqtt_server_url" is ignored (did you mean mqtt_server_uri?))",
      R"(unknown key "debug" is ignored)",
      "mqtt_server_password is set but mqtt_server_username is not: the password is not sent",
      R"(log_level "verbose" names no level (panic, fatal, error, warning, info, debug, trace): debug is used)",
      R"(log_format "JSON" is not "json" (lower case): text lines are written)",
      R"(mqtt_protocol_version "4" is neither "5" nor "3.1.1": MQTT 3.1.1 is used)",
  };
  EXPECT_EQ(got.warnings, want);
  EXPECT_EQ(warningLine(want[0]), "Configuration warning: " + want[0]);
  EXPECT_EQ(errorLine("x"), "Configuration error: x");
}

TEST(checkConfigs, WhatIsFoundIsDescribedWithoutThePassword) {
  model::Configs c = usable();
  c.MqttServerURI = "mqtts://broker.local";
  c.MqttUsername = "alice";
  c.MqttPassword = "SECRET";
  c.MqttClientIdPrefix = "zelktavo";
  c.LogFile = "/nonexistent-zelk-dir/z.log";
  c.LogLevel = "INFO";
  c.LogFormat = "json";
  c.availabilityTopic = "zelk/availability";
  c.mqttProtocolVersion = "5";
  ConfigCheckOptions options;
  options.maxLogFileBytes = 1000;
  const ConfigCheck got = checkConfigs(c, "", options);
  EXPECT_TRUE(got.ok()) << ::testing::PrintToString(got.errors);
  const std::vector<std::string> want = {
      "broker: mqtts://broker.local (host broker.local, port 8883, TLS)",
      "broker user: alice, with a password",
      "client id: zelktavo",
      "TLS: the system's trusted CAs, no client certificate, the broker's certificate and name are checked",
      "core service: ws://127.0.0.1:8080/ws",
      "log: file /nonexistent-zelk-dir/z.log (moved to a backup at 1000 bytes, 2 backups kept), level info, JSON lines",
      "availability: online and offline retained on zelk/availability",
      "MQTT protocol: 5",
  };
  EXPECT_EQ(got.found, want);
  for (const auto& line : got.found) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

// A FIFO would hold the start for good, a device be read without end: every file the
// configuration names is refused unopened unless it is a regular file of bounded size.
TEST(checkConfigs, FilesTheConfigurationNamesMustBeRegularAndBounded) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir / "big.pem";
  testing::writeFile(big, std::string(2000, 'x'));
  const std::string missing = dir / "missing.pem";
  struct Target {
    std::string key;
    std::string model::Configs::*field;
  } targets[] = {
      {"mqtt_ca_file", &model::Configs::mqttCAFile},
      {"mqtt_client_cert", &model::Configs::mqttClientCert},
      {"mqtt_client_key", &model::Configs::mqttClientKey},
      {"log_file", &model::Configs::LogFile},
  };
  const std::pair<std::string, std::string> files[] = {
      {fifo, "a FIFO, not a regular file"},
      {dir.path().string(), "a directory, not a regular file"},
      {"/dev/null", "a device, not a regular file"},
      {big, "2000 bytes, more than the limit of 1000 bytes"},
      {missing, "No such file or directory"},
  };
  ConfigCheckOptions options;
  options.maxTlsFileBytes = 1000;
  for (const auto& t : targets) {
    for (const auto& [path, why] : files) {
      const bool logFile = t.key == "log_file";
      // The log file may be large (it is moved to a backup) and may not exist yet (it is made).
      if (logFile && (path == big || path == missing)) continue;
      model::Configs c = usable();
      c.*t.field = path;
      if (t.key == "mqtt_client_key") c.mqttClientCert = "/etc/hostname";  // not read: the key is refused first
      const ConfigCheck got = checkConfigs(c, "", options);
      ASSERT_FALSE(got.errors.empty()) << t.key << " " << path;
      EXPECT_EQ(got.errors.front(), t.key + " \"" + path + "\": " + why +
                                        (logFile ? " (an empty log_file logs to standard error)" : ""));
    }
  }
  // A log file not made yet is fine; one under a regular file cannot be made, which is said.
  model::Configs c = usable();
  c.LogFile = dir / "logs/deeper/z.log";
  ConfigCheck got = checkConfigs(c, "");
  EXPECT_TRUE(got.ok() && got.warnings.empty()) << ::testing::PrintToString(got.warnings);
  c.LogFile = big + "/z.log";
  got = checkConfigs(c, "");
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.warnings, std::vector<std::string>{"log_file \"" + c.LogFile + "\": its directory cannot be made, " + big +
                                                   " is not a directory: log lines will be lost"});
}

TEST(checkConfigs, TlsKeysWithAPlainBrokerAreSaidToBeUnused) {
  model::Configs c = usable();
  c.mqttTlsInsecure = "true";
  const ConfigCheck got = checkConfigs(c, "");
  EXPECT_TRUE(got.ok());
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_TRUE(got.warnings[0].starts_with("mqtt_ca_file, mqtt_client_cert, mqtt_client_key and mqtt_tls_insecure are used only"))
      << got.warnings[0];
}

TEST(checkPublishTopic, TopicsABrokerWouldRefuseOrKeepsForItself) {
  const std::pair<std::string, std::string> cases[] = {
      {"zelk/availability", ""},
      {"pt:j1/mt:evt/rt:app/rn:zelkora/ad:1", ""},
      {"zelk/\xc3\xa9t\xc3\xa9", ""},
      {std::string(kMaxTopicBytes, 'a'), ""},
      {std::string(kMaxTopicBytes + 1, 'a'), "65536 bytes, more than the 65535 a topic may hold"},
      {"", "empty"},
      {std::string("zelk/\0x", 7), "holds a NUL character"},
      {"zelk/#", "holds a wildcard (+ or #)"},
      {"+", "holds a wildcard (+ or #)"},
      {"$SYS/x", "begins with $, which the broker keeps for its own topics"},
      {"zelk/\xff", "is not valid UTF-8"},
  };
  for (const auto& [topic, why] : cases) {
    const auto got = checkPublishTopic(topic);
    EXPECT_EQ(got ? std::string() : got.error().text, why) << topic.substr(0, 40);
  }
}

TEST(checkHubHost, AHostNameOrAddressWithAnOptionalPort) {
  for (const char* ok : {"127.0.0.1", "127.0.0.1:8080", "hub.local", "hub.local:1", "[::1]", "[::1]:8080", "::1", "fe80::1"}) {
    EXPECT_TRUE(checkHubHost(ok)) << ok;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"ws://hub:8080", "holds a scheme"},
      {"hub:8080/ws", "holds characters no host name has"},
      {"hub local", "holds characters no host name has"},
      {"user@hub", "holds characters no host name has"},
      {"hub:0", "has no valid port (1 to 65535)"},
      {"hub:65536", "has no valid port (1 to 65535)"},
      {"hub:", "has no valid port (1 to 65535)"},
      {"hub:http", "has no valid port (1 to 65535)"},
      {":8080", "has no host name"},
      {"[::1", "has no closing ]"},
      {"[::1]8080", "does not parse"},
      {"", "empty"},
  };
  for (const auto& [host, why] : refused) {
    const auto got = checkHubHost(host);
    ASSERT_FALSE(got) << host;
    EXPECT_TRUE(got.error().text.starts_with(why)) << host << ": " << got.error().text;
  }
}

}  // namespace config_check_test
}  // namespace zelk::service
