// The logger as the service uses it: threshold, formats, outputs, write failures and recovery.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/log/format.hpp"
#include "common/log/log.hpp"
#include "common/log/output.hpp"
#include "fixtures/temp_dir.hpp"

namespace zelk::log {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Shown one hour east of UTC this is 23:13:20.25, the time in the expected lines below.
const Timestamp kNow{1'700'000'000, 250'000'000, 3600};

// Gives each test a fixed clock and collects in memory what the logger would send to standard
// error, so whole lines can be compared byte for byte.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::setNowForTesting([] { return kNow; });
  }
  // The override is set through a free function, not on a logger, so it would reach past this test
  // if it were not cleared.
  void TearDown() override { clock::setNowForTesting(nullptr); }

  // The output and terminal hooks keep a pointer to the fixture, so a logger configured with them
  // must not outlive it; loggers that are locals of a test body meet this. The two flags are
  // captured by value because the parameters are gone by the time the hooks run.
  Options capture(bool terminal = false, bool journal = false) {
    Options o;
    o.stderrIsJournal = [journal] { return journal; };
    o.stderrOutput = [this](std::string_view s) {
      std::lock_guard lk(mu_);
      err_ += s;
    };
    o.stderrIsTerminal = [this, terminal] {
      // Counted so that a test can prove how often the logger asks.
      ++terminalChecks_;
      return terminal;
    };
    return o;
  }
  // Returns a copy made under the lock, so the caller never holds a reference to a string that a
  // logging thread may still extend.
  std::string err() {
    std::lock_guard lk(mu_);
    return err_;
  }

  std::mutex mu_;
  std::string err_;
  std::atomic<int> terminalChecks_{0};
};

// Builds the expected line with the formatting function itself, so the tests here check which
// lines go where rather than their layout. It matches only while the clock returns kNow.
std::string textLine(Level l, std::string_view msg) {
  std::string s;
  line::appendText(s, l, kNow, msg);
  return s;
}
std::string jsonLine(Level l, std::string_view msg) {
  std::string s;
  line::appendJson(s, l, kNow, msg);
  return s;
}

