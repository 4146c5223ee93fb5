// Resident memory of the hub client holding a large site: the simulator (its executable, in a
// process of its own) serves a site of about 30 MB; the client, in a child process, fetches it,
// and fetches it again after a notice changes it. Reported: the site's size, the process's
// resident memory before the client existed (idle), once the first answer is in the cache, once
// a second answer has replaced it (steady: the first snapshot freed), and the peak; and the
// steady figure above idle as a multiple of the site's size.
//
//   bench_hubclient_memory [--devices N] [--runs R]
//
// Exits non-zero when the steady figure above idle exceeds three times the site's size.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hubclient/zelkora.hpp"
#include "support/child_process.hpp"
#include "support/site.hpp"

namespace {

namespace hc = zelk::hubclient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long statusKb(const char* name) { return zelk::bench::procStatus(name); }

struct Figures {
  long idleKb = 0, firstKb = 0, steadyKb = 0, peakKb = 0;
};

// Polled: the cache offers no event to wait on; a millisecond's resolution is enough here.
template <class F>
bool until(F done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool runOnce(const std::string& site, int devices, Figures& f) {
  zelk::bench::SimProcess sim(site, ZELK_SIM_PATH);
  if (!sim.ok()) return false;
  const std::string& port = sim.port();
  hc::cacheLogger().set_level(zelk::log::Level::Error);
  zelk::log::configure(zelk::log::service(), "", zelk::log::Level::Error, zelk::log::Format::Default);
  f.idleKb = statusKb("VmRSS:");

  hc::Settings settings;
  settings.requestTimeout = 60s;  // a large answer on a loaded machine
  auto client = hc::NewZelkoraClient("127.0.0.1:" + port, settings);
  if (!client->Start()) return false;
  auto firstName = [&]() -> std::string {
    auto d = client->InfraClient.Devices();
    return d && static_cast<int>(d->size()) == devices ? d->front().Client.Name : std::string();
  };
  if (!until([&] { return firstName() == "Device 0" && client->refreshCounts().idle; }, 120s)) return false;
  f.firstKb = statusKb("VmRSS:");
  // One notice renames the first device: the whole site is fetched again and replaces the first.
  sim.send("storm 1");
  (void)sim.line();
  if (!until([&] { return firstName() == "storm 1" && client->refreshCounts().idle; }, 120s)) return false;
  f.steadyKb = statusKb("VmRSS:");
  f.peakKb = statusKb("VmHWM:");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int devices = 31000;
  unsigned runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--devices") == 0) devices = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
  }
  const auto dir = std::filesystem::temp_directory_path() / ("zelk-memory-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string site = (dir / "site.json").string();
  // Written by a child of its own, so that the runs' processes do not inherit the heap that
  // building it left behind: their idle figure is the client's own.
  struct Written {
    bool ok = false;
  } written;
  if (!zelk::bench::runInChild(
          [&](Written& w) {
            std::ofstream out(site);
            out << zelk::bench::siteDocumentByComponent(devices);
            w.ok = static_cast<bool>(out);
            return w.ok;
          },
          written)) {
    std::printf("the site could not be written\n");
    return 1;
  }
  const double siteMb = static_cast<double>(std::filesystem::file_size(site)) / (1024.0 * 1024.0);
  std::printf("large site: %d devices, %.1f MB; hub client with default settings\n", devices, siteMb);
  std::printf("%4s %9s %9s %10s %9s %16s\n", "run", "idle_MB", "first_MB", "steady_MB", "peak_MB", "(steady-idle)/site");
  std::fflush(stdout);  // not inherited by the runs' processes
  bool ok = true;
  for (unsigned r = 0; r < runs; ++r) {
    Figures f;
    if (!zelk::bench::runInChild([&](Figures& mine) { return runOnce(site, devices, mine); }, f)) {
      std::printf("run %u: set-up failed\n", r + 1);
      ok = false;
      continue;
    }
    const double ratio = (f.steadyKb - f.idleKb) / 1024.0 / siteMb;
    std::printf("%4u %9.1f %9.1f %10.1f %9.1f %16.2f\n", r + 1, f.idleKb / 1024.0, f.firstKb / 1024.0, f.steadyKb / 1024.0,
                f.peakKb / 1024.0, ratio);
    std::fflush(stdout);
    if (ratio > 3.0) ok = false;
  }
  std::filesystem::remove_all(dir);
  std::printf("%s\n", ok ? "OK: steady resident memory above idle at most 3 x the site's size" : "FAILED");
  return ok ? 0 : 1;
}
