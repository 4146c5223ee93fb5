// ZelkoraAdapter: joins the bus transport to the hub client. It answers bus list commands from
// the site-data cache, turns mode and shortcut commands into core-service requests, and
// publishes the core service's change notices as bus events on its event topic.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "adapter/zelkora/health.hpp"
#include "busclient/address.hpp"
#include "busclient/message.hpp"
#include "busclient/mqtt_transport.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/json/fields.hpp"
#include "hubclient/model/model.hpp"
#include "hubclient/zelkora.hpp"
#include "model/topics.hpp"

namespace zelk::adapter {

// Every bus command for the adapter arrives on the command topic; everything it publishes goes
// to the event topic (model/topics.hpp).
using model::kBridgeService;
using model::kCommandTopic;
using model::kEventTopic;

// One entry of the shortcut list published on the bus.
struct ShortcutRec {
  std::string Id;    // the shortcut's number in decimal
  std::string Name;  // its client-given name
  bool operator==(const ShortcutRec&) const = default;
};

class ZelkoraAdapter {
 public:
  ZelkoraAdapter(std::shared_ptr<busclient::MqttTransport> transport, std::string host,
                 hubclient::Settings hubSettings = {});
  // Stops the event-forwarding task and the hub client (the service never destroys its adapter;
  // tests do).
  ~ZelkoraAdapter();
  ZelkoraAdapter(const ZelkoraAdapter&) = delete;
  ZelkoraAdapter& operator=(const ZelkoraAdapter&) = delete;

  // Wires everything together and returns once the first core-service connection is open.
  Result<> Start();

  // The bus-message handler: one bus command.
  void tavoToZelkMsg(const std::string& topic, const busclient::Address& address, busclient::TavoMessage message,
                     std::string_view payload);
  // The event handler: one core-service event, published as a bus event when it is a change
  // the bus is told about.
  void zelkToTavoMsg(hubclient::ZelkoraMsg message);

  // Asks the core service to switch the house mode.
  Result<> SetMode(const std::string& mode);
  // Asks the core service to run the shortcut with this decimal identifier.
  Result<> SetShortcut(const std::string& identifier);
  // Fetches the shortcut list; on failure the list is empty (never absent) and the error set.
  std::pair<std::vector<ShortcutRec>, std::optional<Error>> GetShortcuts();
  // The same without waiting: done is called on the hub client's loop with the outcome, so a
  // command that waits for the core service holds up no other command.
  using ShortcutsDone = std::move_only_function<void(std::vector<ShortcutRec>, std::optional<Error>)>;
  void getShortcutsAsync(ShortcutsDone done);

  // Replaces the health counters (before Start), so that figures gathered before the adapter
  // existed, such as the first bus connection, reach its report.
  void setHealth(std::shared_ptr<Health> health);
  // The health report's value: a JSON object.
  std::string healthReport() const;

  // First step of an orderly stop: commands that arrive from now on are not taken; waits up to
  // `wait` for those already taken to be answered. True when none is left running.
  bool stopTakingCommands(std::chrono::milliseconds wait);
  // Commands taken and not yet answered.
  int commandsRunning() const;
  // Closes the core-service connection with code 1000; no reconnection follows. Safe to call
  // from another thread at any time, also while Start is still connecting.
  void closeHub();

  // The hub client, once Start has created it.
  hubclient::ZelkoraClient* client() const { return zelkClient.get(); }

 private:
  // `answer`: an answer to a bus command, otherwise a core-service event (for the counters).
  void publish(const busclient::TavoMessage& message, bool answer);
  // Marks one command as taken; false once commands are no longer taken.
  bool takeCommand();
  // A taken command goes on after its handler returned (it waits for the core service).
  void commandContinues();
  void commandDone();
  template <class List>
  void publishList(const char* type, const char* service, const List& list, const busclient::TavoMessage* request);
  // A list command's answer from the cache: the list's bus JSON as prepared with the update.
  template <class T>
  void publishCached(const char* type, const hubclient::Snapshot* snapshot, hubclient::ListJson hubclient::Snapshot::*json,
                     hubclient::SharedList<T> hubclient::HubData::*list, const busclient::TavoMessage* request);
  void forwardEvents();

  std::shared_ptr<busclient::MqttTransport> mqtt;
  std::string zelkHost;
  hubclient::Settings hubSettings_;
  // Declared before the client: the client hands events to this queue until it is destroyed.
  Channel<hubclient::ZelkoraMsg> events_;
  std::unique_ptr<hubclient::ZelkoraClient> zelkClient;
  std::jthread forwarder_;

  std::shared_ptr<Health> health_ = std::make_shared<Health>();

  mutable std::mutex commandsMu_;  // also guards the setting of zelkClient in Start
  std::condition_variable commandsCv_;
  bool takingCommands_ = true;  // guarded by commandsMu_
  int commandsRunning_ = 0;     // guarded by commandsMu_
};

std::unique_ptr<ZelkoraAdapter> NewZelkoraAdapter(std::shared_ptr<busclient::MqttTransport> transport,
                                                  std::string host, hubclient::Settings hubSettings = {});

}  // namespace zelk::adapter

namespace zelk::json {
template <>
constexpr auto jsonFields<adapter::ShortcutRec>() {
  return std::tuple{field("id", &adapter::ShortcutRec::Id), field("name", &adapter::ShortcutRec::Name)};
}
}  // namespace zelk::json
