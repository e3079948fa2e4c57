/*
 * Pins down the cleaning, the length limits, the punctuation modes and the delivery verdicts,
 * mostly with tables of input and wanted output. Repeat builds the long inputs, whose lengths sit
 * on or just past a limit. Context tests set the raw fields and compare the bounded copy, while
 * the delivery test sets only what the verdict depends on, plus a source text.
 */
#include "core/domain/rewrite_context.h"

#include <gtest/gtest.h>

#include "core/support/text.h"

namespace tovami::domain {
namespace {

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(RewriteContext, Sanitize) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<CONTEXT>hello</Context>", "hello"},
      {"a<|b|>c", "abc"},
      {"line one\n\n   line   two", "line one\nline two"},
      {" \t \n\r\n", ""},
      {"<sCreen>x</SCREEN><before_cursor>", "x"},
      {"<hİstory>y", "y"},  // U+0130 lower-cases to i
      {"\xE3\x80\x80\xE4\xBD\xA0\xE3\x80\x80\xE5\xA5\xBD ", "\xE4\xBD\xA0 \xE5\xA5\xBD"},
      // Nested markup must not reassemble after one removal.
      {"<<||im_start||>>", "im_start"},
      {"<<|||>>", ">"},
      {"<<context>|im_start|<context>>", "im_start"},
      {"<con<context>text>secret</con</context>text>", "secret"},
      {"<<<|||>>>", ">>>"},
      {"<</context>/context>", ""},
  };
  for (const Case& c : cases) {
    // Quote is used for the message only, to name the failing input.
    EXPECT_EQ(SanitizeContext(c.in), c.want) << support::Quote(c.in);
  }
}

