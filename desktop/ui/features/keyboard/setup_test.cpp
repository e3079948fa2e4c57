/*
 * Draws the card and the guide from hand-made runtime states and checks the texts, the buttons and
 * the actions that clicks start. A test fills a runtime::State, hands Source or Guide to a Window
 * as its draw callback, steps the window and looks elements up by text or key. The callbacks hold
 * the state, the shell and the card by reference, so a change made between steps shows in the next
 * draw. Shell stands in for the runtime and has no link to the state, so a click changes nothing
 * in it but the card's own error.
 */
#include "desktop/ui/features/keyboard/setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/runtime/runtime.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"

namespace tovami::ui::keyboard {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::Window;

// Records every call; the operation named in `refuse` returns the no-host error.
class Shell : public runtime::testing::RecordingActions {
 public:
  // Holds a method name such as "InstallInputMethod"; while empty it matches no method, so nothing
  // is refused.
  std::string refuse;
  // The base call is evaluated as an argument, before Answer runs, so a refused call is recorded
  // too.
  support::Err InstallInputMethod() override { return Answer(__func__, RecordingActions::InstallInputMethod()); }
  support::Err ActivateInputMethod() override { return Answer(__func__, RecordingActions::ActivateInputMethod()); }
  support::Err RemoveInputMethod() override { return Answer(__func__, RecordingActions::RemoveInputMethod()); }
  support::Err OpenInputMethodSettings() override {
    return Answer(__func__, RecordingActions::OpenInputMethodSettings());
  }

