// Address: the parsed form of a bus topic (typed components key:value joined by "/"), with the
// parser used for every received topic and the writer used for every published one.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelk::busclient {

struct Address {
  std::string GlobalPrefix;     // optional leading component without a key
  std::string PayloadType;      // "pt"; written as "j1" when empty
  std::string MsgType;          // "mt": "cmd" or "evt" in this system
  std::string ResourceType;     // "rt": "ad"/"app" give the short layout, "dev" the long one
  std::string ResourceName;     // "rn"
  std::string ResourceAddress;  // "ad" before any "sv"
  std::string ServiceName;      // "sv" (long layout)
  std::string ServiceAddress;   // "ad" once a service name is set

  // Writes the topic. Sets an empty PayloadType to "j1" first (and it stays so). A resource
  // type other than "ad", "app" and "dev" gives an empty topic (after the prefix and "/", if any).
  std::string Serialize();

  bool operator==(const Address&) const = default;
};

// Parses a topic. The one failure is the error "Incorrectly formatted address".
Result<Address> NewAddressFromString(std::string_view text);

}  // namespace zelk::busclient
