/*
 * Bridges the message bus and the core service in both directions. Bus commands enter through the
 * handler that Start installs and go to tavoToZelkMsg, which answers lists from the cached
 * snapshot, asks the hub client for shortcuts, or sends set requests on. Core-service events pass
 * through the events_ channel to a forwarder thread, which publishes them by way of zelkToTavoMsg.
 * The count of running commands and the flag that admits them share commandsMu_, so a stop can
 * refuse new commands and wait for those under way. The destructor takes these parts down in a
 * fixed order.
 */
#include "adapter/zelkora/zelkora.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/clock.hpp"
#include "common/excerpt.hpp"
#include "common/json/writer.hpp"
#include "common/log/log.hpp"
#include "common/random.hpp"
#include "model/requests.hpp"
#include "model/wire_version.hpp"

namespace zelk::adapter {

namespace {

constexpr const char* kRequestSource = "dovetailer";
constexpr const char* kRequestDestination = "zelkora";

// Identifier of a set request: nothing matches an answer against it, it only has to be present.
std::int64_t drawSetRequestId() { return random::intn(1000); }

// A signed decimal integer in the 64-bit range: an optional sign and digits, nothing else.
Result<std::int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid shortcut identifier \"" + std::string(text) + "\": no digits");
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid shortcut identifier \"" + std::string(text) + "\": not a decimal integer");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so that the next step cannot wrap: after 1844674407370955161 a
    // digit 5 still fits 64 unsigned bits, while a 6 is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return fail("invalid shortcut identifier \"" + std::string(text) + "\": out of range");
    magnitude = magnitude * 10 + d;
  }
  // The negative range reaches one further than the positive: 9223372036854775808 is accepted
  // behind a minus sign and refused without one.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return fail("invalid shortcut identifier \"" + std::string(text) + "\": out of range");
  // Negated while still unsigned, where wrapping is defined. For a magnitude of 2^63 a signed
  // negation would overflow; this way the cast gives the lowest 64-bit value.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// A JSON number as a 32-bit whole number: the fraction dropped, clamped to the 32-bit range.
std::int32_t toInt32Clamped(double v) {
  // NaN would fail both comparisons below and reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  // The limits come before the cast because converting an out-of-range double to an integer is
  // undefined. So -2.9 gives -2, and 3e9 gives 2147483647.
  if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(t);
}

}  // namespace

// Only stores its arguments; the client, the bus handler and the forwarder thread are set up in
// Start.
ZelkoraAdapter::ZelkoraAdapter(std::shared_ptr<busclient::MqttTransport> transport, std::string host,
                               hubclient::Settings hubSettings)
    : mqtt(std::move(transport)), zelkHost(std::move(host)), hubSettings_(std::move(hubSettings)) {}

// The order matters. The handler captures this, so it is taken off the transport first. The client
// goes next, while the channel it was given still exists. Closing the channel then makes the
// forwarder's receive return nothing, which ends its loop; joining before the close would wait
// forever.
ZelkoraAdapter::~ZelkoraAdapter() {
  if (mqtt) mqtt->SetMessageHandler(nullptr);
  zelkClient.reset();
  events_.close();
  if (forwarder_.joinable()) forwarder_.join();
}

std::unique_ptr<ZelkoraAdapter> NewZelkoraAdapter(std::shared_ptr<busclient::MqttTransport> transport,
                                                  std::string host, hubclient::Settings hubSettings) {
  return std::make_unique<ZelkoraAdapter>(std::move(transport), std::move(host), std::move(hubSettings));
}

