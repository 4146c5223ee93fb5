// The command line of zelktavo-cli and the text it prints, apart from the bus itself, so that
// both can be read without a broker.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::cli {

enum class Output { Table, Json, Raw };

struct Options {
  std::string command;            // rooms, areas, things, devices, shortcuts, mode, shortcut, health, watch, send
  std::vector<std::string> args;  // the command's own arguments
  std::string config = "./config.json";
  std::string broker, user, password;  // empty: from the environment, else the configuration file
  bool brokerGiven = false;
  std::chrono::milliseconds timeout{10000};
  Output output = Output::Table;
};

// The usage text printed for -h and after a bad command line.
std::string Usage();

// Parses the arguments after the program name; the error is the one-line reason (empty for -h).
std::expected<Options, std::string> Parse(const std::vector<std::string>& args);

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
Request RequestFor(const Options& o);

// A JSON text indented by two spaces, member order kept.
std::string Indent(std::string_view json);

// A readable table of a list answer for one of the list commands (the value's JSON text).
std::string Table(std::string_view command, std::string_view listJson);

// One line for an event: type, service and the value's JSON text.
std::string EventLine(std::string_view type, std::string_view serv, std::string_view valueJson);

}  // namespace zelk::cli
