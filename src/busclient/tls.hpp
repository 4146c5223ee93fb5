// TLS to the broker: the settings read from the configuration's keys (checked once, at start),
// and a handshake of our own that says why the broker's TLS refused a connection when the MQTT
// client only reports a failure. The service and the command-line tool build their settings
// with TlsSettingsFromConfig, so both read the keys the same way.
#pragma once

#include <chrono>
#include <string>

#include "common/error.hpp"

namespace zelk::busclient {

// How an ssl://, mqtts:// or wss:// broker connection is secured. The broker's certificate is
// checked against the trusted CAs and against the URI's host name or IP address unless
// `insecure` is set.
struct TlsSettings {
  std::string caFile;      // PEM bundle of trusted CAs, used instead of the system store; empty: system store
  std::string clientCert;  // PEM certificate (chain) presented to the broker; empty: none
  std::string clientKey;   // PEM private key of clientCert; empty: taken from the clientCert file
  bool insecure = false;   // neither the certificate nor the name is checked (lab set-ups only)

  bool operator==(const TlsSettings&) const = default;
};

// Builds the settings from the configuration's text values ("mqtt_ca_file", "mqtt_client_cert",
// "mqtt_client_key", "mqtt_tls_insecure"; empty means not set). Every named file must be
// readable and hold what its key says (certificates, or an unencrypted key that belongs to the
// certificate); "mqtt_tls_insecure" must be empty, "true" or "false". The error names the key,
// the path and the reason, never a file's contents.
Result<TlsSettings> TlsSettingsFromConfig(const std::string& caFile, const std::string& clientCert,
                                          const std::string& clientKey, const std::string& insecure);

// Makes one TLS handshake with host:port using the settings, with the same checks as the
// broker connection, and says why it failed; empty when it succeeded (the broker also accepted
// the client certificate or asked for none). `limit` bounds the whole attempt.
std::string DiagnoseTlsHandshake(const std::string& host, const std::string& port, const TlsSettings& settings,
                                 std::chrono::milliseconds limit);

}  // namespace zelk::busclient
