/*
 * Drives the usage overview in an offscreen surface and checks its elements, animation channels
 * and pixels. The tests change the fixture's state after construction, then call Step to build a
 * frame from it, and mostly Settle, so that animations have ended before positions or colours are
 * read. The build callback refers to the fixture's own state and page, so an edit to either shows
 * on the next step. The clock returns one fixed instant whatever the frame time, which keeps
 * today, the heat map's last column and the tooltip's date independent of the machine.
 */
#include "desktop/ui/widgets/usage/overview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/screencast/testing/golden.h"
#include "platform/ui/node.h"

namespace tovami::ui::usage {
namespace {

namespace golden = screencast::testing;
using features::testing::Advance;
using features::testing::ChannelOf;

// Wednesday 30 December 2026, noon at UTC+8.
const domain::LocalTime kNow{std::chrono::sys_days{std::chrono::year{2026} / 12 / 30} + std::chrono::hours{4},
                             std::chrono::hours{8}};

// One session at 500 ms a word, so the speed is 120 words a minute whatever the count. Words not
// covered by `scenes` count as plain: 150 words with 110 in scenes leave 40.
domain::UsageDay Day(std::string date, int words, std::map<domain::Scene, int> scenes = {}) {
  domain::UsageDay d;
  d.Date = std::move(date);
  d.Sessions = 1;
  d.SpeechMs = words * 500;
  d.Words = words;
  d.Scenes = std::move(scenes);
  return d;
}

// Holds everything the overview reads or writes, so one object stands for a settings window with
// its data.
struct Section {
  runtime::State state;
  runtime::testing::RecordingActions actions;
  State page;
  int edits = 0;
  theme::Tokens tokens;
  // Declared last: its callback reaches the members above through `this`, and a frame is built
  // during construction, so they must be initialised before it and outlive it.
  tk::Offscreen ui;

