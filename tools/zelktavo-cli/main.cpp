// zelktavo-cli: asks the bridge over the bus and prints its answer. See Usage() in cli.cpp.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "busclient/address.hpp"
#include "busclient/message.hpp"
#include "busclient/mqtt_transport.hpp"
#include "busclient/tls.hpp"
#include "cli.hpp"
#include "common/json/lookup.hpp"
#include "common/log/log.hpp"
#include "model/config.hpp"

namespace {

using namespace zelk;

constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:zelkora/ad:1";
constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1";

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int failWith(int status, const std::string& reason) {
  std::fprintf(stderr, "zelktavo-cli: %s\n", reason.c_str());
  return status;
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// The JSON text of the message's "val" (null when it cannot be read).
std::string valueJson(std::string_view payload) {
  json::TopLevel top(payload);
  auto v = top.find("val");
  return v ? std::string(v->text) : std::string("null");
}

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<busclient::TavoMessage, std::string>> messages;  // message, payload
  bool stop = false;                                                     // Ctrl-C during watch
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = cli::Parse(args);
  if (!parsed) {
    if (parsed.error().empty()) {
      out(cli::Usage());
      return 0;
    }
    std::fprintf(stderr, "zelktavo-cli: %s\n%s", parsed.error().c_str(), cli::Usage().c_str());
    return 2;
  }
  const cli::Options& o = *parsed;

  // Broker: --broker, else the environment, else the service's configuration file.
  std::string broker = o.brokerGiven ? o.broker : envOr("ZELKTAVO_BROKER", "");
  std::string user = o.user.empty() ? envOr("ZELKTAVO_USER", "") : o.user;
  std::string password = o.password.empty() ? envOr("ZELKTAVO_PASSWORD", "") : o.password;
  busclient::MqttTransport::Settings settings;
  if (broker.empty()) {
    // Like the service: a regular file of at most kMaxConfigBytes, so `-c /dev/zero` ends at once.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(o.config, ec) ||
        std::filesystem::file_size(o.config, ec) > model::kMaxConfigBytes || ec) {
      return failWith(2, "cannot read " + o.config + " (a regular file of at most 1 MiB; or give --broker URI)");
    }
    std::ifstream in(o.config);
    if (!in) return failWith(2, "cannot read " + o.config + " (give -c PATH or --broker URI)");
    std::stringstream text;
    text << in.rdbuf();
    auto configs = model::DecodeConfigs(text.str());
    if (!configs) return failWith(2, o.config + ": " + configs.error().text);
    broker = configs->MqttServerURI;
    if (user.empty()) user = configs->MqttUsername;
    if (password.empty()) password = configs->MqttPassword;
    // The broker's TLS keys are read exactly as the service reads them.
    auto tls = busclient::TlsSettingsFromConfig(configs->MqttCAFile, configs->MqttClientCert, configs->MqttClientKey,
                                                configs->MqttTlsInsecure);
    if (!tls) return failWith(2, o.config + ": " + tls.error().text);
    settings.tls = *tls;
  }

  // The transport's own progress lines are not for the user of a command-line tool.
  log::service().set_level(log::Level::Panic);

  // Ctrl-C: the end of watch, an abandoned wait otherwise. Taken by one thread, never in a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  auto inbox = std::make_shared<Inbox>();
  const bool watching = o.command == "watch";
  std::thread([stopSignals, inbox, watching] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    if (!watching) std::_Exit(128 + sig);
    {
      std::lock_guard lk(inbox->mu);
      inbox->stop = true;
    }
    inbox->cv.notify_all();
  }).detach();

  settings.startFailRetryCount = 2;  // one attempt
  settings.startRetryUnit = std::chrono::milliseconds(0);
  settings.connectTimeout = std::chrono::seconds((o.timeout.count() + 999) / 1000);
  std::random_device rd;
  const std::string clientId = "zelktavo-cli-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000);
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;

  auto transport = busclient::NewMqttTransport(broker, clientId, user, password, true, 1, 1, settings);
  transport->SetMessageHandler([inbox](const std::string&, const busclient::Address&, busclient::TavoMessage message,
                                       std::string_view payload) {
    {
      std::lock_guard lk(inbox->mu);
      inbox->messages.emplace_back(std::move(message), std::string(payload));
    }
    inbox->cv.notify_all();
  });
  if (auto started = transport->Start(); !started) {
    return failWith(1, "cannot reach the broker at " + broker + ": " + started.error().text);
  }
  if (auto sub = transport->Subscribe(kEventTopic); !sub) {
    return failWith(1, "cannot subscribe to " + std::string(kEventTopic) + ": " + sub.error().text);
  }

  auto print = [&](const busclient::TavoMessage& m, const std::string& payload) {
    if (o.output == cli::Output::Raw) return out(payload + "\n");
    const std::string value = valueJson(payload);
    if (watching) {
      return out(o.output == cli::Output::Json ? cli::Indent(value) + "\n" : cli::EventLine(m.Type, m.Service, value) + "\n");
    }
    if (o.output == cli::Output::Json) return out(cli::Indent(value) + "\n");
    if (m.ValueType == "object" && m.Type.ends_with(".list_report")) return out(cli::Table(o.command, value));
    if (auto text = m.GetStringValue(); text) return out(*text + "\n");
    out(cli::Indent(value) + "\n");
  };

  if (watching) {
    std::unique_lock lk(inbox->mu);
    for (;;) {
      inbox->cv.wait(lk, [&] { return inbox->stop || !inbox->messages.empty(); });
      if (inbox->stop) break;
      auto [m, payload] = std::move(inbox->messages.front());
      inbox->messages.pop_front();
      lk.unlock();
      print(m, payload);
      lk.lock();
    }
    lk.unlock();
    (void)transport->Disconnect(std::chrono::milliseconds(500));
    return 0;
  }

  const cli::Request r = cli::RequestFor(o);
  std::string uid;
  if (!r.type.empty()) {
    auto message = r.hasValue ? busclient::NewStringMessage(r.type, r.serv, r.value, std::nullopt, std::nullopt, nullptr)
                              : busclient::NewMessage(r.type, r.serv, "null", std::monostate{}, std::nullopt,
                                                      std::nullopt, nullptr);
    uid = message.UID;
    auto address = busclient::NewAddressFromString(kCommandTopic);
    if (!address) return failWith(1, "bad command topic");
    if (auto p = transport->Publish(std::move(*address), message); !p) return failWith(1, "cannot send: " + p.error().text);
  }
  auto matches = [&](const busclient::TavoMessage& m) {
    if (r.correlated) return m.CorrelationID == uid;
    if (m.Type != r.answerType || m.Service != r.answerServ) return false;
    if (r.answerValue.empty()) return true;
    auto v = m.GetStringValue();
    return v && *v == r.answerValue;
  };
  std::unique_lock lk(inbox->mu);
  for (;;) {
    while (!inbox->messages.empty()) {
      auto [m, payload] = std::move(inbox->messages.front());
      inbox->messages.pop_front();
      if (!matches(m)) continue;
      lk.unlock();
      print(m, payload);
      (void)transport->Disconnect(std::chrono::milliseconds(500));
      return 0;
    }
    if (inbox->cv.wait_until(lk, deadline) == std::cv_status::timeout && inbox->messages.empty()) break;
  }
  lk.unlock();
  const double seconds = static_cast<double>(o.timeout.count()) / 1000.0;
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", seconds);
  return failWith(1, "no answer within " + std::string(limit) + " s (is zelktavo running and connected to " + broker + "?)");
}
