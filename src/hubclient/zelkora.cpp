#include "hubclient/zelkora.hpp"

#include <cmath>
#include <exception>
#include <future>

#include "common/excerpt.hpp"
#include "common/log/log.hpp"
#include "common/random.hpp"
#include "hubclient/policy/enrichment.hpp"
#include "model/wire_version.hpp"

namespace zelk::hubclient {

namespace {

constexpr const char* kNoConnection = "websocket: no connection to the core service";
constexpr const char* kConnectionLost = "websocket: the connection to the core service was lost";
constexpr const char* kStopping = "websocket: the client is stopping";

// Runs one step of the client's work, logging what it throws: a handler's fault never ends the
// loop, nor leaves it without the step's log line.
template <class F>
void guarded(const char* what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::error("<ZelkClient> ", what, " failed: ", e.what());
  } catch (...) {
    log::error("<ZelkClient> ", what, " failed");
  }
}

}  // namespace

// --- construction and stop ---------------------------------------------------------------------

ZelkoraClient::ZelkoraClient(std::string h, Settings settings)
    : host(std::move(h)),
      settings_(std::move(settings)),
      loopOwner_(settings_.loop ? settings_.loop : std::make_shared<Loop>("zelk-hub-loop")),
      loop_(*loopOwner_),
      refresh_(settings_.refreshesPerSecond, settings_.refreshRetryPause),
      connectTimer_(loop_),
      requestTimer_(loop_),
      refreshTimer_(loop_) {
  publishStats();
}

std::unique_ptr<ZelkoraClient> NewZelkoraClient(const std::string& host, Settings settings) {
  return std::make_unique<ZelkoraClient>(host, std::move(settings));
}

void ZelkoraClient::beginStop() {
  stopping_ = true;
  {
    std::lock_guard lk(startMu_);  // a Start waiting sees stopping_ once woken
  }
  startCv_.notify_all();
}

void ZelkoraClient::cancelTimers() {
  connectTimer_.cancel();
  refreshTimer_.cancel();
  requestTimer_.cancel();
}

ReconnectPauses ZelkoraClient::pauses() const { return {settings_.reconnectPause, settings_.dialRetryPause}; }

ZelkoraClient::~ZelkoraClient() {
  beginStop();
  for (auto* queue : subscribers) queue->onTake(nullptr);
  // The connection is dropped on the loop, where everything of the session runs; a loop held up
  // by a handler is stopped all the same after a while.
  auto dropped = std::make_shared<std::promise<void>>();
  auto done = dropped->get_future();
  loop_.post([this, dropped] {
    cancelTimers();
    if (client) {
      client->detach();
      client->abort();
    }
    dropped->set_value();
  });
  done.wait_for(settings_.connection.closeLimit + 2s);
  if (!settings_.loop) loop_.stop();  // a shared loop is its owner's to stop
  // No handler runs from here on: requests still waiting are told on this thread.
  for (auto& d : runningRequests.takeAll()) d(fail(kStopping));
  client.reset();
}

void ZelkoraClient::close() {
  beginStop();
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  loop_.post([this, closed] {
    // Requests still waiting end with the connection's close.
    connectTimer_.cancel();
    refreshTimer_.cancel();
    if (!client) return closed->set_value();
    client->close([closed] { closed->set_value(); });
  });
  if (loop_.inLoop()) return;
  // The session bounds the close handshake by closeLimit and then drops the connection.
  done.wait_for(settings_.connection.closeLimit + 2s);
}

ZelkoraClient::ConnectionStats ZelkoraClient::connectionStats() const {
  ConnectionStats s;
  s.up = up_;
  std::lock_guard lk(statsMu_);
  s.refreshesFailed = refreshCounts_.failed;
  s.connections = connections_;
  s.lastConnected = lastConnected_;
  s.lastRefresh = lastRefresh_;
  return s;
}

void ZelkoraClient::RegisterMessageSubscriber(Channel<ZelkoraMsg>& queue) {
  subscribers.push_back(&queue);
  // Each time the subscriber takes an event the loop offers it the next one.
  queue.onTake([this] { loop_.post([this] { pumpEvents(); }); });
}

void ZelkoraClient::setStatusObserver(std::function<void(ClientStatus)> fn) {
  loop_.post([this, fn = std::move(fn)]() mutable { statusObserver_ = std::move(fn); });
}

RefreshPolicy::Counts ZelkoraClient::refreshCounts() const {
  std::lock_guard lk(statsMu_);
  return refreshCounts_;
}

std::size_t ZelkoraClient::pendingRequests() const {
  std::lock_guard lk(statsMu_);
  return pending_;
}

