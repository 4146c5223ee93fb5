// A configuration that cannot work, said at once: the real zelktavo executable, run with
// --check and as the service, on configurations with one mistake each. Both end with status 2
// and the same line naming the key; --check connects nowhere and says what it found; the
// service names its version and the broker it connects to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "fixtures/ports.hpp"
#include "fixtures/process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"

namespace zelk::testing {
namespace config_check_e2e {

using namespace std::chrono_literals;

struct Outcome {
  std::optional<int> status;
  std::string out, err;
};

Outcome runToExit(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  Process p(ProcessOptions{zelktavoPath(), std::move(args), std::move(env), ""});
  EXPECT_TRUE(p.started()) << p.startError();
  Outcome r;
  r.status = p.waitExit(kFailedWait);
  r.out = p.output(Stream::Stdout);
  r.err = p.output(Stream::Stderr);
  return r;
}

class ConfigCheckE2e : public ::testing::Test {
 protected:
  // Writes a configuration of the usable keys, with `members` (JSON members, without braces)
  // added or replacing them, and gives its path.
  std::string config(const std::string& name, const std::string& members) {
    const std::string path = dir_ / name;
    writeFile(path, "{" + members + "}");
    return path;
  }

  TempDir dir_;
};

// Each mistake ends both runs with status 2, before anything connects, with the line naming the
// key; a misspelt key is also named with the key it was meant to be.
TEST_F(ConfigCheckE2e, EachMistakeEndsCheckAndServiceWithStatus2AndALineNamingTheKey) {
  const std::string fifo = dir_ / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir_ / "missing.pem";
  const std::string hub = R"("zelk_host":"127.0.0.1:1")";
  const std::string broker = R"("mqtt_server_uri":"tcp://127.0.0.1:1",)";
  struct Case {
    std::string name;
    std::string members;
    std::vector<std::string> lines;  // each on standard error of both runs
  };
  const Case cases[] = {
      {"misspelt-key", R"("mqtt_server_url":"tcp://127.0.0.1:1883",)" + hub,
       {"Configuration warning: unknown key \"mqtt_server_url\" is ignored (did you mean mqtt_server_uri?)\n",
        "Configuration error: mqtt_server_uri is not set: the broker's address, such as tcp://127.0.0.1:1883\n"}},
      {"empty", "", {"Configuration error: mqtt_server_uri is not set", "Configuration error: zelk_host is not set"}},
      {"null", "", {"Configuration error: mqtt_server_uri is not set", "Configuration error: zelk_host is not set"}},
      {"unparseable-uri", R"("mqtt_server_uri":"tcp://127.0.0.1:99999",)" + hub,
       {"Configuration error: mqtt_server_uri \"tcp://127.0.0.1:99999\": does not parse\n"}},
      {"websocket-uri", R"("mqtt_server_uri":"ws://127.0.0.1:9001/mqtt",)" + hub,
       {"Configuration error: mqtt_server_uri \"ws://127.0.0.1:9001/mqtt\": asks for MQTT over websocket, which is not "
        "offered: use the broker's MQTT port with tcp://, mqtt://, ssl:// or mqtts://\n"}},
      {"missing-tls-file", R"("mqtt_server_uri":"ssl://127.0.0.1:1","mqtt_ca_file":")" + missing + "\"," + hub,
       {"Configuration error: mqtt_ca_file \"" + missing + "\": No such file or directory\n"}},
      {"host-with-scheme", broker + R"("zelk_host":"ws://127.0.0.1:8080")",
       {"Configuration error: zelk_host \"ws://127.0.0.1:8080\": holds a scheme"}},
      {"availability-topic", broker + hub + R"(,"availability_topic":"$SYS/zelktavo")",
       {"Configuration error: availability_topic \"$SYS/zelktavo\": begins with $"}},
      {"fifo-ca", broker + hub + R"(,"mqtt_ca_file":")" + fifo + "\"",
       {"Configuration error: mqtt_ca_file \"" + fifo + "\": a FIFO, not a regular file\n"}},
      {"fifo-cert", broker + hub + R"(,"mqtt_client_cert":")" + fifo + "\"",
       {"Configuration error: mqtt_client_cert \"" + fifo + "\": a FIFO, not a regular file\n"}},
      {"fifo-key", broker + hub + R"(,"mqtt_client_cert":"/etc/hostname","mqtt_client_key":")" + fifo + "\"",
       {"Configuration error: mqtt_client_key \"" + fifo + "\": a FIFO, not a regular file\n"}},
      {"fifo-log", broker + hub + R"(,"log_file":")" + fifo + "\"",
       {"Configuration error: log_file \"" + fifo + "\": a FIFO, not a regular file (an empty log_file logs to standard error)\n"}},
      {"directory-log", broker + hub + R"(,"log_file":")" + dir_.path().string() + "\"",
       {"Configuration error: log_file \"" + dir_.path().string() + "\": a directory, not a regular file (an empty log_file logs to standard error)\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = config(c.name + ".json", c.members);
    if (c.name == "null") writeFile(path, "null");
    const Outcome check = runToExit({"--check", "-c", path});
    const Outcome service = runToExit({"-c", path});
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(service.status, 2);
    for (const auto& line : c.lines) {
      EXPECT_NE(check.err.find(line), std::string::npos) << line << "\n--- check:\n" << check.err;
      EXPECT_NE(service.err.find(line), std::string::npos) << line << "\n--- service:\n" << service.err;
    }
    EXPECT_NE(check.err.find("configuration unusable: "), std::string::npos) << check.err;
    EXPECT_EQ(service.out, "Loading configs from file  " + path + "\n");
    // Nothing was set up: the service ended before its log and its connections.
    EXPECT_EQ(service.err.find("Starting zelktavo"), std::string::npos) << service.err;
    EXPECT_EQ(service.err.find("<MqttAd>"), std::string::npos) << service.err;
  }
}

