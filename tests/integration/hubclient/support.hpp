// Helpers of the hub client's integration tests: a tinyproxy child process with its own
// configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "fixtures/ports.hpp"
#include "fixtures/process.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"

namespace zelk::testing {

using namespace std::chrono_literals;

// The sample site the simulator serves in these tests.
inline std::string sitePath() {
  const char* src = std::getenv("ZELK_SOURCE_DIR");
  return std::string(src ? src : ZELK_TEST_SOURCE_DIR) + "/examples/site.json";
}

// tinyproxy on a free loopback port, allowing CONNECT to the given port only, its log on its
// standard output; stopped on destruction. With `basicAuth` ("user password") it asks for them.
class TinyProxy {
 public:
  explicit TinyProxy(std::uint16_t connectPort, const std::string& basicAuth = {}) {
    port_ = static_cast<std::uint16_t>(freeLoopbackPort());
    const std::string exe = programPath("tinyproxy");
    if (exe.empty()) return;
    writeFile(dir_ / "tinyproxy.conf", "Port " + std::to_string(port_) +
                                            "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
                                            "Allow 127.0.0.1\nConnectPort " +
                                            std::to_string(connectPort) + "\n" +
                                            (basicAuth.empty() ? "" : "BasicAuth " + basicAuth + "\n"));
    process_ = std::make_unique<Process>(ProcessOptions{exe, {"-d", "-c", dir_ / "tinyproxy.conf"}});
    started_ = process_->started() && waitPortAccepts(port_, kFailedWait);
  }

  bool started() const { return started_; }
  std::uint16_t port() const { return port_; }
  std::string log() const { return process_ ? process_->output(Stream::Stdout) : std::string(); }
  // Waits until the proxy has logged a CONNECT request.
  bool waitForConnect(std::chrono::milliseconds timeout = kFailedWait) {
    return process_ && process_->waitForOutput(
                           Stream::Stdout, std::regex(R"(Request \(file descriptor \d+\): CONNECT )"), timeout);
  }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool started_ = false;
};

}  // namespace zelk::testing
