/*
 * Draws the keyboard settings cards from the saved preferences and turns what the user does into
 * preferences edits. A control copies its saved value into a local, lets a kit widget change that
 * local, then compares the two in the same call and sends a difference through `Edit`. `Edit` runs
 * the mutation on the `Keyboard` part of the preferences and gives it nothing else. Mutations
 * capture their values by copy, so none refers to locals of the frame that made it. Nothing is
 * kept between calls except constant tables; a control shows a new value once the state passed in
 * holds it.
 */
#include "desktop/ui/features/keyboard/cards.h"

#include <cstdio>
#include <string>
#include <utility>

#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::ui::keyboard {

namespace tk = platform::ui;
namespace keys = copy::keys;
using application::KeyboardPreferences;

namespace {

// Label keys of the fixed and listed options, filled once.
const std::vector<std::pair<std::string, std::string_view>>& SizeKeys() {
  // The first text of each pair is what the preferences store and the second is the catalogue key
  // of its label. The order here is the order of the list. Renaming a stored text would leave
  // preferences that already hold it without a matching option, and `Choice` would then show an
  // empty label.
  static const std::vector<std::pair<std::string, std::string_view>> t = {
      {"small", keys::KbdSizeSmall}, {"medium", keys::KbdSizeMedium}, {"large", keys::KbdSizeLarge}};
  return t;
}
const std::vector<std::pair<std::string, std::string_view>>& AppearanceKeys() {
  static const std::vector<std::pair<std::string, std::string_view>> t = {
      {"system", keys::KbdAppearanceSystem}, {"light", keys::KbdAppearanceLight}, {"dark", keys::KbdAppearanceDark}};
  return t;
}
std::string_view TextColorKey(std::string_view color) {
  // Two-way choice: any text other than "white" gets the black label.
  return color == "white" ? keys::KbdTextColorWhite : keys::KbdTextColorBlack;
}
// Searches the table in order. An accent that is not in it gets the custom label, so the select
// has a text for whatever value it is given.
std::string_view AccentKey(std::string_view accent) {
  static const std::vector<std::pair<std::string_view, std::string_view>> t = {
      {"yellow", keys::KbdAccentYellow}, {"orange", keys::KbdAccentOrange},     {"red", keys::KbdAccentRed},
      {"pink", keys::KbdAccentPink},     {"purple", keys::KbdAccentPurple},     {"blue", keys::KbdAccentBlue},
      {"green", keys::KbdAccentGreen},   {"graphite", keys::KbdAccentGraphite}, {"custom", keys::KbdAccentCustom}};
  for (const auto& [a, k] : t) {
    if (a == accent) return k;
  }
  return keys::KbdAccentCustom;
}
// Any value except "caps_lock" is labelled as the language keys.
std::string_view SwitchKey(std::string_view key) {
  return key == "caps_lock" ? keys::KbdSwitchCapsLock : keys::KbdSwitchLanguageKeys;
}

std::vector<Option<std::string>> Options(const copy::Catalog& c,
                                         const std::vector<std::pair<std::string, std::string_view>>& table) {
  // Labels are looked up again on each call, so they follow the language of the catalogue passed
  // in, while the tables themselves stay free of any language.
  std::vector<Option<std::string>> out;
  for (const auto& [v, k] : table) out.push_back({v, c.Text(k)});
  return out;
}

// Text that does not parse as a colour, as when no custom colour has been saved, becomes
// transparent, so callers can draw a swatch without checking first.
tk::Color ColorOf(std::string_view hex) {
  auto parsed = tk::ParseColor(hex);
  return parsed ? *parsed : tk::kTransparent;
}

std::string Hex(tk::Color c) {
  // Eight characters hold "#", six digits and the terminator. Each channel takes two lower-case
  // digits with a leading zero: red 1, green 136, blue 255 gives "#0188ff". The fourth component
  // of the colour is not written.
  char out[8];
  std::snprintf(out, sizeof out, "#%02x%02x%02x", c.r, c.g, c.b);
  return out;
}

// A switch bound to a saved value; a flip is sent, the saved value stays until the shell applies it.
void SavedSwitch(kit::Frame& frame, std::string key, bool saved, const std::string& label,
                 const std::function<void(bool)>& changed) {
  // The widget writes a flip into this local, so comparing it with `saved` afterwards finds the
  // click in the same call.
  bool on = saved;
  frame.Key(std::move(key));
  // `Checked(saved)` puts the element back on the saved state even when `on` has just flipped. The
  // switch has no text of its own, since its row draws the label, so the accessible name is what
  // identifies it.
  frame.Switch(on, "").AccessibleName(label).Checked(saved);
  if (on != saved) changed(on);
}

// The custom colour: a well showing the colour, whose popup sets its red, green and blue.
void ColourWell(kit::Frame& frame, const copy::Catalog& c, runtime::Actions& actions, const KeyboardPreferences& prefs,
                kit::Tokens tokens) {
  const tk::Color shown = ColorOf(prefs.AccentColor);
  // The select is used here just for its trigger and popup. It wants an index to bind to, and this
  // one is never read.
  int unused = 0;
  frame.Key("accent-color");
  auto parts = frame.SelectFor(unused);
  tk::Element well = parts.Trigger();
  kit::ControlFrame(frame, well).MinWidth(0).AccessibleName(c.Text(keys::KbdAccentCustomColor));
  well.Children([&] {
    kit::Swatch(frame, shown, tokens);
    frame.Text(prefs.AccentColor).FontSize(12).SingleLine().Features({"tnum"});
  });
  // The sliders change these integers in place. They start as colour bytes and the sliders run
  // from 0 to 255, so narrowing them back to bytes below loses nothing.
  int channels[3] = {shown.r, shown.g, shown.b};
  kit::SelectPopup(frame, parts, [&] {
    frame.Column().Gap(8).Padding({8, 10}).Width(220).Children([&] {
      // The channel names reuse the labels of the red, green and blue accents. `names`, `ids` and
      // `channels` share one index and must stay in the same order.
      const std::string_view names[3] = {keys::KbdAccentRed, keys::KbdAccentGreen, keys::KbdAccentBlue};
      const char* ids[3] = {"red", "green", "blue"};
      for (int i = 0; i < 3; ++i) {
        frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
          frame.Text(c.Text(names[i])).FontSize(11.5f).TextColor(tokens.Muted).Width(48);
          // The key identifies the slider within the popup; the tests reach the first one as
          // "accent-color/red".
          frame.Key(ids[i]);
          frame.StepSlider(channels[i], 0, 255, c.Text(names[i])).Grow(1);
        });
      }
    });
  });
  const tk::Color picked{static_cast<std::uint8_t>(channels[0]), static_cast<std::uint8_t>(channels[1]),
                         static_cast<std::uint8_t>(channels[2]), 255};
  if (picked == shown) return;
  const std::string color = Hex(picked);
  // Changes two fields in one edit. A text colour picked by hand was picked against the old fill;
  // an empty one means automatic, so the recommended colour for the new fill applies again.
  Edit(actions, [color](KeyboardPreferences& k) {
    k.AccentColor = color;
    k.TextColor.clear();
  });
}

}  // namespace