void ZelkoraClient::publishStats() {
  {
    std::lock_guard lk(statsMu_);
    refreshCounts_ = refresh_.counts();
    pending_ = runningRequests.size();
  }
  {
    std::lock_guard lk(changeMu_);
    ++changes_;
  }
  changeCv_.notify_all();
}

bool ZelkoraClient::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(changeMu_);
  for (;;) {
    // pred runs without the lock, so the loop never waits for a test's check.
    const std::uint64_t seen = changes_;
    lk.unlock();
    if (pred()) return true;
    lk.lock();
    if (!changeCv_.wait_until(lk, deadline, [&] { return changes_ != seen; })) {
      lk.unlock();
      return pred();
    }
  }
}

// --- connection ----------------------------------------------------------------------------------

Result<> ZelkoraClient::Start() {
  {
    std::lock_guard lk(startMu_);
    started_ = false;
  }
  loop_.post([this] { connect(); });
  std::unique_lock lk(startMu_);
  startCv_.wait(lk, [&] { return started_ || stopping_; });
  return {};
}

void ZelkoraClient::connect() {
  if (stopping_ || connecting_) return;
  guarded("Connection routine", [&] {
    log::info("<ZelkClient> Connecting to ", "ws://" + host + "/ws");
    connecting_ = true;
    failed_ = false;
    dial();
  });
}

void ZelkoraClient::dial() {
  if (stopping_) return;
  SessionCallbacks cb;
  cb.onOpen = [this] { guarded("Connection routine", [&] { onOpen(); }); };
  cb.onDialFailed = [this](Error e) { guarded("Connection routine", [&] { onDialFailed(std::move(e)); }); };
  cb.onFrame = [this](Frame f) { guarded("Reader", [&] { onFrame(std::move(f)); }); };
  cb.onDropped = [this](ReadError e) { guarded("Reader", [&] { onDropped(std::move(e)); }); };
  cb.onClosed = [this](ReadError e) { guarded("Reader", [&] { onClosed(std::move(e)); }); };
  client = Session::open(loop_, host, settings_.connection, std::move(cb));
}

void ZelkoraClient::onOpen() {
  connecting_ = false;
  readingPaused_ = false;
  up_ = true;
  {
    std::lock_guard lk(statsMu_);
    ++connections_;
    lastConnected_ = std::chrono::system_clock::now();
  }
  log::info("<ZelkClient> WS Client is connected", "<nil>");
  if (failed_) status(ClientStatusReconnected);
  status(ClientStatusConnected);
  {
    std::lock_guard lk(startMu_);
    started_ = true;
  }
  startCv_.notify_all();
  // Events held while the previous connection was paused go on to their subscribers.
  pumpEvents();
}

void ZelkoraClient::onDialFailed(Error e) {
  client.reset();
  if (stopping_) return;
  const auto step = afterDialFailure(e, pauses());
  for (const auto& line : step.errorLines) log::error(line);
  connectTimer_.after(step.pause, [this] {
    guarded("Connection routine", [&] {
      status(ClientStatusDisconnected);
      failAllRequests(kNoConnection);
      failed_ = true;
      dial();
    });
  });
}

void ZelkoraClient::onClosed(ReadError e) {
  if (stopping_) {
    up_ = false;
    failAllRequests(kStopping);
    return;
  }
  const auto step = afterLoss(e, pauses());
  lose(step.errorLines, step.pause);
}

void ZelkoraClient::onDropped(ReadError e) {
  if (stopping_) return;
  // The connection stays usable, but it is given up all the same: what was too large, most
  // likely the site answer, is no smaller when asked for again, so the next connection (and
  // with it the next full-site request) waits for the reconnect pause.
  const auto step = afterOversized(e, pauses());
  if (client) {
    client->detach();
    client->close(nullptr);
  }
  lose(step.errorLines, step.pause);
}

void ZelkoraClient::lose(std::vector<std::string> errorLines, std::chrono::milliseconds pause) {
  up_ = false;
  if (client) {
    client->detach();
    // A session still open is dropped; one in its orderly close finishes that on its own.
    if (client->isOpen()) client->abort();
    client.reset();
  }
  for (const auto& line : errorLines) log::error(line);
  // Nothing that waits on the lost connection gets an answer: it is told at once, and the
  // refresh after the next connection never waits behind a fetch sent on this one.
  failAllRequests(kConnectionLost);
  connectTimer_.after(pause, [this] { connect(); });
}

void ZelkoraClient::status(ClientStatus s) {
  if (statusObserver_) guarded("Status observer", [&] { statusObserver_(s); });
  if (s == ClientStatusConnected) {
    refresh_.connected();
    publishStats();
    pumpRefresh();
  } else {
    log::error("Status error:", s);
  }
}

