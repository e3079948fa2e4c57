/*
 * Checks the clipboard shortcut and the consent for copied files: one pure test of the accelerator
 * names and window bounds, then two on a fixture that joins real global shortcuts to noted window
 * calls. The fixture stands in for the rest of the program: its hooks write to a shared state, and
 * a change of shortcut or hold key goes back into the consent object as a new registration. Calls
 * on the consent object go through the loop's Sync, because the class belongs to the UI thread.
 * The expectations then read the state, the noted calls and the registered shortcut.
 */
#include "desktop/bootstrap/controllers/clipboard_consent.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/application/clipboard_service.h"
#include "desktop/bootstrap/controllers/test_loop.h"
#include "platform/desktop/hotkeys.h"
#include "platform/desktop/testing/virtual_desktop.h"

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;
using platform::desktop::testing::VirtualDesktop;
using testing::TestLoop;

// Only some key names change: bracket_left, backslash, page_down and grave get the framework's
// spelling, while plain letters, modifiers and function keys pass through as they are.
TEST(ClipboardShortcutRules, AcceleratorNamesAndConsentBounds) {
  EXPECT_EQ(ClipboardAccelerator("ctrl+bracket_left"), "ctrl+[");
  EXPECT_EQ(ClipboardAccelerator("ctrl+shift+backslash"), "ctrl+shift+\\");
  EXPECT_EQ(ClipboardAccelerator("alt+page_down"), "alt+PageDown");
  EXPECT_EQ(ClipboardAccelerator("ctrl+grave"), "ctrl+`");
  EXPECT_EQ(ClipboardAccelerator("ctrl+shift+v"), "ctrl+shift+v");
  EXPECT_EQ(ClipboardAccelerator("f9"), "f9");
  // Half of the space left over goes on each side: (1920 - 360) / 2 = 780 and (1080 - 200) / 2 =
  // 440.
  EXPECT_EQ(ConsentBounds({0, 0, 1920, 1080}), (ScreenRect{780, 440, 360, 200}));
  // Odd leftovers round down and the work area's origin is added: 641 / 2 = 320 plus 100 gives
  // 420, and 401 / 2 = 200 plus 50 gives 250.
  EXPECT_EQ(ConsentBounds({100, 50, 1001, 601}), (ScreenRect{420, 250, 360, 200}));
}

// The shortcut over the real global shortcuts of a private desktop; the consent window's
// calls noted.
struct ClipboardConsentTest : ::testing::Test {
  // Declared first, so it is destroyed last and outlives the shortcuts registered on it.
  std::unique_ptr<VirtualDesktop> vd = VirtualDesktop::Start(false);
  TestLoop loop;
  ui::runtime::State state;
  std::unique_ptr<platform::desktop::Hotkeys> hotkeys;
  // Atomic because the shortcut's callback and the waiting test may touch it from different
  // threads.
  std::atomic<int> opened{0};
  std::vector<std::string> calls;
  ScreenRect bounds;
  bool saveFails = false;
  ClipboardConsentHooks hooks;
  std::unique_ptr<ClipboardConsent> consent;

