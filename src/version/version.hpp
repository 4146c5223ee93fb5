// The one line both programs print for --version and the service logs at start: the program's
// name and version, and the versions of the libraries it runs on.
#pragma once

#include <string>
#include <string_view>

namespace zelk {

// The project's version ("0.1.0").
std::string_view projectVersion();

// "zelktavo 0.1.0 (libmosquitto 2.0.11, OpenSSL 3.0.19, Boost 1.74, simdjson 3.0.1, spdlog 1.10.0,
// fmt 9.1.0)": libmosquitto and OpenSSL as loaded at run time, the header-only ones as built.
std::string versionLine(std::string_view program);

}  // namespace zelk
