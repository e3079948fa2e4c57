// Dictation through the whole App: a scripted dictation driven over the control socket, heard
// by the real speech worker with the tiny model (downloaded from a loopback host), pasted by the
// desktop targets into a GTK entry on a private desktop; and coordinator events into State.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/application/testing/dictation_ports.h"
#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/fake_framework.h"
#include "desktop/bootstrap/tiny_model_host.h"
#include "desktop/internal/controlsock/client.h"
#include "desktop/ui/features/testing/desktop.h"
#include "models/catalog.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/wait.h"

// After the toolkit's headers: X11's macros clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace tovami::bootstrap {
namespace {

namespace fs = std::filesystem;
using application::testing::Eventually;
using application::testing::HeldRecognizers;
using nlohmann::json;
using platform::desktop::testing::VirtualDesktop;
using testing::FakeFramework;
using testing::TestLoop;

constexpr const char* kBundle = testing::kTinyBundle;
using testing::Sha;

// A request over the control socket and its reply (null, and a failure, when none came).
json Call(controlsock::Client& client, const std::string& op, json extra = json::object()) {
  auto reply = client.Call(op, std::move(extra), std::chrono::seconds(120));
  EXPECT_TRUE(reply) << op;
  return reply ? *reply : json();
}

json Observed(controlsock::Client& client) { return Call(client, "state")["observations"]; }

// Plays `wave` into one dictation and waits until it is committed.
void DictateOnce(controlsock::Client& client, const std::string& wave) {
  Call(client, "start");
  EXPECT_TRUE(Eventually([&] { return Observed(client)["session"]["state"] == "capturing"; }, 60)) << Observed(client);
  EXPECT_FALSE(Call(client, "play", {{"path", wave}}).contains("error"));
  Call(client, "wait-audio");
  Call(client, "stop");
  EXPECT_TRUE(Eventually([&] { return Observed(client)["commitCount"] == 1; }, 120)) << Observed(client);
}

struct Dictation : ::testing::Test {
  std::unique_ptr<VirtualDesktop> vd;  // first made, last gone
  platform::testing::TempDir dir;
  std::string data = platform::JoinPath(dir.Path(), "data");
  std::string socket = platform::JoinPath(dir.Path(), "control/control.sock");  // the harness listens here
  TestLoop loop;
  std::unique_ptr<App> app;

  Dictation() {
    setenv("XDG_DATA_HOME", platform::JoinPath(dir.Path(), "xdg").c_str(), 1);
    setenv("XDG_CONFIG_HOME", platform::JoinPath(dir.Path(), "config").c_str(), 1);
  }
  ~Dictation() override {
    loop.End();
    app.reset();
    unsetenv("TOVAMI_ASR_WORKER");
  }

  Sources Fakes() {
    Sources s;
    s.Fonts = [] { return support::Err(); };
    s.Production = false;
    s.Framework = [this](platform::app::AppOptions) -> support::Result<std::unique_ptr<platform::app::Application>> {
      return std::unique_ptr<platform::app::Application>(std::make_unique<FakeFramework>(loop));
    };
    return s;
  }
  // A GTK entry on the desktop with the keyboard focus, the dictation's target; none when it
  // could not be made or focused.
  std::unique_ptr<platform::desktop::testing::GtkTarget> FocusedEntry() {
    auto win = vd->Window({"entry:plain"});
    if (!win || vd->Run({"xdotool", "windowfocus", "--sync", std::to_string(win->Window())}) != 0 ||
        !win->Focus("plain"))
      return nullptr;
    return win;
  }
  // The tiny model on a loopback host, in place of the catalogue's download of the bundle, and
  // preferences that choose it (with `prefs` beside).
  std::string ServeTinyModel(platform::testing::LoopbackServer& host, json prefs = json::object()) {
    return testing::ServeTinyModel(host, dir.Path(), data, SPEECH_PROGRAM, std::move(prefs));
  }
  // Runs the UI loop until `done` holds.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    return testsupport::PumpUntil(done, [&] { loop.Pump(std::chrono::milliseconds(10)); }, limit);
  }
  // The App driven over the control socket, its start-up run to the presentation.
  ::testing::AssertionResult Launch(Options o, Sources s) {
    o.DataDir = data;
    o.SkipOnboarding = true;
    o.E2EControl = socket;
    auto made = App::New(o, std::move(s));
    if (!made) return ::testing::AssertionFailure() << support::MessageOf(made.error());
    app = std::move(*made);
    app->Start();
    app->Ready();
    if (app->Steps().back() != "presentation") return ::testing::AssertionFailure() << app->Steps().back();
    return ::testing::AssertionSuccess();
  }
  // Runs `script` over the control socket on a thread of its own while the UI loop runs.
  bool Drive(const std::function<void(controlsock::Client&)>& script, std::chrono::seconds limit) {
    std::atomic<bool> driven{false};
    std::thread driver([&] {
      auto client = controlsock::Client::Dial(socket);
      EXPECT_TRUE(client) << support::MessageOf(client.error());
      if (client) script(*client);
      driven = true;
    });
    const bool finished = PumpUntil([&] { return driven.load(); }, limit);
    if (!finished) loop.End();
    driver.join();
    return finished;
  }
};

