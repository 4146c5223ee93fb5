// The real zelktavo executable: its command line, loading the configuration, and the first
// log line, with the exact texts on the right streams and the exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "fixtures/process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"

namespace zelk::service {
namespace {

using namespace std::chrono_literals;
using zelk::testing::kFailedWait;
using testing::Process;
using testing::ProcessOptions;
using testing::Stream;
using testing::TempDir;
namespace fs = std::filesystem;

const auto kDeadline = kFailedWait;
const std::string kBanner = "--------------Starting zelktavo----------------";
// The keys without which the service does not start (JSON members, without braces).
const std::string kUsableKeys = R"("mqtt_server_uri":"tcp://127.0.0.1:1","zelk_host":"127.0.0.1:1")";
// The banner as a text line on standard error (no log file configured).
const std::regex kTextBanner("\x1b\\[36mINFO\x1b\\[0m\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,3})?\\] " + kBanner +
                             " \n");

struct Outcome {
  std::optional<int> status;
  std::string out, err;
};

Outcome runToExit(std::vector<std::string> args, const std::string& cwd = "") {
  Process p(ProcessOptions{testing::zelktavoPath(), std::move(args), {}, cwd});
  EXPECT_TRUE(p.started()) << p.startError();
  Outcome r;
  r.status = p.waitExit(kDeadline);
  r.out = p.output(Stream::Stdout);
  r.err = p.output(Stream::Stderr);
  return r;
}

TEST(Entry, BadCommandLineShowsUsageAndExits2) {
  const std::vector<std::vector<std::string>> cases = {
      {"-x"}, {"--verbose=1"}, {"-c"}, {"--c"}, {"-h"}, {"-help"}, {"--help"}, {"---c=a.json"}, {"-c", "a.json", "-q"},
  };
  for (const auto& args : cases) {
    const Outcome r = runToExit(args);
    const std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(r.status, 2) << label;
    EXPECT_NE(r.err.find("-c"), std::string::npos) << label << r.err;
    EXPECT_NE(r.err.find("Config file"), std::string::npos) << label << r.err;
    EXPECT_EQ(r.out, "") << label << ": no file is read";
  }
}

TEST(Entry, MissingFileIsReportedOnBothStreams) {
  TempDir dir;
  const std::string path = dir / "none.json";
  const Outcome r = runToExit({"-c", path});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Loading configs from file  " + path + "\nopen " + path + ": No such file or directory");
  EXPECT_EQ(r.err, "Can't load config file.\n");
}

TEST(Entry, WithoutOptionReadsConfigJsonInWorkingDirectory) {
  TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-c="}, {"--c", ""}}) {
    const Outcome r = runToExit(args, dir.path().string());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "open ./config.json: No such file or directory") << "no Loading line without a path";
    EXPECT_EQ(r.err, "Can't load config file.\n");
  }
  testing::writeFile(dir / "config.json", "{" + kUsableKeys + "}");
  Process p(ProcessOptions{testing::zelktavoPath(), {}, {}, dir.path().string()});
  EXPECT_TRUE(p.waitForOutput(Stream::Stderr, kTextBanner, kDeadline)) << p.output(Stream::Stderr);
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.output(Stream::Stdout), "");
}

TEST(Entry, EveryOptionSpellingLoadsTheFile) {
  TempDir dir;
  const std::string path = dir / "cfg.json";
  testing::writeFile(path, R"({"log_level":"info","extra":{"nested":[1,2]},"debug":1,)" + kUsableKeys + "}");
  const std::vector<std::vector<std::string>> cases = {
      {"-c", path}, {"-c=" + path}, {"--c", path}, {"--c=" + path}, {"-c", "x", "-c", path}, {"-c", path, "rest", "-x"},
  };
  for (const auto& args : cases) {
    Process p(ProcessOptions{testing::zelktavoPath(), args, {}, ""});
    const std::string label = ::testing::PrintToString(args);
    EXPECT_TRUE(p.waitForOutput(Stream::Stderr, kTextBanner, kDeadline)) << label << p.output(Stream::Stderr);
    // The two streams are captured by separate readers: wait for standard output's line too.
    const std::string loading = "Loading configs from file  " + path + "\n";
    EXPECT_TRUE(p.waitForOutput(Stream::Stdout, loading, kDeadline)) << label;
    EXPECT_EQ(p.output(Stream::Stdout), loading) << label;
  }
}

