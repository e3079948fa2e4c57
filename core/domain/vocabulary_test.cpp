/*
 * Exercises the memory rules and the matcher on small values built in place, with the time passed
 * in as an argument. The memory tests hand the vector one call returned to the next call, and
 * several check that the input vector kept its old contents. The matcher tests build a vocabulary
 * through `NewVocabulary` first and then query the shared result. Texts are plain UTF-8 byte
 * strings, so the tables can also hold malformed bytes.
 */
#include "core/domain/vocabulary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace tovami::domain {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::ElementsAre;

// Counts seconds from one fixed base, so times compare exactly: At(20) is ten seconds after
// At(10), and a negative argument lies before the base.
support::WallTime At(int s) { return support::WallTime{} + seconds{1700000000 + s}; }

// `used` fills both `Created` and `Used`, so it alone sets the entry's age. `Hotword`,
// `KeyboardPinyin` and `Recalls` keep their defaults; a test that needs other values sets them
// afterwards.
MemoryEntry Entry(std::string id, std::string from, std::string to, MemoryOrigin origin,
                  std::int64_t uses = 1, support::WallTime used = At(0)) {
  MemoryEntry e;
  e.ID = std::move(id);
  e.From = std::move(from);
  e.To = std::move(to);
  e.Origin = std::move(origin);
  e.Uses = uses;
  e.Created = used;
  e.Used = used;
  return e;
}

TEST(Learn, AddsThenReinforces) {
  Memory empty;
  Learned first = Learn(empty, "teh", "the", "id1", At(10));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(first.Result.Outcome, LearnOutcome::kAdded);
  ASSERT_EQ(first.Memory.size(), 1u);
  const MemoryEntry& e = first.Memory[0];
  EXPECT_EQ(e.ID, "id1");
  EXPECT_EQ(e.Origin, MemoryOrigin::kLearnedEdit);
  EXPECT_TRUE(e.Hotword);
  EXPECT_EQ(e.Uses, 1);
  EXPECT_EQ(e.Recalls, 0);
  EXPECT_EQ(e.Created, At(10));
  EXPECT_EQ(first.Result.Entry, e);

  // "TEH" finds the "teh" entry, so "id2" adds nothing: `Uses` goes from 1 to 2 and `Used` moves
  // to At(20), while `Created` stays at At(10).
  Learned second = Learn(first.Memory, "TEH", "the", "id2", At(20));
  EXPECT_EQ(second.Result.Outcome, LearnOutcome::kReinforced);
  ASSERT_EQ(second.Memory.size(), 1u);
  EXPECT_EQ(second.Memory[0].Uses, 2);
  EXPECT_EQ(second.Memory[0].Used, At(20));
  EXPECT_EQ(second.Memory[0].Created, At(10));
  EXPECT_EQ(first.Memory[0].Uses, 1);  // the input memory is untouched
}

TEST(Learn, ReverseAndSameSourceDependOnOrigin) {
  MemoryEntry learned = Entry("a", "teh", "the", MemoryOrigin::kLearnedEdit, 5);
  learned.KeyboardPinyin = "te";
  MemoryEntry approved = Entry("a", "teh", "the", MemoryOrigin::kUserApproved, 5);

  // The opposite correction removes a learned pair outright, even after five uses, and the result
  // hands back the removed entry unchanged.
  Learned reverted = Learn({learned}, "the", "teh", "x", At(5));
  EXPECT_EQ(reverted.Result.Outcome, LearnOutcome::kReverted);
  EXPECT_TRUE(reverted.Memory.empty());
  EXPECT_EQ(reverted.Result.Entry, learned);

  // The same reversal leaves an approved entry alone, so the returned memory equals the input.
  Learned kept = Learn({approved}, "the", "teh", "x", At(5));
  EXPECT_EQ(kept.Result.Outcome, LearnOutcome::kKept);
  EXPECT_EQ(kept.Memory, Memory{approved});

  // A new target for a learned source rewrites the entry in place: `Uses` restarts at 1 instead of
  // 5 and `KeyboardPinyin` is emptied, but the ID stays "a" and "x" goes unused.
  Learned replaced = Learn({learned}, "Teh", "then", "x", At(7));
  EXPECT_EQ(replaced.Result.Outcome, LearnOutcome::kReplaced);
  ASSERT_EQ(replaced.Memory.size(), 1u);
  EXPECT_EQ(replaced.Memory[0].To, "then");
  EXPECT_EQ(replaced.Memory[0].Uses, 1);
  EXPECT_EQ(replaced.Memory[0].Used, At(7));
  EXPECT_EQ(replaced.Memory[0].KeyboardPinyin, "");
  EXPECT_EQ(replaced.Memory[0].ID, "a");

  Learned kept_source = Learn({approved}, "teh", "then", "x", At(7));
  EXPECT_EQ(kept_source.Result.Outcome, LearnOutcome::kKept);
  EXPECT_EQ(kept_source.Memory, Memory{approved});
}