TEST_F(Dictation, AScriptedDictationIsPastedIntoTheFocusedEntry) {
  vd = VirtualDesktop::Start();
  ASSERT_TRUE(vd);
  auto win = FocusedEntry();
  ASSERT_TRUE(win);

  platform::testing::LoopbackServer host;
  const std::string catalogText = ServeTinyModel(host);
  ASSERT_FALSE(catalogText.empty());
  const fs::path root(dir.Path());

  // espeak-ng "hello world" as a 16 kHz mono WAVE file.
  const std::string wave = (root / "hello.wav").string();
  const std::string raw = (root / "espeak.wav").string();
  ASSERT_EQ(std::system(("espeak-ng -w " + raw + " 'hello world' && sox " + raw + " -r 16000 -c 1 -b 16 " + wave).c_str()), 0);

  Sources s = Fakes();
  s.Catalog = catalogText;
  ASSERT_TRUE(Launch({}, s));

  json last;
  ASSERT_TRUE(Drive([&](controlsock::Client& client) {
    EXPECT_TRUE(Eventually([&] { return Observed(client)["model"]["state"] == "ready"; }, 240)) << Observed(client);
    EXPECT_EQ(Call(client, "play", {{"path", wave}})["error"], "DEVICE_UNAVAILABLE");
    DictateOnce(client, wave);
    EXPECT_TRUE(Eventually([&] { return !Observed(client)["commit"]["status"].get<std::string>().empty(); }, 60));
    last = Observed(client);
  }, std::chrono::seconds(600)));

  EXPECT_EQ(last["commitCount"], 1) << last;
  EXPECT_EQ(last["commit"]["textSHA256"], Sha("hello world")) << last;
  EXPECT_EQ(last["input"]["mode"], "shortcut") << last;
  // The entry holds the text, as the accessibility tree reads it; a paste is the entry's own
  // request for the clipboard, which may end after the commit's result.
  EXPECT_TRUE(Eventually([&] { return win->Text("plain") == "\"hello world\""; }, 60)) << win->Text("plain");
  ASSERT_EQ(win->Ask("select plain 0 11"), "ok");
  auto desktop = platform::desktop::OpenDesktop();
  ASSERT_TRUE(desktop);
  std::string selected;
  EXPECT_TRUE(Eventually([&] {
    auto focus = (*desktop)->FocusedElement(std::uint32_t(win->Pid()));
    if (!focus) return false;
    auto text = (*desktop)->SelectedText(focus->ref);
    selected = text ? *text : "";
    return selected == "hello world";
  }, 60)) << selected;

  // The events reached State on the UI thread: the view of the dictation, Escape released.
  PumpUntil([&] { return app->State().Dictation.State == domain::SessionState::kCompleted; }, std::chrono::seconds(60));
  EXPECT_EQ(app->State().Dictation.State, domain::SessionState::kCompleted);
  EXPECT_EQ(app->State().Dictation.Final, "hello world");
  EXPECT_TRUE(app->State().Dictation.Pasted);
  EXPECT_FALSE(app->EscapeActive());
  EXPECT_EQ(app->State().Model.State, "ready");
  EXPECT_EQ(app->State().Model.Active.ID, kBundle);
}

// Every consent granted and targets without a desktop, for the App without a display.
struct NoDesktop : FixedPlatform {
  std::shared_ptr<windows::Targets> NewTargets(DeliveryGetter, TargetGates) override { return nullptr; }
};

contracts::Event Ev(const std::string& session, contracts::EventKind kind) {
  contracts::Event e;
  e.Envelope.Identity.SessionID = session;
  e.Envelope.Kind = kind;
  return e;
}

