/*
 * Turns command-line arguments into a checked Options, then into the Request to send, and turns
 * JSON answers and events into terminal text. Control runs from parse, which refuses bad
 * arguments, to requestFor, which indexes those arguments without testing them again, so parse has
 * to come first. The table of list commands drives argument checking, the request and the printed
 * columns alike. Bus text is copied to the output through one escaping routine, whichever layout
 * is chosen. WatchBuffer holds the sole state that changes between calls; the rest works from its
 * arguments, the environment of files and constant data.
 */
#include "cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/host_port.hpp"
#include "common/json/any.hpp"
#include "common/json/reader.hpp"
#include "common/json/utf8.hpp"
#include "common/json/writer.hpp"
#include "model/topics.hpp"

#ifndef ZELK_SYSTEM_CONFIG
// A build may define another path. defaultConfigPaths then still tries this one, after the build's
// own.
#define ZELK_SYSTEM_CONFIG "/etc/zelktavo/config.json"
#endif

namespace zelk::cli {

namespace {

// The list commands: the bus command, its service and the table's columns (heading, key path).
struct ListCommand {
  const char* name;
  const char* type;
  const char* serv;
  std::vector<std::pair<const char*, std::vector<const char*>>> columns;
};

// Adding an entry here is enough for a new list command to be accepted, sent and printed, but
// usage names the commands in its own text. A key path with two names goes one object deeper:
// {"client", "name"} reads item.client.name.
const std::vector<ListCommand>& listCommands() {
  static const std::vector<ListCommand> list{
      {"areas", "cmd.area.get_list", "zelk_db", {{"ID", {"id"}}, {"NAME", {"name"}}, {"TYPE", {"type"}}}},
      {"rooms", "cmd.room.get_list", "zelk_db",
       {{"ID", {"id"}}, {"NAME", {"client", "name"}}, {"AREA", {"area"}}, {"TYPE", {"type"}}}},
      {"things", "cmd.thing.get_list", "zelk_db", {{"ID", {"id"}}, {"NAME", {"name"}}, {"ROOM", {"room"}}}},
      {"devices", "cmd.device.get_list", "zelk_db",
       {{"ID", {"id"}}, {"NAME", {"client", "name"}}, {"ROOM", {"room"}}, {"TYPE", {"functionality"}}}},
      {"shortcuts", "cmd.shortcut.get_list", "zelk_shortcut", {{"ID", {"id"}}, {"NAME", {"name"}}}},
  };
  return list;
}

// The pointer leads into the static list, so it stays valid for the whole run. Null means the
// command is not a list command, and callers use that to choose their branch.
const ListCommand* findList(std::string_view name) {
  for (const auto& c : listCommands())
    if (name == c.name) return &c;
  return nullptr;
}

// Gives a table cell that holds no line break: strings are escaped, and objects or arrays are
// written as JSON and flattened by oneLine. Null prints as "-", which is also what table passes
// for a key that is missing.
std::string cellText(const json::Any& v) {
  if (const auto* s = v.asString()) return printable(*s);
  if (const auto* n = v.asNumber()) {
    std::string out;
    json::appendDouble(out, *n);
    return out;
  }
  if (const auto* b = v.asBool()) return *b ? "true" : "false";
  if (v.isNull()) return "-";
  json::Writer w;
  json::writeValue(w, v);
  return oneLine(w.take());
}

// Seconds, as a whole or decimal number.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be used up, so "10s" is refused. from_chars also reads "inf" and "nan",
  // hence the isfinite test. The upper bound of one day keeps the conversion to milliseconds far
  // from overflow.
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v) || v <= 0 || v > 86400) return std::nullopt;
  // Rounding up keeps a tiny positive value from becoming a zero timeout: 0.0001 s is 0.1 ms and
  // gives 1 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(v * 1000)));
}

// A command-line value quoted for an error line.
std::string quoted(std::string_view text) { return "\"" + printable(text) + "\""; }

// Empty text fails, so callers need no separate test for it. The ranges are spelled out so that
// the result does not depend on the locale and bytes above ASCII are refused.
bool allOf(std::string_view text, std::string_view extra) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
  });
}

