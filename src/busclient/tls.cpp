#include "busclient/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace zelk::busclient {

namespace {


struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// The newest error on this thread's OpenSSL error queue; the queue is emptied.
unsigned long lastOpensslError() {
  unsigned long last = 0;
  while (const unsigned long e = ERR_get_error()) last = e;
  return last;
}

std::string opensslReason(unsigned long last = lastOpensslError()) {
  if (last == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(last);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// A key protected by a pass phrase would make OpenSSL ask for it on the terminal, which would
// hold a service's start for ever: such a key is refused instead.
int noPassphrase(char*, int, int, void*) { return -1; }

CtxPtr newClientContext() {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx) SSL_CTX_set_default_passwd_cb(ctx.get(), noPassphrase);
  return ctx;
}

std::string quoted(const std::string& key, const std::string& path) { return key + " \"" + path + "\""; }

// Whether the file can be opened and read, with the system's reason when not.
Result<> readable(const std::string& key, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(quoted(key, path) + ": " + std::strerror(errno));
  char c;
  const ssize_t n = ::read(fd, &c, 1);
  const int err = errno;
  ::close(fd);
  if (n < 0) return fail(quoted(key, path) + ": " + std::strerror(err));
  if (n == 0) return fail(quoted(key, path) + ": the file is empty");
  return {};
}

// Loads the trusted CAs and the client certificate into the context. Error texts name the key
// and the path; OpenSSL's reasons never quote a file's contents.
Result<> applyFiles(SSL_CTX* ctx, const TlsSettings& s) {
  ERR_clear_error();
  if (!s.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, s.caFile.c_str(), nullptr) != 1) {
      return fail(quoted("mqtt_ca_file", s.caFile) + ": no usable PEM certificate (" + opensslReason() + ")");
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return fail("the system's trusted certificates cannot be loaded (" + opensslReason() + ")");
  }
  if (s.clientCert.empty()) return {};
  if (SSL_CTX_use_certificate_chain_file(ctx, s.clientCert.c_str()) != 1) {
    return fail(quoted("mqtt_client_cert", s.clientCert) + ": no usable PEM certificate (" + opensslReason() + ")");
  }
  const std::string& keyPath = s.clientKey.empty() ? s.clientCert : s.clientKey;
  if (SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    const unsigned long err = lastOpensslError();
    if (ERR_GET_REASON(err) == X509_R_KEY_VALUES_MISMATCH) {
      return fail(quoted("mqtt_client_key", keyPath) + " does not belong to " + quoted("mqtt_client_cert", s.clientCert));
    }
    const std::string why = opensslReason(err);
    if (s.clientKey.empty()) {
      return fail(quoted("mqtt_client_cert", s.clientCert) + " holds no private key and mqtt_client_key is not set (" +
                  why + ")");
    }
    return fail(quoted("mqtt_client_key", s.clientKey) + ": no usable unencrypted PEM private key (" + why + ")");
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return fail(quoted("mqtt_client_key", keyPath) + " does not belong to " + quoted("mqtt_client_cert", s.clientCert));
  }
  return {};
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Result<TlsSettings> tlsSettingsFromConfig(const std::string& caFile, const std::string& clientCert,
                                          const std::string& clientKey, const std::string& insecure) {
  TlsSettings s;
  s.caFile = caFile;
  s.clientCert = clientCert;
  s.clientKey = clientKey;
  std::string flag = insecure;
  std::transform(flag.begin(), flag.end(), flag.begin(), [](unsigned char c) { return std::tolower(c); });
  if (flag == "true") {
    s.insecure = true;
  } else if (!flag.empty() && flag != "false") {
    return fail("mqtt_tls_insecure \"" + insecure + "\": must be \"true\", \"false\" or empty");
  }
  if (!clientKey.empty() && clientCert.empty()) return fail("mqtt_client_key is set but mqtt_client_cert is not");
  for (const auto& [key, path] : {std::pair{"mqtt_ca_file", &caFile}, std::pair{"mqtt_client_cert", &clientCert},
                                  std::pair{"mqtt_client_key", &clientKey}}) {
    if (path->empty()) continue;
    if (auto ok = readable(key, *path); !ok) return std::unexpected(ok.error());
  }
  if (caFile.empty() && clientCert.empty()) return s;
  CtxPtr ctx = newClientContext();
  if (!ctx) return fail("TLS is not available (" + opensslReason() + ")");
  if (auto ok = applyFiles(ctx.get(), s); !ok) return std::unexpected(ok.error());
  return s;
}

struct TlsClientContext::State {
  CtxPtr ctx;
  std::string host;
  bool ip = false;
  bool clientCert = false;     // one is configured
  bool certRequested = false;  // the broker asked for one in the current handshake
  std::string failure;
};

namespace {

TlsClientContext::State* stateOf(const SSL* ssl) {
  return static_cast<TlsClientContext::State*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// Keeps the first reason the broker's certificate was refused for.
int onVerify(int ok, X509_STORE_CTX* store) {
  if (ok != 0) return ok;
  const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return ok;
  auto* state = stateOf(ssl);
  if (state == nullptr || !state->failure.empty()) return ok;
  const int err = X509_STORE_CTX_get_error(store);
  state->failure = "broker certificate refused: " + std::string(X509_verify_cert_error_string(err));
  if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    state->failure += " (it is not issued for " + state->host + ")";
  }
  return ok;
}

// The client library names the server after the address it connects to, which is the resolved
// one: before the hello goes out, the configured host name replaces it (an IP address is sent
// as no name at all). A fatal alert from the broker is kept as the reason of the failure.
void onInfo(const SSL* ssl, int where, int value) {
  auto* state = stateOf(ssl);
  if (state == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0) {
    void* name = state->ip ? nullptr : static_cast<void*>(state->host.data());
    SSL_ctrl(const_cast<SSL*>(ssl), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name);
  }
  if ((where & SSL_CB_LOOP) != 0 && SSL_get_state(ssl) == TLS_ST_CR_CERT_REQ) state->certRequested = true;
  if ((where & SSL_CB_READ_ALERT) != 0 && (value >> 8) == SSL3_AL_FATAL && state->failure.empty()) {
    // TLS 1.3's "certificate required" is newer than OpenSSL's table of alert texts.
    constexpr int kCertificateRequired = 116;
    const std::string alert = (value & 0xff) == kCertificateRequired ? "certificate required" : SSL_alert_desc_string_long(value);
    state->failure = "the broker refused the TLS connection: " + alert;
  }
}

}  // namespace

TlsClientContext::TlsClientContext(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsClientContext::~TlsClientContext() = default;

Result<std::unique_ptr<TlsClientContext>> TlsClientContext::create(const TlsSettings& settings, const std::string& host) {
  auto state = std::make_unique<State>();
  state->ctx = newClientContext();
  if (!state->ctx) return fail("TLS is not available (" + opensslReason() + ")");
  if (auto ok = applyFiles(state->ctx.get(), settings); !ok) return std::unexpected(ok.error());
  SSL_CTX* ctx = state->ctx.get();
  state->host = host;
  state->ip = isIpAddress(host);
  state->clientCert = !settings.clientCert.empty();
  SSL_CTX_set_app_data(ctx, state.get());
  SSL_CTX_set_info_callback(ctx, onInfo);
  SSL_CTX_set_verify(ctx, settings.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, onVerify);
  if (!settings.insecure) {
    // The broker's certificate must be issued for the URI's host name, or hold its IP address.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    const int set = state->ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (set != 1) return fail("the broker's name \"" + host + "\" cannot be checked (" + opensslReason() + ")");
  }
  return std::unique_ptr<TlsClientContext>(new TlsClientContext(std::move(state)));
}

void* TlsClientContext::sslContext() const { return state_->ctx.get(); }

std::string TlsClientContext::takeFailure() {
  std::string why = std::exchange(state_->failure, std::string());
  // In TLS 1.3 a broker judges the client's certificate after the client has finished its part
  // of the handshake; its alert may then be lost to the reset of a connection the client has
  // already written on. That it asked for a certificate when none is configured says why.
  if (why.empty() && state_->certRequested && !state_->clientCert) {
    why = "the broker refused the TLS connection: certificate required (it asks for a client certificate and "
          "mqtt_client_cert is not set)";
  }
  state_->certRequested = false;
  return why;
}

}  // namespace zelk::busclient
