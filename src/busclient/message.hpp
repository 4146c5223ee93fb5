// TavoMessage: one bus message (a JSON object on the wire), with the reader used for every
// received payload, the writer used for every published one, and the constructors the service
// builds its own messages with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace zelk::busclient {

// JSON text that is already written (records and lists sent with value type "object"); it is
// inserted into the message as it is, so a large answer is encoded only once. The text is
// shared, not copied: a list written once can go out in any number of messages. Empty text is
// written as null.
class RawJson {
 public:
  RawJson() = default;
  RawJson(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  RawJson(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  std::string_view text() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  bool operator==(const RawJson& other) const { return text() == other.text(); }

 private:
  std::shared_ptr<const std::string> text_;
};

// The in-memory value of a message; which alternative is used follows the value type
// ("string", "int", "float", "bool", the four arrays, the four maps, "object").
using MessageValue = std::variant<std::monostate,  // no value: written as null
                                  std::string, std::int64_t, double, bool,
                                  std::vector<std::string>, std::vector<std::int64_t>, std::vector<double>,
                                  std::vector<bool>,
                                  std::map<std::string, std::string>, std::map<std::string, std::int64_t>,
                                  std::map<std::string, double>, std::map<std::string, bool>,
                                  RawJson>;

// Absent tags/properties are written as null, present-but-empty ones as [] / {}.
using Tags = std::optional<std::vector<std::string>>;
using Props = std::optional<std::map<std::string, std::string>>;

struct TavoMessage {
  std::string Type;             // "type"
  std::string Service;          // "serv"
  std::string ValueType;        // "val_t"
  MessageValue Value;           // "val"
  std::string ValueObj;         // raw JSON of a received "object" value; never written
  busclient::Tags Tags;         // "tags"
  Props Properties;             // "props"
  std::string Version;          // "ver"
  std::string CorrelationID;    // "corid"
  Timestamp CreationTime;       // "ctime"
  std::string UID;              // "uid"

  // One compact JSON object with the ten keys type, serv, valT, val, tags, props, ver, corid,
  // ctime, uid in that order. Fails only when the value has no JSON form (a non-finite float).
  Result<std::string> SerializeToJson() const;

  // The value when it holds text, else an error.
  Result<std::string> GetStringValue() const;

  bool operator==(const TavoMessage&) const = default;
};

// A new message: Version "1", CreationTime now (local time), a fresh v4 UID, and CorrelationID
// the request's UID when a request is given (else empty).
TavoMessage NewMessage(std::string type, std::string service, std::string valueType, MessageValue value,
                       Props props, busclient::Tags tags, const TavoMessage* request);
TavoMessage NewStringMessage(std::string type, std::string service, std::string value, Props props,
                             busclient::Tags tags, const TavoMessage* request);
TavoMessage NewFloatMessage(std::string type, std::string service, double value, Props props,
                            busclient::Tags tags, const TavoMessage* request);

// Reads a received payload. The message is returned in every case, filled as far as it could
// be; the error (the last counted failure) says the payload was not a proper bus message.
std::pair<TavoMessage, std::optional<Error>> NewMessageFromBytes(std::string_view payload);

}  // namespace zelk::busclient
