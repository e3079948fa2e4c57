/*
 * Tests the ledger functions on ledgers built in memory, with fixed dates except for one call that
 * formats the current time. The cases sit on the edges of the rules: the last accepted count, the
 * first and last day of the window, and a day that changes after its acknowledgement.
 */
#include "desktop/infrastructure/usageupload/ledger.h"

#include <gtest/gtest.h>

namespace tovami::usageupload {
namespace {

TEST(UsageLedger, RecordVisitsUsageAndLimits) {
  Ledger l;
  ASSERT_EQ(Record(l, "2025-03-14", nullptr), nullptr);
  // A second visit without usage changes nothing: the day stays visited with all counts at 0.
  ASSERT_EQ(Record(l, "2025-03-14", nullptr), nullptr);
  EXPECT_EQ(l.Days["2025-03-14"], (Day{"2025-03-14", true, 0, 0, 0}));
  domain::Usage u;
  u.SpeechMs = -5;
  u.Words = 7;
  ASSERT_EQ(Record(l, "2025-03-14", &u), nullptr);
  EXPECT_EQ(l.Days["2025-03-14"], (Day{"2025-03-14", true, 1, 0, 7}));
  // One millisecond over the limit of 86400000; the refused call must not add the session or the 7
  // words either.
  u.SpeechMs = 86400001;
  EXPECT_EQ(Record(l, "2025-03-14", &u), ErrPayload());
  EXPECT_EQ(l.Days["2025-03-14"], (Day{"2025-03-14", true, 1, 0, 7}));
  // Exactly 10000 sessions are still valid, so the next dictation would make 10001 and is refused.
  l.Days["2025-03-14"].Sessions = 10000;
  u.SpeechMs = 0;
  EXPECT_EQ(Record(l, "2025-03-14", &u), ErrPayload());
  EXPECT_EQ(l.Days["2025-03-14"].Sessions, 10000);
}

TEST(UsageLedger, WindowOf31Days) {
  EXPECT_TRUE(Keep("2025-03-01", "2025-03-31"));
  EXPECT_FALSE(Keep("2025-02-28", "2025-03-31"));
  EXPECT_FALSE(Keep("2025-04-01", "2025-03-31"));
  // The first of these has the right shape but is no real date, the second lacks a digit in the
  // month.
  EXPECT_FALSE(Keep("2025-02-30", "2025-03-31"));
  EXPECT_FALSE(Keep("2025-3-01", "2025-03-31"));
  Ledger l;
  l.Days["2025-02-28"] = {"2025-02-28", true, 1, 1, 1};
  l.Acked["2025-02-28"] = l.Days["2025-02-28"];
  l.Days["2025-03-01"] = {"2025-03-01", true, 1, 1, 1};
  // A key that is no date is pruned like an old day, so only 2025-03-01 and the newly recorded
  // 2025-03-31 remain.
  l.Days["junk"] = {"junk", true, 0, 0, 0};
  l.Acked["2024-01-01"] = {"2024-01-01", true, 0, 0, 0};
  ASSERT_EQ(Record(l, "2025-03-31", nullptr), nullptr);
  EXPECT_EQ(l.Days.size(), 2u);
  EXPECT_TRUE(l.Days.count("2025-03-01"));
  EXPECT_FALSE(l.Acked.count("2025-02-28"));
  // An acknowledgement without a day of its date is never pruned.
  EXPECT_TRUE(l.Acked.count("2024-01-01"));
}

TEST(UsageLedger, PendingOldestFirstAndOnlyChanged) {
  Ledger l;
  l.Days["2025-03-03"] = {"2025-03-03", true, 1, 10, 5};
  l.Days["2025-03-01"] = {"2025-03-01", true, 2, 20, 6};
  l.Days["2025-03-02"] = {"2025-03-02", false, 0, 0, 1};  // invalid: not visited with words
  EXPECT_EQ(Pending(l).size(), 2u);
  EXPECT_EQ(Pending(l)[0].Date, "2025-03-01");
  l.Acked["2025-03-01"] = l.Days["2025-03-01"];
  l.Acked["2025-03-03"] = l.Days["2025-03-03"];
  EXPECT_TRUE(Pending(l).empty());
  // One more word than in the acknowledged copy is enough to send the day again.
  l.Days["2025-03-03"].Words += 1;
  ASSERT_EQ(Pending(l).size(), 1u);
  EXPECT_EQ(Pending(l)[0].Date, "2025-03-03");
}

TEST(UsageLedger, KeyAndSessionValidity) {
  // The first two sessions differ only in the token and must share a key; the third has another
  // subject.
  Session a{"https://id.example", "user", "t1"};
  Session b{"https://id.example", "user", "t2"};
  Session c{"https://id.example", "other", "t1"};
  EXPECT_EQ(Key(a), Key(b));
  EXPECT_NE(Key(a), Key(c));
  EXPECT_EQ(Key(a).size(), 64u);
  EXPECT_TRUE(a.Valid());
  EXPECT_FALSE((Session{"https://id.example", "user", "t 1"}.Valid()));
  EXPECT_FALSE((Session{"https://id.example", std::string(513, 's'), "t"}.Valid()));
  EXPECT_EQ(LocalDate(std::chrono::system_clock::now()).size(), 10u);
}

}  // namespace
}  // namespace tovami::usageupload
