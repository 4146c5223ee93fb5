// What the hub-client benchmarks that run the client in a process of their own share: the
// simulator executable, spoken to over its standard input and output; a run in a forked child;
// the process's own figures.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace zelk::bench {

// The simulator executable, spoken to over its standard input and output.
class SimProcess {
 public:
  SimProcess(const std::string& site, const char* path) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{path, "--site", site, "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    // The simulator's first line is the port it listens on.
    if (pid_ > 0 && to_ && from_) port_ = line();
  }
  ~SimProcess() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  // Started and listening.
  bool ok() const { return pid_ > 0 && to_ && from_ && !port_.empty(); }
  const std::string& port() const { return port_; }

  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }
  std::string line() {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, from_)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  struct Gets {
    unsigned long received = 0, answered = 0, maxInFlight = 0;
  };
  Gets gets() {
    send("gets");
    Gets g;
    std::sscanf(line().c_str(), "gets %lu %lu %lu", &g.received, &g.answered, &g.maxInFlight);
    return g;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string port_;
};

// A field of /proc/self/status (VmRSS:, VmHWM:, Threads:, ...) as a number, 0 when absent.
inline long procStatus(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t len = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, len, name) == 0) return std::atol(line.c_str() + len);
  }
  return 0;
}

// Runs one measurement in a forked child process, so that each run starts with a fresh heap and
// its resident memory is its own; the child's figures (a plain struct) come back through a pipe.
// False when the child could not report or failed (run returned false).
template <class Figures, class Run>
bool runInChild(Run run, Figures& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(fds[0]);
    Figures f;
    const bool done = run(f);
    if (write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(3);
    _exit(done ? 0 : 2);
  }
  close(fds[1]);
  const bool got = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zelk::bench
