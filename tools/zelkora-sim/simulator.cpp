/*
 * Plays a service that answers JSON requests over the websocket server, out of a site document
 * held in memory as a map from component name to value. Each message arrives on the server's
 * thread, is parsed, gets its answer built from the current site, and is then carried out,
 * recorded and answered; changes are broadcast as notify documents. Test code on other threads
 * edits the same site, sets delays or withholds answers, and waits on the recorded requests and
 * counters. The mutex m_ guards this shared state, and cv_ wakes the waiters. Broadcasts are sent
 * after m_ is released.
 */
#include "simulator.hpp"

#include <fstream>
#include <sstream>

#include "common/clock.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "model/wire_version.hpp"

namespace zelk::sim {

namespace {

Result<json::Any> parseAny(std::string_view text) {
  json::Any v;
  json::Reader r(text, json::DecodeOptions{.firstValueOnly = true});
  json::readValue(r, v);
  // Reading reports its errors only here, so v must not be used before this result is checked.
  auto outcome = r.finish();
  if (!outcome.result) return std::unexpected(outcome.result.error());
  return v;
}

// Returns null both when v is not an object and when the key is absent, so lookups need no type
// check first. The pointer refers into v and lasts only as long as v is unchanged.
const json::Any* member(const json::Any& v, std::string_view key) {
  const auto* m = v.asMap();
  if (!m) return nullptr;
  auto it = m->find(std::string(key));
  return it == m->end() ? nullptr : &it->second;
}

// A missing member and one of another type both give an empty string, so "type": 5 reads like no
// type at all.
std::string textOf(const json::Any* v) {
  if (v && v->asString()) return *v->asString();
  return {};
}

std::string encode(const json::Any& v) {
  json::Writer w;
  json::writeValue(w, v);
  return w.take();
}

// Writes the envelope around a data object whose members `data` writes.
template <class F>
std::string envelope(std::string_view type, std::string_view dst, F data) {
  json::Writer w;
  w.beginObject();
  w.key("ver");
  w.string(model::kWireVersion);
  w.key("msg");
  w.beginObject();
  w.key("type");
  w.string(type);
  w.key("src");
  w.string("zelkora");
  w.key("dst");
  w.string(dst);
  w.key("data");
  w.beginObject();
  // The callback must write complete key and value pairs only; the braces around them are opened
  // and closed here.
  data(w);
  w.endObject();
  w.endObject();
  w.endObject();
  return w.take();
}

}  // namespace

// Does not fail: it fills in what it finds and returns early where the structure ends. {"ver":"1"}
// gives parsed = true and ver = "1" with an empty type, so callers must check type as well as
// parsed.
ReceivedRequest parseRequest(std::string text, bool binary) {
  ReceivedRequest r;
  r.text = std::move(text);
  r.binary = binary;
  auto doc = parseAny(r.text);
  if (!doc || !doc->isMap()) return r;
  r.parsed = true;
  r.ver = textOf(member(*doc, "ver"));
  const json::Any* msg = member(*doc, "msg");
  if (!msg) return r;
  r.type = textOf(member(*msg, "type"));
  r.src = textOf(member(*msg, "src"));
  r.dst = textOf(member(*msg, "dst"));
  const json::Any* data = member(*msg, "data");
  if (!data) return r;
  r.cmd = textOf(member(*data, "cmd"));
  // Component, requestId and id keep their JSON type instead of becoming text, so the answer can
  // echo the first two as they came and ids can be compared as numbers.
  if (const auto* c = member(*data, "component")) r.component = *c;
  if (const auto* id = member(*data, "requestId")) r.requestId = *id;
  if (const auto* id = member(*data, "id")) r.id = *id;
  if (const auto* param = member(*data, "param")) {
    if (const auto* comps = member(*param, "components"); comps && comps->asList()) {
      for (const auto& c : *comps->asList()) {
        // Entries that are not strings are skipped: ["house", 5, "device"] yields two names.
        if (c.asString()) r.components.push_back(*c.asString());
      }
    }
  }
  return r;
}

Result<std::unique_ptr<Simulator>> Simulator::fromText(std::string_view siteJson) {
  auto doc = parseAny(siteJson);
  if (!doc) return fail("site document: " + doc.error().text);
  if (!doc->isMap()) return fail("site document: not a JSON object");
  return std::unique_ptr<Simulator>(new Simulator(*doc->asMap()));
}

Result<std::unique_ptr<Simulator>> Simulator::fromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail("cannot open site file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return fromText(ss.str());
}

// The handler captures this, so the object must stay at its address while the server can call it.
Simulator::Simulator(json::Any::Map site)
    : site_(std::move(site)),
      server_([this](std::uint64_t session, std::string text, bool binary) { handleMessage(session, std::move(text), binary); }) {}

// Joins the server's thread while the members that handleMessage uses still exist.
Simulator::~Simulator() { server_.stop(); }

Result<std::uint16_t> Simulator::start(std::uint16_t port, const std::string& address) {
  address_ = address;
  return server_.start(port, address);
}

void Simulator::stop() { server_.stop(); }

// Comes back on the same port and address, so clients can reconnect where they were. The site, the
// recorded requests and the counters are kept.
Result<std::uint16_t> Simulator::restart() {
  const auto p = server_.port();
  server_.stop();
  return server_.start(p, address_);
}

std::string Simulator::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

// paramJson and idJson are inserted as they are and must already be encoded, so a string id needs
// its quotes. An empty one leaves its member out.
std::string Simulator::notifyDoc(std::string_view cmd, std::string_view component, std::string_view paramJson,
                                  std::string_view idJson) {
  return envelope("notify", "-", [&](json::Writer& w) {
    w.key("cmd");
    w.string(cmd);
    w.key("component");
    w.string(component);
    if (!paramJson.empty()) {
      w.key("param");
      w.raw(paramJson);
    }
    if (!idJson.empty()) {
      w.key("id");
      w.raw(idJson);
    }
    w.key("success");
    w.boolean(true);
  });
}

std::string Simulator::responseDoc(std::string_view cmd, std::string_view requestIdJson, std::string_view paramJson) {
  return envelope("response", "mild-wren", [&](json::Writer& w) {
    w.key("errors");
    w.null();
    w.key("cmd");
    w.string(cmd);
    w.key("component");
    w.null();
    w.key("param");
    w.raw(paramJson.empty() ? std::string_view("{}") : paramJson);
    w.key("requestId");
    // Has no fallback for an empty text, unlike param, so the caller must pass a JSON value.
    w.raw(requestIdJson);
    w.key("success");
    w.boolean(true);
  });
}

void Simulator::setAnswerDelay(std::chrono::milliseconds d) {
  std::lock_guard lk(m_);
  delay_ = d;
}

// Only the answer is held back: requests are still recorded and carried out, and their
// notifications still go out.
void Simulator::setWithholdAnswers(bool on) {
  std::lock_guard lk(m_);
  withhold_ = on;
}

// Overrides the standing delay once. The next message of any kind uses it up, even one that gets
// no answer.
void Simulator::delayNextAnswer(std::chrono::milliseconds d) {
  std::lock_guard lk(m_);
  nextDelay_ = d;
}

Simulator::GetCounts Simulator::getCounts() const {
  std::lock_guard lk(m_);
  return gets_;
}

void Simulator::clearGetCounts() {
  std::lock_guard lk(m_);
  gets_ = GetCounts{};
  // Gets still waiting for their answer are in flight now, so the new maximum starts from them:
  // with 2 pending it starts at 2, not 0. Their answers will count toward the cleared totals.
  gets_.maxInFlight = getsInFlight_;
}

bool Simulator::waitForAnswers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return gets_.answered >= n; });
}

