#include "cli.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "common/json/any.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace zelk::cli {

namespace {

// The list commands: the bus command, its service and the table's columns (heading, key path).
struct ListCommand {
  const char* name;
  const char* type;
  const char* serv;
  std::vector<std::pair<const char*, std::vector<const char*>>> columns;
};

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

const ListCommand* findList(std::string_view name) {
  for (const auto& c : listCommands())
    if (name == c.name) return &c;
  return nullptr;
}

std::string cellText(const json::Any& v) {
  if (const auto* s = v.as_string()) return *s;
  if (const auto* n = v.as_number()) {
    std::string out;
    json::append_double(out, *n);
    return out;
  }
  if (const auto* b = v.as_bool()) return *b ? "true" : "false";
  if (v.is_null()) return "-";
  json::Writer w;
  json::write_value(w, v);
  return w.take();
}

// Seconds, as a whole or decimal number.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v) || v <= 0 || v > 86400) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(v * 1000)));
}

}  // namespace

std::string Usage() {
  return "Usage: zelktavo-cli [options] COMMAND [ARGS]\n"
         "Commands:\n"
         "  rooms | areas | things | devices | shortcuts   print a list\n"
         "  mode NAME            set the house mode (waits for the mode report)\n"
         "  mode                 wait for the next mode report and print it\n"
         "  shortcut ID          run a shortcut (waits for its report)\n"
         "  health               print the bridge's health report\n"
         "  watch                print events as they arrive, until Ctrl-C\n"
         "  send TYPE SERV [VALUE]   send any command (VALUE as a string) and wait for its answer\n"
         "Options:\n"
         "  -c PATH              the service's configuration file for the broker (default ./config.json)\n"
         "  --broker URI         the broker instead (or ZELKTAVO_BROKER)\n"
         "  --user NAME, --password TEXT   with --broker (or ZELKTAVO_USER, ZELKTAVO_PASSWORD)\n"
         "  --timeout SECONDS    how long to wait for the answer (default 10)\n"
         "  --json               print the value as indented JSON\n"
         "  --raw                print the whole bus message\n"
         "Exit status: 0 answered, 1 no answer in time or broker unreachable, 2 bad command line.\n";
}

std::expected<Options, std::string> Parse(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return std::unexpected("option " + arg + " needs a value");
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") return std::unexpected(std::string());
    if (arg == "--json") {
      o.output = Output::Json;
    } else if (arg == "--raw") {
      o.output = Output::Raw;
    } else if (arg == "-c" || arg == "--config" || arg == "--broker" || arg == "--user" || arg == "--password" ||
               arg == "--timeout") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (arg == "-c" || arg == "--config") {
        o.config = *v;
      } else if (arg == "--broker") {
        o.broker = *v;
        o.brokerGiven = true;
      } else if (arg == "--user") {
        o.user = *v;
      } else if (arg == "--password") {
        o.password = *v;
      } else {
        auto t = parseSeconds(*v);
        if (!t) return std::unexpected("--timeout needs a number of seconds, not \"" + *v + "\"");
        o.timeout = *t;
      }
    } else if (arg.size() > 1 && arg[0] == '-' && positional.empty()) {
      return std::unexpected("unknown option " + arg);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.empty()) return std::unexpected("no command given");
  o.command = positional.front();
  o.args.assign(positional.begin() + 1, positional.end());
  const std::size_t n = o.args.size();
  bool ok = false;
  if (findList(o.command) || o.command == "health" || o.command == "watch") {
    ok = n == 0;
  } else if (o.command == "mode") {
    ok = n <= 1;
  } else if (o.command == "shortcut") {
    ok = n == 1;
  } else if (o.command == "send") {
    ok = n == 2 || n == 3;
  } else {
    return std::unexpected("unknown command " + o.command);
  }
  if (!ok) return std::unexpected("wrong number of arguments for " + o.command);
  return o;
}

Request RequestFor(const Options& o) {
  Request r;
  if (const auto* list = findList(o.command)) {
    r.type = list->type;
    r.serv = list->serv;
  } else if (o.command == "health") {
    r.type = "cmd.health.get_report";
    r.serv = "zelktavo";
  } else if (o.command == "mode") {
    // The bridge does not answer a set command: the core service's change notice, published
    // as a mode report, tells that it took effect.
    r.correlated = false;
    r.answerType = "evt.mode.report";
    r.answerServ = "zelk_mode";
    if (!o.args.empty()) {
      r.type = "cmd.mode.set";
      r.serv = "zelk_mode";
      r.value = o.args[0];
      r.hasValue = true;
      r.answerValue = o.args[0];
    }
  } else if (o.command == "shortcut") {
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

std::string Indent(std::string_view json) {
  std::string out;
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < json.size()) {
        out.push_back(json[++i]);
      } else if (c == '"') {
        inString = false;
      }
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
        while (j < json.size() && (json[j] == ' ' || json[j] == '\n' || json[j] == '\t' || json[j] == '\r')) ++j;
        if (j < json.size() && (json[j] == '}' || json[j] == ']')) {
          out.push_back(c);
          out.push_back(json[j]);
          i = j;
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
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
      case ' ':
      case '\n':
      case '\t':
      case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Table(std::string_view command, std::string_view listJson) {
  const auto* list = findList(command);
  if (!list) return Indent(listJson) + "\n";
  json::Any value;
  json::Reader reader(listJson, json::DecodeOptions{.first_value_only = true});
  json::read_value(reader, value);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> heading;
  for (const auto& [title, path] : list->columns) heading.emplace_back(title);
  rows.push_back(heading);
  if (const auto* items = value.as_list()) {
    for (const auto& item : *items) {
      std::vector<std::string> row;
      for (const auto& [title, path] : list->columns) {
        const json::Any* at = &item;
        for (const char* key : path) {
          static const json::Any none;
          const auto* m = at->as_map();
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
      if (i + 1 < row.size()) line.append(width[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  if (rows.size() == 1) out += value.is_null() ? "(no list: the bridge has no site data yet)\n" : "(empty)\n";
  return out;
}

std::string EventLine(std::string_view type, std::string_view serv, std::string_view valueJson) {
  return std::string(type) + " " + std::string(serv) + " " + std::string(valueJson);
}

}  // namespace zelk::cli