// --- reading ---------------------------------------------------------------------------------------

void ZelkoraClient::onFrame(Frame frame) {
  ZelkoraMsg msg;
  if (auto decoded = decodeZelkoraMsg(frame.data, msg); !decoded) {
    // Texts from the frame: a few hundred bytes of each at most.
    log::error("<ZelkClient> Other error (cmd:", excerpt(msg.Msg.Data.Cmd), ",comp:", excerpt(msg.Msg.Data.Component),
               "): ", decoded.error());
    return;  // the connection is still usable
  }
  const std::size_t weight = frame.data.size();
  frame.data = std::string();  // the text is not needed any more: a site answer frees it here
  if (msg.Msg.Type == "response") {
    deliverResponse(std::move(msg));
    return;
  }
  dispatch(addExtraInfo(std::move(msg)), weight);
}

void ZelkoraClient::deliverResponse(ZelkoraMsg msg) {
  const std::string* id = msg.Msg.Data.RequestID.asString();
  if (!id) return;  // a number never matches
  auto done = runningRequests.take(*id);
  if (!done) return;  // its request is no longer waiting
  publishStats();
  (*done)(std::move(msg));
}

// --- events ----------------------------------------------------------------------------------------

void ZelkoraClient::dispatch(ZelkoraMsg msg, std::size_t weight) {
  // The dispatcher's work comes first: a change marks the site dirty.
  if (refreshCheck(msg)) {
    refresh_.request();
    publishStats();
    pumpRefresh();
  }
  if (subscribers.empty()) return;
  outbox_.push_back(PendingEvent{std::move(msg), weight});
  outboxBytes_ += weight;
  pumpEvents();
}

void ZelkoraClient::pumpEvents() {
  while (!outbox_.empty()) {
    PendingEvent& e = outbox_.front();
    while (e.next < subscribers.size()) {
      Channel<ZelkoraMsg>& queue = *subscribers[e.next];
      if (queue.closed()) {
        ++e.next;
        continue;
      }
      // Every subscriber gets a copy of its own; the last one takes the event itself.
      if (e.next + 1 == subscribers.size()) {
        if (!queue.tryOffer(e.msg)) break;
      } else {
        ZelkoraMsg copy = e.msg;
        if (!queue.tryOffer(copy)) break;
      }
      ++e.next;
    }
    if (e.next < subscribers.size()) break;  // a subscriber has not taken its previous event yet
    outboxBytes_ -= e.weight;
    outbox_.pop_front();
  }
  // Back-pressure: while the subscribers are behind, nothing more is read off the socket.
  const bool full = outbox_.size() >= settings_.eventBacklog || outboxBytes_ >= settings_.eventBacklogBytes;
  const bool roomy = outbox_.size() <= settings_.eventBacklog / 2 && outboxBytes_ <= settings_.eventBacklogBytes / 2;
  if (full && !readingPaused_ && client) {
    client->pauseReading();
    readingPaused_ = true;
  } else if (roomy && readingPaused_) {
    readingPaused_ = false;
    if (client) client->resumeReading();
  }
}

// --- requests ------------------------------------------------------------------------------------

Result<> ZelkoraClient::writeText(std::string text) {
  if (stopping_) return fail(kStopping);
  if (!up_) return fail(kNoConnection);
  loop_.post([this, text = std::move(text)]() mutable {
    if (!client || !up_) {
      log::error(kNoConnection);
      return;
    }
    client->write(std::move(text), false, [](Result<void> written) {
      if (!written) log::error(written.error());
    });
  });
  return {};
}

Result<> ZelkoraClient::SendMessage(const ZelkoraMsgRequest& request) {
  auto text = encodeRequest(request);
  if (!text) return std::unexpected(text.error());
  return writeText(std::move(*text));
}

void ZelkoraClient::getMessageAsync(const std::vector<std::string>& components, RequestDone done) {
  loop_.post([this, components, done = std::move(done)]() mutable { startRequest(std::move(components), std::move(done)); });
}

Result<ZelkoraMsg> ZelkoraClient::GetMessage(const std::vector<std::string>& components) {
  if (loop_.inLoop()) return fail("GetMessage: called on the client's own loop, which it would block");
  auto answer = std::make_shared<std::promise<Result<ZelkoraMsg>>>();
  auto outcome = answer->get_future();
  getMessageAsync(components, [answer](Result<ZelkoraMsg> r) { answer->set_value(std::move(r)); });
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return fail(kStopping);  // the client went away before the request was made
  }
}

