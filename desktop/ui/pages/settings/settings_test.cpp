/*
 * Tests the settings page by drawing it in an offscreen window and reading back the element tree,
 * the recorded action calls and the page's own fields. The path is the same in all but the last
 * test: take the healthy state from `Base`, put a request or a condition into it, open a `Window`,
 * click or change the state, step a frame and check. The test owns the state and the window only
 * refers to it, so a change shows in the next frame drawn. Golden images cover the look. The last
 * test opens a real window and checks which rectangles its frames paint.
 */
#include "desktop/ui/pages/settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "desktop/ui/features/holdkey/roles.h"
#include "desktop/ui/features/links/links.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/keys.h"
#include "platform/ui/testing/test_window.h"

namespace tovami::ui::settings {
namespace {

namespace keys = copy::keys;
using features::testing::RecordingActions;

// One settings window drawn offscreen from a state the test changes between frames.
struct Window {
  // Height comes before width in the parameters. The comma expression in the initialiser of `ui`
  // loads the resources before the offscreen window is built. The draw callback captures `this`,
  // so it reads whatever the test has since put into the state or the page.
  explicit Window(runtime::State& s, tk::SystemPreferences prefs = {}, float height = 640, float width = 900)
      : state(s),
        actions(s),
        ui((features::testing::LoadResources(), width), height,
           [this](tk::Frame& f) { page->Render(f, state, actions); }, prefs) {
    // Draws the first frame, so a request or condition set in the state before the window is built
    // has already been handled when the test gets the window.
    ui.Step();
  }
  // Closes the page while the state still exists; the state must therefore be declared before the
  // window. In a test that calls `Close` itself this is a second call, made after its checks.
  ~Window() { page->Close(state, actions); }
  // Counts the recorded calls equal to the whole string. The count runs from the start of the
  // window or from the last `calls.clear()`, so a test that clears first counts only what its next
  // step causes.
  int Count(const std::string& call) const { return static_cast<int>(std::count(actions.calls.begin(), actions.calls.end(), call)); }