 private:
  // The base's result is dropped: refuse alone decides, and nullptr means the action started.
  support::Err Answer(const char* name, support::Err) {
    return refuse == name ? runtime::ErrNoInputMethodHost() : nullptr;
  }
};

// Tests that leave UILanguage unset compare with this catalog, so they rely on the default giving
// the English texts.
const copy::Catalog& En() {
  static const copy::Catalog c = copy::For("en");
  return c;
}

// Holds the key of each button Source can draw, in drawing order. The table test looks for these
// keys only, so a new button goes unnoticed there until its key is added.
const std::vector<std::string> kControls = {"removing", "installing", "cancel-setup", "install",
                                            "update",   "activate",   "remove",       "setup"};

struct Look {
  std::string_view status;
  std::vector<std::string> controls;  // in order, with the settings button last
  // Empty where no activate button is expected, which skips the label check.
  std::string_view activate = "";     // the activate button's label
};

// The status text and controls of every state of the input method the card can see.
TEST(InputMethodCard, StatusAndControlsTable) {
  struct Case {
    const char* name;
    std::string im;
    // The rows below fill these flags by position, so a new flag in the middle would shift the
    // meaning of each row.
    bool update = false, update_failed = false, installing = false, activating = false, removing = false;
    std::string error;
    Look look;
  };
  // Take "installed, update": UpdateOffered is true, so activate is left out, and with no failed
  // update there is no update button either. Remove and setup remain, under IMEUpdateAvailable.
  // With the failure flag also set, update joins them and the status falls back to IMEInstalled.
  const std::vector<Case> cases = {
      {"absent", "absent", false, false, false, false, false, "", {keys::IMEWindowsInstallHint, {"install"}}},
      {"pending",
       "pending",
       false,
       false,
       false,
       false,
       false,
       "",
       {keys::IMEWindowsPending, {"activate", "remove", "setup"}, keys::IMEEnable}},
      {"installed",
       "installed",
       false,
       false,
       false,
       false,
       false,
       "",
       {keys::IMEInstalled, {"activate", "remove", "setup"}, keys::IMESelect}},
      {"selected", "selected", false, false, false, false, false, "", {keys::IMESelected, {"remove"}}},
      {"selected with an error",
       "selected",
       false,
       false,
       false,
       false,
       false,
       "IMESelectFailed",
       {keys::IMESelected, {"activate", "remove"}, keys::IMEEnable}},
      {"selected, removal pending",
       "selected",
       false,
       false,
       false,
       false,
       false,
       "IMERemovePending",
       {keys::IMESelected, {"activate", "remove", "setup"}, keys::IMEEnable}},
      {"discovering",
       "discovering",
       false,
       false,
       false,
       false,
       false,
       "",
       {keys::IMEDiscovering, {"activate", "remove", "setup"}, keys::IMEEnable}},
      {"installed, update",
       "installed",
       true,
       false,
       false,
       false,
       false,
       "",
       {keys::IMEUpdateAvailable, {"remove", "setup"}}},
      {"installed, update failed",
       "installed",
       true,
       true,
       false,
       false,
       false,
       "",
       {keys::IMEInstalled, {"update", "remove", "setup"}}},
      {"selected, update", "selected", true, false, false, false, false, "", {keys::IMEUpdateAvailable, {"remove"}}},
      {"pending, update",
       "pending",
       true,
       false,
       false,
       false,
       false,
       "",
       {keys::IMEWindowsPending, {"update", "remove", "setup"}}},
      {"absent, update flag ignored",
       "absent",
       true,
       false,
       false,
       false,
       false,
       "",
       {keys::IMEWindowsInstallHint, {"install"}}},
      {"installing", "absent", false, false, true, false, false, "", {keys::IMEWindowsInstallHint, {"installing"}}},
      {"activating", "installed", false, false, false, true, false, "", {keys::IMEActivating, {"cancel-setup"}}},
      {"activating, pending", "pending", false, false, false, true, false, "", {keys::IMEActivating, {"cancel-setup"}}},
      {"removing", "selected", false, false, false, false, true, "", {keys::IMESelected, {"removing"}}},
      {"unsupported", "unsupported", false, false, false, false, false, "", {keys::IMEUnsupported, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::State s;
    // Fixed for the whole table, which is why the absent and pending rows expect the Windows
    // hints.
    s.Platform = "windows-amd64";
    s.InputMethod = c.im;
    s.InputMethodUpdate = c.update;
    s.InputMethodUpdateFailed = c.update_failed;
    s.InputMethodInstalling = c.installing;
    s.InputMethodActivating = c.activating;
    s.InputMethodRemoving = c.removing;
    s.InputMethodError = c.error;
    Shell shell;
    State card;
    // Declared after the state, shell and card that its callback refers to, so it is destroyed
    // before them.
    Window w(640, 240, [&](tk::Frame& f, const theme::Tokens& t) { Source(f, s, shell, card, t); });
    w.ui.Step();
    // StatusKey is checked on its own first, then its text is looked for in the drawn card.
    EXPECT_EQ(StatusKey(s), c.look.status);
    EXPECT_NE(w.ui.Named(En().Text(c.look.status)), nullptr);
    EXPECT_NE(w.ui.Named(En().Text(keys::IMEWindowsName)), nullptr);
    std::vector<std::string> shown;
    // Starting at -1 lets the first control pass even at the window's origin.
    float last_x = -1, last_y = -1;
    for (const std::string& key : kControls) {
      const tk::ElementInfo* e = w.ui.Find(key);
      if (e == nullptr) continue;
      shown.push_back(key);
      // Buttons in one row share y and move right in x; the settings button may start again at the
      // left because its row lies lower.
      EXPECT_TRUE(e->bounds.y > last_y || e->bounds.x > last_x) << key;  // in this order
      last_x = e->bounds.x;
      last_y = e->bounds.y;
      // Removing and installing only report progress, so they are the two buttons drawn disabled.
      EXPECT_EQ(e->enabled, key != "removing" && key != "installing") << key;
    }
    // Comparing the whole list catches an unexpected button as well as a missing one.
    EXPECT_EQ(shown, c.look.controls);
    if (!c.look.activate.empty()) {
      EXPECT_EQ(w.ui.Get("activate").name, En().Text(c.look.activate));
    }
    EXPECT_EQ(Supported(s), c.im != "unsupported");
  }
}

TEST(InputMethodCard, ClicksStartTheirActionsAndKeepTheirOwnError) {
  struct Case {
    std::string im;
    bool update_failed;
    std::string button, action;
    // The key as shown, not as stored: the setup row expects IMEWindowsSettingsFailed although
    // Source keeps IMESettingsFailed.
    std::string_view failure;
  };
  const std::vector<Case> cases = {
      {"absent", false, "install", "InstallInputMethod", keys::IMEFailed},
      {"installed", true, "update", "InstallInputMethod", keys::IMEFailed},
      {"installed", false, "activate", "ActivateInputMethod", keys::IMEFailed},
      {"installed", false, "remove", "RemoveInputMethod", keys::IMERemoveFailed},
      {"installed", false, "setup", "OpenInputMethodSettings", keys::IMEWindowsSettingsFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    runtime::State s;
    s.Platform = "windows-amd64";
    s.InputMethod = c.im;
    // The update button needs both flags. With the failure flag alone UpdateOffered is false, and
    // the card would draw activate instead.
    s.InputMethodUpdate = c.update_failed;
    s.InputMethodUpdateFailed = c.update_failed;
    // Stays set through the whole case, so it is on screen whenever the card has no error of its
    // own.
    s.InputMethodError = "IMEConnectionFailed";
    Shell shell;
    State card;
    Window w(640, 240, [&](tk::Frame& f, const theme::Tokens& t) { Source(f, s, shell, card, t); });
    w.ui.Step();
    EXPECT_NE(w.ui.Named(En().Text(keys::IMEConnectionFailed)), nullptr);
    w.ui.Click(c.button);
    // One click must lead to exactly one call.
    EXPECT_EQ(shell.Take(), std::vector<std::string>{c.action});
    EXPECT_TRUE(card.Error.empty());
    // The action name doubles as the method name that Shell compares, so the same button is now
    // refused.
    shell.refuse = c.action;
    w.ui.Click(c.button);
    w.ui.Step();
    // The card's own error comes first, in its Windows form.
    EXPECT_NE(w.ui.Named(En().Text(c.failure)), nullptr);
    // With card.Error set, the runtime's error must give up the single notice.
    EXPECT_EQ(w.ui.Named(En().Text(keys::IMEConnectionFailed)), nullptr);
    // The next click clears it.
    shell.refuse.clear();
    // The action starts this time, so operation leaves the cleared error empty and the runtime's
    // error shows again.
    w.ui.Click(c.button);
    w.ui.Step();
    EXPECT_TRUE(card.Error.empty());
    EXPECT_NE(w.ui.Named(En().Text(keys::IMEConnectionFailed)), nullptr);
  }
  // Cancelling is tested apart because its button does not go through operation and sets no error
  // on the card.
  runtime::State s;
  s.InputMethod = "installed";
  s.InputMethodActivating = true;
  Shell shell;
  State card;
  Window w(640, 240, [&](tk::Frame& f, const theme::Tokens& t) { Source(f, s, shell, card, t); });
  w.ui.Step();
  w.ui.Click("cancel-setup");
  EXPECT_EQ(shell.Take(), std::vector<std::string>{"CancelInputMethodSetup"});
}

// Each failure the shell reports, as each platform's card says it: Linux names Fcitx 5 and its
// configuration tool, never Windows, macOS or a Keyboard Settings it does not have.
TEST(InputMethodCard, EachFailureInEachPlatformsWords) {
  struct Case {
    std::string_view key, on_linux, on_windows, on_darwin;
  };
  // A key repeated across a row has no form for that platform. IMESelectFailed, for one, changes
  // on Linux but stays the same on Windows and darwin.
  const std::vector<Case> cases = {
      {keys::IMEDiscoveryFailed, keys::IMELinuxDiscoveryFailed, keys::IMEWindowsDiscoveryFailed, keys::IMEDiscoveryFailed},
      {keys::IMEEnableFailed, keys::IMELinuxEnableFailed, keys::IMEWindowsEnableFailed, keys::IMEEnableFailed},
      {keys::IMESelectFailed, keys::IMELinuxSelectFailed, keys::IMESelectFailed, keys::IMESelectFailed},
      {keys::IMEConnectionFailed, keys::IMELinuxConnectionFailed, keys::IMEConnectionFailed, keys::IMEConnectionFailed},
      {keys::IMESettingsFailed, keys::IMELinuxSettingsFailed, keys::IMEWindowsSettingsFailed, keys::IMESettingsFailed},
      {keys::IMERemovePending, keys::IMELinuxRemovePending, keys::IMERemovePending, keys::IMERemovePending},
      {keys::IMEObservationFailed, keys::IMELinuxObservationFailed, keys::IMEObservationFailed,
       keys::IMEObservationFailed},
      {keys::IMEFailed, keys::IMEFailed, keys::IMEFailed, keys::IMEFailed},
      {keys::IMERemoveFailed, keys::IMERemoveFailed, keys::IMERemoveFailed, keys::IMERemoveFailed},
      {keys::IMEPackageUnverified, keys::IMEPackageUnverified, keys::IMEPackageUnverified, keys::IMEPackageUnverified},
      {keys::IMEName, keys::IMEName, keys::IMEWindowsName, keys::IMEName},
  };
  for (const Case& c : cases) {
    for (const auto& [platform, want] : {std::pair{"linux-amd64", c.on_linux}, std::pair{"windows-amd64", c.on_windows},
                                         std::pair{"darwin-arm64", c.on_darwin}}) {
      SCOPED_TRACE(std::string(c.key) + " on " + platform);
      runtime::State s;
      s.Platform = platform;
      EXPECT_EQ(Shown(s, c.key), want);
      // The checks below concern the Linux wording and drawing, so the other platforms stop after
      // the key comparison.
      if (std::string_view(platform) != "linux-amd64") continue;
      // Both catalogs are searched for each of the words, so a foreign platform's name is caught
      // in either language.
      for (const char* language : {"en", "zh-CN"}) {
        const std::string text = copy::For(language).Text(want);
        for (const char* other : {"Windows", "macOS", "Keyboard Settings", "键盘设置"})
          EXPECT_EQ(text.find(other), std::string::npos) << language << ": " << text;
      }
      // The shell's error as the card shows it.
      s.InputMethod = "pending";
      // With card.Error empty, Source passes this key through Shown to the notice.
      s.InputMethodError = std::string(c.key);
      // IMEName is the card's title and not an error, so it has no notice to look for.
      if (c.key == keys::IMEName) continue;
      Shell shell;
      State card;
      Window w(640, 240, [&](tk::Frame& f, const theme::Tokens& t) { Source(f, s, shell, card, t); });
      w.ui.Step();
      EXPECT_NE(w.ui.Named(En().Text(want)), nullptr);
    }
  }
}

// Linux installs into the user's own Fcitx 5 with no prompt: its card says so, never the
// Windows hints.
TEST(InputMethodCard, LinuxSaysHowItsInstallGoes) {
  struct Case {
    std::string im;
    bool activating;
    std::string_view on_linux, on_windows;
  };
  // In the last row activation hides the pending hint, so both platforms give the same key.
  const std::vector<Case> cases = {
      {"absent", false, keys::IMELinuxInstallHint, keys::IMEWindowsInstallHint},
      {"pending", false, keys::IMELinuxPending, keys::IMEWindowsPending},
      {"pending", true, keys::IMEActivating, keys::IMEActivating},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.im + (c.activating ? ", activating" : ""));
    runtime::State s;
    s.InputMethod = c.im;
    s.InputMethodActivating = c.activating;
    // The same state is read under both platforms, so the platform alone accounts for the
    // difference. Linux is set last and stays for the drawing below.
    s.Platform = "windows-amd64";
    EXPECT_EQ(StatusKey(s), c.on_windows);
    s.Platform = "linux-amd64";
    EXPECT_EQ(StatusKey(s), c.on_linux);
    for (const char* language : {"en", "zh-CN"}) {
      const copy::Catalog catalog = copy::For(language);
      Shell shell;
      State card;
      // Source looks the catalog up from this field on each draw, so it must be set before the
      // window steps.
      s.Preferences.UILanguage = language;
      Window w(640, 240, [&](tk::Frame& f, const theme::Tokens& t) { Source(f, s, shell, card, t); });
      w.ui.Step();
      EXPECT_NE(w.ui.Named(catalog.Text(c.on_linux)), nullptr) << language;
      // Where both platforms share a key, the text was just found on screen and cannot also be
      // required to be missing.
      if (c.on_linux != c.on_windows) {
        EXPECT_EQ(w.ui.Named(catalog.Text(c.on_windows)), nullptr) << language;
        // Two different keys could still carry one text; this catches that in either language.
        EXPECT_NE(catalog.Text(c.on_linux), catalog.Text(c.on_windows)) << language;
      }
    }
  }
}

// The stand-in text service has no system settings: no settings button on Linux, whatever the
// state.
TEST(InputMethodCard, NoSettingsButtonOnLinux) {
  runtime::State s;
  s.Platform = "linux-amd64";
  for (std::string im : {"pending", "installed", "discovering", "selected"}) {
    s.InputMethod = im;
    // Selected is offered the settings button only while a removal is pending, so without this
    // error the Windows check below would fail.
    s.InputMethodError = im == "selected" ? "IMERemovePending" : "";
    EXPECT_FALSE(SettingsOffered(s)) << im;
    // The Windows answer proves that the state itself offers the button, so the refusal above
    // comes from the platform alone. Linux is then put back for the next round.
    s.Platform = "windows-amd64";
    EXPECT_TRUE(SettingsOffered(s)) << im;
    s.Platform = "linux-amd64";
  }
}

TEST(InputMethodGuide, CalloutStartsAfreshForEachShowing) {
  runtime::State s;
  s.Guide.Pane = "keyboard";
  // The callout's key is this number as text, so the first showing is found as "1".
  s.Guide.Shown = 1;
  Shell shell;
  Window w(420, 160, [&](tk::Frame& f, const theme::Tokens& t) { Guide(f, s, shell, t); });
  w.ui.Step();
  EXPECT_NE(w.ui.Named(En().Text(keys::GuideKeyboardTitle)), nullptr);
  const tk::ElementInfo* body = w.ui.Named(En().Text(keys::GuideKeyboardAdd));
  ASSERT_NE(body, nullptr);
  EXPECT_FLOAT_EQ(body->look.font_size, 11.5f);
  EXPECT_EQ(body->look.text_color, theme::Resolve(false).Muted);
  EXPECT_FLOAT_EQ(body->look.margin.left, 28);
  EXPECT_NE(w.ui.Find("1"), nullptr);
  // Stands for a second showing: the element keyed "1" must be gone and a new one keyed "2" take
  // its place.
  s.Guide.Shown = 2;
  w.ui.Step();
  EXPECT_EQ(w.ui.Find("1"), nullptr);
  ASSERT_NE(w.ui.Find("2"), nullptr);
  // The close button's key is nested under that of the callout, so it changes with each showing
  // too.
  w.ui.Click("2/close");
  EXPECT_EQ(shell.Take(), std::vector<std::string>{"CloseGuide"});
}

}  // namespace
}  // namespace tovami::ui::keyboard
