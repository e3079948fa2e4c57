/*
 * Runs ExtractCorrections on whole edits and compares the verdict and the learned pairs. Two small
 * segmenters let each test choose its word borders, or have segmentation fail, so the alignment
 * can be followed by hand. Most edits are wrapped in a field with fixed text on both sides; the
 * verdict table gives its fields in full, since it also needs changes outside the insertion.
 */
#include "core/domain/edit_extraction.h"

#include <gtest/gtest.h>

#include <string>

#include "core/support/text.h"

namespace tovami::domain {
namespace {

// Segments by a fixed dictionary, longest match first, one character otherwise (spaces are
// not words): enough to show the alignment rules without the program's segmenter.
class TableSegmenter : public WordSegmenter {
 public:
  explicit TableSegmenter(std::vector<std::u32string> words) : words_(std::move(words)) {}
  support::Result<std::vector<WordSpan>> Words(std::string_view text) const override {
    // Decoding first makes i and len count code points, as WordSpan requires. Byte offsets would
    // be three times too large for these Han words.
    std::u32string t = support::DecodeUtf8(text);
    std::vector<WordSpan> out;
    for (std::size_t i = 0; i < t.size();) {
      std::size_t len = 1;
      for (const std::u32string& w : words_) {
        // Asking for more than the best length so far makes the order of the dictionary
        // irrelevant. Near the end of the text, compare sees a shorter piece, which cannot equal
        // w.
        if (w.size() > len && t.compare(i, w.size(), w) == 0) len = w.size();
      }
      if (t[i] != U' ') out.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(i + len)});
      i += len;
    }
    return out;
  }

 private:
  std::vector<std::u32string> words_;
};

class FailingSegmenter : public WordSegmenter {
 public:
  support::Result<std::vector<WordSpan>> Words(std::string_view) const override {
    return support::Fail(support::NewError("local word segmentation is unsupported on this platform"));
  }
};

// The text around the insertion is the same before and after, so the change falls inside it.
EditOutcome InField(const std::string& inserted, const std::string& edited, const WordSegmenter* seg = nullptr) {
  const std::string before = "Notes: " + inserted + " (end)";
  const std::string after = "Notes: " + edited + " (end)";
  return ExtractCorrections(inserted, before, after, seg);
}

TEST(ExtractCorrections, Verdicts) {
  struct Case {
    std::string inserted, before, after;
    EditVerdict verdict;
  };
  // One character over the limit, so the insertion is refused even though the field contains it.
  const std::string big(2001, 'a');
  const Case cases[] = {
      {"hello", "x hello", "  ", EditVerdict::kCleared},
      {"hello", "x hello", "x hello", EditVerdict::kUnchanged},
      {"hello", "x hullo", "x hallo", EditVerdict::kNotFound},
      {big, big, big + "b", EditVerdict::kNotFound},
      {"use get hub", "Before use get hub after", "Before! use get hub after", EditVerdict::kOutside},
      {"use get hub", "Before use get hub after", "Before use get hub after!", EditVerdict::kOutside},
      {"the quick brown fox jumps", "a the quick brown fox jumps", "a the cat", EditVerdict::kTooLarge},
      {"a b c d e f g h", "a b c d e f g h", "x b y d z f w h", EditVerdict::kRewrite},
      {"hello world", "hello world", "Hello world", EditVerdict::kNoPair},
  };
  // No segmenter is needed, as the table has no CJK text. The rewrite case changes four separate
  // words, one hunk over the limit.
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractCorrections(c.inserted, c.before, c.after, nullptr).Verdict, c.verdict) << c.after;
  }
}

TEST(ExtractCorrections, LearnsWordPairs) {
  EditOutcome o = ExtractCorrections("I use get hub daily", "Log: I use get hub daily.", "Log: I use GitHub daily.",
                                     nullptr);
  EXPECT_EQ(o.Verdict, EditVerdict::kLearned);
  EXPECT_EQ(o.Pairs, (std::vector<Replacement>{{"get hub", "GitHub"}}));

  // A capital gained in the middle of a sentence is learned, unlike the one at the start in the
  // last verdict case.
  EXPECT_EQ(InField("buy an iphone now", "buy an iPhone now").Pairs,
            (std::vector<Replacement>{{"iphone", "iPhone"}}));
  // Duplicates are learned once.
  EXPECT_EQ(InField("we use my sequel daily and my sequel weekly", "we use MySQL daily and MySQL weekly").Pairs,
            (std::vector<Replacement>{{"my sequel", "MySQL"}}));
}

TEST(ExtractCorrections, PairsThatAreNeverLearned) {
  // None of these edits asks for words: the Han ones are exempt groups or numbers, which are
  // filtered out first.
  TableSegmenter seg({U"我们", U"北京"});
  const std::pair<const char*, const char*> cases[] = {
      {"buy an iPhone now", "buy an iphone now"},  // lowering case
      {"他去了", "她去了"},                         // exempt groups
      {"好的很", "好得很"},
      {"在来一次", "再来一次"},
      {"买三个", "买四个"},  // numbers
      {"call 12 now", "call 13 now"},
      {"call b now", "call Bob now"},  // a single ASCII letter as the source
      {"please see abcdefghijklmnopq now and then again", "please see abcdefghijklmnopr now and then again"},
      {"see foo bar now", "see fooo\nbaz now"},
  };
  // The long words have 17 letters, one over the limit for a pair, and the last edit puts a line
  // break into its new text.
  for (const auto& [ins, edited] : cases) {
    EditOutcome o = InField(ins, edited, &seg);
    EXPECT_EQ(o.Verdict, EditVerdict::kNoPair) << edited;
  }
}

TEST(ExtractCorrections, ChineseNeedsWords) {
  // A missing segmenter and a failing one have to end the same way.
  EXPECT_EQ(InField("我们去背景", "我们去北京").Verdict, EditVerdict::kWordsUnavailable);
  FailingSegmenter failing;
  EXPECT_EQ(InField("我们去背景", "我们去北京", &failing).Verdict, EditVerdict::kWordsUnavailable);

  TableSegmenter seg({U"我们", U"北京", U"背景"});
  EditOutcome o = InField("我们去背景玩", "我们去北京玩", &seg);
  EXPECT_EQ(o.Verdict, EditVerdict::kLearned);
  // Both characters differ and already form a word, [3, 5) in each text, so nothing is widened.
  EXPECT_EQ(o.Pairs, (std::vector<Replacement>{{"背景", "北京"}}));

  // A one-character change inside a word widens to the whole word.
  TableSegmenter words({U"我们", U"北京", U"北经"});
  o = InField("我们去北经玩", "我们去北京玩", &words);
  EXPECT_EQ(o.Verdict, EditVerdict::kLearned);
  EXPECT_EQ(o.Pairs, (std::vector<Replacement>{{"北经", "北京"}}));

  // A one-character word changes only with the question particle after it.
  TableSegmenter none({});
  // With an empty dictionary 背 and 北 are words of their own, and the 玩 after them is no question
  // particle.
  EXPECT_EQ(InField("我们去背玩", "我们去北玩", &none).Verdict, EditVerdict::kNoPair);
  o = InField("好是吗", "好事吗", &none);
  EXPECT_EQ(o.Verdict, EditVerdict::kLearned);
  // The hunk [1, 2) grows forward over the 吗 that both texts share, to [1, 3), which also gives
  // each side the two characters a CJK pair needs.
  EXPECT_EQ(o.Pairs, (std::vector<Replacement>{{"是吗", "事吗"}}));
}

}  // namespace
}  // namespace tovami::domain
