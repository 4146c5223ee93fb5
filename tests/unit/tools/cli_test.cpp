// zelktavo-cli's command line, configuration loading and printing, without a broker.
#include "cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "fixtures/temp_dir.hpp"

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
  for (const auto& c : cases) EXPECT_EQ(indent(c.in), c.out) << c.in;
}

TEST(CliTable, ColumnsFromNestedKeysAndMissingValues) {
  const std::string rooms = R"([{"id":1,"client":{"name":"Living room"},"type":"livingroom","area":1},)"
                            R"({"id":15,"client":{"name":"Hall"},"type":"hall"}])";
  EXPECT_EQ(table("rooms", rooms),
            "ID  NAME         AREA  TYPE\n"
            "1   Living room  1     livingroom\n"
            "15  Hall         -     hall\n");
  EXPECT_EQ(table("areas", "[]"), "ID  NAME  TYPE\n(empty)\n");
  EXPECT_EQ(table("things", "null"), "ID  NAME  ROOM\n(no list: the bridge has no site data yet)\n");
}

TEST(CliParse, CommandsOptionsAndErrors) {
  auto ok = parse({"--json", "--broker", "tcp://h:1", "--timeout=2.5", "--user", "u", "mode", "away"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->command, "mode");
  EXPECT_EQ(ok->args, std::vector<std::string>{"away"});
  EXPECT_EQ(ok->output, Output::Json);
  EXPECT_EQ(ok->broker, "tcp://h:1");
  EXPECT_TRUE(ok->brokerGiven);
  EXPECT_EQ(ok->user, "u");
  EXPECT_EQ(ok->timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(ok->config, "");  // not given: the environment, then the default files

  auto request = requestFor(*ok);
  EXPECT_EQ(request.type, "cmd.mode.set");
  EXPECT_EQ(request.serv, "zelk_mode");
  EXPECT_FALSE(request.correlated);
  EXPECT_EQ(request.answerValue, "away");

  EXPECT_EQ(parse({"-h"}).error(), "");
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"nope"}, {"rooms", "x"}, {"send", "t"}, {"--timeout", "0", "rooms"}, {"--timeout", "-1", "rooms"},
           {"-c"}, {"--what", "rooms"}, {"-c", "", "rooms"}}) {
    auto r = parse(bad);
    EXPECT_FALSE(r) << (bad.empty() ? "(none)" : bad.front());
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(CliParse, MosquittoShortOptionsHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string broker;  // the broker made of -h and -p; empty: none on the command line
    std::string user, password;
  };
  const Case cases[] = {
      {{"-h", "broker.lan", "-p", "1884", "rooms"}, "tcp://broker.lan:1884", "", ""},
      {{"-p", "1884", "health"}, "tcp://localhost:1884", "", ""},
      {{"-h", "10.0.0.2", "health"}, "tcp://10.0.0.2:1883", "", ""},
      {{"-h", "::1", "health"}, "tcp://[::1]:1883", "", ""},
      {{"rooms", "-h", "h", "-u", "me", "-P", "secret"}, "tcp://h:1883", "me", "secret"},
      {{"--host=h", "--port=2", "--user=u", "--password=p", "rooms"}, "tcp://h:2", "u", "p"},
      {{"--broker", "ssl://b:8883", "rooms"}, "ssl://b:8883", "", ""},
      {{"-c", "/x/config.json", "rooms"}, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(r) << c.args[0] << " " << c.args[1] << ": " << r.error();
    EXPECT_EQ(r->brokerGiven, !c.broker.empty()) << c.args[1];
    EXPECT_EQ(r->broker, c.broker);
    EXPECT_EQ(r->user, c.user);
    EXPECT_EQ(r->password, c.password);
  }
  // -h with nothing after it, or another option, asks for help as it always did.
  for (const std::vector<std::string>& help : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"rooms", "-h"}, {"-h", "--json", "rooms"}, {"--help", "-h", "host", "rooms"}}) {
    auto r = parse(help);
    ASSERT_FALSE(r) << help.size();
    EXPECT_EQ(r.error(), "") << help.size();
  }
  auto version = parse({"--version"});
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->version);
}