TEST(Learn, SourceComparisonIgnoresCaseBeyondAscii) {
  Learned l = Learn({Entry("a", "ÄPFEL", "Äpfel", MemoryOrigin::kLearnedEdit)}, "äpfel", "Äpfel",
                    "b", At(1));
  EXPECT_EQ(l.Result.Outcome, LearnOutcome::kReinforced);
  // Folding ASCII letters alone would leave these pairs unequal. The Deseret letters also lie
  // above U+FFFF, so folding by 16-bit units would miss them.
  EXPECT_TRUE(SameVocabularySource("ΣΟΦΊΑ", "σοφία"));
  EXPECT_TRUE(SameVocabularySource("𐐀", "𐐨"));  // Deseret: astral case pair
  EXPECT_FALSE(SameVocabularySource("the", "teh"));
}

TEST(Recall, CountsFirstExactPairOnly) {
  Memory m = {Entry("a", "Teh", "the", MemoryOrigin::kLearnedEdit),
              Entry("b", "teh", "the", MemoryOrigin::kUserApproved)};
  // {"teh", "the"} fits both entries but counts for the first one alone. {"teh", "THE"} counts for
  // neither, because targets are compared exactly, and an unknown pair is ignored.
  Memory out = Recall(m, {{"teh", "the"}, {"teh", "THE"}, {"nope", "x"}}, At(50));
  EXPECT_EQ(out[0].Recalls, 1);
  EXPECT_EQ(out[0].Used, At(50));
  EXPECT_EQ(out[1].Recalls, 0);
  EXPECT_EQ(m[0].Recalls, 0);
}

TEST(PruneMemory, DropsStaleLearnedEntriesToTheNanosecond) {
  // Puts the age limit exactly at At(0): an entry last used at that instant stays, and one a
  // nanosecond older goes. The approved entry is far older and stays, since age applies to learned
  // entries alone.
  const support::WallTime now = At(0) + hours(90 * 24);
  Memory m = {Entry("exact", "a", "b", MemoryOrigin::kLearnedEdit, 1, At(0)),
              Entry("stale", "c", "d", MemoryOrigin::kLearnedEdit, 1,
                    At(0) - std::chrono::nanoseconds(1)),
              Entry("old-approved", "e", "f", MemoryOrigin::kUserApproved, 1, At(-100000000))};
  Memory out = PruneMemory(m, now);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "exact");
  EXPECT_EQ(out[1].ID, "old-approved");
}