Result<> ZelkoraAdapter::Start() {
  // The hub client exists before the bus handler is installed, so no command can ever meet a
  // missing client. Creating it connects nothing yet.
  auto client = hubclient::NewZelkoraClient(zelkHost, hubSettings_);
  {
    // An orderly stop may look for the client from another thread while this one still starts.
    std::lock_guard lk(commandsMu_);
    zelkClient = std::move(client);
  }
  zelkClient->RegisterMessageSubscriber(events_);

  mqtt->SetMessageHandler([this](const std::string& topic, const busclient::Address& address,
                                 busclient::TavoMessage message, std::string_view payload) {
    // An admitted command holds one count from here on, which stopTakingCommands waits for. A
    // refused one is neither counted nor answered.
    if (!takeCommand()) {
      log::debug("<ZelkAd> Stopping: command not taken");
      return;
    }
    // Released by a destructor, so an early return or an exception in tavoToZelkMsg still gives
    // the count back; a count left behind would make a later stop wait out its full time.
    struct Done {
      ZelkoraAdapter* self;
      ~Done() { self->commandDone(); }
    } done{this};
    tavoToZelkMsg(topic, address, std::move(message), payload);
  });
  // A failure here is only logged; what Start returns is the result of starting the core-service
  // client.
  if (auto r = mqtt->Subscribe(std::string(kCommandTopic)); !r) {
    log::error("<ZelkAd> Error subscribing to topic : ", r.error());
  }
  log::info("<tsdb> Connecting to zelkora  ", zelkHost);

  // Runs before the client is started, so events that arrive while that call is still under way
  // are already being taken from the channel.
  forwarder_ = std::jthread([this] { forwardEvents(); });
  return zelkClient->Start();
}

// Handles one event at a time on its own thread, so events are passed on in the order the channel
// gives them. An exception costs only the event at hand: it is logged and the loop goes on,
// whereas one leaving the thread's function would end the process.
void ZelkoraAdapter::forwardEvents() {
  for (;;) {
    auto event = events_.receive();
    if (!event) return;  // closed: the adapter is being destroyed
    try {
      // While the broker is slow to take what goes out, events wait here (and the core service's
      // events behind them wait in its client) instead of being dropped.
      mqtt->waitForRoom();
      zelkToTavoMsg(std::move(*event));
    } catch (const std::exception& e) {
      log::error("<ZelkAd> Event forwarding failed: ", e.what());
    } catch (...) {
      log::error("<ZelkAd> Event forwarding failed");
    }
  }
}

// Both directions send through here. The answer flag picks the counter: true for a reply to a
// command, false for an event from the core service.
void ZelkoraAdapter::publish(const busclient::TavoMessage& message, bool answer) {
  auto address = busclient::NewAddressFromString(kEventTopic);
  if (!address) return;  // the fixed topic always parses
  // Counted once the broker has taken it.
  (void)mqtt->Publish(std::move(*address), message, [health = health_, answer](bool taken) {
    // The callback holds its own share of the health record and does not capture this, so a late
    // confirmation does not depend on the adapter still existing.
    if (taken) (answer ? health->answers : health->events).fetch_add(1, std::memory_order_relaxed);
  });
}

// Flag and count are handled under one lock, so a command either gets in before a stop and is
// waited for, or finds the flag cleared. Each true must be matched by one commandDone.
bool ZelkoraAdapter::takeCommand() {
  std::lock_guard lk(commandsMu_);
  if (!takingCommands_) return false;
  ++commandsRunning_;
  return true;
}

// Adds a count for work that outlives the handler call. Call it while the handler's own count is
// still held: it does not test takingCommands_, and the total must not touch zero between the two,
// or a waiting stop would return too early.
void ZelkoraAdapter::commandContinues() {
  std::lock_guard lk(commandsMu_);
  ++commandsRunning_;
}

// The count drops under the lock, so stopTakingCommands cannot miss the change between testing the
// count and going to sleep.
void ZelkoraAdapter::commandDone() {
  {
    std::lock_guard lk(commandsMu_);
    --commandsRunning_;
  }
  commandsCv_.notify_all();
}

// Refuses new commands first, so the count can only fall to zero or grow through commandContinues.
// Returns true at once when nothing is running; false means the time ran out, and the remaining
// commands carry on.
bool ZelkoraAdapter::stopTakingCommands(std::chrono::milliseconds wait) {
  std::unique_lock lk(commandsMu_);
  takingCommands_ = false;
  return commandsCv_.wait_for(lk, wait, [&] { return commandsRunning_ == 0; });
}

