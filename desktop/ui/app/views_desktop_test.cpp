// The window views mounted on real windows of the framework, on a private X server with and
// without a window manager: the settings sidebar and the onboarding footer read and driven over
// AT-SPI from another process, the page's colours read back from the X server, and a frameless
// window moved by its top band.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/app/app.h"
#include "desktop/ui/features/testing/desktop.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/theme/theme.h"
#include "desktop/ui/shared/typography/typography.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/desktop_test.h"

// After the toolkit's headers: X11's macros clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tovami::ui::app {
namespace {

namespace fw = platform::app;
namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::Accessible;
using features::testing::Eventually;
using features::testing::Has;

// The shell's side as far as these windows need it: recordings kept in `Hold`, and a repaint
// after every state change the actions make.
class Shell final : public runtime::testing::RecordingActions {
 public:
  explicit Shell(runtime::State* s) : RecordingActions(s) {}
  std::function<void()> redraw;
  void RecordShortcut(const std::string& owner) override {
    RecordingActions::RecordShortcut(owner);
    state->Hold.Recording = owner;
    if (redraw) redraw();
  }
  int Count(const std::string& call) const {
    int n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
  }
};

runtime::State Fresh() {
  runtime::State s = features::testing::ReadyState();
  s.Preferences.HoldKey = "right_alt";
  s.SelectionReader = true;
  s.Hold.Active = true;
  s.Account.Credential = "absent";
  return s;
}

// A pixel of a window as the X server holds it.
tk::Color PixelOf(std::uint64_t xid, int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  tk::Color out{};
  if (XImage* img = XGetImage(d, static_cast<::Window>(xid), x, y, 1, 1, AllPlanes, ZPixmap)) {
    const unsigned long p = XGetPixel(img, 0, 0);
    out = {static_cast<std::uint8_t>((p >> 16) & 0xff), static_cast<std::uint8_t>((p >> 8) & 0xff),
           static_cast<std::uint8_t>(p & 0xff), 255};
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

// A window's place on the screen and its size, from the X server.
fw::Rect GeometryOf(std::uint64_t xid) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  XWindowAttributes a{};
  fw::Rect out;
  if (XGetWindowAttributes(d, static_cast<::Window>(xid), &a)) {
    ::Window child = 0;
    int x = 0, y = 0;
    XTranslateCoordinates(d, static_cast<::Window>(xid), DefaultRootWindow(d), 0, 0, &x, &y, &child);
    out = {x, y, a.width, a.height};
  }
  XCloseDisplay(d);
  return out;
}

class ViewsOnDesktop : public platform::desktop::testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    fw::AppOptions o;
    o.DataDir = dir_.Path();
    o.Executable = "/opt/tovami/tovami";
    o.RegisterScheme = false;
    auto created = fw::Application::Create(o);
    ASSERT_TRUE(created) << support::MessageOf(created.error());
    app_ = std::move(*created);
    app_->OnLastWindowClosed([] {});  // as the shell: closing the last window never quits
    features::testing::LoadResources();
    ASSERT_FALSE(typography::Register());
    shell_.redraw = [this] { Redraw(); };
  }
  void TearDown() override { app_.reset(); }

