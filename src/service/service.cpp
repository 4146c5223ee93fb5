#include "service/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/log/log.hpp"
#include "service/config_check.hpp"
#include "service/settings_env.hpp"
#include "service/start.hpp"
#include "version/version.hpp"

namespace zelk::service {

namespace {
void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string sys_error(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}
}  // namespace

std::string UsageText() {
  return "Usage: zelktavo [-c path] [--check] [--version]\n"
         "  -c path\tConfig file (default " +
         std::string(kDefaultConfigPath) +
         ")\n"
         "  --check\tCheck the configuration, print what it sets, and exit (0: usable, 2: not)\n"
         "  --version\tPrint the version and exit\n";
}

std::expected<CommandLine, UsageError> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is no option
    if (arg == "--") break;
    std::string_view name(arg);
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(UsageError{"bad option syntax: " + arg});
    }
    std::optional<std::string> given;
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
      given = args[++i];
    }
    line.configPath = *given;
  }
  return line;
}

Result<std::string> ReadConfigFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below like any other
  // file that is not a regular one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(sys_error("open", path, errno));
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(sys_error("stat", path, err));
  }
  // A device or a pipe (-c /dev/zero) would be read without end.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(sys_error("read", path, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("config file " + path + ": not a regular file");
  }
  const auto tooLarge = [&](std::uintmax_t size) {
    return fail("config file " + path + ": " + std::to_string(size) + " bytes, more than the limit of " +
                std::to_string(maxBytes) + " bytes");
  };
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return tooLarge(static_cast<std::uintmax_t>(st.st_size));
  }
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    if (text.size() > maxBytes) {  // the file grew while it was read
      ::close(fd);
      return tooLarge(text.size());
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(sys_error("read", path, err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.starts_with("\xef\xbb\xbf")) {
    // Editors add it silently and the decoder would show only an unprintable byte.
    return fail("json: syntax error at offset 0: the file begins with a UTF-8 byte order mark; save it without one");
  }
  return text;
}

Result<model::Configs> LoadConfigs(const std::string& path, std::size_t maxBytes) {
  auto text = ReadConfigFile(path, maxBytes);
  if (!text) return std::unexpected(text.error());
  return model::DecodeConfigs(*text);
}

void SetupLog(const std::string& file, const std::string& level, const std::string& format, std::uint64_t maxFileSize) {
  const log::Format f = format == "json" ? log::Format::Json : log::Format::Text;
  log::Options options;
  options.max_file_size = maxFileSize;
  log::configure(log::service(), file, log::parse_level(level).value_or(log::Level::Debug), f, options);
}

namespace {

// --check: what the configuration sets on standard output, its warnings and errors on standard
// error, then the verdict.
int printCheck(const std::string& path, const ConfigCheck& check) {
  print(stdout, "configuration file: " + path + "\n");
  for (const auto& line : check.found) print(stdout, line + "\n");
  for (const auto& w : check.warnings) print(stderr, WarningLine(w) + "\n");
  for (const auto& e : check.errors) print(stderr, ErrorLine(e) + "\n");
  if (check.ok()) {
    print(stdout, "configuration usable\n");
    return 0;
  }
  print(stderr, "configuration unusable: " + std::to_string(check.errors.size()) +
                    (check.errors.size() == 1 ? " error\n" : " errors\n"));
  return 2;
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const auto option = ParseCommandLine(args);
  if (!option) {
    print(stderr, option.error().message.empty() ? UsageText() : option.error().message + "\n" + UsageText());
    return 2;
  }
  if (option->version) {
    print(stdout, VersionLine("zelktavo") + "\n");
    return 0;
  }
  std::string path = option->configPath;
  if (path.empty()) {
    path = kDefaultConfigPath;
  } else if (!option->check) {
    print(stdout, "Loading configs from file  " + path + "\n");
  }
  auto text = ReadConfigFile(path);
  Result<model::Configs> configs = text ? model::DecodeConfigs(*text) : std::unexpected(text.error());
  if (!configs) {
    print(stdout, configs.error().text + (option->check ? "\n" : ""));
    print(stderr, "Can't load config file.\n");
    return 2;
  }
  // A configuration that cannot work ends the service now, before the log is set up (a log
  // file that is a FIFO would hold the first line for ever), rather than as failed connections
  // attempt after attempt.
  ConfigCheckOptions checkOptions;
  checkOptions.maxLogFileBytes = LogFileLimitFromEnvironment().maxFileSize;
  const ConfigCheck check = CheckConfigs(*configs, *text, checkOptions);
  if (option->check) return printCheck(path, check);
  if (!check.ok()) {
    for (const auto& w : check.warnings) print(stderr, WarningLine(w) + "\n");
    for (const auto& e : check.errors) print(stderr, ErrorLine(e) + "\n");
    return 2;
  }
  std::vector<std::string> warnings;
  for (const auto& w : check.warnings) warnings.push_back(WarningLine(w));
  Start(*configs, warnings);
  return 0;
}

}  // namespace zelk::service