  void SetUp() override {
    ASSERT_TRUE(vd);
    auto h = platform::desktop::Hotkeys::Open([this](std::function<void()> fn) { loop.Post(std::move(fn)); });
    ASSERT_TRUE(h);
    hotkeys = std::move(*h);
    state.Preferences.Clipboard.Enabled = true;
    state.Preferences.HoldKey = "f8";
    hooks.state = &state;
    hooks.post = [this](std::function<void()> fn) { loop.Post(std::move(fn)); };
    // Register answers with an error, null on success, while the hook answers with true on
    // success; the comparison turns one into the other.
    hooks.registerShortcut = [this](const std::string& accel, std::function<void()> cb) {
      calls.push_back("register " + accel);
      return hotkeys->Register("clipboard", accel, std::move(cb)) == nullptr;
    };
    hooks.unregisterShortcut = [this](const std::string& accel) {
      calls.push_back("unregister " + accel);
      hotkeys->Unregister("clipboard");
    };
    hooks.openClipboard = [this] { ++opened; };
    // A failed save leaves the state as it was, so a test can tell a refused change from an
    // applied one.
    hooks.savePreferences = [this](const application::Preferences& p) {
      if (saveFails) return false;
      state.Preferences = p;
      return true;
    };
    // Changing the shortcut or the hold key registers again, since either can create or end a
    // collision between the two. The new state is stored first because the registration reads it.
    hooks.updatePreferences = [this](const std::function<void(application::Preferences&)>& mutate) {
      auto previous = state.Preferences;
      auto next = previous;
      mutate(next);
      state.Preferences = next;
      if (previous.Clipboard.Shortcut != next.Clipboard.Shortcut || previous.HoldKey != next.HoldKey)
        consent->RegisterClipboardShortcut();
    };
    hooks.configureClipboard = [this](const application::ClipboardPreferences& prev) {
      calls.push_back(std::string("configure files was ") + (prev.FilesEnabled ? "on" : "off"));
    };
    hooks.workAreaNearPointer = [] { return ScreenRect{0, 0, 1920, 1080}; };
    // The closed callback is dropped, so closing here only notes the call. What the tests see
    // cleared after a close was cleared by the consent object itself.
    hooks.createConsentWindow = [this](const std::string& title, const ScreenRect& b, std::function<void()>) {
      bounds = b;
      calls.push_back("create " + title);
    };
    hooks.consentWindowBounds = [this] { return bounds; };
    hooks.setConsentWindowBounds = [this](const ScreenRect& b) {
      bounds = b;
      calls.push_back("bounds " + std::to_string(b.y) + " " + std::to_string(b.height));
    };
    // The cast cuts off fractions: only a full opacity is noted as 1, and anything between 0 and 1
    // would read as 0.
    hooks.setConsentWindowOpacity = [this](double o) { calls.push_back("opacity " + std::to_string(int(o))); };
    hooks.showConsentWindowInactive = [this] { calls.push_back("show"); };
    hooks.focusConsentWindow = [this] { calls.push_back("focus"); };
    hooks.closeConsentWindow = [this] { calls.push_back("close"); };
    // The object gets its own copy of the hooks, so they must be complete by now. Later switches
    // such as saveFails still work because the lambdas read them through the fixture.
    loop.Sync([&] { consent = std::make_unique<ClipboardConsent>(hooks); });
  }
  // The consent object goes first, on its own thread, while the shortcuts its hooks use still
  // exist. The shortcuts go before the loop stops, because their callbacks are posted to it.
  void TearDown() override {
    loop.Sync([&] { consent.reset(); });
    hotkeys.reset();
    loop.Stop();
  }
  void Press(const std::string& keys) { ASSERT_EQ(vd->Run({"xdotool", "key", keys}), 0); }
};

