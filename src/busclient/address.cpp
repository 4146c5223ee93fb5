/*
 * Turns Address fields into a slash-separated bus topic and back. Writing picks its components and
 * their order from the resource type, whereas reading accepts keys in whatever order they come,
 * with "ad" alone depending on what preceded it. Values are not escaped in either direction, so
 * one containing "/" or ":" does not come back as it was written.
 */
#include "busclient/address.hpp"

namespace zelk::busclient {

namespace {

// One component: the MQTT wildcards stand bare, every other value (the empty one too) as key:value.
void prepComp(std::string& out, std::string_view key, std::string_view value) {
  // MQTT treats + and # as wildcards when they fill a topic level alone, so the key is dropped
  // too.
  if (value == "+" || value == "#") {
    out += value;
    return;
  }
  out += key;
  out += ':';
  out += value;
}

}  // namespace

std::string Address::Serialize() {
  if (PayloadType.empty()) PayloadType = "j1";
  std::string topic;
  const bool shortLayout = ResourceType == "ad" || ResourceType == "app";
  if (shortLayout || ResourceType == "dev") {
    topic.reserve(64);
    prepComp(topic, "pt", PayloadType);
    topic += '/';
    prepComp(topic, "mt", MsgType);
    topic += '/';
    prepComp(topic, "rt", ResourceType);
    topic += '/';
    prepComp(topic, "rn", ResourceName);
    topic += '/';
    prepComp(topic, "ad", ResourceAddress);
    if (!shortLayout) {
      topic += '/';
      prepComp(topic, "sv", ServiceName);
      topic += '/';
      prepComp(topic, "ad", ServiceAddress);
    }
  }
  if (GlobalPrefix.empty()) return topic;
  return GlobalPrefix + "/" + topic;
}

Result<Address> NewAddressFromString(std::string_view text) {
  Address a;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view comp = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const std::size_t colon = comp.find(':');
    // A component without a colon is accepted in first place alone: "home/pt:j1" has the prefix
    // "home", while "pt:j1/home" fails.
    if (colon == std::string_view::npos) {
      if (!first) return fail("Incorrectly formatted address");
      a.GlobalPrefix = comp;
    } else {
      if (comp.find(':', colon + 1) != std::string_view::npos) return fail("Incorrectly formatted address");
      const std::string_view key = comp.substr(0, colon);
      const std::string_view value = comp.substr(colon + 1);
      // A repeated key overwrites its earlier value. For "ad" the target follows the service name:
      // in "ad:1/sv:x/ad:2", 1 is the resource address and 2 the service address.
      if (key == "pt") {
        a.PayloadType = value;
      } else if (key == "mt") {
        a.MsgType = value;
      } else if (key == "rt") {
        a.ResourceType = value;
      } else if (key == "rn") {
        a.ResourceName = value;
      } else if (key == "sv") {
        a.ServiceName = value;
      } else if (key == "ad") {
        (a.ServiceName.empty() ? a.ResourceAddress : a.ServiceAddress) = value;
      }
      // Other keys are not part of the address and are ignored.
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
    first = false;
  }
  return a;
}

}  // namespace zelk::busclient