int ZelkoraAdapter::commandsRunning() const {
  std::lock_guard lk(commandsMu_);
  return commandsRunning_;
}

// The lock covers only reading the pointer, which pairs with the assignment in Start. The close
// itself runs outside it, so commands can still finish meanwhile. Before Start has made a client
// this does nothing.
void ZelkoraAdapter::closeHub() {
  hubclient::ZelkoraClient* client = nullptr;
  {
    std::lock_guard lk(commandsMu_);
    client = zelkClient.get();
  }
  // The client lives as long as the adapter; closing it also ends a Start still connecting.
  if (client != nullptr) client->close();
}

// A null argument keeps the present record, because users of health_ dereference it untested. The
// pointer is replaced without a lock, so this belongs before Start, whose forwarder thread reads
// it.
void ZelkoraAdapter::setHealth(std::shared_ptr<Health> health) {
  if (health) health_ = std::move(health);
}

// Built from counters and the cache, without asking the core service. A missing transport gives
// false and zeros, a missing client default statistics. The counters are loaded one by one in
// relaxed order, so figures in one report may be a moment apart.
std::string ZelkoraAdapter::healthReport() const {
  json::Writer w(1024);
  auto time = [&](const std::optional<std::chrono::system_clock::time_point>& t) {
    if (t) {
      w.string(formatLocalTime(*t));
    } else {
      w.null();
    }
  };
  w.beginObject();
  w.key("version");
  w.string(ZELK_VERSION);
  w.key("uptime_s");
  w.number(clock::secondsSinceStart());
  w.key("rss_bytes");
  w.number(static_cast<std::uint64_t>(residentBytes()));

  w.key("mqtt");
  w.beginObject();
  w.key("connected");
  w.boolean(mqtt && mqtt->isConnected());
  w.key("connections");
  w.number(static_cast<std::uint64_t>(health_->busConnections.load(std::memory_order_relaxed)));
  w.key("last_connected");
  time(health_->busLastConnected());
  w.key("refused_messages");
  w.number(static_cast<std::uint64_t>(mqtt ? mqtt->droppedMessages() : 0));
  w.key("dropped_publications");
  w.number(static_cast<std::uint64_t>(mqtt ? mqtt->droppedPublications() : 0));
  w.endObject();

  const auto hub = zelkClient ? zelkClient->connectionStats() : hubclient::ZelkoraClient::ConnectionStats{};
  w.key("zelkora");
  w.beginObject();
  w.key("connected");
  w.boolean(hub.up);
  w.key("connections");
  w.number(static_cast<std::uint64_t>(hub.connections));
  w.key("last_connected");
  time(hub.lastConnected);
  w.key("last_refresh");
  time(hub.lastRefresh);
  w.key("refreshes_failed");
  w.number(static_cast<std::uint64_t>(hub.refreshesFailed));
  w.endObject();

  w.key("cache");
  w.beginObject();
  const auto snapshot = zelkClient ? zelkClient->InfraClient.getSnapshot() : nullptr;
  auto size = [&](const char* name, const auto& list) {
    w.key(name);
    if (list) {
      w.number(static_cast<std::uint64_t>(list->size()));
    } else {
      w.null();
    }
  };
  // Without a snapshot the size keys are left out. With one, an absent list is written as null,
  // which tells it from an empty list's 0.
  if (snapshot) {
    size("areas", snapshot->Data.Area);
    size("rooms", snapshot->Data.Room);
    size("things", snapshot->Data.Thing);
    size("devices", snapshot->Data.Device);
    size("shortcuts", snapshot->Data.Shortcut);
  }
  w.key("updated");
  time(zelkClient ? zelkClient->InfraClient.updatedAt() : std::nullopt);
  w.endObject();

  w.key("counters");
  w.beginObject();
  w.key("commands");
  w.number(static_cast<std::uint64_t>(health_->commands.load(std::memory_order_relaxed)));
  w.key("answers");
  w.number(static_cast<std::uint64_t>(health_->answers.load(std::memory_order_relaxed)));
  w.key("events");
  w.number(static_cast<std::uint64_t>(health_->events.load(std::memory_order_relaxed)));
  w.key("error_lines");
  w.number(static_cast<std::uint64_t>(log::service().errorLines()));
  w.endObject();
  w.endObject();
  return w.take();
}