TEST_F(Dictation, CoordinatorEventsReachTheDictationView) {
  using K = contracts::EventKind;
  using S = domain::SessionState;
  auto target = std::make_shared<application::testing::RecordingTarget>();
  Options o;
  o.DataDir = data;
  o.SkipOnboarding = true;
  Sources s = Fakes();
  s.System = std::make_shared<NoDesktop>();
  s.Targets = target;
  s.Input = target;
  s.Recognizers = std::make_shared<application::testing::ScriptedRecognizers>(application::testing::RecognizerScript{});
  auto made = App::New(o, s);
  ASSERT_TRUE(made) << support::MessageOf(made.error());
  app = std::move(*made);
  auto& d = app->State().Dictation;

  struct Step {
    const char* name;
    contracts::Event event;
    S state;          // the view's state afterwards
    std::string draft, final_, original;
    std::size_t levels;
  };
  auto with = [](contracts::Event e, auto&& change) {
    change(e);
    return e;
  };
  const Step steps[] = {
      {"an older session's event before any view", with(Ev("s0", K::kDraftReplaced), [](auto& e) { e.Text = "old"; }), S(), "", "", "", 0},
      {"preparing opens the view", with(Ev("s1", K::kSessionState), [](auto& e) { e.State = S::kPreparing; }), S::kPreparing, "", "", "", 0},
      {"capturing", with(Ev("s1", K::kSessionState), [](auto& e) { e.State = S::kCapturing; }), S::kCapturing, "", "", "", 0},
      {"a draft", with(Ev("s1", K::kDraftReplaced), [](auto& e) { e.Text = "hello"; }), S::kCapturing, "hello", "", "", 0},
      {"a refused second dictation", with(Ev("s1", K::kError), [](auto& e) {
         e.Error = domain::ErrorCode::kSessionBusy;
         e.State = S::kFailed;
       }), S::kCapturing, "hello", "", "", 0},
      {"a level", with(Ev("s1", K::kAudioLevel), [](auto& e) { e.Level = 0.5f; }), S::kCapturing, "hello", "", "", 1},
      {"an older session's draft", with(Ev("s0", K::kDraftReplaced), [](auto& e) { e.Text = "old"; }), S::kCapturing, "hello", "", "", 1},
      {"the correction", with(Ev("s1", K::kCorrectionReady), [](auto& e) {
         e.Text = "Hello.";
         e.Source = "hello";
       }), S::kReviewing, "hello", "Hello.", "hello", 1},
      {"a correction equal to its source", with(Ev("s1", K::kCorrectionReady), [](auto& e) {
         e.Text = "Hello.";
         e.Source = "Hello.";
       }), S::kReviewing, "hello", "Hello.", "", 1},
  };
  for (const auto& step : steps) {
    app->Apply(step.event);
    EXPECT_EQ(d.State, step.state) << step.name;
    EXPECT_EQ(d.Draft, step.draft) << step.name;
    EXPECT_EQ(d.Final, step.final_) << step.name;
    EXPECT_EQ(d.Original, step.original) << step.name;
    EXPECT_EQ(d.Levels.size(), step.levels) << step.name;
    if (d.State != S()) {
      EXPECT_EQ(d.SessionID, "s1") << step.name;
    }
  }
  // A new session's preparing clears the view.
  app->Apply(with(Ev("s2", K::kSessionState), [](auto& e) { e.State = S::kPreparing; }));
  EXPECT_EQ(d.SessionID, "s2");
  EXPECT_TRUE(d.Final.empty());

  // The gate: no dictation starts while the model is not ready.
  app->ToggleDictation();
  EXPECT_FALSE(app->Coordinator()->Snapshot().Active);
}

// Polish on with no polish model: the words go in unpolished, and the dictation's view holds a
// note that says so (shown after "Inserted"), as a translation without its model does.
TEST_F(Dictation, APolishWithoutItsModelLeavesANote) {
  fs::create_directories(data);
  std::ofstream(platform::JoinPath(data, "preferences.json"))
      << json{{"polish", true}, {"polishEngine", "local"}, {"sounds", false}}.dump();
  const std::string wave = platform::JoinPath(dir.Path(), "tone.wav");
  ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 '" + wave + "' synth 0.5 sine 440").c_str()), 0);
  auto target = std::make_shared<application::testing::RecordingTarget>();
  application::testing::RecognizerScript script;
  script.partials = {application::testing::TextDraft("hello world")};
  script.final_draft = application::testing::TextDraft("hello world");
  Sources s = Fakes();
  s.System = std::make_shared<NoDesktop>();
  s.Targets = target;
  s.Input = target;
  s.Recognizers = std::make_shared<application::testing::ScriptedRecognizers>(script);
  ASSERT_TRUE(Launch({}, s));
  ASSERT_TRUE(app->State().Preferences.Polish);

  ASSERT_TRUE(Drive([&](controlsock::Client& client) {
    DictateOnce(client, wave);
  }, std::chrono::seconds(300)));
  ASSERT_TRUE(PumpUntil([&] { return app->State().Dictation.State == domain::SessionState::kCompleted; },
                        std::chrono::seconds(60)));
  EXPECT_TRUE(app->State().Dictation.Failure.empty()) << app->State().Dictation.Failure.Text();
  EXPECT_EQ(app->State().Dictation.PolishNote, "polish model missing");
  ASSERT_EQ(target->Commits().size(), 1u);
}

