// A storm of site-changing notices against the hub client: the simulator (its executable, in a
// process of its own) serves a 1,000-device site and sends 10,000 "edit" notices for one
// device as fast as it can, each renaming it. Each run happens in a child process of its own,
// which holds the hub client with its default settings (the service's side) and reports: the
// full-site requests the simulator received and the most it had in flight at once, the updates
// handed to the cache, the CPU time and peak resident memory of the process over the storm,
// and how long after the last notice the cache held the last state.
//
//   bench_hubclient_storm [--notices N] [--runs R]
//
// Exits non-zero when a run breaks what the refresher promises: with the defaults at most
// 2 + 4 x the storm's length in seconds full-site requests, never two in flight, the cache on
// the last state at the end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

extern char** environ;

namespace {

namespace hc = zelk::hubclient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double nowSeconds() { return seconds(Clock::now().time_since_epoch()); }

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long statusField(const char* name) { return zelk::bench::procStatus(name); }
long rssKb() { return statusField("VmRSS:"); }
long threads() { return statusField("Threads:"); }

struct Figures {
  double stormSeconds = 0;       // the storm command sent → the last notice read by the client
  double pushSeconds = 0;        // the storm command sent → the simulator handed on the last notice
  double lastNoticeToCache = 0;  // the last notice read by the client → the cache on the last state
  double lastSentToCache = 0;    // the simulator handed on the last notice → the cache on the last state
  unsigned long gets = 0;
  unsigned long simMaxInFlight = 0;
  unsigned long started = 0, delivered = 0, failed = 0, stale = 0, maxInFlight = 0;
  unsigned long noticesRead = 0;
  double cpu = 0;
  long rssBeforeKb = 0, peakRssKb = 0;
  long threadsBefore = 0, threadsMax = 0;
  bool lastState = false;
};

// One run, in the calling (child) process. Returns false when the set-up failed.
bool runOnce(const std::string& site, unsigned notices, Figures& f) {
  zelk::bench::SimProcess sim(site, ZELK_SIM_PATH);
  if (!sim.ok()) return false;
  const std::string& port = sim.port();

  // A terminal's speed is not what is measured.
  hc::cacheLogger().set_level(zelk::log::Level::Error);
  zelk::log::configure(zelk::log::service(), "", zelk::log::Level::Error, zelk::log::Format::Default);
  zelk::Channel<hc::ZelkoraMsg> events;
  const std::string lastName = "storm " + std::to_string(notices);
  std::atomic<unsigned long> read{0};
  std::atomic<double> lastRead{0};
  auto client = hc::NewZelkoraClient("127.0.0.1:" + port);
  client->RegisterMessageSubscriber(events);
  // A subscriber as the adapter would be: it takes every event and notes when the last arrived.
  std::jthread taker([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto e = events.receiveFor(50ms);
      if (!e) continue;
      ++read;
      const auto& d = e->Msg.Data.Param.Device;
      if (d && !d->empty() && d->front().Client.Name == lastName) lastRead = nowSeconds();
    }
  });
  if (!client->Start()) return false;

