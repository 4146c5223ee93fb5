// RequestTable: the requests that wait for their responses, by identifier, each with its
// deadline and its completion. Plain data with the time passed in; the hub client keeps one on
// its loop and completes what the table hands back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "hubclient/model/model.hpp"

namespace zelk::hubclient {

using RequestDone = std::move_only_function<void(Result<ZelkoraMsg>)>;

class RequestTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Two requests that drew the same identifier both wait; a response goes to the first of them.
  void add(std::int64_t id, Clock::time_point deadline, RequestDone done);
  // The completion of the request a response's identifier names: the identifier written as a
  // decimal number, exactly ("07" names no request 7). Nothing when no request waits under it.
  std::optional<RequestDone> take(std::string_view id);
  // Removes one request by identifier (its write failed); its completion is handed back.
  std::optional<RequestDone> remove(std::int64_t id);
  // The completions of every request whose deadline is not after now, earliest first.
  std::vector<RequestDone> expire(Clock::time_point now);
  // Every completion, the table emptied (the connection was lost, or the client is stopping).
  std::vector<RequestDone> takeAll();
  std::optional<Clock::time_point> nextDeadline() const;
  std::size_t size() const { return byId_.size(); }

 private:
  struct Entry {
    Clock::time_point deadline;
    std::uint64_t seq;
    RequestDone done;
  };
  std::multimap<std::int64_t, Entry> byId_;
  std::uint64_t seq_ = 0;
};

// The identifier a response carries, as the request's number: only the canonical decimal text
// of a 64-bit integer ("-0", "+1", "01" and " 1" are none).
std::optional<std::int64_t> parseRequestId(std::string_view text);

}  // namespace zelk::hubclient
