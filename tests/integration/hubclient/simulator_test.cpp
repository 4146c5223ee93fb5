// The simulator as the other tests rely on it: answers to "get", the mode and shortcut requests
// with their notifications, the answer knobs, and the executable's port line and commands.
#include "simulator.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/json/reader.hpp"
#include "fixtures/process.hpp"
#include "hubclient/connection.hpp"
#include "integration/hubclient/support.hpp"
#include "fixtures/wait.hpp"

namespace zelk::sim {
namespace {

using namespace std::chrono_literals;
using zelk::testing::sitePath;
using zelk::testing::kFailedWait;
using hubclient::Connection;

// Decodes a whole document. Text that does not decode fails the test through EXPECT, which does
// not stop it, so the caller still gets whatever value v holds by then.
json::Any parse(const std::string& text) {
  json::Any v;
  json::Reader r(text, json::DecodeOptions{});
  json::readValue(r, v);
  EXPECT_TRUE(r.finish().result) << text;
  return v;
}

// Follows the keys down through nested maps. A key that is absent, or a step into something that
// is not a map, gives the shared empty value, so a comparison in a test fails with a readable
// mismatch. The result refers into v, which must outlive it; the empty value is static so that its
// reference stays valid after the return.
const json::Any& at(const json::Any& v, std::initializer_list<std::string> path) {
  static const json::Any missing;
  const json::Any* cur = &v;
  for (const auto& k : path) {
    const auto* m = cur->asMap();
    if (!m || !m->contains(k)) return missing;
    cur = &m->at(k);
  }
  return *cur;
}

// Both arguments are JSON text pasted in as they are, so the caller chooses the identifier's type:
// "\"1234\"" sends a string, "77" a number.
std::string getRequest(std::string_view requestIdJson, std::string_view componentsJson) {
  return R"({"ver":"ygspyFyFdgu","msg":{"type":"request","src":"mild-wren","dst":"zelkora","data":{"errors":null,"cmd":"get","component":null,"param":{"components":)" +
         std::string(componentsJson) + R"(},"requestId":)" + std::string(requestIdJson) + R"(,"success":false}}})" + "\n";
}

// Gives each test its own simulator on the sample site and one bare connection to it, without the
// hub client in between, so a test sees the messages themselves in the order they arrive.
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Simulator::fromFile(sitePath());
    ASSERT_TRUE(s) << s.error().text;
    sim_ = std::move(*s);
    ASSERT_TRUE(sim_->start());
    hubclient::ConnectionSettings cs;
    cs.keepAlive = false;
    auto c = Connection::dial(sim_->host(), cs);
    ASSERT_TRUE(c) << c.error().text;
    conn_ = *c;
  }
  // Takes the next message off the connection, whatever its type, so a test has to read past the
  // ones it does not check. A failed read is recorded as a failure and yields an empty value.
  json::Any next() {
    auto r = conn_->read();
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? parse(r->data) : json::Any();
  }

