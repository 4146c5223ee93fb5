// The hub client's policies as plain data with the time passed in: the request table, the
// refresh policy and what follows a lost connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hubclient/policy/enrichment.hpp"
#include "hubclient/policy/reconnect_policy.hpp"
#include "hubclient/policy/refresh_policy.hpp"
#include "hubclient/policy/request_table.hpp"

namespace zelk::hubclient {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// All times in these tests are offsets from this fixed point, so no test reads the real clock or
// waits for time to pass.
const Clock::time_point kT0{};

// --- request table -------------------------------------------------------------------------------

// Records which request completed with what.
struct Outcomes {
  std::vector<std::string> seen;
  // The returned callback keeps a raw pointer to this object, so the Outcomes must stay alive and
  // in place for as long as the callback may run. An entry reads like "a:response" on success and
  // "early:Timeout" on failure.
  RequestDone done(std::string name) {
    return [this, name](Result<ZelkoraMsg> r) { seen.push_back(name + ":" + (r ? r->Msg.Type : r.error().text)); };
  }
};

ZelkoraMsg response(std::string type = "response") {
  ZelkoraMsg m;
  m.Msg.Type = std::move(type);
  return m;
}

// The text must be exactly how the number itself would be written: "042", "+42" and " 42" all have
// the value 42 to a lenient parser, yet none of them may find request 42.
TEST(RequestTable, AResponseNamesItsRequestByExactDecimalText) {
  struct Case {
    std::string idText;
    bool matches;
  } cases[] = {
      {"42", true}, {"042", false}, {"+42", false}, {" 42", false}, {"42 ", false}, {"4.2e1", false},
      {"", false},  {"x", false},   {"-42", false}, {"420", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.idText);
    // A fresh table for each case, since a match removes the request and would leave nothing for
    // the next case to find.
    RequestTable table;
    Outcomes o;
    table.add(42, kT0 + 5s, o.done("a"));
    auto done = table.take(k.idText);
    EXPECT_EQ(done.has_value(), k.matches);
    // Text that matches nothing must leave the request waiting, so the size stays 1 and the real
    // answer can still arrive.
    EXPECT_EQ(table.size(), k.matches ? 0u : 1u);
  }
  EXPECT_EQ(parseRequestId("0"), 0);
  // A minus sign alone is no reason to reject, as -7 below shows, but zero has only the one
  // spelling "0".
  EXPECT_EQ(parseRequestId("-0"), std::nullopt);
  EXPECT_EQ(parseRequestId("-7"), -7);
  EXPECT_EQ(parseRequestId("9223372036854775807"), INT64_MAX);
  // One more than the largest 64-bit value gives no identifier at all, instead of wrapping round
  // to another number.
  EXPECT_EQ(parseRequestId("9223372036854775808"), std::nullopt);
}

// The deadlines are added out of order (300, 100, 200 ms), so the results below must follow the
// deadlines and not the order of adding.
TEST(RequestTable, ExpiryTakesOnlyWhatIsDueEarliestFirst) {
  RequestTable table;
  Outcomes o;
  table.add(1, kT0 + 300ms, o.done("late"));
  table.add(2, kT0 + 100ms, o.done("early"));
  table.add(3, kT0 + 200ms, o.done("middle"));
  EXPECT_EQ(table.nextDeadline(), kT0 + 100ms);
  EXPECT_TRUE(table.expire(kT0 + 99ms).empty());
  // A deadline equal to the given time counts as due, so 200 ms takes both the 100 and the 200 ms
  // requests. The table only hands the callbacks over; the caller runs them and chooses the error.
  for (auto& d : table.expire(kT0 + 200ms)) d(fail("Timeout"));
  EXPECT_EQ(o.seen, (std::vector<std::string>{"early:Timeout", "middle:Timeout"}));
  EXPECT_EQ(table.nextDeadline(), kT0 + 300ms);
  // Taking the last request without calling its callback still removes it, and with it the
  // deadline that nextDeadline would report.
  ASSERT_TRUE(table.take("1"));
  EXPECT_EQ(table.nextDeadline(), std::nullopt);
}

// The identifiers run 9, 3, 9, so a table that walked its requests by identifier would fail
// "second" before "first". The repeated 9 must not replace the earlier request either.
TEST(RequestTable, TakeAllFailsEveryRequestInTheOrderTheyWereMade) {
  RequestTable table;
  Outcomes o;
  table.add(9, kT0 + 1s, o.done("first"));
  table.add(3, kT0 + 2s, o.done("second"));
  table.add(9, kT0 + 3s, o.done("third"));  // the same identifier drawn twice
  for (auto& d : table.takeAll()) d(fail("lost"));
  EXPECT_EQ(o.seen, (std::vector<std::string>{"first:lost", "second:lost", "third:lost"}));
  EXPECT_EQ(table.size(), 0u);
}

// Each take removes one request, the oldest under that identifier, so two answers reach "a" and
// then "b", and a third finds nothing.
TEST(RequestTable, TwoRequestsUnderOneIdentifierAreAnsweredOneAfterTheOther) {
  RequestTable table;
  Outcomes o;
  table.add(5, kT0 + 1s, o.done("a"));
  table.add(5, kT0 + 1s, o.done("b"));
  (*table.take("5"))(response());
  (*table.take("5"))(response());
  EXPECT_FALSE(table.take("5"));
  EXPECT_EQ(o.seen, (std::vector<std::string>{"a:response", "b:response"}));
}

// --- refresh policy ------------------------------------------------------------------------------

// One step of a scenario: at time `at`, do `op`, and expect a fetch to start or not.
struct Step {
  std::chrono::milliseconds at;
  // Fail and Refuse both end the fetch through failed(); they differ only in the flag passed,
  // which says whether the fetch is to be tried again.
  enum Op { Request, Connected, Poll, Answer, Fail, Refuse } op;
  bool starts = false;                            // for Poll: a fetch starts
  // Looked at only when the poll is expected to start nothing. Left empty, it demands that due()
  // is empty too, meaning that no time is set for a next fetch.
  std::optional<std::chrono::milliseconds> due{};  // for Poll: when the next one may start
};

// Plays the steps against one policy, carrying the sequence number of the latest fetch from the
// poll that started it to the answer that ends it. A failed ASSERT leaves only this function; the
// calling test goes on to compare the counts.
void run(RefreshPolicy& p, const std::vector<Step>& steps) {
  std::optional<std::uint64_t> inFlight;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const auto now = kT0 + s.at;
    switch (s.op) {
      case Step::Request: p.request(); break;
      case Step::Connected: p.connected(); break;
      case Step::Poll: {
        // start() both asks and acts: when it returns a number, that fetch counts as started and
        // in flight.
        auto seq = p.start(now);
        EXPECT_EQ(seq.has_value(), s.starts);
        // A poll that starts nothing must not wipe the number of a fetch still under way, because
        // a later Answer step needs it.
        if (seq) inFlight = seq;
        if (!s.starts) {
          const auto due = p.due();
          EXPECT_EQ(due.has_value(), s.due.has_value());
          // EXPECT_EQ does not stop on a mismatch, so both values are checked again before they
          // are dereferenced.
          if (due && s.due) {
            EXPECT_EQ(*due, kT0 + *s.due);
          }
        }
        break;
      }
      case Step::Answer: ASSERT_TRUE(inFlight); EXPECT_TRUE(p.answered(*inFlight)); break;
      case Step::Fail: ASSERT_TRUE(inFlight); p.failed(now, true); break;
      case Step::Refuse: ASSERT_TRUE(inFlight); p.failed(now, false); break;
    }
  }
}

