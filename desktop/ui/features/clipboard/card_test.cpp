/*
 * Drives the settings card and the file confirmation in test windows, with recorders in place of
 * the real actions. The usual path is to set the state, step the window, click or send keys, and
 * then compare the recorded calls. The tests write the resulting preferences into the state
 * themselves, which lets them look at the moment between a request and its effect.
 */
#include "desktop/ui/features/clipboard/card.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::clipboard {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::kUpdatePreferences;
using features::testing::RecordingActions;
using features::testing::Window;

// One shared English catalogue, so expected labels come from the same keys the card uses.
const copy::Catalog& En() {
  static const copy::Catalog c = copy::For("en");
  return c;
}

// Owns the state, the recorder and the window. The draw callback captures `this`, so a Harness
// must stay where it was built. The first step runs in the constructor, so tests start with a
// drawn card.
struct Harness {
  Harness() {
    s.Platform = "linux-amd64";
    w = std::make_unique<Window>(560, 600, [this](tk::Frame& f, const theme::Tokens& t) {
      Settings(f, s, actions, [&] {
        f.Key("shortcut-row");
        f.Text("shortcut");
      }, t);
    });
    w->ui.Step();
  }
  runtime::State s;
  RecordingActions actions{s};
  // Declared last and so destroyed first, while the state and actions its callback uses still
  // exist.
  std::unique_ptr<Window> w;
};

// A stored 300 lands between 200 and 500, 1 goes to the front and 2000 to the end; 200 is already
// offered and is not doubled.
TEST(ClipboardRetention, StoredCountIsAlwaysOffered) {
  EXPECT_EQ(RetentionOptions(200, kRetentionChoices), (std::vector<int>{100, 200, 500, 1000}));
  EXPECT_EQ(RetentionOptions(300, kRetentionChoices), (std::vector<int>{100, 200, 300, 500, 1000}));
  EXPECT_EQ(RetentionOptions(2000, kRetentionChoices), (std::vector<int>{100, 200, 500, 1000, 2000}));
  EXPECT_EQ(RetentionOptions(1, kRetentionChoices), (std::vector<int>{1, 100, 200, 500, 1000}));
}

// Follows the card from history off, through opening the details, choosing a count, being busy and
// showing an error, to off again.
TEST(ClipboardCard, SwitchDetailsAndCount) {
  Harness h;
  auto& ui = h.w->ui;
  // History off: only the history switch.
  EXPECT_FALSE(ui.Get("enabled").checked);
  EXPECT_EQ(ui.Find("shortcut-row"), nullptr);
  EXPECT_EQ(ui.Find("count"), nullptr);
  EXPECT_EQ(ui.Find("files-enabled"), nullptr);
  ui.Click("enabled");
  ASSERT_EQ(h.actions.calls, std::vector<std::string>{kUpdatePreferences});
  EXPECT_TRUE(h.actions.edited.back().Clipboard.Enabled);
  h.actions.calls.clear();
  h.s.Preferences.Clipboard.Enabled = true;
  // 300 is not one of the standard choices, so the select has to offer five entries.
  h.s.Preferences.Clipboard.Limits = {300, 50 << 20, 5 << 20};
  // Moves time on so that the disclosure has opened before its rows are looked up.
  features::testing::Advance(ui, 0.5);
  EXPECT_TRUE(ui.Get("enabled").checked);
  ASSERT_NE(ui.Find("clipboard-details/shortcut-row"), nullptr);
  EXPECT_EQ(ui.Get("count").name, En().Text(keys::ClipboardCount));
  ui.Click("count");
  std::vector<std::string> offered;
  for (const tk::ElementInfo& e : ui.Surface().Elements()) {
    if (e.role == tk::Role::MenuItem || e.role == tk::Role::ListItem) offered.push_back(e.name);
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"100 items", "200 items", "300 items", "500 items", "1,000 items"}));
  // End goes to the last entry, 1,000, which differs from the stored 300; choosing the stored
  // count would send nothing.
  ui.SendKey(tk::Key::End);
  ui.SendKey(tk::Key::Enter);
  EXPECT_EQ(h.actions.calls, std::vector<std::string>{"SetClipboardLimits:_"});
  // The select is disabled while the history is busy.
  h.actions.calls.clear();
  h.s.Clipboard.Busy = true;
  ui.Step();
  EXPECT_FALSE(ui.Get("count").enabled);
  // Neither the click nor the keys may lead to a call while the select is disabled.
  ui.Click("count");
  ui.SendKey(tk::Key::Down);
  ui.SendKey(tk::Key::Enter);
  EXPECT_TRUE(h.actions.calls.empty());
  // The error notice under the card.
  h.s.Clipboard.Error = std::string(keys::ClipboardInvalidLimits);
  ui.Step();
  EXPECT_NE(ui.Named(En().Text(keys::ClipboardInvalidLimits)), nullptr);
  // Off again: the details close.
  h.s.Preferences.Clipboard.Enabled = false;
  features::testing::Advance(ui, 0.5);
  EXPECT_EQ(ui.Find("count"), nullptr);
}