  auto cachedName = [&]() -> std::string {
    auto devices = client->InfraClient.Devices();
    return devices && !devices->empty() ? devices->front().Client.Name : std::string();
  };
  const auto limit = Clock::now() + 60s;
  while (cachedName() != "Device 0" || !client->refreshCounts().idle) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }

  const auto before = client->refreshCounts();
  const auto getsBefore = sim.gets();
  f.rssBeforeKb = rssKb();
  f.threadsBefore = f.threadsMax = threads();
  const double cpu0 = cpuSeconds();
  const double t0 = nowSeconds();
  sim.send("storm " + std::to_string(notices));
  double lastSent = 0;
  std::sscanf(sim.line().c_str(), "storm %*u %lf", &lastSent);

  // Polled: the cache offers no event to wait on; a millisecond's resolution is enough here.
  const auto deadline = Clock::now() + 300s;
  for (unsigned polls = 0; cachedName() != lastName && Clock::now() < deadline; ++polls) {
    if (polls % 16 == 0) f.threadsMax = std::max(f.threadsMax, threads());
    std::this_thread::sleep_for(1ms);
  }
  const double tCache = nowSeconds();
  f.lastState = cachedName() == lastName;
  while (!client->refreshCounts().idle && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  while (read.load() < notices && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  f.cpu = cpuSeconds() - cpu0;
  f.peakRssKb = peakRssKb();

  const auto after = client->refreshCounts();
  const auto getsAfter = sim.gets();
  f.lastState = f.lastState && cachedName() == lastName;
  f.gets = getsAfter.received - getsBefore.received;
  f.simMaxInFlight = getsAfter.maxInFlight;
  f.started = after.started - before.started;
  f.delivered = after.delivered - before.delivered;
  f.failed = after.failed - before.failed;
  f.stale = after.stale - before.stale;
  f.maxInFlight = after.maxInFlight;
  f.noticesRead = read.load();
  f.pushSeconds = lastSent - t0;
  f.stormSeconds = lastRead.load() - t0;
  f.lastNoticeToCache = tCache - lastRead.load();
  f.lastSentToCache = tCache - lastSent;
  taker.request_stop();
  return true;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  unsigned notices = 10000, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--notices") == 0) notices = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
  }
  const auto dir = std::filesystem::temp_directory_path() / ("zelk-storm-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string site = (dir / "site.json").string();
  {
    std::ofstream out(site);
    out << zelk::bench::siteDocumentByComponent();
  }
  std::printf("notice storm: %u notices, 1,000-device site (%ju bytes), hub client with default settings\n", notices,
              static_cast<std::uintmax_t>(std::filesystem::file_size(site)));
  std::printf("%4s %8s %8s %6s %9s %7s %6s %9s %9s %9s %10s %10s %8s %7s\n", "run", "storm_s", "push_s", "gets", "bound",
              "applied", "inflt", "cpu_s", "rss0_MB", "peak_MB", "last->c_ms", "sent->c_ms", "notices", "threads");
  std::fflush(stdout);  // not inherited by the runs' processes

  bool ok = true;
  std::vector<double> cpu, toCache, storm;
  std::vector<unsigned long> gets;
  std::vector<long> peak;
  for (unsigned r = 0; r < runs; ++r) {
    Figures f;
    const bool done = zelk::bench::runInChild(
        [&](Figures& mine) {
          const bool ran = runOnce(site, notices, mine);
          mine.lastState = mine.lastState && ran;
          return ran;
        },
        f);
    if (!done) {
      std::printf("run %u: set-up failed\n", r + 1);
      ok = false;
      continue;
    }
    const double bound = 2 + 4 * f.stormSeconds;
    std::printf("%4u %8.3f %8.3f %6lu %9.1f %7lu %3lu/%-2lu %9.3f %9.1f %9.1f %10.1f %10.1f %8lu %3ld/%-3ld\n", r + 1,
                f.stormSeconds, f.pushSeconds, f.gets, bound, f.delivered, f.simMaxInFlight, f.maxInFlight, f.cpu,
                f.rssBeforeKb / 1024.0, f.peakRssKb / 1024.0, f.lastNoticeToCache * 1e3, f.lastSentToCache * 1e3,
                f.noticesRead, f.threadsBefore, f.threadsMax);
    std::fflush(stdout);
    if (f.gets > bound || f.simMaxInFlight > 1 || f.maxInFlight > 1 || !f.lastState || f.failed != 0 || f.stale != 0) {
      std::printf("run %u breaks the promise: gets %lu (bound %.1f), in flight %lu/%lu, last state %s, failed %lu, stale %lu\n",
                  r + 1, f.gets, bound, f.simMaxInFlight, f.maxInFlight, f.lastState ? "yes" : "no", f.failed, f.stale);
      ok = false;
    }
    cpu.push_back(f.cpu);
    toCache.push_back(f.lastNoticeToCache * 1e3);
    storm.push_back(f.stormSeconds);
    gets.push_back(f.gets);
    peak.push_back(f.peakRssKb);
  }
  if (!cpu.empty()) {
    std::printf("median of %zu runs: storm %.3f s, %lu full-site gets, CPU %.3f s, peak RSS %.1f MB, last notice -> cache %.1f ms\n",
                cpu.size(), median(storm), median(gets), median(cpu), median(peak) / 1024.0, median(toCache));
  }
  std::filesystem::remove_all(dir);
  std::printf("%s\n", ok ? "OK: at most 2 + 4 x storm seconds gets, never two in flight, cache on the last state"
                         : "FAILED");
  return ok ? 0 : 1;
}
