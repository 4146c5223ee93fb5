/*
 * Takes the process from its arguments to a running service or an exit status. runService parses
 * the command line, loads the configuration file and checks it, then prints the result for --check
 * or hands the configuration to Start. Each stage that fails prints its reason and ends with
 * status 2, so Start sees only a configuration without errors.
 */
#include "service/service.hpp"

#include <cstdio>
#include <optional>

#include "common/log/log.hpp"
#include "service/config_check.hpp"
#include "service/settings_env.hpp"
#include "service/start.hpp"
#include "version/version.hpp"

namespace zelk::service {

namespace {
// Writes by length, since a string_view need not end in a NUL. The flush keeps standard output and
// standard error in order when both go to the same place.
void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
}  // namespace

std::string usageText() {
  return "Usage: zelktavo [-c path] [--check] [--version]\n"
         "  -c path\tConfig file (default " +
         std::string(kDefaultConfigPath) +
         ")\n"
         "  --check\tCheck the configuration, print what it sets, and exit (0: usable, 2: not)\n"
         "  --version\tPrint the version and exit\n";
}

std::expected<CommandLine, UsageError> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be an option and ends the parsing too.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is no option
    if (arg == "--") break;
    std::string_view name(arg);
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    // Refuses what is left of texts such as "---c" or "-=x" once the dashes are gone.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(UsageError{"bad option syntax: " + arg});
    }
    std::optional<std::string> given;
    // Splits at the first '=', so -c=a=b gives the path a=b. With "-c=" the value is present but
    // empty, which later selects the default path; with "-c" it is absent and the next argument is
    // taken.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      given = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return std::unexpected(UsageError{});
    if (name == "check" || name == "version") {
      if (given) return std::unexpected(UsageError{"option takes no value: --" + std::string(name)});
      (name == "check" ? line.check : line.version) = true;
      continue;
    }
    if (name != "c") return std::unexpected(UsageError{"unknown option: -" + std::string(name)});
    if (!given) {
      if (i + 1 >= args.size()) return std::unexpected(UsageError{"option needs a value: -c"});
      // The next argument is taken whatever it looks like, so "-c --check" reads --check as the
      // path. The increment keeps it from being parsed again as an option.
      given = args[++i];
    }
    // A repeated option overwrites the earlier path, so the last one counts.
    line.configPath = *given;
  }
  return line;
}

void SetupLog(const std::string& file, const std::string& level, const std::string& format, std::uint64_t maxFileSize) {
  // This exact match and the debug fallback below are what checkLog describes to the user, so they
  // have to change together.
  const log::Format f = format == "json" ? log::Format::Json : log::Format::Text;
  log::Options options;
  options.maxFileSize = maxFileSize;
  log::configure(log::service(), file, log::parseLevel(level).value_or(log::Level::Debug), f, options);
}

namespace {

// --check: what the configuration sets on standard output, its warnings and errors on standard
// error, then the verdict.
int printCheck(const std::string& path, const ConfigCheck& check) {
  print(stdout, "configuration file: " + path + "\n");
  for (const auto& line : check.found) print(stdout, line + "\n");
  for (const auto& w : check.warnings) print(stderr, warningLine(w) + "\n");
  for (const auto& e : check.errors) print(stderr, errorLine(e) + "\n");
  // Warnings do not affect the verdict: a configuration with warnings alone still gives 0.
  if (check.ok()) {
    print(stdout, "configuration usable\n");
    return 0;
  }
  print(stderr, "configuration unusable: " + std::to_string(check.errors.size()) +
                    (check.errors.size() == 1 ? " error\n" : " errors\n"));
  return 2;
}

}  // namespace

int runService(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const auto option = parseCommandLine(args);
  if (!option) {
    // A request for help has no message, so it gets the usage text alone, also on standard error
    // and with status 2.
    print(stderr, option.error().message.empty() ? usageText() : option.error().message + "\n" + usageText());
    return 2;
  }
  // Answered before any file is read, so it works without a configuration and wins over --check.
  if (option->version) {
    print(stdout, versionLine("zelktavo") + "\n");
    return 0;
  }
  std::string path = option->configPath;
  if (path.empty()) {
    path = kDefaultConfigPath;
  } else if (!option->check) {
    // Left out for --check, where printCheck names the file itself.
    print(stdout, "Loading configs from file  " + path + "\n");
  }
  std::string text;
  // The raw text is kept beside the decoded record because unknown keys can only be found in the
  // text.
  const auto configs = loadConfigs(path, model::kMaxConfigBytes, &text);
  if (!configs) {
    print(stdout, configs.error().text + (option->check ? "\n" : ""));
    print(stderr, "Can't load config file.\n");
    return 2;
  }
  // A configuration that cannot work ends the service now, before the log is set up (a log
  // file that is a FIFO would hold the first line for ever), rather than as failed connections
  // attempt after attempt.
  ConfigCheckOptions checkOptions;
  // Used only for the size named in the log description; it does not change the verdict.
  checkOptions.maxLogFileBytes = logFileLimitFromEnvironment().maxFileSize;
  const ConfigCheck check = checkConfigs(*configs, text, checkOptions);
  if (option->check) return printCheck(path, check);
  if (!check.ok()) {
    for (const auto& w : check.warnings) print(stderr, warningLine(w) + "\n");
    for (const auto& e : check.errors) print(stderr, errorLine(e) + "\n");
    return 2;
  }
  // With no log set up yet, the warnings travel to Start as finished lines.
  std::vector<std::string> warnings;
  for (const auto& w : check.warnings) warnings.push_back(warningLine(w));
  Start(*configs, warnings);
  return 0;
}

}  // namespace zelk::service
