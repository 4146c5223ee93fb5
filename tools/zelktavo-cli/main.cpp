// zelktavo-cli: asks the bridge over the bus and prints its answer. See usage() in cli.cpp.
//
// The whole run is bounded by --timeout and ends at once on Ctrl-C, whatever stage it is in: a
// guard thread takes the stop signals and the deadline and ends the process itself, so no wait
// inside the transport (a broker that never answers the connection or the subscription) and no
// blocked write can hold it.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "busclient/address.hpp"
#include "busclient/message.hpp"
#include "busclient/mqtt_transport.hpp"
#include "busclient/tls.hpp"
#include "cli.hpp"
#include "common/json/lookup.hpp"
#include "common/proxy.hpp"
#include "common/log/log.hpp"
#include "model/config.hpp"
#include "model/topics.hpp"
#include "service/config_check.hpp"
#include "version/version.hpp"

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;

using model::kCommandTopic;
using model::kEventTopic;
// What the guard allows for an answer that is being written when the deadline passes.
constexpr std::chrono::milliseconds kWriteGrace{1000};

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Standard error is written without stdio's lock, so that the guard can always say why it ends
// the run, even while another thread is held in a write.
void err(const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Ends the process now: every line was written through when it was made, and nothing the
// transport holds needs an orderly end (no will, a clean session), so no destructor is waited
// for. Of two threads ending it at once (an error and the deadline), the first one says why.
std::atomic<bool> ending{false};

[[noreturn]] void hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Standard output is flushed after every write; flushing it here could wait without end for
// the lock of a write that a full pipe holds.
[[noreturn]] void finish(int status) {
  if (ending.exchange(true)) hang();
  std::_Exit(status);
}

[[noreturn]] void failWith(int status, const std::string& reason) {
  if (ending.exchange(true)) hang();
  err("zelktavo-cli: " + cli::printable(reason) + "\n");
  std::_Exit(status);
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The JSON text of the message's "val" (null when it cannot be read).
std::string valueJson(std::string_view payload) {
  json::TopLevel top(payload);
  auto v = top.find("val");
  return v ? std::string(v->text) : std::string("null");
}

std::string seconds(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(d.count()) / 1000.0);
  return text;
}

// Where the run is; the guard says from it what was not done in time. From Waiting on, the
// answer and the deadline race for the stage: Writing and Done (the answer won), or Ended.
enum class Stage { Connecting, Subscribing, Waiting, Writing, Done, Watching, Ended };

struct Run {
  std::atomic<Stage> stage{Stage::Connecting};
  Clock::time_point deadline;
  std::chrono::milliseconds timeout{};
  std::string broker;  // as said in lines: without a password in it
  bool watching = false;
};

std::string timedOut(const Run& run, Stage stage) {
  const std::string limit = "no answer within " + seconds(run.timeout) + " s";
  switch (stage) {
    case Stage::Connecting:
      return limit + ": the broker at " + run.broker + " did not accept the connection";
    case Stage::Subscribing:
      return limit + ": the broker at " + run.broker + " did not acknowledge the subscription";
    case Stage::Writing:
      return "the answer could not be written within " + seconds(run.timeout) + " s (is the output read?)";
    default:
      return limit + " (is zelktavo running and connected to " + run.broker + "?)";
  }
}

// Moves the run on, unless the deadline has ended it meanwhile (the guard is then ending the
// process).
void advance(Run& run, Stage from, Stage to) {
  if (!run.stage.compare_exchange_strong(from, to)) hang();
}

// Takes SIGINT and SIGTERM (blocked in every thread) and the deadline. Ctrl-C is watch's normal
// end (status 0); for any other command it abandons the run (128 + the signal's number). An
// answer being written when the deadline passes gets a short grace; once it is written, the
// deadline ends the run with success.
void guard(const sigset_t& stopSignals, Run& run) {
  for (;;) {
    const Stage stage = run.stage.load();
    int sig = -1;
    if (stage == Stage::Watching) {
      sig = sigwaitinfo(&stopSignals, nullptr);
    } else {
      const auto until = run.deadline + (stage == Stage::Writing ? kWriteGrace : std::chrono::milliseconds(0));
      const auto left = std::max(until - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      sig = sigtimedwait(&stopSignals, nullptr, &ts);
      if (sig < 0) {
        if (errno != EAGAIN || Clock::now() < until) continue;
        Stage now = run.stage.load();
        if (now == Stage::Done) finish(0);
        if (now == Stage::Writing && stage != Stage::Writing) continue;  // the write gets its grace first
        if (now == Stage::Watching) continue;
        if (run.stage.compare_exchange_strong(now, Stage::Ended)) failWith(1, timedOut(run, now));
        continue;
      }
    }
    if (sig > 0) finish(run.watching ? 0 : 128 + sig);
  }
}

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<busclient::TavoMessage, std::string>> messages;  // message, payload
  cli::WatchBuffer lines;                                               // watch's output
};

}  // namespace

