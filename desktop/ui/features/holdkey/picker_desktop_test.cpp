// A picker in a real toolkit window, recording through the desktop's key hook: keys sent with
// XTest reach the recording, a saved key closes the picker, Escape cancels, and a result from
// before the picker opened is never saved.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/infrastructure/windows/hold_hook.h"
#include "desktop/ui/features/holdkey/picker.h"
#include "desktop/ui/features/testing/app_on_desktop.h"
#include "desktop/ui/features/testing/desktop.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/desktop_test.h"
#include "platform/ui/gtk_host.h"

namespace tovami::ui::holdkey {
namespace {

using namespace std::chrono_literals;
namespace tk = platform::ui;
namespace app = platform::app;

// The shell's part of a recording on the UI thread: the hook in recording mode while a picker
// records, its results posted into `Hold`, the dictation key saved.
class HookShell : public runtime::testing::RecordingActions {
 public:
  HookShell(app::Application& a, runtime::State& s) : RecordingActions(&s), app_(a), state_(s) {}
  // Empty until the window exists, so posted results check it before calling.
  std::function<void()> redraw;
  std::vector<std::string> saved;  // keys given to `SetHoldKey`
  std::string hook_error;

  void RecordShortcut(const std::string& owner) override {
    runtime::Hold& h = state_.Hold;
    // The same owner again changes nothing; starting afresh takes an empty owner first, as `Field`
    // sends after a conflict.
    if (owner == h.Recording) return;
    h.Recording = owner;
    // `RecordedSeq` stays as it is: pickers tell a new result by its change.
    h.RecordedKey.clear();
    h.RecordInvalid = h.RecordCancelled = false;
    if (owner.empty()) {
      windows::StopHold();
      return;
    }
    support::Err err =
        windows::StartHoldKeys({"record_shortcut"}, [this](const tovami::holdkey::HoldKey& key, tovami::holdkey::Event e) {
          // The hook's callback changes nothing itself; it posts the work so that `Hold` is
          // written where the frames read it. `key` is captured by value, because the reference
          // need not outlast the callback.
          app_.Post([this, key, e] {
            runtime::Hold& hold = state_.Hold;
            // A result posted just before the recording ended can still arrive afterwards; it is
            // dropped.
            if (hold.Recording.empty()) return;
            hold.RecordedKey = e == tovami::holdkey::Event::Recorded ? key : "";
            hold.RecordInvalid = e == tovami::holdkey::Event::RecordInvalid;
            hold.RecordCancelled = e == tovami::holdkey::Event::RecordCancelled;
            // Counted up after the result fields are filled in and before the redraw that makes
            // the picker compare it.
            ++hold.RecordedSeq;
            if (redraw) redraw();
          });
        });
    // Kept for later instead of asserted here; the steps compare it with an empty text at their
    // end.
    if (err) hook_error = support::MessageOf(err);
  }
  void SetHoldKey(const application::HoldKey& key) override {
    saved.push_back(key);
    state_.Preferences.HoldKey = key;
  }

 private:
  app::Application& app_;
  runtime::State& state_;
};

using features::testing::Eventually;

class PickerOnDesktop : public features::testing::AppOnDesktop {
 protected:
  // Also covers a test that an ASSERT ended while the hook was still recording.
  void TearDown() override { windows::StopHold(); }
};

TEST_P(PickerOnDesktop, RecordsThroughTheKeyHook) {
  app::Application& a = App();

  runtime::State s;
  s.Hold.Active = true;
  s.Preferences.HoldKey = "right_alt";
  s.Preferences.TranslateKey = "right_ctrl";
  HookShell shell(a, s);
  PickerState picker;

  const auto open = [&] {
    a.RunOnMain([&] {
      const tk::ElementInfo* edit = host_->Surface().FindKey("edit");
      // A failed ASSERT leaves just this inner function; `open` then goes on to wait for a picker
      // that was not activated.
      ASSERT_NE(edit, nullptr);
      host_->Surface().Activate(edit->id);
      host_->Redraw();
    });
    // `listening` alone is too early: `Field` handles no result until `focus` has cleared, so the
    // keys wait for both.
    return Eventually([&] { return OnMain([&] { return picker.listening && !picker.focus; }); });
  };
  const auto key = [&](const std::string& k) { return vd_->Run({"xdotool", "key", "--clearmodifiers", k}) == 0; };

  const auto steps = [&] {
    a.RunOnMain([&] {
      OpenWindow("Shortcuts", 560, 200, [&](tk::Frame& f) {
        const theme::Tokens t = theme::Apply(f);
        f.Root().Padding(8).Children([&] { PickerFor(f, s, shell, picker, nullptr, kDictation, true, "", "", t); });
      });
      shell.redraw = [&] { host_->Redraw(); };
    });
    // `Field` makes the owner text, so a non-empty one shows that the picker itself has been
    // drawn.
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return host_->Frames() > 0 && !picker.owner.empty(); }); }));

    // A result that an earlier recording left behind.
    a.RunOnMain([&] {
      s.Hold.RecordedKey = "ctrl+shift+j";
      // Raises the number while no picker listens, so `Open` takes it as already handled and
      // `ctrl+shift+j` must not be saved.
      ++s.Hold.RecordedSeq;
    });
    ASSERT_TRUE(open());
    EXPECT_TRUE(OnMain([&] { return s.Hold.Recording == picker.owner; }));
    ASSERT_TRUE(key("ctrl+shift+k"));
    EXPECT_TRUE(Eventually([&] { return OnMain([&] { return !picker.listening; }); }));
    // A single saved key means that the earlier result was skipped; the empty `Recording` shows
    // that closing also ended the recording.
    EXPECT_TRUE(OnMain([&] {
      return shell.saved == std::vector<std::string>{"ctrl+shift+k"} && s.Preferences.HoldKey == "ctrl+shift+k" &&
             s.Hold.Recording.empty();
    }));

    // Escape cancels: nothing saved, the recording ends.
    ASSERT_TRUE(open());
    ASSERT_TRUE(key("Escape"));
    EXPECT_TRUE(Eventually([&] { return OnMain([&] { return !picker.listening; }); }));
    // The count of 1 is still the key from the first recording.
    EXPECT_TRUE(OnMain([&] { return shell.saved.size() == 1 && s.Hold.Recording.empty(); }));
    EXPECT_EQ(shell.hook_error, "");
  };
  Drive(steps, [&] { windows::StopHold(); });
}

INSTANTIATE_TEST_SUITE_P(WindowManager, PickerOnDesktop, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::ui::holdkey