// Case is ignored, but the whole name must match: a trailing space or an extra letter gives no
// level. Both "warn" and "warning" are accepted, while levelName() gives back the long form.
TEST(LogLevels, NamesAcceptedBySetUp) {
  struct Case {
    std::string_view name;
    std::optional<Level> want;
  } cases[] = {
      {"panic", Level::Panic}, {"FATAL", Level::Fatal}, {"error", Level::Error},  {"Warn", Level::Warning},
      {"warning", Level::Warning}, {"INFO", Level::Info}, {"debug", Level::Debug}, {"TrAcE", Level::Trace},
      {"verbose", std::nullopt}, {"", std::nullopt}, {"info ", std::nullopt}, {"warnings", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLevel(c.name), c.want) << c.name;
  EXPECT_EQ(levelName(Level::Warning), "warning");
}

TEST(LogLevels, UnconfiguredLoggerWritesInfoAndAbove) {
  Logger lg;
  EXPECT_TRUE(lg.enabled(Level::Info));
  EXPECT_TRUE(lg.enabled(Level::Error));
  EXPECT_FALSE(lg.enabled(Level::Debug));
}

// The threshold itself is included: at Error, an error line passes while info and debug lines are
// dropped.
TEST_F(LoggerTest, ThresholdDropsHigherLevels) {
  Logger lg;
  configure(lg, "", Level::Error, Format::Text, capture());
  lg.info("dropped");
  lg.debug("dropped too");
  lg.error("kept");
  EXPECT_EQ(err(), textLine(Level::Error, "kept"));
}

// A space is put between two neighbouring parts only when neither is a string. So 3 and 4 become
// "3 4" and 2.5 and true become "2.5 true", while "Error:" and the error's text are joined without
// a gap.
TEST_F(LoggerTest, MessagePartsAreJoined) {
  Logger lg;
  configure(lg, "", Level::Debug, Format::Json, capture());
  lg.error("Can't connect to broker. Error:", Error("timed out"));
  lg.info("<ZelkAd> count ", 3, 4, " of ", 2.5, true);
  EXPECT_EQ(err(), jsonLine(Level::Error, "Can't connect to broker. Error:timed out") +
                       jsonLine(Level::Info, "<ZelkAd> count 3 4 of 2.5 true"));
}

TEST_F(LoggerTest, JsonFormat) {
  Logger lg;
  configure(lg, "", Level::Info, Format::Json, capture());
  lg.info("<ZelkAd> New tavo message");
  EXPECT_EQ(err(),
            "{\"level\":\"info\",\"msg\":\"\\u003cZelkAd\\u003e New tavo message\",\"time\":\"2023-11-14 23:13:20.25\"}\n");
}

// Off a terminal the default format gives key=value lines, on a terminal the coloured form.
TEST_F(LoggerTest, DefaultFormatDecidesTerminalOnce) {
  Logger lg;
  configure(lg, "", Level::Info, Format::Default, capture(/*terminal=*/false));
  lg.info("<InfraClient> one");
  lg.error("two");
  EXPECT_EQ(err(), "time=\"2023-11-14T23:13:20+01:00\" level=info msg=\"<InfraClient> one\"\n"
                   "time=\"2023-11-14T23:13:20+01:00\" level=error msg=two\n");
  // Two lines were written but the hook ran once, so the answer is kept per logger. This must be
  // checked before the second logger below adds its own question.
  EXPECT_EQ(terminalChecks_.load(), 1);

  Logger tty;
  err_.clear();
  configure(tty, "", Level::Info, Format::Default, capture(/*terminal=*/true));
  tty.info("hello");
  EXPECT_TRUE(err().starts_with("\x1b[36mINFO\x1b[0m[")) << err();
  // "hello" has 5 characters and 39 spaces fill it up to 44. The number between the brackets is
  // left out of both comparisons.
  EXPECT_TRUE(err().ends_with("] hello" + std::string(39, ' ') + " \n")) << err();
}

// Under the journal every line on standard error begins with its priority and carries no colours,
// whatever its format; the log file's lines are never changed, and the writer's reports are
// errors.
TEST_F(LoggerTest, JournalLinesCarryTheirPriorityAndNoColours) {
  // The prefixes are syslog severities in angle brackets, which the journal reads from the start
  // of a line: 3 error, 4 warning, 6 info, 7 debug.
  struct Case {
    Level level;
    std::string_view priority;
  } cases[] = {{Level::Error, "<3>"}, {Level::Warning, "<4>"}, {Level::Info, "<6>"}, {Level::Debug, "<7>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(levelName(c.level));
    std::string plain;
    line::appendText(plain, c.level, kNow, "m", /*colour=*/false);
    // Makes sure the expected text itself is free of escape sequences; otherwise the comparison
    // below could pass with colours in it.
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);

    Logger text;
    // The buffer is shared by all loggers of the test, so it is emptied before each one.
    err_.clear();
    configure(text, "", Level::Debug, Format::Text, capture(false, true));
    text.log(c.level, "m");
    EXPECT_EQ(err(), std::string(c.priority) + plain);

    Logger json;
    err_.clear();
    configure(json, "", Level::Debug, Format::Json, capture(false, true));
    json.log(c.level, "m");
    EXPECT_EQ(err(), std::string(c.priority) + jsonLine(c.level, "m"));
  }
  {
    // Spelled out once in full, because the loop compares against the output of appendText() and
    // would not notice a change there.
    std::string plain;
    line::appendText(plain, Level::Error, kNow, "m", false);
    EXPECT_EQ(plain, "ERRO[2023-11-14T23:13:20.25] m" + std::string(43, ' ') + " \n");
  }

  // The unconfigured form (the site-data cache's logger): the journal is no terminal.
  Logger cache;
  err_.clear();
  configure(cache, "", Level::Info, Format::Default, capture(false, true));
  cache.info("<InfraClient> one");
  EXPECT_EQ(err(), "<6>time=\"2023-11-14T23:13:20+01:00\" level=info msg=\"<InfraClient> one\"\n");

  // The file keeps the format; a line that cannot be written is reported as an error.
  TempDir dir;
  // A regular file in the place of a directory makes every attempt to create directories below it
  // fail.
  testing::writeFile(dir / "blocker", "a file where a directory should be");
  Logger file;
  err_.clear();
  configure(file, dir / "service.log", Level::Info, Format::Text, capture(false, true));
  file.info("kept");
  // textLine() builds the coloured form, so this also shows that the file keeps its colours and
  // gets no priority even when standard error is the journal.
  EXPECT_EQ(testing::readFile(dir / "service.log"), textLine(Level::Info, "kept"));
  // Configuring the same logger again replaces its output; the next line goes to the new path.
  configure(file, dir / "blocker/service.log", Level::Info, Format::Text, capture(false, true));
  file.info("lost");
  EXPECT_TRUE(err().starts_with("<3>Failed to write to log, can't make directories")) << err();
}

// JOURNAL_STREAM names standard error only when both numbers match it exactly.
TEST(JournalStream, NamesTheDescriptorByDeviceAndInode) {
  // The value has the form device:inode. Each number must be present and must be read to its end,
  // so a trailing letter or a third field is a mismatch even though the leading digits agree. A
  // null pointer stands for an unset variable.
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"2049:131074", true},  {"2049:131075", false}, {"2048:131074", false}, {"", false},
               {nullptr, false},       {"2049", false},        {"2049:", false},        {":131074", false},
               {"2049:131074x", false}, {"2049:131074:1", false}};
  for (const auto& c : cases) EXPECT_EQ(namesStream(c.value, 2049, 131074), c.want) << (c.value ? c.value : "(unset)");
}