TEST(Entry, UnusableConfigurationExits2WithTheReason) {
  TempDir dir;
  fs::create_directory(dir / "adir");
  struct Case {
    std::string name, content;
    std::string errorHas;  // a piece of the error text printed on standard output
  };
  const std::vector<Case> cases = {
      {"number.json", R"({"log_level": 5})", "log_level"},
      {"bool.json", R"({"zelk_host": true})", "zelk_host"},
      {"object.json", R"({"log_file": {"path": "x"}})", "log_file"},
      {"array.json", R"([{"log_file": "x"}])", "array"},
      {"string.json", R"("log")", "string"},
      {"empty.json", "", "json"},
      {"spaces.json", " \n\t ", "json"},
      {"truncated.json", R"({"log_level": "info")", "json"},
      {"trailing.json", R"({} {})", "json"},
      {"comment.json", "{} // note", "json"},
      {"bom.json", "\xef\xbb\xbf{}", "byte order mark"},
      {"deep.json", std::string(100000, '[') + std::string(100000, ']'), "json"},
      {"deep-unknown.json", R"({"x":)" + std::string(5000, '{') + "}", "json"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    testing::writeFile(path, c.content);
    const Outcome r = runToExit({"-c", path});
    const std::string prefix = "Loading configs from file  " + path + "\n";
    EXPECT_EQ(r.status, 2) << c.name;
    ASSERT_TRUE(r.out.starts_with(prefix)) << c.name << ": " << r.out;
    const std::string error = r.out.substr(prefix.size());
    EXPECT_NE(error.find(c.errorHas), std::string::npos) << c.name << ": " << error;
    EXPECT_FALSE(error.empty() || error.ends_with("\n")) << c.name << ": " << error;
    EXPECT_EQ(r.err, "Can't load config file.\n") << c.name;
  }
  const Outcome r = runToExit({"-c", dir / "adir"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Loading configs from file  " + (dir / "adir") + "\nread " + (dir / "adir") + ": Is a directory");
  EXPECT_EQ(r.err, "Can't load config file.\n");
}

// A configuration file is a regular file of at most 1 MiB: a device (read without end before)
// and a 100 MB file are refused unread, with one line saying why.
TEST(Entry, ConfigurationThatIsNoRegularFileOrTooLargeExits2AtOnce) {
  TempDir dir;
  const std::string big = dir / "big.json";
  {
    // 100 MB: an unknown key holding a long text, then a wrong type at the end.
    std::ofstream out(big, std::ios::binary);
    out << R"({"padding":")";
    const std::string chunk(1 << 20, 'p');
    for (int i = 0; i < 100; ++i) out << chunk;
    out << R"(","log_level":5})";
  }
  const std::string bigSize = std::to_string(fs::file_size(big));
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "config file /dev/zero: not a regular file"},
      {"/dev/stdin", "config file /dev/stdin: not a regular file"},
      {big, "config file " + big + ": " + bigSize + " bytes, more than the limit of 1048576 bytes"},
  };
  for (const auto& [path, error] : cases) {
    const Outcome r = runToExit({"-c", path});
    EXPECT_EQ(r.status, 2) << path;
    EXPECT_EQ(r.out, "Loading configs from file  " + path + "\n" + error);
    EXPECT_EQ(r.err, "Can't load config file.\n") << path;
  }
}

TEST(Entry, OddValuesStillStart) {
  TempDir dir;
  const std::vector<std::string> contents = {
      "", R"("LOG_LEVEL":"Info","Log_Format":null,)", "\"instance_address\":\"\xff\xfe bad utf-8\",",
  };
  for (const auto& content : contents) {
    testing::writeFile(dir / "c.json", "{" + content + kUsableKeys + "}");
    Process p(ProcessOptions{testing::zelktavoPath(), {"-c", dir / "c.json"}, {}, ""});
    EXPECT_TRUE(p.waitForOutput(Stream::Stderr, kTextBanner, kDeadline)) << content << p.output(Stream::Stderr);
  }
}

TEST(Entry, BannerGoesToTheConfiguredJsonLogFile) {
  TempDir dir;
  const std::string logFile = dir / "logs/zelktavo.log";
  testing::writeFile(dir / "c.json", R"({"log_file":")" + logFile + R"(","log_level":"INFO","log_format":"json",)" + kUsableKeys + "}");
  Process p(ProcessOptions{testing::zelktavoPath(), {"-c", dir / "c.json"}, {}, ""});
  const std::regex banner(R"(^\{"level":"info","msg":")" + kBanner +
                          R"(","time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,3})?"\}\n)");
  std::string content;
  // The banner is the file's first line (the transport's lines follow it). The process writes
  // the file: poll it against a deadline while the process runs.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until && !std::regex_search(content, banner)) {
    ASSERT_TRUE(p.running()) << p.output(Stream::Stderr);
    std::this_thread::sleep_for(10ms);
    content = testing::readFile(logFile);
  }
  EXPECT_TRUE(std::regex_search(content, banner)) << content;
  EXPECT_EQ(testing::modeOf(dir / "logs"), 0744u);
  EXPECT_EQ(p.output(Stream::Stderr), "");
}

TEST(Entry, LogFileUnderARegularFileIsReportedAndTheServiceRuns) {
  TempDir dir;
  testing::writeFile(dir / "notadir", "x");
  testing::writeFile(dir / "c.json", R"({"log_file":")" + (dir / "notadir/z.log") + R"(",)" + kUsableKeys + "}");
  Process p(ProcessOptions{testing::zelktavoPath(), {"-c", dir / "c.json"}, {}, ""});
  EXPECT_TRUE(p.waitForOutput(Stream::Stderr,
                                "Failed to write to log, can't make directories for new logfile: mkdir " +
                                    (dir / "notadir") + ": Not a directory\n",
                                kDeadline))
      << p.output(Stream::Stderr);
  EXPECT_TRUE(p.running());
}

}  // namespace
}  // namespace zelk::service
