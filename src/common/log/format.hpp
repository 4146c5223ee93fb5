// The texts of one log line in each format. Pure functions, so every byte can be checked
// with a fixed clock; the logger's sinks call them under their lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/log/log.hpp"

namespace zelk::log::line {

// ESC[<colour>mINFO ESC[0m[YYYY-MM-DDThh:mm:ss(.fff)] message-padded-to-44 + " \n"; without
// `colour`, the same line without its two escape sequences.
void appendText(std::string& out, Level l, const Timestamp& t, std::string_view message, bool colour = true);
// {"level":"info","msg":"...","time":"YYYY-MM-DD hh:mm:ss(.fff)"} + "\n"
void appendJson(std::string& out, Level l, const Timestamp& t, std::string_view message);
// Unconfigured logger on a terminal: ESC[<colour>mINFO ESC[0m[0012] message-padded-to-44 + " \n"
void appendDefaultTerminal(std::string& out, Level l, std::int64_t secondsSinceStart, std::string_view message);
// Unconfigured logger elsewhere: time="<RFC 3339>" level=info msg="..." + "\n"
void appendDefaultLogfmt(std::string& out, Level l, const Timestamp& t, std::string_view message);

// The sd-daemon priority prefix that makes the journal file a line under its level: <3> error,
// <4> warning, <6> info, <7> debug; panic and fatal <2> (critical), trace <7>.
void appendPriority(std::string& out, Level l);

// Local time as YYYY-MM-DD<sep>hh:mm:ss, then a point and the milliseconds without trailing
// zeros unless they are all zero.
void appendLocalTime(std::string& out, const Timestamp& t, char dateTimeSeparator);
// A key=value value: bare when made only of ASCII letters, digits and - . / @ ^ _ +,
// otherwise double-quoted with backslash escapes.
void appendLogfmtValue(std::string& out, std::string_view value);

}  // namespace zelk::log::line