  // Members are destroyed in reverse order: the connection is let go before the simulator, and the
  // environment guard goes last.
  testing::NoProxyEnv noProxy_;
  std::unique_ptr<Simulator> sim_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(SimulatorTest, GetAnswersTheAskedComponentsWithTheRequestId) {
  ASSERT_TRUE(conn_->writeText(getRequest("\"1234\"", R"(["room","shortcut","nonsense"])")));
  const auto doc = next();
  EXPECT_EQ(at(doc, {"msg", "type"}), json::Any("response"));
  EXPECT_EQ(at(doc, {"msg", "data", "requestId"}), json::Any("1234"));
  const auto& param = at(doc, {"msg", "data", "param"});
  // Has to stop the test on failure, since the next line dereferences the map.
  ASSERT_TRUE(param.isMap());
  // Three components were asked for and two came back: "nonsense" is left out of the answer and is
  // no error.
  EXPECT_EQ(param.asMap()->size(), 2u);
  EXPECT_EQ(at(param, {"room"}).asList()->size(), 5u);
  EXPECT_EQ(at(param, {"shortcut"}).asList()->size(), 3u);

  // A number stays a number.
  ASSERT_TRUE(conn_->writeText(getRequest("77", R"(["area","room","device","thing","house","shortcut"])")));
  const auto all = next();
  EXPECT_EQ(at(all, {"msg", "data", "requestId"}), json::Any(77.0));
  EXPECT_EQ(at(all, {"msg", "data", "param"}).asMap()->size(), 6u);
  EXPECT_EQ(at(all, {"msg", "data", "param", "house", "mode"}), json::Any("home"));

  ASSERT_TRUE(sim_->waitForRequests(2, kFailedWait));
  const auto reqs = sim_->requests();
  EXPECT_EQ(reqs[0].cmd, "get");
  EXPECT_EQ(reqs[0].requestId, json::Any("1234"));
  // The record keeps the components as they were asked for, the unknown one included.
  EXPECT_EQ(reqs[0].components, (std::vector<std::string>{"room", "shortcut", "nonsense"}));
}

TEST_F(SimulatorTest, ModeRequestChangesTheHouseAndNotifies) {
  // The wanted mode travels as the data's "id", here "away"; the house record inside "param" does
  // not carry it.
  ASSERT_TRUE(conn_->writeText(
      R"({"ver":"ygspyFyFdgu","msg":{"type":"request","src":"dovetailer","dst":"zelkora","data":{"errors":null,"cmd":"set","component":"mode","param":{"mode":"","components":null,"house":{"learning":null,"mode":"","time":"0001-01-01T00:00:00Z","uptime":0}},"requestId":417,"success":false,"id":"away"}}})"));
  const auto response = next();
  EXPECT_EQ(at(response, {"msg", "type"}), json::Any("response"));
  EXPECT_EQ(at(response, {"msg", "data", "requestId"}), json::Any(417.0));
  // The sender gets the notification too, on the same connection and after its response.
  const auto notify = next();
  EXPECT_EQ(at(notify, {"msg", "type"}), json::Any("notify"));
  EXPECT_EQ(at(notify, {"msg", "data", "cmd"}), json::Any("set"));
  EXPECT_EQ(at(notify, {"msg", "data", "component"}), json::Any("house"));
  EXPECT_EQ(at(notify, {"msg", "data", "param", "mode"}), json::Any("away"));
  EXPECT_EQ(sim_->houseMode(), "away");
}

TEST_F(SimulatorTest, ShortcutRequestNotifiesWithItsId) {
  ASSERT_TRUE(conn_->writeText(
      R"({"ver":"ygspyFyFdgu","msg":{"type":"request","src":"dovetailer","dst":"zelkora","data":{"errors":null,"cmd":"set","component":"shortcut","param":{"house":{"learning":null,"mode":"","time":"0001-01-01T00:00:00Z"},"prev":"","current":""},"requestId":5,"success":false,"id":2}}})"));
  next();  // the response
  const auto notify = next();
  EXPECT_EQ(at(notify, {"msg", "data", "component"}), json::Any("shortcut"));
  EXPECT_EQ(at(notify, {"msg", "data", "id"}), json::Any(2.0));
  // The request carried just the id 2; the name is filled in by the simulator.
  EXPECT_EQ(at(notify, {"msg", "data", "param", "client", "name"}), json::Any("Leaving home"));
}

TEST_F(SimulatorTest, WithheldAndDelayedAnswers) {
  sim_->setWithholdAnswers(true);
  ASSERT_TRUE(conn_->writeText(getRequest("\"1\"", R"(["area"])")));
  // The first request must have arrived before withholding ends, or it could be answered after
  // all.
  ASSERT_TRUE(sim_->waitForRequests(1, kFailedWait));
  sim_->setWithholdAnswers(false);
  sim_->setAnswerDelay(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn_->writeText(getRequest("\"2\"", R"(["area"])")));
  const auto doc = next();
  // The clock starts before the write, so the whole delay of 200 ms falls inside the measured
  // time; the bound leaves 10 ms of leeway.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
  // The withheld answer never came: the first message is the second request's.
  EXPECT_EQ(at(doc, {"msg", "data", "requestId"}), json::Any("2"));
}

TEST_F(SimulatorTest, RestartDropsClientsAndServesAgainOnTheSamePort) {
  const auto port = sim_->port();
  auto r = sim_->restart();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, port);
  // This connection was dialled before the restart, so its read has to fail; the fresh dial below
  // shows that the port serves again.
  EXPECT_FALSE(conn_->read());
  hubclient::ConnectionSettings cs;
  cs.keepAlive = false;
  auto again = Connection::dial(sim_->host(), cs);
  EXPECT_TRUE(again) << again.error().text;
}

// Covers valid JSON of the wrong kind, an object cut short, and a file that cannot be opened. Each
// is reported through the result.
TEST(SimulatorSite, RejectsADocumentThatIsNotAnObject) {
  EXPECT_FALSE(Simulator::fromText("[1,2]"));
  EXPECT_FALSE(Simulator::fromText("{\"room\":"));
  EXPECT_FALSE(Simulator::fromFile("/nonexistent/site.json"));
}

// The executable prints its port and takes commands on standard input.
TEST(SimulatorExecutable, PrintsItsPortAndObeysCommands) {
  testing::NoProxyEnv noProxy;
  const char* build = std::getenv("ZELK_BUILD_DIR");
  // The environment variable wins over the directory compiled in. The null check matters because a
  // std::string cannot be built from a null pointer.
  const std::string exe = std::string(build ? build : ZELK_TEST_BUILD_DIR) + "/tools/zelkora-sim/zelkora-sim";
  testing::Process child(
      testing::ProcessOptions{.path = exe, .args = {"--site", sitePath()}, .stdinPipe = true});
  ASSERT_TRUE(child.started()) << child.startError();
  // Waits for the line's end, not just for some output: a port such as 41873 could otherwise be
  // read as 41.
  ASSERT_TRUE(child.waitForOutput(
      testing::Stream::Stdout, [](std::string_view out) { return out.find('\n') != std::string_view::npos; },
      testing::kFailedWait));
  // atoi stops at the newline and gives 0 where no number leads the text, which the next check
  // refuses.
  const int port = std::atoi(child.output(testing::Stream::Stdout).c_str());
  ASSERT_GT(port, 0);

  hubclient::ConnectionSettings cs;
  cs.keepAlive = false;
  auto c = Connection::dial("127.0.0.1:" + std::to_string(port), cs);
  ASSERT_TRUE(c) << c.error().text;
  // No request was sent on this connection, so the first message read is the notification that the
  // command causes.
  ASSERT_TRUE(child.writeInput("mode vacation\n"));
  auto r = (*c)->read();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(at(parse(r->data), {"msg", "data", "param", "mode"}), json::Any("vacation"));

  ASSERT_TRUE(child.writeInput("close 1001 bye\n"));
  auto closed = (*c)->read();
  ASSERT_FALSE(closed);
  // The code given to the command reaches the client as the close code of the failed read.
  EXPECT_EQ(closed.error().closeCode, 1001);

  ASSERT_TRUE(child.writeInput("quit\n"));
  EXPECT_EQ(child.waitExit(testing::kFailedWait), 0);
}

}  // namespace
}  // namespace zelk::sim