// On a real display with the history on: a dictation that was only copied (no field took it)
// becomes a history entry through the App's own hooks; one that was pasted does not.
TEST_F(Dictation, ACopiedDictationReachesTheClipboardHistory) {
  vd = VirtualDesktop::Start(false);
  ASSERT_TRUE(vd);
  auto target = std::make_shared<application::testing::RecordingTarget>();
  Options o;
  o.DataDir = data;
  o.SkipOnboarding = true;
  Sources s = Fakes();
  s.System = std::make_shared<NoDesktop>();
  s.Targets = target;
  s.Input = target;
  s.Recognizers = std::make_shared<application::testing::ScriptedRecognizers>(application::testing::RecognizerScript{});
  auto made = App::New(o, s);
  ASSERT_TRUE(made) << support::MessageOf(made.error());
  app = std::move(*made);
  app->Start();
  app->Ready();
  app->Store().Actions().UpdatePreferences([](auto& p) { p.Clipboard.Enabled = true; });
  ASSERT_TRUE(PumpUntil([&] { return !app->State().Clipboard.Busy; }, std::chrono::seconds(30)));

  auto result = [](const std::string& session, contracts::CommitOutcome outcome, const std::string& text) {
    contracts::Event e = Ev(session, contracts::EventKind::kCommitResult);
    e.State = domain::SessionState::kCompleted;
    e.Outcome = outcome;
    e.NoInput = true;
    e.Text = text;
    return e;
  };
  auto preparing = [](const std::string& session) {
    contracts::Event e = Ev(session, contracts::EventKind::kSessionState);
    e.State = domain::SessionState::kPreparing;
    return e;
  };
  app->Apply(preparing("s1"));
  app->Apply(result("s1", contracts::CommitOutcome::kApplied, "pasted into a field"));
  app->Apply(preparing("s2"));
  app->Apply(result("s2", contracts::CommitOutcome::kCopied, "only copied dictation"));
  const auto& items = app->State().Clipboard.Items;
  ASSERT_TRUE(PumpUntil([&] { return !items.empty(); }, std::chrono::seconds(30))) << app->State().Clipboard.Error;
  ASSERT_TRUE(PumpUntil([&] { return !app->State().Clipboard.Busy; }, std::chrono::seconds(30)));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.front().Payload.Text, "only copied dictation");
}

// The capsule in the overlay window during a scripted dictation, on a desktop with and without a
// window manager: the voice mark named for assistive technology, the window cut to the pill's
// rounded shape with the root showing around it, and no input taken anywhere.
class DictationOnScreen : public Dictation, public ::testing::WithParamInterface<bool> {};

// A root of one known colour, so that what shows through around the pill can be told apart.
constexpr unsigned long kRoot = 0x2E8B57;

struct Rgb {
  int r = -1, g = -1, b = -1;
};

// Pixels of the screen as the X server shows them, at points of the screen.
std::vector<Rgb> ScreenPixels(Display* d, const std::vector<std::pair<int, int>>& points) {
  std::vector<Rgb> out;
  for (const auto& [x, y] : points) {
    Rgb px;
    if (XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap)) {
      const unsigned long p = XGetPixel(img, 0, 0);
      px = {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
      XDestroyImage(img);
    }
    out.push_back(px);
  }
  return out;
}

bool IsRoot(Rgb p) { return p.r == 0x2E && p.g == 0x8B && p.b == 0x57; }
// The pill's surface: its near-black fill, nearly opaque over whatever lies below in the window.
bool IsPill(Rgb p) { return p.r >= 0 && p.r <= 0x30 && p.g <= 0x30 && p.b <= 0x30; }

