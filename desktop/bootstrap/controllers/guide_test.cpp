/*
 * Checks the placement rules with a table, then runs the guide against a test loop with scripted
 * hooks. The fixture's hooks write window, focus and refresh calls into one list of strings, so a
 * test can compare the whole sequence, order included. The follower thread reads the scripted
 * settings under a mutex and the readiness through an atomic, while the call list is read on the
 * loop.
 */
#include "desktop/bootstrap/controllers/guide.h"

#include <gtest/gtest.h>

#include <atomic>

#include "desktop/bootstrap/controllers/test_loop.h"

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;
using testing::TestLoop;

TEST(GuideRules, PlacedUnderTheSettingsWindowInsideTheWorkArea) {
  const ScreenRect area{0, 0, 1920, 1080};
  // In the first case 500 - 230 = 270 is raised to the minimum of 360, x is 100 + 230 and y is 100
  // + 400 + 8. In the last one the area is 300 wide, so 284 beats the minimum and x falls back to
  // 8.
  struct Case {
    ScreenRect settings, area;
    int height;
    ScreenRect want;
  } cases[] = {
      {{100, 100, 500, 400}, area, 112, {330, 508, 360, 112}},
      {{0, 0, 1000, 300}, area, 64, {230, 308, 770, 64}},
      {{1700, 100, 500, 400}, area, 112, {1552, 508, 360, 112}},    // kept 8 from the right edge
      {{100, 900, 500, 400}, area, 112, {330, 960, 360, 112}},      // and from the bottom
      {{-500, -600, 400, 100}, area, 112, {8, 8, 360, 112}},        // and from the top left
      {{0, 0, 3000, 100}, {0, 0, 300, 1080}, 112, {8, 108, 284, 112}},  // at most the work area less 16
  };
  for (const auto& c : cases) EXPECT_EQ(GuideBounds(c.settings, c.area, c.height), c.want) << c.settings.x;
  EXPECT_EQ(GuideHeight("microphone"), 64);
  EXPECT_EQ(GuideHeight("screen-recording"), 64);
  EXPECT_EQ(GuideHeight("keyboard"), 112);
}

// The guide on a stand-in UI thread with a settings window the test scripts.
struct GuideTest : ::testing::Test {
  TestLoop loop;
  ui::runtime::State state;
  std::mutex mu;
  SystemSettingsWindow settings;
  std::atomic<bool> ready{false};
  std::atomic<int> checks{0};
  std::vector<std::string> calls;
  bool visible = false;
  GuideHooks hooks;
  std::unique_ptr<Guide> guide;

  GuideTest() {
    hooks.state = &state;
    hooks.post = [this](std::function<void()> fn) { loop.Post(std::move(fn)); };
    hooks.settingsWindow = [this] {
      std::lock_guard lock(mu);
      return settings;
    };
    hooks.guideReady = [this](const std::string&) {
      ++checks;
      return ready.load();
    };
    // The closed callback is dropped, so in these tests a guide ends only through its own
    // CloseGuide or its destructor.
    hooks.createWindow = [this](int h, std::function<void()>) { calls.push_back("create " + std::to_string(h)); };
    hooks.placeWindow = [this](const ScreenRect& r) {
      calls.push_back("place " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width));
    };
    hooks.windowVisible = [this] { return visible; };
    hooks.showWindowInactive = [this] {
      visible = true;
      calls.push_back("show");
    };
    hooks.hideWindow = [this] {
      // Logged only on a real change, since the guide asks for hiding on every frame that is not
      // in front.
      if (visible) calls.push_back("hide");
      visible = false;
    };
    hooks.closeWindow = [this] { calls.push_back("close"); };
    hooks.workArea = [](const ScreenRect&) { return ScreenRect{0, 0, 1920, 1080}; };
    hooks.focusedWindow = [] { return std::uint64_t(42); };
    hooks.focusOwnWindow = [this](std::uint64_t w) { calls.push_back("focus " + std::to_string(w)); };
    hooks.refresh = [this](const std::string& pane) { calls.push_back("refresh " + pane); };
    hooks.updateTray = [this] { calls.push_back("tray"); };
    hooks.neverRan = 3s;  // long enough that a loaded machine shows the same pane twice first
  }
  ~GuideTest() override {
    // The guide goes on the loop thread, where its session lives, and before the loop stops,
    // because its follower posts there until the destructor has joined it.
    loop.Sync([&] { guide.reset(); });
    loop.Stop();
  }
  void Make() {
    // The guide takes a copy of the hooks, so a test has to change a wait such as neverRan before
    // calling this.
    loop.Sync([&] { guide = std::make_unique<Guide>(hooks); });
  }
  bool Show(const std::string& pane) {
    bool shown = false;
    loop.Sync([&] { shown = guide->ShowGuide(pane, ""); });
    return shown;
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    loop.Sync([&] { out = calls; });
    return out;
  }
};