  features::testing::Probe Atspi() { return {*vd_, dir_.Path(), TOVAMI_ATSPI_PROBE}; }
  template <typename F>
  auto OnMain(F&& f) {
    decltype(f()) out{};
    app_->RunOnMain([&] { out = f(); });
    return out;
  }
  // Opens a window around a view, as the shell does: the view mounted, its close run on close.
  void Open(View view, const std::string& title, int w, int h, bool frameless = false) {
    app_->RunOnMain([&] {
      fw::WindowOptions o;
      o.Title = title;
      o.Width = w;
      o.Height = h;
      o.Resizable = false;
      o.Frameless = frameless;
      window_ = app_->NewWindow(o);
      window_->Mount(view.Content.Toolkit());
      window_->OnClosed(view.Close);
      window_->Show();
    });
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return window_->Visible() && Elements().size() > 0; }); }));
  }
  // Changes the state on the UI thread and repaints, as the shell's invalidation does.
  void Change(const std::function<void(runtime::State&)>& f) {
    app_->RunOnMain([&] {
      f(state_);
      Redraw();
    });
  }
  void Redraw() {
    if (window_) window_->Redraw();
  }
  std::vector<tk::ElementInfo> Elements() {
    tk::Surface* s = window_ ? window_->Content() : nullptr;
    return s ? s->Elements() : std::vector<tk::ElementInfo>{};
  }
  // The key of the selected sidebar entry.
  std::string Selected() {
    return OnMain([&] {
      for (const tk::ElementInfo& e : Elements())
        if (e.role == tk::Role::PageTab && e.selected) return e.key;
      return std::string();
    });
  }
  void Run(const std::function<void()>& steps) {
    features::testing::RunDriven(*app_, steps, [&] {
      if (window_) window_->Close();
    });
  }

  std::unique_ptr<fw::Application> app_;
  runtime::State state_ = Fresh();
  Shell shell_{&state_};
  std::shared_ptr<fw::Window> window_;
  const copy::Catalog c_ = copy::For("en");
};

TEST_P(ViewsOnDesktop, SettingsSidebarRequestsAndTheRecordingEndedOnLeavingAndClosing) {
  state_.InputMethod = "unsupported";
  state_.Account.Disabled = true;
  Run([&] {
    Open(Settings(state_, shell_), c_.Text(keys::SettingsTitle), 760, 560);
    std::vector<Accessible> tree;
    ASSERT_TRUE(Eventually([&] {
      tree = Atspi().Dump();
      return Has(tree, "page tab", c_.Text(keys::NavGeneral));
    }));
    EXPECT_TRUE(Has(tree, "frame", c_.Text(keys::SettingsTitle)));
    EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [](const Accessible& a) { return a.role == "page tab list"; }));
    EXPECT_FALSE(Has(tree, "page tab", c_.Text(keys::NavKeyboard)));
    EXPECT_EQ(Selected(), "overview");

    // A click on an entry shows its section; there the hold key's edit button starts recording it.
    const auto recordInDictation = [&] {
      ASSERT_EQ(Atspi().Click(c_.Text(keys::NavDictation)), 0);
      ASSERT_TRUE(Eventually([&] { return Selected() == "dictation"; }));
      app_->RunOnMain([&] {
        for (const tk::ElementInfo& e : Elements())
          if (e.key == "edit") {
            window_->Content()->Activate(e.id);
            break;
          }
        Redraw();
      });
      ASSERT_TRUE(Eventually([&] { return OnMain([&] { return !state_.Hold.Recording.empty(); }); }));
    };

    // Recording the hold key, then leaving the section: the recording ends.
    ASSERT_NO_FATAL_FAILURE(recordInDictation());
    ASSERT_EQ(Atspi().Click(c_.Text(keys::NavGeneral)), 0);
    ASSERT_TRUE(Eventually([&] { return Selected() == "general"; }));
    // The clean-up runs at the first frame that draws the new section.
    EXPECT_TRUE(Eventually([&] {
      return OnMain([&] { return shell_.Count("RecordShortcut()") == 1 && state_.Hold.Recording.empty(); });
    })) << ::testing::PrintToString(OnMain([&] { return shell_.calls; }));

    // Requests: the update lands on "about"; hidden sections fall back to the overview.
    const struct {
      const char* asked;
      const char* shown;
    } requests[] = {{"about", "about"}, {"keyboard", "overview"}, {"clipboard", "clipboard"}, {"account", "overview"}};
    for (const auto& r : requests) {
      SCOPED_TRACE(r.asked);
      Change([&](runtime::State& s) {
        s.Focus.Section = r.asked;
        ++s.Focus.Seq;
      });
      EXPECT_TRUE(Eventually([&] { return Selected() == r.shown; }));
    }

    // The pixel trial: the content column paints the light canvas.
    const std::uint64_t xid = OnMain([&] { return window_->Xid(); });
    EXPECT_TRUE(Eventually([&] { return PixelOf(xid, 750, 550) == tk::Color{0xFA, 0xF8, 0xF5, 255}; }));

    // Closing while the dictation key records ends that recording too.
    ASSERT_NO_FATAL_FAILURE(recordInDictation());
    app_->RunOnMain([&] { window_->Close(); });
    EXPECT_TRUE(OnMain([&] { return shell_.Count("RecordShortcut()") == 2; }))
        << ::testing::PrintToString(OnMain([&] { return shell_.calls; }));
  });
}

