// The command line of zelktavo-cli, where it finds its broker, and the text it prints, apart from
// the bus itself, so that all of it can be read without a broker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/config.hpp"

namespace zelk::cli {

enum class Output { Table, Json, Raw };

struct Options {
  std::string command;            // rooms, areas, things, devices, shortcuts, mode, shortcut, health, watch, send
  std::vector<std::string> args;  // the command's own arguments
  bool version = false;           // --version: print the version line, nothing else
  std::string config;             // -c: the configuration file; empty: not given
  // The broker named on the command line: --broker URI, or -h HOST / -p PORT made into a URI.
  std::string broker;
  bool brokerGiven = false;
  std::string user, password;  // empty: from the environment, else the configuration file
  std::chrono::milliseconds timeout{10000};
  Output output = Output::Table;
};

// The usage text printed for --help and after a bad command line.
std::string usage();

// Parses the arguments after the program name and checks every command's arguments, so that
// nothing is sent for a command the bridge would not take. The error is the one-line reason
// (empty for --help, or -h with no value after it).
std::expected<Options, std::string> parse(const std::vector<std::string>& args);

// --- where the broker comes from -----------------------------------------------------------------

// The configuration files tried, in order, when neither -c nor a broker is given.
std::vector<std::string> defaultConfigPaths();

// The first of the paths that is there in any form (a file that cannot be read included, so that
// it is reported rather than passed over); empty when none is.
std::string firstPresent(const std::vector<std::string>& paths);

// Loads a configuration file with the service's loader (model::loadConfigs): a regular file of at
// most maxBytes, opened without waiting (a FIFO is refused, not waited on). The error is the line
// to print, worded for this tool; an unreadable file gives the system's reason, with a hint for a
// missing permission.
std::expected<model::Configs, std::string> loadConfig(const std::string& path,
                                                      std::size_t maxBytes = model::kMaxConfigBytes);

// --- what is sent ----------------------------------------------------------------------------------

// What a command sends and which answer ends it.
struct Request {
  std::string type, serv;
  std::string value;       // sent as a string value when hasValue
  bool hasValue = false;
  bool correlated = true;  // the answer carries the command's uid as corid
  std::string answerType;  // for uncorrelated answers: the event type and service to wait for
  std::string answerServ;
  std::string answerValue;  // ... and its value
};
Request requestFor(const Options& o);

// --- what is printed -------------------------------------------------------------------------------

// Text from the bus or the core service made safe for a terminal: control characters (C0, DEL
// and C1) are written as \u00XX, bytes that are not UTF-8 as \xXX; everything else is kept.
std::string printable(std::string_view text);

// A JSON text indented by two spaces, member order kept; control characters written as in
// Printable.
std::string indent(std::string_view json);

// A JSON text on one line: white space between values becomes a space, control characters are
// written as in Printable.
std::string oneLine(std::string_view json);

// A readable table of a list answer for one of the list commands (the value's JSON text).
std::string table(std::string_view command, std::string_view listJson);

// One line for an event: type, service and the value's JSON text.
std::string eventLine(std::string_view type, std::string_view serv, std::string_view valueJson);

// The lines watch has not yet written, bounded in count and bytes: when its output is not read
// as fast as events come, the oldest lines are dropped (the newest line is always kept), and the
// number dropped is handed out with the next line taken, so that the gap can be said where it is.
class WatchBuffer {
 public:
  struct Limits {
    std::size_t lines = 10000;
    std::size_t bytes = 8 * 1024 * 1024;
  };
  explicit WatchBuffer(Limits limits) : limits_(limits) {}
  WatchBuffer() : WatchBuffer(Limits{}) {}

  void push(std::string line);
  struct Taken {
    std::uint64_t droppedBefore = 0;  // lines dropped since the previous take
    std::string line;
  };
  std::optional<Taken> take();

  bool empty() const { return lines_.empty(); }
  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return lines_.size(); }
  std::uint64_t droppedTotal() const { return droppedTotal_; }

 private:
  Limits limits_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t droppedTotal_ = 0;
};

// The line written on standard error where watch dropped lines.
std::string droppedLine(std::uint64_t count);

}  // namespace zelk::cli
