// ZelkoraClient: the client of the core service. It keeps one websocket connection open for
// the life of the process (reconnecting by itself), hands each response to the request that
// waits for it and each other message, enriched from the site-data cache, to every subscriber
// queue, and keeps that cache current: all site data is fetched again after every connection
// and after every event that changes it, with at most one fetch in flight.
//
// Everything runs as handlers on one event loop thread of the client's own: the session, the
// request table, the refresh and reconnect policies, the cache's updates. Other threads reach
// it by posting; nothing on the loop waits for another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/json/fields.hpp"
#include "hubclient/enums.hpp"
#include "hubclient/infrastructure/infrastructure.hpp"
#include "common/loop.hpp"
#include "hubclient/model/model.hpp"
#include "hubclient/policy/reconnect_policy.hpp"
#include "hubclient/policy/refresh_policy.hpp"
#include "hubclient/policy/request_table.hpp"
#include "hubclient/session.hpp"

namespace zelk::hubclient {

using namespace std::chrono_literals;

struct Settings {
  // Pause after the core service closed the connection (codes 1000, 1001, 1006) before the
  // next connection.
  std::chrono::milliseconds reconnectPause = 7s;
  // Pause after a failed connection attempt before the next one.
  std::chrono::milliseconds dialRetryPause = 2s;
  // How long GetMessage waits for its response.
  std::chrono::milliseconds requestTimeout = 5s;
  // How many full-site fetches may start in a second while notices keep coming (0: no bound).
  unsigned refreshesPerSecond = 4;
  // After a site fetch that got no answer (a time-out, a lost connection), the next one waits
  // this long.
  std::chrono::milliseconds refreshRetryPause = 2s;
  // Events decoded and not yet taken by every subscriber: past either bound, reading from the
  // core service pauses until the subscribers have taken some.
  std::size_t eventBacklog = 256;
  std::size_t eventBacklogBytes = 8 * 1024 * 1024;
  // Handshake limit (45 s), keep-alive and the other limits of one connection.
  ConnectionSettings connection;
  // The loop the client runs on, shared with the rest of the service; when empty, it starts one
  // of its own ("zelk-hub-loop"). A shared loop is stopped before the client is destroyed.
  std::shared_ptr<Loop> loop;
};

// The site components fetched by every refresh, in this order.
inline const std::vector<std::string> kRefreshComponents{"area", "room", "device", "thing", "house", "shortcut"};

class ZelkoraClient {
 public:
  ZelkoraClient(std::string host, Settings settings);
  // Drops the connection and stops the loop; waiting requests end with an error (the service
  // never destroys its client; tests do).
  ~ZelkoraClient();
  ZelkoraClient(const ZelkoraClient&) = delete;
  ZelkoraClient& operator=(const ZelkoraClient&) = delete;

  // Appends a queue to the event fan-out. Every registration is made before Start; the queue
  // must outlive the client.
  void RegisterMessageSubscriber(Channel<ZelkoraMsg>& queue);

  // Connects (retrying until a connection is open, or Close is called) and returns. Not from
  // the loop.
  Result<> Start();

  // Sends a "get" request for the components; done is called on the loop with the response,
  // or with the error: "Timeout" when none came within requestTimeout, the write's error when
  // the request could not be sent, or the loss of the connection it was sent on. Any thread.
  void getMessageAsync(const std::vector<std::string>& components, RequestDone done);
  // The same, waiting for the outcome. Not from the loop.
  Result<ZelkoraMsg> GetMessage(const std::vector<std::string>& components);
  // Queues one request as one text message; the response is not waited for. Fails at once when
  // there is no connection; a write that fails later is logged.
  Result<> SendMessage(const ZelkoraMsgRequest& request);
  template <class T>
  Result<> SendJsonMessage(const T& value) {
    auto text = json::encode(value);
    if (!text) return std::unexpected(text.error());
    text->push_back('\n');
    return writeText(std::move(*text));
  }

  // Enriches a "request" event with records from the site-data cache.
  ZelkoraMsg addExtraInfo(ZelkoraMsg msg) const;

  // The site-data cache.
  Infrastructure InfraClient;

  // Ends the client's work for good: no reconnection follows, and the connection is closed
  // with code 1000, waiting (bounded by the connection's close limit) for the core service's
  // answering close. Not from the loop. Destroy the client afterwards.
  void close();

