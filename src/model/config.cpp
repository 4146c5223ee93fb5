#include "model/config.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/json/reader.hpp"

namespace zelk::model {

Result<Configs> DecodeConfigs(std::string_view text) { return json::decode<Configs>(text); }

std::vector<std::string_view> ConfigKeys() {
  return std::apply([](const auto&... f) { return std::vector<std::string_view>{f.key...}; },
                    json::json_fields<Configs>());
}

std::vector<std::string> UnknownConfigKeys(std::string_view text) {
  std::vector<std::string> unknown;
  json::Reader r(text, json::DecodeOptions{});
  if (r.peek() != json::Kind::Object) return unknown;
  r.begin_object();
  std::string_view key;
  while (r.live() && r.next_key(key)) {
    if (json::detail::find_field<Configs>(key) < 0 &&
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

std::string_view ClosestConfigKey(std::string_view unknown) {
  // Keys are short; a longer text is no key mistyped (and would cost a large table).
  if (unknown.size() > 64) return {};
  const std::string u = folded(unknown);
  if (u.empty()) return {};
  std::string_view best;
  std::size_t bestDistance = 0;
  for (const std::string_view key : ConfigKeys()) {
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
  for (const std::string_view key : ConfigKeys()) {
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
