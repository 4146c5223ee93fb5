#include "service/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/log/log.hpp"
#include "service/start.hpp"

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
  return "Usage: zelktavo [-c path]\n"
         "  -c path\tConfig file (default " +
         std::string(kDefaultConfigPath) + ")\n";
}

std::expected<std::string, UsageError> ParseCommandLine(const std::vector<std::string>& args) {
  std::string value;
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
    if (name != "c") return std::unexpected(UsageError{"unknown option: -" + std::string(name)});
    if (!given) {
      if (i + 1 >= args.size()) return std::unexpected(UsageError{"option needs a value: -c"});
      given = args[++i];
    }
    value = *given;
  }
  return value;
}

Result<model::Configs> LoadConfigs(const std::string& path, std::size_t maxBytes) {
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
  return model::DecodeConfigs(text);
}

void SetupLog(const std::string& file, const std::string& level, const std::string& format, std::uint64_t maxFileSize) {
  const log::Format f = format == "json" ? log::Format::Json : log::Format::Text;
  log::Options options;
  options.max_file_size = maxFileSize;
  log::configure(log::service(), file, log::parse_level(level).value_or(log::Level::Debug), f, options);
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const auto option = ParseCommandLine(args);
  if (!option) {
    print(stderr, option.error().message.empty() ? UsageText() : option.error().message + "\n" + UsageText());
    return 2;
  }
  std::string path = *option;
  if (path.empty()) {
    path = kDefaultConfigPath;
  } else {
    print(stdout, "Loading configs from file  " + path + "\n");
  }
  auto configs = LoadConfigs(path);
  if (!configs) {
    print(stdout, configs.error().text);
    print(stderr, "Can't load config file.\n");
    return 2;
  }
  Start(*configs);
  return 0;
}

}  // namespace zelk::service