// With four a second, starts lie at least 250 ms apart: after a start at 0, requests at 1, 2 and 3
// ms merge into one fetch, due at 250 ms even though the first answer came at 50 ms. Hence four
// requested but two started. A failure at 5000 ms with the 2 s pause is due again at 7000 ms.
TEST(RefreshPolicy, Scenarios) {
  struct Case {
    const char* name;
    // The bound on fetches started in a second; 0 means no spacing between them.
    unsigned perSecond;
    std::vector<Step> steps;
    // Names only the counts that differ from their defaults. A new connection counts as a request,
    // so that scenario wants two requested after a single Request step. The unpaced scenario ends
    // with its second fetch unanswered, so it wants idle to be false.
    RefreshPolicy::Counts want;
  } cases[] = {
      {"nothing asked, nothing due", 4, {{0ms, Step::Poll, false}}, {}},
      {"a request with nothing in flight starts at once",
       4,
       {{0ms, Step::Request}, {0ms, Step::Poll, true}, {10ms, Step::Answer}, {10ms, Step::Poll, false}},
       {.requested = 1, .started = 1, .delivered = 1, .maxInFlight = 1}},
      {"requests during a fetch bring exactly one more, paced",
       4,
       {{0ms, Step::Request},
        {0ms, Step::Poll, true},
        {1ms, Step::Request},
        {2ms, Step::Request},
        {3ms, Step::Request},
        {3ms, Step::Poll, false},  // one in flight: nothing more yet, and nothing due until it ends
        {50ms, Step::Answer},
        {50ms, Step::Poll, false, 250ms},  // at most four a second
        {250ms, Step::Poll, true},
        {260ms, Step::Answer},
        {260ms, Step::Poll, false}},
       {.requested = 4, .started = 2, .delivered = 2, .maxInFlight = 1}},
      {"no pacing with no bound",
       0,
       {{0ms, Step::Request}, {0ms, Step::Poll, true}, {0ms, Step::Request}, {1ms, Step::Answer}, {1ms, Step::Poll, true}},
       {.requested = 2, .started = 2, .delivered = 1, .maxInFlight = 1, .idle = false}},
      {"a fetch without an answer is tried again after the retry pause",
       4,
       {{0ms, Step::Request},
        {0ms, Step::Poll, true},
        {5000ms, Step::Fail},
        {5000ms, Step::Poll, false, 7000ms},
        {7000ms, Step::Poll, true},
        {7010ms, Step::Answer}},
       {.requested = 1, .started = 2, .failed = 1, .delivered = 1, .maxInFlight = 1}},
      {"a new connection does not wait out the retry pause",
       4,
       {{0ms, Step::Request},
        {0ms, Step::Poll, true},
        {100ms, Step::Fail},
        {400ms, Step::Connected},
        {400ms, Step::Poll, true},
        {410ms, Step::Answer}},
       {.requested = 2, .started = 2, .failed = 1, .delivered = 1, .maxInFlight = 1}},
      {"a refused answer is not asked for again until the site changes",
       4,
       {{0ms, Step::Request}, {0ms, Step::Poll, true}, {10ms, Step::Refuse}, {5000ms, Step::Poll, false}},
       {.requested = 1, .started = 1, .failed = 1, .maxInFlight = 1}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The 2 s is the pause before a failed fetch is tried again, separate from the spacing that
    // perSecond sets.
    RefreshPolicy p(k.perSecond, 2s);
    run(p, k.steps);
    const auto& c = p.counts();
    EXPECT_EQ(c.requested, k.want.requested);
    EXPECT_EQ(c.started, k.want.started);
    EXPECT_EQ(c.failed, k.want.failed);
    EXPECT_EQ(c.delivered, k.want.delivered);
    EXPECT_EQ(c.maxInFlight, k.want.maxInFlight);
    EXPECT_EQ(c.idle, k.want.idle);
  }
}

TEST(RefreshPolicy, AnAnswerOlderThanOneAppliedIsStale) {
  // No bound on the rate, so that the second fetch can start just 1 ms after the first.
  RefreshPolicy p(0, 2s);
  p.request();
  const auto first = *p.start(kT0);
  p.failed(kT0, false);  // given up on: a later fetch starts
  // Needed because a failure without retry leaves nothing asked for, and start() would then return
  // no number to dereference.
  p.request();
  const auto second = *p.start(kT0 + 1ms);
  // The newer answer has to come first: it is what makes the older one stale.
  EXPECT_TRUE(p.answered(second));
  EXPECT_FALSE(p.answered(first));  // it came after all, too late
  EXPECT_EQ(p.counts().stale, 1u);
}

// --- reconnect policy ------------------------------------------------------------------------------

TEST(ReconnectPolicy, EveryLossGetsAPauseAndItsLines) {
  // The first pause follows a closed connection or an oversized message, the second a failed dial
  // or any other read error.
  const ReconnectPauses pauses{7000ms, 2000ms};
  struct Case {
    ReadError why;
    std::vector<std::string> lines;
    std::chrono::milliseconds pause;
  } cases[] = {
      {{1000, "websocket: close 1000 (normal closure)"},
       {"<ZelkClient> CloseError, Reconnecting after 7 seconds:websocket: close 1000 (normal closure)"},
       7000ms},
      {{1001, "websocket: close 1001 (going away)"},
       {"<ZelkClient> CloseError, Reconnecting after 7 seconds:websocket: close 1001 (going away)"},
       7000ms},
      {{1006, "websocket: close 1006 (abnormal closure): unexpected EOF"},
       {"<ZelkClient> CloseError, Reconnecting after 7 seconds:websocket: close 1006 (abnormal closure): unexpected EOF"},
       7000ms},
      {{1011, "websocket: close 1011 (internal server error): boom"},
       {"<ZelkClient> Other error (cmd:,comp:): websocket: close 1011 (internal server error): boom",
        "<ZelkClient> Process CRASHED with error: websocket: close 1011 (internal server error): boom"},
       2000ms},
      {{1012, "websocket: close 1012 (service restart)"},
       {"<ZelkClient> Other error (cmd:,comp:): websocket: close 1012 (service restart)",
        "<ZelkClient> Process CRASHED with error: websocket: close 1012 (service restart)"},
       2000ms},
      {{0, "websocket read: Connection reset by peer"},
       {"<ZelkClient> Other error (cmd:,comp:): websocket read: Connection reset by peer",
        "<ZelkClient> Process CRASHED with error: websocket read: Connection reset by peer"},
       2000ms},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why.text);
    // The step is only data, the lines to log and the time to wait, so nothing here sleeps or
    // connects.
    const auto step = afterLoss(k.why, pauses);
    EXPECT_EQ(step.errorLines, k.lines);
    EXPECT_EQ(step.pause, k.pause);
  }
  const auto dial = afterDialFailure(Error("connect to 127.0.0.1:9: Connection refused"), pauses);
  // The texts are compared character for character, and here no separator stands between "Dial
  // error" and the reason.
  EXPECT_EQ(dial.errorLines, std::vector<std::string>{"<ZelkClient> Dial errorconnect to 127.0.0.1:9: Connection refused"});
  EXPECT_EQ(dial.pause, 2000ms);
  // The code is 0, as for a reset connection, but an oversized message takes the longer pause and
  // a single line that names the setting to change.
  const auto big = afterOversized(ReadError{0, "websocket read: message of 9 bytes over the limit of 8 bytes", 9}, pauses);
  EXPECT_EQ(big.errorLines, std::vector<std::string>{
                                "<ZelkClient> Other error (cmd:,comp:): websocket read: message of 9 bytes over the limit "
                                "of 8 bytes (setting ZELK_HUB_MAX_MESSAGE_BYTES); reconnecting after 7000 ms"});
  EXPECT_EQ(big.pause, 7000ms);
}

