/*
 * Builds the program's version line in one formatting call, joining its own version with numbers
 * asked of two libraries and others unpacked from header macros.
 */
#include "version/version.hpp"

#include <fmt/format.h>
#include <mosquitto.h>
#include <openssl/crypto.h>
#include <spdlog/version.h>

#include <boost/version.hpp>
#include <simdjson.h>

namespace zelk {

// The view owns nothing, so the macro must expand to something lasting, such as a string literal.
std::string_view projectVersion() { return ZELK_PROJECT_VERSION; }

std::string versionLine(std::string_view program) {
  int major = 0, minor = 0, patch = 0;
  mosquitto_lib_version(&major, &minor, &patch);
  // Packed numbers are split by division and remainder: BOOST_VERSION 107400 gives 1 and 1074 %
  // 1000 = 74; FMT_VERSION 90100 gives 9, 901 % 100 = 1 and 0.
  return fmt::format("{} {} (libmosquitto {}.{}.{}, OpenSSL {}, Boost {}.{}, "
                     "simdjson {}.{}.{}, spdlog {}.{}.{}, fmt {}.{}.{})",
                     program, projectVersion(), major, minor, patch,
                     OpenSSL_version(OPENSSL_VERSION_STRING),
                     BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000,
                     int(simdjson::SIMDJSON_VERSION_MAJOR),
                     int(simdjson::SIMDJSON_VERSION_MINOR),
                     int(simdjson::SIMDJSON_VERSION_REVISION), SPDLOG_VER_MAJOR,
                     SPDLOG_VER_MINOR, SPDLOG_VER_PATCH, FMT_VERSION / 10000,
                     FMT_VERSION / 100 % 100, FMT_VERSION % 100);
}

} // namespace zelk
