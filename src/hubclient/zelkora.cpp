#include "hubclient/zelkora.hpp"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <list>
#include <thread>

#include "common/excerpt.hpp"
#include "common/log/log.hpp"
#include "common/random.hpp"

namespace zelk::hubclient {

namespace {

constexpr std::string_view kVersion = "ygspyFyFdgu";

// Thrown inside the reader task to end it through its fault handler.
struct ReaderFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool is_reconnect_close(int code) { return code == 1000 || code == 1001 || code == 1006; }

template <class T>
void append(json::ListOf<T>& list, T value) {
  if (!list) list.emplace();
  list->push_back(std::move(value));
}

}  // namespace

// The client's tasks. Each runs on its own thread; a finished task's thread is joined when the
// next task starts, and the destructor joins the rest. A task may start tasks (the reader's
// fault handler starts the next reader), but never waits for itself.
class ZelkoraClient::Tasks {
 public:
  ~Tasks() { joinAll(); }

  template <class F>
  bool spawn(F fn) {
    std::lock_guard lk(m_);
    if (closed_) return false;
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    list_.push_back(Entry{std::thread([fn = std::move(fn), done]() mutable {
                            fn();
                            done->store(true);
                          }),
                          done});
    return true;
  }

  // No task starts after this; waits for every running one.
  void joinAll() {
    for (;;) {
      std::list<Entry> batch;
      {
        std::lock_guard lk(m_);
        closed_ = true;
        batch.swap(list_);
      }
      if (batch.empty()) return;
      for (auto& e : batch) {
        if (e.thread.joinable()) e.thread.join();
      }
    }
  }