// --- enrichment ------------------------------------------------------------------------------------

HubData smallSite() {
  // Two devices share the identifier 12 so that lookups can show which one wins: the first in the
  // list.
  HubData site;
  Device d12;
  d12.ID = 12;
  d12.Room = 3;
  d12.Client.Name = "Ceiling light";
  Device d12b = d12;
  d12b.Client.Name = "second twelve";
  // The lists are held through shared pointers to const vectors, so copies of the site share them
  // and cannot change them through these pointers.
  site.Device = std::make_shared<const std::vector<Device>>(std::vector<Device>{d12, d12b});
  site.Room = std::make_shared<const std::vector<Room>>(std::vector<Room>{Room{.ID = 3, .Client = {"Bedroom"}}});
  site.Shortcut = std::make_shared<const std::vector<Shortcut>>(std::vector<Shortcut>{Shortcut{2, {"Leaving home"}}});
  return site;
}

// Device events name their record in Data.Id, which can hold any type, while room and shortcut
// events use the integer Request.Id. That is why the room and shortcut cases pass an empty Any.
ZelkoraMsg event(std::string type, std::string cmd, std::string component, Any id, std::int32_t requestId = 0) {
  ZelkoraMsg m;
  m.Msg.Type = std::move(type);
  m.Msg.Data.Cmd = std::move(cmd);
  m.Msg.Data.Component = std::move(component);
  m.Msg.Data.Id = std::move(id);
  m.Msg.Request.Id = requestId;
  return m;
}