// A length of 0 from utf8Len marks a bad sequence; it has to end the loop, since i would not move.
// Empty text passes, so send accepts an empty VALUE.
bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = json::utf8Len(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The command's own arguments, checked as the bridge would take them; the error says what is wanted.
std::optional<std::string> checkArguments(const std::string& command, const std::vector<std::string>& args) {
  const std::size_t n = args.size();
  // Asking findList keeps this check in step with the list table.
  if (findList(command) || command == "health" || command == "watch") {
    if (n != 0) return command + " takes no arguments, not " + quoted(args[0]);
    return std::nullopt;
  }
  if (command == "mode") {
    if (n > 1) return "mode takes one mode name at most";
    // The core service's house modes are plain words; anything else it would not take.
    if (n == 1 && (!allOf(args[0], "_-") || args[0].size() > 64)) {
      return "mode needs a mode name of letters, digits, - and _ (such as home, away, sleep, vacation), not " +
             quoted(args[0]);
    }
    return std::nullopt;
  }
  if (command == "shortcut") {
    if (n != 1) return "shortcut needs one shortcut number (see zelktavo-cli shortcuts)";
    // The core service numbers its shortcuts with 32-bit integers.
    const std::string& id = args[0];
    // Wider than the 32-bit limit, so that 2147483648 is read in full and then refused by the
    // comparison; a number too long even for this type is refused through ec. The digits-only test
    // is needed as well, because from_chars would take a minus sign.
    long long v = -1;
    const auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || ec != std::errc() ||
        ptr != id.data() + id.size() || v > 2147483647) {
      return "shortcut needs a shortcut number (see zelktavo-cli shortcuts), not " + quoted(id);
    }
    return std::nullopt;
  }
  if (command == "send") {
    if (n < 2 || n > 3) return "send needs TYPE SERV and at most one VALUE";
    // A type is dotted words (cmd.room.get_list); a service one word (zelk_db).
    const std::string& type = args[0];
    // At least one dot is needed, with something on both sides of each: "cmd.room.get_list"
    // passes, while "cmd", ".cmd", "cmd." and "cmd..room" do not.
    bool typeOk = type.size() <= 128 && type.find('.') != std::string::npos && !type.starts_with('.') &&
                  !type.ends_with('.') && type.find("..") == std::string::npos && allOf(type, "._-");
    if (!typeOk) return "send needs a message type such as cmd.room.get_list, not " + quoted(type);
    if (args[1].size() > 128 || !allOf(args[1], "._-")) {
      return "send needs a service name such as zelk_db, not " + quoted(args[1]);
    }
    if (n == 3 && !validUtf8(args[2])) return "send needs its VALUE in UTF-8, not " + quoted(args[2]);
    return std::nullopt;
  }
  // Reached when no branch above knew the command, so a new command needs a branch here before
  // parse will let it through.
  return "unknown command " + quoted(command);
}

}  // namespace

std::string usage() {
  std::string files;
  // Built from the same list that is searched, so the help shows the real paths in the real order.
  for (const auto& path : defaultConfigPaths()) files += (files.empty() ? "" : ", ") + path;
  return "Usage: zelktavo-cli [options] COMMAND [ARGS]\n"
         "Commands:\n"
         "  rooms | areas | things | devices | shortcuts   print a list\n"
         "  mode NAME            set the house mode (waits for the mode report)\n"
         "  mode                 wait for the next mode report and print it\n"
         "  shortcut ID          run a shortcut by its number (waits for its report)\n"
         "  health               print the bridge's health report\n"
         "  watch                print events as they arrive, until Ctrl-C\n"
         "  send TYPE SERV [VALUE]   send any command (VALUE as a string) and wait for its answer\n"
         "Options:\n"
         "  -c PATH              the service's configuration file, for the broker\n"
         "  --broker URI         the broker instead (tcp://HOST:PORT, ssl://HOST:PORT)\n"
         "  -h HOST, -p PORT     the broker as tcp://HOST:PORT instead (default localhost, 1883)\n"
         "  -u NAME, --user NAME           the broker's user name\n"
         "  -P TEXT, --password TEXT       its password\n"
         "  --timeout SECONDS    bound on the whole run: connecting, sending and waiting for the\n"
         "                       answer (default 10; watch: until it watches)\n"
         "  --json               print the value as indented JSON\n"
         "  --raw                print the whole bus message\n"
         "  --help               this text (also -h with nothing after it)\n"
         "  --version            the version line\n"
         "Without -c, --broker, -h or -p the broker is ZELKTAVO_BROKER (with ZELKTAVO_USER and\n"
         "ZELKTAVO_PASSWORD), else the one in the first of these files that exists:\n"
         "  " + files + "\n"
         "Exit status: 0 answered, 1 no answer in time or broker unreachable, 2 bad command line or\n"
         "configuration, 130 Ctrl-C (watch: 0).\n";
}

