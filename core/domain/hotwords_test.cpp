/*
 * Checks term cleaning, eligibility, ranking and the budgets, up to their exact limits. Helpers
 * build terms of a chosen length from multi-byte characters, so a limit counted in bytes instead
 * of code points would fail the tests.
 */
#include "core/domain/hotwords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/support/text.h"

namespace tovami::domain {
namespace {

using std::chrono::seconds;
using testing::ElementsAre;

// Gives fixed times, s seconds after a common base, so only their order matters.
support::WallTime At(int s) { return support::WallTime{} + seconds{1700000000 + s}; }

std::string Repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// A term of n characters, made distinct by a leading Han character of its own.
std::string Term(int distinct, std::size_t n) {
  // The filler is four bytes long in UTF-8 yet one code point. n must be at least 1, since n - 1
  // is unsigned and would wrap.
  std::string out;
  support::AppendUtf8(out, static_cast<char32_t>(0x4E00 + distinct));
  return out + Repeat("\U00020000", n - 1);
}

MemoryEntry Entry(std::string to, MemoryOrigin origin, bool hotword, std::int64_t uses = 0,
                  std::string id = "id") {
  MemoryEntry e;
  e.ID = std::move(id);
  e.From = "from";
  e.To = std::move(to);
  e.Origin = std::move(origin);
  e.Hotword = hotword;
  e.Uses = uses;
  return e;
}

TEST(NormalizeHotword, Cases) {
  struct Case {
    std::string text;
    const char* normal;  // null: refused
  } cases[] = {
      {"  data lake  ", "data lake"},
      {"data\tlake", nullptr},
      {"data\u200Blake", nullptr},
      {"data\u00ADlake", nullptr},
      {"\uFEFFdata", nullptr},
      {"a<|b", nullptr},
      {"a|>b", nullptr},
      {"a\u2028b", nullptr},
      {"a\u2029b", nullptr},
      {"   ", nullptr},
      {"", nullptr},
      {"a\xffz", nullptr},
  };
  for (const Case& c : cases) {
    // Spaces around a term are trimmed, but a tab, an invisible format character, a model token
    // mark or a broken byte refuses it as a whole.
    auto got = NormalizeHotword(c.text);
    if (c.normal == nullptr) {
      ASSERT_FALSE(got) << c.text;
      // Checks that it is the shared error object itself; the message is checked separately.
      EXPECT_EQ(got.error(), ErrInvalidHotword());
      EXPECT_EQ(got.error()->Message(),
                "hotword must be a bounded term without control characters or model tokens");
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.normal);
    }
  }
}

TEST(NormalizeHotword, BudgetInCodePoints) {
  // The units take one, three and four bytes in UTF-8, so 64 of them are 64, 192 and 256 bytes.
  for (std::string_view unit : {"a", "中", "\U0001F600"}) {
    EXPECT_TRUE(NormalizeHotword(Repeat(unit, 64))) << unit;
    // The padding, one plain and one ideographic space, does not count toward the 64 because it is
    // trimmed first.
    EXPECT_TRUE(NormalizeHotword(" " + Repeat(unit, 64) + "\u3000")) << unit;
    EXPECT_FALSE(NormalizeHotword(Repeat(unit, 65))) << unit;
  }
}

TEST(ASRHotwordEligible, Cases) {
  const auto learned = MemoryOrigin::kLearnedEdit;
  const auto approved = MemoryOrigin::kUserApproved;
  EXPECT_TRUE(ASRHotwordEligible(Entry(Repeat("\U0001F600", 16), learned, false)));
  // The hot word mark does not lift the learned limit of 16.
  EXPECT_FALSE(ASRHotwordEligible(Entry(Repeat("\U0001F600", 17), learned, true)));
  EXPECT_TRUE(ASRHotwordEligible(Entry(Repeat("x", 40), approved, true)));
  // An approved entry needs the mark, whereas a learned one does not.
  EXPECT_FALSE(ASRHotwordEligible(Entry(Repeat("x", 40), approved, false)));
  // Trimming would make this term acceptable, but stored text has to be normalized already.
  EXPECT_FALSE(ASRHotwordEligible(Entry(" padded", approved, true)));
  EXPECT_FALSE(ASRHotwordEligible(Entry("a\tb", learned, true)));
}

TEST(ASRHotwords, Order) {
  const auto learned = MemoryOrigin::kLearnedEdit;
  const auto approved = MemoryOrigin::kUserApproved;
  // This entry and the next have equal weight, so only the time of use separates them.
  MemoryEntry recent = Entry("recent", learned, false, 5);
  recent.Used = At(10);
  MemoryEntry older = Entry("older", learned, false, 5);
  older.Used = At(5);
  std::vector<MemoryEntry> entries = {
      Entry("busy", learned, false, 100),
      older,
      Entry("bb", learned, true, 3, "2"),
      Entry("aa", learned, true, 3, "9"),
      Entry("aa", learned, true, 3, "1"),  // same term: the first in order wins
      recent,
      Entry("unmarked", approved, false, 1000),
      Entry("approved", approved, true, 0),
      Entry("saturated", learned, false, INT64_MAX),
  };
  // The two counts overflow and saturate at the maximum, so the entry lands ahead of "busy" with
  // 100; a wrapped sum of -2 would have put it last among the learned ones.
  entries.back().Recalls = INT64_MAX;
  // "approved" leads with weight 0 because origin and mark outrank weight. "unmarked" is missing
  // despite its 1000 uses, and "aa" precedes "bb" by text.
  EXPECT_THAT(ASRHotwords(entries),
              ElementsAre("approved", "saturated", "busy", "recent", "older", "aa", "bb"));
}

TEST(ASRHotwords, CountAndContextBudgets) {
  std::vector<MemoryEntry> many;
  // The falling use counts fix the order as t0, t1 and so on. The terms are at most three
  // characters long, so the count limit is reached long before the context limit.
  for (int i = 0; i < 70; ++i) {
    many.push_back(Entry(std::string("t").append(std::to_string(i)), MemoryOrigin::kUserApproved, true, 100 - i));
  }
  std::vector<std::string> got = ASRHotwords(many);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), "t0");
  EXPECT_EQ(got.back(), "t63");

  // 33 terms of 60 characters take 2012 with their spaces; a 60- and a 36-character term no
  // longer fit, a 35-character one fills the budget exactly.
  std::vector<MemoryEntry> long_terms;
  for (int i = 0; i < 34; ++i) {
    long_terms.push_back(Entry(Term(i, 60), MemoryOrigin::kUserApproved, true, 1000 - i));
  }
  long_terms.push_back(Entry(Term(40, 36), MemoryOrigin::kUserApproved, true, 10));
  long_terms.push_back(Entry(Term(41, 35), MemoryOrigin::kUserApproved, true, 9));
  long_terms.push_back(Entry("x", MemoryOrigin::kUserApproved, true, 8));
  // The 34th term of 60 characters would need 2012 + 61 = 2073 and is skipped, the 36-character
  // one 2049; then 2012 + 36 = 2048 fits, leaving no room for "x".
  got = ASRHotwords(long_terms);
  ASSERT_EQ(got.size(), 34u);
  EXPECT_EQ(got[32], Term(32, 60));
  // The shorter term is taken although two better ranked ones were skipped.
  EXPECT_EQ(got[33], Term(41, 35));
  auto context = ASRContext(got);
  ASSERT_TRUE(context);
  EXPECT_EQ(support::CodePointCount(*context), 2048u);
}

