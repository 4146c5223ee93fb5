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

using Clock = std::chrono::steady_clock;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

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

int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits until the socket is ready for `events`; false at the deadline.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, msLeft(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A non-blocking TCP connection to host:port within the deadline, or the reason there is none.
Result<int> connectTcp(const std::string& host, const std::string& port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail("cannot resolve " + host + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  std::string why = "no address for " + host;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (!waitReady(fd, POLLOUT, deadline)) {
          err = ETIMEDOUT;
        } else {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err == 0) return fd;
    ::close(fd);
    why = "connect to " + host + ":" + port + ": " + std::strerror(err);
  }
  return fail(why);
}

// Set by the client when the broker hands it a session: in TLS 1.3 the broker does that only
// once it has accepted the client's certificate (or asked for none).
int onNewSession(SSL* ssl, SSL_SESSION*) {
  *static_cast<bool*>(SSL_get_app_data(ssl)) = true;
  return 0;  // not kept
}

// Drives one non-blocking TLS step until it completes; false with the SSL error code when it
// failed, or when the deadline passed (code 0).
template <class Step>
bool drive(SSL* ssl, int fd, Clock::time_point deadline, Step step, int& code) {
  for (;;) {
    const int rc = step();
    if (rc > 0) return true;
    code = SSL_get_error(ssl, rc);
    short events = 0;
    if (code == SSL_ERROR_WANT_READ) events = POLLIN;
    if (code == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return false;
    if (!waitReady(fd, events, deadline)) {
      code = 0;
      return false;
    }
  }
}

}  // namespace

Result<TlsSettings> TlsSettingsFromConfig(const std::string& caFile, const std::string& clientCert,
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

std::string DiagnoseTlsHandshake(const std::string& host, const std::string& port, const TlsSettings& settings,
                                 std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  CtxPtr ctx = newClientContext();
  if (!ctx) return "TLS is not available (" + opensslReason() + ")";
  if (auto ok = applyFiles(ctx.get(), settings); !ok) return ok.error().text;
  SSL_CTX_set_verify(ctx.get(), settings.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), onNewSession);

  auto tcp = connectTcp(host, port, deadline);
  if (!tcp) return tcp.error().text;
  Fd fd{*tcp};

  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return "TLS is not available (" + opensslReason() + ")";
  bool accepted = false;
  SSL_set_app_data(ssl.get(), &accepted);
  SSL_set_fd(ssl.get(), fd.fd);
  const bool ip = isIpAddress(host);
  if (!ip) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  if (!settings.insecure) {
    // The same check as the broker connection makes: the certificate must be issued for the
    // URI's host name, or hold its IP address.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set1_host(ssl.get(), host.c_str());
    }
  }

  ERR_clear_error();
  int code = 0;
  if (!drive(ssl.get(), fd.fd, deadline, [&] { return SSL_connect(ssl.get()); }, code)) {
    if (code == 0) return "TLS handshake with " + host + ":" + port + " did not finish in time";
    if (const long v = SSL_get_verify_result(ssl.get()); v != X509_V_OK) {
      ERR_clear_error();
      std::string why = "broker certificate refused: " + std::string(X509_verify_cert_error_string(v));
      if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        why += " (it is not issued for " + host + ")";
      }
      return why;
    }
    if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return "the broker closed the connection during the TLS handshake";
    }
    return "TLS handshake refused: " + opensslReason();
  }

  // In TLS 1.3 the broker judges the client's certificate after the client has finished its
  // part of the handshake: its verdict is a session ticket (accepted) or an alert (refused).
  char byte;
  const bool read = drive(ssl.get(), fd.fd, deadline, [&] {
    const int rc = SSL_read(ssl.get(), &byte, 1);
    return accepted ? 1 : rc;
  }, code);
  if (read || accepted || code == 0) return {};
  if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
    return "the broker closed the connection after the TLS handshake";
  }
  return "TLS handshake refused: " + opensslReason();
}

}  // namespace zelk::busclient