TEST(PruneMemory, SurplusRemovesLeastUsedLearnedEntries) {
  Memory m;
  // The approved entries alone exceed the limit of 2000, so pruning can't reach it without
  // touching entries it has to keep.
  for (int i = 0; i < 2002; ++i) {
    m.push_back(Entry(std::string("u").append(std::to_string(i)), "x", "y", MemoryOrigin::kUserApproved));
  }
  // Order of removal: fewest uses plus recalls, then oldest; ties keep memory order.
  m.insert(m.begin() + 10, Entry("l-busy", "a", "b", MemoryOrigin::kLearnedEdit, 9, At(1)));
  m.insert(m.begin() + 20, Entry("l-new", "a", "b", MemoryOrigin::kLearnedEdit, 2, At(5)));
  m.insert(m.begin() + 30, Entry("l-old", "a", "b", MemoryOrigin::kLearnedEdit, 2, At(1)));
  m.insert(m.begin() + 40, Entry("l-tie", "a", "b", MemoryOrigin::kLearnedEdit, 2, At(1)));
  ASSERT_EQ(m.size(), 2006u);

  // 2006 entries: only 4 learned, so 2002 remain.
  Memory out = PruneMemory(m, At(10));
  EXPECT_EQ(out.size(), 2002u);

  // The learned entries sit at indexes 10, 20, 30 and 40, so this range takes out five approved
  // ones.
  m.erase(m.begin() + 2000, m.begin() + 2005);  // 2001 left: one surplus, a tie of two
  out = PruneMemory(m, At(10));
  ASSERT_EQ(out.size(), 2000u);
  std::vector<std::string> learned;
  for (const auto& e : out) {
    if (e.Origin == MemoryOrigin::kLearnedEdit) learned.push_back(e.ID);
  }
  // "l-busy" is as old as "l-old" but has 9 uses against 2, and "l-new" was used later. "l-old"
  // and "l-tie" are equal in both, so the earlier one in the memory is dropped.
  EXPECT_THAT(learned, ElementsAre("l-busy", "l-new", "l-tie"));
  EXPECT_EQ(out[0].ID, "u0");
}

TEST(PruneMemory, ExtremeStoredValuesDoNotOverflow) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  Memory m = {Entry("ancient", "a", "b", MemoryOrigin::kLearnedEdit, 1, support::WallTime::min()),
              Entry("future", "c", "d", MemoryOrigin::kLearnedEdit, 1, support::WallTime::max()),
              Entry("full", "e", "f", MemoryOrigin::kLearnedEdit, max)};
  m[2].Recalls = max;
  Memory out = PruneMemory(m, At(0));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "future");
  // "ancient" was pruned, so the "e" entry is now at index 1. Its counter stays at the maximum
  // when reinforced, because adding one would be signed overflow; `Recalls` is held the same way
  // below.
  EXPECT_EQ(Learn(out, "e", "f", "x", At(1)).Memory[1].Uses, max);
  EXPECT_EQ(Recall(out, {{"e", "f"}}, At(1))[1].Recalls, max);

  // A time at the clock's lower limit has nothing 90 days before it.
  EXPECT_EQ(PruneMemory(m, support::WallTime::min()).size(), 3u);
  // Here the age limit falls exactly on the lowest time, and "ancient" equals it rather than being
  // older, so all three entries stay.
  EXPECT_EQ(PruneMemory(m, support::WallTime::min() + hours(90 * 24)).size(), 3u);
}

TEST(ValidVocabularyText, Cases) {
  // U+3000 is white space outside ASCII, so that text counts as blank. U+0085 and U+009F are C1
  // controls that take two bytes in UTF-8, which a check of single bytes below 0x20 would miss.
  // The last text needs its length given, or the string would end at the NUL.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"data", true},       {"数据 库", true},     {"😀", true},
      {"", false},          {" \u3000 ", false},   {"a\tb", false},
      {"a\nb", false},      {"a\x7f", false},      {"a\u0085b", false},
      {"a\u009fb", false},  {"a\xff", false},      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidVocabularyText(c.text), c.valid) << c.text;
}

TEST(NormalizeVocabularyEdit, Cases) {
  // After trimming, the two variants differ in case alone and become one pair, which keeps the
  // first spelling.
  auto pairs = NormalizeVocabularyEdit({" data base ", "Data Base"}, " database ");
  ASSERT_TRUE(pairs);
  EXPECT_THAT(*pairs, ElementsAre(Replacement{"data base", "database"}));

  // A variant that differs from the term by case is still a distinct text, so it gives a pair.
  auto case_only = NormalizeVocabularyEdit({"DataBase"}, "database");
  ASSERT_TRUE(case_only);
  EXPECT_THAT(*case_only, ElementsAre(Replacement{"DataBase", "database"}));

  // "database " equals the term once trimmed. In the last case the blank variant fails the whole
  // edit, although "data base" would be accepted alone.
  for (auto [variants, term] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "database"},
           {{"database "}, "database"},
           {{"data\tbase"}, "database"},
           {{"data base"}, "data\nbase"},
           {{"data base", " "}, "database"},
       }) {
    auto r = NormalizeVocabularyEdit(variants, term);
    ASSERT_FALSE(r) << term;
    EXPECT_EQ(r.error(), ErrInvalidVocabularyEdit());
    EXPECT_EQ(r.error()->Message(),
              "replacement needs distinct texts without control characters");
  }
}

