/*
 * Keeps waiting completions in a multimap keyed by identifier and moves each one out as its entry
 * is removed, so none is handed back twice. Nothing here calls a completion; that is left to the
 * caller. Entries also carry a rising sequence number, because the map is ordered by identifier,
 * not by age.
 */
#include "hubclient/policy/request_table.hpp"

#include <algorithm>
#include <charconv>

namespace zelk::hubclient {

std::optional<std::int64_t> parseRequestId(std::string_view text) {
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // A leading zero passes only when the whole text is "0": "07" fails on the digit count, "-0" on
  // the stripped sign.
  if (digits.front() == '0' && (digits.size() > 1 || text.size() != digits.size())) return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow sets ec, while trailing characters, as in "12x", leave ptr short of the end.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

void RequestTable::add(std::int64_t id, Clock::time_point deadline, RequestDone done) {
  byId_.emplace(id, Entry{deadline, ++seq_, std::move(done)});
}

std::optional<RequestDone> RequestTable::take(std::string_view id) {
  const auto number = parseRequestId(id);
  if (!number) return std::nullopt;
  return remove(*number);
}

std::optional<RequestDone> RequestTable::remove(std::int64_t id) {
  const auto it = byId_.find(id);  // the first one added under the identifier
  if (it == byId_.end()) return std::nullopt;
  RequestDone done = std::move(it->second.done);
  byId_.erase(it);
  return done;
}

std::vector<RequestDone> RequestTable::expire(Clock::time_point now) {
  // The sort key pairs deadline with sequence number, so requests sharing a deadline come out in
  // the order they were added.
  std::vector<std::pair<std::pair<Clock::time_point, std::uint64_t>, RequestDone>> due;
  for (auto it = byId_.begin(); it != byId_.end();) {
    if (it->second.deadline <= now) {
      due.emplace_back(std::pair{it->second.deadline, it->second.seq}, std::move(it->second.done));
      it = byId_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RequestDone> out;
  out.reserve(due.size());
  for (auto& d : due) out.push_back(std::move(d.second));
  return out;
}

std::vector<RequestDone> RequestTable::takeAll() {
  std::vector<std::pair<std::uint64_t, RequestDone>> all;
  for (auto& [id, e] : byId_) all.emplace_back(e.seq, std::move(e.done));
  // The entries' completions have been moved out, so they must not stay in the table.
  byId_.clear();
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RequestDone> out;
  out.reserve(all.size());
  for (auto& a : all) out.push_back(std::move(a.second));
  return out;
}

// Scans the whole table, since entries are not ordered by deadline; an empty table gives no value.
std::optional<RequestTable::Clock::time_point> RequestTable::nextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [id, e] : byId_) {
    if (!next || e.deadline < *next) next = e.deadline;
  }
  return next;
}

}  // namespace zelk::hubclient
