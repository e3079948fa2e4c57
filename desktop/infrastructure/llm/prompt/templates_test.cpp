/*
 * Checks the embedded recipes together with the real lexicon, then the prompts and requests built
 * from them. Most tests load the templates through Shipped and compare turn counts, sections and
 * token budgets, so editing a recipe document can change the expected numbers. Error paths use
 * small documents written in the test, which keeps them independent of the shipped wording.
 */
#include "desktop/infrastructure/llm/prompt/templates.h"

#include <gtest/gtest.h>

#include "desktop/infrastructure/llm/spelling/spelling.h"

namespace tovami::llm::prompt {
namespace {

const domain::SpellingLexicon& Lexicon() {
  auto lex = spelling::Load();
  EXPECT_TRUE(lex);
  return **lex;
}

// On a load failure the message is recorded and nullptr returned, so a test must assert on the
// pointer before using it.
std::shared_ptr<const SelectedTemplates> Shipped() {
  auto t = Selected(Lexicon());
  EXPECT_TRUE(t) << (t ? "" : t.error()->Message());
  return t ? *t : nullptr;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(Recipes, ShippedSelectionPassesItsSelfCheck) {
  auto t = Shipped();
  ASSERT_NE(t, nullptr);
  const auto& turns = t->SelectionTurns();
  // 21 is 1 + 2 * 10, for ten examples. User turns therefore sit at odd indexes and answers at
  // even ones, with turns[20] the last answer.
  ASSERT_EQ(turns.size(), 21u);  // system, then a user and an assistant turn per example
  EXPECT_EQ(turns[0].Role, "system");
  EXPECT_EQ(turns[4].Content, R"({"e0":"replace","e1":"replace"})");
  EXPECT_EQ(turns[10].Content, R"({"e0":"keep"})");  // a project name, not the person on screen
  EXPECT_EQ(turns[20].Content, R"({"e0":"replace"})");
  EXPECT_NE(turns[1].Content.find(R"("unknownChineseCharacters":null)"), std::string::npos);
}

TEST(Recipes, ExampleThatNoLongerYieldsItsHypothesesStopsLoading) {
  std::string doc(SelectionDocument());
  auto at = doc.find("\"expectHypotheses\": 1");
  ASSERT_NE(at, std::string::npos);
  // 21 is the length of the text being replaced, so just the expected count of the first match
  // changes from 1 to 3.
  doc.replace(at, 21, "\"expectHypotheses\": 3");
  auto t = Selected(Lexicon(), doc, FormatDocument());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error()->Message(), "selector example producer coverage changed");
  // An unclosed object fails in the JSON parser, while the next line parses but has a list where
  // the format table must be an object.
  EXPECT_FALSE(Selected(Lexicon(), "{", FormatDocument()));
  EXPECT_FALSE(Selected(Lexicon(), SelectionDocument(), R"({"format":[]})"));
}

TEST(Recipes, AnswersFollowChoiceAndStatus) {
  // In the first example the screen offers two spellings for the first hypothesis and one for the
  // second, so only e1 is unique and replaced. The second example has a unique hypothesis too, but
  // its choice of "keep" wins.
  const char* doc = R"({"selectionSystem":"s","selectionExamples":[
    {"scene":"chat","source":"李明和抱关单","context":{"Screen":"黎明 理明 报关单"},"choice":"replaceUnique","expectHypotheses":2},
    {"scene":"chat","source":"抱关单","context":{"Screen":"报关单"},"choice":"keep","expectHypotheses":1}]})";
  auto t = Selected(Lexicon(), doc, FormatDocument());
  ASSERT_TRUE(t) << t.error()->Message();
  EXPECT_EQ((*t)->SelectionTurns()[2].Content, R"({"e0":"keep","e1":"replace"})");
  EXPECT_EQ((*t)->SelectionTurns()[4].Content, R"({"e0":"keep"})");
}

