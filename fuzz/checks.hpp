// Property checks over one input, shared by the fuzz targets and the corpus replay test. Each
// feeds the input to one parser of outside input, writes what it read back out, and reads that
// again; it returns a description of the first broken property, or nothing when all hold.
// Crashes and sanitizer reports are caught by the build the check runs in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::fuzz {

using Fault = std::optional<std::string>;

// Bus topics: NewAddressFromString, then Serialize.
Fault CheckAddress(std::string_view input);
// Bus payloads: NewMessageFromBytes, then SerializeToJson and reading that again.
Fault CheckMessage(std::string_view input);
// Core-service documents: DecodeZelkoraMsg, then encoding the message and its records.
Fault CheckDocument(std::string_view input);
// The configuration file: DecodeConfigs, then encoding and decoding it again.
Fault CheckConfig(std::string_view input);
// Both readers under the field tables (simdjson's tape, the text reader alone) give the same
// outcome and the same values: a message, records and free-form values.
Fault CheckReaders(std::string_view input);

}  // namespace zelk::fuzz