int main(int argc, char** argv) {
  const auto started = Clock::now();
  // The stop signals are taken by the guard alone: blocked before any other thread exists.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = cli::parse(args);
  if (!parsed) {
    if (parsed.error().empty()) {
      out(cli::usage());
      return 0;
    }
    err("zelktavo-cli: " + parsed.error() + "\n" + cli::usage());
    return 2;
  }
  const cli::Options& o = *parsed;
  if (o.version) {
    out(versionLine("zelktavo-cli") + "\n");
    return 0;
  }

  static Run run;
  run.timeout = o.timeout;
  run.deadline = started + o.timeout;
  run.watching = o.command == "watch";

  // The broker: from the command line; else -c; else the environment; else the first
  // configuration file that is there.
  std::string user = o.user.empty() ? envOr("ZELKTAVO_USER", "") : o.user;
  std::string password = o.password.empty() ? envOr("ZELKTAVO_PASSWORD", "") : o.password;
  busclient::MqttTransport::Settings settings;
  std::string configPath = o.config;
  std::string broker, brokerSource;  // the URI, and where it was given, for a line about it
  if (o.brokerGiven) {
    broker = o.broker;
    brokerSource = "--broker";
  } else if (configPath.empty() && !envOr("ZELKTAVO_BROKER", "").empty()) {
    broker = envOr("ZELKTAVO_BROKER", "");
    brokerSource = "ZELKTAVO_BROKER";
  } else {
    if (configPath.empty()) {
      const auto candidates = cli::defaultConfigPaths();
      configPath = cli::firstPresent(candidates);
      if (configPath.empty()) {
        std::string tried;
        for (const auto& path : candidates) tried += (tried.empty() ? "" : ", ") + path;
        failWith(2, "no configuration found (" + tried + ", ZELKTAVO_BROKER): give -c PATH, --broker URI or -h HOST");
      }
    }
    auto configs = cli::loadConfig(configPath);
    if (!configs) failWith(2, configs.error());
    broker = configs->MqttServerURI;
    brokerSource = configPath + ": mqtt_server_uri";
    if (broker.empty()) failWith(2, configPath + ": mqtt_server_uri is not set (give --broker URI or -h HOST)");
    if (user.empty()) user = configs->MqttUsername;
    if (password.empty()) password = configs->MqttPassword;
    // The TLS files as the service checks them (a FIFO would hold the read), then read as it
    // reads them.
    for (const auto& [key, path] : {std::pair{"mqtt_ca_file", &configs->mqttCAFile},
                                    std::pair{"mqtt_client_cert", &configs->mqttClientCert},
                                    std::pair{"mqtt_client_key", &configs->mqttClientKey}}) {
      if (path->empty()) continue;
      if (auto ok = service::checkRegularFile(*path, service::kMaxTlsFileBytes); !ok) {
        failWith(2, configPath + ": " + key + " \"" + *path + "\": " + ok.error().text);
      }
    }
    auto tls = busclient::tlsSettingsFromConfig(configs->mqttCAFile, configs->mqttClientCert, configs->mqttClientKey,
                                                configs->mqttTlsInsecure);
    if (!tls) failWith(2, configPath + ": " + tls.error().text);
    settings.tls = *tls;
    if (configs->mqttProtocolVersion == "5") settings.protocolVersion = "5";
  }
  run.broker = proxy::maskUserInfo(broker);
  // A URI the transport cannot use is a mistake in what was given, not a broker that is away.
  if (auto endpoint = busclient::parseServerURI(broker); !endpoint) {
    failWith(2, brokerSource + " \"" + run.broker + "\": " + endpoint.error().text);
  }

  // From here on the guard bounds the run; what came before only read regular files of bounded
  // size, and a stop signal that came meanwhile waits for the guard.
  std::thread([stopSignals] { guard(stopSignals, run); }).detach();

  // The transport's own progress lines are not for the user of a command-line tool.
  log::service().set_level(log::Level::Panic);

  // One attempt, and the transport's own limits beyond the run's: the guard ends the run at its
  // deadline with a line that says which stage did not finish.
  settings.startFailRetryCount = 2;
  settings.startRetryUnit = std::chrono::milliseconds(0);
  settings.connectTimeout = o.timeout + std::chrono::seconds(1);
  std::random_device rd;
  const std::string clientId = "zelktavo-cli-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000);

  auto inbox = std::make_shared<Inbox>();
  auto transport = busclient::NewMqttTransport(broker, clientId, user, password, true, 1, 1, settings);
  const cli::Output output = o.output;
  if (run.watching) {
    // Lines are made here, on the transport's loop, into a bounded buffer: what the output
    // cannot take is dropped from there, never held without end.
    transport->SetMessageHandler([inbox, output](const std::string&, const busclient::Address&,
                                                 busclient::TavoMessage m, std::string_view payload) {
      std::string line;
      if (output == cli::Output::Raw) {
        line = cli::oneLine(payload) + "\n";
      } else if (output == cli::Output::Json) {
        line = cli::indent(valueJson(payload)) + "\n";
      } else {
        line = cli::eventLine(m.Type, m.Service, valueJson(payload)) + "\n";
      }
      {
        std::lock_guard lk(inbox->mu);
        inbox->lines.push(std::move(line));
      }
      inbox->cv.notify_all();
    });
  } else {
    transport->SetMessageHandler([inbox](const std::string&, const busclient::Address&, busclient::TavoMessage message,
                                         std::string_view payload) {
      {
        std::lock_guard lk(inbox->mu);
        // Only the answer is wanted: a busy event topic keeps the newest few.
        if (inbox->messages.size() >= 1000) inbox->messages.pop_front();
        inbox->messages.emplace_back(std::move(message), std::string(payload));
      }
      inbox->cv.notify_all();
    });
  }
  if (auto ok = transport->Start(); !ok) {
    failWith(1, "cannot reach the broker at " + run.broker + ": " + ok.error().text);
  }
  advance(run, Stage::Connecting, Stage::Subscribing);
  if (auto sub = transport->Subscribe(std::string(kEventTopic)); !sub) {
    failWith(1, "cannot subscribe to " + std::string(kEventTopic) + ": " + sub.error().text);
  }

  if (run.watching) {
    advance(run, Stage::Subscribing, Stage::Watching);
    std::unique_lock lk(inbox->mu);
    for (;;) {
      inbox->cv.wait(lk, [&] { return !inbox->lines.empty(); });
      auto taken = inbox->lines.take();
      lk.unlock();
      if (taken->droppedBefore > 0) err(cli::droppedLine(taken->droppedBefore));
      out(taken->line);
      lk.lock();
    }
  }
  advance(run, Stage::Subscribing, Stage::Waiting);

  const cli::Request r = cli::requestFor(o);
  std::string uid;
  if (!r.type.empty()) {
    auto message = r.hasValue ? busclient::NewStringMessage(r.type, r.serv, r.value, std::nullopt, std::nullopt, nullptr)
                              : busclient::NewMessage(r.type, r.serv, "null", std::monostate{}, std::nullopt,
                                                      std::nullopt, nullptr);
    uid = message.UID;
    auto address = busclient::NewAddressFromString(kCommandTopic);
    if (!address) failWith(1, "bad command topic");
    if (auto p = transport->Publish(std::move(*address), message); !p) failWith(2, "cannot send: " + p.error().text);
  }
  auto matches = [&](const busclient::TavoMessage& m) {
    if (r.correlated) return m.CorrelationID == uid;
    if (m.Type != r.answerType || m.Service != r.answerServ) return false;
    if (r.answerValue.empty()) return true;
    auto v = m.GetStringValue();
    return v && *v == r.answerValue;
  };
  auto print = [&](const busclient::TavoMessage& m, const std::string& payload) {
    if (o.output == cli::Output::Raw) return out(cli::oneLine(payload) + "\n");
    const std::string value = valueJson(payload);
    if (o.output == cli::Output::Json) return out(cli::indent(value) + "\n");
    if (m.ValueType == "object" && m.Type.ends_with(".list_report")) return out(cli::table(o.command, value));
    if (auto text = m.GetStringValue(); text) return out(cli::printable(*text) + "\n");
    out(cli::indent(value) + "\n");
  };
  std::unique_lock lk(inbox->mu);
  for (;;) {
    inbox->cv.wait(lk, [&] { return !inbox->messages.empty(); });
    auto [m, payload] = std::move(inbox->messages.front());
    inbox->messages.pop_front();
    if (!matches(m)) continue;
    // The guard may have ended the run at this very moment; from here it gives the write a grace.
    Stage waiting = Stage::Waiting;
    if (!run.stage.compare_exchange_strong(waiting, Stage::Writing)) hang();
    lk.unlock();
    print(m, payload);
    advance(run, Stage::Writing, Stage::Done);
    // A clean disconnect spares the broker a lost connection; the deadline still bounds it.
    (void)transport->disconnect(std::chrono::milliseconds(100));
    finish(0);
  }
}
