#include "simulator.hpp"

#include <fstream>
#include <sstream>

#include "common/clock.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "model/wire_version.hpp"

namespace zelk::sim {

namespace {

Result<json::Any> parse_any(std::string_view text) {
  json::Any v;
  json::Reader r(text, json::DecodeOptions{.first_value_only = true});
  json::read_value(r, v);
  auto outcome = r.finish();
  if (!outcome.result) return std::unexpected(outcome.result.error());
  return v;
}

const json::Any* member(const json::Any& v, std::string_view key) {
  const auto* m = v.as_map();
  if (!m) return nullptr;
  auto it = m->find(std::string(key));
  return it == m->end() ? nullptr : &it->second;
}

std::string text_of(const json::Any* v) {
  if (v && v->as_string()) return *v->as_string();
  return {};
}

std::string encode(const json::Any& v) {
  json::Writer w;
  json::write_value(w, v);
  return w.take();
}

// Writes the envelope around a data object whose members `data` writes.
template <class F>
std::string envelope(std::string_view type, std::string_view dst, F data) {
  json::Writer w;
  w.begin_object();
  w.key("ver");
  w.string(model::kWireVersion);
  w.key("msg");
  w.begin_object();
  w.key("type");
  w.string(type);
  w.key("src");
  w.string("zelkora");
  w.key("dst");
  w.string(dst);
  w.key("data");
  w.begin_object();
  data(w);
  w.end_object();
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace

ReceivedRequest parse_request(std::string text, bool binary) {
  ReceivedRequest r;
  r.text = std::move(text);
  r.binary = binary;
  auto doc = parse_any(r.text);
  if (!doc || !doc->is_map()) return r;
  r.parsed = true;
  r.ver = text_of(member(*doc, "ver"));
  const json::Any* msg = member(*doc, "msg");
  if (!msg) return r;
  r.type = text_of(member(*msg, "type"));
  r.src = text_of(member(*msg, "src"));
  r.dst = text_of(member(*msg, "dst"));
  const json::Any* data = member(*msg, "data");
  if (!data) return r;
  r.cmd = text_of(member(*data, "cmd"));
  if (const auto* c = member(*data, "component")) r.component = *c;
  if (const auto* id = member(*data, "requestId")) r.request_id = *id;
  if (const auto* id = member(*data, "id")) r.id = *id;
  if (const auto* param = member(*data, "param")) {
    if (const auto* comps = member(*param, "components"); comps && comps->as_list()) {
      for (const auto& c : *comps->as_list()) {
        if (c.as_string()) r.components.push_back(*c.as_string());
      }
    }
  }
  return r;
}

Result<std::unique_ptr<Simulator>> Simulator::from_text(std::string_view site_json) {
  auto doc = parse_any(site_json);
  if (!doc) return fail("site document: " + doc.error().text);
  if (!doc->is_map()) return fail("site document: not a JSON object");
  return std::unique_ptr<Simulator>(new Simulator(*doc->as_map()));
}

Result<std::unique_ptr<Simulator>> Simulator::from_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail("cannot open site file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return from_text(ss.str());
}

Simulator::Simulator(json::Any::Map site)
    : site_(std::move(site)),
      server_([this](std::uint64_t session, std::string text, bool binary) { on_message(session, std::move(text), binary); }) {}

Simulator::~Simulator() { server_.stop(); }

Result<std::uint16_t> Simulator::start(std::uint16_t port, const std::string& address) {
  address_ = address;
  return server_.start(port, address);
}

void Simulator::stop() { server_.stop(); }

Result<std::uint16_t> Simulator::restart() {
  const auto p = server_.port();
  server_.stop();
  return server_.start(p, address_);
}

std::string Simulator::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

std::string Simulator::notify_doc(std::string_view cmd, std::string_view component, std::string_view param_json,
                                  std::string_view id_json) {
  return envelope("notify", "-", [&](json::Writer& w) {
    w.key("cmd");
    w.string(cmd);
    w.key("component");
    w.string(component);
    if (!param_json.empty()) {
      w.key("param");
      w.raw(param_json);
    }
    if (!id_json.empty()) {
      w.key("id");
      w.raw(id_json);
    }
    w.key("success");
    w.boolean(true);
  });
}

std::string Simulator::response_doc(std::string_view cmd, std::string_view request_id_json, std::string_view param_json) {
  return envelope("response", "mild-wren", [&](json::Writer& w) {
    w.key("errors");
    w.null();
    w.key("cmd");
    w.string(cmd);
    w.key("component");
    w.null();
    w.key("param");
    w.raw(param_json.empty() ? std::string_view("{}") : param_json);
    w.key("requestId");
    w.raw(request_id_json);
    w.key("success");
    w.boolean(true);
  });
}

void Simulator::set_answer_delay(std::chrono::milliseconds d) {
  std::lock_guard lk(m_);
  delay_ = d;
}

void Simulator::set_withhold_answers(bool on) {
  std::lock_guard lk(m_);
  withhold_ = on;
}

void Simulator::delay_next_answer(std::chrono::milliseconds d) {
  std::lock_guard lk(m_);
  next_delay_ = d;
}

Simulator::GetCounts Simulator::get_counts() const {
  std::lock_guard lk(m_);
  return gets_;
}

void Simulator::clear_get_counts() {
  std::lock_guard lk(m_);
  gets_ = GetCounts{};
  gets_.max_in_flight = gets_in_flight_;
}

bool Simulator::wait_for_answers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return gets_.answered >= n; });
}