// One pass collects options and positional words, and the checks that involve several options
// follow once everything has been read. Options are recognised after the command too, and when one
// is repeated the last value holds.
std::expected<Options, std::string> parse(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> positional;
  std::optional<std::string> host, port;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      // The split is at the first '=', so --password=a=b gives "a=b". Short options are not split:
      // -p=1883 stays whole and matches no option.
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    // Taking the following argument moves i past it, so this is called once per option, and only
    // for options that need a value. An inline value may be empty, as in --user=, which is why the
    // branches below test for that where it matters.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return std::unexpected("option " + arg + " needs a value");
      return args[++i];
    };
    // -h is the host as in the mosquitto tools; with nothing (or another option) after it, help.
    if (arg == "-h" && (i + 1 >= args.size() || args[i + 1].starts_with("-"))) return std::unexpected(std::string());
    // Ends parsing at once, even after a command. A bad option before it is still reported first,
    // and one after it is not looked at.
    if (arg == "--help") return std::unexpected(std::string());
    if (arg == "--version") {
      o.version = true;
    } else if (arg == "--json") {
      o.output = Output::Json;
    } else if (arg == "--raw") {
      o.output = Output::Raw;
    } else if (arg == "-c" || arg == "--config" || arg == "--broker" || arg == "--user" || arg == "-u" ||
               arg == "--password" || arg == "-P" || arg == "--timeout" || arg == "-h" || arg == "--host" ||
               arg == "-p" || arg == "--port") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (arg == "-c" || arg == "--config") {
        if (v->empty()) return std::unexpected("option " + arg + " needs a path");
        o.config = *v;
      } else if (arg == "--broker") {
        if (v->empty()) return std::unexpected("option --broker needs a URI such as tcp://localhost:1883");
        o.broker = *v;
        o.brokerGiven = true;
      } else if (arg == "--user" || arg == "-u") {
        o.user = *v;
      } else if (arg == "--password" || arg == "-P") {
        o.password = *v;
      } else if (arg == "-h" || arg == "--host") {
        // These characters would change the meaning of the URI the host is put into below. A colon
        // is allowed because IPv6 addresses contain it.
        if (v->empty() || v->find_first_of(" \t\r\n/[]@") != std::string::npos) {
          return std::unexpected("option " + arg + " needs a host name or address, not " + quoted(*v));
        }
        host = *v;
      } else if (arg == "-p" || arg == "--port") {
        // Only checked here; the text itself is kept, since it goes into the URI as text.
        if (!parsePort(*v)) {
          return std::unexpected("option " + arg + " needs a port number from 1 to 65535, not " + quoted(*v));
        }
        port = *v;
      } else {
        auto t = parseSeconds(*v);
        if (!t) return std::unexpected("--timeout needs a number of seconds, not " + quoted(*v));
        o.timeout = *t;
      }
    } else if (arg.size() > 1 && arg[0] == '-' && positional.empty()) {
      // Only before the command is an unknown dash word an error. After it the word is an
      // argument, so "send TYPE SERV -5" sends "-5". A lone "-" is positional anywhere.
      return std::unexpected("unknown option " + quoted(arg));
    } else {
      // The untouched argument is stored, not arg, which may have been cut at '=': a VALUE of
      // "--a=b" has to arrive whole.
      positional.push_back(args[i]);
    }
  }
  if (host || port) {
    // Has to be tested before brokerGiven is set below, as from then on the flag no longer tells
    // --broker from -h and -p.
    if (o.brokerGiven) return std::unexpected("give the broker as --broker URI or as -h HOST and -p PORT, not both");
    const std::string h = host.value_or("localhost");
    o.broker = "tcp://" + (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + port.value_or("1883");
    o.brokerGiven = true;
  }
  // Comes after the host and port have been folded into brokerGiven, so this one test covers all
  // three ways of naming a broker.
  if (o.brokerGiven && !o.config.empty()) {
    return std::unexpected("give the broker either with -c PATH or on the command line (--broker, -h, -p), not both");
  }
  // Returns before a command is asked for, so command and args stay empty and the caller has to
  // look at version first. Conflicting broker options have already been refused.
  if (o.version) return o;
  if (positional.empty()) return std::unexpected("no command given");
  o.command = positional.front();
  o.args.assign(positional.begin() + 1, positional.end());
  if (auto bad = checkArguments(o.command, o.args)) return std::unexpected(*bad);
  return o;
}

