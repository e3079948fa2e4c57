/*
 * Checks version order, slide selection and the exact refusal messages of the what's-new
 * catalogue. Two tests build small catalogues from JSON, while the embedded one is checked against
 * its real contents, so editing that catalogue means editing the expected slides here as well.
 */
#include "desktop/ui/entities/whatsnew/whatsnew.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovami::ui::whatsnew {
namespace {

// Joins id and version as "id@version", so one comparison covers the slides, their order and the
// release each came from.
std::vector<std::string> Ids(const std::vector<runtime::WhatsNewSlide>& slides) {
  std::vector<std::string> out;
  for (const auto& s : slides) out.push_back(s.ID + "@" + s.Version);
  return out;
}

// Each pair is also compared the other way round with the sign flipped, so the order has to be
// antisymmetric. Strings that are not versions, such as "1.0" or "01.0.0", must sort below real
// ones and equal to each other.
TEST(WhatsNew, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const std::vector<Case> cases{
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-alpha", 1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-beta", "1.0.0-alpha.9", 1},
      {"1.0.0-rc.1", "1.0.0-rc.1", 0},
      {"01.0.0", "0.0.1", -1},
      {"0.0.1", "1.0", 1},
      {"nope", "also not", 0},
      {"1.0.0+build", "1.0.0", -1},
      {"1.0.0-", "0.0.1", -1},
      {"1.0.0-a..b", "0.0.1", -1},
      {"0.10.0", "0.9.9", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.2.3", "1.2.3", 0},
      {"99999999999999999999.0.0", "9.0.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(WhatsNew, EmbeddedCatalogue) {
  ASSERT_EQ(Releases().size(), 3u);
  EXPECT_EQ(Ids(Latest("0.1.6")), (std::vector<std::string>{"selection-actions@0.1.6", "selection-vocabulary@0.1.6"}));
  // 0.1.8 is above the newest release with slides, so that release still answers.
  EXPECT_EQ(Ids(Latest("0.1.8")), (std::vector<std::string>{"hidden-draft@0.1.7"}));
  EXPECT_TRUE(Latest("0.1.5").empty());
  EXPECT_TRUE(Latest("dev").empty());
  // A pre-release of 0.1.7 is below 0.1.7 itself, so the slides of 0.1.6 are the latest it may
  // see.
  EXPECT_EQ(Ids(Latest("0.1.7-beta.1")), Ids(Latest("0.1.6")));

  const std::vector<std::string> all{"hidden-draft@0.1.7", "selection-actions@0.1.6", "selection-vocabulary@0.1.6"};
  EXPECT_EQ(Ids(Between(Releases(), "0.1.5", "0.1.7")), all);
  // An empty or unreadable `seen` sets no lower bound and gives the same slides as 0.1.5.
  EXPECT_EQ(Ids(Between(Releases(), "", "0.1.7")), all);
  EXPECT_EQ(Ids(Between(Releases(), "garbage", "0.1.7")), all);
  EXPECT_TRUE(Between(Releases(), "0.1.7", "0.1.7").empty());
  EXPECT_EQ(Ids(Between(Releases(), "0.1.6", "0.2.0")), (std::vector<std::string>{"hidden-draft@0.1.7"}));
  EXPECT_TRUE(Between(Releases(), "", "not a version").empty());
}

// Seven slides are on offer: four from 2.0.0 and two from 1.0.0 fill the limit, so "f" is last and
// "g" is dropped.
TEST(WhatsNew, AtMostSixSlides) {
  auto releases = Parse(R"({"releases": [
    {"version": "2.0.0", "slides": ["a", "b", "c", "d"]},
    {"version": "1.0.0", "slides": ["e", "f", "g"]}]})");
  ASSERT_TRUE(releases) << releases.error()->Message();
  auto slides = Between(*releases, "", "2.0.0");
  ASSERT_EQ(slides.size(), 6u);
  EXPECT_EQ(slides.back().ID, "f");
}

// The message is compared whole, so each case also fixes which check reports first. A repeated
// version is reported as an order problem, and a skip reason of blanks counts as none.
TEST(WhatsNew, CatalogueRefusals) {
  struct Case {
    const char* json;
    const char* error;
  };
  const std::vector<Case> cases{
      {R"({"releases": [{"version": "1.0", "slides": ["a"]}]})", R"(what's new catalog: invalid version "1.0")"},
      {R"({"releases": [{"version": "0.1.5", "skip": "old"}, {"version": "0.1.6", "slides": ["a"]}]})",
       "what's new catalog: 0.1.6 must be listed before older releases"},
      {R"({"releases": [{"version": "0.1.6", "slides": ["a"]}, {"version": "0.1.6", "slides": ["b"]}]})",
       "what's new catalog: 0.1.6 must be listed before older releases"},
      {R"({"releases": [{"version": "0.1.6", "slides": ["a"], "skip": "why"}]})",
       "what's new catalog: 0.1.6 needs slides or a skip reason, not both"},
      {R"({"releases": [{"version": "0.1.6", "skip": "  "}]})",
       "what's new catalog: 0.1.6 needs slides or a skip reason, not both"},
      {R"({"releases": [{"version": "0.1.7", "slides": ["a"]}, {"version": "0.1.6", "slides": ["a"]}]})",
       R"(what's new catalog: 0.1.6 repeats or omits a slide id "a")"},
      {R"({"releases": [{"version": "0.1.7", "slides": [""]}]})",
       R"(what's new catalog: 0.1.7 repeats or omits a slide id "")"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.json);
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_EQ(parsed.error()->Message(), c.error);
  }
  // Undeclared members and broken JSON are refused with the decoder's words after the prefix.
  for (const char* json : {R"({"releases": [{"version": "0.1.7", "slides": ["a"], "title": "x"}]})",
                           R"({"releases": [], "extra": 1})", R"({"releases": [)"}) {
    auto parsed = Parse(json);
    ASSERT_FALSE(parsed) << json;
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // decoder's own words open.
    EXPECT_EQ(parsed.error()->Message().rfind("what's new catalog: ", 0), 0u) << parsed.error()->Message();
  }
}

}  // namespace
}  // namespace tovami::ui::whatsnew
