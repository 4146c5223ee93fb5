#include "model/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "common/json/reader.hpp"

namespace zelk::model {

Result<Configs> decodeConfigs(std::string_view text) { return json::decode<Configs>(text); }

namespace {

std::unexpected<ConfigFileError> fileError(ConfigFileError::Kind kind, std::string text, int sysError = 0) {
  ConfigFileError e;
  e.text = std::move(text);
  e.kind = kind;
  e.sysError = sysError;
  return std::unexpected(std::move(e));
}

std::unexpected<ConfigFileError> systemError(ConfigFileError::Kind kind, std::string_view op, const std::string& path,
                                             int err) {
  return fileError(kind, std::string(op) + " " + path + ": " + std::strerror(err), err);
}

}  // namespace

ConfigResult<std::string> readConfigFile(const std::string& path, std::size_t maxBytes) {
  using Kind = ConfigFileError::Kind;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below like any other
  // file that is not a regular one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return systemError(Kind::Open, "open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError(Kind::Stat, "stat", path, errno);
  if (S_ISDIR(st.st_mode)) return systemError(Kind::Directory, "read", path, EISDIR);
  // A device or a pipe (-c /dev/zero) would be read without end.
  if (!S_ISREG(st.st_mode)) return fileError(Kind::NotRegular, "config file " + path + ": not a regular file");
  const auto tooLarge = [&](std::uintmax_t size) {
    auto e = fileError(Kind::TooLarge, "config file " + path + ": " + std::to_string(size) +
                                           " bytes, more than the limit of " + std::to_string(maxBytes) + " bytes");
    e.error().size = size;
    e.error().limit = maxBytes;
    return e;
  };
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return tooLarge(static_cast<std::uintmax_t>(st.st_size));
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    if (text.size() > maxBytes) return tooLarge(text.size());  // the file grew while it was read
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(Kind::Read, "read", path, errno);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.starts_with("\xef\xbb\xbf")) {
    // Editors add it silently and the decoder would show only an unprintable byte.
    return fileError(Kind::ByteOrderMark,
                     "json: syntax error at offset 0: the file begins with a UTF-8 byte order mark; save it without one");
  }
  return text;
}

ConfigResult<Configs> loadConfigs(const std::string& path, std::size_t maxBytes, std::string* text) {
  auto read = readConfigFile(path, maxBytes);
  if (!read) return std::unexpected(std::move(read.error()));
  auto configs = decodeConfigs(*read);
  if (text != nullptr) *text = std::move(*read);
  if (!configs) {
    ConfigFileError e;
    static_cast<Error&>(e) = std::move(configs.error());  // the decoder's text and located form
    e.kind = ConfigFileError::Kind::Decode;
    return std::unexpected(std::move(e));
  }
  return std::move(*configs);
}

std::vector<std::string_view> configKeys() {
  return std::apply([](const auto&... f) { return std::vector<std::string_view>{f.key...}; },
                    json::jsonFields<Configs>());
}

std::vector<std::string> unknownConfigKeys(std::string_view text) {
  std::vector<std::string> unknown;
  json::Reader r(text, json::DecodeOptions{});
  if (r.peek() != json::Kind::Object) return unknown;
  r.beginObject();
  std::string_view key;
  while (r.live() && r.nextKey(key)) {
    if (json::detail::findField<Configs>(key) < 0 &&
        std::find(unknown.begin(), unknown.end(), key) == unknown.end()) {
      unknown.emplace_back(key);
    }
    r.skip();
  }
  return unknown;
}

namespace {

// The key as compared: ASCII letters in lower case, separators ("_", "-", ".", " ") left out, so
// that "mqttServerUri" and "mqtt-server-uri" meet "mqtt_server_uri".
std::string folded(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn a into b.
std::size_t editDistance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

}  // namespace

std::string_view closestConfigKey(std::string_view unknown) {
  // Keys are short; a longer text is no key mistyped (and would cost a large table).
  if (unknown.size() > 64) return {};
  const std::string u = folded(unknown);
  if (u.empty()) return {};
  std::string_view best;
  std::size_t bestDistance = 0;
  for (const std::string_view key : configKeys()) {
    const std::string k = folded(key);
    const std::size_t d = editDistance(u, k);
    // One slip in a short key, two in a longer one.
    const std::size_t allowed = k.size() >= 8 ? 2 : 1;
    if (d <= allowed && (best.empty() || d < bestDistance)) {
      best = key;
      bestDistance = d;
    }
  }
  if (!best.empty()) return best;
  // Parts of a key, in its order ("server_uri", "username", "mqtt_password"), when only one key
  // holds them all.
  std::vector<std::string> parts;
  std::string part;
  for (const char c : unknown) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') {
      if (!part.empty()) parts.push_back(std::exchange(part, std::string()));
    } else {
      part += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  if (u.size() < 4) return {};
  for (const std::string_view key : configKeys()) {
    const std::string k = folded(key);
    std::size_t at = 0;
    bool all = true;
    for (const auto& p : parts) {
      const auto found = k.find(p, at);
      if (found == std::string::npos) {
        all = false;
        break;
      }
      at = found + p.size();
    }
    if (!all) continue;
    if (!best.empty()) return {};
    best = key;
  }
  return best;
}

}  // namespace zelk::model
