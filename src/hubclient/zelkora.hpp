// ZelkoraClient: the client of the core service. It keeps one websocket connection open for
// the life of the process (reconnecting by itself), hands each response to the request that
// waits for it and each other message, enriched from the site-data cache, to every subscriber
// queue, and keeps that cache current: all site data is fetched again after every connection
// and after every event that changes it, by one refresher with at most one fetch in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/json/fields.hpp"
#include "hubclient/connection.hpp"
#include "hubclient/enums.hpp"
#include "hubclient/infrastructure/infrastructure.hpp"
#include "hubclient/model/model.hpp"
#include "hubclient/refresher.hpp"

namespace zelk::hubclient {

using namespace std::chrono_literals;

struct Settings {
  // Pause after the core service closed the connection (codes 1000, 1001, 1006) before the
  // next connection.
  std::chrono::milliseconds reconnect_pause = 7s;
  // Pause after a failed connection attempt before the next one.
  std::chrono::milliseconds dial_retry_pause = 2s;
  // How long GetMessage waits for its response.
  std::chrono::milliseconds request_timeout = 5s;
  // How many full-site fetches may start in a second while notices keep coming (0: no bound).
  unsigned refreshes_per_second = 4;
  // Handshake limit (45 s), keep-alive and the other limits of one connection.
  ConnectionSettings connection;
};

// The site components fetched by every refresh, in this order.
inline const std::vector<std::string> kRefreshComponents{"area", "room", "device", "thing", "house", "shortcut"};

class ZelkoraClient {
 public:
  ZelkoraClient(std::string host, Settings settings);
  // Closes the connection and stops and joins every task (the service never destroys its
  // client; tests do).
  ~ZelkoraClient();
  ZelkoraClient(const ZelkoraClient&) = delete;
  ZelkoraClient& operator=(const ZelkoraClient&) = delete;

  // Appends a queue to the event fan-out. Every registration is made before Start; the queue
  // must outlive the client.
  void RegisterMessageSubscriber(Channel<ZelkoraMsg>& queue);

  // Connects (retrying until a connection is open) and starts the reader task.
  Result<> Start();

  // Sends a "get" request for the components and waits for its response (request_timeout).
  // On failure the error is "Timeout" and there is no message.
  Result<ZelkoraMsg> GetMessage(const std::vector<std::string>& components);
  // Write one request as one text message; the response is not waited for.
  Result<> SendMessage(const ZelkoraMsgRequest& request);
  template <class T>
  Result<> SendJsonMessage(const T& value) {
    auto text = json::encode(value);
    if (!text) return std::unexpected(text.error());
    text->push_back('\n');
    return writeText(std::move(*text));
  }

  // Enriches a "request" event with records from the site-data cache.
  ZelkoraMsg addExtraInfo(ZelkoraMsg msg);

  // The site-data cache.
  Infrastructure InfraClient;

  // Ends the client's work for good: no reconnection follows, and the connection is closed
  // with code 1000, waiting (bounded by the connection's close limit) for the core service's
  // answering close. Destroy the client afterwards.
  void Close();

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
  // For tests and benchmarks: what the refresher has done so far.
  Refresher::Counts refreshCounts() const;
  // For tests: called by the event dispatcher with every status it takes.
  void setStatusObserver(std::function<void(ClientStatus)> fn);

 private:
  class Tasks;

  Result<> connect();
  void readerTask();
  void readLoop();
  void deliverResponse(const ZelkoraMsg& msg);
  void internalDispatcher();
  void dispatcherTask();
  // Whether an event changes the site data, so that the cache must be refreshed.
  static bool refreshCheck(const ZelkoraMsg& msg);
  // The refresher's fetch: the refresh list, logged when it fails.
  Result<ZelkoraMsg> fetchSite();
  Result<> writeText(std::string text);
  std::shared_ptr<Connection> currentClient() const;
  void setClient(std::shared_ptr<Connection> c);
  void clearRunningRequests();
  // Waits the pause; false when the client is stopping.
  bool pause(std::chrono::milliseconds d);
  // Offers value until the queue takes it; false when the client stops or the queue closes.
  bool sendUntilStopped(Channel<ZelkoraMsg>& queue, const ZelkoraMsg& value);

  const std::string host;
  const Settings settings_;

  mutable std::mutex clientMu_;
  std::shared_ptr<Connection> client;  // guarded by clientMu_

  mutable std::mutex requestsMu_;
  std::map<std::int64_t, std::shared_ptr<Channel<ZelkoraMsg>>> runningRequests;  // guarded by requestsMu_

  std::mutex subscribersMu_;
  std::vector<Channel<ZelkoraMsg>*> subscribers;  // guarded by subscribersMu_
  Channel<ZelkoraMsg> dispatcherQueue_;           // subscriber 0
  Channel<ClientStatus> statusWatchdog;

  std::mutex writeLock;

  std::mutex observerMu_;
  std::function<void(ClientStatus)> statusObserver_;  // guarded by observerMu_

  mutable std::mutex statsMu_;
  std::uint64_t connections_ = 0;                                      // guarded by statsMu_
  std::optional<std::chrono::system_clock::time_point> lastConnected_;  // guarded by statsMu_
  std::optional<std::chrono::system_clock::time_point> lastRefresh_;    // guarded by statsMu_

  std::atomic<bool> stopping_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;

  std::unique_ptr<Tasks> tasks_;
  std::unique_ptr<Refresher> refresher_;
};

std::unique_ptr<ZelkoraClient> NewZelkoraClient(const std::string& host, Settings settings = {});

}  // namespace zelk::hubclient