TEST(NewVocabulary, TrimsSkipsAndLastSourceWins) {
  auto v = NewVocabulary({{"ai", "AI"},
                          {"  ", "x"},
                          {"same", "same"},
                          {" gpu ", " GPU "},
                          {"AI", "A.I."}});
  // "ai" and "AI" are one source: the later pair supplies both spelling and target, yet still
  // comes out ahead of "gpu".
  EXPECT_THAT(v->Entries(), ElementsAre(Replacement{"AI", "A.I."}, Replacement{"gpu", "GPU"}));
  EXPECT_EQ(Len(v), 2u);
  EXPECT_EQ(Len(std::shared_ptr<const Vocabulary>()), 0u);
}

TEST(Vocabulary, Apply) {
  auto v = NewVocabulary({{"data base", "database"},
                          {"ab", "X"},
                          {"abc", "Y"},
                          {"数据库", "数据仓库"},
                          {"K8s", "Kubernetes"},
                          {"😀", "smile"}});
  // "metadata base" and "data bases" stay as they are because the match would begin or end inside
  // a longer word. Chinese text and emoji have no such limit and match next to other characters.
  // `used` shows the entry's own spelling, so "k8s" is reported as "K8s".
  struct Case {
    std::string in;
    std::string out;
    std::vector<Replacement> used;
  } cases[] = {
      {"a data base here", "a database here", {{"data base", "database"}}},
      {"metadata base", "metadata base", {}},
      {"data bases", "data bases", {}},
      {"abc", "Y", {{"abc", "Y"}}},
      {"ab ab", "X X", {{"ab", "X"}}},
      {"我们的数据库很大", "我们的数据仓库很大", {{"数据库", "数据仓库"}}},
      {"Data Base 数据库 DATA BASE",
       "database 数据仓库 database",
       {{"data base", "database"}, {"数据库", "数据仓库"}}},
      {"k8s,ab", "Kubernetes,X", {{"K8s", "Kubernetes"}, {"ab", "X"}}},
      {"a😀b😀", "asmilebsmile", {{"😀", "smile"}}},
      {"é data base \xff", "é database \xff", {{"data base", "database"}}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    VocabularyApplied got = v->Apply(c.in);
    EXPECT_EQ(got.Text, c.out) << c.in;
    EXPECT_EQ(got.Used, c.used) << c.in;
  }
  // Invalid bytes pass through untouched when nothing matches.
  EXPECT_EQ(v->Apply("\xff\xfe").Text, "\xff\xfe");
  EXPECT_EQ(NewVocabulary({})->Apply("ab").Text, "ab");
}

TEST(Vocabulary, TermsBySourceOrTargetDistinct) {
  auto v = NewVocabulary({{"data base", "database"}, {"kube", "Kubernetes"}, {"k8s", "Kubernetes"}});
  // "Database" already matches as a target, so the later "data base" adds nothing; "kube" and
  // "k8s" share one target, which is listed once.
  EXPECT_THAT(v->Terms("the Database and data base on kube, k8s", 10),
              ElementsAre("database", "Kubernetes"));
  // Terms follow their place in the text, not the order of the entries, so a limit of 1 keeps the
  // target of "k8s".
  EXPECT_THAT(v->Terms("k8s then data base", 1), ElementsAre("Kubernetes"));
  EXPECT_TRUE(v->Terms("data base", 0).empty());
  EXPECT_TRUE(v->Terms("", 3).empty());
  // Texts are searched in the order given: "kube" yields the first term, then "data base kube"
  // adds "database" and fills the limit of 2.
  EXPECT_THAT(v->TermsForSources(2, {"nothing", "kube", "data base kube", "k8s"}),
              ElementsAre("Kubernetes", "database"));
  EXPECT_THAT(v->TermsForSources(1, {"data base kube"}), ElementsAre("database"));
}

}  // namespace
}  // namespace tovami::domain