// Order matters, because firstPresent stops at the first hit. The comparison avoids listing the
// same path twice when the build keeps the default.
std::vector<std::string> defaultConfigPaths() {
  std::vector<std::string> paths{"./config.json", ZELK_SYSTEM_CONFIG};
  if (paths.back() != "/etc/zelktavo/config.json") paths.emplace_back("/etc/zelktavo/config.json");
  return paths;
}

std::string firstPresent(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // present. ENOTDIR means a parent in the path is not a directory, so the file cannot exist,
    // just as with ENOENT. errno is read only after lstat has failed.
    struct stat st {};
    // Anything but "no such file" means it is there: a file that cannot be read is said so.
    if (::lstat(p.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return p;
  }
  return {};
}

// Each kind of loader error gets its own wording. The path and the decoder's text are escaped
// first, as both may hold control characters.
std::expected<model::Configs, std::string> loadConfig(const std::string& path, std::size_t maxBytes) {
  auto configs = model::loadConfigs(path, maxBytes);
  if (configs) return std::move(*configs);
  using Kind = model::ConfigFileError::Kind;
  const auto& e = configs.error();
  const std::string shown = printable(path);
  switch (e.kind) {
    case Kind::Open:
    case Kind::Stat:
    case Kind::Directory:
    case Kind::Read: {
      std::string why = std::strerror(e.sysError);
      if (e.sysError == EACCES || e.sysError == EPERM) why += ": run as root or as a member of group zelktavo";
      return std::unexpected("cannot read " + shown + ": " + why);
    }
    case Kind::NotRegular:
      return std::unexpected("cannot read " + shown + ": not a regular file");
    case Kind::TooLarge:
      return std::unexpected("cannot read " + shown + ": " + std::to_string(e.size) + " bytes, more than the limit of " +
                             std::to_string(e.limit) + " bytes");
    case Kind::ByteOrderMark:
      return std::unexpected(shown + ": the file begins with a UTF-8 byte order mark; save it without one");
    // Leaves the switch for the shared return below. With no default label, a compiler can warn
    // when a new kind is not handled here.
    case Kind::Decode:
      break;
  }
  return std::unexpected(shown + ": " + printable(e.text));
}

// Expects options that parse accepted: the mode, shortcut and send branches index args on the
// strength of its checks. Whatever a branch does not set keeps its default, so list commands,
// health and send wait for a correlated answer.
Request requestFor(const Options& o) {
  Request r;
  if (const auto* list = findList(o.command)) {
    r.type = list->type;
    r.serv = list->serv;
  } else if (o.command == "health") {
    r.type = "cmd.health.get_report";
    r.serv = model::kBridgeService;
  } else if (o.command == "mode") {
    // The bridge does not answer a set command: the core service's change notice, published
    // as a mode report, tells that it took effect.
    r.correlated = false;
    r.answerType = "evt.mode.report";
    r.answerServ = "zelk_mode";
    // Without a name, type and answerValue stay empty: there is no command to send and no
    // particular mode to wait for. With "home", the set command carries "home" and the awaited
    // report has to name the same mode.
    if (!o.args.empty()) {
      r.type = "cmd.mode.set";
      r.serv = "zelk_mode";
      r.value = o.args[0];
      r.hasValue = true;
      r.answerValue = o.args[0];
    }
  } else if (o.command == "shortcut") {
    // The message type is the same as for setting the mode; the service name is what makes it a
    // shortcut. The awaited report has to carry the same number, as text.
    r.type = "cmd.mode.set";
    r.serv = "zelk_shortcut";
    r.value = o.args[0];
    r.hasValue = true;
    r.correlated = false;
    r.answerType = "evt.mode.report";
    r.answerServ = "zelk_shortcut";
    r.answerValue = o.args[0];
  } else if (o.command == "send") {
    r.type = o.args[0];
    r.serv = o.args[1];
    if (o.args.size() == 3) {
      r.value = o.args[2];
      r.hasValue = true;
    }
  }
  return r;
}

namespace {

// Appends the character at text[i] (one UTF-8 sequence, or one byte that is none), escaped when
// a terminal would act on it, and moves i past it.
void appendPrintable(std::string& out, std::string_view text, std::size_t& i) {
  char esc[8];
  const std::size_t n = json::utf8Len(text, i);
  const auto c0 = static_cast<unsigned char>(text[i]);
  // Only one byte is consumed, so reading picks up again at the very next byte and a valid
  // character after a stray byte is kept.
  if (n == 0) {
    std::snprintf(esc, sizeof esc, "\\x%02x", c0);
    out += esc;
    i += 1;
    return;
  }
  unsigned code = c0;
  if (n == 2) code = ((c0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
  if ((n == 1 && (code < 0x20 || code == 0x7F)) || (n == 2 && code >= 0x80 && code <= 0x9F)) {
    std::snprintf(esc, sizeof esc, "\\u%04x", code);
    out += esc;
  } else {
    out.append(text.substr(i, n));
  }
  i += n;
}

// Exactly the four characters JSON allows between values. Other control characters, such as a
// vertical tab, are not skipped and so end up escaped.
bool jsonSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // appendPrintable moves i by at least one byte on each call, which is what ends the loop.
  for (std::size_t i = 0; i < text.size();) appendPrintable(out, text, i);
  return out;
}

// Works on the characters without parsing, so numbers keep their spelling and malformed text still
// comes out. Only quotes switch between string and structure, so brackets and commas inside a
// string do not affect the layout.
std::string indent(std::string_view json) {
  std::string out;
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out.push_back('\n');
    // Depth can go below zero when the text has too many closing brackets; it is clamped before
    // the cast, which would otherwise give a huge count.
    out.append(static_cast<std::size_t>(std::max(depth, 0)) * 2, ' ');
  };
  for (std::size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (inString) {
      if (c == '\\' && i + 1 < json.size()) {
        out.push_back(c);
        ++i;
        appendPrintable(out, json, i);
        continue;
      }
      if (c == '"') inString = false;
      appendPrintable(out, json, i);
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        // An empty object or array stays on one line.
        std::size_t j = i + 1;
        while (j < json.size() && jsonSpace(json[j])) ++j;
        if (j < json.size() && (json[j] == '}' || json[j] == ']')) {
          out.push_back(c);
          out.push_back(json[j]);
          // Moves past the closing bracket too, so "[ ]" prints as "[]" and depth is never raised
          // for it.
          i = j + 1;
          continue;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        // Lowered before the new line is started, so the closing bracket lines up with the line
        // that opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        // White space from the input is dropped, as the layout is made anew. Other characters go
        // through appendPrintable, which moves i itself; the continue avoids a second step.
        if (jsonSpace(c)) break;
        appendPrintable(out, json, i);
        continue;
    }
    ++i;
  }
  return out;
}

std::string oneLine(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (std::size_t i = 0; i < json.size();) {
    const char c = json[i];
    // After the backslash is copied, control falls through to the last line of the loop, which
    // copies the escaped character without testing it as a quote.
    if (inString && c == '\\' && i + 1 < json.size()) {
      out.push_back(c);
      ++i;
    } else if (c == '"') {
      inString = !inString;
    } else if (!inString && jsonSpace(c)) {
      out.push_back(' ');
      ++i;
      continue;
    }
    appendPrintable(out, json, i);
  }
  return out;
}

// The heading is stored as the first row, so it takes part in the column widths and is printed by
// the same loop. A command without columns falls back to indented JSON.
std::string table(std::string_view command, std::string_view listJson) {
  const auto* list = findList(command);
  if (!list) return indent(listJson) + "\n";
  json::Any value;
  json::Reader reader(listJson, json::DecodeOptions{.firstValueOnly = true});
  json::readValue(reader, value);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> heading;
  for (const auto& [title, path] : list->columns) heading.emplace_back(title);
  rows.push_back(heading);
  if (const auto* items = value.asList()) {
    for (const auto& item : *items) {
      std::vector<std::string> row;
      for (const auto& [title, path] : list->columns) {
        // Follows the key path one object at a time. A missing key, or a value that is not an
        // object, leads to the shared null, and further keys stay there: a room without "client"
        // shows "-" as its name. That null is static because the pointer outlives the loop body.
        const json::Any* at = &item;
        for (const char* key : path) {
          static const json::Any none;
          const auto* m = at->asMap();
          const auto it = m ? m->find(key) : json::Any::Map::const_iterator{};
          at = (m && it != m->end()) ? &it->second : &none;
        }
        row.push_back(cellText(*at));
      }
      rows.push_back(std::move(row));
    }
  }
  std::vector<std::size_t> width(heading.size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the widest cell plus two spaces: "ID" in a column of width 4 is followed by four.
      // The last column is not padded, so lines have no trailing spaces from it.
      if (i + 1 < row.size()) line.append(width[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  // One row means there is just the heading. A null value is told apart from a list with no items,
  // since the two mean different things to the user.
  if (rows.size() == 1) out += value.isNull() ? "(no list: the bridge has no site data yet)\n" : "(empty)\n";
  return out;
}

// Line breaks in any of the three parts are escaped or turned into spaces, so one event is one
// line. No line end is added here.
std::string eventLine(std::string_view type, std::string_view serv, std::string_view valueJson) {
  return printable(type) + " " + printable(serv) + " " + oneLine(valueJson);
}

// Lines are dropped from the front, so the gap lies just before the line that take returns next.
// With room for two lines, pushing a, b and c drops a; take then gives b with a count of 1, and c
// with 0. There is no lock inside, so threads sharing a buffer have to provide their own.
void WatchBuffer::push(std::string line) {
  // The size is added before the line is moved away. bytes_ has to equal the summed sizes of the
  // lines held, or the byte limit drifts.
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  // The newest line stays, however large: it is what the reader will see next after the gap.
  while (lines_.size() > 1 && (lines_.size() > limits_.lines || bytes_ > limits_.bytes)) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
    ++dropped_;
    ++droppedTotal_;
  }
}

std::optional<WatchBuffer::Taken> WatchBuffer::take() {
  if (lines_.empty()) return std::nullopt;
  // Resets the pending count as it is handed out, so each gap is reported once; droppedTotal_
  // keeps the overall number.
  Taken t{std::exchange(dropped_, 0), std::move(lines_.front())};
  lines_.pop_front();
  // Measured on the taken line, because the one in the queue has been moved from and removed.
  bytes_ -= t.line.size();
  return t;
}

// Ends with a line break, unlike eventLine, so it can be written as it is.
std::string droppedLine(std::uint64_t count) {
  return "zelktavo-cli: " + std::to_string(count) + (count == 1 ? " event" : " events") +
         " dropped here: the output was not read as fast as they came\n";
}

}  // namespace zelk::cli
