// Simulator: a stand-in for the core service. It serves a site (areas, rooms, devices, things,
// the house and shortcuts, from a JSON document keyed by component) over the websocket server,
// answers "get" requests, changes the house mode and runs shortcuts on "set" requests, and
// sends the matching notifications. Tests drive it to misbehave through the same object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/any.hpp"
#include "server.hpp"

namespace zelk::sim {

// One message a client sent, as received and as far as it could be read.
struct ReceivedRequest {
  std::uint64_t session = 0;
  std::string text;
  bool binary = false;
  bool parsed = false;  // the text held a JSON object
  std::string ver, type, src, dst, cmd;
  json::Any component;   // as sent: text, or null
  json::Any requestId;  // as sent: text stays text, a number is a number
  json::Any id;          // the data's "id"
  std::vector<std::string> components;  // the param's "components" list
};

class Simulator {
 public:
  // The site document: an object with the keys "area", "room", "device", "thing", "house" and
  // "shortcut" (each optional), holding what a "get" answers for that component.
  static Result<std::unique_ptr<Simulator>> fromText(std::string_view siteJson);
  static Result<std::unique_ptr<Simulator>> fromFile(const std::string& path);

  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  Result<std::uint16_t> start(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
  void stop();
  // Stops and starts again on the same port: every client sees its connection dropped.
  Result<std::uint16_t> restart();
  std::uint16_t port() const { return server_.port(); }
  // "127.0.0.1:port", the host text a client is given.
  std::string host() const;

  // Raw pushes to every connected client.
  void push(std::string text) { server_.broadcast(std::move(text)); }
  void pushBinary(std::string data) { server_.broadcast(std::move(data), true); }
  // A "notify" document: paramJson and idJson are JSON texts (empty: the key is left out).
  static std::string notifyDoc(std::string_view cmd, std::string_view component, std::string_view paramJson,
                                std::string_view idJson = {});
  // A "response" document for the given request id (a JSON text such as "\"42\"" or 42).
  static std::string responseDoc(std::string_view cmd, std::string_view requestIdJson, std::string_view paramJson);

  void closeAll(int code, std::string reason = {}) { server_.closeAll(code, std::move(reason)); }
  void dropAll() { server_.dropAll(); }
  // The close codes clients sent when they closed their connection.
  std::vector<int> closeCodes() const { return server_.closeCodes(); }
  bool waitForCloseCode(int code, std::chrono::milliseconds timeout) const {
    return server_.waitForCloseCode(code, timeout);
  }
  void setStalled(bool on) { server_.setStalled(on); }
  void setAcceptWithoutUpgrade(bool on) { server_.setAcceptWithoutUpgrade(on); }
  void setEndOnUpgrade(int code) { server_.setEndOnUpgrade(code); }
  // Responses wait this long before they are sent (notifications do not).
  void setAnswerDelay(std::chrono::milliseconds d);
  // Responses are not sent at all (requests are still recorded and carried out).
  void setWithholdAnswers(bool on);
  // The answer to the next request alone waits this long (instead of the delay above). Its
  // text is made when the request arrives, so it carries the site as it was then.
  void delayNextAnswer(std::chrono::milliseconds d);

  // "get" requests received, and their answers sent (a withheld answer counts as sent at once).
  // In flight: received and not yet answered; the most seen at one time.
  struct GetCounts {
    std::size_t received = 0;
    std::size_t answered = 0;
    std::size_t maxInFlight = 0;
  };
  GetCounts getCounts() const;
  // Forgets the counts (the number in flight stays as it is).
  void clearGetCounts();
  bool waitForAnswers(std::size_t n, std::chrono::milliseconds timeout) const;

  // A storm of site-changing notices, sent as fast as the server takes them: for i = 1..n the
  // first device's client name becomes stormName(i) and an "edit" notice for that device goes
  // to every client. Returns when the last one has been handed to the server.
  void storm(std::size_t n);
  static std::string stormName(std::size_t i) { return "storm " + std::to_string(i); }

  // Replaces what a "get" answers for one component ("room", "device", ...) with a JSON text,
  // without notifying anyone: clients see the change only when they fetch the site again.
  Result<> setComponent(const std::string& component, std::string_view jsonText);

  // Changes the house mode as a mode request would, and notifies every client.
  void setMode(const std::string& mode);
  std::string houseMode() const;

  // The answer the simulator gives to a request (empty for one it ignores).
  std::string answerFor(const ReceivedRequest& r) const;

  // Called (on the server's thread) for every message received; for logging.
  void setObserver(std::function<void(const ReceivedRequest&)> fn);

  std::vector<ReceivedRequest> requests() const;
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the requests received so far satisfy pred, which is called with them under the
  // simulator's lock (it must not call the simulator).
  template <class Pred>
  bool waitForRequestsWhere(Pred pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return pred(static_cast<const std::vector<ReceivedRequest>&>(requests_)); });
  }
  void clearRequests();

  WsServer& server() { return server_; }
  const WsServer& server() const { return server_; }

 private:
  explicit Simulator(json::Any::Map site);
  void handleMessage(std::uint64_t session, std::string text, bool binary);
  std::string houseNotifyLocked() const;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  json::Any::Map site_;                    // guarded by m_
  std::vector<ReceivedRequest> requests_;  // guarded by m_
  std::chrono::milliseconds delay_{0};     // guarded by m_
  bool withhold_ = false;                  // guarded by m_
  std::optional<std::chrono::milliseconds> nextDelay_;  // guarded by m_
  GetCounts gets_;                         // guarded by m_
  std::size_t getsInFlight_ = 0;         // guarded by m_
  std::string address_ = "127.0.0.1";      // set by start
  std::function<void(const ReceivedRequest&)> observer_;  // guarded by m_
  WsServer server_;                        // last: stopped first
};

// Reads one request text (exposed for tests of the simulator itself).
ReceivedRequest parseRequest(std::string text, bool binary);

}  // namespace zelk::sim
