/*
 * Pins down the parsing rules on small hand-written documents, then checks the embedded tables as
 * a whole. The parser tests call AddPronunciations and DecodeReadings directly, so they depend on
 * no shipped data. The last test goes through Load and CharacterReadings, whose results the whole
 * process shares.
 */
#include "desktop/infrastructure/llm/spelling/spelling.h"

#include <thread>

#include <gtest/gtest.h>

namespace tovami::llm::spelling {
namespace {

using Pron = std::vector<std::vector<std::string>>;

TEST(Spelling, DictionaryRules) {
  English e;
  ASSERT_EQ(AddPronunciations("a  AH0\r\n"
                              "A(2)  EY1\n"
                              ";;; comment\n"
                              "# only a comment\n"
                              "\n"
                              "lonely\n"
                              "aalborg AO1 L B AO0 R G # place, danish\n"
                              "record  R EH1 K ER0 D\n"
                              "record(2)  R EH0 K ER1 D\n"
                              "Hello  HH AH0 L OW1",
                              e),
            nullptr);
  // The keys "a" and "A(2)" meet in one entry: case is folded and the "(2)" dropped, so the second
  // line adds a pronunciation after the first.
  EXPECT_EQ(e["a"], (Pron{{"AH"}, {"EY"}}));
  EXPECT_EQ(e["aalborg"], (Pron{{"AO", "L", "B", "AO", "R", "G"}}));
  EXPECT_EQ(e["record"], (Pron{{"R", "EH", "K", "ER", "D"}}));  // stress alone differs
  EXPECT_EQ(e["hello"], (Pron{{"HH", "AH", "L", "OW"}}));       // last line without LF
  EXPECT_EQ(e.count("lonely"), 0u);
  EXPECT_EQ(e.count(";;;"), 1u);  // a two-field line is an entry like any other
}

TEST(Spelling, OverLongLineFails) {
  English e;
  // 65535 letters and the line feed make 65536, the limit. The line further down has one letter
  // more and fails the call, even though a good line comes before it.
  std::string line(kMaxDictionaryLine - 1, 'a');
  EXPECT_EQ(AddPronunciations(line + "\n", e), nullptr);  // exactly the limit with its LF
  auto err = AddPronunciations("ok  OW1\n" + line + "a\n", e);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message().rfind("pronunciation dictionary: ", 0), 0u);
}

TEST(Spelling, ReadingsDocument) {
  auto ok = DecodeReadings(R"({"中":["zhong1","zhong4"],"〇":["ling2"]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("中"), (std::vector<std::string>{"zhong1", "zhong4"}));
  EXPECT_FALSE(DecodeReadings(R"({"中":"zhong1"})"));
  EXPECT_FALSE(DecodeReadings(R"({"中":[1]})"));
  EXPECT_FALSE(DecodeReadings("[]"));
}

TEST(Spelling, ShippedTablesLoadOnceForEveryCaller) {
  std::vector<std::shared_ptr<const domain::SpellingLexicon>> got(4);
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so the slots need no lock. A failed Load leaves its slot
  // null, which the checks after the join catch.
  for (auto& slot : got) {
    threads.emplace_back([&slot] {
      auto lexicon = Load();
      if (lexicon) slot = *lexicon;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  const auto& lex = *got[0];
  EXPECT_GT(lex.Readings.size(), 40000u);
  EXPECT_GT(lex.English.size(), 120000u);
  EXPECT_EQ(lex.Readings.at("中"), (std::vector<std::string>{"zhong1", "zhong4"}));
  EXPECT_EQ(lex.Readings.count("a"), 0u);
  EXPECT_EQ(lex.English.at("a").size(), 2u);
  EXPECT_EQ(lex.English.at("aalborg")[0], (std::vector<std::string>{"AO", "L", "B", "AO", "R", "G"}));
  // Each reading must end in a tone digit from 1 to 5 with at least one character before it.
  for (const auto& [ch, list] : lex.Readings) {
    for (const auto& r : list) {
      ASSERT_TRUE(r.size() >= 2 && r.back() >= '1' && r.back() <= '5') << ch << " " << r;
    }
  }
  auto readings = CharacterReadings();
  ASSERT_TRUE(readings);
  EXPECT_EQ((*readings)->size(), lex.Readings.size());
}

}  // namespace
}  // namespace tovami::llm::spelling
