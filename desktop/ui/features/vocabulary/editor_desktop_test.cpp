// The reading editor in a real toolkit window: a pinyin reading typed with XTest reaches the
// field through the window's input handling, and Enter saves it for the entry.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/app_on_desktop.h"
#include "desktop/ui/features/testing/desktop.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/features/vocabulary/editor.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/desktop_test.h"
#include "platform/ui/gtk_host.h"

namespace tovami::ui::vocabulary {
namespace {

using namespace std::chrono_literals;
namespace tk = platform::ui;
namespace app = platform::app;

// The shell's side of a reading: the entry takes the reading it is given.
class ReadingShell : public runtime::testing::RecordingActions {
 public:
  explicit ReadingShell(runtime::State& s) : RecordingActions(&s), state_(s) {}
  std::vector<std::string> saved;
  // Notes the call as "id/term/reading" and writes the reading into the entry, which is what lets
  // the chip show it later. The empty error means success, so the editor closes its draft.
  support::Err SetKeyboardPinyin(const std::string& id, const std::string& term, const std::string& reading) override {
    saved.push_back(id + "/" + term + "/" + reading);
    for (runtime::Replacement& r : state_.Vocabulary) {
      if (r.ID == id) r.KeyboardPinyin = reading;
    }
    return {};
  }

 private:
  runtime::State& state_;
};

using features::testing::Eventually;

class ReadingOnDesktop : public features::testing::AppOnDesktop {};

TEST_P(ReadingOnDesktop, TypedReadingIsSaved) {
  app::Application& a = App();

  // The window's draw function refers to the state, shell and draft and runs again long after
  // OpenWindow returns, so they live in the test body, outside `steps`.
  runtime::State s;
  runtime::Replacement entry;
  entry.ID = "e1";
  entry.To = "Tovami";
  s.Vocabulary = {entry};
  ReadingShell shell(s);
  Draft draft;
  std::uint64_t xid = 0;

  const auto run = [&](std::vector<std::string> args) { return vd_->Run(args) == 0; };

  // A void lambda, as the ASSERT macros need: a failed one leaves `steps` at once. Everything the
  // draw function uses is touched on the main thread through RunOnMain or OnMain.
  const auto steps = [&] {
    a.RunOnMain([&] {
      OpenWindow("Vocabulary", 640, 360, [&](tk::Frame& f) {
        const theme::Tokens t = theme::Apply(f);
        f.Root().Padding(8).Children([&] { Editor(f, s, shell, draft, true, t); });
      });
      xid = window_->Xid();
    });
    // The chip is keyed by the record's id, so finding "e1" means the entry has been drawn and can
    // be activated.
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return host_->Frames() > 0 && host_->Surface().FindKey("e1"); }); }));
    // The typed keys go to the window with the X focus, so it must be there before any typing.
    ASSERT_TRUE(run({"xdotool", "windowfocus", "--sync", std::to_string(xid)}));
    // The chip opens the editor, whose field takes the focus.
    a.RunOnMain([&] {
      host_->Surface().Activate(host_->Surface().FindKey("e1")->id);
      host_->Redraw();
    });
    ASSERT_TRUE(Eventually([&] {
      return OnMain([&] {
        // The field exists only from the frame after the activation and may need another to take
        // the focus, so each poll asks for a redraw.
        host_->Redraw();
        const tk::ElementInfo* input = host_->Surface().FindKey("reading");
        return input != nullptr && input->focused;
      });
    }));
    ASSERT_TRUE(run({"xdotool", "type", "--delay", "15", "tuo wa mi"}));
    // Waits for the whole text before Enter is sent, so that a partly typed reading is not saved.
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return draft.Reading.Value == "tuo wa mi"; }); }));
    ASSERT_TRUE(run({"xdotool", "key", "Return"}));
    // An empty id means that the save succeeded and the editor closed; an error would have kept it
    // open.
    EXPECT_TRUE(Eventually([&] { return OnMain([&] { return draft.Reading.ID.empty(); }); }));
    EXPECT_TRUE(OnMain([&] { return shell.saved == std::vector<std::string>{"e1/Tovami/tuo wa mi"}; }));
    // The chip shows the saved reading.
    EXPECT_TRUE(Eventually([&] {
      return OnMain([&] {
        host_->Redraw();
        for (const tk::ElementInfo& e : host_->Surface().Elements()) {
          if (e.text == "tuo wa mi") return true;
        }
        return false;
      });
    }));
  };
  Drive(steps);
}

// Runs the test twice, with the parameter false and true.
INSTANTIATE_TEST_SUITE_P(WindowManager, ReadingOnDesktop, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::ui::vocabulary