// The limits sent keep the stored byte limits.
class LimitsRecorder : public runtime::testing::RecordingActions {
 public:
  using runtime::testing::RecordingActions::RecordingActions;
  // Keeps the limits themselves; the call log of the other recorder shows them only as "_".
  std::vector<domain::ClipLimits> sent;
  void SetClipboardLimits(const domain::ClipLimits& limits) override { sent.push_back(limits); }
};

// Only the count may change. The byte limits, 60 << 20 and 7 << 20, must come back exactly as
// stored.
TEST(ClipboardCard, ChoosingACountKeepsTheByteLimits) {
  runtime::State s;
  s.Preferences.Clipboard.Enabled = true;
  s.Preferences.Clipboard.Limits = {200, 60 << 20, 7 << 20};
  LimitsRecorder actions(&s);
  // The shortcut callback is empty here, so this also covers a card drawn without that row.
  Window w(560, 600, [&](tk::Frame& f, const theme::Tokens& t) { Settings(f, s, actions, {}, t); });
  features::testing::Advance(w.ui, 0.5);
  w.ui.Click("count");
  w.ui.SendKey(tk::Key::End);
  w.ui.SendKey(tk::Key::Enter);
  ASSERT_EQ(actions.sent.size(), 1u);
  EXPECT_EQ(actions.sent[0], (domain::ClipLimits{1000, 60 << 20, 7 << 20}));
}

TEST(ClipboardCard, FilesSwitchOnlyAsks) {
  Harness h;
  auto& ui = h.w->ui;
  h.s.Preferences.Clipboard.Enabled = true;
  features::testing::Advance(ui, 0.5);
  EXPECT_FALSE(ui.Get("files-enabled").checked);
  EXPECT_EQ(ui.Get("files-enabled").name, En().Text(keys::ClipboardFilesEnabled));
  ui.Click("files-enabled");
  EXPECT_EQ(h.actions.calls, std::vector<std::string>{"SetClipboardFilesEnabled:true"});
  // Nothing in the state has changed, so a fresh frame must still draw the switch as off.
  ui.Step();
  EXPECT_FALSE(ui.Get("files-enabled").checked);  // on only after the confirmation
  h.actions.calls.clear();
  h.s.Preferences.Clipboard.FilesEnabled = true;
  ui.Step();
  EXPECT_TRUE(ui.Get("files-enabled").checked);
  ui.Click("files-enabled");
  EXPECT_EQ(h.actions.calls, std::vector<std::string>{"SetClipboardFilesEnabled:false"});
}

// Runs the whole confirmation once per platform: not asked for, drawn, with an error, confirmed,
// then dismissed in three ways.
TEST(ClipboardAccess, ConfirmationContentAndHeight) {
  struct Case {
    std::string platform;
    std::string_view line;  // empty: none
  };
  const std::vector<Case> cases = {{"linux-amd64", ""},
                                   {"windows-amd64", keys::ClipboardFilesPermissionsWindows},
                                   {"darwin-arm64", keys::ClipboardFilesPermissionsMac}};
  for (const Case& c : cases) {
    runtime::State s;
    s.Platform = c.platform;
    runtime::testing::RecordingActions actions(&s);
    // Starts at a value Access does not return, so the 0 expected below must come from a call.
    int height = -1;
    Window w(420, 400, 0, [&](tk::Frame& f, const theme::Tokens& t) { height = Access(f, s, actions, t); });
    w.ui.Step();
    EXPECT_EQ(height, 0);
    EXPECT_EQ(w.ui.Find("confirm-access"), nullptr);
    s.Clipboard.FileConfirmation = true;
    // The first step lays the content out; the second can read its height.
    w.ui.Step();
    w.ui.Step();
    EXPECT_GT(height, 100) << c.platform;
    // Both texts are looked up on each platform, so a line meant for the other one also fails the
    // test.
    for (std::string_view line : {keys::ClipboardFilesPermissionsWindows, keys::ClipboardFilesPermissionsMac}) {
      EXPECT_EQ(w.ui.Named(copy::For("en").Text(line)) != nullptr, line == c.line) << c.platform << " " << line;
    }
    EXPECT_EQ(w.ui.Named(En().Text(keys::ClipboardPreferencesSaveFailed)), nullptr);
    const int plain = height;
    s.Clipboard.Error = std::string(keys::ClipboardPreferencesSaveFailed);
    w.ui.Step();
    w.ui.Step();
    EXPECT_NE(w.ui.Named(En().Text(keys::ClipboardPreferencesSaveFailed)), nullptr);
    // The notice has to add to the height, or the window would be too small for it.
    EXPECT_GT(height, plain);
    w.ui.Click("confirm-access");
    EXPECT_EQ(actions.Take(), std::vector<std::string>{"ConfirmClipboardFiles"});
    // The confirmation stays in the state, so the content is still there for the next button.
    for (const std::string key : {"dismiss-access", "cancel-access"}) {
      w.ui.Click(key);
      EXPECT_EQ(actions.Take(), std::vector<std::string>{"DismissClipboardAccess"}) << key;
    }
    w.ui.Step();
    w.ui.SendKey(tk::Key::Escape);
    // Escape gives 0 at once, although the state still asks for the confirmation.
    EXPECT_EQ(height, 0);
    EXPECT_EQ(actions.Take(), std::vector<std::string>{"DismissClipboardAccess"});
  }
}

}  // namespace
}  // namespace tovami::ui::clipboard