// Renames the first device's client n times and broadcasts the whole device after each change. The
// lock is taken afresh every round, so requests can be served in between; for the same reason the
// device is looked up again each time. Without a device list it stops without sending.
void Simulator::storm(std::size_t n) {
  for (std::size_t i = 1; i <= n; ++i) {
    std::string notice;
    {
      std::lock_guard lk(m_);
      auto it = site_.find("device");
      if (it == site_.end() || !it->second.asList() || it->second.asList()->empty()) return;
      json::Any& device = it->second.asList()->front();
      if (!device.isMap()) return;
      auto& fields = *device.asMap();
      json::Any& client = fields["client"];
      if (!client.isMap()) client = json::Any(json::Any::Map{});
      (*client.asMap())["name"] = json::Any(stormName(i));
      const json::Any* id = member(device, "id");
      notice = notifyDoc("edit", "device", encode(device), id ? encode(*id) : std::string());
    }
    server_.broadcast(std::move(notice));
  }
}

// The caller must hold m_; nothing is locked here.
std::string Simulator::houseNotifyLocked() const {
  auto it = site_.find("house");
  return notifyDoc("set", "house", it == site_.end() ? std::string("{}") : encode(it->second));
}

Result<> Simulator::setComponent(const std::string& component, std::string_view jsonText) {
  // Parsed before locking, so bad JSON leaves the site unchanged. A successful change is not
  // broadcast; clients see it with their next get.
  auto value = parseAny(jsonText);
  if (!value) return fail("component " + component + ": " + value.error().text);
  std::lock_guard lk(m_);
  site_[component] = std::move(*value);
  return {};
}