const std::vector<FuzzyOption>& FuzzyOptions() {
  // Order matters: `Phonetics` puts the first six entries in its left column and the rest in the
  // right one. Each label also serves as the element key of its switch, so no two entries may
  // share one.
  static const std::vector<FuzzyOption> options = {
      {application::kFuzzyZZh, keys::KbdFuzzyZZH},         {application::kFuzzyCCh, keys::KbdFuzzyCCH},
      {application::kFuzzySSh, keys::KbdFuzzySSH},         {application::kFuzzyNL, keys::KbdFuzzyNL},
      {application::kFuzzyFH, keys::KbdFuzzyFH},           {application::kFuzzyRL, keys::KbdFuzzyRL},
      {application::kFuzzyAnAng, keys::KbdFuzzyANANG},     {application::kFuzzyEnEng, keys::KbdFuzzyENENG},
      {application::kFuzzyInIng, keys::KbdFuzzyINING},     {application::kFuzzyIanIang, keys::KbdFuzzyIANIANG},
      {application::kFuzzyUanUang, keys::KbdFuzzyUANUANG},
  };
  return options;
}

void Edit(runtime::Actions& actions, KeyboardMutation mutate) {
  // The wrapper receives the whole preferences but hands over only `Keyboard`, so a mutation
  // cannot reach other settings. `mutate` is moved into the wrapper, which then owns it however
  // long the edit is held.
  actions.UpdatePreferences([mutate = std::move(mutate)](application::Preferences& p) { mutate(p.Keyboard); });
}

// "dark" wins outright and "system" follows the theme of the settings window. Everything else,
// "light" included, previews light.
bool DarkPreview(const KeyboardPreferences& prefs, const kit::Tokens& tokens) {
  if (prefs.Appearance == "dark") return true;
  if (prefs.Appearance == "system") return tokens.Dark;
  return false;
}