  // The connection's figures for a health report; cheap to read.
  struct ConnectionStats {
    bool up = false;
    std::uint64_t connections = 0;  // connections opened since the start
    std::optional<std::chrono::system_clock::time_point> lastConnected;
    std::optional<std::chrono::system_clock::time_point> lastRefresh;  // last site fetch answered
    std::uint64_t refreshesFailed = 0;
  };
  ConnectionStats connectionStats() const;

  // For tests: the number of requests waiting for their response.
  std::size_t pendingRequests() const;
  // For tests and benchmarks: what the refresh policy has done so far.
  RefreshPolicy::Counts refreshCounts() const;
  // For tests: called on the loop with every status the connection routine reports.
  void setStatusObserver(std::function<void(ClientStatus)> fn);
  // For tests: waits until pred holds, trying it again each time the figures above change (a
  // connection opened, a request added or ended, a refresh asked for, started, failed or applied
  // to the cache), or until the timeout passes. pred reads the client and its cache; it never
  // waits. Not from the loop.
  bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

 private:
  // No connection routine goes on after this; a Start waiting returns.
  void beginStop();
  void cancelTimers();
  ReconnectPauses pauses() const;
  // The connection routine, on the loop: logs once, then dials until a connection is open.
  void connect();
  void dial();
  void onOpen();
  void onDialFailed(Error e);
  void onClosed(ReadError e);
  void onDropped(ReadError e);
  void onFrame(Frame frame);
  // Gives the current connection up after a loss: statuses, log lines, pending requests failed,
  // and the next connection after the pause.
  void lose(std::vector<std::string> errorLines, std::chrono::milliseconds pause);
  void status(ClientStatus s);
  void deliverResponse(ZelkoraMsg msg);
  // Event fan-out: the dispatcher's work, then every subscriber in order.
  void dispatch(ZelkoraMsg msg, std::size_t weight);
  void pumpEvents();
  // Whether an event changes the site data, so that the cache must be refreshed.
  static bool refreshCheck(const ZelkoraMsg& msg);
  void pumpRefresh();
  void onSiteAnswer(std::uint64_t seq, Result<ZelkoraMsg> answer);
  void startRequest(std::vector<std::string> components, RequestDone done);
  void armRequestTimer();
  void failAllRequests(const std::string& why);
  void publishStats();
  Result<> writeText(std::string text);

  const std::string host;
  const Settings settings_;

  // Declared first: destroyed last, after everything that lives on it.
  std::shared_ptr<Loop> loopOwner_;
  Loop& loop_;

  // Loop only.
  std::shared_ptr<Session> client;
  RequestTable runningRequests;
  RefreshPolicy refresh_;
  Timer connectTimer_;
  Timer requestTimer_;
  Timer refreshTimer_;
  bool failed_ = false;  // a dial of the current connection routine failed
  bool connecting_ = false;
  struct PendingEvent {
    ZelkoraMsg msg;
    std::size_t weight;
    std::size_t next = 0;  // the subscriber to offer it to next
  };
  std::deque<PendingEvent> outbox_;
  std::size_t outboxBytes_ = 0;
  bool readingPaused_ = false;
  std::function<void(ClientStatus)> statusObserver_;

  std::vector<Channel<ZelkoraMsg>*> subscribers;  // filled before Start, read on the loop

  std::atomic<bool> stopping_{false};
  std::atomic<bool> up_{false};

  std::mutex startMu_;
  std::condition_variable startCv_;
  bool started_ = false;  // guarded by startMu_: a connection was opened since Start

  mutable std::mutex statsMu_;
  std::uint64_t connections_ = 0;                                      // guarded by statsMu_
  std::optional<std::chrono::system_clock::time_point> lastConnected_;  // guarded by statsMu_
  std::optional<std::chrono::system_clock::time_point> lastRefresh_;    // guarded by statsMu_
  RefreshPolicy::Counts refreshCounts_;                                 // guarded by statsMu_
  std::size_t pending_ = 0;                                             // guarded by statsMu_
  // Counted and notified after each publishStats, for waitUntil.
  mutable std::mutex changeMu_;
  mutable std::condition_variable changeCv_;
  std::uint64_t changes_ = 0;  // guarded by changeMu_
};

std::unique_ptr<ZelkoraClient> NewZelkoraClient(const std::string& host, Settings settings = {});

}  // namespace zelk::hubclient
