// The process entry: the one command-line option, loading the configuration file, and the
// service logger's set-up. Main() hands the loaded configuration to Start() (start.hpp).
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
std::string UsageText();

// Reads the option "c" (-c PATH, -c=PATH, --c PATH, --c=PATH) from the arguments after the
// program name. Gives its value, empty when the option is absent or given an empty value.
// Parsing stops at the first argument that is no option, or after "--".
std::expected<std::string, UsageError> ParseCommandLine(const std::vector<std::string>& args);

// Reads the whole file and decodes it into a new Configs record. Only a regular file of at most
// maxBytes is read; anything else is an error naming the path.
Result<model::Configs> LoadConfigs(const std::string& path, std::size_t maxBytes = model::kMaxConfigBytes);

// Configures the service logger: `file` empty keeps standard error, otherwise the rotating
// log file; `level` names the threshold in any case (debug when it names none); `format`
// "json" gives JSON lines, anything else text lines. Cannot fail.
void SetupLog(const std::string& file, const std::string& level, const std::string& format,
              std::uint64_t maxFileSize = log::Options{}.max_file_size);

// The whole process: parses the command line, loads the configuration and runs the start
// sequence, which never returns. Returns the exit status when the command line or the
// configuration is unusable (2).
int Main(int argc, char** argv);

}  // namespace zelk::service