void ZelkoraClient::startRequest(std::vector<std::string> components, RequestDone done) {
  if (stopping_) return done(fail(kStopping));
  const std::int64_t id = random::intn(random::int31());
  ZelkoraMsgRequest req;
  req.Ver = std::string(model::kWireVersion);
  req.Msg.Type = "request";
  req.Msg.Src = "mild-wren";
  req.Msg.Dst = "zelkora";
  req.Msg.Data.Cmd = "get";
  req.Msg.Data.Param.Components = std::move(components);
  req.Msg.Data.RequestID = Any(std::to_string(id));
  auto text = encodeRequest(req);
  if (!text) return done(std::unexpected(text.error()));
  // A request that cannot be sent has no answer to wait for: it ends at once with the error,
  // and the caller answers as it does on a time-out.
  if (!client || !up_) {
    const Error e(kNoConnection);
    log::error(e);
    return done(std::unexpected(e));
  }
  runningRequests.add(id, std::chrono::steady_clock::now() + settings_.requestTimeout, std::move(done));
  publishStats();
  armRequestTimer();
  client->write(std::move(*text), false, [this, id](Result<void> written) {
    if (written) return;
    log::error(written.error());
    if (auto d = runningRequests.remove(id)) {
      publishStats();
      (*d)(std::unexpected(written.error()));
    }
  });
}

void ZelkoraClient::armRequestTimer() {
  const auto next = runningRequests.nextDeadline();
  if (!next) {
    requestTimer_.cancel();
    return;
  }
  requestTimer_.at(*next, [this] {
    auto due = runningRequests.expire(std::chrono::steady_clock::now());
    publishStats();
    for (auto& d : due) {
      log::info("<ZelkClient> Timeout 5 sec");
      d(fail("Timeout"));
    }
    armRequestTimer();
  });
}

void ZelkoraClient::failAllRequests(const std::string& why) {
  auto all = runningRequests.takeAll();
  publishStats();
  for (auto& d : all) d(fail(why));
  armRequestTimer();
}

// --- refresh ---------------------------------------------------------------------------------------

void ZelkoraClient::pumpRefresh() {
  // Fetches go out on an open connection only; the mark waits for the next one.
  if (stopping_ || !up_ || !client) return;
  const auto now = std::chrono::steady_clock::now();
  if (const auto seq = refresh_.start(now)) {
    publishStats();
    startRequest(kRefreshComponents, [this, seq = *seq](Result<ZelkoraMsg> answer) {
      guarded("Site data refresh", [&] { onSiteAnswer(seq, std::move(answer)); });
    });
    return;
  }
  if (const auto due = refresh_.due(); due && !refresh_.inFlight()) {
    refreshTimer_.at(*due, [this] { pumpRefresh(); });
  }
}

void ZelkoraClient::onSiteAnswer(std::uint64_t seq, Result<ZelkoraMsg> answer) {
  const auto now = std::chrono::steady_clock::now();
  if (!answer) {
    // The cache keeps what it has; the site stays dirty and is fetched again after a pause.
    if (!stopping_) log::error("<ZelkClient> Site data refresh failed, cache kept: ", answer.error());
    refresh_.failed(now, true);
  } else if (answer->Msg.Data.paramError) {
    // So does an answer in which one record does not decode: its lists would lack that record,
    // or be empty. It is logged with the record's place so that the sender can be put right,
    // and not asked for again until the site changes.
    const Error& bad = *answer->Msg.Data.paramError;
    log::error("<ZelkClient> Site data refresh failed, cache kept: ", bad.located.empty() ? bad.text : bad.located);
    refresh_.failed(now, false);
  } else if (refresh_.answered(seq)) {
    try {
      InfraClient.apply(std::move(*answer));
    } catch (const std::exception& e) {
      cacheLogger().error("<InfraClient> Update failed: ", e.what());
    }
    std::lock_guard lk(statsMu_);
    lastRefresh_ = std::chrono::system_clock::now();
  }
  publishStats();
  pumpRefresh();
}

// --- enrichment ------------------------------------------------------------------------------------

ZelkoraMsg ZelkoraClient::addExtraInfo(ZelkoraMsg msg) const {
  if (msg.Msg.Type != "request") return msg;  // most events: no snapshot taken
  return enrich(std::move(msg), InfraClient.getSnapshot()->Data);
}

bool ZelkoraClient::refreshCheck(const ZelkoraMsg& msg) {
  const auto& data = msg.Msg.Data;
  return (data.Cmd == "edit" && data.Param.Rn != "pale_wren") || (data.Cmd == "set" && data.Component == "house");
}

}  // namespace zelk::hubclient
