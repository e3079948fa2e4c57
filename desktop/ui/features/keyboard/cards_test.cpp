/*
 * Draws one card at a time in an offscreen window and checks both what it shows and which edits it
 * sends. `Harness` ties together the state, an action recorder and the window. A test writes to
 * the state, steps the window so that the card is drawn from it, acts by clicks and keys, and
 * compares the recorded edit with the settings it expects. Settings are compared whole, so a
 * control that touched another field would fail too.
 */
#include "desktop/ui/features/keyboard/cards.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::keyboard {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using application::KeyboardPreferences;
using features::testing::kUpdatePreferences;
using features::testing::RecordingActions;
using features::testing::Window;

// Expected card texts are looked up here. The harness leaves the interface language at its
// default, so these tests rely on that default giving the English texts.
const copy::Catalog& En() {
  static const copy::Catalog c = copy::For("en");
  return c;
}

using Card = std::function<void(tk::Frame&, const runtime::State&, runtime::Actions&, kit::Tokens)>;

// The window's draw callback captures `this`, so a harness has to stay where it was built: a copy
// or a move would leave the callback pointing at the old one.
struct Harness {
  explicit Harness(Card card, bool dark = false) : actions(s) {
    // Built in the constructor body, when the state and the recorder that the callback uses
    // already exist. The card is captured by copy and outlives the constructor's argument.
    w = std::make_unique<Window>(720, 900,
                                 [this, card](tk::Frame& f, const theme::Tokens& t) { card(f, s, actions, t); });
    // Set before the first step, so that the first frame is already drawn with the dark theme.
    if (dark) w->ui.Surface().SetPreferences({true, false, false});
    w->ui.Step();
  }
  // Opens the select `key` and moves `steps` items down (up when negative) before choosing.
  void Choose(const std::string& key, int steps) {
    // The steps count from the item currently chosen, not from the top of the list: with blue
    // saved, three steps down in the accent list reach custom.
    w->ui.Click(key);
    for (int i = 0; i < std::abs(steps); ++i) w->ui.SendKey(steps > 0 ? tk::Key::Down : tk::Key::Up);
    w->ui.SendKey(tk::Key::Enter);
  }
  // The keyboard settings after the one edit sent, with the rest of the preferences unchanged.
  KeyboardPreferences Edited() {
    // Exactly one call is allowed, so a control that sends its edit twice, or calls some other
    // action as well, fails here.
    EXPECT_EQ(actions.calls, std::vector<std::string>{kUpdatePreferences});
    // The expectation above does not stop the test, so this keeps `back()` from running on an
    // empty list.
    if (actions.edited.size() != 1) return {};
    application::Preferences rest = actions.edited.back();
    KeyboardPreferences k = rest.Keyboard;
    // With the original keyboard settings put back, the comparison below covers everything outside
    // them.
    rest.Keyboard = s.Preferences.Keyboard;
    EXPECT_EQ(rest, s.Preferences);
    return k;
  }
  // Texts of the open popup's items (elements with text in the overlay layer, in order).
  const tk::ElementInfo* Text(std::string_view key) const { return w->ui.Named(En().Text(key)); }
  // Declared first because `actions` is constructed from it.
  runtime::State s;
  RecordingActions actions;
  // Declared last and so destroyed first, while the state and the recorder its callback refers to
  // are still alive.
  std::unique_ptr<Window> w;
};

// The colour of the first swatch inside the element `key`.
std::optional<tk::Color> SwatchIn(tk::Offscreen& ui, std::string_view key) {
  const std::uint64_t root = ui.Get(key).id;
  for (const tk::ElementInfo& e : ui.Surface().Elements()) {
    // Swatches are recognised by their size alone, 12 by 12. If the kit draws them at another
    // size, this helper finds none and returns an empty result.
    if (e.bounds.w != 12 || e.bounds.h != 12) continue;
    // Climbs from the candidate through its parents, starting with itself, until it meets `root`.
    // A parent id of 0 marks the top, where the climb gives up and the next candidate is tried.
    for (const tk::ElementInfo* p = &e; p != nullptr; p = ui.Surface().Find(p->parent)) {
      if (p->id == root) return e.look.background;
      if (p->parent == 0) break;
    }
  }
  return std::nullopt;
}