// A file that cannot be read as the configuration is refused alike by both runs.
TEST_F(ConfigCheckE2e, AConfigurationThatCannotBeReadEndsBothRunsWithStatus2) {
  const std::string d = dir_.path().string();
  const Outcome check = runToExit({"--check", "-c", d});
  const Outcome service = runToExit({"-c", d});
  EXPECT_EQ(check.status, 2);
  EXPECT_EQ(service.status, 2);
  EXPECT_EQ(check.out, "read " + d + ": Is a directory\n");
  EXPECT_EQ(service.out, "Loading configs from file  " + d + "\nread " + d + ": Is a directory");
  EXPECT_EQ(check.err, "Can't load config file.\n");
  EXPECT_EQ(service.err, "Can't load config file.\n");
}

// --check says what it found (passwords left out, the user information of a URI masked where a
// refusal shows it) and connects nowhere.
TEST_F(ConfigCheckE2e, CheckDescribesAUsableConfigurationAndConnectsNowhere) {
  LoopbackPeer broker(LoopbackPeer::Mode::Queue), hub(LoopbackPeer::Mode::Queue);
  ASSERT_TRUE(broker.ok() && hub.ok());
  const std::string port = std::to_string(broker.port());
  const std::string path =
      config("usable.json", R"("mqtt_server_uri":"tcp://127.0.0.1:)" + port +
                                R"(","mqtt_server_username":"alice","mqtt_server_password":"SECRET","mqtt_client_id_prefix":"zk",)"
                                R"("zelk_host":"127.0.0.1:)" + std::to_string(hub.port()) +
                                R"(","log_file":")" + (dir_ / "logs/z.log") + R"(","log_level":"info","debug":1)");
  const Outcome r = runToExit({"--check", "-c", path});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string want = "configuration file: " + path +
                           "\n"
                           "broker: tcp://127.0.0.1:" + port + " (host 127.0.0.1, port " + port +
                           ", plain TCP)\n"
                           "broker user: alice, with a password\n"
                           "client id: zk\n"
                           "core service: ws://127.0.0.1:" + std::to_string(hub.port()) +
                           "/ws\n"
                           "log: file " + (dir_ / "logs/z.log") +
                           " (moved to a backup at 5242880 bytes, 2 backups kept), level info, text lines\n"
                           "availability: off\n"
                           "MQTT protocol: 3.1.1 (3.1 when the broker refuses it)\n"
                           "configuration usable\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "Configuration warning: unknown key \"debug\" is ignored\n");
  EXPECT_FALSE(broker.connected());
  EXPECT_FALSE(hub.connected());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs")) << "--check writes nothing";

  const std::string masked =
      config("masked.json", R"("mqtt_server_uri":"tcp://bob:SECRET@127.0.0.1:1883","zelk_host":"127.0.0.1:1")");
  const Outcome m = runToExit({"--check", "-c", masked});
  EXPECT_EQ(m.status, 2);
  EXPECT_NE(m.err.find("mqtt_server_uri \"tcp://bob:****@127.0.0.1:1883\": holds a user name or password"), std::string::npos)
      << m.err;
  EXPECT_EQ((m.out + m.err).find("SECRET"), std::string::npos);
}