// SIGHUP's work: the file moved away by an outside rotation is left alone and the next line
// starts a new file of the configured name.
TEST_F(LoggerTest, ReopenAfterAnOutsideRenameWritesANewFile) {
  TempDir dir;
  const std::string file = dir / "service.log";
  Logger lg;
  EXPECT_FALSE(reopenFile(lg)) << "standard error has nothing to reopen";
  configure(lg, file, Level::Info, Format::Text, capture());
  lg.info("before");
  fs::rename(file, dir / "service.log.1");
  // The open descriptor follows the file through the rename, so without a reopen lines keep going
  // to the old one.
  lg.info("still into the moved file");
  EXPECT_TRUE(reopenFile(lg));
  lg.info("after");
  EXPECT_EQ(testing::readFile(dir / "service.log.1"),
            textLine(Level::Info, "before") + textLine(Level::Info, "still into the moved file"));
  EXPECT_EQ(testing::readFile(file), textLine(Level::Info, "after"));
  EXPECT_EQ(err(), "");
}

// Configuring a logger does not touch the disk; the directories and the file come into being with
// the first write, and the second line reuses them.
TEST_F(LoggerTest, FileInMissingDirectoryIsCreatedAtFirstLine) {
  TempDir dir;
  const std::string file = dir / "a/b/service.log";
  Logger lg;
  configure(lg, file, Level::Info, Format::Text, capture());
  EXPECT_FALSE(fs::exists(dir / "a")) << "the file is touched only by the first line";
  lg.info("first");
  lg.info("second");
  EXPECT_EQ(testing::readFile(file), textLine(Level::Info, "first") + textLine(Level::Info, "second"));
  // Mode 0744 lets group and others read the directory's names but not enter it, as they lack the
  // search bit.
  EXPECT_EQ(testing::modeOf(dir / "a"), 0744u);
  EXPECT_EQ(testing::modeOf(dir / "a/b"), 0744u);
  EXPECT_EQ(testing::modeOf(file), 0644u);
  EXPECT_EQ(err(), "");
}

// Only the new line is in JSON; what the file already held stays in front of it unchanged.
TEST_F(LoggerTest, ExistingFileIsAppendedTo) {
  TempDir dir;
  const std::string file = dir / "service.log";
  testing::writeFile(file, "old line\n");
  Logger lg;
  configure(lg, file, Level::Info, Format::Json, capture());
  lg.info("new");
  EXPECT_EQ(testing::readFile(file), "old line\n" + jsonLine(Level::Info, "new"));
}

TEST_F(LoggerTest, UnwritableLocationIsReportedAndRetriedEveryLine) {
  TempDir dir;
  testing::writeFile(dir / "blocker", "a file where a directory should be");
  const std::string file = dir / "blocker/logs/service.log";
  Logger lg;
  configure(lg, file, Level::Info, Format::Text, capture());
  lg.info("lost");
  // The report names the path element that stands in the way, not the deeper "logs" directory that
  // was wanted.
  EXPECT_EQ(err(), "Failed to write to log, can't make directories for new logfile: mkdir " + (dir / "blocker") +
                       ": Not a directory\n");

  // Once the path is usable, the next line starts again from the beginning and lands in the file.
  fs::remove(dir / "blocker");
  lg.info("back");
  // The file holds only the second line: a line that could not be written is reported and given
  // up, not kept for later.
  EXPECT_EQ(testing::readFile(file), textLine(Level::Info, "back"));
}