void TextColor(kit::Frame& frame, const copy::Catalog& c, runtime::Actions& actions, const KeyboardPreferences& prefs,
               kit::Tokens tokens) {
  const bool dark = DarkPreview(prefs, tokens);
  // The first option stores an empty text, which means automatic, and its label names the colour
  // automatic would give now, such as "Automatic (Black)". `Choice` finds the picked option again
  // by its label, so this label must differ from the plain colour names that follow.
  std::vector<Option<std::string>> options = {
      {"",
       c.Format(keys::FormatAutomaticTextColor, {{"value", c.Text(TextColorKey(prefs.RecommendedTextColor(dark)))}})}};
  for (const application::CandidateTextColor& color : runtime::TextColors()) {
    options.push_back({color, c.Text(TextColorKey(color))});
  }
  Choice<std::string>(
      frame, "text-color", c.Text(keys::KbdTextColor), prefs.TextColor,
      [&](const std::string& v) { Edit(actions, [v](KeyboardPreferences& k) { k.TextColor = v; }); }, 200, options);
}

void Accent(kit::Frame& frame, const copy::Catalog& c, runtime::Actions& actions, const KeyboardPreferences& prefs,
            kit::Tokens tokens) {
  const bool dark = DarkPreview(prefs, tokens);
  frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
    // The well is there only while the saved accent is custom, so it appears after the pick of
    // "custom" has been applied, not in the call that sends it.
    if (prefs.Accent == "custom") ColourWell(frame, c, actions, prefs, tokens);
    // Colours each list item by asking a copy of the preferences what its highlight would be with
    // that accent. The copy keeps the appearance and the custom colour, so the items match what a
    // pick would show.
    const auto swatch = [&](const std::string& a) {
      KeyboardPreferences with = prefs;
      with.Accent = a;
      kit::Swatch(frame, ColorOf(with.Highlight(dark).Fill), tokens);
    };
    std::string chosen = prefs.Accent;
    frame.Key("accent");
    kit::Select<std::string>(
        frame, chosen, runtime::Accents(), [&](const std::string& a) { return c.Text(AccentKey(a)); }, swatch)
        .Width(140)
        .AccessibleName(c.Text(keys::KbdAccent));
    if (chosen == prefs.Accent) return;
    // A first custom colour starts from the one on screen.
    const std::string fill = prefs.Highlight(dark).Fill;
    // Any accent change returns the text colour to automatic. The fill is stored only when the
    // preferences being edited have no custom colour: going from a blue shown as "#0088ff" to
    // custom saves "#0088ff", while a colour saved earlier survives a switch to another accent and
    // back.
    Edit(actions, [chosen, fill](KeyboardPreferences& k) {
      k.Accent = chosen;
      k.TextColor.clear();
      if (chosen == "custom" && k.AccentColor.empty()) k.AccentColor = fill;
    });
  });
}

void Candidates(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const KeyboardPreferences& k = state.Preferences.Keyboard;
  kit::Card(frame, tokens).Children([&] {
    kit::Row(frame, c.Text(keys::KbdPageSize), "", tokens, [&] {
      // The select works on texts, so the sizes go through `to_string` here and come back as a
      // number below.
      std::vector<std::string> sizes;
      for (int n : runtime::PageSizes()) sizes.push_back(std::to_string(n));
      const std::string shown = std::to_string(k.PageSize);
      std::string chosen = shown;
      frame.Key("page-size");
      kit::Select<std::string>(frame, chosen, sizes, [](const std::string& s) { return s; })
          .Width(120)
          .MinWidth(120)
          .AccessibleName(c.Text(keys::KbdPageSize));
      if (chosen != shown) {
        // A changed `chosen` is one of `sizes`, and those were all written by `to_string`, so
        // `stoi` gets a plain number.
        const int size = std::stoi(chosen);
        Edit(actions, [size](KeyboardPreferences& p) { p.PageSize = size; });
      }
    });
    kit::Divider(frame, tokens);
    kit::Row(frame, c.Text(keys::KbdCandidateSize), "", tokens, [&] {
      Choice<std::string>(
          frame, "candidate-size", c.Text(keys::KbdCandidateSize), k.CandidateSize,
          [&](const std::string& v) { Edit(actions, [v](KeyboardPreferences& p) { p.CandidateSize = v; }); }, 140,
          Options(c, SizeKeys()));
    });
    kit::Divider(frame, tokens);
    kit::Row(frame, c.Text(keys::KbdAppearance), "", tokens, [&] {
      Choice<std::string>(
          frame, "appearance", c.Text(keys::KbdAppearance), k.Appearance,
          [&](const std::string& v) { Edit(actions, [v](KeyboardPreferences& p) { p.Appearance = v; }); }, 140,
          Options(c, AppearanceKeys()));
    });
    kit::Divider(frame, tokens);
    // This row and the accent row depend on the appearance row above: both go through
    // `DarkPreview`, so their recommended colour and swatches can change once a new appearance is
    // applied.
    kit::Row(frame, c.Text(keys::KbdTextColor), "", tokens, [&] { TextColor(frame, c, actions, k, tokens); });
    kit::Divider(frame, tokens);
    kit::Row(frame, c.Text(keys::KbdAccent), "", tokens, [&] { Accent(frame, c, actions, k, tokens); });
    kit::Divider(frame, tokens);
    // One text serves as the visible row label and as the accessible name of the switch, which
    // keeps the two alike.
    const std::string emoji = c.Text(keys::KbdEmojiSuggestions);
    kit::Row(frame, emoji, c.Text(keys::KbdEmojiSuggestionsDetail), tokens, [&] {
      SavedSwitch(frame, "emoji-suggestions", k.EmojiSuggestions, emoji,
                  [&](bool on) { Edit(actions, [on](KeyboardPreferences& p) { p.EmojiSuggestions = on; }); });
    });
  });
}