TEST_F(ConfigCheckE2e, VersionIsOneLineAndNeedsNoConfiguration) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-version", "-c", dir_ / "none.json"}}) {
    const Outcome r = runToExit(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("zelktavo ") && r.out.find("(libmosquitto ") != std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// A usable configuration with an unknown key: the service starts, names its version, warns of
// the key in its log, and says which broker it connects to (the password never shown).
TEST_F(ConfigCheckE2e, ServiceLogsItsVersionTheWarningsAndTheBrokerItConnectsTo) {
  RefusingPort refusing;
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(refusing.port());
  const std::string path = config("start.json", R"("mqtt_server_uri":")" + uri +
                                                    R"(","mqtt_server_password":"SECRET","zelk_host":"127.0.0.1:1","log_level":"info","zelk_hots":"x")");
  Process p(ProcessOptions{zelktavoPath(), {"-c", path}, {{"ZELK_MQTT_START_RETRY_UNIT_MS", "1"}}, ""});
  ASSERT_TRUE(p.started()) << p.startError();
  ASSERT_TRUE(p.waitForOutput(Stream::Stderr, "<MqttAd> Connection failed. Error :", kFailedWait)) << p.output(Stream::Stderr);
  const std::string err = p.output(Stream::Stderr);
  for (const std::string& line : {
           std::string("] Configuration warning: unknown key \"zelk_hots\" is ignored (did you mean zelk_host?)"),
           std::string("] Configuration warning: mqtt_server_password is set but mqtt_server_username is not"),
           "] <MqttAd> Connecting to MQTT broker " + uri + " ",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  // The version line right after the banner: name, version, the libraries'.
  std::smatch version;
  ASSERT_TRUE(std::regex_search(err, version, std::regex(R"(\] zelktavo \d+\.\d+\.\d+\S* \(libmosquitto [^)]*\) *\n)"))) << err;
  EXPECT_LT(err.find("Starting zelktavo"), static_cast<std::size_t>(version.position(0)));
  EXPECT_NE(err.find("\x1b[33mWARN\x1b[0m[") , std::string::npos) << "the warnings are logged at warning level";
  EXPECT_NE(err.find("Connection refused"), std::string::npos) << err;
  EXPECT_EQ(err.find("SECRET"), std::string::npos);
  EXPECT_TRUE(p.running());
}

// A broker that cannot be reached is said in words of the cause, at the first attempt.
TEST_F(ConfigCheckE2e, ConnectionFailuresNameTheirCause) {
  RefusingPort refusing;
  LoopbackPeer closing(LoopbackPeer::Mode::Close);
  ASSERT_TRUE(closing.ok());
  const std::pair<std::string, std::string> cases[] = {
      {"tcp://127.0.0.1:" + std::to_string(refusing.port()),
       "cannot connect to 127.0.0.1 port " + std::to_string(refusing.port()) + ": Connection refused"},
      {"tcp://no-such-host.invalid:1883", "cannot resolve no-such-host.invalid: Host not found"},
      {"tcp://127.0.0.1:" + std::to_string(closing.port()),
       "the peer at 127.0.0.1 port " + std::to_string(closing.port()) +
           " closed the connection before answering: is it the broker's MQTT port, and does it want TLS (ssl://)?"},
  };
  for (const auto& [uri, cause] : cases) {
    SCOPED_TRACE(uri);
    const std::string path = config("fail.json", R"("mqtt_server_uri":")" + uri + R"(","zelk_host":"127.0.0.1:1")");
    Process p(ProcessOptions{zelktavoPath(), {"-c", path}, {{"ZELK_MQTT_START_RETRY_UNIT_MS", "1"}}, ""});
    ASSERT_TRUE(p.waitForOutput(Stream::Stderr, "<MqttAd> Connection failed , retrying", kFailedWait))
        << p.output(Stream::Stderr);
    const std::string err = p.output(Stream::Stderr);
    EXPECT_NE(err.find("<MqttAd> Connection failed. Error :" + cause), std::string::npos) << err;
  }
}

}  // namespace config_check_e2e
}  // namespace zelk::testing
