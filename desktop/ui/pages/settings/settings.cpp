/*
 * Draws the settings window frame by frame and keeps track of the section and sub-page on view.
 * Render first lets TakeOver settle the section and clean up after the one that was left, then
 * draws the sidebar, the header and the body. Clicks and keys only write Section, model or about;
 * the next TakeOver compares Section with shown and does the rest. The table in Sections supplies
 * the sidebar, the titles and the rules for what is visible. Close has to run when the window goes
 * away, because it ends the pickers and the level monitor, which no further Render would do.
 */
#include "desktop/ui/pages/settings/settings.h"

#include <algorithm>
#include <cmath>

#include "desktop/ui/features/clipboard/card.h"
#include "desktop/ui/features/holdkey/roles.h"
#include "desktop/ui/features/holdkey/translation.h"
#include "desktop/ui/features/keyboard/cards.h"
#include "desktop/ui/features/microphone/microphone.h"
#include "desktop/ui/features/permissions/permissions.h"
#include "desktop/ui/features/selection/selection.h"
#include "desktop/ui/features/signin/signin.h"
#include "desktop/ui/features/uilanguage/uilanguage.h"
#include "desktop/ui/features/usagesharing/usagesharing.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/kit/marks.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::ui::settings {

namespace keys = copy::keys;

namespace {

// Frames a second of the Overview's and About's looping pictures.
constexpr float kIllustrationRate = 30;

// An exact, case-sensitive comparison. The list lives until the end of the calling expression, so
// it can be written in place.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Decides the dot beside "about". The failure phases count only when a version is known:
// "prepare-failed" with an empty Version gives false, with a version it gives true. The unused
// Actions parameter is there to fit the signature the table calls.
bool UpdateDue(const State& s, Actions&) {
  const std::string& p = s.Update.Phase;
  if (OneOf(p, {"ready", "staged", "applying", "available", "downloading"})) return true;
  return OneOf(p, {"prepare-failed", "restart-failed", "recovery-failed"}) && !s.Update.Version.empty();
}

// Height kept free at the top of both columns, at least 12: a title bar of 0 gives 12, one of 32
// gives 32.
float Reserved(tk::Frame& frame) { return std::max(frame.TitleBarHeight(), 12.0f); }

// A store this computer could not read was kept aside: the page that shows it says so, with the
// kept file, as well as the notification (which a desktop without a notification service never shows).
void AsideNotice(tk::Frame& frame, const std::string& text, const std::string& path, Tokens tokens) {
  // An empty path means that nothing was kept aside. Callers format the text beforehand in either
  // case, and it is dropped here.
  if (path.empty()) return;
  frame.Key("store-aside");
  kit::Notice(frame, text, tokens.Warning, tokens, {});
}

}  // namespace

// The order is the sidebar's order. After the key, icon and title come the test for being shown,
// where empty means shown in all cases, and the test for the dot, where empty means no dot; the
// last value marks an entry kept out of the scrolling list. The keys are compared as plain strings
// in TakeOver and CurrentSection, so a renamed key must change there too. "overview" must stay
// without a test for being shown, because TakeOver falls back to it.
const std::vector<Entry>& Sections() {
  static const std::vector<Entry> table{
      {"overview", "chart-line", keys::NavOverview, {}, {}},
      {"general", "settings", keys::NavGeneral, {},
       [](const State& s, Actions&) { return permissions::Missing(s); }},
      {"dictation", "audio-lines", keys::NavDictation, {},
       [](const State& s, Actions&) { return holdkey::Unavailable(s); }},
      {"keyboard", "keyboard", keys::NavKeyboard, [](const State& s, Actions&) { return keyboard::Supported(s); },
       {}},
      {"microphone", "mic", keys::NavMicrophone, {}, {}},
      {"model", "cpu", keys::NavModel, {},
       [](const State& s, Actions&) { return OneOf(s.Model.State, {"awaiting_download", "unselected", "failed"}); }},
      {"vocabulary", "book-open", keys::NavVocabulary, {}, {}},
      {"clipboard", "clipboard", keys::ClipboardTitle, {}, {}},
      {"about", "info", keys::NavAbout, {}, UpdateDue},
      {"account", "", keys::NavAccount, [](const State& s, Actions&) { return !s.Account.Disabled; }, {}, true},
  };
  return table;
}

