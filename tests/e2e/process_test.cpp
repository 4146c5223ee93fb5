// The child-process fixture other end-to-end tests rely on.
#include "fixtures/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "fixtures/temp_dir.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

// Runs short scripts through /bin/sh and checks what Process reports about them: output, exit
// status, signals and bounded waits. The missing executable bypasses the shell, which would itself
// start successfully. Each test owns its child, so they share no state.
Process shell(const std::string& script, std::map<std::string, std::string> env = {}, std::string cwd = "") {
  return Process(ProcessOptions{"/bin/sh", {"-c", script}, std::move(env), std::move(cwd)});
}

TEST(ProcessFixture, CapturesBothStreamsAndTheExitStatus) {
  TempDir dir;
  auto p = shell("printf 'out %s\\n' \"$ZELK_X\"; pwd; echo err >&2; exit 3", {{"ZELK_X", "value"}}, dir.path());
  ASSERT_TRUE(p.started()) << p.startError();
  EXPECT_EQ(p.waitExit(10s), 3);
  EXPECT_EQ(p.output(Stream::Stdout), "out value\n" + dir.path().string() + "\n");
  EXPECT_EQ(p.output(Stream::Stderr), "err\n");
}

TEST(ProcessFixture, WaitsForOutputWhileRunningAndKills) {
  // exec puts sleep in the shell's own process, so SIGTERM below reaches sleep directly and leaves
  // no orphan.
  auto p = shell("echo ready; echo 'n=42' >&2; exec sleep 60");
  EXPECT_TRUE(p.waitForOutput(Stream::Stdout, "ready", 10s));
  EXPECT_TRUE(p.waitForOutput(Stream::Stderr, std::regex("n=\\d+"), 10s));
  EXPECT_FALSE(p.waitForOutput(Stream::Stdout, "never", 50ms));
  EXPECT_FALSE(p.waitExit(10ms));
  EXPECT_TRUE(p.running());
  p.sendSignal(SIGTERM);
  // Death by signal is reported as 128 plus its number: 128 + 15 = 143 for SIGTERM.
  EXPECT_EQ(p.waitExit(10s), 128 + SIGTERM);
  EXPECT_FALSE(p.running());
}

TEST(ProcessFixture, OutputWaitEndsWhenTheStreamCloses) {
  auto p = shell("echo done");
  const auto start = std::chrono::steady_clock::now();
  // The 30 s limit exceeds the 10 s bound below, so a wait that ignored end of stream would fail.
  EXPECT_FALSE(p.waitForOutput(Stream::Stdout, "missing", 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ProcessFixture, MissingExecutable) {
  Process p(ProcessOptions{"/nonexistent/zelk-binary", {}, {}, ""});
  EXPECT_FALSE(p.started());
  EXPECT_NE(p.startError().find("No such file or directory"), std::string::npos) << p.startError();
}

TEST(ProcessFixture, DestructionKillsTheChild) {
  pid_t pid = 0;
  {
    auto p = shell("exec sleep 60");
    ASSERT_TRUE(p.started());
    pid = p.pid();
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // A killed but unreaped child would still accept signal 0, so failure here shows it was waited
  // for too.
  EXPECT_NE(::kill(pid, 0), 0) << "reaped, so the number is gone";
}

}  // namespace
}  // namespace zelk::testing
