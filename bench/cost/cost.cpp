// What the service costs the processor it runs on, counted in instructions rather than timed:
// the service (a build for any architecture qemu-user runs) under qemu with the instruction
// counting plugin of this directory, against a real broker and the zelkora simulator serving a
// generated site (the simulator runs in this process). Each round runs the service three times, from start to its orderly stop:
//   base      start, cache filled, stop
//   lists     the same, and N room-list commands answered one after the other
//   updates   the same, and M site updates (a changed device announced, the site fetched again
//             and applied to the cache)
// so that per answer = (lists - base) / N and per update = (updates - base) / M; the figures are
// the medians over the rounds. It also reads the resident memory of the process once the cache
// is filled, with the sample site and with the generated one (under qemu, the emulator's own
// memory and translated code are counted with the program's).
//
//   bench_cost [--service PATH] [--emulator PROGRAM|none] [--plugin PATH] [--devices N]
//              [--commands N] [--updates N] [--rounds N]
//
// Defaults: this build's service under qemu-x86_64 (instructions of this machine's own
// architecture), 1,000 devices, 200 commands, 5 updates, 3 rounds.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "simulator.hpp"
#include "support/adapter.hpp"
#include "support/roundtrip.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::bench::BenchDir;
using zelk::testing::Process;
using zelk::testing::ProcessOptions;
using zelk::testing::Stream;

// The cache's last line of a refresh.
constexpr std::string_view kCacheFilled = "Infrastructure updated...\"";

struct Options {
  std::string service = zelk::bench::buildDir() + "/zelktavo";
  std::string emulator = "qemu-x86_64";  // "none": run natively, count nothing
  std::string plugin = ZELK_INSN_COUNT_PLUGIN;
  int devices = 1000;
  int commands = 200;
  int updates = 5;
  int rounds = 3;
};

struct Run {
  std::optional<unsigned long long> instructions;
  long residentKb = -1;
  std::string error;
};

std::optional<unsigned long long> readCount(const std::string& path) {
  std::ifstream f(path);
  unsigned long long n = 0;
  if (!(f >> n)) return std::nullopt;
  return n;
}

// One run of the service from start to stop, with `commands` room lists or `updates` site
// updates in between.
Run runService(const Options& o, const std::string& dir, const std::string& site, const std::string& brokerUri,
               int commands, int updates) {
  Run run;
  auto sim = zelk::sim::Simulator::fromFile(site);
  if (!sim) {
    run.error = "zelkora-sim cannot serve " + site + ": " + sim.error().text;
    return run;
  }
  const auto simPort = (*sim)->start();
  if (!simPort) {
    run.error = "zelkora-sim did not start: " + simPort.error().text;
    return run;
  }
  const std::string config = dir + "/config.json";
  zelk::bench::writeFile(config, R"({"mqtt_server_uri":")" + brokerUri +
                                     R"(","mqtt_client_id_prefix":"zelktavo-cost","zelk_host":"127.0.0.1:)" +
                                     std::to_string(*simPort) +
                                     R"(","log_file":"","log_level":"info","log_format":"text"})");
  const std::string countFile = dir + "/instructions";
  std::filesystem::remove(countFile);
  ProcessOptions svcOptions{.path = o.service, .args = {"-c", config}};
  if (o.emulator != "none") {
    svcOptions.args.insert(svcOptions.args.begin(), o.service);
    svcOptions.args.insert(svcOptions.args.begin(), {"-plugin", o.plugin + ",out=" + countFile});
    svcOptions.path = o.emulator;
  }
  // Slow under emulation: every bound here only ends a wait that has already failed.
  constexpr auto kLimit = 600s;
  Process svc(svcOptions);
  if (!svc.waitForOutput(Stream::Stderr, kCacheFilled, kLimit)) {
    run.error = "the service did not fill its cache: " + svc.startError() + svc.output(Stream::Stderr);
    return run;
  }
  run.residentKb = zelk::bench::residentKb(svc.pid());
  if (commands > 0) {
    zelk::bench::Requester requester(brokerUri, "zelktavo-cost-requester");
    const auto outcome = requester.run(static_cast<std::size_t>(commands), 1, std::chrono::seconds(kLimit));
    if (outcome.answers != static_cast<std::size_t>(commands)) {
      run.error = std::to_string(outcome.answers) + " of " + std::to_string(commands) + " commands answered";
      return run;
    }
  }
  for (int i = 1; i <= updates; ++i) {
    const std::size_t filled = svc.countOutput(Stream::Stderr, kCacheFilled);
    (*sim)->storm(1);
    if (!svc.waitForCount(Stream::Stderr, kCacheFilled, filled + 1, kLimit)) {
      run.error = "site update " + std::to_string(i) + " was not applied";
      return run;
    }
  }
  svc.sendSignal(SIGTERM);
  const auto status = svc.waitExit(kLimit);
  if (!status || *status != 0) {
    run.error = "the service did not stop cleanly: " + svc.output(Stream::Stderr);
    return run;
  }
  if (o.emulator != "none") {
    run.instructions = readCount(countFile);
    if (!run.instructions) run.error = "no instruction count in " + countFile;
  }
  return run;
}