// Every mistake is refused before anything is sent, with a line that says what was wanted.
TEST(CliParse, ArgumentsCheckedBeforeSending) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the whole line
  };
  const Case cases[] = {
      {{"shortcut", "abc"}, "shortcut needs a shortcut number (see zelktavo-cli shortcuts), not \"abc\""},
      {{"shortcut", "-1"}, "shortcut needs a shortcut number (see zelktavo-cli shortcuts), not \"-1\""},
      {{"shortcut", "1.5"}, "shortcut needs a shortcut number (see zelktavo-cli shortcuts), not \"1.5\""},
      {{"shortcut", ""}, "shortcut needs a shortcut number (see zelktavo-cli shortcuts), not \"\""},
      {{"shortcut", "2147483648"}, "shortcut needs a shortcut number (see zelktavo-cli shortcuts), not \"2147483648\""},
      {{"shortcut"}, "shortcut needs one shortcut number (see zelktavo-cli shortcuts)"},
      {{"shortcut", "1", "2"}, "shortcut needs one shortcut number (see zelktavo-cli shortcuts)"},
      {{"mode", "night mode"},
       "mode needs a mode name of letters, digits, - and _ (such as home, away, sleep, vacation), not \"night mode\""},
      {{"mode", "\x1b[2Jaway"},
       "mode needs a mode name of letters, digits, - and _ (such as home, away, sleep, vacation), not \"\\u001b[2Jaway\""},
      {{"mode", "a", "b"}, "mode takes one mode name at most"},
      {{"rooms", "x"}, "rooms takes no arguments, not \"x\""},
      {{"watch", "--bogus"}, "watch takes no arguments, not \"--bogus\""},
      {{"send", "cmd.x"}, "send needs TYPE SERV and at most one VALUE"},
      {{"send", "roomlist", "zelk_db"}, "send needs a message type such as cmd.room.get_list, not \"roomlist\""},
      {{"send", "cmd..x", "zelk_db"}, "send needs a message type such as cmd.room.get_list, not \"cmd..x\""},
      {{"send", "cmd.room.get_list", "zelk db"}, "send needs a service name such as zelk_db, not \"zelk db\""},
      {{"send", "cmd.x.y", "s", "\xff"}, "send needs its VALUE in UTF-8, not \"\\xff\""},
      {{"nope"}, "unknown command \"nope\""},
      {{"--what", "rooms"}, "unknown option \"--what\""},
      {{"-p", "0", "rooms"}, "option -p needs a port number from 1 to 65535, not \"0\""},
      {{"-p", "65536", "rooms"}, "option -p needs a port number from 1 to 65535, not \"65536\""},
      {{"-p", "http", "rooms"}, "option -p needs a port number from 1 to 65535, not \"http\""},
      {{"-h", "a/b", "rooms"}, "option -h needs a host name or address, not \"a/b\""},
      {{"--broker", "tcp://a:1", "-h", "b", "rooms"}, "give the broker as --broker URI or as -h HOST and -p PORT, not both"},
      {{"-c", "c.json", "-p", "1884", "rooms"},
       "give the broker either with -c PATH or on the command line (--broker, -h, -p), not both"},
      {{"--timeout", "soon", "rooms"}, "--timeout needs a number of seconds, not \"soon\""},
      {{"-u"}, "option -u needs a value"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r) << printable(c.args[0]) << " " << (c.args.size() > 1 ? printable(c.args[1]) : "");
    EXPECT_EQ(r.error(), c.error);
  }
  for (const std::vector<std::string>& good : std::vector<std::vector<std::string>>{
           {"shortcut", "0"}, {"shortcut", "2147483647"}, {"mode", "vacation"}, {"mode", "night_2"}, {"mode"},
           {"send", "cmd.room.get_list", "zelk_db"}, {"send", "cmd.mode.set", "zelk_mode", "Küche"}}) {
    auto r = parse(good);
    EXPECT_TRUE(r) << good[0] << ": " << r.error();
  }
}

// What the service's configuration loader refuses, the command-line tool refuses the same way,
// and at once; a file it may not read says what to do about it.
TEST(CliConfig, LoadsOrSaysWhyNot) {
  zelk::testing::TempDir dir;
  const std::string good = dir / "config.json";
  std::ofstream(good) << R"({"mqtt_server_uri":"tcp://b:1884","mqtt_server_username":"u","MQTT_SERVER_PASSWORD":"p"})";
  auto ok = loadConfig(good);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->MqttServerURI, "tcp://b:1884");
  EXPECT_EQ(ok->MqttUsername, "u");
  EXPECT_EQ(ok->MqttPassword, "p");

  const std::string fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir / "big.json";
  std::ofstream(big) << "{\"mqtt_server_uri\":\"" << std::string(200, 'x') << "\"}";
  const std::string bom = dir / "bom.json";
  std::ofstream(bom) << "\xef\xbb\xbf{}";
  const std::string bad = dir / "bad.json";
  std::ofstream(bad) << R"({"log_level":5})";
  struct Case {
    std::string path;
    std::string prefix;  // the error begins with it
  };
  const Case cases[] = {
      {dir / "missing.json", "cannot read " + (dir / "missing.json") + ": No such file or directory"},
      {dir.path().string(), "cannot read " + dir.path().string() + ": Is a directory"},
      {fifo, "cannot read " + fifo + ": not a regular file"},
      {"/dev/zero", "cannot read /dev/zero: not a regular file"},
      {big, "cannot read " + big + ": 222 bytes, more than the limit of 100 bytes"},
      {bom, bom + ": the file begins with a UTF-8 byte order mark"},
      {bad, bad + ": "},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = loadConfig(c.path, 100);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.path;  // a FIFO is not waited on
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
  }

  EXPECT_EQ(firstPresent({dir / "a.json", good, dir / "b.json"}), good);
  EXPECT_EQ(firstPresent({dir / "a.json", dir / "none/b.json"}), "");
  // A default path that is there but cannot be read is reported, not passed over.
  EXPECT_EQ(firstPresent({fifo, good}), fifo);
  const auto defaults = defaultConfigPaths();
  ASSERT_GE(defaults.size(), 2u);
  EXPECT_EQ(defaults.front(), "./config.json");
  EXPECT_EQ(defaults.back(), "/etc/zelktavo/config.json");
}