void Simulator::setMode(const std::string& mode) {
  std::string notify;
  {
    std::lock_guard lk(m_);
    auto& house = site_["house"];
    if (!house.isMap()) house = json::Any(json::Any::Map{});
    (*house.asMap())["mode"] = json::Any(mode);
    (*house.asMap())["time"] = json::Any(clock::formatRfc3339Nano(clock::now()));
    // Built under the same lock as the change, so the document carries this mode with its own
    // time.
    notify = houseNotifyLocked();
  }
  server_.broadcast(std::move(notify));
}

std::string Simulator::houseMode() const {
  std::lock_guard lk(m_);
  auto it = site_.find("house");
  if (it == site_.end()) return {};
  return textOf(member(it->second, "mode"));
}

// Decides the answer without changing anything; handleMessage carries the request out. Both test
// the same conditions for mode and shortcut, so a change to one must be made in the other. An
// empty result means that no answer is sent.
std::string Simulator::answerFor(const ReceivedRequest& r) const {
  if (!r.parsed || r.type != "request") return {};
  const std::string component = r.component.asString() ? *r.component.asString() : std::string();
  std::string error;
  json::Any::Map param;
  {
    std::lock_guard lk(m_);
    if (r.cmd == "get") {
      for (const auto& c : r.components) {
        // Unknown names are left out without an error: asking for ["house", "nope"] returns only
        // the house, if the site has one.
        if (auto it = site_.find(c); it != site_.end()) param[c] = it->second;
      }
    } else if (r.cmd == "set" && component == "mode") {
      if (!r.id.asString() || r.id.asString()->empty()) error = "mode missing";
    } else if (r.cmd == "set" && component == "shortcut") {
      bool found = false;
      if (const double* n = r.id.asNumber()) {
        if (auto it = site_.find("shortcut"); it != site_.end() && it->second.asList()) {
          for (const auto& s : *it->second.asList()) {
            const auto* id = member(s, "id");
            if (id && id->asNumber() && *id->asNumber() == *n) found = true;
          }
        }
      }
      if (!found) error = "shortcut not found";
    } else {
      error = "unsupported request";
    }
  }
  // Addressed to whoever the request named as its source, with the requestId echoed below so the
  // client can match the two.
  return envelope("response", r.src, [&](json::Writer& w) {
    w.key("errors");
    if (error.empty()) {
      w.null();
    } else {
      w.string(error);
    }
    w.key("cmd");
    w.string(r.cmd);
    w.key("component");
    json::writeValue(w, r.component);
    w.key("param");
    json::writeValue(w, json::Any(std::move(param)));
    w.key("requestId");
    json::writeValue(w, r.requestId);
    w.key("success");
    w.boolean(error.empty());
  });
}