  std::size_t running() {
    std::lock_guard lk(m_);
    reapLocked();
    return list_.size();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked() {
    for (auto it = list_.begin(); it != list_.end();) {
      if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
        it->thread.join();
        it = list_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex m_;
  std::list<Entry> list_;
  bool closed_ = false;
};

// --- construction and stop ---------------------------------------------------------------------

ZelkoraClient::ZelkoraClient(std::string h, Settings settings)
    : host(std::move(h)), settings_(std::move(settings)), tasks_(std::make_unique<Tasks>()) {
  refresher_ = std::make_unique<Refresher>(
      [this] { return fetchSite(); },
      [this](ZelkoraMsg answer) { return sendUntilStopped(InfraClient.InboundMsg, answer); },
      [](const std::string& fault) { log::error("<ZelkClient> Refresh error: ", fault); },
      settings_.refreshes_per_second);
  internalDispatcher();
}

std::unique_ptr<ZelkoraClient> NewZelkoraClient(const std::string& host, Settings settings) {
  return std::make_unique<ZelkoraClient>(host, std::move(settings));
}

ZelkoraClient::~ZelkoraClient() {
  {
    std::lock_guard lk(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  statusWatchdog.close();
  dispatcherQueue_.close();
  {
    std::lock_guard lk(requestsMu_);
    for (auto& [id, queue] : runningRequests) queue->close();
  }
  if (auto c = currentClient()) c->abort();
  // The refresher's fetch and hand-over both end once stopping_ is set and the request queues
  // are closed; it goes before the cache it feeds.
  refresher_->Stop();
  tasks_->joinAll();
  setClient(nullptr);
}

void ZelkoraClient::Close() {
  {
    std::lock_guard lk(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // The reader sees stopping_ when its read fails and neither reconnects nor logs a fault.
  if (auto c = currentClient()) c->close();
}

ZelkoraClient::ConnectionStats ZelkoraClient::connectionStats() const {
  ConnectionStats s;
  if (auto c = currentClient()) s.up = c->is_open();
  s.refreshesFailed = refresher_->counts().failed;
  std::lock_guard lk(statsMu_);
  s.connections = connections_;
  s.lastConnected = lastConnected_;
  s.lastRefresh = lastRefresh_;
  return s;
}

void ZelkoraClient::RegisterMessageSubscriber(Channel<ZelkoraMsg>& queue) {
  std::lock_guard lk(subscribersMu_);
  subscribers.push_back(&queue);
}

void ZelkoraClient::setStatusObserver(std::function<void(ClientStatus)> fn) {
  std::lock_guard lk(observerMu_);
  statusObserver_ = std::move(fn);
}

Refresher::Counts ZelkoraClient::refreshCounts() const { return refresher_->counts(); }

std::size_t ZelkoraClient::pendingRequests() const {
  std::lock_guard lk(requestsMu_);
  return runningRequests.size();
}

bool ZelkoraClient::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(stopMu_);
  return !stopCv_.wait_for(lk, d, [&] { return stopping_.load(); });
}

bool ZelkoraClient::sendUntilStopped(Channel<ZelkoraMsg>& queue, const ZelkoraMsg& value) {
  // The queue has no buffer: this waits until it is taken. Offered in slices so that a stop
  // is noticed while a receiver is slow.
  while (!stopping_) {
    if (queue.send_for(value, 100ms)) return true;
    if (queue.closed()) return false;
  }
  return false;
}

std::shared_ptr<Connection> ZelkoraClient::currentClient() const {
  std::lock_guard lk(clientMu_);
  return client;
}

void ZelkoraClient::setClient(std::shared_ptr<Connection> c) {
  std::shared_ptr<Connection> old;
  {
    std::lock_guard lk(clientMu_);
    old = std::exchange(client, std::move(c));
  }
  // `old` is released here, outside the lock; its destructor closes it if nobody else holds it.
}

void ZelkoraClient::clearRunningRequests() {
  std::lock_guard lk(requestsMu_);
  runningRequests.clear();
}

// --- connection ----------------------------------------------------------------------------------

Result<> ZelkoraClient::Start() {
  clearRunningRequests();
  connect();
  if (stopping_) return {};
  tasks_->spawn([this] { readerTask(); });
  return {};
}

Result<> ZelkoraClient::connect() {
  try {
    log::info("<ZelkClient> Connecting to ", "ws://" + host + "/ws");
    bool failed = false;
    while (!stopping_) {
      auto c = Connection::dial(host, settings_.connection);
      setClient(c ? *c : nullptr);
      if (stopping_) {
        // Close() may have looked for a connection before this one was set: closed here alike.
        if (c) (*c)->close();
        return {};
      }
      if (c) {
        {
          std::lock_guard lk(statsMu_);
          ++connections_;
          lastConnected_ = std::chrono::system_clock::now();
        }
        log::info("<ZelkClient> WS Client is connected", "<nil>");
        if (failed) statusWatchdog.send(ClientStatusReconnected);
        statusWatchdog.send(ClientStatusConnected);
        return {};
      }
      log::error("<ZelkClient> Dial error", c.error());
      if (!pause(settings_.dial_retry_pause)) return {};
      statusWatchdog.send(ClientStatusDisconnected);
      clearRunningRequests();
      failed = true;
    }
  } catch (const std::exception& e) {
    log::error("<ZelkClient> Process CRASHED with error : ", e.what());
  } catch (...) {
    log::error("<ZelkClient> Process CRASHED with error : ", "unknown fault");
  }
  return {};
}

void ZelkoraClient::readerTask() {
  const std::shared_ptr<Connection> first = currentClient();
  std::string fault;
  try {
    readLoop();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  if (first) first->close();
  if (stopping_) return;
  log::error("<ZelkClient> Process CRASHED with error: ", fault);
  Start();
}

void ZelkoraClient::readLoop() {
  while (!stopping_) {
    const auto conn = currentClient();
    if (!conn) throw ReaderFault("no websocket connection to the core service");
    auto frame = conn->read();
    if (stopping_) return;
    if (!frame) {
      const ReadError& e = frame.error();
      if (e.is_dropped()) {
        // Most likely the answer to the site refresh, which is no smaller when asked for again:
        // the connection is given up as for any read failure, but the next one, and with it the
        // next full-site request, waits for the reconnect pause instead of following at once.
        log::error("<ZelkClient> Other error (cmd:,comp:): ", e.text, " (setting ", kMaxMessageSetting,
                   "); reconnecting after ", settings_.reconnect_pause.count(), " ms");
        conn->close();
        if (!pause(settings_.reconnect_pause)) return;
        connect();
        continue;
      }
      if (is_reconnect_close(e.close_code)) {
        log::error("<ZelkClient> CloseError, Reconnecting after 7 seconds:", e.text);
        if (!pause(settings_.reconnect_pause)) return;
        connect();
        continue;
      }
      // Another close code or a network error: this connection is broken for good and every
      // further read would fail at once. Log it once and start over with a new connection.
      log::error("<ZelkClient> Other error (cmd:,comp:): ", e.text);
      throw ReaderFault(e.text);
    }

    ZelkoraMsg msg;
    if (auto decoded = DecodeZelkoraMsg(frame->data, msg); !decoded) {
      // Texts from the frame: a few hundred bytes of each at most.
      log::error("<ZelkClient> Other error (cmd:", Excerpt(msg.Msg.Data.Cmd), ",comp:", Excerpt(msg.Msg.Data.Component),
                 "): ", decoded.error());
      continue;  // the connection is still usable
    }
    if (msg.Msg.Type == "response") {
      deliverResponse(msg);
      continue;
    }
    msg = addExtraInfo(std::move(msg));
    std::vector<Channel<ZelkoraMsg>*> targets;
    {
      std::lock_guard lk(subscribersMu_);
      targets = subscribers;
    }
    for (auto* queue : targets) {
      if (!sendUntilStopped(*queue, msg) && stopping_) return;
    }
  }
}

void ZelkoraClient::deliverResponse(const ZelkoraMsg& msg) {
  const std::string* id = msg.Msg.Data.RequestID.as_string();
  if (!id) return;  // a number never matches
  std::vector<std::shared_ptr<Channel<ZelkoraMsg>>> waiting;
  {
    std::lock_guard lk(requestsMu_);
    for (const auto& [key, queue] : runningRequests) {
      if (std::to_string(key) == *id) waiting.push_back(queue);
    }
  }
  // A requester that stops waiting closes its queue, which ends this send at once.
  for (auto& queue : waiting) queue->send(msg);
}

// --- requests ------------------------------------------------------------------------------------

Result<> ZelkoraClient::writeText(std::string text) {
  std::lock_guard lk(writeLock);
  const auto c = currentClient();
  if (!c) return fail("websocket: no connection to the core service");
  return c->write_text(std::move(text));
}

Result<> ZelkoraClient::SendMessage(const ZelkoraMsgRequest& request) {
  auto text = EncodeRequest(request);
  if (!text) return std::unexpected(text.error());
  return writeText(std::move(*text));
}

Result<ZelkoraMsg> ZelkoraClient::GetMessage(const std::vector<std::string>& components) {
  const std::int64_t id = random::intn(random::int31());
  ZelkoraMsgRequest req;
  req.Ver = std::string(kVersion);
  req.Msg.Type = "request";
  req.Msg.Src = "mild-wren";
  req.Msg.Dst = "zelkora";
  req.Msg.Data.Cmd = "get";
  req.Msg.Data.Param.Components = components;
  req.Msg.Data.RequestID = Any(std::to_string(id));

  auto queue = std::make_shared<Channel<ZelkoraMsg>>();
  {
    std::lock_guard lk(requestsMu_);
    if (stopping_) queue->close();
    runningRequests[id] = queue;
  }
  auto written = SendMessage(req);
  if (!written) log::error(written.error());

  // A request that was never sent has no answer to wait for: it ends at once with the write's
  // error, and the caller answers as it does on a time-out.
  auto answer = written ? queue->receive_for(settings_.request_timeout) : std::nullopt;
  {
    std::lock_guard lk(requestsMu_);
    // Another request may have drawn the same identifier since; leave its entry alone.
    if (auto it = runningRequests.find(id); it != runningRequests.end() && it->second == queue) runningRequests.erase(it);
  }
  queue->close();
  if (answer) return std::move(*answer);
  if (!written) return std::unexpected(written.error());
  if (!stopping_) log::info("<ZelkClient> Timeout 5 sec");
  return fail("Timeout");
}

// --- events --------------------------------------------------------------------------------------

ZelkoraMsg ZelkoraClient::addExtraInfo(ZelkoraMsg msg) {
  if (msg.Msg.Type != "request") return msg;
  const auto& cmd = msg.Msg.Data.Cmd;
  const auto& component = msg.Msg.Data.Component;
  auto& request = msg.Msg.Request;
  if (component == "room" && (cmd == "delete" || cmd == "set")) {
    append(request.Param.Room, InfraClient.GetRoomById(request.Id));
  } else if (component == "device" && (cmd == "delete" || cmd == "edit" || cmd == "set")) {
    const double* id = msg.Msg.Data.Id.as_number();
    if (!id) return msg;
    request.Param = msg.Msg.Data.Param;
    request.Component = Any(component);
    request.Cmd = cmd;
    const double whole = std::trunc(*id);
    // An identifier beyond the 32-bit range names no device.
    const bool fits = whole >= -2147483648.0 && whole <= 2147483647.0;
    append(request.Param.Device, fits ? InfraClient.GetDeviceById(static_cast<std::int32_t>(whole)) : Device{});
    append(request.Param.Room, InfraClient.GetRoomById(request.Param.Device->front().Room));
  } else if (component == "shortcut" && cmd == "set") {
    const Shortcut found = InfraClient.GetShortcutById(request.Id);
    Shortcut s;
    s.ID = found.ID;
    s.Client.Name = found.Client.Name;
    append(request.Param.Shortcut, std::move(s));
  }
  return msg;
}

void ZelkoraClient::internalDispatcher() {
  {
    std::lock_guard lk(subscribersMu_);
    subscribers.push_back(&dispatcherQueue_);
  }
  InfraClient.StartReceiving();
  tasks_->spawn([this] { dispatcherTask(); });
}

void ZelkoraClient::dispatcherTask() {
  for (;;) {
    auto next = select(dispatcherQueue_, statusWatchdog);
    if (!next || stopping_) return;
    try {
      if (next->index() == 0) {
        // The refresher never blocks the dispatcher: it starts a fetch, or marks the site
        // dirty while one is in flight, so a burst of events costs neither threads nor fetches.
        if (refreshCheck(std::get<0>(*next))) refresher_->Request();
        continue;
      }
      const ClientStatus status = std::get<1>(*next);
      {
        std::lock_guard lk(observerMu_);
        if (statusObserver_) statusObserver_(status);
      }
      if (status == ClientStatusConnected) {
        // Not waited for here: that would stop the dispatcher from taking events, and an event
        // read ahead of the answer would then hold the reader.
        refresher_->Request();
      } else {
        log::error("Status error:", status);
      }
    } catch (const std::exception& e) {
      log::error("<ZelkClient> Dispatcher error: ", e.what());
    }
  }
}

bool ZelkoraClient::refreshCheck(const ZelkoraMsg& msg) {
  const auto& data = msg.Msg.Data;
  return (data.Cmd == "edit" && data.Param.Rn != "pale_wren") || (data.Cmd == "set" && data.Component == "house");
}

Result<ZelkoraMsg> ZelkoraClient::fetchSite() {
  auto answer = GetMessage(kRefreshComponents);
  // Sending the empty message would wipe the cache: it keeps what it holds.
  if (!answer && !stopping_) log::error("<ZelkClient> Site data refresh failed, cache kept: ", answer.error());
  // So does an answer in which one record does not decode: its lists would lack that record, or
  // be empty, and it is logged with the record's place so that the sender can be put right.
  if (answer && answer->Msg.Data.ParamError) {
    const Error& bad = *answer->Msg.Data.ParamError;
    log::error("<ZelkClient> Site data refresh failed, cache kept: ", bad.located.empty() ? bad.text : bad.located);
    return std::unexpected(bad);
  }
  if (answer) {
    std::lock_guard lk(statsMu_);
    lastRefresh_ = std::chrono::system_clock::now();
  }
  return answer;
}

}  // namespace zelk::hubclient