TEST_P(DictationOnScreen, TheOverlayShowsTheListeningPillShapedOverTheRoot) {
  vd = VirtualDesktop::Start(GetParam());
  ASSERT_TRUE(vd);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XSetWindowBackground(d, DefaultRootWindow(d), kRoot);
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);
  // A focused entry for the dictation's target, small and far from the overlay.
  auto win = FocusedEntry();
  ASSERT_TRUE(win);

  platform::testing::LoopbackServer host;
  const std::string catalogText = ServeTinyModel(host, {{"uiLanguage", "en"}});
  ASSERT_FALSE(catalogText.empty());
  Options o;
  o.DataDir = data;
  o.SkipOnboarding = true;
  o.E2EControl = socket;
  Sources s;
  s.Production = false;
  s.Catalog = catalogText;
  auto made = App::New(o, s);  // the real framework, on this thread
  ASSERT_TRUE(made) << support::MessageOf(made.error());
  app = std::move(*made);
  App& a = *app;
  const auto on_main = [&](auto fn) {
    decltype(fn()) out{};
    a.Framework().RunOnMain([&] { out = fn(); });
    return out;
  };
  const std::string listening = ShellText("en", "PillListening");

  std::thread driver([&] {
    // The harness listens once the App is ready on its loop.
    ASSERT_TRUE(Eventually([&] { return fs::exists(socket) && bool(controlsock::Client::Dial(socket)); }, 60));
    auto client = controlsock::Client::Dial(socket);
    ASSERT_TRUE(client) << support::MessageOf(client.error());
    ASSERT_TRUE(Eventually([&] { return Observed(*client)["model"]["state"] == "ready"; }, 240)) << Observed(*client);
    Call(*client, "start");
    ASSERT_TRUE(Eventually([&] { return Observed(*client)["session"]["state"] == "capturing"; }, 60)) << Observed(*client);

    // The mark as assistive technology reads it, from another process.
    ui::features::testing::Probe probe{*vd, dir.Path(), TOVAMI_ATSPI_PROBE};
    std::vector<ui::features::testing::Accessible> tree;
    EXPECT_TRUE(ui::features::testing::Eventually([&] {
      tree = probe.Dump();
      return ui::features::testing::Named(tree, listening);
    })) << ::testing::PrintToString(tree.size());

    // Where the window and its pill are: the pill's bounds in the window, the window on the screen.
    struct Seen {
      std::uint64_t xid = 0;
      platform::ui::Rect pill;
    };
    const auto seen = on_main([&] {
      Seen out;
      auto windows = a.Windows();
      if (!windows.count("overlay") || !windows["overlay"]->Content()) return out;
      out.xid = windows["overlay"]->Xid();
      for (const auto& e : windows["overlay"]->Content()->Elements())
        if (e.key == "pill") out.pill = e.bounds;
      return out;
    });
    ASSERT_NE(seen.xid, 0u);
    ASSERT_GT(seen.pill.w, 0);
    int wx = 0, wy = 0;
    ::Window child = 0;
    ASSERT_TRUE(ui::features::testing::Eventually([&] {
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(d, ::Window(seen.xid), &attrs) || attrs.map_state != IsViewable) return false;
      return XTranslateCoordinates(d, ::Window(seen.xid), DefaultRootWindow(d), 0, 0, &wx, &wy, &child) != 0;
    }));
    // The pill moves and grows while it enters: its bounds are read again with every look at the
    // screen, so the points and the pixels belong to the same frame. Inside: the top and bottom
    // middle, clear of the mark and the text. Outside: the pill's corners beyond its rounding,
    // above the pill, and the window's far corner.
    std::vector<Rgb> in, out;
    EXPECT_TRUE(ui::features::testing::Eventually([&] {
      const auto now = on_main([&] {
        platform::ui::Rect pill;
        auto windows = a.Windows();
        if (windows.count("overlay") && windows["overlay"]->Content())
          for (const auto& e : windows["overlay"]->Content()->Elements())
            if (e.key == "pill") pill = e.bounds;
        return pill;
      });
      if (!XTranslateCoordinates(d, ::Window(seen.xid), DefaultRootWindow(d), 0, 0, &wx, &wy, &child)) return false;
      const int px = wx + int(now.x), py = wy + int(now.y), pw = int(now.w), ph = int(now.h);
      if (pw <= 0 || ph <= 0) return false;
      in = ScreenPixels(d, {{px + pw / 2, py + 4}, {px + pw / 2, py + ph - 5}});
      out = ScreenPixels(d, {{px + 2, py + 2}, {px + pw - 3, py + 2}, {px + pw / 2, py - 6}, {wx + 4, wy + 4}});
      const bool again = on_main([&] {
        auto windows = a.Windows();
        if (!windows.count("overlay") || !windows["overlay"]->Content()) return false;
        for (const auto& e : windows["overlay"]->Content()->Elements())
          if (e.key == "pill") return e.bounds.x == now.x && e.bounds.y == now.y && e.bounds.w == now.w && e.bounds.h == now.h;
        return false;
      });
      return again && std::all_of(in.begin(), in.end(), IsPill) && std::all_of(out.begin(), out.end(), IsRoot);
    })) << "inside " << in[0].r << "," << in[0].g << "," << in[0].b << " outside " << out[0].r << "," << out[0].g << ","
        << out[0].b;
    // Clicks go through the whole window.
    int count = -1, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d, ::Window(seen.xid), ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    EXPECT_EQ(count, 0);

    Call(*client, "cancel");
    EXPECT_TRUE(Eventually([&] { return Observed(*client)["session"]["state"] == "cancelled"; }, 60)) << Observed(*client);
  });
  const auto quit = [&] { a.Framework().RunOnMain([&] { a.Framework().Quit(); }); };
  std::thread stopper([&] {
    driver.join();
    quit();
  });
  EXPECT_EQ(a.Run(), nullptr);
  stopper.join();
  XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(WindowManager, DictationOnScreen, ::testing::Values(false, true));