  // The comma expression loads the resources before the surface is constructed and then yields the
  // width.
  explicit Section(bool reduced = false, bool dark = false, float width = 720, float height = 900)
      : ui((features::testing::LoadResources(), width), height,
           [this](tk::Frame& f) {
             tokens = theme::Apply(f);
             f.Root().Background(tokens.Canvas).Padding(16).Children([&] {
               Overview(f, state, actions, page, [this] { ++edits; }, tokens, [](double) { return kNow; });
             });
           },
           tk::SystemPreferences{dark, false, reduced}) {}
  // Appends t1 to tn, so the newest term is at the back of the list.
  void Vocabulary(int n) {
    for (int i = 1; i <= n; ++i) {
      runtime::Replacement r;
      r.ID = "t" + std::to_string(i);
      r.From = "from " + std::to_string(i);
      r.To = "To" + std::to_string(i);
      state.Vocabulary.push_back(r);
    }
  }
  // The keys of the children of `key`, top to bottom.
  std::vector<std::string> Order(std::string_view key) {
    // Matches by parent id, so only direct children count, and those without a key are left out.
    // Positions come from the last layout, so call it after a step.
    const std::uint64_t parent = ui.Get(key).id;
    std::vector<std::pair<float, std::string>> rows;
    for (const auto& e : ui.Surface().Elements()) {
      if (e.parent == parent && !e.key.empty()) rows.emplace_back(e.bounds.y, e.key);
    }
    // Pairs sort by vertical position first and by key second, so children on the same row come
    // out in key order.
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (auto& [y, k] : rows) out.push_back(k);
    return out;
  }
};

TEST(UsageSection, FirstUseUntilTheFirstDictation) {
  Section s;
  s.state.Preferences.HoldKey = "RightAlt";
  // The construction frame saw empty preferences; this step builds again with the hold key set.
  // The records are still empty, which selects the first-use card.
  s.ui.Step();
  s.ui.Settle();
  ASSERT_NE(s.ui.Find("first"), nullptr);
  EXPECT_EQ(s.ui.Find("activity"), nullptr);
  const tk::ElementInfo& mic = s.ui.Get("microphone");
  EXPECT_EQ(mic.role, tk::Role::Image);
  EXPECT_EQ(mic.name, "A desk microphone turns to face you and tips its capsule up to the right angle.");
  EXPECT_FLOAT_EQ(mic.bounds.w, 160);
  EXPECT_FLOAT_EQ(mic.bounds.h, 172);
  EXPECT_NE(s.ui.Find("hint"), nullptr);
  EXPECT_NE(s.ui.Named("Hold in any app and speak"), nullptr);
  EXPECT_NE(s.ui.Named(copy::For("en").Text(copy::keys::VocabEmptyTitle)), nullptr);

  // One dictation, yesterday: the dashboard, whose scenes card for today is empty.
  s.state.Usage.Records = {Day("2026-12-29", 20, {{domain::Scene::kWork, 20}})};
  s.ui.Step();
  s.ui.Settle();
  EXPECT_EQ(s.ui.Find("first"), nullptr);
  EXPECT_NE(s.ui.Find("activity"), nullptr);
  for (const char* tile : {"speech-tile", "words-tile", "polished-tile", "speed-tile"}) EXPECT_NE(s.ui.Find(tile), nullptr) << tile;
  EXPECT_NE(s.ui.Named("No dictations in this period"), nullptr);
}

// The first-use picture plays its loop once a visit, then rests facing you: an Overview left open
// asks for no frames (it asked for 30 a second for as long as it showed), as a resting page.
TEST(UsageSection, TheFirstUsePicturePlaysOnceAVisitThenRests) {
  Section s(false, false, 480, 560);
  s.state.Preferences.HoldKey = "RightAlt";
  s.page.Replay();
  s.ui.Step();
  ASSERT_NE(s.ui.Find("microphone"), nullptr);
  EXPECT_TRUE(s.ui.Surface().FrameWanted().has_value());
  Advance(s.ui, 1.0);
  EXPECT_TRUE(s.ui.Surface().FrameWanted().has_value()) << "the loop stopped before it ended";
  s.ui.Settle();
  EXPECT_FALSE(s.ui.Surface().FrameWanted().has_value());
  // At rest it shows the still frame reduced motion shows.
  golden::ExpectGolden(s.ui.Render(), "desktop/ui/widgets/usage/testdata/first-light.png");
  // The next visit plays it again.
  s.page.Replay();
  s.ui.Step();
  EXPECT_TRUE(s.ui.Surface().FrameWanted().has_value());
}

TEST(UsageSection, SharesFollowThePeriod) {
  Section s;
  s.state.Usage.Records = {Day("2026-12-20", 100),
                           Day("2026-12-30", 150, {{domain::Scene::kEmail, 30}, {domain::Scene::kChat, 30}, {domain::Scene::kWork, 50}})};
  s.ui.Step();
  s.ui.Settle();
  // Today has 150 words: work 50, chat 30, email 30 and the remaining 40 plain. Plain comes last
  // although it beats chat and email, and the tie at 30 puts chat before email. Bars are fractions
  // of the period's total, not of the largest share.
  EXPECT_EQ(s.Order("shares"), (std::vector<std::string>{"work", "chat", "email", "plain"}));
  EXPECT_NEAR(ChannelOf(s.ui, "shares/work/bar", "part"), 50.0f / 150, 1e-3);
  EXPECT_NEAR(ChannelOf(s.ui, "shares/plain/bar", "part"), 40.0f / 150, 1e-3);
  EXPECT_EQ(s.ui.Get("shares/plain/count").text, "40");

  // All time: the 100 unpolished words of the 20th join the plain share, which stays last.
  s.ui.Focus("range");
  s.ui.SendKey(tk::Key::Down);  // opens on Today
  // The list is open now: two more presses move from Today to All, and Enter commits the choice
  // into the page state.
  s.ui.SendKey(tk::Key::Down);
  s.ui.SendKey(tk::Key::Down);
  s.ui.SendKey(tk::Key::Enter);
  s.ui.Settle();
  EXPECT_EQ(s.page.Scenes, Range::All);
  EXPECT_EQ(s.ui.Get("shares/plain/count").text, "140");
  EXPECT_EQ(s.Order("shares"), (std::vector<std::string>{"work", "chat", "email", "plain"}));  // plain stays last
  EXPECT_EQ(s.ui.Get("range").name, "Period");
}

TEST(UsageSection, NewestTermsAndEdit) {
  Section s;
  s.state.Usage.Records = {Day("2026-12-30", 10)};
  s.Vocabulary(7);
  s.ui.Step();
  s.ui.Settle();
  // Seven terms exist but the card stops at five, newest first, so t2 and t1 are missing.
  EXPECT_EQ(s.Order("terms"), (std::vector<std::string>{"t7", "t6", "t5", "t4", "t3"}));
  s.ui.Click("edit");
  EXPECT_EQ(s.edits, 1);
  // Edit goes through the callback alone; no runtime action is recorded.
  EXPECT_TRUE(s.actions.calls.empty());
}

TEST(UsageSection, EntranceRunsOncePerVisit) {
  Section s;  // its first frame was built before the data came
  s.state.Usage.Records = {Day("2026-12-30", 10)};
  // Clears the played flag that the construction frame may have set, so the entrance starts
  // together with the data.
  s.page.Replay();
  s.ui.Step();
  EXPECT_NEAR(ChannelOf(s.ui, "activity", "pose.dy"), 8, 1e-3);  // from below
  EXPECT_NEAR(ChannelOf(s.ui, "activity", "pose.opacity"), 0, 1e-3);
  s.ui.Settle();
  EXPECT_EQ(ChannelOf(s.ui, "activity", "pose.dy"), 0);
  s.state.Usage.Records.push_back(Day("2026-12-31", 5));  // new data: no new entrance
  s.ui.Step();
  EXPECT_EQ(ChannelOf(s.ui, "activity", "pose.dy"), 0);
  s.page.Replay();  // back on the overview
  s.ui.Step();
  EXPECT_NEAR(ChannelOf(s.ui, "activity", "pose.dy"), 8, 0.05);
  // The last card waits 6 × 45 ms before it moves.
  Advance(s.ui, 0.2);
  EXPECT_NEAR(ChannelOf(s.ui, "vocabulary", "pose.dy"), 8, 1e-3);

  // Under reduced motion even the last card, which otherwise waits longest, is in place on the
  // first frame.
  Section reduced(true);
  reduced.state.Usage.Records = {Day("2026-12-30", 10)};
  reduced.page.Replay();
  reduced.ui.Step();
  EXPECT_EQ(ChannelOf(reduced.ui, "vocabulary", "pose.dy"), 0);
}

TEST(UsageSection, HeatMapCellsAndTooltip) {
  Section s(true);
  s.state.Usage.Records = {Day("2026-12-28", 1), Day("2026-12-29", 5), Day("2026-12-30", 40)};
  s.ui.Step();
  s.ui.Settle();
  const tk::ElementInfo& map = s.ui.Get("heatmap");
  const Grid g = GridFor(map.bounds.w);
  EXPECT_FLOAT_EQ(map.bounds.h, g.Height());
  // Today is Wednesday: row 2 of the last column; Thursday has no cell.
  const CellRect today = g.Rect(g.weeks - 1, 2);
  // Cell rectangles are relative to the map, so its origin is added to get a point on the surface.
  const tk::Point p{map.bounds.x + today.x + today.w / 2, map.bounds.y + today.y + today.h / 2};
  const tk::RgbaImage image = s.ui.Render();
  const std::array<tk::Color, 5> shade = Shades(s.tokens);
  EXPECT_TRUE(golden::Near(golden::At(image, p.x, p.y), shade[4], 3));  // the most words: level 4
  // Levels follow a day's rank among active days, not its share of the maximum: 1 word against a
  // top of 40 still reaches level 2.
  const CellRect monday = g.Rect(g.weeks - 1, 0);
  EXPECT_TRUE(golden::Near(golden::At(image, map.bounds.x + monday.x + monday.w / 2, map.bounds.y + monday.y + monday.h / 2),
                           shade[2], 3));  // 1 of 3 active days: level 2
  const CellRect thursday = g.Rect(g.weeks - 1, 3);
  EXPECT_TRUE(golden::Near(golden::At(image, map.bounds.x + thursday.x + 2, map.bounds.y + thursday.y + 2), s.tokens.Card, 3));
  // Thursday of the week before, 24 December: a past day without a record gets the empty shade,
  // while a day still to come shows the bare card.
  const CellRect quiet = g.Rect(g.weeks - 2, 3);
  EXPECT_TRUE(golden::Near(golden::At(image, map.bounds.x + quiet.x + quiet.w / 2, map.bounds.y + quiet.y + quiet.h / 2),
                           s.tokens.Hairline, 3));

  s.ui.Surface().PointerMove(p);
  Advance(s.ui, 0.7);  // the tooltip's delay
  EXPECT_NE(s.ui.Named("Dec 30: 40 words"), nullptr);
}

TEST(UsageSection, StillFramesInLightAndDark) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    // Reduced motion puts both sections in their final pose, so the golden images don't depend on
    // timing.
    Section hero(true, dark, 480, 560);
    hero.state.Preferences.HoldKey = "RightAlt";
    hero.ui.Step();
    hero.ui.Settle();
    EXPECT_FALSE(hero.ui.Surface().FrameWanted().has_value());
    golden::ExpectGolden(hero.ui.Render(), std::string("desktop/ui/widgets/usage/testdata/first-") + (dark ? "dark" : "light") + ".png");

