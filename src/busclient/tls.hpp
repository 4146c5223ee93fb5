// TLS to the broker: the settings read from the configuration's keys (checked once, at start),
// and the OpenSSL context every broker connection is made with. The service and the command-line tool build their settings
// with tlsSettingsFromConfig, so both read the keys the same way.
#pragma once

#include <memory>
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
Result<TlsSettings> tlsSettingsFromConfig(const std::string& caFile, const std::string& clientCert,
                                          const std::string& clientKey, const std::string& insecure);

// The OpenSSL context of the broker connections made with one set of settings: trusted CAs,
// client certificate, the check of the configured host name or IP address (OpenSSL's own
// matching), and that name sent as the server name. It keeps why the last handshake failed, as
// OpenSSL saw it on the connection itself. Used from one thread at a time.
class TlsClientContext {
 public:
  static Result<std::unique_ptr<TlsClientContext>> create(const TlsSettings& settings, const std::string& host);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  // The SSL_CTX, for the client library.
  void* sslContext() const;
  // Why the broker's certificate was refused, or the alert the broker refused the connection
  // with, since the last call; empty when neither happened.
  std::string takeFailure();

  struct State;

 private:
  explicit TlsClientContext(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zelk::busclient