  // A reference, not a copy: tests write to their own `s` between frames and the page sees it.
  runtime::State& state;
  RecordingActions actions;
  std::unique_ptr<Page> page = std::make_unique<Page>();
  // Declared last, so the state, actions and page that its callback uses are ready before it is
  // built and outlive it when members are destroyed in reverse order.
  tk::Offscreen ui;
};

// A state in which nothing asks for attention and all ten sections can be shown. Tests change one
// condition at a time from here, so a dot or a missing entry comes from that change. `InputMethod`
// is "absent" because "unsupported" would hide the keyboard section.
runtime::State Base() {
  runtime::State s;
  s.Version = "0.0.0-test";
  s.Platform = "linux-amd64";
  s.Permissions.Microphone = "granted";
  s.Permissions.Accessibility = "granted";
  s.Hold.Active = true;
  s.Model.State = "ready";
  s.InputMethod = "absent";
  return s;
}

// Lists the entries that were really drawn, in the order of `Sections()`. The account section is
// drawn as "account-card" and not under "nav/", so it never appears in this list.
std::vector<std::string> Sidebar(const Window& w) {
  std::vector<std::string> out;
  for (const Entry& e : Sections()) {
    if (w.ui.Find("nav/" + std::string(e.key)) != nullptr) out.emplace_back(e.key);
  }
  return out;
}

TEST(SettingsSections, SidebarFollowsVisibilityAndClicksChooseTheSection) {
  runtime::State s = Base();
  Window w(s);
  // Nine of the ten sections; the tenth, the account, is checked through its card below.
  EXPECT_EQ(Sidebar(w), (std::vector<std::string>{"overview", "general", "dictation", "keyboard", "microphone",
                                                    "model", "vocabulary", "clipboard", "about"}));
  EXPECT_NE(w.ui.Find("account-card"), nullptr);
  EXPECT_TRUE(w.ui.Get("nav/overview").selected);
  EXPECT_EQ(w.ui.Get("header/title").text, "Overview");
  // The overview is left out because the loop also checks that it is no longer selected.
  for (const std::string key : {"general", "dictation", "microphone", "model", "vocabulary", "clipboard", "about"}) {
    SCOPED_TRACE(key);
    w.ui.Click("nav/" + key);
    w.ui.Step();
    EXPECT_EQ(w.page->Section, key);
    EXPECT_TRUE(w.ui.Get("nav/" + key).selected);
    EXPECT_FALSE(w.ui.Get("nav/overview").selected);
    EXPECT_EQ(w.ui.Get("header/title").text, Title(key, copy::For("en")));
    EXPECT_NE(w.ui.Find("scroll/" + key), nullptr);  // the body is keyed by its section
  }
  // The card takes the place of a sidebar entry for the account section.
  w.ui.Click("account-card");
  w.ui.Step();
  EXPECT_EQ(w.page->Section, "account");
  EXPECT_EQ(w.ui.Get("header/title").text, "Account");

  // Both conditions change while the account section is on screen, so one frame has to drop two
  // entries and also leave a section that no longer exists for this state.
  s.InputMethod = "unsupported";
  s.Account.Disabled = true;
  w.ui.Step();
  EXPECT_EQ(w.page->Section, "overview");  // account hidden: back to the overview
  const std::vector<std::string> items = Sidebar(w);
  EXPECT_EQ(std::find(items.begin(), items.end(), "keyboard"), items.end());
  EXPECT_EQ(w.ui.Find("account-card"), nullptr);
}

// Each case asks for a section and names the one that must be shown. A request for a hidden or
// unknown section is not ignored: it lands on the overview.
TEST(SettingsSections, RequestsAndFallBacks) {
  struct Case {
    std::string name, request, shown;
    bool unsupported, disabled;
  };
  const std::vector<Case> cases{
      {"keyboard supported", "keyboard", "keyboard", false, false},
      {"keyboard unsupported", "keyboard", "overview", true, false},
      {"account", "account", "account", false, false},
      {"accounts disabled", "account", "overview", false, true},
      {"unknown", "nowhere", "overview", false, false},
      {"about", "about", "about", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::State s = Base();
    if (c.unsupported) s.InputMethod = "unsupported";
    // Set explicitly in each case, since accounts are enabled unless the case disables them.
    s.Account.Disabled = c.disabled;
    // A fresh window takes over a request made before it opened.
    s.Focus = {c.request, 3};
    Window w(s);
    EXPECT_EQ(w.page->Section, c.shown);
    EXPECT_EQ(w.ui.Get("header/title").text, Title(c.shown, copy::For("en")));
    // The user moves on; the same request is not taken again, a new one is.
    w.ui.Click("nav/general");
    // The request with number 3 is still in the state during this frame. If the page compared
    // names and not numbers, it would jump back to the requested section here.
    w.ui.Step();
    EXPECT_EQ(w.page->Section, "general");
    // Only the number changes, from 3 to 4, and the section name stays. That alone makes it a new
    // request, and in the refused cases it moves the page from "general" to the overview.
    s.Focus.Seq = 4;
    w.ui.Step();
    EXPECT_EQ(w.page->Section, c.shown);
  }
}

// The shell's `OpenUpdate` asks for "about" through the focus counter.
TEST(SettingsSections, OpenUpdateLandsOnAbout) {
  runtime::State s = Base();
  s.Update.Phase = "available";
  s.Update.Version = "9.9.9";
  Window w(s);
  w.ui.Click("nav/microphone");
  // The number must differ from the one the page last handled, hence one more than the current
  // value and not a fixed number.
  s.Focus = {"about", s.Focus.Seq + 1};
  w.ui.Step();
  w.ui.Step();
  EXPECT_EQ(w.page->Section, "about");
  EXPECT_TRUE(w.ui.Get("nav/about").selected);
  EXPECT_NE(w.ui.Find("scroll/about/links"), nullptr);
}

TEST(SettingsSections, AttentionDots) {
  struct Case {
    std::string name;
    // Applied to a fresh `Base` before the window opens, so the first frame already has the
    // condition.
    std::function<void(runtime::State&)> change;
    std::vector<std::string> dotted;
  };
  const std::vector<Case> cases{
      {"all well", [](runtime::State&) {}, {}},
      {"microphone denied", [](runtime::State& s) { s.Permissions.Microphone = "denied"; }, {"general"}},
      {"accessibility undetermined", [](runtime::State& s) { s.Permissions.Accessibility = "undetermined"; },
       {"general"}},
      {"hook inactive", [](runtime::State& s) { s.Hold.Active = false; }, {"dictation"}},
      {"model awaits download", [](runtime::State& s) { s.Model.State = "awaiting_download"; }, {"model"}},
      {"model unselected", [](runtime::State& s) { s.Model.State = "unselected"; }, {"model"}},
      {"model failed", [](runtime::State& s) { s.Model.State = "failed"; }, {"model"}},
      {"model loading", [](runtime::State& s) { s.Model.State = "loading"; }, {}},
      {"update available", [](runtime::State& s) { s.Update.Phase = "available"; }, {"about"}},
      {"update downloading", [](runtime::State& s) { s.Update.Phase = "downloading"; }, {"about"}},
      {"restart failed with a version",
       [](runtime::State& s) {
         // A failed phase still earns a dot when the state names a version; the next case, a
         // failed phase with no version, gets none.
         s.Update.Phase = "restart-failed";
         s.Update.Version = "2.0.0";
       },
       {"about"}},
      {"prepare failed without a version", [](runtime::State& s) { s.Update.Phase = "prepare-failed"; }, {}},
      {"up to date", [](runtime::State& s) { s.Update.Phase = "idle"; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::State s = Base();
    c.change(s);
    Window w(s);
    // Gathered in sidebar order, so the comparison also catches a dot on an entry that should have
    // none.
    std::vector<std::string> dotted;
    for (const std::string& key : Sidebar(w)) {
      if (w.ui.Find("nav/" + key + "/attention") != nullptr) dotted.push_back(key);
    }
    EXPECT_EQ(dotted, c.dotted);
  }
}

// Leaving the dictation section, or closing the window, ends a recording a picker holds;
// otherwise the hook would stay in recording mode with no picker to take its result.
TEST(SettingsSections, LeavingASectionOrClosingEndsARecording) {
  runtime::State s = Base();
  {
    Window w(s);
    w.ui.Click("nav/dictation");
    w.ui.Step();
    // Opens the picker directly instead of clicking its row, which keeps the test independent of
    // how the dictation section is laid out.
    w.page->holdPicker.Open(s, w.actions, holdkey::InfoOf(holdkey::kDictation).name);
    // Marks the recording in progress as belonging to this picker, by the owner name the picker
    // itself gives for the role.
    s.Hold.Recording = w.page->holdPicker.Owner(holdkey::InfoOf(holdkey::kDictation).name);
    // From here the count covers only what leaving the section causes, not what opening the picker
    // did.
    w.actions.calls.clear();
    w.ui.Click("nav/general");
    w.ui.Step();
    // Ending a recording shows up as exactly one `RecordShortcut` call, even though more than one
    // frame has been drawn since the click.
    EXPECT_EQ(w.Count("RecordShortcut"), 1);
    EXPECT_FALSE(w.page->holdPicker.listening);
  }
  // Repeats the check for each of the four pickers, this time through `Close`. The window stays on
  // the overview, so closing has to end a recording whatever section is shown.
  for (int role : {holdkey::kDictation, holdkey::kSecondDictation, holdkey::kTranslation, holdkey::kClipboard}) {
    SCOPED_TRACE(role);
    Window w(s);
    // Indexed by the role value below, so the order here must match the numbers of the role
    // constants. A role added or renumbered there must be followed here.
    holdkey::PickerState* pickers[] = {&w.page->holdPicker, &w.page->secondPicker, &w.page->translatePicker,
                                       &w.page->clipboardPicker};
    pickers[role]->Open(s, w.actions, holdkey::InfoOf(role).name);
    s.Hold.Recording = pickers[role]->Owner(holdkey::InfoOf(role).name);
    w.actions.calls.clear();
    w.page->Close(s, w.actions);
    EXPECT_EQ(w.Count("RecordShortcut"), 1);
    // Closing forgets which section was last shown, while `Section` itself keeps its value.
    EXPECT_TRUE(w.page->shown.empty());
  }
}

// A click draws the section it chose in the same frame, but the clean-up of the section left runs
// at the start of a frame: the page asks for that frame itself, so a click with nothing else
// animating (assistive technology's "click", reduced motion) still ends the recording and
// starts the monitor.
TEST(SettingsSections, AClickOnTheSidebarIsFollowedThroughWithoutFurtherInput) {
  runtime::State s = Base();
  Window w(s, {false, false, true});
  // Clicks with nothing else driving frames. It first settles and asserts that no frame is wanted,
  // then activates the element, draws the one frame that takes the click and settles again. The
  // last call draws further frames only if the page asked for them, so a missing request leaves
  // the follow-up undone and the counts at zero. A failed assertion in here returns from the
  // lambda, not from the test.
  const auto click = [&](const tk::ElementInfo* e) {
    w.ui.Settle();
    ASSERT_FALSE(w.ui.Surface().FrameWanted().has_value());
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(w.ui.Surface().Activate(e->id));
    w.ui.Step();  // the frame that takes the click
    w.ui.Settle();
  };
  click(w.ui.Find("nav/dictation"));
  w.page->holdPicker.Open(s, w.actions, holdkey::InfoOf(holdkey::kDictation).name);
  s.Hold.Recording = w.page->holdPicker.Owner(holdkey::InfoOf(holdkey::kDictation).name);
  w.ui.Step();
  // Drops the calls made while entering the section and opening the picker.
  w.actions.calls.clear();
  click(w.ui.Find("nav/microphone"));
  // One click must do both: end the recording of the section left and start the monitor of the
  // section entered.
  EXPECT_EQ(w.Count("RecordShortcut"), 1);
  EXPECT_EQ(w.Count("StartLevelMonitor"), 1);
  // Entering a sub-page from the body: the header, drawn before it, follows at the next frame.
  click(w.ui.Find("nav/model"));
  click(w.ui.Named(copy::For("en").Text(keys::ModelRecognitionPage)));
  EXPECT_EQ(w.page->model, "recognition");
  EXPECT_NE(w.ui.Find("header/back"), nullptr);
}

TEST(SettingsSections, LevelMonitorFollowsTheMicrophoneSection) {
  runtime::State s = Base();
  Window w(s);
  w.ui.Click("nav/microphone");
  w.ui.Step();
  w.ui.Step();
  // Several frames have been drawn in the section by now, yet the devices were refreshed and the
  // monitor started once: entering triggers them, not each frame.
  EXPECT_EQ(w.Count("RefreshDevices"), 1);
  EXPECT_EQ(w.Count("StartLevelMonitor"), 1);
  EXPECT_NE(w.ui.Find("scroll/microphone/mic-test/levels"), nullptr);
  w.ui.Click("nav/general");
  w.ui.Step();
  EXPECT_EQ(w.Count("StopLevelMonitor"), 1);
  w.ui.Click("nav/microphone");
  w.ui.Step();
  // The count is not cleared between the steps: one start for the first visit and one for this
  // second visit.
  EXPECT_EQ(w.Count("StartLevelMonitor"), 2);
  // The section stays the same here, so the stop must come from the permission and not from
  // leaving.
  s.Permissions.Microphone = "denied";  // revoked while shown
  w.ui.Step();
  EXPECT_EQ(w.Count("StopLevelMonitor"), 2);
  EXPECT_EQ(w.ui.Find("scroll/microphone/mic-test/levels"), nullptr);
  // Granting it again restarts the monitor without a visit to another section; the stop that
  // `Close` makes below depends on that.
  s.Permissions.Microphone = "granted";
  w.ui.Step();
  w.actions.calls.clear();
  w.page->Close(s, w.actions);
  EXPECT_EQ(w.Count("StopLevelMonitor"), 1);
  EXPECT_FALSE(w.page->monitoring);
}

// The meter is read out, not only drawn: a level bar named "Input level" whose value is the
// newest level in percent, at rest while no level has come.
TEST(SettingsSections, TheLevelMeterReadsOutTheNewestLevel) {
  runtime::State s = Base();
  Window w(s);
  w.ui.Click("nav/microphone");
  w.ui.Step();
  // Looks the element up at every call, so each check reads the latest frame and not an element
  // kept from an earlier one.
  const auto meter = [&] { return w.ui.Find("scroll/microphone/mic-test/levels"); };
  ASSERT_NE(meter(), nullptr);
  EXPECT_EQ(meter()->role, tk::Role::ProgressBar);
  EXPECT_EQ(meter()->name, "Input level");
  EXPECT_EQ(meter()->value, 0);
  EXPECT_EQ(meter()->max, 100);
  // The newest level is the last one: 0.734 becomes 73.4 percent and is shown as 73. Taking the
  // first would give 90 and the loudest would give 90 as well, so the values tell these apart from
  // the right choice.
  s.MonitorLevels = {0.9f, 0.2f, 0.734f};
  w.ui.Step();
  EXPECT_EQ(meter()->value, 73);
  // With the levels gone the meter must return to 0 and not stay at 73.
  s.MonitorLevels.clear();
  w.ui.Step();
  EXPECT_EQ(meter()->value, 0);
}

TEST(SettingsSections, LayoutOfSidebarAndHeader) {
  runtime::State s = Base();
  Window w(s);
  // These numbers fix the layout on purpose; a deliberate change to the sidebar or header measures
  // has to be made here too.
  const tk::ElementInfo& bar = w.ui.Get("sidebar");
  EXPECT_FLOAT_EQ(bar.bounds.w, 210);
  EXPECT_FLOAT_EQ(bar.look.padding.top, 20);  // 8 + max(0, 12)
  const tk::ElementInfo& header = w.ui.Get("header");
  EXPECT_FLOAT_EQ(header.bounds.h, 52);
  EXPECT_FLOAT_EQ(header.look.padding.top, 12);
  EXPECT_FLOAT_EQ(w.ui.Get("header/title").look.font_size, 20);
  EXPECT_EQ(w.ui.Get("header/title").look.font_weight, 600);
}

// The lowest bottom edge among the descendants of `key`'s element in the last frame.
float LowestInside(const tk::Offscreen& ui, std::string_view key) {
  // Holds the ids known to be within the subtree, starting with the root itself. The root's own
  // bottom edge is not counted, and an element without descendants gives 0.
  std::set<std::uint64_t> inside{ui.Get(key).id};
  float lowest = 0;
  // The cast is there to reach `Surface()` through a const reference; the elements are only read.
  for (const auto& e : const_cast<tk::Offscreen&>(ui).Surface().Elements()) {
    // One pass is enough only because a parent is listed before its children. With root 5, element
    // 6 under 5 and element 9 under 6, element 6 joins the set first and so 9 is counted too; in
    // the opposite order 9 would be missed.
    if (!inside.count(e.parent)) continue;
    inside.insert(e.id);
    lowest = std::max(lowest, e.bounds.y + e.bounds.h);
  }
  return lowest;
}

TEST(SettingsSections, LongSectionsScrollInTheWindowsOwnSize) {
  constexpr float kW = 760, kH = 560;
  // The flag tells whether the section must be longer than the window; for the others only the fit
  // of the scroll area and the sidebar is checked.
  for (const auto& [section, longer] : {std::pair{"about", true}, {"overview", false}, {"general", false}}) {
    SCOPED_TRACE(section);
    runtime::State s = Base();
    s.Account.Disabled = false;
    s.Focus = {section, 1};
    Window w(s, {}, kH, kW);
    w.ui.Settle();
    const tk::Rect area = w.ui.Get("scroll").bounds;
    // If the area grew with its content it would reach past the window and there would be nothing
    // to scroll. The half unit allows for rounding in the layout.
    EXPECT_LE(area.y + area.h, kH + 0.5f) << "the scroll area is as tall as its content";
    // The sidebar, its account card included, fits the window.
    EXPECT_LE(LowestInside(w.ui, "sidebar"), kH + 0.5f);
    // Other tests find the same entry as "nav/…"; the longer path also proves that it sits inside
    // the sidebar.
    EXPECT_NE(w.ui.Find("sidebar/nav/" + std::string(section)), nullptr);
    if (!longer) continue;
    // The section is longer than the window: the wheel brings its end into view.
    ASSERT_GT(LowestInside(w.ui, "scroll"), kH) << "the section fits; nothing to scroll";
    // Stops as soon as the last descendant's bottom edge is inside the area. The limit of 200
    // turns content that cannot be reached into a failed check below and not an endless loop.
    for (int i = 0; i < 200 && LowestInside(w.ui, "scroll") > area.y + area.h + 0.5f; ++i) {
      w.ui.Surface().Scroll({area.x + area.w / 2, area.y + area.h / 2}, 120);
      w.ui.Step();
    }
    w.ui.Settle();
    EXPECT_LE(LowestInside(w.ui, "scroll"), area.y + area.h + 0.5f) << "the end of the section stays out of reach";
  }
}

// A section left scrolled keeps its place; the section shown next starts at its own top, with
// its content in view (not above the area by the other section's offset).
TEST(SettingsSections, EachSectionKeepsItsOwnScrollOffset) {
  // Lower than the 560 used above, so that the overview has to scroll as well; the assertion on
  // `left_at` requires it to have moved by more than 20.
  constexpr float kW = 760, kH = 420;
  for (const auto& [from, to] : {std::pair{"overview", "general"}, {"about", "account"}, {"about", "clipboard"}}) {
    SCOPED_TRACE(std::string(from) + " -> " + to);
    runtime::State s = Base();
    s.Focus = {from, 1};
    Window w(s, {}, kH, kW);
    w.ui.Settle();
    const tk::Rect area = w.ui.Get("scroll").bounds;
    const std::string body = std::string("scroll/") + from;
    // Far more wheel steps than needed, which leaves the section at its end.
    for (int i = 0; i < 100; ++i) {
      w.ui.Surface().Scroll({area.x + area.w / 2, area.y + area.h / 2}, 120);
      w.ui.Step();
    }
    w.ui.Settle();
    // The body moves up as it scrolls: with the area's top at 50 and an offset of 200, the body's
    // top is at -150. Its position therefore stands for the offset.
    const float left_at = w.ui.Get(body).bounds.y;
    ASSERT_LT(left_at, area.y - 20) << "the section was not scrolled";

    // The account has no "nav/" entry and is reached through its card.
    w.ui.Click(std::string(to) == "account" ? "account-card" : "nav/" + std::string(to));
    w.ui.Settle();
    ASSERT_EQ(w.page->Section, to);
    // An offset carried over from the section just left would put this body above the area's top.
    EXPECT_FLOAT_EQ(w.ui.Get(std::string("scroll/") + to).bounds.y, area.y) << "the next section starts at its top";
    EXPECT_GT(LowestInside(w.ui, "scroll"), area.y + 40) << "the next section's content is in view";

    // Going back must restore the stored offset, not start at the top again.
    w.ui.Click("nav/" + std::string(from));
    w.ui.Settle();
    EXPECT_FLOAT_EQ(w.ui.Get(body).bounds.y, left_at) << "back where the section was left";
  }
}

// A store found sealed with a key this computer lacks was kept aside: its page says so once, with
// the kept file, and the other page says nothing of it.
TEST(SettingsSections, AStoreKeptAsideIsToldOnItsPage) {
  const std::string vocabulary = "/home/u/.local/share/Tovami/vocabulary.bin.invalid-1";
  const std::string history = "/home/u/.local/share/Tovami/clipboard.bin.invalid-2";
  struct Case {
    std::string section, path, other;
    std::string_view message;
  };
  // The two cases mirror each other: each store's notice must appear on its own page and be
  // missing from the other's.
  for (const Case& c : {Case{"vocabulary", vocabulary, "clipboard", keys::DataVocabularyKeyChanged},
                        Case{"clipboard", history, "vocabulary", keys::DataClipboardKeyChanged}}) {
    SCOPED_TRACE(c.section);
    runtime::State s = Base();
    s.Preferences.Clipboard.Enabled = true;
    s.Focus = {c.section, 1};
    Window w(s);
    EXPECT_EQ(w.ui.Find("store-aside"), nullptr);
    (c.section == "vocabulary" ? s.VocabularyAside : s.Clipboard.Aside) = c.path;
    // The path was set while the window is open, so the notice has to appear on a page already on
    // screen.
    w.ui.Step();
    ASSERT_NE(w.ui.Find("scroll/" + c.section + "/store-aside"), nullptr);
    const std::string told = copy::For("en").Format(c.message, {{"path", c.path}});
    int shown = 0;
    // Each comparison adds 0 or 1, which counts the elements whose text contains the path. Exactly
    // one means the page does not repeat the notice.
    for (const auto& e : w.ui.Surface().Elements()) shown += e.text.find(c.path) != std::string::npos;
    EXPECT_EQ(shown, 1);
    EXPECT_NE(w.ui.Named(told), nullptr);
    w.ui.Click("nav/" + c.other);
    w.ui.Step();
    // The bare key, without the "scroll/" prefix and the section, would match the notice anywhere
    // in the other page.
    EXPECT_EQ(w.ui.Find("store-aside"), nullptr);
  }
}

// A change that could not be saved is told in the window, with the file, in every section,
// until a change is saved again.
TEST(SettingsSections, AnUnsavedChangeIsToldWithItsFile) {
  runtime::State s = Base();
  s.Focus = {"general", 1};
  Window w(s);
  EXPECT_EQ(w.ui.Find("scroll/general/preferences-unsaved"), nullptr);
  const std::string file = "/home/u/.local/share/Tovami/preferences.json";
  const std::string told = copy::For("en").Format(keys::PreferencesSaveFailed, {{"path", file}});
  // Makes sure the message really contains the path. Otherwise finding the message on screen would
  // not prove that the file is named.
  ASSERT_NE(told.find(file), std::string::npos);
  s.PreferencesUnsaved = file;
  for (const char* section : {"general", "dictation", "overview"}) {
    // The request has already opened "general"; the other two sections are reached by clicking,
    // with the notice still pending.
    if (std::string_view(section) != "general") w.ui.Click(std::string("nav/") + section);
    w.ui.Settle();
    EXPECT_NE(w.ui.Find(std::string("scroll/") + section + "/preferences-unsaved"), nullptr) << section;
    EXPECT_NE(w.ui.Named(told), nullptr) << section;
  }
  // A state change is a new frame, as the program's runtime asks for one.
  s.PreferencesUnsaved.clear();
  w.ui.Step();
  w.ui.Settle();
  EXPECT_EQ(w.ui.Find("scroll/overview/preferences-unsaved"), nullptr);
  // A full disk is told as such, not as a folder to make writable.
  s.PreferencesUnsaved = file;
  // The path is the same as before, so the cause alone selects the other message.
  s.PreferencesUnsavedCause = "full";
  w.ui.Step();
  w.ui.Settle();
  EXPECT_NE(w.ui.Named(copy::For("en").Format(keys::PreferencesSaveFull, {{"path", file}})), nullptr);
  // The two messages exclude each other; the general one must not stay next to the one for a full
  // disk.
  EXPECT_EQ(w.ui.Named(told), nullptr);
}

TEST(SettingsSections, SwitchesEditOneField) {
  runtime::State s = Base();
  s.Focus = {"general", 1};
  Window w(s);
  w.ui.Click("sounds");
  ASSERT_EQ(w.actions.edited.size(), 1u);
  // The page hands its edit to the actions and leaves the state alone, so `s.Preferences` still
  // holds the old values here. Comparing the whole struct shows that no other field was changed
  // with it.
  application::Preferences expected = s.Preferences;
  expected.Sounds = !s.Preferences.Sounds;
  EXPECT_EQ(w.actions.edited[0], expected);
}

TEST(SettingsSections, LeavingOrClosingTheKeyboardSectionCancelsASetup) {
  runtime::State s = Base();
  Window w(s);
  w.ui.Click("nav/keyboard");
  w.ui.Step();
  // Entering the section must not cancel anything; the later counts of 1 and 2 belong to leaving
  // it and to closing on it.
  EXPECT_EQ(w.Count("CancelInputMethodSetup"), 0);
  w.ui.Click("nav/general");
  w.ui.Step();
  EXPECT_EQ(w.Count("CancelInputMethodSetup"), 1);
  w.ui.Click("nav/keyboard");
  w.ui.Step();
  // Closes while the keyboard section is still shown, the second of the two ways out of it.
  w.page->Close(s, w.actions);
  EXPECT_EQ(w.Count("CancelInputMethodSetup"), 2);
  EXPECT_EQ(w.page->Section, "keyboard");
}

TEST(SettingsSections, KeyboardMovesThroughTheSidebar) {
  runtime::State s = Base();
  s.InputMethod = "unsupported";
  Window w(s);
  // Moves only the keyboard focus; the selected section is still the overview.
  w.ui.Focus("nav/dictation");
  w.ui.SendKey(tk::Key::Down);  // the hidden keyboard entry is skipped
  w.ui.Step();
  EXPECT_EQ(w.page->Section, "microphone");
  w.ui.SendKey(tk::Key::Up);  // from the focused entry, as the toolkit's sidebar does
  w.ui.Step();
  // The focus is still on "dictation", and the entry above it is "general". Counting from the
  // selected "microphone" would have given "dictation".
  EXPECT_EQ(w.page->Section, "general");
}

TEST(SettingsSections, EveryNewBodyKeyEntersAgain) {
  runtime::State s = Base();
  Window w(s);
  // "general" comes twice, to show that a section seen before plays its entrance again on return.
  for (const std::string key : {"general", "dictation", "general"}) {
    SCOPED_TRACE(key);
    w.ui.Click("nav/" + key);
    // Read straight after the click, before time advances: the entrance must have begun but not
    // yet be complete.
    const float start = features::testing::ChannelOf(w.ui, "scroll/" + key, "enter");
    EXPECT_GE(start, 0);
    EXPECT_LT(start, 1);
    features::testing::Advance(w.ui, 1.5);
    // Without the entrance running to its end, the body would stay partly entered; 0.01 allows for
    // the tail of the movement.
    EXPECT_NEAR(features::testing::ChannelOf(w.ui, "scroll/" + key, "enter"), 1, 0.01);
  }
}

// The clipboard picker is closed while history is off, ending its recording.
TEST(SettingsSections, ClipboardHistoryOffClosesItsPicker) {
  runtime::State s = Base();
  s.Preferences.Clipboard.Enabled = true;
  s.Focus = {"clipboard", 1};
  Window w(s);
  w.page->clipboardPicker.Open(s, w.actions, holdkey::InfoOf(holdkey::kClipboard).name);
  s.Hold.Recording = w.page->clipboardPicker.Owner(holdkey::InfoOf(holdkey::kClipboard).name);
  w.actions.calls.clear();
  // The page stays on the clipboard section, so the recording must be ended by the frame's own
  // clean-up and not by leaving.
  s.Preferences.Clipboard.Enabled = false;
  w.ui.Step();
  EXPECT_EQ(w.Count("RecordShortcut"), 1);
  EXPECT_FALSE(w.page->clipboardPicker.listening);
}

TEST(SettingsSections, EveryBodyDrawsItsBlocks) {
  runtime::State s = Base();
  Window w(s, {}, 1400);
  for (const Entry& e : Sections()) {
    SCOPED_TRACE(e.key);
    // Raising the number each time makes every request new. Requests also reach the account
    // section, which has no sidebar entry to click.
    s.Focus = {std::string(e.key), s.Focus.Seq + 1};
    w.ui.Step();
    w.ui.Step();
    ASSERT_EQ(w.page->Section, e.key);
    int inside = 0;
    const std::uint64_t body = w.ui.Get("scroll/" + std::string(e.key)).id;
    // Counts direct children only, by comparing the parent's id with the body's id; an empty body
    // would give 0.
    for (const tk::ElementInfo& info : w.ui.Surface().Elements()) inside += info.parent == body ? 1 : 0;
    EXPECT_GT(inside, 0);
  }
}

std::string Golden(const std::string& name) {
  // The environment variable wins over the path compiled in, so the tests can run against sources
  // in another place. A variable that is set but empty counts as set.
  const char* dir = std::getenv("TOVAMI_SOURCE_DIR");
  return std::string(dir != nullptr ? dir : TOVAMI_SOURCE_DIR) + "/desktop/ui/pages/settings/testdata/" + name;
}

TEST(SettingsSections, GoldensInLightAndDark) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    runtime::State s = Base();
    s.Focus = {"general", 1};
    // The first preference chooses the dark theme.
    Window w(s, {dark, false, true});
    // The entrance must be over before the picture is taken, or the image would depend on the
    // moment.
    w.ui.Settle();
    const tk::RgbaImage shot = w.ui.Render();
    const theme::Tokens t = theme::Resolve(dark);
    // The content column paints `Canvas` (#FAF8F5 in light).
    if (!dark) {
      EXPECT_EQ(t.Canvas, tk::Color::Rgb(0xFAF8F5));
    }
    const tk::Rect content = w.ui.Get("content").bounds;
    // A point 4 in from the lower right corner of the content column, where its plain background
    // shows. Bounds are used directly as pixel positions of the image.
    EXPECT_EQ(shot.At(static_cast<int>(content.x + content.w - 4), static_cast<int>(content.y + content.h - 4)),
              t.Canvas);
    // The selected entry is inked in the text colour.
    const tk::Rect sel = w.ui.Get("nav/general").bounds;
    // Sampled near the right edge at half height, away from the entry's icon and title.
    EXPECT_EQ(shot.At(static_cast<int>(sel.x + sel.w - 4), static_cast<int>(sel.y + sel.h / 2)), t.Text);
    EXPECT_EQ(w.ui.Get("nav/general").look.background, t.Text);
    // An empty result means the picture matches; otherwise the text describes the difference and
    // is printed with the failure.
    const std::string diff =
        tk::testing::CheckGolden(shot, Golden(dark ? "general_dark.png" : "general_light.png"), 24, 0.003);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// Group titles of the model section, in order, as shown.
std::vector<std::string> GroupsShown(const Window& w) {
  // Asks only whether each title is on the page. The order of the result is the order of this
  // list, so it says nothing about where the groups stand on the page.
  const copy::Catalog en = copy::For("en");
  std::vector<std::string> out;
  for (std::string_view key : {keys::ModelRecognitionGroup, keys::ModelPolishGroup, keys::ModelFormatGroup,
                               keys::ContextGroup}) {
    if (w.ui.Named(en.Text(key)) != nullptr) out.emplace_back(key);
  }
  return out;
}

TEST(ModelSection, GroupsByPolishAndEngine) {
  struct Case {
    std::string name;
    bool polish;
    // `localState` is the state of the local polish engine, set even in the cases that use the
    // cloud.
    std::string engine, localState;
    std::vector<std::string> groups;
    bool summary;
  };
  using S = std::string;
  // The shorter list is expected when polishing is off or the chosen engine is local and
  // unsupported; the format and context groups are then left out. An unsupported local engine has
  // no effect while the cloud is chosen.
  const std::vector<std::string> two{S(keys::ModelRecognitionGroup), S(keys::ModelPolishGroup)};
  const std::vector<std::string> four{S(keys::ModelRecognitionGroup), S(keys::ModelPolishGroup), S(keys::ModelFormatGroup),
                                      S(keys::ContextGroup)};
  const std::vector<Case> cases{
      {"polish off", false, "local", "ready", two, false},
      {"local ready", true, "local", "ready", four, false},
      {"local unsupported", true, "local", "unsupported", two, false},
      {"cloud while local is unsupported", true, "cloud", "unsupported", four, true},
      {"cloud, polish off", false, "cloud", "ready", two, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::State s = Base();
    s.Preferences.Polish = c.polish;
    s.Preferences.PolishEngine = c.engine;
    s.Polish.State = c.localState;
    s.Focus = {"model", 1};
    Window w(s, {}, 1400);
    EXPECT_EQ(GroupsShown(w), c.groups);
    // The summary depends on the engine alone: it is shown for "cloud" even with polishing off.
    EXPECT_EQ(w.ui.Find("cloud-summary") != nullptr, c.summary);
  }
}

TEST(ModelSection, ProgressOnlyWhileProvisioningLoadingOrFailed) {
  for (const std::string state : {"provisioning", "loading", "failed", "ready", "awaiting_download", "unselected"}) {
    SCOPED_TRACE(state);
    runtime::State s = Base();
    s.Model.State = state;
    s.Focus = {"model", 1};
    Window w(s, {}, 1400);
    // "awaiting_download" and "unselected" raise the sidebar's attention dot but show no progress
    // here.
    EXPECT_EQ(w.ui.Find("model-progress") != nullptr, state == "provisioning" || state == "loading" || state == "failed");
  }
}

TEST(ModelSection, RecognitionSubPageAndBack) {
  runtime::State s = Base();
  s.Model.Automatic = true;
  runtime::Bundle only;
  only.ID = "only";
  only.Evaluated = true;
  s.Model.Active = only;
  // The list contains nothing but the active bundle, so there are no others to offer.
  s.Model.Bundles = {only};
  s.Focus = {"model", 1};
  Window w(s, {}, 1400);
  const copy::Catalog en = copy::For("en");
  EXPECT_NE(w.ui.Named(en.Text(keys::PanelAutomatic)), nullptr);
  features::testing::ClickNamed(w.ui, en.Text(keys::ModelRecognitionPage));
  w.ui.Step();
  EXPECT_EQ(w.page->model, "recognition");
  EXPECT_EQ(w.ui.Get("header/title").text, en.Text(keys::ModelRecognitionPage));
  EXPECT_NE(w.ui.Find("header/back"), nullptr);
  EXPECT_NE(w.ui.Surface().FindKey("model/recognition//"), nullptr);  // the sub-page's own body key
  EXPECT_EQ(w.ui.Named(en.Text(keys::ModelOthers)), nullptr);   // the one bundle is the active one
  runtime::Bundle other = only;
  // The copy differs only in its ID, which is enough to count as another bundle.
  other.ID = "other";
  s.Model.Bundles.push_back(other);
  w.ui.Step();
  EXPECT_NE(w.ui.Named(en.Text(keys::ModelOthers)), nullptr);
  w.ui.Click("header/back");
  w.ui.Step();
  EXPECT_TRUE(w.page->model.empty());
  EXPECT_EQ(w.ui.Find("header/back"), nullptr);
  EXPECT_EQ(w.ui.Get("header/title").text, "Speech & Polish");
  // Leaving the section clears a sub-page.
  w.page->model = "recognition";
  // "model" is set directly above; leaving through one click and returning through the next must
  // not bring the sub-page back.
  w.ui.Click("nav/general");
  w.ui.Click("nav/model");
  w.ui.Step();
  EXPECT_TRUE(w.page->model.empty());
}

TEST(ModelSection, CloudSubPageEndsWhenTheEngineLeavesCloud) {
  runtime::State s = Base();
  s.Preferences.Polish = true;
  s.Preferences.PolishEngine = "cloud";
  s.Focus = {"model", 1};
  Window w(s, {}, 1400);
  w.ui.Click("cloud-summary");
  w.ui.Step();
  EXPECT_EQ(w.page->model, "cloud");
  EXPECT_NE(w.ui.Find("header/back"), nullptr);
  // The engine changes while its sub-page is open, as an edit from elsewhere would do. The page
  // must drop a sub-page that no longer applies and return to the section itself.
  s.Preferences.PolishEngine = "local";
  w.ui.Step();
  EXPECT_TRUE(w.page->model.empty());
  EXPECT_EQ(w.ui.Find("header/back"), nullptr);
}

TEST(ModelSection, BackLeavesAProviderFormBeforeTheCloudPage) {
  runtime::State s = Base();
  s.Preferences.Polish = true;
  s.Preferences.PolishEngine = "cloud";
  s.Focus = {"model", 1};
  Window w(s, {}, 1400);
  w.ui.Click("cloud-summary");
  w.page->cloud.Provider = "deepseek";  // a provider's form is open
  w.ui.Step();
  EXPECT_EQ(w.ui.Get("header/title").text, "DeepSeek");
  // The provider's id is part of the body key, so its form counts as a different page from the
  // cloud page that holds it.
  EXPECT_NE(w.ui.Surface().FindKey("model/cloud/deepseek/"), nullptr);
  // Back goes up one level at a time: the first click clears the provider and keeps "cloud", the
  // second clears the sub-page.
  w.ui.Click("header/back");
  w.ui.Step();
  EXPECT_EQ(w.page->model, "cloud");
  EXPECT_TRUE(w.page->cloud.Provider.empty());
  w.ui.Click("header/back");
  w.ui.Step();
  EXPECT_TRUE(w.page->model.empty());
  EXPECT_EQ(w.ui.Find("header/back"), nullptr);
}

TEST(AboutSection, WhatsNewButtonOnlyWithSlides) {
  for (const std::string version : {"0.1.6", "0.1.5", "dev"}) {
    SCOPED_TRACE(version);
    runtime::State s = Base();
    s.Version = version;
    s.Focus = {"about", 1};
    Window w(s, {}, 1800);
    // Of the three versions only this one has slides; the other two show that an older version and
    // a string that is not a version number get no button.
    const bool slides = version == "0.1.6";
    ASSERT_EQ(w.ui.Find("product/whats-new") != nullptr, slides);
    if (slides) {
      w.ui.Click("product/whats-new");
      EXPECT_EQ(w.Count("ShowWhatsNew"), 1);
    }
  }
}

TEST(AboutSection, PrivacyLinksAndContributors) {
  runtime::State s = Base();
  s.Focus = {"about", 1};
  std::vector<std::string> opened;
  // Collects the addresses instead of opening them. The opener is shared beyond this window and
  // refers to the local vector, so it is reset at the end of the test.
  links::SetOpener([&](const std::string& a) { opened.push_back(a); });
  {
    Window w(s, {}, 1800);
    const copy::Catalog en = copy::For("en");
    std::vector<float> ys;
    for (std::string_view key : {keys::PrivacyLocal, keys::PrivacyAudio, keys::PrivacyLogs, keys::PrivacyNetwork}) {
      const tk::ElementInfo* row = w.ui.Named(en.Text(key));
      ASSERT_NE(row, nullptr) << key;
      ys.push_back(row->bounds.y);
    }
    // The rows' tops must not decrease from one key to the next, which fixes the order of the four
    // promises on the page.
    EXPECT_TRUE(std::is_sorted(ys.begin(), ys.end()));
    EXPECT_EQ(en.Text(keys::PrivacyLocal), "Speech is recognized on this device");
    features::testing::ClickNamed(w.ui, "AGPL-3.0");
    features::testing::ClickNamed(w.ui, en.Text(keys::AboutDiscord));
    features::testing::ClickNamed(w.ui, en.Text(keys::AboutFeedbackLink));
    // Compares the addresses and their order in one step, so a link wired to another row's address
    // fails.
    EXPECT_EQ(opened, (std::vector<std::string>{Links().licence, Links().discord, Links().newIssue}));
    w.ui.Click("links/ask-agent");
    // This row goes through the actions, unlike the three links before it, which went through the
    // opener.
    EXPECT_EQ(w.Count("OpenFeedback"), 1);
    features::testing::ClickNamed(w.ui, en.Text(keys::AboutContributors));
    w.ui.Step();
    EXPECT_EQ(w.page->about, "contributors");
    EXPECT_EQ(w.ui.Get("header/title").text, en.Text(keys::AboutContributors));
    // The sub-page replaces the section's body, and the links card returns only after going back.
    EXPECT_EQ(w.ui.Find("links"), nullptr);
    w.ui.Click("header/back");
    w.ui.Step();
    EXPECT_TRUE(w.page->about.empty());
    EXPECT_NE(w.ui.Find("links"), nullptr);
  }
  // Done after the inner block, when the window is already gone.
  links::SetOpener({});
}

TEST(AboutSection, ClosingClosesTheWhatsNewDialog) {
  runtime::State s = Base();
  Window w(s);
  w.page->whatsNew.open = true;
  w.page->Close(s, w.actions);
  EXPECT_FALSE(w.page->whatsNew.open);
  EXPECT_EQ(w.page->Section, "overview");  // Close leaves the section as it is
}

// In the window's own size: the top of the page, then its end scrolled into view.
TEST(AboutSection, GoldensInLightAndDark) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    runtime::State s = Base();
    s.Version = "0.1.6";
    s.Focus = {"about", 1};
    // Height 560 and width 760; the constructor takes the height first.
    Window w(s, {dark, false, true}, 560, 760);
    // Ignores its argument and returns the same moment each time, 438,000 hours after the clock's
    // zero point, so the showcase draws the same picture in each run. The first frame was drawn
    // before this was set; settling afterwards replaces it.
    w.page->showcaseClock = [](double) { return support::WallTime{} + std::chrono::hours(24 * 365 * 50); };
    w.ui.Settle();
    const theme::Tokens t = theme::Resolve(dark);
    const tk::RgbaImage top = w.ui.Render();
    const tk::Rect sel = w.ui.Get("nav/about").bounds;
    EXPECT_EQ(top.At(static_cast<int>(sel.x + sel.w - 4), static_cast<int>(sel.y + sel.h / 2)), t.Text);
    std::string diff = tk::testing::CheckGolden(top, Golden(dark ? "about_dark.png" : "about_light.png"), 24, 0.003);
    EXPECT_TRUE(diff.empty()) << diff;

    const tk::Rect area = w.ui.Get("scroll").bounds;
    for (int i = 0; i < 100; ++i) {
      w.ui.Surface().Scroll({area.x + area.w / 2, area.y + area.h / 2}, 120);
      w.ui.Step();
    }
    w.ui.Settle();
    const tk::RgbaImage end = w.ui.Render();
    const tk::Rect links = w.ui.Get("links").bounds;
    // The links card must be fully inside the scroll area before its position is used to sample
    // the image.
    ASSERT_LE(links.y + links.h, area.y + area.h + 0.5f);
    // A point 8 to the right of the card, at half its height, must show the plain canvas.
    EXPECT_EQ(end.At(static_cast<int>(links.x + links.w + 8), static_cast<int>(links.y + links.h / 2)), t.Canvas);
    diff = tk::testing::CheckGolden(end, Golden(dark ? "about_end_dark.png" : "about_end_light.png"), 24, 0.003);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// In a real window the Overview's turning microphone and About's showcase keep moving, and a
// frame paints only the picture: the rest of the page and its blurred shadows are painted once.
// (The showcase's pill grows as its sentence is typed, and its shadow with it; stopped at one
// moment, only its caret blinks, and no shadow is blurred again.)
TEST(SettingsWindow, AnAnimatedSectionPaintsOnlyItsPicture) {
  // The `Window` fixture does this for the other tests; here the page is drawn by a real window.
  features::testing::LoadResources();
  struct Case {
    std::string section;
    bool still_showcase;
    // Whether the number of shadow blurs must stay unchanged while the picture moves. It is false
    // only for the running showcase, whose shadow changes size with its pill.
    bool same_shadows;
  };
  for (const Case& c : {Case{"overview", false, true}, Case{"about", false, false}, Case{"about", true, true}}) {
    SCOPED_TRACE(c.section + (c.still_showcase ? ", the showcase at one moment" : ""));
    runtime::State s = Base();
    s.Version = "0.1.6";
    s.Focus = {c.section, 1};
    // The actions and the page are declared before the window, whose callback refers to them, so
    // they outlive it.
    RecordingActions actions(s);
    Page page;
    if (c.still_showcase) {
      page.showcaseClock = [](double) { return support::WallTime{} + std::chrono::hours(24 * 365 * 50); };
    }
    auto w = tk::testing::TestWindow::Open("Settings " + c.section, 40, 40, 760, 560,
                                           [&](tk::Frame& f) { page.Render(f, s, actions); });
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->Exposed());
    tk::GtkHost& host = w->Host();
    // Once the cards have arrived, only the paced loops want frames.
    ASSERT_TRUE(tk::testing::PumpUntil([&] { return host.Surface().FrameWanted().value_or(0) > 0; }));
    // The picture: the largest image of the page.
    tk::Rect picture;
    // Compares areas, starting from an empty rectangle, so icons and other small images lose to
    // the picture.
    for (const tk::ElementInfo& e : host.Surface().Elements()) {
      if (e.role == tk::Role::Image && e.bounds.w * e.bounds.h > picture.w * picture.h) picture = e.bounds;
    }
    // Guards against having picked a mere icon, which would make the check below meaningless.
    ASSERT_GT(picture.w, 100);
    const float scale = host.Scale();
    // Painted rectangles are in device pixels, so the bounds are scaled, then widened by 2 on each
    // side. At scale 2 a picture from 100 to 300 gives an area from 198 to 602.
    const tk::Rect area{picture.x * scale - 2, picture.y * scale - 2, picture.w * scale + 4, picture.h * scale + 4};
    // The counters run on for the whole process, so only the difference from this point on counts.
    const tk::PaintCounters before = tk::PaintCountersNow();
    std::uint64_t drawn = host.Draws();
    int paints = 0;
    // The Overview's picture plays its loop once a visit (3.3 s): a slow build may see it rest
    // before ten frames, and the frames it did paint are what this checks.
    const auto rested = [&] { return paints >= 3 && !host.Surface().FrameWanted(); };
    ASSERT_TRUE(tk::testing::PumpUntil([&] {
      // No new draw since the last look: go on waiting, unless the picture has come to rest after
      // at least three checked frames.
      if (host.Draws() == drawn) return rested();
      drawn = host.Draws();
      ++paints;
      // Each rectangle painted in this frame is checked, so a single stray repaint elsewhere on
      // the page fails.
      for (const tk::Rect& r : host.LastPaint()) {
        EXPECT_TRUE(r.x >= area.x && r.y >= area.y && r.x + r.w <= area.x + area.w && r.y + r.h <= area.y + area.h)
            << "painted " << r.x << "," << r.y << " " << r.w << "x" << r.h << " outside the picture at " << area.x << ","
            << area.y << " " << area.w << "x" << area.h;
      }
      return paints >= 10;
    })) << paints << " frames painted";
    if (c.same_shadows) {
      EXPECT_EQ(tk::PaintCountersNow().shadow_blurs, before.shadow_blurs);
    }
    // Without the fixture's destructor the page has to be closed here.
    page.Close(s, actions);
  }
}

}  // namespace
}  // namespace tovami::ui::settings