// The settings window scrolled to the end of a long section by the wheel, then another section
// chosen over AT-SPI: the new section starts at the top of the scroll area, its content in view,
// never above it by the offset the other section was left at.
TEST_P(ViewsOnDesktop, ASectionShownAfterAScrolledOneStartsAtItsTop) {
  state_.InputMethod = "unsupported";
  Run([&] {
    Open(Settings(state_, shell_), c_.Text(keys::SettingsTitle), 760, 420);
    Change([&](runtime::State& s) {
      s.Focus.Section = "about";
      ++s.Focus.Seq;
    });
    ASSERT_TRUE(Eventually([&] { return Selected() == "about"; }));
    // The scroll area and the section's body (its one child), in window points.
    const auto area = [&] {
      return OnMain([&] {
        for (const tk::ElementInfo& e : Elements())
          if (e.key == "scroll") return e;
        return tk::ElementInfo{};
      });
    };
    const auto body = [&] {
      const std::uint64_t id = area().id;
      return OnMain([&] {
        for (const tk::ElementInfo& e : Elements())
          if (e.parent == id) return e;
        return tk::ElementInfo{};
      });
    };
    const tk::Rect pane = area().bounds;
    ASSERT_GT(pane.h, 0);
    const fw::Rect at = GeometryOf(OnMain([&] { return window_->Xid(); }));
    const std::string x = std::to_string(at.X + static_cast<int>(pane.x + pane.w / 2));
    const std::string y = std::to_string(at.Y + static_cast<int>(pane.y + pane.h / 2));
    ASSERT_TRUE(Eventually([&] {
      vd_->Run({"xdotool", "mousemove", x, y});
      vd_->Run({"xdotool", "click", "--repeat", "8", "5"});
      return body().bounds.y < pane.y - 100;
    })) << "the wheel did not scroll the section: " << body().bounds.y;

    ASSERT_EQ(Atspi().Click(c_.Text(keys::NavGeneral)), 0);
    ASSERT_TRUE(Eventually([&] { return Selected() == "general"; }));
    EXPECT_TRUE(Eventually([&] {
      const tk::ElementInfo b = body();
      return b.key == "general" && b.bounds.y == pane.y && b.bounds.h > 40;
    })) << "the general section's body at " << body().bounds.y << ", the area at " << pane.y;
  });
}