// Publishes the list as the raw JSON value of one message. A null request marks an event, counted
// as such; otherwise the message is an answer to that command. Nothing goes out when the list
// cannot be written.
template <class List>
void ZelkoraAdapter::publishList(const char* type, const char* service, const List& list,
                                 const busclient::TavoMessage* request) {
  auto text = hubclient::encodeList(list);
  if (!text) {
    log::error("<ZelkAd> Can't encode ", type, ": ", text.error());
    return;
  }
  publish(busclient::NewMessage(type, service, "object", busclient::RawJson{std::move(*text)}, std::nullopt,
                                std::nullopt, request),
          request != nullptr);
}

// The two member pointers must name the same list in its two forms: the JSON text kept with the
// snapshot, and the records. Ready text is sent without encoding the records again.
template <class T>
void ZelkoraAdapter::publishCached(const char* type, const hubclient::Snapshot* snapshot,
                                  hubclient::ListJson hubclient::Snapshot::*json,
                                  hubclient::SharedList<T> hubclient::HubData::*list,
                                  const busclient::TavoMessage* request) {
  if (snapshot != nullptr && snapshot->*json) {
    publish(busclient::NewMessage(type, "zelk_db", "object", busclient::RawJson(snapshot->*json), std::nullopt,
                                  std::nullopt, request),
            true);
    return;
  }
  // No cache yet, or a list the cache could not write: written here, as the cache would have.
  publishList(type, "zelk_db", snapshot != nullptr ? snapshot->Data.*list : nullptr, request);
}