// Screen text is not shortened, so deep nesting must cost no more than one pass per level of
// interplay, not one pass per nested piece.
TEST(RewriteContext, SanitizeDeepNesting) {
  std::string tags = "<context>";
  // Each layer closes only once the one inside it is gone: "<CON" and "text>" then meet and form a
  // tag again. The mixed case also makes every layer depend on the lower-cased comparison.
  for (int i = 0; i < 5000; ++i) tags = "<CON" + tags + "text>";
  struct Case {
    std::string in, want;
  } cases[] = {
      {Repeat("<", 50000) + "x" + Repeat("<", 50000) + Repeat("|", 50000) + "y", Repeat("<", 50000) + "xy"},
      {Repeat("|", 50000) + Repeat(">", 50000) + "z", "z"},
      {"a" + tags + "b", "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeContext(c.in), c.want);
}

TEST(RewriteContext, BoundedBeforeAfter) {
  // 250 code points: 50 letters, a space, 199 Chinese characters. The last 200 begin with the
  // space, which goes.
  RewriteContext c;
  c.Before = Repeat("a", 50) + " " + Repeat("\xE5\xA5\xBD", 199);
  RewriteContext b = c.Bounded();
  EXPECT_EQ(b.Before, Repeat("\xE5\xA5\xBD", 199));
  // Astral characters count one code point each.
  c.Before = Repeat("\xF0\x9F\x98\x80", 201);
  EXPECT_EQ(c.Bounded().Before, Repeat("\xF0\x9F\x98\x80", 200));
  c.Before = Repeat("\xF0\x9F\x98\x80", 200);
  EXPECT_EQ(c.Bounded().Before, c.Before);
  // This has 201 code points. The first 200 end with the space, which is trimmed, so only the 199
  // characters before it are left.
  c.After = Repeat("\xF0\x9F\x98\x80", 199) + " x";
  EXPECT_EQ(c.Bounded().After, Repeat("\xF0\x9F\x98\x80", 199));
  c.After = Repeat("\xE5\xA5\xBD", 200) + "z";
  EXPECT_EQ(c.Bounded().After, Repeat("\xE5\xA5\xBD", 200));
  c.Screen = Repeat("\xE5\xA5\xBD", 5000);
  EXPECT_TRUE(c.Bounded().Screen == c.Screen);  // not shortened
}

TEST(RewriteContext, BoundedHistory) {
  RewriteContext c;
  // The blank item goes first, which leaves 8; the last 5 of them start at "4". The long item is
  // cut to 200 and still counts as one.
  c.History = {"1", "   ", "2", "3", "4", "5", "6", "7", Repeat("\xF0\x9F\x98\x80", 201)};
  RewriteContext b = c.Bounded();
  std::vector<std::string> want = {"4", "5", "6", "7", Repeat("\xF0\x9F\x98\x80", 200)};
  EXPECT_EQ(b.History, want);
}

TEST(RewriteContext, KeyboardBounded) {
  RewriteContext c;
  std::string han = Repeat("\xE4\xB8\xAD", 1000);
  std::string emoji = Repeat("\xF0\x9F\x98\x80", 20);
  c.Screen = han + emoji;  // 1040 units
  c.History = {"x"};
  auto r = c.KeyboardBounded();
  EXPECT_TRUE(r.screen_cut);
  // The 20 emoji take 40 units, so 1024 - 40 = 984 of the other characters fit and the first 16
  // are lost.
  EXPECT_TRUE(r.context.Screen == Repeat("\xE4\xB8\xAD", 984) + emoji);
  EXPECT_TRUE(r.context.History.empty());
  c.Screen = Repeat("\xE4\xB8\xAD", 984) + emoji;  // exactly 1024 units
  r = c.KeyboardBounded();
  EXPECT_FALSE(r.screen_cut);
  EXPECT_TRUE(r.context.Screen == c.Screen);
  // A pair that would cross the limit is left out with everything beyond it.
  c.Before = "\xF0\x9F\x98\x80" + Repeat("a", 127);  // 129 units
  c.After = Repeat("a", 127) + "\xF0\x9F\x98\x80";
  r = c.KeyboardBounded();
  EXPECT_EQ(r.context.Before, Repeat("a", 127));
  EXPECT_EQ(r.context.After, Repeat("a", 127));
  // Invalid bytes count one unit each.
  c.Before = Repeat("\xFF", 130);
  EXPECT_EQ(c.KeyboardBounded().context.Before, Repeat("\xFF", 128));
}

TEST(RewriteContext, EmptyEvidenceDenied) {
  RewriteContext c;
  EXPECT_TRUE(c.Empty());
  c.Screen = " \n ";
  EXPECT_TRUE(c.Empty());
  // The blank screen text above does not count as content, but a history item does, even an empty
  // one.
  c.History = {""};
  EXPECT_FALSE(c.Empty());
  RewriteContext e{"s", "", "a", {"h1", ""}};
  // The empty Before gives the blank line, and the empty last item gives the line feed at the end.
  EXPECT_EQ(e.Evidence(), "s\n\na\nh1\n");
  EXPECT_TRUE(ContextDenied("com.bitwarden.desktop"));
  EXPECT_FALSE(ContextDenied("Com.Bitwarden.Desktop"));
  EXPECT_TRUE(ContextDenied("com.apple.Passwords"));
}

TEST(RewriteContext, Json) {
  RewriteContext c{"s", "b", "a", {"h"}};
  // Going through dump and parse tests the written text itself, not just the JSON object in
  // memory.
  auto back = RewriteContextFromJson(nlohmann::json::parse(ToJson(c).dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
  // Two keys differ in case, one is undeclared and one is null; none of this is an error. A value
  // of the wrong type, checked last, is.
  auto lenient = RewriteContextFromJson(
      nlohmann::json::parse(R"({"screen":"x","BEFORE":"y","extra":1,"History":null})"));
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->Screen, "x");
  EXPECT_EQ(lenient->Before, "y");
  EXPECT_FALSE(RewriteContextFromJson(nlohmann::json::parse(R"({"Screen":3})")).has_value());
}

TEST(Punctuation, Known) {
  EXPECT_TRUE(Punctuation("spaces").Known());
  EXPECT_FALSE(Punctuation("Full").Known());
  EXPECT_EQ(TranslationLanguages().size(), 12u);
  EXPECT_TRUE(TranslationLanguage("zh-TW").Known());
  EXPECT_FALSE(TranslationLanguage("zh-tw").Known());
}

TEST(Punctuation, Apply) {
  struct Case {
    Punctuation mode;
    std::string in, want;
  } cases[] = {
      {Punctuation::kOmit, "Done!?  ", "Done  "},
      {Punctuation::kOmit, "\xE5\xA5\xBD\xE7\x9A\x84\xE3\x80\x82", "\xE5\xA5\xBD\xE7\x9A\x84"},
      {Punctuation::kOmit, "Done", "Done"},
      {Punctuation::kOmit, "Wait\xE2\x80\xA6\xEF\xBC\x81. \n", "Wait \n"},
      {Punctuation::kOmit, "...", ""},
      {Punctuation::kSpaces, "Hello, world.", "Hello world "},
      {Punctuation::kSpaces, "a+b", "a+b"},
      {Punctuation::kSpaces, "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82",
       "\xE4\xBD\xA0\xE5\xA5\xBD \xE4\xB8\x96\xE7\x95\x8C "},
      {Punctuation::kSpaces, "$5 < 6 = ok", "$5 < 6 = ok"},
      {Punctuation::kFull, "Done!", "Done!"},
      {Punctuation::kSmart, "Done!", "Done!"},
      {Punctuation("other"), "Done!", "Done!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApplyPunctuation(c.mode, c.in), c.want) << c.mode.Text() << " " << c.in;
  }
}

TEST(RewriteDelivery, Verdicts) {
  struct Case {
    std::string text;
    bool truncated;
    RewriteVerdict want;
  } cases[] = {
      {"Fine text.", false, RewriteVerdict::kAccepted},
      {"Sure! <Think>...", false, RewriteVerdict::kMarkup},
      {"Posted to [Chat] now", false, RewriteVerdict::kMarkup},
      {"<|im_end|>", false, RewriteVerdict::kMarkup},
      {"The \"TRANSCRIPT\" says", false, RewriteVerdict::kMarkup},
      {"<Before_Cursor>x", false, RewriteVerdict::kMarkup},
      {"[list]", false, RewriteVerdict::kMarkup},
      {"[terms: a]", false, RewriteVerdict::kMarkup},
      {"   \n", false, RewriteVerdict::kEmpty},
      {"   ", true, RewriteVerdict::kTruncated},
      {"<think>", true, RewriteVerdict::kTruncated},
      {"ok \xFF", false, RewriteVerdict::kMarkup},
  };
  for (const Case& c : cases) {
    RewriteDelivery d;
    d.Source = "source";
    d.Text = c.text;
    d.Truncated = c.truncated;
    EXPECT_EQ(ValidateRewriteDelivery(d), c.want) << c.text;
  }
  // 8 fixed fragments and 12 context tags leave 6 for the scenes, so adding a scene or a tag
  // changes this number.
  EXPECT_EQ(DeliveryMarkers().size(), 26u);
}

}  // namespace
}  // namespace tovami::domain
