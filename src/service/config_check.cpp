/*
 * Judges a loaded configuration and sorts the outcome into errors, warnings and lines describing
 * what is set. checkConfigs runs one helper per area, and they all append to the same ConfigCheck.
 * A helper stops at a problem that makes its remaining work pointless, but the next helpers still
 * run, so one pass can report faults from several areas. The broker check has to come before the
 * TLS check, which needs to know whether the URI asks for TLS. The public check functions give
 * only a reason; the helpers put the key and value in front of it.
 */
#include "service/config_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "busclient/mqtt_transport.hpp"
#include "busclient/tls.hpp"
#include "common/host_port.hpp"
#include "common/json/utf8.hpp"
#include "common/log/log.hpp"
#include "common/proxy.hpp"

namespace zelk::service {

namespace {

// Gives the opening of a message: key log_level with value loud becomes log_level "loud". The
// value is not escaped, so a quote inside it appears as it is.
std::string quoted(std::string_view key, std::string_view value) {
  return std::string(key) + " \"" + std::string(value) + "\"";
}

// What a file that is not a regular one is, for the reason.
const char* kindOf(mode_t mode) {
  // The callers fill the mode with stat, which follows symbolic links, so a link is described by
  // what it points to.
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Sets tlsBroker only once the URI has parsed. On both early returns it stays empty, which
// checkTls reads as "unknown" and not as "plain TCP".
void checkBroker(const model::Configs& c, ConfigCheck& out, std::optional<bool>& tlsBroker) {
  if (c.MqttServerURI.empty()) {
    out.errors.push_back("mqtt_server_uri is not set: the broker's address, such as tcp://127.0.0.1:1883");
    return;
  }
  // A URI may carry a user and password before the host, so both the error and the description are
  // built from this masked form, not from the configured text.
  const std::string shown = proxy::maskUserInfo(c.MqttServerURI);
  auto ep = busclient::parseServerURI(c.MqttServerURI);
  if (!ep) {
    out.errors.push_back(quoted("mqtt_server_uri", shown) + ": " + ep.error().text);
    return;
  }
  tlsBroker = ep->tls;
  out.found.push_back("broker: " + shown + " (host " + ep->host + ", port " + std::to_string(ep->port) +
                      (ep->tls ? ", TLS)" : ", plain TCP)"));
  if (!c.MqttUsername.empty()) {
    // Only the presence of a password is told, never its text.
    out.found.push_back("broker user: " + c.MqttUsername + (c.MqttPassword.empty() ? ", no password" : ", with a password"));
  } else if (!c.MqttPassword.empty()) {
    out.warnings.push_back("mqtt_server_password is set but mqtt_server_username is not: the password is not sent");
  } else {
    out.found.push_back("broker user: none");
  }
  out.found.push_back(c.MqttClientIdPrefix.empty() ? std::string("client id: none set (the client library makes one up)")
                                                   : "client id: " + c.MqttClientIdPrefix);
}

// tlsBroker: whether the broker's URI asks for TLS; empty when it is unusable.
void checkTls(const model::Configs& c, const ConfigCheckOptions& options, std::optional<bool> tlsBroker, ConfigCheck& out) {
  bool filesOk = true;
  // Each key is paired with a pointer to its path, so no path is copied. Deduction turns the
  // literals into const char*, which gives the three pairs one type although the keys differ in
  // length.
  for (const auto& [key, path] : {std::pair{"mqtt_ca_file", &c.mqttCAFile}, std::pair{"mqtt_client_cert", &c.mqttClientCert},
                                  std::pair{"mqtt_client_key", &c.mqttClientKey}}) {
    // An empty path means the key is not set; stat would report it as a missing file.
    if (path->empty()) continue;
    if (auto ok = checkRegularFile(*path, options.maxTlsFileBytes); !ok) {
      out.errors.push_back(quoted(key, *path) + ": " + ok.error().text);
      // The loop goes on after a bad file, so all the unusable ones are named in one run.
      filesOk = false;
    }
  }
  // The call below reads the files, so it must not be reached with a FIFO or an oversized file
  // among them.
  if (!filesOk) return;
  // The TLS module's own reading of the keys: the files hold what each key says, the key
  // belongs to the certificate, the flag is one it takes.
  auto tls = busclient::tlsSettingsFromConfig(c.mqttCAFile, c.mqttClientCert, c.mqttClientKey, c.mqttTlsInsecure);
  // This comes before the broker's kind is looked at, so unusable TLS keys are an error even with
  // a plain TCP broker.
  if (!tls) {
    out.errors.push_back(tls.error().text);
    return;
  }
  // The flag counts by its decoded value, not by whether its text is set.
  const bool anySet = !c.mqttCAFile.empty() || !c.mqttClientCert.empty() || !c.mqttClientKey.empty() || tls->insecure;
  // Three cases: true goes on to the description, false warns if TLS keys are set, and empty says
  // nothing here because checkBroker has already reported the URI.
  if (tlsBroker != true) {
    if (anySet && tlsBroker == false) {
      out.warnings.push_back("mqtt_ca_file, mqtt_client_cert, mqtt_client_key and mqtt_tls_insecure are used only with an "
                             "ssl:// or mqtts:// mqtt_server_uri: they are ignored");
    }
    return;
  }
  std::string line = "TLS: ";
  line += c.mqttCAFile.empty() ? "the system's trusted CAs" : "trusted CAs from " + c.mqttCAFile;
  if (c.mqttClientCert.empty()) {
    line += ", no client certificate";
  } else {
    // Without a key file of its own, the private key is taken to be in the certificate's file, so
    // that path is shown twice.
    line += ", client certificate " + c.mqttClientCert + " with the key in " +
            (c.mqttClientKey.empty() ? c.mqttClientCert : c.mqttClientKey);
  }
  line += tls->insecure ? ", the broker's certificate and name are NOT checked (mqtt_tls_insecure)"
                        : ", the broker's certificate and name are checked";
  out.found.push_back(line);
}

void checkHub(const model::Configs& c, ConfigCheck& out) {
  if (c.ZelkHost.empty()) {
    out.errors.push_back("zelk_host is not set: the core service's host name or address, with an optional port, such as "
                         "127.0.0.1:8080");
    return;
  }
  if (auto ok = checkHubHost(c.ZelkHost); !ok) {
    out.errors.push_back(quoted("zelk_host", c.ZelkHost) + ": " + ok.error().text);
    return;
  }
  out.found.push_back("core service: ws://" + c.ZelkHost + "/ws");
}

// Only an existing path that is not a regular file is an error. Other trouble with the log is a
// warning, since the service can run without one.
void checkLog(const model::Configs& c, const ConfigCheckOptions& options, ConfigCheck& out) {
  std::string line = "log: ";
  if (c.LogFile.empty()) {
    line += "standard error";
  } else {
    namespace fs = std::filesystem;
    struct stat st {};
    if (::stat(c.LogFile.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        // Such a logFile is mostly meant as standard error (/dev/stderr) or as no log (/dev/null).
        out.errors.push_back(quoted("log_file", c.LogFile) + ": " + kindOf(st.st_mode) +
                             ", not a regular file (an empty log_file logs to standard error)");
        return;
      }
    } else if (errno == ENOENT || errno == ENOTDIR) {
      // The file and any missing directories are made at the first line; a part of the path
      // that is no directory makes that fail, and the service then runs without its log.
      fs::path dir = fs::path(c.LogFile).parent_path();
      // The walk climbs to the nearest existing ancestor. For /a/b/c/x.log with /a/b a plain file,
      // it goes from /a/b/c to /a/b, which exists but is no directory, and warns. It ends at the
      // root, which is its own parent, or at an empty path for a bare file name. The error_code
      // overloads keep these calls from throwing.
      std::error_code ec;
      while (!dir.empty() && !fs::exists(dir, ec) && dir != dir.parent_path()) dir = dir.parent_path();
      if (!dir.empty() && fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
        out.warnings.push_back(quoted("log_file", c.LogFile) + ": its directory cannot be made, " + dir.string() +
                               " is not a directory: log lines will be lost");
      }
    } else {
      out.warnings.push_back(quoted("log_file", c.LogFile) + ": " + std::strerror(errno) + ": log lines may be lost");
    }
    line += "file " + c.LogFile + " (moved to a backup at " + std::to_string(options.maxLogFileBytes) + " bytes, 2 backups kept)";
  }
  const auto level = log::parseLevel(c.LogLevel);
  // An empty level takes the debug default silently; only a text that names no level earns a
  // warning.
  if (!level && !c.LogLevel.empty()) {
    out.warnings.push_back(quoted("log_level", c.LogLevel) +
                           " names no level (panic, fatal, error, warning, info, debug, trace): debug is used");
  }
  line += ", level " + std::string(log::levelName(level.value_or(log::Level::Debug)));
  // The comparison is exact, so "JSON" is warned about and gives text lines, while "text" and an
  // empty value pass silently.
  if (c.LogFormat != "json" && !c.LogFormat.empty() && c.LogFormat != "text") {
    out.warnings.push_back(quoted("log_format", c.LogFormat) + " is not \"json\" (lower case): text lines are written");
  }
  line += c.LogFormat == "json" ? ", JSON lines" : ", text lines";
  out.found.push_back(line);
}

void checkAvailability(const model::Configs& c, ConfigCheck& out) {
  // Empty means the feature is off and must be caught here, because checkPublishTopic refuses an
  // empty topic.
  if (c.availabilityTopic.empty()) {
    out.found.push_back("availability: off");
    return;
  }
  if (auto ok = checkPublishTopic(c.availabilityTopic); !ok) {
    out.errors.push_back(quoted("availability_topic", c.availabilityTopic) + ": " + ok.error().text);
    return;
  }
  out.found.push_back("availability: online and offline retained on " + c.availabilityTopic);
}

// No value is an error. Matching is exact, so "5.0" draws the warning and is described as 3.1.1.
void checkProtocol(const model::Configs& c, ConfigCheck& out) {
  const std::string& v = c.mqttProtocolVersion;
  if (v == "5") {
    out.found.push_back("MQTT protocol: 5");
    return;
  }
  if (!v.empty() && v != "3.1.1") {
    out.warnings.push_back(quoted("mqtt_protocol_version", v) + " is neither \"5\" nor \"3.1.1\": MQTT 3.1.1 is used");
  }
  out.found.push_back("MQTT protocol: 3.1.1 (3.1 when the broker refuses it)");
}

}  // namespace

Result<> checkRegularFile(const std::string& path, std::uint64_t maxBytes) {
  struct stat st {};
  // stat, not open: opening a FIFO waits for a writer.
  if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kindOf(st.st_mode)) + ", not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The limit itself is allowed: with maxBytes 100, a file of 100 bytes passes and one of 101 is
  // refused.
  if (maxBytes != 0 && size > maxBytes) {
    return fail(std::to_string(size) + " bytes, more than the limit of " + std::to_string(maxBytes) + " bytes");
  }
  return {};
}

Result<> checkPublishTopic(std::string_view topic) {
  if (topic.empty()) return fail("empty");
  if (topic.size() > kMaxTopicBytes) {
    return fail(std::to_string(topic.size()) + " bytes, more than the " + std::to_string(kMaxTopicBytes) +
                " a topic may hold");
  }
  if (topic.find('\0') != std::string_view::npos) return fail("holds a NUL character");
  if (topic.find_first_of("+#") != std::string_view::npos) return fail("holds a wildcard (+ or #)");
  // front() needs a non-empty topic, which the first test guarantees.
  if (topic.front() == '$') return fail("begins with $, which the broker keeps for its own topics");
  for (std::size_t i = 0; i < topic.size();) {
    const std::size_t n = json::utf8Len(topic, i);
    // A length of 0 marks an invalid sequence. It must be handled before the addition, or the
    // index would stop moving and the loop would not end.
    if (n == 0) return fail("is not valid UTF-8");
    i += n;
  }
  return {};
}

Result<> checkHubHost(std::string_view host) {
  constexpr std::string_view kForm = "give the host name or address, with an optional port (the service connects to "
                                     "ws://HOST/ws)";
  if (host.empty()) return fail("empty: " + std::string(kForm));
  if (host.find("://") != std::string_view::npos) return fail("holds a scheme: " + std::string(kForm));
  for (const char ch : host) {
    const auto u = static_cast<unsigned char>(ch);
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // refused as control characters.
    if (u <= 0x20 || u == 0x7f || ch == '/' || ch == '?' || ch == '#' || ch == '@' || ch == '\\') {
      return fail("holds characters no host name has: " + std::string(kForm));
    }
  }
  const auto parts = splitHostPort(host);
  if (!parts) {
    if (parts.error() == HostPortFault::MissingBracket) return fail("has no closing ]: " + std::string(kForm));
    return fail("does not parse: " + std::string(kForm));
  }
  if (parts->host.empty()) return fail("has no host name: " + std::string(kForm));
  // The port is optional, so a bare host passes; one that is given must parse, so 0 or 70000 is
  // refused.
  if (parts->port && !parsePort(*parts->port)) return fail("has no valid port (1 to 65535): " + std::string(kForm));
  return {};
}

ConfigCheck checkConfigs(const model::Configs& configs, std::string_view text, const ConfigCheckOptions& options) {
  ConfigCheck out;
  if (!text.empty()) {
    for (const auto& key : model::unknownConfigKeys(text)) {
      const std::string_view meant = model::closestConfigKey(key);
      out.warnings.push_back("unknown key \"" + key + "\" is ignored" +
                             (meant.empty() ? std::string() : " (did you mean " + std::string(meant) + "?)"));
    }
  }
  // Carries the broker check's finding into the TLS check; swapping the two calls would leave it
  // empty there.
  std::optional<bool> tlsBroker;
  checkBroker(configs, out, tlsBroker);
  checkTls(configs, options, tlsBroker, out);
  checkHub(configs, out);
  checkLog(configs, options, out);
  checkAvailability(configs, out);
  checkProtocol(configs, out);
  return out;
}

std::string warningLine(const std::string& warning) { return "Configuration warning: " + warning; }
std::string errorLine(const std::string& error) { return "Configuration error: " + error; }

}  // namespace zelk::service
