// The model table's first-come queue.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include "speech/server/model_table.h"

namespace speech::server {
namespace {

TEST(ModelQueue, ServesInTicketOrderAndSkipsAbandonedTickets) {
  ModelQueue queue;
  EXPECT_EQ(queue.take_ticket(), 0u);
  for (int i = 1; i < 6; ++i) queue.take_ticket();
  EXPECT_TRUE(queue.wait_turn(0));
  queue.abandon(2);
  queue.abandon(3);
  queue.abandon(1);  // abandoned while it is not served yet
  queue.pass();      // 0 done: 1, 2, 3 are skipped in one pass
  EXPECT_EQ(queue.serving(), 4u);
  queue.abandon(4);  // the ticket being served: the turn passes at once
  EXPECT_EQ(queue.serving(), 5u);
  std::atomic<bool> stop{false};
  std::thread waiter([&] { EXPECT_FALSE(queue.wait_turn(6, &stop)); });
  stop = true;
  queue.wake();
  waiter.join();
}

}  // namespace
}  // namespace speech::server