    Section board(true, dark, 720, 640);
    board.Vocabulary(3);
    for (int d = 1; d <= 30; ++d) {
      char date[16];
      // Days run from 1 to 27, valid in any month, and words from 1 to 60. For d = 11 this gives
      // 2026-12-12 with 18 words.
      std::snprintf(date, sizeof date, "2026-%02d-%02d", d % 12 + 1, d % 27 + 1);
      board.state.Usage.Records.push_back(Day(date, d * 7 % 60 + 1));
    }
    // The loop wraps from December back to January, so the dates need sorting; as year-month-day
    // text they sort by time. `unique` compares neighbours only and relies on this order.
    std::sort(board.state.Usage.Records.begin(), board.state.Usage.Records.end(),
              [](const domain::UsageDay& a, const domain::UsageDay& b) { return a.Date < b.Date; });
    board.state.Usage.Records.erase(
        std::unique(board.state.Usage.Records.begin(), board.state.Usage.Records.end(),
                    [](const domain::UsageDay& a, const domain::UsageDay& b) { return a.Date == b.Date; }),
        board.state.Usage.Records.end());
    // The latest generated date is 2026-12-24, from d = 23, so appending today keeps the records
    // in order.
    board.state.Usage.Records.push_back(Day("2026-12-30", 80, {{domain::Scene::kWork, 30}, {domain::Scene::kEmail, 20}}));
    board.ui.Step();
    board.ui.Settle();
    EXPECT_FALSE(board.ui.Surface().FrameWanted().has_value());
    const tk::RgbaImage image = board.ui.Render();
    golden::ExpectGolden(image, std::string("desktop/ui/widgets/usage/testdata/dashboard-") + (dark ? "dark" : "light") + ".png");
    const theme::Tokens t = theme::Resolve(dark);
    const tk::Rect legend = board.ui.Get("legend/4").bounds;
    EXPECT_TRUE(golden::Near(golden::At(image, legend.x + 5, legend.y + 5), t.AccentInk, 3));
    // Work is 30 of today's 80 words, so the bar is filled to 37.5%: accent at the left end, bare
    // track at the right.
    const tk::Rect bar = board.ui.Get("shares/work/bar").bounds;
    EXPECT_TRUE(golden::Near(golden::At(image, bar.x + 3, bar.y + 3), t.Accent, 3));
    EXPECT_TRUE(golden::Near(golden::At(image, bar.x + bar.w - 3, bar.y + 3), t.Hairline, 3));
  }
}

}  // namespace
}  // namespace tovami::ui::usage
