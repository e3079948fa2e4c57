/*
 * Checks how entries are grouped into terms, which entry stands in for a missing reading, and how
 * a query filters the result.
 */
#include "desktop/ui/entities/vocabulary/vocabulary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovami::ui::vocabulary {
namespace {

// An empty form marks a hotword, an entry for the term itself. The form is read at once, so it
// must not be null.
runtime::Replacement Entry(const char* id, const char* from, const char* to, const char* reading = "") {
  runtime::Replacement r;
  r.ID = id;
  r.From = from;
  r.To = to;
  r.KeyboardPinyin = reading;
  r.Hotword = from[0] == '\0';
  return r;
}

std::vector<std::string> Texts(const std::vector<Term>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) out.push_back(t.Text);
  return out;
}

TEST(VocabularyGroups, GroupsTermsNewestFirst) {
  // Entry 5 is the latest but joins the term begun by entry 3, so Kubernetes stays behind 北京,
  // which entry 4 began.
  const std::vector<runtime::Replacement> entries{
      Entry("1", "", "Tovami"), Entry("2", "tomami", "Tovami"), Entry("3", "Kuber Netes", "Kubernetes"),
      Entry("4", "", "北京", "bei jing"), Entry("5", "K8", "Kubernetes"),
  };
  auto terms = Groups(entries, "");
  ASSERT_EQ(Texts(terms), (std::vector<std::string>{"北京", "Kubernetes", "Tovami"}));
  const Term& tovami = terms[2];
  EXPECT_EQ(tovami.Records.size(), 2u);
  ASSERT_EQ(tovami.Variants.size(), 1u);
  EXPECT_EQ(tovami.Variants[0].ID, "2");
  // No reading: the term's own entry stands in.
  ASSERT_EQ(tovami.Readings.size(), 1u);
  EXPECT_EQ(tovami.Readings[0].ID, "1");
  // Every record replaces a form: the first record stands in.
  ASSERT_EQ(terms[1].Readings.size(), 1u);
  EXPECT_EQ(terms[1].Readings[0].ID, "3");
  ASSERT_EQ(terms[0].Readings.size(), 1u);
  EXPECT_EQ(terms[0].Readings[0].KeyboardPinyin, "bei jing");
}

TEST(VocabularyGroups, Search) {
  const std::vector<runtime::Replacement> entries{
      Entry("1", "", "Tovami"), Entry("2", "tomami", "Tovami"), Entry("3", "Kuber Netes", "Kubernetes")};
  // Trimmed and in lower case this is "oma", found in the variant "tomami" but not in "Tovami"
  // itself.
  EXPECT_EQ(Texts(Groups(entries, "  OMA ")), (std::vector<std::string>{"Tovami"}));
  EXPECT_EQ(Texts(Groups(entries, "m")), (std::vector<std::string>{"Tovami"}));
  // Spaces inside a query count: "r n" matches the variant "Kuber Netes", not the term
  // "Kubernetes".
  EXPECT_EQ(Texts(Groups(entries, "r n")), (std::vector<std::string>{"Kubernetes"}));
  EXPECT_EQ(Texts(Groups(entries, "e")), (std::vector<std::string>{"Kubernetes"}));
  EXPECT_TRUE(Groups(entries, "zz").empty());
  // The three entries make two terms, and a blank query keeps both.
  EXPECT_EQ(Groups(entries, "   ").size(), 2u);
}

}  // namespace
}  // namespace tovami::ui::vocabulary