TEST_P(ViewsOnDesktop, OnboardingDrivenThroughItsSevenSteps) {
  state_.Model.State = "unselected";
  state_.Permissions.Microphone = state_.Permissions.Accessibility = "denied";
  state_.Hold.Active = false;
  // The step the content area shows: the key of its column. Other elements are keyed by small
  // numbers too (the step dots), so only the content area's own child counts.
  const auto shown = [&] {
    return OnMain([&] {
      const std::vector<tk::ElementInfo> all = Elements();
      std::uint64_t content = 0;
      for (const tk::ElementInfo& e : all)
        if (e.key == "content") content = e.id;
      for (const tk::ElementInfo& e : all)
        if (content != 0 && e.parent == content) return e.key;
      return std::string();
    });
  };
  // The footer's forward button as the window shows it: its label and whether it is enabled.
  const auto forward = [&] {
    return OnMain([&] {
      for (const tk::ElementInfo& e : Elements())
        if (e.key == "next" || e.key == "finish") return e.name + (e.enabled ? "" : " (disabled)");
      return std::string();
    });
  };
  Run([&] {
    Open(Onboarding(state_, shell_), c_.Text(keys::Title), 840, 560);
    const struct {
      std::function<void(runtime::State&)> before;  // what the user's actions bring on this step
      std::string_view label;
    } steps[] = {
        {nullptr, keys::OnbContinueLocally},
        {[](runtime::State& s) { s.Model.State = "provisioning"; }, keys::Continue},
        {nullptr, keys::Continue},
        {[](runtime::State& s) { s.Permissions.Microphone = s.Permissions.Accessibility = "granted"; }, keys::Continue},
        {[](runtime::State& s) {
           s.Model.State = "ready";
           s.Hold.Active = true;
         },
         keys::Continue},
        {nullptr, keys::Continue},
        {nullptr, keys::OnbFinish},
    };
    int index = 0;
    for (const auto& st : steps) {
      SCOPED_TRACE(index);
      const std::string label = c_.Text(st.label);
      // Drive only what the window shows: a click on a frame not built yet would land on the step before.
      ASSERT_TRUE(Eventually([&] { return shown() == std::to_string(index); })) << shown();
      if (st.before) {
        // Not ready yet: the button is there but cannot be used.
        EXPECT_TRUE(Eventually([&] { return forward() == label + " (disabled)"; })) << forward();
        Change(st.before);
      }
      ASSERT_TRUE(Eventually([&] { return forward() == label; })) << forward();
      if (index == 4) {
        // The practice field is there once the model is ready, as a real text field.
        EXPECT_TRUE(Eventually([&] {
          const auto tree = Atspi().Dump();
          return Has(tree, "text", c_.Text(keys::OnbTryPlaceholder)) || Has(tree, "entry", c_.Text(keys::OnbTryPlaceholder));
        }));
      }
      // The label as assistive technology reads it; the button pressed as its "click" does.
      EXPECT_TRUE(Eventually([&] { return Has(Atspi().Dump(), "push button", label); }));
      const std::size_t before = OnMain([&] { return shell_.calls.size(); });
      app_->RunOnMain([&] {
        for (const tk::ElementInfo& e : Elements())
          if (e.key == "next" || e.key == "finish") {
            window_->Content()->Activate(e.id);
            break;
          }
        Redraw();
      });
      if (index < 6) {
        ASSERT_TRUE(Eventually([&] { return shown() == std::to_string(index + 1); })) << shown();
      } else {
        ASSERT_TRUE(Eventually([&] {
          return OnMain([&] {
            for (std::size_t i = before; i < shell_.calls.size(); ++i)
              if (shell_.calls[i] == "CompleteOnboarding") return true;
            return false;
          });
        }));
      }
      ++index;
    }
  });
}

TEST_P(ViewsOnDesktop, AFramelessWindowMovesByItsTopBand) {
  Run([&] {
    Open(Feedback(state_, shell_), c_.Text(keys::FeedbackHelp), 820, 500, true);
    const std::uint64_t xid = OnMain([&] { return window_->Xid(); });
    fw::Rect at;
    ASSERT_TRUE(Eventually([&] {
      at = GeometryOf(xid);
      return at.W == 820;
    }));
    // The window's page paints the canvas colour under its band.
    EXPECT_TRUE(Eventually([&] { return PixelOf(xid, 600, 10) == tk::Color{0xFA, 0xF8, 0xF5, 255}; }));
    const auto to = [&](int x, int y) {
      return vd_->Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}) == 0;
    };
    ASSERT_TRUE(to(at.X + 600, at.Y + 12));
    ASSERT_EQ(vd_->Run({"xdotool", "mousedown", "1"}), 0);
    fw::Rect now;
    int nudge = 0;
    const bool moved = Eventually([&] {
      ++nudge;
      to(at.X + 600 + 10 * nudge, at.Y + 12 + 5 * nudge);
      now = GeometryOf(xid);
      return now.X > at.X && now.Y > at.Y;
    });
    ASSERT_EQ(vd_->Run({"xdotool", "mouseup", "1"}), 0);
    EXPECT_TRUE(moved) << now.X << "," << now.Y << " from " << at.X << "," << at.Y;
  });
}

INSTANTIATE_TEST_SUITE_P(WindowManager, ViewsOnDesktop, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::ui::app
