// The onboarding's practice step end to end: the whole shell on a desktop of its own, its
// onboarding walked to the dictation-key step as a user would, the practice field clicked, and
// a scripted dictation (espeak-ng speech heard by the real speech worker with the tiny model)
// committed into it, with the user's clipboard left with its owner.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/shell_test_fixture.h"
#include "desktop/bootstrap/tiny_model_host.h"
#include "desktop/internal/controlsock/client.h"
#include "desktop/ui/features/testing/desktop.h"
#include "desktop/ui/shared/copy/keys.h"
#include "platform/desktop/consents.h"
#include "platform/desktop/testing/desktop_test.h"
#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "platform/testing/pulse_server.h"

// After the toolkit's headers: X11's macros clash with its names.
#include <X11/Xlib.h>

namespace tovami::bootstrap {
namespace {

namespace keys = ui::copy::keys;
using nlohmann::json;
using ui::features::testing::Eventually;

// The window's element by key: its text and where it is on the screen (found false when missing).
struct Shown {
  bool found = false, enabled = false, focused = false;
  std::string text;
  int x = 0, y = 0, w = 0, h = 0;
};
Shown ElementOf(Shell& s, const std::string& window, const std::string& key) {
  auto windows = s.Windows();
  if (!windows.count(window) || !windows[window]->Visible() || !windows[window]->Content()) return {};
  const auto* e = windows[window]->Content()->FindKey(key);
  if (!e) return {};
  const auto b = windows[window]->Bounds();
  return {true, e->enabled, e->focused, e->text, b.X + int(e->bounds.x), b.Y + int(e->bounds.y), int(e->bounds.w),
          int(e->bounds.h)};
}

// The step the onboarding shows: the key of the content area's own child.
std::string StepOf(Shell& s) {
  auto windows = s.Windows();
  if (!windows.count("onboarding") || !windows["onboarding"]->Content()) return "";
  const auto& all = windows["onboarding"]->Content()->Elements();
  std::uint64_t content = 0;
  for (const auto& e : all)
    if (e.key == "content") content = e.id;
  for (const auto& e : all)
    if (content != 0 && e.parent == content) return e.key;
  return "";
}

// On the UI thread: the onboarding's element of this key pressed, as its click would.
void Press(Shell& s, const std::string& key) {
  auto w = s.Windows()["onboarding"];
  if (!w || !w->Content()) return;
  if (const auto* e = w->Content()->FindKey(key)) {
    w->Content()->Activate(e->id);
    w->Redraw();
  }
}

// The owner of CLIPBOARD and the text it gives (xclip as another program would read it).
struct Clipboard {
  unsigned long owner = 0;
  std::string text;
};
Clipboard ReadClipboard() {
  Clipboard out;
  if (Display* d = XOpenDisplay(nullptr)) {
    out.owner = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
    XCloseDisplay(d);
  }
  if (FILE* p = popen("timeout 10 xclip -o -selection clipboard 2>/dev/null", "r")) {
    char buf[256];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.text.append(buf, n);
    pclose(p);
  }
  return out;
}

json Call(controlsock::Client& client, const std::string& op, json extra = json::object()) {
  auto reply = client.Call(op, std::move(extra), std::chrono::seconds(120));
  EXPECT_TRUE(reply) << op;
  return reply ? *reply : json();
}
json Observed(controlsock::Client& client) { return Call(client, "state")["observations"]; }

class OnboardingPractice : public testing::ShellOnDesktop {
 protected:
  ui::features::testing::Probe Atspi() { return {*vd_, dir_.Path(), TOVAMI_ATSPI_PROBE}; }
};

TEST_P(OnboardingPractice, ADictationLandsInThePracticeFieldAndTheClipboardStaysTheUsers) {
  // A sound server with a default source, and the accessibility bus on: the two consents the
  // permissions step waits for, as a user's desktop gives them.
  platform::testing::PulseServer pulse;
  ASSERT_TRUE(pulse.Ready()) << pulse.Log();
  const std::string server = pulse.ServerVariable();
  ::setenv("PULSE_SERVER", server.substr(server.find('=') + 1).c_str(), 1);
  ASSERT_EQ(platform::desktop::EnableAccessibility(), nullptr);

  platform::testing::LoopbackServer host;
  const std::string catalog = testing::ServeTinyModel(host, dir_.Path(), DataDir(), SPEECH_PROGRAM);
  ASSERT_FALSE(catalog.empty());
  const std::string raw = dir_.Path() + "/espeak.wav", wave = dir_.Path() + "/hello.wav";
  ASSERT_EQ(std::system(("espeak-ng -w " + raw + " 'hello world' && sox " + raw + " -r 16000 -c 1 -b 16 " + wave).c_str()), 0);

  // Another program owns the clipboard with the user's own copy.
  auto other = vd_->Window({"entry:mine"});
  ASSERT_TRUE(other);
  const std::string copied = "the user's own copy";
  ASSERT_EQ(other->Ask("set mine \"" + copied + "\""), "ok");
  ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(other->Window())}), 0);
  ASSERT_TRUE(other->Focus("mine"));
  ASSERT_EQ(other->Ask("select mine 0 " + std::to_string(copied.size())), "ok");
  ASSERT_EQ(vd_->Run({"xdotool", "key", "ctrl+c"}), 0);
  Clipboard before;
  ASSERT_TRUE(Eventually([&] {
    before = ReadClipboard();
    return before.owner != 0 && before.text == copied;
  })) << before.text;

  Options o;
  o.E2EControl = dir_.Path() + "/control/control.sock";
  Sources sources;
  sources.Catalog = catalog;
  json last;
  Shown field;
  Drive([&](Shell& s) {
    ASSERT_TRUE(Eventually([&] { return On<std::string>(s, [&] { return StepOf(s); }) == "0"; }));
    // Forward through the steps as the footer's button allows: the model downloads, the
    // consents are read, until the dictation-key step shows.
    for (int step = 0; step < 4; ++step) {
      SCOPED_TRACE(step);
      // The speech model's step waits for its download, which the user starts.
      ASSERT_TRUE(Eventually([&] {
        return On<bool>(s, [&] {
          if (ElementOf(s, "onboarding", "next").enabled) return true;
          Press(s, "download-model");
          return false;
        });
      }, std::chrono::seconds(240))) << On<std::string>(s, [&] { return s.State().Model.State; });
      s.Framework().RunOnMain([&] { Press(s, "next"); });
      ASSERT_TRUE(Eventually([&] {
        return On<std::string>(s, [&] { return StepOf(s); }) == std::to_string(step + 1);
      })) << On<std::string>(s, [&] { return StepOf(s); });
    }
    // The practice field, shown once the model is ready, clicked as the user would.
    ASSERT_TRUE(Eventually([&] {
      field = On<Shown>(s, [&] { return ElementOf(s, "onboarding", "practice"); });
      return field.found && field.w > 0;
    }, std::chrono::seconds(240)));
    const auto xid = On<std::uint64_t>(s, [&] { return s.Windows()["onboarding"]->Xid(); });
    ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(xid)}), 0);
    // Where the field is once the step's entry has settled: the same place twice running.
    ASSERT_TRUE(Eventually([&] {
      const Shown now = On<Shown>(s, [&] { return ElementOf(s, "onboarding", "practice"); });
      const bool settled = now.found && now.x == field.x && now.y == field.y && now.w == field.w;
      field = now;
      return settled;
    }));
    ASSERT_TRUE(Eventually([&] {
      vd_->Run({"xdotool", "mousemove", std::to_string(field.x + field.w / 2), std::to_string(field.y + field.h / 2),
                "click", "1"});
      field = On<Shown>(s, [&] { return ElementOf(s, "onboarding", "practice"); });
      return field.focused;
    })) << field.x << "," << field.y << " " << field.w << "x" << field.h;

    auto client = controlsock::Client::Dial(o.E2EControl);
    ASSERT_TRUE(client) << support::MessageOf(client.error());
    ASSERT_TRUE(Eventually([&] { return Observed(*client)["model"]["state"] == "ready"; }, std::chrono::seconds(240)));
    Call(*client, "start");
    ASSERT_TRUE(Eventually([&] { return Observed(*client)["session"]["state"] == "capturing"; }, std::chrono::seconds(60)))
        << Observed(*client);
    EXPECT_FALSE(Call(*client, "play", {{"path", wave}}).contains("error"));
    Call(*client, "wait-audio");
    Call(*client, "stop");
    EXPECT_TRUE(Eventually([&] { return Observed(*client)["commitCount"] == 1; }, std::chrono::seconds(120)))
        << Observed(*client);
    EXPECT_TRUE(Eventually([&] { return !Observed(*client)["commit"]["status"].get<std::string>().empty(); },
                           std::chrono::seconds(60)));
    last = Observed(*client);

    // The field shows the words, in the window and to assistive technology.
    EXPECT_TRUE(Eventually([&] {
      field = On<Shown>(s, [&] { return ElementOf(s, "onboarding", "practice"); });
      return field.text == "hello world";
    })) << field.text;
    std::vector<ui::features::testing::Accessible> tree;
    const std::string label = ShellText("en", keys::OnbTryPlaceholder);
    EXPECT_TRUE(Eventually([&] {
      tree = Atspi().Dump();
      for (const auto& a : tree)
        if (a.name == label && a.text.find("hello world") != std::string::npos) return true;
      return false;
    }));
  }, o, sources);

  EXPECT_EQ(last["commit"]["status"], "applied") << last;
  EXPECT_EQ(last["commit"]["textSHA256"], testing::Sha("hello world")) << last;
  // The clipboard is the user's still: the same owner, the same copy.
  const Clipboard after = ReadClipboard();
  EXPECT_EQ(after.owner, before.owner);
  EXPECT_EQ(after.text, copied);
  ::unsetenv("TOVAMI_ASR_WORKER");
}

INSTANTIATE_TEST_SUITE_P(WindowManager, OnboardingPractice, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::bootstrap