bool number(const char* text, int& out) {
  const std::string_view s(text);
  return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc() && out >= 0;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const char* v = argv[i + 1];
    bool ok = true;
    if (a == "--service") o.service = v;
    else if (a == "--emulator") o.emulator = v;
    else if (a == "--plugin") o.plugin = v;
    else if (a == "--devices") ok = number(v, o.devices);
    else if (a == "--commands") ok = number(v, o.commands);
    else if (a == "--updates") ok = number(v, o.updates);
    else if (a == "--rounds") ok = number(v, o.rounds) && o.rounds > 0;
    else ok = false;
    if (!ok) return std::nullopt;
  }
  if (argc % 2 == 0) return std::nullopt;
  return o;
}

// A program named without a directory, looked up on PATH as a shell would.
std::string onPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return name;
}

double median(std::vector<double> v) { return zelk::bench::medianOf(std::move(v)); }

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: bench_cost [--service PATH] [--emulator PROGRAM|none] [--plugin PATH] [--devices N]\n"
                 "                  [--commands N] [--updates N] [--rounds N]\n");
    return 2;
  }
  Options o = *parsed;
  if (o.emulator != "none") {
    o.emulator = onPath(o.emulator);
    if (::access(o.emulator.c_str(), X_OK) != 0) {
      std::printf("%s not found (Debian package qemu-user): no instructions counted\n", o.emulator.c_str());
      o.emulator = "none";
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  BenchDir dir("zelktavo-cost");
  const std::string site = dir.path() + "/site.json";
  zelk::bench::writeFile(site, zelk::bench::siteJson(50, 200, o.devices, 500, 50));
  zelk::testing::Mosquitto broker({.tcpNoDelay = true});
  if (!broker.started()) {
    std::fprintf(stderr, "bench_cost: mosquitto did not start\n");
    return 1;
  }
  std::printf("service %s under %s; site of %d devices; %d room lists, %d site updates, %d rounds\n",
              o.service.c_str(), o.emulator.c_str(), o.devices, o.commands, o.updates, o.rounds);

  const std::string sample = std::string(ZELK_BENCH_SOURCE_DIR) + "/examples/site.json";
  const Run idle = runService(o, dir.path(), sample, broker.uri(), 0, 0);
  if (!idle.error.empty()) {
    std::fprintf(stderr, "bench_cost: %s\n", idle.error.c_str());
    return 1;
  }
  std::vector<double> base, perAnswer, perUpdate, resident;
  for (int r = 0; r < o.rounds; ++r) {
    const Run b = runService(o, dir.path(), site, broker.uri(), 0, 0);
    const Run l = runService(o, dir.path(), site, broker.uri(), o.commands, 0);
    const Run u = runService(o, dir.path(), site, broker.uri(), 0, o.updates);
    for (const Run* run : {&b, &l, &u}) {
      if (!run->error.empty()) {
        std::fprintf(stderr, "bench_cost: %s\n", run->error.c_str());
        return 1;
      }
    }
    resident.push_back(static_cast<double>(b.residentKb));
    if (o.emulator == "none") continue;
    const auto bi = static_cast<double>(*b.instructions);
    base.push_back(bi);
    if (o.commands > 0) perAnswer.push_back((static_cast<double>(*l.instructions) - bi) / o.commands);
    if (o.updates > 0) perUpdate.push_back((static_cast<double>(*u.instructions) - bi) / o.updates);
    std::printf("round %d: base %.0f, with room lists %llu, with updates %llu instructions\n", r + 1, bi,
                *l.instructions, *u.instructions);
  }
  std::printf("resident once the cache is filled: sample site %.1f MB, %d devices %.1f MB\n",
              static_cast<double>(idle.residentKb) / 1024, o.devices, median(resident) / 1024);
  if (o.emulator != "none") {
    std::printf("start, cache of %d devices filled, stop: %.1f M instructions\n", o.devices, median(base) / 1e6);
    if (!perAnswer.empty()) std::printf("per room-list answer: %.0f instructions\n", median(perAnswer));
    if (!perUpdate.empty()) std::printf("per site update: %.2f M instructions\n", median(perUpdate) / 1e6);
  }
  return 0;
}