// Chooses by service first, then by type, after counting the command as taken, so unsupported ones
// count too. Those get no answer, and an unknown type under zelk_db does not even leave a log line
// of its own.
void ZelkoraAdapter::tavoToZelkMsg(const std::string& /*topic*/, const busclient::Address& /*address*/,
                                   busclient::TavoMessage message, std::string_view /*payload*/) {
  log::info("<ZelkAd> New tavo message");
  health_->commands.fetch_add(1, std::memory_order_relaxed);
  const std::string& service = message.Service;
  const std::string& type = message.Type;

  if (service == "zelk_mode") {
    if (type == "cmd.mode.set") {
      auto value = message.GetStringValue();
      if (!value) {
        log::info("<ZelkAd> Incorrect value type");
        return;
      }
      (void)SetMode(*value);
      return;
    }
    log::info("<ZelkAd> Unsupported msg type");
    return;
  }

  if (service == "zelk_shortcut") {
    // The same type name as for modes, but here the value is a shortcut's decimal identifier as
    // text, such as "12".
    if (type == "cmd.mode.set") {
      auto value = message.GetStringValue();
      if (!value) {
        log::info("<ZelkAd> Incorrect value type");
        return;
      }
      (void)SetShortcut(*value);
      return;
    }
    if (type == "cmd.shortcut.get_list") {
      // Answered when the core service answers (or the request times out): the commands behind
      // it, which the cache answers, do not wait for it.
      commandContinues();
      // Only what the answer takes from the command waits with it, not the whole command.
      busclient::TavoMessage request;
      // Moves a single field out of the message; service and type refer to other fields of it and
      // stay usable.
      request.UID = std::move(message.UID);
      getShortcutsAsync([this, request = std::move(request)](std::vector<ShortcutRec> list, std::optional<Error>) {
        // Gives back the count that commandContinues added, whichever way the callback ends.
        struct Done {
          ZelkoraAdapter* self;
          ~Done() { self->commandDone(); }
        } done{this};
        // The error is not used here: a failed request arrives with an empty list and is answered
        // with one.
        auto text = json::encode(list);
        if (!text) {
          log::error("<ZelkAd> Can't encode evt.shortcut.list_report: ", text.error());
          return;
        }
        publish(busclient::NewMessage("evt.shortcut.list_report", "zelk_shortcut", "object",
                                      busclient::RawJson{std::move(*text)}, std::nullopt, std::nullopt, &request),
                true);
      });
      return;
    }
    log::info("<ZelkAd> Unsupported msg type");
    return;
  }

  if (service == "zelk_db") {
    using hubclient::HubData;
    using hubclient::Snapshot;
    // Kept in a local until the answer is out, because publishCached receives only a plain pointer
    // into it.
    const auto snapshot = zelkClient ? zelkClient->InfraClient.getSnapshot() : nullptr;
    if (type == "cmd.area.get_list") {
      publishCached("evt.area.list_report", snapshot.get(), &Snapshot::areaJson, &HubData::Area, &message);
    } else if (type == "cmd.room.get_list") {
      publishCached("evt.room.list_report", snapshot.get(), &Snapshot::roomJson, &HubData::Room, &message);
    } else if (type == "cmd.thing.get_list") {
      publishCached("evt.thing.list_report", snapshot.get(), &Snapshot::thingJson, &HubData::Thing, &message);
    } else if (type == "cmd.device.get_list") {
      publishCached("evt.device.list_report", snapshot.get(), &Snapshot::deviceJson, &HubData::Device, &message);
    }
    return;
  }

  if (service == kBridgeService) {
    if (type == "cmd.health.get_report") {
      publish(busclient::NewMessage("evt.health.report", std::string(kBridgeService), "object",
                                    busclient::RawJson{healthReport()}, std::nullopt, std::nullopt, &message),
              true);
      return;
    }
    log::info("<ZelkAd> Unsupported msg type");
    return;
  }

  log::info("<ZelkAd> Unsupported service");
}

// An edit of rooms, things or devices passes on the records the message carries; a house or
// shortcut message gives a mode report whatever its command. The components exclude each other, so
// one message leads to at most one publication, and it is counted as an event.
void ZelkoraAdapter::zelkToTavoMsg(hubclient::ZelkoraMsg message) {
  const auto& data = message.Msg.Data;
  if (data.Cmd == "edit") {
    if (data.Component == "room") {
      publishList("evt.room.list_report", "zelk_db", data.Param.Room, nullptr);
    } else if (data.Component == "thing") {
      publishList("evt.thing.list_report", "zelk_db", data.Param.Thing, nullptr);
    } else if (data.Component == "device") {
      publishList("evt.device.list_report", "zelk_db", data.Param.Device, nullptr);
    }
  }
  if (data.Component == "house") {
    const std::string& mode = data.Param.House.Mode;
    log::debug("mode changed to :", excerpt(mode));  // from a frame: at most a few hundred bytes
    log::info("<ZelkAd> mode change ");
    publish(busclient::NewStringMessage("evt.mode.report", "zelk_mode", mode, std::nullopt, std::nullopt, nullptr),
            false);
  } else if (data.Component == "shortcut") {
    // An identifier that is not a number gives a null pointer here, and nothing is published. An
    // identifier of 7.0 goes out as the text "7".
    if (const double* id = data.Id.asNumber()) {
      log::info("<ZelkAd> Shortcut change ");
      publish(busclient::NewStringMessage("evt.mode.report", "zelk_shortcut", std::to_string(toInt32Clamped(*id)),
                                          std::nullopt, std::nullopt, nullptr),
              false);
    }
  }
}