void Simulator::storm(std::size_t n) {
  for (std::size_t i = 1; i <= n; ++i) {
    std::string notice;
    {
      std::lock_guard lk(m_);
      auto it = site_.find("device");
      if (it == site_.end() || !it->second.as_list() || it->second.as_list()->empty()) return;
      json::Any& device = it->second.as_list()->front();
      if (!device.is_map()) return;
      auto& fields = *device.as_map();
      json::Any& client = fields["client"];
      if (!client.is_map()) client = json::Any(json::Any::Map{});
      (*client.as_map())["name"] = json::Any(storm_name(i));
      const json::Any* id = member(device, "id");
      notice = notify_doc("edit", "device", encode(device), id ? encode(*id) : std::string());
    }
    server_.broadcast(std::move(notice));
  }
}

std::string Simulator::house_notify_locked() const {
  auto it = site_.find("house");
  return notify_doc("set", "house", it == site_.end() ? std::string("{}") : encode(it->second));
}

Result<> Simulator::set_component(const std::string& component, std::string_view json_text) {
  auto value = parse_any(json_text);
  if (!value) return fail("component " + component + ": " + value.error().text);
  std::lock_guard lk(m_);
  site_[component] = std::move(*value);
  return {};
}

void Simulator::set_mode(const std::string& mode) {
  std::string notify;
  {
    std::lock_guard lk(m_);
    auto& house = site_["house"];
    if (!house.is_map()) house = json::Any(json::Any::Map{});
    (*house.as_map())["mode"] = json::Any(mode);
    (*house.as_map())["time"] = json::Any(clock::format_rfc3339_nano(clock::now()));
    notify = house_notify_locked();
  }
  server_.broadcast(std::move(notify));
}

std::string Simulator::house_mode() const {
  std::lock_guard lk(m_);
  auto it = site_.find("house");
  if (it == site_.end()) return {};
  return text_of(member(it->second, "mode"));
}

std::string Simulator::answer_for(const ReceivedRequest& r) const {
  if (!r.parsed || r.type != "request") return {};
  const std::string component = r.component.as_string() ? *r.component.as_string() : std::string();
  std::string error;
  json::Any::Map param;
  {
    std::lock_guard lk(m_);
    if (r.cmd == "get") {
      for (const auto& c : r.components) {
        if (auto it = site_.find(c); it != site_.end()) param[c] = it->second;
      }
    } else if (r.cmd == "set" && component == "mode") {
      if (!r.id.as_string() || r.id.as_string()->empty()) error = "mode missing";
    } else if (r.cmd == "set" && component == "shortcut") {
      bool found = false;
      if (const double* n = r.id.as_number()) {
        if (auto it = site_.find("shortcut"); it != site_.end() && it->second.as_list()) {
          for (const auto& s : *it->second.as_list()) {
            const auto* id = member(s, "id");
            if (id && id->as_number() && *id->as_number() == *n) found = true;
          }
        }
      }
      if (!found) error = "shortcut not found";
    } else {
      error = "unsupported request";
    }
  }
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
    json::write_value(w, r.component);
    w.key("param");
    json::write_value(w, json::Any(std::move(param)));
    w.key("requestId");
    json::write_value(w, r.request_id);
    w.key("success");
    w.boolean(error.empty());
  });
}

void Simulator::on_message(std::uint64_t session, std::string text, bool binary) {
  ReceivedRequest r = parse_request(std::move(text), binary);
  r.session = session;
  const std::string answer = answer_for(r);

  // Carry the request out.
  std::string notify;
  const std::string component = r.component.as_string() ? *r.component.as_string() : std::string();
  std::chrono::milliseconds delay{0};
  bool withhold = false;
  {
    std::lock_guard lk(m_);
    if (r.type == "request" && r.cmd == "set" && component == "mode" && r.id.as_string() && !r.id.as_string()->empty()) {
      auto& house = site_["house"];
      if (!house.is_map()) house = json::Any(json::Any::Map{});
      (*house.as_map())["mode"] = r.id;
      (*house.as_map())["time"] = json::Any(clock::format_rfc3339_nano(clock::now()));
      notify = house_notify_locked();
    } else if (r.type == "request" && r.cmd == "set" && component == "shortcut" && r.id.as_number()) {
      if (auto it = site_.find("shortcut"); it != site_.end() && it->second.as_list()) {
        for (const auto& s : *it->second.as_list()) {
          const auto* id = member(s, "id");
          if (id && id->as_number() && *id->as_number() == *r.id.as_number()) {
            notify = notify_doc("set", "shortcut", encode(s), encode(*id));
            break;
          }
        }
      }
    }
    delay = delay_;
    if (next_delay_) delay = *std::exchange(next_delay_, std::nullopt);
    withhold = withhold_;
    if (observer_) observer_(r);
    requests_.push_back(r);
    if (r.cmd == "get") {
      ++gets_.received;
      ++gets_in_flight_;
      if (gets_in_flight_ > gets_.max_in_flight) gets_.max_in_flight = gets_in_flight_;
    }
  }
  cv_.notify_all();

  const bool is_get = r.cmd == "get";
  auto answered = [this, is_get] {
    if (!is_get) return;
    {
      std::lock_guard lk(m_);
      ++gets_.answered;
      --gets_in_flight_;
    }
    cv_.notify_all();
  };
  if (!answer.empty() && !withhold) {
    if (delay.count() > 0) {
      server_.reply_after(delay, session, answer, answered);
    } else {
      // Runs on the server's thread, so the answer is written only after this returns.
      server_.reply(session, answer);
      answered();
    }
  } else {
    answered();
  }
  if (!notify.empty()) server_.broadcast(std::move(notify));
}

void Simulator::set_observer(std::function<void(const ReceivedRequest&)> fn) {
  std::lock_guard lk(m_);
  observer_ = std::move(fn);
}

std::vector<ReceivedRequest> Simulator::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

bool Simulator::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

void Simulator::clear_requests() {
  std::lock_guard lk(m_);
  requests_.clear();
}

}  // namespace zelk::sim
