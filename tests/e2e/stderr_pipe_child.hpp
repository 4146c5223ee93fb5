// StderrPipeChild: the zelktavo executable with its standard error on a pipe that the test
// reads until it fills it and stops reading, as a log reader that hangs would leave it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/process.hpp"

namespace zelk::testing {

// Started without the process fixture, which always reads what the child writes.
class StderrPipeChild {
 public:
  // journal: JOURNAL_STREAM names the pipe, as the service manager names the journal's stream.
  StderrPipeChild(const std::string& config, const std::map<std::string, std::string>& env, bool journal = false) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    readEnd_ = err[0];
    writeEnd_ = err[1];
    std::vector<std::string> envS;
    for (char** e = environ; *e != nullptr; ++e) envS.emplace_back(*e);
    for (const auto& [k, v] : env) envS.push_back(k + "=" + v);
    struct stat st {};
    if (journal && ::fstat(writeEnd_, &st) == 0) {
      envS.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    }
    std::vector<char*> envp;
    for (auto& e : envS) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> command = target_command(zelktavo_path());
    command.insert(command.end(), {"-c", config});
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int nul = ::open("/dev/null", O_RDWR);
      ::dup2(nul, 0);
      ::dup2(nul, 1);
      ::dup2(writeEnd_, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    // The test's own description of the pipe, non-blocking, to fill it without touching the
    // child's.
    fill_ = ::open(("/proc/self/fd/" + std::to_string(writeEnd_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    reader_ = std::jthread([this](std::stop_token st) { drain(st); });
  }
  ~StderrPipeChild() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_ = {};
    for (int fd : {readEnd_, writeEnd_, pidfd_, fill_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool started() const { return pid_ > 0 && pidfd_ >= 0 && fill_ >= 0; }
  pid_t pid() const { return pid_; }
  std::string output() {
    std::lock_guard lk(mu_);
    return text_;
  }

  // Stops reading and fills the pipe: the child's next line finds no room.
  void block() {
    reader_ = {};
    const std::string chunk(4096, 'x');
    while (::write(fill_, chunk.data(), chunk.size()) > 0) {
    }
  }

  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  void drain(std::stop_token st) {
    char buf[4096];
    while (!st.stop_requested()) {
      pollfd p{readEnd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;  // the stop token is looked at between waits
      const ssize_t n = ::read(readEnd_, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lk(mu_);
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int readEnd_ = -1, writeEnd_ = -1, pidfd_ = -1, fill_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::string text_;
  std::jthread reader_;
};

}  // namespace zelk::testing