TEST_F(ClipboardConsentTest, TheShortcutOpensTheHistoryUnlessItCollidesOrAKeyIsRecorded) {
  loop.Sync([&] { consent->RegisterClipboardShortcut(); });
  EXPECT_EQ(consent->Shortcut(), ClipboardAccelerator(application::ClipboardShortcutKey("windows", "CmdOrCtrl+Shift+V").text));
  EXPECT_FALSE(state.Clipboard.ShortcutFailed);
  Press("ctrl+shift+v");
  ASSERT_TRUE(loop.Until([&] { return opened == 1; }));

  // While a key is recorded the shortcut is free, and ShortcutFailed keeps its value.
  loop.Sync([&] {
    // A non-empty Recording means that a key is being recorded; clearing it below and registering
    // again brings the shortcut back.
    state.Hold.Recording = "hold";
    consent->RegisterClipboardShortcut();
  });
  EXPECT_EQ(consent->Shortcut(), "");
  EXPECT_FALSE(hotkeys->Registered("clipboard"));
  loop.Sync([&] {
    state.Hold.Recording.clear();
    consent->RegisterClipboardShortcut();
  });
  EXPECT_TRUE(hotkeys->Registered("clipboard"));

  // A shortcut on a dictation key is refused in the settings and fails when stored.
  loop.Sync([&] { consent->SetClipboardShortcut("F8"); });
  // The stored hold key is "f8", so "F8" collides although the case differs. The refusal shows as
  // an error and the earlier shortcut stays in the preferences.
  EXPECT_EQ(state.Clipboard.Error, "ClipboardShortcutFailed");
  EXPECT_EQ(state.Preferences.Clipboard.Shortcut, "CmdOrCtrl+Shift+V");
  loop.Sync([&] {
    // Written straight into the state to get past the check in SetClipboardShortcut, as a stored
    // preference would; now the registration itself has to notice the collision.
    state.Preferences.Clipboard.Shortcut = "F8";
    consent->RegisterClipboardShortcut();
  });
  EXPECT_TRUE(state.Clipboard.ShortcutFailed);
  EXPECT_FALSE(hotkeys->Registered("clipboard"));
  // Moving the dictation key frees it.
  loop.Sync([&] { hooks.updatePreferences([](application::Preferences& p) { p.HoldKey = "f7"; }); });
  // With the hold key on f7 the stored "F8" is free again, and the hook's new registration takes
  // it in lower case.
  EXPECT_FALSE(state.Clipboard.ShortcutFailed);
  EXPECT_EQ(consent->Shortcut(), "f8");

  // Punctuation reaches the grab by its accelerator name.
  loop.Sync([&] { consent->SetClipboardShortcut("Ctrl+Bracket_Left"); });
  EXPECT_EQ(consent->Shortcut(), "ctrl+[");
  EXPECT_EQ(state.Clipboard.Error, "");
  Press("ctrl+bracketleft");
  ASSERT_TRUE(loop.Until([&] { return opened == 2; }));
}

TEST_F(ClipboardConsentTest, FilesAreRecordedOnlyAfterConsent) {
  loop.Sync([&] { consent->SetClipboardFilesEnabled(true); });
  EXPECT_TRUE(state.Clipboard.FileConfirmation);
  EXPECT_FALSE(state.Preferences.Clipboard.FilesEnabled);
  EXPECT_EQ(bounds, (ScreenRect{780, 440, 360, 200}));
  // The window is revealed once its height fits what the view measured; it stays centred.
  loop.Sync([&] { consent->ReportHeight(180); });
  ASSERT_TRUE(loop.Until([&] { return bounds.height == 180; }));
  // The height shrinks around the middle: 440 + (200 - 180) / 2 = 450.
  EXPECT_EQ(bounds.y, 450);
  loop.Sync([&] { consent->ReportHeight(180); });
  loop.Sync([] {});
  loop.Sync([&] { consent->ReportHeight(180); });  // already revealed at that height
  loop.Sync([] {});
  // The window is made transparent and sized before it turns opaque, is shown and takes the focus.
  // The later reports of 180 add no calls, so the reveal happens once.
  EXPECT_EQ(calls, (std::vector<std::string>{"create ClipboardFilesEnabled", "opacity 0", "bounds 450 180",
                                             "opacity 1", "show", "focus"}));

  saveFails = true;
  loop.Sync([&] { consent->ConfirmClipboardFiles(); });
  // Without saved preferences there is no consent: the window stays open with an error, and the
  // user can confirm again.
  EXPECT_EQ(state.Clipboard.Error, "ClipboardPreferencesSaveFailed");
  EXPECT_TRUE(consent->ConsentOpen());
  saveFails = false;
  calls.clear();
  loop.Sync([&] { consent->ConfirmClipboardFiles(); });
  EXPECT_TRUE(state.Preferences.Clipboard.FilesEnabled);
  EXPECT_FALSE(state.Clipboard.FileConfirmation);
  EXPECT_EQ(state.Clipboard.Error, "");
  // The window closes before the change is applied, and the configure call receives the earlier
  // preferences, in which files were still off.
  EXPECT_EQ(calls, (std::vector<std::string>{"close", "configure files was off"}));

  // Off needs no consent.
  calls.clear();
  loop.Sync([&] { consent->SetClipboardFilesEnabled(false); });
  EXPECT_FALSE(state.Preferences.Clipboard.FilesEnabled);
  // No close is noted, since switching off opened no window.
  EXPECT_EQ(calls, (std::vector<std::string>{"configure files was on"}));
}

}  // namespace
}  // namespace tovami::bootstrap
