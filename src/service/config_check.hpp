// Checking a loaded configuration without connecting anywhere: every key the service cannot
// work with is an error naming the key and its value, keys it does not know and values it takes
// but probably should not are warnings, and what it will do is described for `zelktavo --check`.
// A library of its own (zelk_config_check, on the bus client and the model only), so that the
// command-line client can check a configuration the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "model/config.hpp"

namespace zelk::service {

// Largest TLS file read: a CA bundle holding a whole system store is about 200 KB.
inline constexpr std::uint64_t kMaxTlsFileBytes = 4 * 1024 * 1024;
// The longest topic MQTT can carry, in bytes.
inline constexpr std::size_t kMaxTopicBytes = 65535;

struct ConfigCheckOptions {
  std::uint64_t maxTlsFileBytes = kMaxTlsFileBytes;
  // Where the log file is moved to a backup (for the description only).
  std::uint64_t maxLogFileBytes = 5 * 1024 * 1024;
};

struct ConfigCheck {
  // Each begins with the key and, when it has one, its value in double quotes; any one makes
  // the configuration unusable.
  std::vector<std::string> errors;
  // Unknown keys (with the key they were probably meant to be) and values taken but unlikely
  // to be meant.
  std::vector<std::string> warnings;
  // What the service would do with the configuration, one line each (broker, TLS, core service,
  // log, availability, protocol); passwords are never shown.
  std::vector<std::string> found;

  bool ok() const { return errors.empty(); }
};

// Checks a decoded configuration; `text` is the file's text, read for keys the record does not
// know (empty: none looked for). Reads the TLS files (never a FIFO or device) but opens no
// connection and writes nothing.
ConfigCheck checkConfigs(const model::Configs& configs, std::string_view text, const ConfigCheckOptions& options = {});

// The checks checkConfigs is made of, each giving the reason without the key.

// A file a key names is a regular file of at most maxBytes (0: any size): a FIFO would hold
// whoever opens it, a device be read without end. The system's reason when it cannot be seen.
Result<> checkRegularFile(const std::string& path, std::uint64_t maxBytes);
// A topic the service publishes on: no wildcard, no NUL, not one of the broker's own ($...),
// valid UTF-8 of at most kMaxTopicBytes. Empty is refused too (callers treat it as "none").
Result<> checkPublishTopic(std::string_view topic);
// The core service's host: a name or IP address with an optional port, nothing else.
Result<> checkHubHost(std::string_view host);

// The lines printed for a check: "Configuration warning: " and "Configuration error: " before
// each warning and error.
std::string warningLine(const std::string& warning);
std::string errorLine(const std::string& error);

}  // namespace zelk::service