void Phonetics(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const KeyboardPreferences& k = state.Preferences.Keyboard;
  frame.Column().Gap(16).Children([&] {
    kit::Card(frame, tokens).Children([&] {
      const std::string typo = c.Text(keys::KbdTypoCorrection);
      kit::Row(frame, typo, c.Text(keys::KbdTypoCorrectionDetail), tokens, [&] {
        SavedSwitch(frame, "typo-correction", k.TypoCorrection, typo,
                    [&](bool on) { Edit(actions, [on](KeyboardPreferences& p) { p.TypoCorrection = on; }); });
      });
    });
    kit::Group(
        frame, c.Text(keys::KbdFuzzyPinyin),
        [&] {
          kit::Card(frame, tokens).Children([&] {
            frame.Row().Gap(12).AlignItems(tk::Align::Start).Children([&] {
              const auto& all = FuzzyOptions();
              // Two columns, starting at entries 0 and 6: the left draws 0 to 5, the right 6 to
              // the end of the table. An entry added at the end lands on the right; one added
              // among the first six pushes the sixth across.
              for (std::size_t from : {std::size_t{0}, std::size_t{6}}) {
                // With a zero basis and equal growth the columns share the width evenly, however
                // long their labels are.
                frame.Column().Grow(1).Basis(0).Shrink(1).Children([&] {
                  for (std::size_t i = from; i < (from == 0 ? 6 : all.size()); ++i) {
                    if (i != from) kit::Divider(frame, tokens);
                    const FuzzyOption& o = all[i];
                    const std::string text = c.Text(o.label);
                    kit::Row(frame, text, "", tokens, [&] {
                      SavedSwitch(frame, std::string(o.label), (k.FuzzyPinyin & o.bit) != 0, text, [&](bool on) {
                        const std::uint32_t bit = o.bit;
                        Edit(actions, [bit, on](KeyboardPreferences& p) {
                          // Works on the mask being edited rather than on the one drawn, so the
                          // other bits keep whatever value they have by then. With 0x555, turning
                          // bit 0x1 off gives 0x554 and turning bit 0x2 on gives 0x557.
                          p.FuzzyPinyin = on ? (p.FuzzyPinyin | bit) : (p.FuzzyPinyin & ~bit);
                        });
                      });
                    });
                  }
                });
              }
            });
          });
        },
        tokens);
  });
}

