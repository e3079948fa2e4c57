#include "core/application/history.h"

#include <gtest/gtest.h>

#include "core/application/context_policy.h"

namespace tovami::application {
namespace {

using namespace std::chrono_literals;

TEST(History, KeepsLastFiveOldestFirst) {
  support::FakeClock clock;
  History h(30min, clock);
  for (int i = 1; i <= 6; ++i) {
    h.Add("slack", std::string("t").append(std::to_string(i)));
    clock.Advance(1s);
  }
  EXPECT_EQ(h.Recent("slack"), (std::vector<std::string>{"t2", "t3", "t4", "t5", "t6"}));
  EXPECT_TRUE(h.Recent("never-used").empty());
  h.Add("", "text");
  h.Add("mail", "");
  EXPECT_EQ(h.Places(), 1u);
  h.Clear();
  EXPECT_TRUE(h.Recent("slack").empty());
}

TEST(History, ExpiresAfterTimeToLive) {
  support::FakeClock clock;
  History h(30min, clock);
  h.Add("a", "old");
  clock.Advance(10min);
  h.Add("a", "new");
  clock.Advance(20min);
  EXPECT_EQ(h.Recent("a"), (std::vector<std::string>{"old", "new"}));  // exactly 30 minutes: kept
  clock.Advance(1ns);
  EXPECT_EQ(h.Recent("a"), (std::vector<std::string>{"new"}));
  clock.Advance(10min);
  EXPECT_TRUE(h.Recent("a").empty());
  EXPECT_EQ(h.Places(), 0u);  // the place is gone with its last entry
}

TEST(History, AddForgetsExpiredPlaces) {
  support::FakeClock clock;
  History h(30min, clock);
  for (int i = 0; i < 100; ++i) h.Add("place" + std::to_string(i), "text");
  EXPECT_EQ(h.Places(), 100u);
  clock.Advance(31min);
  h.Add("fresh", "text");
  EXPECT_EQ(h.Places(), 1u);
  EXPECT_EQ(h.Recent("fresh"), (std::vector<std::string>{"text"}));
}

TEST(ContextPolicy, Any) {
  EXPECT_FALSE(ContextPolicy{}.Any());
  EXPECT_TRUE((ContextPolicy{false, false, true}.Any()));
}

}  // namespace
}  // namespace tovami::application