TEST(ASRContext, Budgets) {
  auto joined = ASRContext({"data lake", "数据", "😀"});
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, "data lake 数据 😀");
  // No hot words is a valid case and gives an empty context, not an error.
  EXPECT_EQ(*ASRContext({}), "");

  std::vector<std::string> too_many(65, "a");
  EXPECT_EQ(ASRContext(too_many).error(), ErrHotwordBudget());
  EXPECT_EQ(ASRContext(too_many).error()->Message(), "ASR hotword context exceeds its budget");
  // 64 single letters with 63 spaces make 127 characters, so only the count limit is at its edge
  // here.
  EXPECT_TRUE(ASRContext(std::vector<std::string>(64, "a")));

  // The join does not trim: a term that normalizing would change is an error.
  EXPECT_EQ(ASRContext({"fine", "trailing "}).error(), ErrInvalidHotword());

  // 31 astral terms of 64 and one of 33: 2048 characters with the spaces.
  std::vector<std::string> full(31, Repeat("\U0001F600", 64));
  full.push_back(Repeat("\U0001F600", 33));
  EXPECT_TRUE(ASRContext(full));
  // One character more makes 31 * 64 + 34 + 31 = 2049.
  full.back() = Repeat("\U0001F600", 34);
  EXPECT_EQ(ASRContext(full).error(), ErrHotwordBudget());
}

}  // namespace
}  // namespace tovami::domain