TEST_F(Dictation, QuittingWhileADictationFinalizesEndsItBeforeTheRestGoes) {
  vd = VirtualDesktop::Start();
  ASSERT_TRUE(vd);
  auto held = std::make_shared<HeldRecognizers>();
  Options o;
  o.Offline = true;
  auto target = std::make_shared<application::testing::RecordingTarget>();
  Sources s = Fakes();
  s.Recognizers = held;
  s.Targets = target;
  s.Input = target;
  ASSERT_TRUE(Launch(o, s));

  ASSERT_TRUE(Drive([&](controlsock::Client& client) {
    auto state = [&] {
      auto reply = client.Call("state");
      return reply ? (*reply)["observations"]["session"]["state"].get<std::string>() : std::string();
    };
    EXPECT_TRUE(client.Call("start"));
    EXPECT_TRUE(Eventually([&] { return state() == "capturing"; }, 60)) << state();
    EXPECT_TRUE(client.Call("stop"));
    EXPECT_TRUE(Eventually([&] { return held->finishing.load(); }, 60));
  }, std::chrono::seconds(120)));
  ASSERT_TRUE(held->finishing);
  ASSERT_FALSE(held->closed);

  // The framework's final quit: by the time its steps are over the dictation has ended and
  // its threads are gone, before the windows and the display are taken down.
  auto& framework = dynamic_cast<FakeFramework&>(app->Framework());
  for (auto& step : framework.quit_listeners) step();
  EXPECT_TRUE(held->closed);
  EXPECT_EQ(app->Coordinator()->Busy(), 0);
  EXPECT_FALSE(app->Coordinator()->Snapshot().Active);
  // And no dictation starts any more.
  app->Coordinator()->Start();
  EXPECT_FALSE(app->Coordinator()->Snapshot().Active);
}

// The default model is chosen among the entries the catalogue lists for this build's platform.
TEST_F(Dictation, AnEntryListedOnlyForThisPlatformIsTheDefault) {
  auto catalog = models::Parse(models::EmbeddedCatalog());
  ASSERT_TRUE(catalog);
  for (auto& a : catalog->Artifacts) {
    if (a.ID == kBundle) a.Platforms = {"linux-amd64"};
  }
  const std::string catalogText = models::ToJson(*catalog).dump();
  Options o;
  o.DataDir = data;
  o.SkipOnboarding = true;
  auto target = std::make_shared<application::testing::RecordingTarget>();
  Sources s = Fakes();
  s.System = std::make_shared<NoDesktop>();
  s.Targets = target;
  s.Input = target;
  s.Catalog = catalogText;
  auto made = App::New(o, s);
  ASSERT_TRUE(made) << support::MessageOf(made.error());
  app = std::move(*made);
  const auto list = app->Bundles();
  const auto it = std::find_if(list.begin(), list.end(), [](const auto& b) { return b.ID == kBundle; });
  ASSERT_NE(it, list.end());
  EXPECT_TRUE(it->Recommended);
}

}  // namespace
}  // namespace tovami::bootstrap