void Simulator::handleMessage(std::uint64_t session, std::string text, bool binary) {
  ReceivedRequest r = parseRequest(std::move(text), binary);
  r.session = session;
  // Must run before the lock below, as answerFor takes m_ itself. The content is fixed here, so a
  // delayed answer still shows the site as it was on arrival.
  const std::string answer = answerFor(r);

  // Carry the request out.
  std::string notify;
  const std::string component = r.component.asString() ? *r.component.asString() : std::string();
  std::chrono::milliseconds delay{0};
  bool withhold = false;
  {
    std::lock_guard lk(m_);
    if (r.type == "request" && r.cmd == "set" && component == "mode" && r.id.asString() && !r.id.asString()->empty()) {
      auto& house = site_["house"];
      if (!house.isMap()) house = json::Any(json::Any::Map{});
      (*house.asMap())["mode"] = r.id;
      (*house.asMap())["time"] = json::Any(clock::formatRfc3339Nano(clock::now()));
      notify = houseNotifyLocked();
    } else if (r.type == "request" && r.cmd == "set" && component == "shortcut" && r.id.asNumber()) {
      if (auto it = site_.find("shortcut"); it != site_.end() && it->second.asList()) {
        for (const auto& s : *it->second.asList()) {
          const auto* id = member(s, "id");
          if (id && id->asNumber() && *id->asNumber() == *r.id.asNumber()) {
            // Setting a shortcut leaves the site as it is; the stored entry is only announced.
            notify = notifyDoc("set", "shortcut", encode(s), encode(*id));
            break;
          }
        }
      }
    }
    delay = delay_;
    if (nextDelay_) delay = *std::exchange(nextDelay_, std::nullopt);
    withhold = withhold_;
    // Called with m_ held and before the request is listed, so the observer must not use methods
    // here that lock m_.
    if (observer_) observer_(r);
    requests_.push_back(r);
    if (r.cmd == "get") {
      ++gets_.received;
      ++getsInFlight_;
      // A second get arriving before the first is answered raises the maximum to 2.
      if (getsInFlight_ > gets_.maxInFlight) gets_.maxInFlight = getsInFlight_;
    }
  }
  cv_.notify_all();

  const bool isGet = r.cmd == "get";
  // Takes a get out of flight. Each path below hands it on or calls it once, or the in-flight
  // count would not come down again.
  auto answered = [this, isGet] {
    if (!isGet) return;
    {
      std::lock_guard lk(m_);
      ++gets_.answered;
      --getsInFlight_;
    }
    cv_.notify_all();
  };
  if (!answer.empty() && !withhold) {
    if (delay.count() > 0) {
      // The callback runs when the pause ends even if the client has left, which keeps the
      // counters in balance.
      server_.replyAfter(delay, session, answer, answered);
    } else {
      // Runs on the server's thread, so the answer is written only after this returns.
      server_.reply(session, answer);
      answered();
    }
  } else {
    // A get that is withheld or cannot be answered is counted as answered too, so waitForAnswers
    // does not hang on it.
    answered();
  }
  // Queued after an immediate answer, so the requester sees its answer first. With a delay, the
  // notification overtakes the answer.
  if (!notify.empty()) server_.broadcast(std::move(notify));
}

void Simulator::setObserver(std::function<void(const ReceivedRequest&)> fn) {
  std::lock_guard lk(m_);
  observer_ = std::move(fn);
}

std::vector<ReceivedRequest> Simulator::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

bool Simulator::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m_);
  // Counts requests since the last clearRequests(), including messages that could not be parsed.
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

void Simulator::clearRequests() {
  std::lock_guard lk(m_);
  // The get counters are separate and stay as they are; clearGetCounts() resets those.
  requests_.clear();
}

}  // namespace zelk::sim