TEST_F(GuideTest, NoSettingsWindowEndsItAfterTheWait) {
  Make();
  bool opened = true;
  loop.Sync([&] { opened = guide->OpenGuide("keyboard"); });
  EXPECT_FALSE(opened);  // no application bundle here: the caller falls back
  ASSERT_TRUE(Show("keyboard"));
  ASSERT_TRUE(Show("keyboard"));  // the same pane keeps its guide
  EXPECT_EQ(state.Guide.Pane, "keyboard");
  ASSERT_TRUE(loop.Until([&] { return !guide->Open(); }));
  // One create for two Show calls, and no hide: a first frame equal to the default one is never
  // posted.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"create 112", "close"}));
  EXPECT_EQ(state.Guide.Pane, "");
}

TEST_F(GuideTest, FollowsTheSettingsWindowAndEndsWhenItGoes) {
  {
    std::lock_guard lock(mu);
    // With the window at 100,100 and 500 by 400, the flyout belongs at 330,508 with a width of
    // 360.
    settings = {true, true, true, {100, 100, 500, 400}};
  }
  Make();
  ASSERT_TRUE(Show("microphone"));
  ASSERT_TRUE(loop.Until([&] { return visible; }));
  EXPECT_EQ(state.Guide.Shown, 1);
  {
    std::lock_guard lock(mu);
    settings.Frontmost = false;
  }
  ASSERT_TRUE(loop.Until([&] { return !visible; }));
  {
    std::lock_guard lock(mu);
    settings = {};
  }
  ASSERT_TRUE(loop.Until([&] { return !guide->Open(); }));
  // A single place entry, because unchanged frames are not posted again while the window stays
  // put.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"create 64", "place 330,508 360", "show", "hide", "close"}));
}

TEST_F(GuideTest, AGrantClosesItAndGivesTheFocusBack) {
  // Long enough that only the grant can close the guide here, not the wait for a settings window.
  hooks.neverRan = 60s;
  Make();
  ASSERT_TRUE(Show("keyboard"));
  ASSERT_TRUE(Show("accessibility"));  // another pane replaces it
  ready = true;
  ASSERT_TRUE(loop.Until([&] { return !guide->Open(); }));
  // The first close comes from the change of pane and gives no focus back. After the grant, the
  // pane and the tray are refreshed before the window closes, and the focus returns last.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"create 112", "close", "create 112", "refresh accessibility", "tray",
                                               "close", "focus 42"}));
}

TEST_F(GuideTest, TheKeyboardIsCheckedAtMostOnceASecond) {
  hooks.neverRan = 60s;
  Make();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(Show("keyboard"));
  // Thirty ticks a second would have made dozens of checks by now.
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(loop.Until([&] { return checks.load() >= 1; }));  // a loaded loop may not have run yet
  loop.Sync([&] { guide->CloseGuide(false); });
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_GE(checks.load(), 1);
  // The first check runs at once and later ones about a second apart: after 1.2 seconds the bound
  // is 1 + 1 = 2.
  EXPECT_LE(checks.load(), int(seconds) + 1);

  checks = 0;
  ASSERT_TRUE(Show("microphone"));
  // Other panes are checked on each tick, so five checks need only about 133 ms when the hooks
  // keep up.
  ASSERT_TRUE(loop.Until([&] { return checks.load() >= 5; }));
}

}  // namespace
}  // namespace tovami::bootstrap