// An identifier that is a number but finds no device, such as 99 or the out-of-range 1e12, still
// gains one empty record with ID 0. An identifier given as text gains nothing. Which commands are
// enriched depends on the component: "edit" counts for a device but not for a room.
TEST(Enrichment, RequestEventsGainTheRecordsTheyName) {
  const HubData site = smallSite();
  struct Case {
    const char* name;
    ZelkoraMsg in;
    // {0} means one default record was added, while {} means no record at all.
    std::vector<std::int32_t> devices;  // the enriched request's device IDs, in order
    std::vector<std::string> rooms;     // its rooms' names
    std::vector<std::string> shortcuts; // its shortcuts' names
    bool unchanged = false;
  } cases[] = {
      {"device edit, fraction truncated", event("request", "edit", "device", Any(12.9)), {12}, {"Bedroom"}, {}},
      {"device set, unknown id: empty records", event("request", "set", "device", Any(99.0)), {0}, {""}, {}},
      {"device delete, beyond 32 bits", event("request", "delete", "device", Any(1e12)), {0}, {""}, {}},
      {"device id as text", event("request", "edit", "device", Any("12")), {}, {}, {}, true},
      {"device add", event("request", "add", "device", Any(12.0)), {}, {}, {}, true},
      {"room set", event("request", "set", "room", Any(), 3), {}, {"Bedroom"}, {}},
      {"room delete, unknown", event("request", "delete", "room", Any(), 4), {}, {""}, {}},
      {"room edit", event("request", "edit", "room", Any(), 3), {}, {}, {}, true},
      {"shortcut set", event("request", "set", "shortcut", Any(), 2), {}, {}, {"Leaving home"}},
      {"notify, not a request", event("notify", "edit", "device", Any(12.0)), {}, {}, {}, true},
      {"Request in another case", event("Request", "edit", "device", Any(12.0)), {}, {}, {}, true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Copied before the call, so the comparison holds the result against the message as it was
    // built.
    const ZelkoraMsg before = k.in;
    const ZelkoraMsg out = enrich(k.in, site);
    if (k.unchanged) {
      // Compares the whole message, so a change outside the request's parameters would show up as
      // well.
      EXPECT_EQ(out, before);
      continue;
    }
    const auto& p = out.Msg.Request.Param;
    std::vector<std::int32_t> devices;
    // A list that was not added is a null pointer and must not be dereferenced; it then counts as
    // empty in the comparison.
    if (p.Device)
      for (const auto& d : *p.Device) devices.push_back(d.ID);
    std::vector<std::string> rooms, shortcuts;
    if (p.Room)
      for (const auto& r : *p.Room) rooms.push_back(r.Client.Name);
    if (p.Shortcut)
      for (const auto& s : *p.Shortcut) shortcuts.push_back(s.Client.Name);
    EXPECT_EQ(devices, k.devices);
    EXPECT_EQ(rooms, k.rooms);
    EXPECT_EQ(shortcuts, k.shortcuts);
  }
  // The first of two records with one identifier.
  EXPECT_EQ(findDevice(site, 12).Client.Name, "Ceiling light");
  EXPECT_EQ(findShortcut(site, 2), (Shortcut{2, {"Leaving home"}}));
  // A default HubData knows no rooms, and the lookup answers with a default Room instead of
  // failing.
  EXPECT_EQ(findRoom(HubData{}, 3), Room{});
}

}  // namespace
}  // namespace zelk::hubclient
