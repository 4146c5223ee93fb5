/*
 * Exercises a channel with no buffer: send blocks until a receiver takes the value, and close
 * makes blocked calls return. Values pass from helper threads to the test thread, through plain
 * receives or through select over two channels. Each std::jthread is declared after the channels
 * it uses, so it is joined before they are destroyed.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SendCompletesOnlyOnceTaken) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    ch.send(7);
    sent = true;
  });
  // Wait until the value is offered; the sender is still blocked until it is taken.
  std::optional<int> v;
  while (!(v = ch.receiveFor(10ms))) {
  }
  EXPECT_EQ(*v, 7);
  // The join must come before reading sent: the sender stores it only once send has returned,
  // which can be later than the return of receiveFor.
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(ch.tryReceive());
}

TEST(Channel, SendForWithdrawsWhenNobodyTakes) {
  Channel<int> ch;
  EXPECT_FALSE(ch.sendFor(1, 5ms));
  // The value that timed out must not stay behind for a later receiver.
  EXPECT_FALSE(ch.tryReceive());
}

TEST(Channel, OrderIsKeptForOneSender) {
  Channel<int> ch;
  std::jthread sender([&] {
    for (int i = 0; i < 1000; ++i) ch.send(i);
  });
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(*ch.receive(), i);
}

TEST(Channel, CloseWakesReceiverAndSender) {
  Channel<int> a, b;
  std::jthread r([&] { EXPECT_FALSE(a.receive()); });
  std::jthread s([&] { EXPECT_FALSE(b.send(3)); });
  a.close();
  b.close();
}

TEST(Channel, SelectTakesFromEither) {
  Channel<int> a;
  Channel<std::string> b;
  std::jthread sa([&] { a.send(1); });
  std::jthread sb([&] { b.send("x"); });
  int gotA = 0, gotB = 0;
  for (int i = 0; i < 2; ++i) {
    auto v = select(a, b);
    ASSERT_TRUE(v);
    if (v->index() == 0) {
      EXPECT_EQ(std::get<0>(*v), 1);
      ++gotA;
    } else {
      EXPECT_EQ(std::get<1>(*v), "x");
      ++gotB;
    }
  }
  EXPECT_EQ(gotA, 1);
  EXPECT_EQ(gotB, 1);
}

TEST(Channel, SelectWaitsForLateSender) {
  Channel<int> a, b;
  std::jthread s([&] { b.send(9); });
  auto v = select(a, b);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->index(), 1u);
  EXPECT_EQ(std::get<1>(*v), 9);
}

}  // namespace
}  // namespace zelk