TEST_F(LoggerTest, LineLongerThanMaximumIsNotWritten) {
  TempDir dir;
  const std::string file = dir / "service.log";
  Options o = capture();
  // Far below the length of one line with a 200 character message, so no rotation could make room
  // for it.
  o.maxFileSize = 200;
  Logger lg;
  configure(lg, file, Level::Info, Format::Json, o);
  const std::string msg(200, 'x');
  lg.info(msg);
  // The length reported is that of the whole line, with its keys, time and line feed: 258 bytes
  // here, not the 200 of the message.
  const std::size_t len = jsonLine(Level::Info, msg).size();
  EXPECT_EQ(err(), "Failed to write to log, write length " + std::to_string(len) + " exceeds maximum file size 200\n");
  // A refused line leaves the logger usable, and nothing of the long line reaches the file.
  lg.info("short");
  EXPECT_EQ(testing::readFile(file), jsonLine(Level::Info, "short"));
}

// An existing file that cannot be opened is moved aside, as the rotating file tests show; a
// directory must stay where it is, with its contents.
TEST_F(LoggerTest, LogFilePathIsADirectory) {
  TempDir dir;
  fs::create_directories(dir / "logs.log/keep");
  Logger lg;
  configure(lg, dir / "logs.log", Level::Info, Format::Text, capture());
  lg.info("x");
  EXPECT_EQ(err(), "Failed to write to log, can't open new logfile: open " + (dir / "logs.log") + ": Is a directory\n");
  EXPECT_TRUE(fs::exists(dir / "logs.log/keep")) << "a directory is never moved aside";
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  const std::string file = dir / "service.log";
  Options o = capture();
  // The 2000 lines of well over 100 bytes come to more than 200,000 bytes, so the file rotates
  // several times while the threads are writing.
  o.maxFileSize = 64 * 1024;
  std::atomic<std::int64_t> ms{0};
  clock::setNowForTesting([&ms] {  // every rotation gets a backup name of its own
    // The clock is read from several threads, so the counter is atomic and no two calls get the
    // same millisecond. Example: 1234 gives one second more and 234,000,000 nanoseconds.
    const std::int64_t m = ms.fetch_add(1);
    return Timestamp{1'700'000'000 + m / 1000, static_cast<std::int32_t>(m % 1000 * 1'000'000), 0};
  });
  Logger lg;
  configure(lg, file, Level::Info, Format::Json, o);
  constexpr int kThreads = 4, kLines = 500;
  {
    // The threads join when the vector leaves this block, so every line has been logged before the
    // logger is configured again.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&lg, t] {
        for (int i = 0; i < kLines; ++i) lg.info("thread ", t, " line ", i, " ", std::string(40, static_cast<char>('a' + t)));
      });
    }
  }
  // Also reconfigure while nobody writes, which ends the old writer and its pruning task.
  configure(lg, "", Level::Info, Format::Text, capture());
  EXPECT_EQ(err(), "");

  // The old writer and its pruning have ended by now, so the directory no longer changes while it
  // is listed.
  std::size_t lines = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string content = testing::readFile(entry.path().string());
    std::size_t start = 0;
    while (start < content.size()) {
      const std::size_t end = content.find('\n', start);
      // Every file must end with a line feed; a tail without one would be a line cut apart by a
      // rotation.
      ASSERT_NE(end, std::string::npos);
      const std::string one = content.substr(start, end - start);
      // A piece that starts or ends in the middle of a line fails here.
      EXPECT_TRUE(one.starts_with("{\"level\":\"info\",\"msg\":\"thread ") && one.ends_with("\"}")) << one;
      ++lines;
      start = end + 1;
    }
  }
  // Two backups are kept, so older lines are pruned; what remains is whole lines only.
  EXPECT_GT(lines, 0u);
  // At most the current file and its two backups.
  EXPECT_LE(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

}  // namespace
}  // namespace zelk::log
