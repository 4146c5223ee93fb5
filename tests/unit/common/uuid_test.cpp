#include "common/uuid.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

const std::regex kV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Enough draws to go through several pages of drawn random bytes.
TEST(Uuid, EveryDrawIsAVersion4UuidAndNoneRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string u = zelk::uuid::newV4();
    ASSERT_TRUE(std::regex_match(u, kV4)) << u;
    ASSERT_TRUE(seen.insert(u).second) << "repeated: " << u;
  }
}

// A forked child starts with a copy of its parent's memory: it must not hand out the UUIDs the
// parent is about to.
TEST(Uuid, AForkedChildDrawsOtherUuidsThanItsParent) {
  (void)zelk::uuid::newV4();  // the parent has drawn random bytes that are still unused
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string u = zelk::uuid::newV4();
    const bool written = write(fds[1], u.data(), u.size()) == static_cast<ssize_t>(u.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  char buf[36];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = read(fds[0], buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, sizeof buf);
  EXPECT_NE(std::string(buf, sizeof buf), zelk::uuid::newV4());
}

}  // namespace
