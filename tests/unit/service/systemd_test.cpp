// What the service manager is told: when the service counts as ready, and the status line of
// each state of the two connections and the cache.
#include "service/systemd.hpp"

#include <gtest/gtest.h>

namespace zelk::service::systemd {
namespace {

TEST(ServiceManagerStatus, ReadinessAndTheLineOfEachState) {
  auto state = [](bool busUp, bool hubStarted, bool hubUp, bool cached) {
    State s;
    s.busUp = busUp;
    s.busConnections = busUp ? 2 : 1;
    s.hubStarted = hubStarted;
    s.hubUp = hubUp;
    s.hubConnections = hubStarted ? 3 : 0;
    s.cached = cached;
    s.hubHost = "hub:8080";
    return s;
  };
  struct Case {
    State s;
    bool ready;
    std::string text;
  } cases[] = {
      {state(false, false, false, false), false, "Connecting to the MQTT broker"},
      {state(true, false, false, false), false, "Connected to the MQTT broker; connecting to zelkora at hub:8080"},
      {state(true, true, true, false), false, "Connected; waiting for the first site data from zelkora"},
      {state(true, true, true, true), true, "Running: connected to the MQTT broker (connection 2) and to zelkora (connection 3)"},
      {state(false, true, true, true), false, "Connection to the MQTT broker lost; reconnecting"},
      {state(true, true, false, true), false, "Connection to zelkora at hub:8080 lost; reconnecting"},
      {state(false, true, false, true), false, "Connections to the MQTT broker and to zelkora at hub:8080 lost; reconnecting"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isReady(c.s), c.ready) << c.text;
    EXPECT_EQ(statusText(c.s), c.text);
  }
  // Every reconnection gives a line of its own.
  State again = state(true, true, true, true);
  again.hubConnections = 4;
  EXPECT_NE(statusText(again), statusText(state(true, true, true, true)));
}

}  // namespace
}  // namespace zelk::service::systemd