// The pointer leads into the static table and stays valid for the life of the program. An unknown
// key gives null, which the three functions below turn into hidden, no dot and an empty title.
const Entry* EntryOf(std::string_view key) {
  for (const Entry& e : Sections()) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

bool Visible(std::string_view key, const State& state, Actions& actions) {
  const Entry* e = EntryOf(key);
  return e != nullptr && (!e->shown || e->shown(state, actions));
}

bool Attention(std::string_view key, const State& state, Actions& actions) {
  const Entry* e = EntryOf(key);
  return e != nullptr && e->attention && e->attention(state, actions);
}

std::string Title(std::string_view key, const copy::Catalog& catalog) {
  const Entry* e = EntryOf(key);
  return e == nullptr ? std::string() : catalog.Text(e->title);
}

// Runs on each frame but acts only on a change, which monitoring remembers. Entering the
// microphone section with permission granted refreshes the devices and starts the monitor once.
// Leaving it, or losing the permission while it is open, stops the monitor once.
void Page::SyncMonitor(const State& state, Actions& actions) {
  const bool wanted = Section == "microphone" && state.Permissions.Microphone == "granted";
  if (wanted == monitoring) return;
  monitoring = wanted;
  if (wanted) {
    actions.RefreshDevices();
    actions.StartLevelMonitor();
  } else {
    actions.StopLevelMonitor();
  }
}

// Must run before anything is drawn. The section is settled first, from a focus request and then
// from visibility, because the monitor and the clean-up below both depend on the final value.
void Page::TakeOver(const State& state, Actions& actions) {
  // The sequence number is compared, not the section, so that a request acts once and can be
  // repeated. If focus is 4 and Seq is 5 for "model", the page moves there; a later click on
  // "about" holds while Seq stays 5, and Seq 6 for "model" moves it again.
  if (state.Focus.Seq != focus) {
    focus = state.Focus.Seq;
    Section = state.Focus.Section;
  }
  // Covers an unknown key as well as a section that has just lost its place, such as "account"
  // once accounts are disabled.
  if (!Visible(Section, state, actions)) Section = "overview";
  SyncMonitor(state, actions);
  if (Section == "account") signin::Check(state, actions);
  // The clean-up goes by shown, the section being left, not by the new one. On the first frame,
  // and after Close, shown is empty: no picker is closed here, but the sub-page state is still
  // reset.
  if (Section != shown) {
    const runtime::Store store{&state, &actions};
    if (shown == "dictation") {
      holdPicker.Close(store);
      secondPicker.Close(store);
      translatePicker.Close(store);
    } else if (shown == "clipboard") {
      clipboardPicker.Close(store);
    } else if (shown == "keyboard") {
      actions.CancelInputMethodSetup();
    }
    shown = Section;
    cloud = {};
    model.clear();
    about.clear();
    if (Section == "overview") usage.played = false;
  }
  // The engine can change while the cloud sub-page is open. Its summary row is then gone from the
  // list, so the page returns to the list and forgets its place in the cloud pages.
  if (model == "cloud" && state.Preferences.PolishEngine != "cloud") {
    cloud = {};
    model.clear();
  }
}

// Section is tested together with the sub-page because a sidebar click changes Section at once,
// while model and about keep their old values until the next TakeOver.
bool Page::SubPage() const { return (Section == "model" && !model.empty()) || (Section == "about" && !about.empty()); }

// Meant for an open sub-page: whatever is not "recognition" is titled as a cloud page, an empty
// model included.
std::string Page::ModelTitle(const State& state, Actions& actions) const {
  if (model == "recognition") return runtime::Copy({&state, &actions}).Text(keys::ModelRecognitionPage);
  return cloud::Title(state, actions, cloud);
}

std::string Page::SubTitle(const State& state, Actions& actions) const {
  if (Section == "about") return runtime::Copy({&state, &actions}).Text(keys::AboutContributors);
  return ModelTitle(state, actions);
}

// The cloud pages have steps of their own. When cloud.Back() returns true the click is used up
// there and the cloud sub-page stays open; only on false does the page return to the list.
void Page::ModelBack() {
  if (model == "cloud" && cloud.Back()) return;
  model.clear();
}

void Page::Back() {
  if (Section == "about") {
    about.clear();
  } else {
    ModelBack();
  }
}

// The order matters: TakeOver may change Section, model and about, so the values that describe
// this frame are taken after it. The sidebar is drawn before the content, so a section clicked
// there already decides which body is drawn in the same frame.
void Page::Render(tk::Frame& frame, const State& state, Actions& actions) {
  const Tokens tokens = theme::Apply(frame);
  TakeOver(state, actions);
  // Copies, because clicks handled while drawing change the members. The comparison at the end
  // needs the values from before.
  const std::string drawnModel = model, drawnAbout = about;
  const bool sub = SubPage();
  const float top = Reserved(frame);
  const copy::Catalog catalog = runtime::Copy({&state, &actions});
  frame.Root().Children([&] {
    frame.Key("settings");
    // Basis 0: the window's height bounds the row and its scroll areas, not their content's.
    frame.Row().Fill().Basis(0).AlignItems(tk::Align::Stretch).Children([&] {
      // No translucent backdrop here, so the sidebar paints its own card colour.
      frame.Key("sidebar");
      // The title bar's share is added as padding, so the card colour reaches up behind it to the
      // window's edge.
      frame.Column()
          .Width(210)
          .Padding({8 + top, 10, 12, 10})
          .Background(tokens.Card)
          .MovesWindow()
          .Children([&] { theme::Ink(frame, [&] { Nav(frame, state, actions, tokens); }, tokens); });
      frame.Key("content");
      frame.Column().Grow(1).Shrink(1).Background(tokens.Canvas).Children([&] {
        frame.Key("header");
        // The height and the top padding both include top, which leaves 40 for the title and the
        // back button: with top at 12 the header is 52 high.
        frame.Row()
            .Height(40 + top)
            .Padding({top, 24, 0, 24})
            .AlignItems(tk::Align::Center)
            .Gap(4)
            .MovesWindow()
            .Children([&] {
              std::string text;
              if (sub) {
                frame.Key("back");
                tk::Element b = kit::IconButton(frame, "chevron-left", catalog.Text(keys::Back), tokens);
                b.Margin({0, 0, 0, -6});
                if (b.Clicked()) Back();
                text = SubTitle(state, actions);
              } else {
                text = Title(Section, catalog);
              }
              frame.Key("title");
              frame.Text(text).FontSize(20).FontWeight(600).SingleLine().ContentTransition(text);
            });
        // A sub-page's key contains slashes and a section's does not, which the test on scrolled
        // below relies on. "recognition" with no provider gives "model/recognition//"; the list it
        // came from is just "model".
        const std::string key = sub ? Section + "/" + model + "/" + cloud.Provider + "/" + about : Section;
        frame.Key("scroll");
        tk::Element area = frame.ScrollArea().Grow(1).Shrink(1).Basis(0);
        if (key != scrolled) {
          // Only a section's offset is kept, and it is read before ScrollTo overwrites it. Leaving
          // "model" at 300 for "model/recognition//" stores 300 and starts the sub-page at 0.
          // Coming back stores nothing, finds the 300 and restores it.
          if (!scrolled.empty() && scrolled.find('/') == std::string::npos) offsets[scrolled] = area.ScrollOffset();
          const auto kept = offsets.find(key);
          area.ScrollTo(kept == offsets.end() ? 0 : kept->second);
          scrolled = key;
        }
        area.Children([&] {
          frame.Key(key);
          tk::Element body = frame.Column();
          body.Gap(28).Padding({8, 24, 24, 24});
          body.EnterExit({{0, 8, 1, 0}, {0, 0, 1, 1}, tk::Motion::Springy(tk::Spring::FromDuration(0.42f, 0)), false});
          body.Children([&] { CurrentSection(frame, state, actions, tokens); });
        });
      });
    });
    whatsNew.Render(frame, runtime::Store{&state, &actions}, tokens);
  });
  // A click in this frame moved to another section or sub-page after parts of the window were
  // drawn: the next frame draws it whole and runs the clean-up of the section left.
  if (Section != shown || model != drawnModel || about != drawnAbout) frame.RequestFrame();
}

// Ends what could outlive the window. The pickers are closed whichever section is open. Section
// keeps its value, so the window opens again where it was, unless a focus request or visibility
// moves it.
void Page::Close(const State& state, Actions& actions) {
  const runtime::Store store{&state, &actions};
  holdPicker.Close(store);
  secondPicker.Close(store);
  translatePicker.Close(store);
  clipboardPicker.Close(store);
  if (Section == "keyboard") actions.CancelInputMethodSetup();
  // An empty shown makes the next TakeOver treat the section as newly entered, which also clears a
  // sub-page left open.
  shown.clear();
  whatsNew.Reset();
  // Stopped directly: SyncMonitor would keep the monitor running, since the microphone section may
  // still be selected and permitted.
  if (monitoring) {
    monitoring = false;
    actions.StopLevelMonitor();
  }
}

// Draws the sections as a list of tabs with the account card below it. Clicks and arrow keys only
// write Section; the clean-up follows in TakeOver.
void Page::Nav(tk::Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const copy::Catalog catalog = runtime::Copy({&state, &actions});
  const tk::Theme t = frame.Theme();
  frame.Key("nav");
  // The sections scroll in a short window so that the account card below stays in view.
  tk::Element list = frame.ScrollArea();
  list.AccessibleRole(tk::Role::PageTabList).Gap(2).Grow(1).Shrink(1).Basis(0);
  // The visible entries are gathered first so that the arrow keys step over hidden ones: without
  // "keyboard", Down on "dictation" leads to "microphone". The pointers stay valid because the
  // table is static.
  std::vector<const Entry*> items;
  for (const Entry& e : Sections()) {
    if (!e.footer && (!e.shown || e.shown(state, actions))) items.push_back(&e);
  }
  list.Children([&] {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Entry& e = *items[i];
      const std::string label = catalog.Text(e.title);
      frame.Key(std::string(e.key));
      tk::Element b = frame.Button();
      if (b.Clicked()) Section = std::string(e.key);
      for (tk::Key k : frame.TakeKeys(b)) {
        // The step is counted from this button, not from Section, and stops at both ends without
        // wrapping: Down on the last entry and Up on the first do nothing.
        if (k == tk::Key::Down && i + 1 < items.size()) Section = std::string(items[i + 1]->key);
        if (k == tk::Key::Up && i > 0) Section = std::string(items[i - 1]->key);
      }
      // Read after the input above, so a clicked entry is highlighted in the same frame. An entry
      // drawn earlier keeps its highlight until the next frame, which Render requests.
      const bool on = Section == e.key;
      b.AccessibleRole(tk::Role::PageTab).AccessibleName(label).Selected(on);
      b.Padding({6, 10}).Radius(t.corner_radius).Gap(8).AlignItems(tk::Align::Center);
      if (on) {
        b.Background(t.accent).TextColor(t.text_on_accent);
      } else if (b.Hovered()) {
        b.Background(t.surface_hovered);
      }
      b.Children([&] {
        if (!e.icon.empty()) frame.Icon(icons::Get(e.icon), 16);
        frame.Text(label).SingleLine().Grow(1).Shrink(1);
        if (Attention(e.key, state, actions)) {
          frame.Key("attention");
          kit::AttentionDot(frame, tokens);
        }
      });
    }
  });
  // The account entry is marked as footer and skipped in the list above, so this card is its only
  // place in the sidebar.
  if (Visible("account", state, actions)) {
    if (signin::SidebarCard(frame, state, actions, Section == "account", tokens)) Section = "account";
  }
}