TEST(Recipes, SelectionRequestCarriesTheAnswerSchema) {
  auto t = Shipped();
  ASSERT_NE(t, nullptr);
  auto prep = domain::Prepare(Lexicon(), "李明和抱关单 <b> & c", {{"Screen", "黎明 理明 报关单"}}, "chat");
  ASSERT_EQ(prep.Hypotheses.size(), 2u);
  ChatRequest r = t->Selection(prep);
  EXPECT_EQ(r.MaxTokens, 128);
  EXPECT_EQ(r.Seed, 42);
  EXPECT_TRUE(r.CachePrompt);
  // The 21 stored turns plus the user turn for this preparation.
  ASSERT_EQ(r.MessageList().size(), 22u);
  const std::string& last = r.MessageList().back().Content;
  // Markup characters reach the selection turn unescaped, unlike the context block of a formatting
  // request.
  EXPECT_NE(last.find("<b> & c"), std::string::npos);
  ASSERT_TRUE(r.ResponseFormat);
  EXPECT_EQ(ToJson(r)["response_format"].dump(),
            R"({"schema":{"additionalProperties":false,"properties":{"e0":{"enum":["keep"],"type":"string"},)"
            R"("e1":{"enum":["keep","replace"],"type":"string"}},"required":["e0","e1"],"type":"object"},"type":"json_object"})");
  // A text without hypotheses still writes every key, with null for the unknown characters and an
  // empty list.
  auto empty = domain::Prepare(Lexicon(), "hello", {}, "chat");
  EXPECT_EQ(SelectionText(empty),
            R"({"source":"hello","context":{},"scene":"chat","unknownChineseCharacters":null,"hypotheses":[]})");
}

TEST(Prompts, Routes) {
  // The last two cases pin the lower bound of the Han range: 〇 alone doesn't make a text Han, and
  // ⺀ neither helps nor hinders the two characters after it.
  struct Case {
    const char* text;
    const char* route;
  } cases[] = {{"我们明天开会", "han"}, {"see you tomorrow", "latin"}, {"12, 34.", "mixed"},
               {"我们用 Rust 写", "mixed"}, {"〇，。", "mixed"}, {"⺀我们", "han"}};
  for (const auto& c : cases) EXPECT_EQ(Route(c.text), c.route) << c.text;
}

TEST(Prompts, FormatSystemPromptSections) {
  auto t = Shipped();
  ASSERT_NE(t, nullptr);
  auto han = t->Format("我们明天开会", "chat", "full", {});
  ASSERT_TRUE(han);
  const std::string& sys = han->MessageList()[0].Content;
  EXPECT_EQ(Count(sys, "原文："), 3);
  EXPECT_EQ(Count(sys, "Input: "), 0);
  EXPECT_NE(sys.find("# Scene\n\n" + t->Recipe().Scenes.at("chat").InstructionHan), std::string::npos);
  EXPECT_NE(sys.find("# Punctuation\n\n"), std::string::npos);
  EXPECT_NE(sys.find(t->Recipe().ProsePolicyHan), std::string::npos);
  EXPECT_EQ(han->MessageList()[1].Content, "<source>我们明天开会</source>");
  // Six characters give 6 + 128 = 134, which is raised to the floor.
  EXPECT_EQ(han->MaxTokens, 256);

  // "smart" asks for no punctuation section and "list" drops the prose policy, so one request
  // covers both omissions.
  auto latin = t->Format("see you", "list", "smart", {});
  ASSERT_TRUE(latin);
  const std::string& lsys = latin->MessageList()[0].Content;
  EXPECT_EQ(Count(lsys, "Input: "), 3);
  EXPECT_EQ(lsys.find("# Punctuation"), std::string::npos);
  EXPECT_EQ(lsys.find(t->Recipe().ProsePolicy), std::string::npos);
  EXPECT_NE(lsys.find(t->Recipe().Routes.at("latin")), std::string::npos);

  auto mixed = t->Format("123", "work", "omit", {});
  ASSERT_TRUE(mixed);
  // Digits have no script, so the route is mixed and all six examples appear: the three shown for
  // Han and the three shown for Latin.
  EXPECT_EQ(Count(mixed->MessageList()[0].Content, "Input: "), 6);

  auto search = t->Format("see you", "search", "full", {});
  auto chat = t->Format("see you", "chat", "full", {});
  ASSERT_TRUE(search && chat);
  EXPECT_EQ(ToJson(*search), ToJson(*chat));
  // An empty scene isn't replaced by a default; it is refused, and the quotes keep it visible in
  // the message.
  auto bad = t->Format("x", "", "full", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Message(), R"(unsupported formatting scene "")");
}

