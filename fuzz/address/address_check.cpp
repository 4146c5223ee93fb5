#include <string>

#include "busclient/address.hpp"
#include "checks.hpp"

namespace zelk::fuzz {

namespace {

bool isWildcard(const std::string& v) { return v == "+" || v == "#"; }

}  // namespace

Fault checkAddress(std::string_view input) {
  auto parsed = busclient::NewAddressFromString(input);
  if (!parsed) {
    if (parsed.error().text != "Incorrectly formatted address") return "unexpected error text: " + parsed.error().text;
    return std::nullopt;
  }
  const busclient::Address& a = *parsed;
  // Components are split at "/" and ":"; no field may keep either separator.
  for (const std::string* f : {&a.GlobalPrefix, &a.PayloadType, &a.MsgType, &a.ResourceType, &a.ResourceName,
                               &a.ResourceAddress, &a.ServiceName, &a.ServiceAddress}) {
    if (f->find('/') != std::string::npos || f->find(':') != std::string::npos)
      return "a field keeps a separator: " + *f;
  }

  busclient::Address written = a;
  const std::string topic = written.Serialize();
  if (written.PayloadType.empty()) return "Serialize left the payload type empty";
  if (a.PayloadType.empty() ? written.PayloadType != "j1" : written.PayloadType != a.PayloadType)
    return "Serialize changed the payload type to " + written.PayloadType;

  // A topic written from a known layout without wildcards reads back to the same topic. (A bare
  // wildcard after the first component is refused by the reader, and a long layout without a
  // service name reads its second "ad" as the resource address again.)
  const bool layout = a.ResourceType == "ad" || a.ResourceType == "app" ||
                      (a.ResourceType == "dev" && !a.ServiceName.empty());
  const bool wild = isWildcard(written.PayloadType) || isWildcard(a.MsgType) || isWildcard(a.ResourceType) ||
                    isWildcard(a.ResourceName) || isWildcard(a.ResourceAddress) || isWildcard(a.ServiceName) ||
                    isWildcard(a.ServiceAddress);
  if (!layout || wild) return std::nullopt;
  auto again = busclient::NewAddressFromString(topic);
  if (!again) return "written topic does not read back: " + topic;
  const std::string topic2 = again->Serialize();
  if (topic2 != topic) return "topic changed on a second round: " + topic + " -> " + topic2;
  return std::nullopt;
}

}  // namespace zelk::fuzz
