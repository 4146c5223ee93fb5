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
Fault checkAddress(std::string_view input);
// Bus payloads: NewMessageFromBytes, then SerializeToJson and reading that again.
Fault checkMessage(std::string_view input);
// Core-service documents: decodeZelkoraMsg, then encoding the message and its records.
Fault checkDocument(std::string_view input);
// The configuration file: decodeConfigs, then encoding and decoding it again.
Fault checkConfig(std::string_view input);
// Both readers under the field tables (simdjson's tape, the text reader alone) give the same
// outcome and the same values: a message, records and free-form values.
Fault checkReaders(std::string_view input);

}  // namespace zelk::fuzz