TEST(Prompts, ContextTurnAndBudget) {
  domain::RewriteContext blank;
  blank.Screen = "  \n ";
  EXPECT_EQ(FormatInput("hi", blank), "<source>hi</source>");
  domain::RewriteContext history;
  history.History = {"a <b> & c"};
  EXPECT_EQ(FormatInput("hi", history),
            "<context>\n{\"history\":[\"a \\u003cb\\u003e \\u0026 c\"]}\n</context>\n\n<source>hi</source>");
  // Keys follow the order in which FormatInput sets them, and the empty history leaves no key.
  domain::RewriteContext full;
  full.Screen = "s";
  full.Before = "b";
  full.After = "a";
  EXPECT_EQ(FormatInput("hi", full),
            "<context>\n{\"screen\":\"s\",\"before_cursor\":\"b\",\"after_cursor\":\"a\"}\n</context>\n\n<source>hi</source>");
  EXPECT_EQ(FormatBudget(100), 256);
  EXPECT_EQ(FormatBudget(200), 328);
  EXPECT_EQ(FormatBudget(1000), 1128);
  EXPECT_EQ(FormatBudget(2000), 2048);
  auto t = Shipped();
  ASSERT_NE(t, nullptr);
  std::string long_text(1920, 'a');
  // 1920 + 128 is exactly 2048, the first count to reach the cap. The translation asks for 3840 +
  // 128 and is cut to the same value.
  EXPECT_EQ(t->Format(long_text, "chat", "full", {})->MaxTokens, 2048);
  EXPECT_EQ(t->FormatTranslation(long_text, "chat", "full", "en", {})->MaxTokens, 2048);
}

TEST(Prompts, TranslationConversations) {
  auto t = Shipped();
  ASSERT_NE(t, nullptr);
  for (const auto& target : domain::TranslationLanguages()) {
    for (const char* scene : {"chat", "email", "prompt", "list", "work", "search"}) {
      auto r = t->FormatTranslation("我们明天开会", scene, "full", target.Text(), {});
      ASSERT_TRUE(r) << target.Text() << " " << scene << ": " << r.error()->Message();
      const auto& m = r->MessageList();
      // 16 is the system turn, seven example pairs and the final user turn; "work" has one pair
      // more.
      EXPECT_EQ(m.size(), std::string(scene) == "work" ? 18u : 16u) << target.Text() << " " << scene;
      EXPECT_EQ(m.back().Content, "<source>我们明天开会</source>");
      // 2 * 6 + 128 = 140, so even the doubled count stays at the floor.
      EXPECT_EQ(r->MaxTokens, 256);
      // The code adds "1. " to the editing answers only. The list scene's own answers pass the
      // loop because the recipe already writes them that way.
      if (std::string(scene) == "list") {
        // Editing examples come first there, each answer a numbered list.
        for (std::size_t i = 2; i < m.size() - 1; i += 2) EXPECT_EQ(m[i].Content.rfind("1. ", 0), 0u) << target.Text();
        EXPECT_EQ(m[0].Content.find(t->Recipe().ProsePolicy), std::string::npos);
      }
    }
  }
  // The source is English, so finding the Han wording shows that the target decides.
  auto zh = t->FormatTranslation("see you", "chat", "smart", "zh-CN", {});
  ASSERT_TRUE(zh);
  const std::string& zsys = zh->MessageList()[0].Content;
  EXPECT_NE(zsys.find(t->Recipe().Scenes.at("chat").InstructionHan), std::string::npos);
  EXPECT_NE(zsys.find("# Context\n\n" + t->Recipe().ContextRulesHan), std::string::npos);
  EXPECT_EQ(zsys.find(t->Recipe().PunctuationHan), std::string::npos);
  auto en = t->FormatTranslation("我们明天开会", "chat", "full", "en", {});
  const std::string& esys = en->MessageList()[0].Content;
  // rfind with position 0 matches only at the start, so this checks a prefix. It also shows that
  // the first rule directly follows the opening tag.
  EXPECT_EQ(esys.rfind(t->Recipe().Translate.at("en").System + "\n\n<rules>\n- ", 0), 0u);
  EXPECT_NE(esys.find(t->Recipe().Scenes.at("chat").Instruction), std::string::npos);
  // Punctuation is the last rule, right before the closing tag.
  EXPECT_NE(esys.find(t->Recipe().Punctuation + "\n</rules>\n\n# Context\n\n" + t->Recipe().ContextRules), std::string::npos);

  auto unknown = t->FormatTranslation("x", "chat", "full", "xx", {});
  EXPECT_EQ(unknown.error()->Message(), R"(unsupported translation target "xx")");
  // The smallest recipe that gets past the language and scene checks: "ja" is a known language
  // without an entry, and "en" has an entry but no examples for "chat".
  auto recipe = DecodeFormatRecipe(R"({"format":{"chat":{"instruction":"i"}},"translate":{"en":{"scenes":{"work":[]}}}})");
  ASSERT_TRUE(recipe);
  SelectedTemplates small({}, *recipe);
  EXPECT_EQ(small.FormatTranslation("x", "chat", "full", "ja", {}).error()->Message(),
            R"(missing translation recipe for "ja")");
  EXPECT_EQ(small.FormatTranslation("x", "chat", "full", "en", {}).error()->Message(),
            "missing translation examples for chat/en");
}

}  // namespace
}  // namespace tovami::llm::prompt