TEST(CandidateCard, PageSizesFiveSixSevenNine) {
  Harness h(Candidates);
  // Taken by value, since its bounds are still needed after the click has opened the popup and
  // changed the elements.
  const tk::ElementInfo select = h.w->ui.Get("page-size");
  EXPECT_EQ(select.name, En().Text(keys::KbdPageSize));
  EXPECT_FLOAT_EQ(select.bounds.w, 120);
  h.w->ui.Click("page-size");
  std::vector<std::string> offered;
  for (const tk::ElementInfo& e : h.w->ui.Surface().Elements()) {
    // Counts a text as a list item when it is a single digit placed below the closed select, which
    // leaves out the size shown in the select itself. A size of two digits would not be seen.
    if (e.text.size() == 1 && e.text[0] >= '0' && e.text[0] <= '9' && e.bounds.y > select.bounds.y + select.bounds.h) {
      offered.push_back(e.text);
    }
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"5", "6", "7", "9"}));
  // End goes to the last item, so the pick is 9 whatever size was saved.
  h.w->ui.SendKey(tk::Key::End);
  h.w->ui.SendKey(tk::Key::Enter);
  KeyboardPreferences want = h.s.Preferences.Keyboard;
  want.PageSize = 9;
  EXPECT_EQ(h.Edited(), want);
}

