// Helpers of the hub client's integration tests: a tinyproxy child process with its own
// configuration.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/scoped_env.hpp"
#include "fixtures/ports.hpp"
#include "fixtures/wait.hpp"

extern char** environ;

namespace zelk::testing {

using namespace std::chrono_literals;

// The sample site the simulator serves in these tests.
inline std::string site_path() {
  const char* src = std::getenv("ZELK_SOURCE_DIR");
  return std::string(src ? src : ZELK_TEST_SOURCE_DIR) + "/examples/site.json";
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// tinyproxy on a free loopback port, allowing CONNECT to the given port only; stopped on
// destruction.
class TinyProxy {
 public:
  explicit TinyProxy(std::uint16_t connect_port) {
    dir_ = std::filesystem::temp_directory_path() / ("zelk-tinyproxy-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(connect_port));
    std::filesystem::create_directories(dir_);
    port_ = static_cast<std::uint16_t>(free_loopback_port());
    {
      std::ofstream conf(dir_ / "tinyproxy.conf");
      conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << (dir_ / "tinyproxy.log").string()
           << "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nConnectPort " << connect_port << "\n";
    }
    const std::string conf_path = (dir_ / "tinyproxy.conf").string();
    std::vector<std::string> args{"tinyproxy", "-d", "-c", conf_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "tinyproxy", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ > 0) started_ = wait_port_accepts(port_, 10s);
  }
  ~TinyProxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  bool started() const { return started_; }
  std::uint16_t port() const { return port_; }
  std::string log() const { return read_file(dir_ / "tinyproxy.log"); }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace zelk::testing
