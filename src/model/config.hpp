// Configs: the service's configuration, read once at start from one JSON file. Every field
// is text; a key that is absent or null leaves its field empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json/fields.hpp"

namespace zelk::model {

struct Configs {
  std::string InstanceAddress;     // kept, not used
  std::string MqttServerURI;       // broker address: scheme, host, port
  std::string MqttUsername;
  std::string MqttPassword;
  std::string MqttClientIdPrefix;  // the whole MQTT client identifier
  std::string ZelkHost;            // core service's websocket host, optional port
  std::string LogFile;             // empty: standard error
  std::string LogLevel;            // lowest level written
  std::string LogFormat;           // "json" or text
  // TLS to an ssl://, mqtts:// or wss:// broker; empty means not set.
  std::string mqttCAFile;          // path of a PEM CA bundle used instead of the system store
  std::string mqttClientCert;      // path of a PEM client certificate, for brokers that require one
  std::string mqttClientKey;       // path of its PEM private key
  std::string mqttTlsInsecure;     // "true": no check of the broker's certificate and name
  std::string availabilityTopic;   // retained online/offline state and last will; empty: none
  std::string mqttProtocolVersion; // "5": MQTT 5; anything else: MQTT 3.1.1 (3.1 when refused)

  bool operator==(const Configs&) const = default;
};

// Largest configuration file read: a real one is well under a kilobyte.
inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// Decodes the configuration file's text. Keys match exactly, otherwise without regard to
// case; unknown keys are ignored. Not JSON, a top-level value other than an object or null,
// or a key whose value is not a string is an error.
Result<Configs> decodeConfigs(std::string_view text);

// Why the configuration file could not be loaded. The text is the service's line (the system
// call, the path and the system's reason; "config file PATH: ..." for what is no regular file
// or too large; the decoder's text); the rest lets other programs word it their own way.
struct ConfigFileError : Error {
  enum class Kind {
    Open,           // open failed: sysError
    Stat,           // fstat failed: sysError
    Directory,      // the path is a directory (sysError EISDIR)
    NotRegular,     // a device, FIFO or socket: it would be read without end, or waited on
    TooLarge,       // size bytes, more than limit
    Read,           // read failed: sysError
    ByteOrderMark,  // the text begins with a UTF-8 byte order mark
    Decode,         // decodeConfigs refused the text: the text is its error
  };
  Kind kind = Kind::Decode;
  int sysError = 0;
  std::uintmax_t size = 0;
  std::size_t limit = 0;
};

template <class T>
using ConfigResult = std::expected<T, ConfigFileError>;

// Reads the whole configuration file: only a regular file of at most maxBytes, opened without
// waiting (a FIFO is refused, not waited on).
ConfigResult<std::string> readConfigFile(const std::string& path, std::size_t maxBytes = kMaxConfigBytes);

// The one loader of the configuration file: readConfigFile, then decodeConfigs. The file's text
// goes to `text` when given (the configuration check reads it for unknown keys).
ConfigResult<Configs> loadConfigs(const std::string& path, std::size_t maxBytes = kMaxConfigBytes,
                                  std::string* text = nullptr);

// The configuration's keys, in the record's order.
std::vector<std::string_view> configKeys();

// The top-level keys of a configuration text that name no field (neither exactly nor without
// regard to case), in the order written, each once. Nothing for text that is no JSON object.
std::vector<std::string> unknownConfigKeys(std::string_view text);

// The known key an unknown one was most likely meant to be (a typing error, another letter
// case or separator, a part of the key), or empty when none is close.
std::string_view closestConfigKey(std::string_view unknown);

}  // namespace zelk::model

template <>
constexpr auto zelk::json::jsonFields<zelk::model::Configs>() {
  using zelk::model::Configs;
  return std::tuple{
      field("instance_address", &Configs::InstanceAddress),
      field("mqtt_server_uri", &Configs::MqttServerURI),
      field("mqtt_server_username", &Configs::MqttUsername),
      field("mqtt_server_password", &Configs::MqttPassword),
      field("mqtt_client_id_prefix", &Configs::MqttClientIdPrefix),
      field("zelk_host", &Configs::ZelkHost),
      field("log_file", &Configs::LogFile),
      field("log_level", &Configs::LogLevel),
      field("log_format", &Configs::LogFormat),
      field("mqtt_ca_file", &Configs::mqttCAFile),
      field("mqtt_client_cert", &Configs::mqttClientCert),
      field("mqtt_client_key", &Configs::mqttClientKey),
      field("mqtt_tls_insecure", &Configs::mqttTlsInsecure),
      field("availability_topic", &Configs::availabilityTopic),
      field("mqtt_protocol_version", &Configs::mqttProtocolVersion),
  };
}