// The installed configuration is 0640 root:zelktavo: a user outside the group is told the
// system's reason and what to do. Run as an unprivileged user (a child as nobody when root).
TEST(CliConfig, PermissionDeniedCarriesTheHint) {
  zelk::testing::TempDir dir;
  const std::string path = dir / "config.json";
  std::ofstream(path) << "{}";
  // No one but root may read it; as root, the child as nobody cannot even reach it (mkdtemp's 0700).
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto r = loadConfig(path);
    const std::string text = r ? std::string("loaded") : r.error();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "cannot read " + path + ": Permission denied: run as root or as a member of group zelktavo");
}

// Text from the bus and the core service never reaches the terminal with a control character
// a terminal would act on (ESC, BEL, CR, the C1 CSI); other text, non-ASCII included, is kept.
TEST(CliPrint, ControlCharactersEscapedEverywhere) {
  EXPECT_EQ(printable("K\xc3\xbc" "che \xe2\x9c\x93"), "K\xc3\xbc" "che \xe2\x9c\x93");
  EXPECT_EQ(printable("a\x1b[2J\x07\r\n\t\x7f" "b"), "a\\u001b[2J\\u0007\\u000d\\u000a\\u0009\\u007fb");
  EXPECT_EQ(printable("\xc2\x9b" "31m"), "\\u009b31m");  // CSI as one UTF-8 character
  EXPECT_EQ(printable("\x9b" "31m\xff"), "\\x9b31m\\xff");  // bytes that are not UTF-8

  // The table decodes the JSON escapes of names: they come out escaped again.
  const std::string rooms = R"([{"id":1,"client":{"name":"Hall\u001b]0;owned\u0007\r"},"type":"a\u009bb"}])";
  EXPECT_EQ(table("rooms", rooms),
            "ID  NAME" + std::string(28, ' ') + "AREA  TYPE\n"
            "1   Hall\\u001b]0;owned\\u0007\\u000d  -     a\\u009bb\n");
  // Raw control characters inside strings (not JSON, but a payload may hold them).
  EXPECT_EQ(indent("{\"a\":\"x\x1by\",\"b\":[\"\r\"]}"), "{\n  \"a\": \"x\\u001by\",\n  \"b\": [\n    \"\\u000d\"\n  ]\n}");
  EXPECT_EQ(oneLine("{\"a\" :\n \"x\x07\",\r\n\"b\":\"\\\"\x1b\"}"), "{\"a\" :  \"x\\u0007\",  \"b\":\"\\\"\\u001b\"}");
  EXPECT_EQ(eventLine("evt.\x1b.report", "zelk\r", "\"v\x07\""), "evt.\\u001b.report zelk\\u000d \"v\\u0007\"");
  for (const auto& text : {table("rooms", rooms), indent("\"\x1b\""), oneLine("\"\x1b\""), eventLine("\x1b", "\x07", "\r")}) {
    EXPECT_EQ(text.find_first_of("\x1b\x07\r"), std::string::npos) << text;
  }
}

TEST(CliWatchBuffer, DropsTheOldestAndSaysHowMany) {
  WatchBuffer b({.lines = 3, .bytes = 100});
  for (int i = 0; i < 5; ++i) b.push("line " + std::to_string(i) + "\n");
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.droppedTotal(), 2u);
  auto t = b.take();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->droppedBefore, 2u);  // said once, before the first line after the gap
  EXPECT_EQ(t->line, "line 2\n");
  EXPECT_EQ(b.take()->droppedBefore, 0u);
  b.take();
  EXPECT_FALSE(b.take());

  // Bounded in bytes as well; the newest line stays even when it alone is larger.
  for (int i = 0; i < 10; ++i) b.push(std::string(40, 'a' + static_cast<char>(i)));
  EXPECT_LE(b.bytes(), 100u);
  EXPECT_EQ(b.size(), 2u);
  b.push(std::string(500, 'z'));
  EXPECT_EQ(b.size(), 1u);
  t = b.take();
  EXPECT_EQ(t->droppedBefore, 10u);
  EXPECT_EQ(t->line, std::string(500, 'z'));
  EXPECT_EQ(b.bytes(), 0u);
  EXPECT_EQ(droppedLine(10), "zelktavo-cli: 10 events dropped here: the output was not read as fast as they came\n");
}

}  // namespace
}  // namespace zelk::cli
