// The adapter on the real transport: a command that waits on a silent core service holds up
// neither the commands behind it nor the MQTT client's own traffic (acknowledgements, pings).
// Real parts: mosquitto, the transport, the adapter with its hub client, the simulator.
#include <gtest/gtest.h>

#include "adapter/zelkora/zelkora.hpp"
#include "busclient/mqtt_transport.hpp"
#include "fixtures/bridge_expect.hpp"
#include "fixtures/bus_client.hpp"
#include "fixtures/hub_settings.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/mosquitto.hpp"
#include "fixtures/wait.hpp"
#include "simulator.hpp"

namespace zelk::adapter {
namespace {

using namespace std::chrono_literals;
using testing::BusClient;
using testing::kFailedWait;

TEST(BusHandoff, ASilentCoreServiceHoldsUpNoOtherCommand) {
  if (testing::mosquittoPath().empty()) GTEST_SKIP() << "mosquitto is not installed";
  testing::LogCapture logs;
  testing::Mosquitto broker;
  ASSERT_TRUE(broker.started()) << broker.log();
  auto sim = sim::Simulator::fromText(testing::kSiteJson);
  ASSERT_TRUE(sim) << sim.error().text;
  ASSERT_TRUE((*sim)->start());

  // The broker drops a client it hears nothing from for one and a half keep-alives (5 s is the
  // shortest the client library offers); the bus side keeps talking while the shortcut request
  // waits for an answer that never comes.
  busclient::MqttTransport::Settings bus;
  bus.keepAlive = 5s;
  bus.startRetryUnit = 1ms;
  auto hub = testing::fast();
  hub.requestTimeout = 2s;
  auto transport = busclient::NewMqttTransport(broker.uri(), "zelktavo-handoff", "", "", true, 1, 1, bus);
  ASSERT_TRUE(transport->Start());
  auto adapter = NewZelkoraAdapter(transport, (*sim)->host(), hub);
  ASSERT_TRUE(adapter->Start());
  ASSERT_TRUE(adapter->client()->waitUntil([&] { return adapter->client()->InfraClient.shortcuts() != nullptr; },
                                            testing::kFailedWait));

  BusClient participant(broker.uri(), "participant");
  ASSERT_TRUE(participant.connect());
  ASSERT_TRUE(participant.subscribe(std::string(kEventTopic)));
  (*sim)->setWithholdAnswers(true);

  // Commands keep coming while the shortcut list waits for its answer; the cache answers them at
  // once, and the shortcut list is answered, empty, when its request times out.
  const std::string cmd(kCommandTopic);
  ASSERT_TRUE(participant.publish(cmd, testing::shortcutListCommand("slow")));
  ASSERT_TRUE(participant.publish(cmd, testing::roomListCommand("room-1")));
  ASSERT_TRUE(participant.publish(cmd, testing::roomListCommand("room-2")));
  auto isAnswer = [](const BusClient::Received& r) { return r.topic == kEventTopic; };
  for (const char* uid : {"room-1", "room-2"}) {
    auto r = participant.waitFor(isAnswer, kFailedWait);
    ASSERT_TRUE(r) << "no answer to " << uid;
    EXPECT_TRUE(testing::busMessageIs(r->payload, "evt.room.list_report", "zelk_db", "object", testing::kRoomsJson, uid));
  }
  auto slow = participant.waitFor(isAnswer, kFailedWait);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(testing::busMessageIs(slow->payload, "evt.shortcut.list_report", "zelk_shortcut", "object", "[]", "slow"));
  ASSERT_TRUE(participant.publish(cmd, testing::roomListCommand("room-3")));
  auto r3 = participant.waitFor(isAnswer, kFailedWait);
  ASSERT_TRUE(r3) << "no answer to room-3";
  EXPECT_TRUE(testing::busMessageIs(r3->payload, "evt.room.list_report", "zelk_db", "object", testing::kRoomsJson, "room-3"));

  // One connection throughout: never lost, never made again.
  EXPECT_EQ(logs.count("<MqttAd> Connection lost"), 0u);
  EXPECT_EQ(logs.count("<MqttAd> Connection established"), 1u);
  EXPECT_TRUE(transport->isConnected());
  adapter.reset();
}

}  // namespace
}  // namespace zelk::adapter