// Draws the body for Section. A key of the table without a branch here would give an empty page
// under its title, so a new section needs both.
void Page::CurrentSection(tk::Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const copy::Catalog c = runtime::Copy({&state, &actions});
  const application::Preferences& prefs = state.Preferences;
  // Placed before the branches, so the notice appears above whichever section is open.
  if (!state.PreferencesUnsaved.empty()) {
    frame.Key("preferences-unsaved");
    kit::Notice(frame, c.Format(runtime::PreferencesUnsavedKey(state), {{"path", state.PreferencesUnsaved}}), tokens.Danger, tokens,
                {});
  }
  // Their looping pictures are illustrations: thirty frames a second show them as smoothly as
  // the display's rate does, at half the work.
  if (Section == "overview" || Section == "about") frame.PaceLoops(kIllustrationRate);
  if (Section == "overview") {
    // The callback lets the overview move to the vocabulary section without knowing about Page.
    usage::Overview(frame, state, actions, usage, [this] { Section = "vocabulary"; }, tokens);
  } else if (Section == "general") {
    kit::Card(frame, tokens).Children([&] {
      kit::Row(frame, c.Text(keys::LanguageLabel), "", tokens, [&] { uilanguage::Picker(frame, state, actions); });
    });
    kit::Group(frame, c.Text(keys::PermissionsHeader), [&] {
      kit::Card(frame, tokens).Children([&] {
        const auto row = [&](std::string_view title, std::string_view tip, permissions::Kind kind) {
          kit::TipRow(frame, c.Text(title), c.Text(tip), tokens, [&] {
            permissions::Status(frame, state, actions, kind, tokens);
            permissions::Request(frame, state, actions, kind, c.Text(keys::Allow), false, tokens);
          });
        };
        row(keys::MicPermission, keys::MicPermissionText, permissions::kMicrophone);
        kit::Divider(frame, tokens);
        row(keys::AXPermission, keys::AXPermissionText, permissions::kAccessibility);
      });
    }, tokens);
    kit::Card(frame, tokens).Children([&] {
      // A pointer to member lets one loop read and write each preference, so another switch needs
      // only another row in the table.
      struct Flag {
        const char* key;
        std::string_view title, tip;
        bool application::Preferences::*field;
      };
      const Flag flags[] = {
          {"login", keys::LaunchAtLogin, "", &application::Preferences::LaunchAtLogin},
          {"sounds", keys::Sounds, keys::SoundsDetail, &application::Preferences::Sounds},
          {"show-draft", keys::ShowDraft, keys::ShowDraftDetail, &application::Preferences::ShowDraft},
      };
      bool first = true;
      for (const Flag& f : flags) {
        if (!first) kit::Divider(frame, tokens);
        first = false;
        const auto control = [&] {
          // The switch works on a local copy and may change it. A difference from the stored
          // preference is what tells that it was flipped, and only then is an update sent.
          bool on = prefs.*(f.field);
          frame.Key(f.key);
          // Named by the row's title, which is already shown beside it.
          frame.Switch(on, "").AccessibleName(c.Text(f.title));
          if (on != prefs.*(f.field)) {
            // The closure takes the member pointer and the new value by copy. It must not refer to
            // f, because the local table is gone once this function returns.
            auto field = f.field;
            actions.UpdatePreferences([field, on](application::Preferences& p) { p.*field = on; });
          }
        };
        if (f.tip.empty()) {
          kit::Row(frame, c.Text(f.title), "", tokens, control);
        } else {
          kit::TipRow(frame, c.Text(f.title), c.Text(f.tip), tokens, control);
        }
      }
    });
    frame.Key("selection-settings");
    kit::Card(frame, tokens).Children([&] { selection::Settings(frame, state, actions, tokens); });
  } else if (Section == "dictation") {
    holdkey::ListenerStatus(frame, state, actions, tokens);
    frame.Key("dictation-shortcut");
    kit::Card(frame, tokens).Children([&] {
      // The one picker on this page that is given a second picker; translation and clipboard pass
      // null there. The pickers are members, so TakeOver and Close can close them from outside
      // this function.
      holdkey::PickerFor(frame, state, actions, holdPicker, &secondPicker, holdkey::kDictation, true, "", "", tokens);
    });
    frame.Key("translation-settings");
    kit::Card(frame, tokens).Children([&] {
      kit::RowFrame(frame.Column()).Children([&] {
        holdkey::TranslationToggle(frame, state, actions, translatePicker, tokens);
      });
      frame.Key("translation-details");
      frame.Column().Children([&] {
        // Both an empty key and "off" mean that translation has no key, and keep the details
        // folded away; any other value unfolds them.
        kit::Disclosure(frame, !prefs.TranslateKey.empty() && prefs.TranslateKey != "off", [&] {
          kit::Divider(frame, tokens);
          holdkey::PickerFor(frame, state, actions, translatePicker, nullptr, holdkey::kTranslation, true, "", "",
                             tokens);
          kit::Divider(frame, tokens);
          kit::Row(frame, c.Text(keys::TranslateLanguageLabel), "", tokens,
                   [&] { holdkey::TranslateLanguagePicker(frame, state, actions, tokens); });
        });
      });
    });
  } else if (Section == "keyboard") {
    kit::Group(frame, "", [&] { keyboard::Source(frame, state, actions, keyboard, tokens); }, tokens);
    kit::Group(frame, c.Text(keys::KbdCandidatesGroup), [&] { keyboard::Candidates(frame, state, actions, tokens); },
               tokens);
    kit::Group(frame, c.Text(keys::KbdKeysGroup), [&] { keyboard::Keys(frame, state, actions, tokens); }, tokens);
    kit::Group(frame, c.Text(keys::KbdPhoneticsGroup), [&] { keyboard::Phonetics(frame, state, actions, tokens); },
               tokens);
    keyboard::Neural(frame, state, actions, tokens);
  } else if (Section == "microphone") {
    kit::Card(frame, tokens).Children([&] {
      kit::Row(frame, c.Text(keys::MicDevice), "", tokens, [&] { microphone::Picker(frame, state, actions); });
      kit::Divider(frame, tokens);
      kit::TipRow(frame, c.Text(keys::MicGain), c.Text(keys::MicGainDetail), tokens,
                  [&] { microphone::GainValue(frame, state, actions, tokens); });
      frame.Column().Padding({0, 28, 14, 28}).Children([&] { microphone::Gain(frame, state, actions, tokens); });
      kit::Divider(frame, tokens);
      frame.Key("mic-test");
      frame.Column().Padding(16).Gap(10).AlignItems(tk::Align::Center).Children([&] {
        // The same permission test as in SyncMonitor, which ran earlier in this frame, so the
        // monitor has been started by the time the meter is drawn. Without the permission the
        // request button takes the meter's place.
        if (state.Permissions.Microphone == "granted") {
          frame.Key("levels");
          // Read out as the newest level in percent, so the meter is not a picture only.
          const float newest = state.MonitorLevels.empty() ? 0 : state.MonitorLevels.back();
          // The level is clamped before it is scaled, so the value stays between 0 and 100: 0.427
          // is read as 43 and 1.3 as 100.
          kit::LevelBars(frame, state.MonitorLevels, 24, 4, 36, 3, tokens.Text)
              .AccessibleRole(tk::Role::ProgressBar)
              .AccessibleName(c.Text(keys::MicLevel))
              .Value(std::round(std::clamp(newest, 0.0f, 1.0f) * 100), 0, 100, 1);
          frame.Text(c.Text(keys::MicTest)).FontSize(11.5f).TextColor(tokens.Muted);
        } else {
          permissions::Request(frame, state, actions, permissions::kMicrophone, c.Text(keys::Allow), true, tokens);
        }
      });
    });
  } else if (Section == "vocabulary") {
    AsideNotice(frame, c.Format(keys::DataVocabularyKeyChanged, {{"path", state.VocabularyAside}}),
                state.VocabularyAside, tokens);
    vocabulary::Learning(frame, state, actions, tokens);
    // The flag is true for an input method that is "installed" as well as for one that is
    // "selected".
    vocabulary::Editor(frame, state, actions, draft, state.InputMethod == "installed" || state.InputMethod == "selected",
                       tokens);
  } else if (Section == "clipboard") {
    const runtime::Store store{&state, &actions};
    // Checked on each frame, so turning the clipboard feature off also closes a picker that was
    // open at that moment.
    if (!prefs.Clipboard.Enabled) clipboardPicker.Close(store);
    AsideNotice(frame, c.Format(keys::DataClipboardKeyChanged, {{"path", state.Clipboard.Aside}}),
                state.Clipboard.Aside, tokens);
    clipboard::Settings(frame, state, actions, [&] {
      // Passed as a callback, so clipboard::Settings decides where the picker goes among its own
      // rows.
      holdkey::PickerFor(frame, state, actions, clipboardPicker, nullptr, holdkey::kClipboard, true, "", "", tokens);
    }, tokens);
  } else if (Section == "account") {
    signin::Card(frame, state, actions, tokens);
    usagesharing::Switch(frame, state, actions, tokens);
    // All three conditions are needed: a known subject, one of these phases, and hosted sync for
    // the account. "refreshing" is in the list so that the group does not vanish while the sign-in
    // is being renewed.
    if (!state.Account.Subject.empty() &&
        OneOf(state.Account.Phase, {"signed_in", "refreshing", "signing_out"}) && state.Account.HostedSync) {
      kit::Group(frame, c.Text(keys::AccSyncGroup), [&] { signin::HostedSync(frame, state, actions, tokens); },
                 tokens);
    }
    signin::Portal(frame, state, actions, tokens);
  } else if (Section == "model") {
    // Model and about choose between their main page and a sub-page themselves, so SubPage is not
    // asked here.
    ModelSection(frame, state, actions, tokens);
  } else if (Section == "about") {
    About(frame, state, actions, tokens);
  }
}

}  // namespace tovami::ui::settings