// Every control of the cards edits its own field and nothing else.
TEST(KeyboardCards, OneFieldPerControl) {
  // `start` prepares the saved settings, `act` uses the control and `expect` applies to a copy of
  // the saved settings the change that the edit should make.
  struct Case {
    const char* name;
    Card card;
    std::function<void(KeyboardPreferences&)> start;
    std::function<void(Harness&)> act;
    std::function<void(KeyboardPreferences&)> expect;
  };
  const auto none = [](KeyboardPreferences&) {};
  // The step counts rely on the default settings: one step down from medium is large, two from
  // system is dark, two from automatic is white and one from yellow is orange. A changed default
  // or list order shifts them. The same holds for the switches, where emoji starts on and typo
  // correction and ranking start off.
  const std::vector<Case> cases = {
      {"candidate size", Candidates, none, [](Harness& h) { h.Choose("candidate-size", 1); },
       [](KeyboardPreferences& k) { k.CandidateSize = "large"; }},
      {"appearance", Candidates, none, [](Harness& h) { h.Choose("appearance", 2); },
       [](KeyboardPreferences& k) { k.Appearance = "dark"; }},
      {"text colour", Candidates, none, [](Harness& h) { h.Choose("text-color", 2); },
       [](KeyboardPreferences& k) { k.TextColor = "white"; }},
      {"text colour back to automatic", Candidates, [](KeyboardPreferences& k) { k.TextColor = "black"; },
       [](Harness& h) { h.Choose("text-color", -1); }, [](KeyboardPreferences& k) { k.TextColor = ""; }},
      {"accent clears the text colour", Candidates, [](KeyboardPreferences& k) { k.TextColor = "black"; },
       [](Harness& h) { h.Choose("accent", 1); },
       [](KeyboardPreferences& k) {
         // An accent pick is the case that changes two fields: the saved "black" has to go as
         // well.
         k.Accent = "orange";
         k.TextColor = "";
       }},
      {"emoji", Candidates, none, [](Harness& h) { h.w->ui.Click("emoji-suggestions"); },
       [](KeyboardPreferences& k) { k.EmojiSuggestions = false; }},
      {"typo", Phonetics, none, [](Harness& h) { h.w->ui.Click("typo-correction"); },
       [](KeyboardPreferences& k) { k.TypoCorrection = true; }},
      {"language switch", Keys, none, [](Harness& h) { h.Choose("language-switch", 1); },
       [](KeyboardPreferences& k) { k.LanguageSwitch = "caps_lock"; }},
      {"ranking", Neural, none, [](Harness& h) { h.w->ui.Click("neural-ranking"); },
       [](KeyboardPreferences& k) { k.NeuralRanking = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.card);
    h.s.Preferences.Keyboard.ContextScreen = false;  // a field no card edits keeps its value
    c.start(h.s.Preferences.Keyboard);
    // Draws the card again from the settings just written; without it the click would meet a
    // control drawn from the defaults.
    h.w->ui.Step();
    c.act(h);
    KeyboardPreferences want = h.s.Preferences.Keyboard;
    c.expect(want);
    EXPECT_EQ(h.Edited(), want);
  }
}

// One bit per switch; the others keep theirs.
TEST(PinyinCard, FuzzyBitsTable) {
  // Stops the test when the count is off, because the column check below depends on these
  // positions.
  ASSERT_EQ(FuzzyOptions().size(), 11u);
  std::uint32_t all = 0;
  for (const FuzzyOption& o : FuzzyOptions()) all |= o.bit;
  // 2047 is 2 to the power 11, less 1: bits 0 to 10 all set. Eleven single bits reach it only when
  // no two are equal.
  EXPECT_EQ(all, 2047u);
  EXPECT_EQ(all, application::kFuzzyPinyinMask);
  // No bits, every other bit and all bits. Between them each switch is turned on and off at least
  // once, both with and without other bits set.
  for (std::uint32_t start : {0u, 0x555u, 2047u}) {
    for (std::size_t i = 0; i < FuzzyOptions().size(); ++i) {
      const FuzzyOption& o = FuzzyOptions()[i];
      SCOPED_TRACE(std::string(o.label) + " from " + std::to_string(start));
      Harness h(Phonetics);
      h.s.Preferences.Keyboard.FuzzyPinyin = start;
      h.w->ui.Step();
      const tk::ElementInfo& sw = h.w->ui.Get(o.label);
      EXPECT_EQ(sw.checked, (start & o.bit) != 0);
      EXPECT_EQ(sw.name, En().Text(o.label));
      // Initials in the left column, finals in the right.
      EXPECT_EQ(sw.bounds.x < 360, i < 6);
      h.w->ui.Click(o.label);
      // A click flips one bit, which is what exclusive or does: 0x555 with bit 0x1 becomes 0x554,
      // and with bit 0x2 becomes 0x557.
      EXPECT_EQ(h.Edited().FuzzyPinyin, start ^ o.bit);
    }
  }
  EXPECT_EQ(En().Text(keys::KbdFuzzyZZH), "z = zh");
}

TEST(CandidateCard, AutomaticTextColourNamesTheRecommendedOne) {
  struct Case {
    std::string appearance;
    bool window_dark;
    bool preview_dark;
  };
  // The first two rows set the window against the appearance, to show that "light" and "dark"
  // ignore it; the last two show that "system" follows it.
  const std::vector<Case> cases = {
      {"light", true, false}, {"dark", false, true}, {"system", false, false}, {"system", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appearance + (c.window_dark ? " in a dark window" : " in a light window"));
    Harness h(Candidates, c.window_dark);
    KeyboardPreferences& k = h.s.Preferences.Keyboard;
    k.Appearance = c.appearance;
    k.Accent = "graphite";  // black on the dark fill, white on the light one
    // The accent has to recommend different colours for light and dark. If they were equal, the
    // label check below would pass even with the wrong preview.
    ASSERT_NE(k.RecommendedTextColor(false), k.RecommendedTextColor(true));
    h.w->ui.Step();
    const std::string colour = k.RecommendedTextColor(c.preview_dark) == "black" ? En().Text(keys::KbdTextColorBlack)
                                                                                 : En().Text(keys::KbdTextColorWhite);
    EXPECT_NE(h.w->ui.Named(En().Format(keys::FormatAutomaticTextColor, {{"value", colour}})), nullptr);
    EXPECT_EQ(h.w->ui.Get("text-color").name, En().Text(keys::KbdTextColor));
    // The accent's swatch is the fill of the preview.
    std::string dark_fill, light_fill;
    // Fills its two outputs in the order light, dark.
    application::AccentColors("graphite", light_fill, dark_fill);
    EXPECT_EQ(SwatchIn(h.w->ui, "accent"), *tk::ParseColor(c.preview_dark ? dark_fill : light_fill));
  }
  // Spelled out in full, so that the pattern and the colour name are also checked as the reader
  // sees them, not just against each other.
  EXPECT_EQ(En().Format(keys::FormatAutomaticTextColor, {{"value", En().Text(keys::KbdTextColorBlack)}}),
            "Automatic (Black)");
}

TEST(CandidateCard, FirstCustomAccentStartsFromTheShownFill) {
  Harness h(Candidates);
  // A reference into the harness state, so writing to `k` changes what the next step draws.
  KeyboardPreferences& k = h.s.Preferences.Keyboard;
  k.Accent = "blue";
  k.TextColor = "white";
  h.w->ui.Step();
  EXPECT_EQ(h.w->ui.Find("accent-color"), nullptr);  // only for custom
  h.Choose("accent", 3);                             // blue, green, graphite, custom
  KeyboardPreferences want = k;
  want.Accent = "custom";
  want.TextColor = "";
  // The fill that blue has in the light preview; the edit carries it over as the first custom
  // colour.
  want.AccentColor = "#0088ff";
  EXPECT_EQ(h.Edited(), want);

  // A saved custom colour: the well shows it; an existing colour is kept by the accent pick.
  h.actions.calls.clear();
  // Both lists must be empty again, because `Edited` accepts exactly one call since the last
  // clearing.
  h.actions.edited.clear();
  // Puts the expected settings into the state, so that the next step draws the card as it looks
  // with the custom accent saved.
  k = want;
  h.w->ui.Step();
  const tk::ElementInfo& well = h.w->ui.Get("accent-color");
  EXPECT_EQ(well.name, En().Text(keys::KbdAccentCustomColor));
  EXPECT_EQ(SwatchIn(h.w->ui, "accent-color"), tk::Color::Rgb(0x0088ff));
  EXPECT_NE(h.w->ui.Named("#0088ff"), nullptr);
  // Changing the colour: red up by one, lower-case hex, text colour automatic again.
  k.TextColor = "black";
  h.w->ui.Step();
  h.w->ui.Click("accent-color");
  // The sliders live in the popup, so the well is clicked first; their keys are reached through
  // the key of the well.
  h.w->ui.Focus("accent-color/red");
  h.w->ui.SendKey(tk::Key::Right);
  // Copied after "black" was saved, so the empty text colour expected below shows that the edit
  // really cleared it.
  want = k;
  want.AccentColor = "#0188ff";
  want.TextColor = "";
  EXPECT_EQ(h.Edited(), want);
}

TEST(CandidateCard, CustomWithoutColourHasAnEmptySwatch) {
  Harness h(Candidates);
  h.s.Preferences.Keyboard.Accent = "custom";
  h.s.Preferences.Keyboard.AccentColor = "";
  h.w->ui.Step();
  // An absent swatch would give an empty result, which does not equal transparent, so this also
  // checks that the swatch is still drawn.
  EXPECT_EQ(SwatchIn(h.w->ui, "accent"), tk::kTransparent);
}

TEST(KeysCard, LanguageSwitchShowsTheActiveKey) {
  Harness h(Keys);
  KeyboardPreferences& k = h.s.Preferences.Keyboard;
  // With nothing saved the card falls back to the language keys, and the Caps Lock detail must not
  // appear.
  k.LanguageSwitch = "";
  h.w->ui.Step();
  EXPECT_NE(h.w->ui.Named(En().Text(keys::KbdSwitchLanguageKeys)), nullptr);
  EXPECT_EQ(h.Text(keys::KbdSwitchCapsLockDetail), nullptr);
  EXPECT_EQ(h.w->ui.Get("language-switch").name, En().Text(keys::KbdSwitchLanguage));
  for (std::string_view fixed :
       {keys::KbdChooseKeys, keys::KbdChooseKeysValue, keys::KbdPageKeys, keys::KbdPageKeysValue}) {
    EXPECT_NE(h.Text(fixed), nullptr) << fixed;
  }
  k.LanguageSwitch = "caps_lock";
  h.w->ui.Step();
  EXPECT_NE(h.Text(keys::KbdSwitchCapsLockDetail), nullptr);
  EXPECT_NE(h.w->ui.Named(En().Text(keys::KbdSwitchCapsLock)), nullptr);
}

TEST(RankingCard, StatusAndDownload) {
  struct Case {
    const char* name;
    bool on;
    std::string ranker, polish;
    bool installed;
    std::string_view status;  // empty: nothing under the switch
    int download;             // 0 none, 1 enabled, 2 disabled
  };
  // The first row leaves ranking off, the next two stop at the ranker, and from "model missing" on
  // the ranker is ready and the rewrite model decides. Neither model is marked as unpinned here,
  // so the "no source" texts stay out of this table.
  const std::vector<Case> cases = {
      {"off", false, "loading", "off", false, "", 0},
      {"ranker not ready", true, "failed", "off", false, keys::KbdNeuralUnavailable, 0},
      {"ranker loading", true, "loading", "off", false, keys::PolishLoading, 0},
      {"model missing", true, "ready", "off", false, keys::KbdNeuralMissing, 1},
      {"model downloading", true, "ready", "provisioning", false, keys::KbdNeuralMissing, 2},
      {"model loading, not installed", true, "ready", "loading", false, keys::PolishLoading, 1},
      {"model installed, not ready", true, "ready", "failed", true, keys::KbdNeuralUnavailable, 0},
      {"model unsupported", true, "ready", "unsupported", false, keys::KbdNeuralUnavailable, 0},
      {"all ready", true, "ready", "ready", true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(Neural);
    h.s.Preferences.Keyboard.NeuralRanking = c.on;
    h.s.KeyboardModel.State = c.ranker;
    h.s.Polish.State = c.polish;
    h.s.Polish.Installed = c.installed;
    h.w->ui.Step();
    EXPECT_EQ(h.w->ui.Get("neural-ranking").checked, c.on);
    const tk::ElementInfo* status = h.w->ui.Find("ranking-status");
    // A missing element and an empty expectation both turn into an empty text, so one comparison
    // covers the rows with a status and those without.
    EXPECT_EQ(status == nullptr ? "" : status->text, c.status.empty() ? "" : En().Text(c.status));
    const tk::ElementInfo* download = h.w->ui.Find("ranking-download");
    EXPECT_EQ(download == nullptr ? 0 : download->enabled ? 1 : 2, c.download);
    if (c.download == 1) {
      h.w->ui.Click("ranking-download");
      // The whole list is compared: one download request and no preferences edit beside it.
      EXPECT_EQ(h.actions.calls, std::vector<std::string>{"DownloadPolish"});
    }
  }
}

// A model this build has no verified source for: the card says so, as the model card does, and
// offers no download. A ranker with none can never be had (no public source): its switch is off
// and disabled whatever was saved, and the card does not send the user to pin it.
TEST(RankingCard, AModelWithNoSourceSaysSo) {
  struct Case {
    const char* name;
    std::string ranker;
    bool ranker_unpinned;
    std::string polish;
    bool polish_unpinned, polish_installed;
    std::string_view status;
  };
  // The first two rows differ only in the ranker's state, and both must give the same text,
  // because a missing source outweighs the state. The last row is unpinned but installed, so it
  // counts as unavailable, not as lacking a source.
  const std::vector<Case> cases = {
      {"ranker failed to verify", "failed", true, "off", false, false, keys::KbdNeuralNoSource},
      {"ranker without its program", "unsupported", true, "off", false, false, keys::KbdNeuralNoSource},
      {"ranker failed, pinned", "failed", false, "off", false, false, keys::KbdNeuralUnavailable},
      {"rewrite model with no source", "ready", false, "off", true, false, keys::ModelNoSource},
      {"rewrite model imported, failed", "ready", false, "failed", true, true, keys::KbdNeuralUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(Neural);
    h.s.Preferences.Keyboard.NeuralRanking = true;
    h.s.KeyboardModel.State = c.ranker;
    h.s.KeyboardModel.Unpinned = c.ranker_unpinned;
    h.s.Polish.State = c.polish;
    h.s.Polish.Unpinned = c.polish_unpinned;
    h.s.Polish.Installed = c.polish_installed;
    h.w->ui.Step();
    // Stops the test when the element is missing, since the next line reads through the pointer.
    ASSERT_NE(h.w->ui.Find("ranking-status"), nullptr);
    EXPECT_EQ(h.w->ui.Find("ranking-status")->text, En().Text(c.status));
    EXPECT_EQ(h.w->ui.Find("ranking-download"), nullptr);
    const tk::ElementInfo& toggle = h.w->ui.Get("neural-ranking");
    // In this table no unpinned ranker is installed, so the flag alone tells whether the switch is
    // held off. The saved setting is on in each row, which makes an unchecked switch the card's
    // own doing.
    EXPECT_EQ(toggle.checked, !c.ranker_unpinned);
    EXPECT_EQ(toggle.enabled, !c.ranker_unpinned);
    if (c.ranker_unpinned) {
      EXPECT_EQ(En().Text(c.status).find("README"), std::string::npos);
      h.w->ui.Click("neural-ranking");
      h.w->ui.Step();
      // The streamed `front()` runs only when the expectation fails, that is, when the list has an
      // entry to show.
      EXPECT_TRUE(h.actions.calls.empty()) << h.actions.calls.front();
      EXPECT_TRUE(h.s.Preferences.Keyboard.NeuralRanking);  // the saved choice is kept
    }
  }
}

}  // namespace
}  // namespace tovami::ui::keyboard