// The mode name travels in the Id field, beside the fixed component "mode". That takes the model's
// request, whose Id holds free-form JSON; the hub client's request in SetShortcut has a 32-bit
// number there.
Result<> ZelkoraAdapter::SetMode(const std::string& mode) {
  const std::int64_t requestId = drawSetRequestId();
  model::ZelkoraMsgRequest request;
  request.Ver = model::kWireVersion;
  request.Msg.Type = "request";
  request.Msg.Src = kRequestSource;
  request.Msg.Dst = kRequestDestination;
  request.Msg.Data.Cmd = "set";
  request.Msg.Data.Component = json::Any("mode");
  request.Msg.Data.RequestID = requestId;
  request.Msg.Data.Id = json::Any(mode);
  if (!zelkClient) return fail("no core-service client");
  return zelkClient->SendJsonMessage(request);
}

Result<> ZelkoraAdapter::SetShortcut(const std::string& identifier) {
  // Drawn before the text is looked at, so a rejected command still uses up one number.
  const std::int64_t requestId = drawSetRequestId();
  auto number = parseDecimal(identifier);
  if (!number) return std::unexpected(number.error());
  // The request's identifier field is 32 bits wide; cutting a larger number down would run a
  // different shortcut, so such a number is refused like any other bad identifier.
  if (*number < std::numeric_limits<std::int32_t>::min() || *number > std::numeric_limits<std::int32_t>::max()) {
    // For example, 4294967301 passes parseDecimal, but its low 32 bits are 5.
    return fail("invalid shortcut identifier \"" + identifier + "\": out of range");
  }
  hubclient::ZelkoraMsgRequest request;
  request.Ver = model::kWireVersion;
  request.Msg.Type = "request";
  request.Msg.Src = kRequestSource;
  request.Msg.Dst = kRequestDestination;
  request.Msg.Data.Cmd = "set";
  request.Msg.Data.Component = json::Any("shortcut");
  // A double holds whole numbers up to 2^53 exactly, so the small request number is unchanged.
  request.Msg.Data.RequestID = json::Any(static_cast<double>(requestId));
  request.Msg.Data.Id = static_cast<std::int32_t>(*number);
  if (!zelkClient) return fail("no core-service client");
  return zelkClient->SendMessage(request);
}

namespace {
// An answer without a shortcut list gives an empty result, the same as one whose list is empty.
std::vector<ShortcutRec> shortcutRecs(const hubclient::ZelkoraMsg& answer) {
  std::vector<ShortcutRec> list;
  if (const auto& shortcuts = answer.Msg.Data.Param.Shortcut) {
    list.reserve(shortcuts->size());
    for (const auto& s : *shortcuts) list.push_back(ShortcutRec{std::to_string(s.ID), s.Client.Name});
  }
  return list;
}
}  // namespace

// Without a client, done runs on the spot, before this returns; otherwise it is handed to the
// client with the request. A caller must therefore not hold a lock that done needs.
void ZelkoraAdapter::getShortcutsAsync(ShortcutsDone done) {
  if (!zelkClient) return done({}, Error("no core-service client"));
  zelkClient->getMessageAsync({"shortcut"}, [done = std::move(done)](Result<hubclient::ZelkoraMsg> answer) mutable {
    // Keeps a standard exception, from building the list or from done, out of the client code that
    // runs this callback.
    try {
      if (!answer) return done({}, answer.error());
      done(shortcutRecs(*answer), std::nullopt);
    } catch (const std::exception& e) {
      log::error("<ZelkAd> Shortcut list answer failed: ", e.what());
    }
  });
}

// Returns the answer directly instead of through a callback. Tell a failure by the second member,
// since an empty list also comes from an answer without shortcuts.
std::pair<std::vector<ShortcutRec>, std::optional<Error>> ZelkoraAdapter::GetShortcuts() {
  std::vector<ShortcutRec> list;
  if (!zelkClient) return {std::move(list), Error("no core-service client")};
  auto answer = zelkClient->GetMessage({"shortcut"});
  if (!answer) return {std::move(list), answer.error()};
  return {shortcutRecs(*answer), std::nullopt};
}

}  // namespace zelk::adapter
