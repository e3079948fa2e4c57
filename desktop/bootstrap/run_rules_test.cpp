/*
 * Checks the start-up rules with tables of inputs and expected results, each failure naming its
 * row. The cases sit at the edges of the rules, where a changed comparison or order would show.
 */
#include "desktop/bootstrap/run_rules.h"

#include <gtest/gtest.h>

namespace tovami::bootstrap {
namespace {

TEST(RunRules, ThreadsTable) {
  const struct {
    int requested;
    unsigned processors;
    // 5 and 6 processors stand on either side of the step from 2 to 3 threads, and 16 meets the
    // upper limit. A request of -1 counts as none, while 7 is taken as given although it is above
    // 4.
    int want;
  } cases[] = {{0, 1, 2}, {0, 5, 2}, {0, 6, 3}, {0, 7, 3}, {0, 8, 4}, {0, 16, 4}, {-1, 0, 2}, {3, 64, 3}, {7, 2, 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(Threads(c.requested, c.processors), c.want) << c.requested << " " << c.processors;
  }
}

// The three names are equal within a run, and the two kinds of run share none of them.
TEST(RunRules, DevelopmentAndProductionNames) {
  auto production = NamesFor(true);
  EXPECT_EQ(production.DataFolder, "Tovami");
  EXPECT_EQ(production.CredentialService, "Tovami");
  EXPECT_EQ(production.KeyFolder, "Tovami");
  auto development = NamesFor(false);
  EXPECT_EQ(development.DataFolder, "Tovami Dev");
  EXPECT_EQ(development.CredentialService, "Tovami Dev");
  EXPECT_EQ(development.KeyFolder, "Tovami Dev");
}

// The order of the answers matters here. "not selected" offers a false session answer beside the
// state word "selected", and the session answer wins. "harness ime" keeps the harness's choice
// although nothing is selected and the window takes no text.
TEST(RunRules, DictationModeTable) {
  auto yes = [] { return true; };
  auto no = [] { return false; };
  const struct {
    const char* name;
    ModeInputs in;
    domain::InputMode want;
  } cases[] = {
      {"nothing offered", {}, domain::InputMode::kShortcut},
      {"selected", {std::nullopt, yes, nullptr, nullptr}, domain::InputMode::kSystemIme},
      {"selected, input here", {std::nullopt, yes, nullptr, no}, domain::InputMode::kSystemIme},
      {"selected, no input here", {std::nullopt, yes, nullptr, yes}, domain::InputMode::kShortcut},
      {"not selected", {std::nullopt, no, [] { return std::string("selected"); }, no}, domain::InputMode::kShortcut},
      {"state selected", {std::nullopt, nullptr, [] { return std::string("selected"); }, no},
       domain::InputMode::kSystemIme},
      {"state installed", {std::nullopt, nullptr, [] { return std::string("installed"); }, no},
       domain::InputMode::kShortcut},
      {"harness wins", {domain::InputMode::kShortcut, yes, nullptr, no}, domain::InputMode::kShortcut},
      {"harness ime", {domain::InputMode::kSystemIme, no, nullptr, yes}, domain::InputMode::kSystemIme},
  };
  for (const auto& c : cases) EXPECT_EQ(DictationMode(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace tovami::bootstrap
