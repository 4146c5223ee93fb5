// The process entry: the command line, loading and checking the configuration file, and the
// service logger's set-up. runService() hands the loaded configuration to Start() (start.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log/log.hpp"
#include "model/config.hpp"

namespace zelk::service {

// Where the configuration is read from when the option "c" is absent or empty.
inline constexpr const char* kDefaultConfigPath = "./config.json";

// A command line the entry does not accept. `message` is empty for a request for help.
struct UsageError {
  std::string message;
};

// The usage summary printed on standard error for a bad command line.
std::string usageText();

// What the command line asks for.
struct CommandLine {
  std::string configPath;  // the option "c"; empty when absent or given an empty value
  bool check = false;      // --check: check the configuration, print what was found, and end
  bool version = false;    // --version: print the version line and end
  bool operator==(const CommandLine&) const = default;
};

// Reads the options from the arguments after the program name: "c" with a value (-c PATH,
// -c=PATH, --c PATH, --c=PATH), "check" and "version" without one (one or two dashes).
// Parsing stops at the first argument that is no option, or after "--".
std::expected<CommandLine, UsageError> parseCommandLine(const std::vector<std::string>& args);

// The configuration file's loader is the model's, shared with the command-line client.
using model::loadConfigs;

// Configures the service logger: `file` empty keeps standard error, otherwise the rotating
// log file; `level` names the threshold in any case (debug when it names none); `format`
// "json" gives JSON lines, anything else text lines. Cannot fail.
void SetupLog(const std::string& file, const std::string& level, const std::string& format,
              std::uint64_t maxFileSize = log::Options{}.maxFileSize);

// The whole process: parses the command line, loads and checks the configuration and runs the
// start sequence, which never returns. Returns the exit status when the command line or the
// configuration is unusable (2), and after --version (0) or --check (0, or 2 when unusable).
int runService(int argc, char** argv);

}  // namespace zelk::service
