// The rotating log file writer: when it rotates, what backups are called, what pruning keeps.
#include "common/log/rotating_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "fixtures/temp_dir.hpp"

namespace zelk::log {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Runs each test in a directory of its own, with a clock that returns now_, so a test decides
// which stamp a backup gets.
class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads now_ at each call, so atSecond() also takes effect for a writer that already exists.
    clock::setNowForTesting([this] { return now_; });
  }
  void TearDown() override { clock::setNowForTesting(nullptr); }

  // Wall time 2023-11-14T22:13:20.250Z shown at +05:00: backup names must use UTC.
  void atSecond(int s) { now_ = Timestamp{1'700'000'000 + s, 250'000'000, 5 * 3600}; }

  // Directory order is unspecified, hence the sort. As '-' sorts before '.', backups come before
  // the current file, and their stamps put them oldest first.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_.path())) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }

  TempDir dir_;
  Timestamp now_{1'700'000'000, 250'000'000, 5 * 3600};
};

// The stamp goes between the stem and the last extension, with dashes for the colons. In the zone
// of now_ the time would be 03:13:20 on the 15th; the names show 22:13:20 on the 14th.
TEST_F(RotatingFileTest, BackupNames) {
  RotatingFile f({dir_ / "service.log"});
  EXPECT_EQ(f.backupName(now_), dir_ / "service-2023-11-14T22-13-20.250.log");
  // Milliseconds are padded to three digits, 7 becoming 007, which keeps the order by name the
  // same as the order by time.
  EXPECT_EQ(f.backupName(Timestamp{1'700'000'000, 7'000'000, 0}), dir_ / "service-2023-11-14T22-13-20.007.log");
  RotatingFile bare({dir_ / "service"});
  EXPECT_EQ(bare.backupName(now_), dir_ / "service-2023-11-14T22-13-20.250");
  // Only the last dot starts the extension. Nothing is written through this writer, so its
  // relative path leaves no file behind.
  RotatingFile multi({"rel.x.log"});
  EXPECT_EQ(multi.backupName(now_), "rel.x-2023-11-14T22-13-20.250.log");
}

TEST_F(RotatingFileTest, ThreeRotationsKeepCurrentAndTwoNewestBackups) {
  // A maximum of 100 bytes and two backups.
  RotatingFile f({dir_ / "service.log", 100, 2});
  for (int rotation = 0; rotation <= 3; ++rotation) {
    atSecond(rotation);
    // One digit, 39 letters and a line feed make 41 bytes. Two lines make 82 and fit; a third
    // would make 123, so the first write of each later round rotates.
    const std::string mark = std::to_string(rotation) + std::string(39, 'x') + "\n";
    ASSERT_TRUE(f.write(mark));
    ASSERT_TRUE(f.write(mark));  // 80 bytes: the next 40 would pass 100
  }
  // Pruning runs apart from write(), so the directory may be listed only once it has finished.
  f.waitPruningIdle();
  // Rotations at seconds 1, 2 and 3 moved away the lines of rounds 0, 1 and 2; round 0 is pruned.
  EXPECT_EQ(names(), (std::vector<std::string>{"service-2023-11-14T22-13-22.250.log", "service-2023-11-14T22-13-23.250.log",
                                                "service.log"}));
  // The first character of a file tells which round wrote it.
  EXPECT_EQ(testing::readFile(dir_ / "service.log").substr(0, 1), "3");
  EXPECT_EQ(testing::readFile(dir_ / "service-2023-11-14T22-13-23.250.log").substr(0, 1), "2");
  EXPECT_EQ(testing::readFile(dir_ / "service-2023-11-14T22-13-22.250.log").substr(0, 1), "1");
}

TEST_F(RotatingFileTest, RotatesOnlyWhenTheLineWouldPassTheMaximum) {
  RotatingFile f({dir_ / "s.log", 100, 2});
  ASSERT_TRUE(f.write(std::string(60, 'a')));
  ASSERT_TRUE(f.write(std::string(40, 'b')));  // exactly 100: still fits
  EXPECT_EQ(names(), std::vector<std::string>{"s.log"});
  // One byte more would make 101, so the full file is moved away before this byte is written.
  ASSERT_TRUE(f.write("c"));
  EXPECT_EQ(names(), (std::vector<std::string>{"s-2023-11-14T22-13-20.250.log", "s.log"}));
  EXPECT_EQ(testing::readFile(dir_ / "s.log"), "c");
}

TEST_F(RotatingFileTest, ExistingFileNearTheMaximumIsMovedBeforeTheFirstLine) {
  const std::string path = dir_ / "service.log";
  constexpr std::uint64_t kMax = 5'242'880;
  // 5,242,000 bytes are there already and the line adds 1,000, giving 5,243,000, which is 120 over
  // the default maximum. The old file must be moved whole, with none of the new line in it.
  testing::writeFile(path, std::string(kMax - 880, 'o'));
  RotatingFile f({path});
  const std::string line(999, 'n');
  ASSERT_TRUE(f.write(line + "\n"));
  EXPECT_EQ(testing::readFile(path), line + "\n");
  EXPECT_EQ(fs::file_size(dir_ / "service-2023-11-14T22-13-20.250.log"), kMax - 880);
}

TEST_F(RotatingFileTest, ExistingSmallFileIsContinued) {
  const std::string path = dir_ / "service.log";
  testing::writeFile(path, std::string(50, 'o'));
  RotatingFile f({path, 100, 2});
  ASSERT_TRUE(f.write(std::string(49, 'n')));  // 99: below the maximum, appended
  EXPECT_EQ(names(), std::vector<std::string>{"service.log"});
  // 50 + 49 + 2 is 101, over the maximum; counting only this writer's own 51 bytes would not
  // rotate.
  ASSERT_TRUE(f.write("zz"));  // the size counted includes what was there before
  EXPECT_EQ(testing::readFile(path), "zz");
}

TEST_F(RotatingFileTest, ReplacementKeepsModeAndOwnerOfTheMovedFile) {
  const std::string path = dir_ / "service.log";
  testing::writeFile(path, "old\n");
  ::chmod(path.c_str(), 0600);
  // Only root may give a file to another user, so the owner is checked just for root and the mode
  // in either case. User and group differ so that a mix-up would show.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  }
  RotatingFile f({path, 10, 2});
  ASSERT_TRUE(f.write("0123456789"));  // 4 + 10 > 10: rotate first
  EXPECT_EQ(testing::modeOf(path), 0600u);
  if (root) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
}

// Backups are counted by stamp: the newest and its .gz twin are one, which leaves the second place
// to 2023-01-02. Counting files instead would remove that one.
TEST_F(RotatingFileTest, PruningCountsCompressedTwinOnceAndLeavesOtherFilesAlone) {
  const std::vector<std::string> keep = {
      "service.log",
      "service-2023-01-03T00-00-00.000.log",     // newest
      "service-2023-01-03T00-00-00.000.log.gz",  // its twin, counted with it
      "service-2023-01-02T00-00-00.000.log.gz",  // second newest
      "other-2020-01-01T00-00-00.000.log",       // another log's backup
      "service-2020-01-01T00-00-00.log",         // no milliseconds: not a backup name
      "service-2020-01-01T00-00-00.000.txt",     // another extension
  };
  const std::vector<std::string> remove = {"service-2023-01-01T00-00-00.000.log",
                                            "service-2022-12-31T23-59-59.999.log.gz"};
  for (const auto& n : keep) testing::writeFile(dir_ / n, "x");
  for (const auto& n : remove) testing::writeFile(dir_ / n, "x");
  // Its stamp is the oldest of all, so it would be the first to go if directories were counted.
  fs::create_directory(dir_ / "service-2019-01-01T00-00-00.000.log");  // a directory is never touched
  // The file holds one byte and gets one more, so no rotation adds a backup that would change the
  // count.
  RotatingFile f({dir_ / "service.log", 100, 2});
  ASSERT_TRUE(f.write("x"));  // the first line starts a pruning pass
  f.waitPruningIdle();
  std::vector<std::string> want = keep;
  // names() lists directories too, so the untouched one belongs to the expected result.
  want.push_back("service-2019-01-01T00-00-00.000.log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
}

// The file is read-only but its directory is writable, so opening it fails while renaming it
// works. Both texts together are far below 100 bytes, so size is not what moves it.
TEST_F(RotatingFileTest, UnopenableExistingFileIsMovedAside) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
  const std::string path = dir_ / "service.log";
  testing::writeFile(path, "old\n");
  ::chmod(path.c_str(), 0444);
  RotatingFile f({path, 100, 2});
  ASSERT_TRUE(f.write("new\n"));
  EXPECT_EQ(testing::readFile(path), "new\n");
  EXPECT_EQ(testing::readFile(dir_ / "service-2023-11-14T22-13-20.250.log"), "old\n");
}

TEST_F(RotatingFileTest, DeviceAsLogFileIsWrittenButNeverMoved) {
  const std::string path = dir_ / "null.log";  // a private twin of /dev/null
  // Making a device node needs privileges that a test run may not have, so the test is skipped
  // without them.
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make a device node here";
  RotatingFile f({path, 10, 2});
  // With a maximum of 10 bytes, a regular file would be rotated before every write after the
  // first.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.write("0123456789"));
  EXPECT_EQ(names(), std::vector<std::string>{"null.log"});
  EXPECT_TRUE(fs::is_character_file(path));
}

// A FIFO with no reader as the log file: the line fails at once instead of waiting for a
// reader for good (the process must stay able to stop).
TEST_F(RotatingFileTest, FifoWithoutReaderFailsAtOnce) {
  const std::string path = dir_ / "fifo.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  RotatingFile f({path, 1000, 2});
  const auto r = f.write("line\n");
  ASSERT_FALSE(r);
  // This is the system's text for ENXIO, which a non-blocking open for writing gives when a FIFO
  // has no reader; a blocking open would wait instead.
  EXPECT_EQ(r.error().text, "can't open new logfile: open " + path + ": No such device or address");
  EXPECT_EQ(names(), std::vector<std::string>{"fifo.log"}) << "a FIFO is never moved away";
}

TEST_F(RotatingFileTest, ReopenStartsAgainFromTheConfiguredName) {
  const std::string path = dir_ / "service.log";
  RotatingFile f({path, 1000, 2});
  ASSERT_TRUE(f.write("one\n"));
  fs::rename(path, dir_ / "service.log.1");
  // Without this the next line would follow the open descriptor into the renamed file. The two
  // lines are far below the maximum, so no rotation takes part.
  f.reopen();
  ASSERT_TRUE(f.write("two\n"));
  EXPECT_EQ(testing::readFile(path), "two\n");
  EXPECT_EQ(testing::readFile(dir_ / "service.log.1"), "one\n");
}

}  // namespace
}  // namespace zelk::log