void Keys(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const KeyboardPreferences& k = state.Preferences.Keyboard;
  // The switch key in effect, which can differ from the saved text: with an empty one the card
  // shows the language keys.
  const application::LanguageSwitch active = k.ActiveLanguageSwitch();
  kit::Card(frame, tokens).Children([&] {
    const std::string detail = active == "caps_lock" ? c.Text(keys::KbdSwitchCapsLockDetail) : "";
    kit::Row(frame, c.Text(keys::KbdSwitchLanguage), detail, tokens, [&] {
      std::string chosen = active;
      frame.Key("language-switch");
      kit::Select<std::string>(frame, chosen, runtime::SwitchKeys(),
                               [&](const std::string& s) { return c.Text(SwitchKey(s)); })
          .Width(160)
          .AccessibleName(c.Text(keys::KbdSwitchLanguage));
      // Compared with the key in effect, not the saved text, so merely showing the fallback for an
      // empty setting sends no edit.
      if (chosen != active) Edit(actions, [chosen](KeyboardPreferences& p) { p.LanguageSwitch = chosen; });
    });
    // These rows are information only: a label and a muted value, with no control and no edit.
    const std::pair<std::string_view, std::string_view> fixed[] = {{keys::KbdChooseKeys, keys::KbdChooseKeysValue},
                                                                   {keys::KbdPageKeys, keys::KbdPageKeysValue}};
    for (const auto& row : fixed) {
      kit::Divider(frame, tokens);
      kit::Row(frame, c.Text(row.first), "", tokens,
               [&] { frame.Text(c.Text(row.second)).FontSize(13).TextColor(tokens.Muted).Shrink(1); });
    }
  });
}

void Neural(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const KeyboardPreferences& k = state.Preferences.Keyboard;
  const bool ranker_ready = state.KeyboardModel.State == "ready";
  // Once the ranker is ready, what remains is the local rewrite model its settled stage uses.
  const runtime::Polish& record = ranker_ready ? state.Polish : state.KeyboardModel;
  // A ranker this build has no verified source for can never run here (nor can the user get it:
  // it has no public source): its switch is off and cannot be turned on, and the card says why.
  // The saved choice is kept for a build that has one.
  const bool no_ranker = state.KeyboardModel.Unpinned && !state.KeyboardModel.Installed;
  kit::Card(frame, tokens).Children([&] {
    const std::string title = c.Text(keys::KbdNeuralRanking);
    kit::Row(frame, title, c.Text(keys::KbdNeuralDetail), tokens, [&] {
      if (no_ranker) {
        // A throwaway value under the same element key as the working switch. Nothing reads it
        // back, so this branch has no way to send an edit.
        bool off = false;
        frame.Key("neural-ranking");
        frame.Switch(off, "").AccessibleName(title).Checked(false).Disabled(true);
        // Leaves only the row's lambda; the card goes on below, which is why `no_ranker` is tested
        // a second time there.
        return;
      }
      SavedSwitch(frame, "neural-ranking", k.NeuralRanking, title,
                  [&](bool on) { Edit(actions, [on](KeyboardPreferences& p) { p.NeuralRanking = on; }); });
    });
    if (no_ranker) {
      frame.Column().Padding({0, 16, 12, 16}).Children([&] {
        frame.Key("ranking-status");
        frame.Text(c.Text(keys::KbdNeuralNoSource)).FontSize(11.5f).TextColor(tokens.Muted);
      });
      return;
    }
    // Nothing is shown under the switch when ranking is off or the rewrite model is ready. While
    // the ranker is not ready `record` is the ranker itself, so the second test can only pass for
    // the rewrite model.
    if (!k.NeuralRanking || record.State == "ready") return;
    frame.Column().Padding({0, 16, 12, 16}).Gap(8).Children([&] {
      // A model this build has no verified source for can never be had here, whatever the device.
      const bool no_source = record.Unpinned && !record.Installed;
      // The order of the tests decides: loading first, then no source, then unavailable, and
      // "missing" is what is left. A ready ranker with a rewrite model that is "off" and not
      // installed stays at "missing"; a ranker that has "failed" gives "unavailable". `no_source`
      // can only concern the rewrite model here, because a ranker without a source has already
      // returned above.
      std::string_view status = keys::KbdNeuralMissing;
      if (record.State == "loading")
        status = keys::PolishLoading;
      else if (no_source)
        status = keys::ModelNoSource;
      else if (!ranker_ready || record.Installed || record.State == "unsupported")
        status = keys::KbdNeuralUnavailable;
      frame.Key("ranking-status");
      frame.Text(c.Text(status)).FontSize(11.5f).TextColor(tokens.Muted);
      // The button fetches the rewrite model only, so it waits for the ranker and goes away once
      // the model is installed or cannot be had. During "provisioning" it stays in place but
      // disabled.
      if (ranker_ready && !record.Installed && !no_source && record.State != "unsupported") {
        frame.Row().Children([&] {
          frame.Key("ranking-download");
          if (kit::Button(frame, kit::KindPlain, c.Text(keys::PolishDownload), record.State != "provisioning", tokens)
                  .Clicked()) {
            actions.DownloadPolish();
          }
        });
      }
    });
  });
}

}  // namespace tovami::ui::keyboard
