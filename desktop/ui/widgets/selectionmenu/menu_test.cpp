/*
 * Drives the selection menu through offscreen windows and checks what it asks of the application.
 * A fixture owns the state, a recorder of calls and one `Menu`, and draws the bar from them; a
 * popup window can be set beside it that draws from the same `Menu`. Input goes to the bar or the
 * popup, a step lets the next frame take up the change, and the tests then read the menu's fields,
 * the laid out elements and the recorded calls. The fixture has to outlive the windows set beside
 * it, since they keep a reference to it.
 */
#include "desktop/ui/widgets/selectionmenu/menu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/domain/errors.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/typography/typography.h"
#include "desktop/ui/shared/runtime/testing/idle_actions.h"
#include "platform/ui/node.h"

namespace tovami::ui::selectionmenu {
namespace {

namespace tk = platform::ui;
using application::SelectionAction;

// The static local runs its initialiser once per process, so icons and typography are loaded once
// however many fixtures are built. A load error is reported in the test that came first and not
// again.
void Prepare() {
  static const bool ready = [] {
    EXPECT_EQ(icons::Load(), nullptr);
    EXPECT_EQ(typography::Register(), nullptr);
    return true;
  }();
  (void)ready;
}

// A call is logged before its preset error is returned, so a failing call shows up in `calls` too.
// A null error stands for success.
struct Recorder : runtime::testing::IdleActions {
  support::Err copy, open, vocabulary, disable;
  std::vector<std::string> calls;
  support::Err CopySelection() override {
    calls.push_back("copy");
    return copy;
  }
  support::Err OpenSelection(const std::string& action, const std::string& client, const std::string& q) override {
    // The brackets make an empty question visible: a prompt run without one reads "open rewrite
    // claude []".
    calls.push_back("open " + action + " " + client + " [" + q + "]");
    return open;
  }
  support::Err AddSelectionVocabulary() override {
    calls.push_back("vocabulary");
    return vocabulary;
  }
  support::Err DisableSelection(const std::string& scope) override {
    calls.push_back("disable " + scope);
    return disable;
  }
};

SelectionAction Act(std::string id, std::string kind, std::string client = "") {
  SelectionAction a;
  a.ID = std::move(id);
  a.Kind = std::move(kind);
  a.ClientID = std::move(client);
  a.Enabled = true;
  return a;
}

// The bar's callback reaches the state, the actions and the menu through `this`, so they are
// declared before `bar` and built first. The captured `this` also ties a fixture to its place: a
// copy's bar would still draw the first one.
struct Fixture {
  runtime::State state;
  Recorder actions;
  Menu menu;
  tk::Offscreen bar;
  // Holds pointers to the live state and actions, so a test edits `state` and the next frame sees
  // the edit.
  runtime::Store Store() { return {&state, &actions}; }
  Fixture() : bar(600, 37, [this](tk::Frame& f) { menu.Render(f, Store()); }) {
    Prepare();
    state.Selection.Text = "some words";
    state.Selection.Actions = {Act("copy", "copy"), Act("explain", "prompt"), Act("rewrite", "prompt"),
                               Act("ask", "prompt"), Act("ask-chatgpt", "client", "chatgpt"),
                               Act("add-vocabulary", "vocabulary")};
    // "other" is offered as an assistant, yet the bar has no button for it.
    state.Selection.Clients = {"claude", "chatgpt", "other"};
    state.Selection.Source = {"editor", "Editor", ""};
    bar.Step();
    bar.Step();
  }
};

// A popup window beside the bar, sharing its menu.
struct Window {
  // `surface` and `finished` stand before `ui` because its callback uses both, and the first frame
  // is already drawn while `ui` is constructed.
  Surface surface;
  bool finished = false;
  tk::Offscreen ui;
  Window(Fixture& fx, std::string key)
      : surface{std::move(key)}, ui(224, 160, [this, &fx](tk::Frame& f) {
          // The flag is set and not cleared again, so a test may take several steps and still see
          // that the end was reported.
          if (fx.menu.RenderPopup(f, fx.Store(), surface)) finished = true;
        }) {}
};

TEST(SelectionBar, ButtonsWidthAndAnchors) {
  Fixture fx;
  for (const char* k : {"bar/client-claude", "bar/client-chatgpt", "bar/action-copy", "bar/action-add-vocabulary",
                        "bar/disable"}) {
    EXPECT_NE(fx.bar.Find(k), nullptr) << k;
  }
  EXPECT_EQ(fx.bar.Find("bar/client-other"), nullptr);
  EXPECT_EQ(fx.bar.Get("bar").bounds.h, kBarHeight);
  const tk::Rect off = fx.bar.Get("bar/disable").bounds;
  // The width is rounded up before 5 is added: a last button ending at 300.2 would give 301 + 5 =
  // 306.
  EXPECT_EQ(fx.menu.Width(), int(std::ceil(off.x + off.w)) + 5);
  const tk::Rect claude = fx.bar.Get("bar/client-claude").bounds;
  const Rect a = fx.menu.anchors.at("client-claude");
  // The anchor is 5 wider than the button on both sides and as tall as the bar, so a popup lines
  // up with the bar's edge and not the button's.
  EXPECT_EQ(a.X, claude.x - 5);
  EXPECT_EQ(a.Y, 0);
  EXPECT_EQ(a.W, claude.w + 10);
  EXPECT_EQ(a.H, kBarHeight);
  EXPECT_EQ(fx.bar.Get("bar/disable").name, "Turn off");
}

TEST(SelectionBar, HoverIntentAndSpent) {
  Fixture fx;
  fx.bar.Hover("bar/client-claude");
  // One millisecond short of `kHoverIntent`; the next step brings the rest to 0.12 s and the popup
  // opens.
  fx.bar.Step(0.119);
  EXPECT_EQ(fx.menu.open, "");
  fx.bar.Step(0.001);
  EXPECT_EQ(fx.menu.open, "client-claude");
  // Two prompts and the question: 3 rows.
  EXPECT_EQ(fx.menu.want.Key, "client-claude");
  EXPECT_EQ(fx.menu.want.Width, 224);
  // Three rows of 26, two gaps of 1 and a padding of 4 above and below: 78 + 2 + 8 = 88.
  EXPECT_EQ(fx.menu.want.Height, 26 * 3 + 2 + 8);
  EXPECT_TRUE(fx.menu.want.Focusable);
  EXPECT_FALSE(fx.menu.want.End);
  // 18 frames of 1/60 s make 0.3 s, enough for the chevron to finish its half turn.
  for (int i = 0; i < 18; ++i) fx.bar.Step(1.0 / 60);
  const auto& chevron = fx.bar.Surface().Internals().states.at(fx.bar.Get("bar/client-claude/chevron").id);
  EXPECT_EQ(chevron.channels.at("turn").value, 180);
  EXPECT_TRUE(fx.bar.Get("bar/client-claude").selected);

  fx.bar.Click("bar/client-claude");  // closing by its trigger
  EXPECT_EQ(fx.menu.open, "");
  fx.bar.Step(0.3);
  fx.bar.Step(0.3);
  EXPECT_EQ(fx.menu.open, "");  // resting on it again does not reopen
  // Going to another button and back ends the spent state, so the hover counts from zero again and
  // opens after 0.12 s.
  fx.bar.Hover("bar/action-copy");
  fx.bar.Hover("bar/client-claude");
  fx.bar.Step(0.12);
  EXPECT_EQ(fx.menu.open, "client-claude");

  // Escape leaves the trigger spent just as the closing click does; otherwise the pointer still
  // resting there would open the popup again.
  fx.bar.Focus("bar/client-claude");
  fx.bar.SendKey(tk::Key::Escape);
  EXPECT_EQ(fx.menu.open, "");
  EXPECT_EQ(fx.menu.spent, "client-claude");
}

TEST(SelectionBar, EnterCopiesAndFailuresBecomeNotices) {
  Fixture fx;
  fx.actions.copy = support::NewError("clipboard busy");
  // The focus is on the bar itself and on no button; Enter then means copy.
  fx.bar.Focus("bar");
  fx.bar.SendKey(tk::Key::Enter);
  EXPECT_EQ(fx.actions.calls, std::vector<std::string>{"copy"});
  EXPECT_EQ(fx.menu.failure, "SelectionFailed");
  fx.bar.Step();
  EXPECT_EQ(fx.menu.want.Key, "notice:SelectionFailed");
  EXPECT_EQ(fx.menu.want.Height, 24);
  EXPECT_FALSE(fx.menu.want.Focusable);
  // A notice hangs from the whole bar, since it belongs to no single button.
  EXPECT_EQ(fx.menu.want.Anchor.W, float(fx.menu.Width()));

  Window notice(fx, "notice:SelectionFailed");
  notice.ui.Step();
  notice.ui.Step();
  EXPECT_NE(notice.ui.Named("This action could not be completed"), nullptr);

  fx.actions.copy = domain::Fail(domain::ErrorCode::kSecureFieldBlocked, "password field");
  fx.bar.Click("bar/action-copy");
  EXPECT_EQ(fx.menu.failure, "FailSecureTitle");
  // A success clears the earlier failure, and with it the wish for a notice window.
  fx.actions.copy = nullptr;
  fx.bar.Click("bar/action-copy");
  EXPECT_EQ(fx.menu.failure, "");
  EXPECT_EQ(fx.menu.want.Key, "");
}

TEST(SelectionMenu, FailureKeys) {
  // The action id is "explain" in all cases, so the kind alone decides which call is made and
  // which key a failure gets. A blocked secure field wins over the kind's own key, and an invalid
  // vocabulary edit is recognised through the wrapping error. The unknown kind makes no call, so
  // it has no failure and leaves the popup open.
  struct Case {
    std::string kind;
    support::Err err;
    std::string key;
  } cases[] = {
      {"copy", nullptr, ""},
      {"copy", support::NewError("x"), "SelectionFailed"},
      {"copy", domain::Fail(domain::ErrorCode::kSecureFieldBlocked), "FailSecureTitle"},
      {"prompt", support::NewError("x"), "SelectionOpenFailed"},
      {"client", support::NewError("x"), "SelectionOpenFailed"},
      {"vocabulary", support::Wrap("add", runtime::ErrInvalidVocabularyEdit()), "VocabTermInvalid"},
      {"vocabulary", support::NewError("disk"), "VocabSaveFailed"},
      {"vocabulary", domain::Fail(domain::ErrorCode::kSecureFieldBlocked), "FailSecureTitle"},
      {"other", support::NewError("x"), ""},
  };
  for (const Case& c : cases) {
    Fixture fx;
    fx.actions.copy = fx.actions.open = fx.actions.vocabulary = c.err;
    fx.menu.Set("client-claude");
    // Read after `Set`, so that a change made by opening the popup is not taken for one made by
    // `Run`.
    const int before = fx.menu.revision;
    fx.menu.Run(fx.Store(), Act("explain", c.kind, "claude"));
    EXPECT_EQ(fx.menu.failure, c.key) << c.kind;
    EXPECT_EQ(fx.menu.open.empty(), !c.key.empty()) << c.kind;  // a failure closes the popup
    EXPECT_EQ(fx.menu.revision > before, !c.key.empty()) << c.kind;
  }
}

TEST(SelectionPopup, KeyboardClampsAndQuestionIsTrimmed) {
  Fixture fx;
  fx.bar.Click("bar/client-claude");
  Window w(fx, "client-claude");
  EXPECT_EQ(w.ui.Find("menu-client-claude"), nullptr);  // the first frame is empty
  w.ui.Step();
  w.ui.Step();
  ASSERT_NE(w.ui.Find("menu-client-claude"), nullptr);
  EXPECT_TRUE(w.ui.Get("action-client-claude-explain").focused);
  EXPECT_TRUE(w.ui.Get("action-client-claude-explain").selected);
  // The highlight stops at both ends and does not wrap: with two prompts it stays within 0 and 1,
  // and the question field is not part of it.
  w.ui.SendKey(tk::Key::Up);
  EXPECT_EQ(fx.menu.highlight, 0);
  w.ui.SendKey(tk::Key::Down);
  w.ui.Step();
  EXPECT_EQ(fx.menu.highlight, 1);
  EXPECT_TRUE(w.ui.Get("action-client-claude-rewrite").focused);
  w.ui.SendKey(tk::Key::Down);
  w.ui.Step();
  EXPECT_EQ(fx.menu.highlight, 1);
  w.ui.SendKey(tk::Key::Enter);
  EXPECT_EQ(fx.actions.calls, std::vector<std::string>{"open rewrite claude []"});

  w.ui.Focus("action-client-claude-ask");
  w.ui.Type("   ");
  w.ui.SendKey(tk::Key::Enter);
  EXPECT_EQ(fx.actions.calls.size(), 1u);  // blank does nothing
  // The three blanks typed before are still in the field, so it holds "    why? " and the call
  // gets "why?".
  w.ui.Type(" why? ");
  w.ui.SendKey(tk::Key::Enter);
  EXPECT_EQ(fx.actions.calls.back(), "open ask claude [why?]");

  // Escape in the popup closes it; the popup then leaves for 160 ms.
  w.ui.Focus("action-client-claude-explain");
  w.ui.SendKey(tk::Key::Escape);
  EXPECT_EQ(fx.menu.open, "");
  EXPECT_FALSE(w.finished);
  w.ui.Settle(1);
  EXPECT_TRUE(w.finished) << fx.menu.Key() << " " << w.surface.leaving << " " << w.ui.Time();
  EXPECT_EQ(w.ui.Find("menu-client-claude"), nullptr);
}

TEST(SelectionPopup, UnwantedWindowFinishesAfter160ms) {
  Fixture fx;
  Window w(fx, "client-chatgpt");
  // The window's key was never opened, so it is leaving from its first frame on: 0.159 s is still
  // short of `kLeaving`, 0.161 s is past it.
  w.ui.Step(0.159);
  EXPECT_FALSE(w.finished);
  // A leaving window gets no more input, so it has to ask for the frame that will finish it.
  EXPECT_TRUE(w.ui.Surface().FrameWanted().has_value());
  w.ui.Step(0.002);
  EXPECT_TRUE(w.finished);
}

TEST(SelectionPopup, LeavesIn160msEasingIn) {
  Fixture fx;
  fx.bar.Click("bar/client-claude");
  Window w(fx, "client-claude");
  w.ui.Step();
  w.ui.Settle(1);
  // The id is kept because the node outlives its declaration: it stays in the map while the exit
  // plays, when the content is no longer being declared.
  const std::uint64_t id = w.ui.Get("menu-client-claude").id;
  auto& nodes = w.ui.Surface().Internals().node_map;
  auto advance = [&](double seconds) {
    // Rounded and not truncated, as a product that falls just below a whole number would lose a
    // step.
    for (int i = 0, n = int(std::lround(seconds * 100)); i < n; ++i) w.ui.Step(0.01);
  };
  w.ui.SendKey(tk::Key::Escape);
  w.ui.Step(0.01);  // the content is gone from here on and plays its exit
  advance(0.08);
  ASSERT_TRUE(nodes.count(id));
  // Half the time gone, an ease-in has covered 0.315 of the way (a 200 ms tween would be at 0.4).
  EXPECT_NEAR(nodes.at(id)->tpose.opacity, 1 - 0.3154, 0.01);
  // The exit ends at scale 0.98, so at this moment it is 1 - 0.02 × 0.3154, about 0.9937.
  EXPECT_NEAR(nodes.at(id)->tpose.scale, 1 - 0.02 * 0.3154, 0.001);
  // Now 0.15 s into the exit, so the node is still there; the next two steps make 0.17 s and take
  // it past the end.
  advance(0.07);
  EXPECT_TRUE(nodes.count(id));
  EXPECT_FALSE(w.finished);
  advance(0.02);
  EXPECT_FALSE(nodes.count(id));
  EXPECT_TRUE(w.finished);
}

TEST(SelectionPopup, DisableListAndNewOffer) {
  Fixture fx;
  // With an empty name the app's label falls back to its id, "browser", and a site adds a scope of
  // its own, which makes four rows.
  fx.state.Selection.Source = {"browser", "", "example.org"};
  fx.bar.Click("bar/disable");
  EXPECT_EQ(fx.menu.want.Key, "disable");
  EXPECT_TRUE(fx.menu.want.End);
  EXPECT_EQ(fx.menu.want.Height, 26 * 4 + 3 + 8);
  std::vector<std::string> scopes;
  for (const auto& d : fx.menu.Prepared().disableScopes) scopes.push_back(d.scope + ":" + d.label);
  EXPECT_EQ(scopes, (std::vector<std::string>{"pause:Disable for 1 hour", "site:Disable on example.org",
                                              "app:Disable in browser", "all:Turn off everywhere"}));
  Window w(fx, "disable");
  w.ui.Step();
  w.ui.Step();
  // A failed disable closes the list as well, and the notice takes its place.
  fx.actions.disable = support::NewError("store");
  w.ui.Click("disable-site");
  EXPECT_EQ(fx.actions.calls.back(), "disable site");
  EXPECT_EQ(fx.menu.open, "");
  EXPECT_EQ(fx.menu.failure, "SelectionFailed");

  // A new selection clears the failure, the question and any popup.
  fx.menu.Question = "draft";
  fx.menu.Set("client-claude");
  const int before = fx.menu.revision;
  // Only the text changes while the actions and assistants stay the same; that is enough to count
  // as a new offer.
  fx.state.Selection.Text = "other words";
  fx.bar.Step();
  EXPECT_EQ(fx.menu.open, "");
  EXPECT_EQ(fx.menu.Question, "");
  EXPECT_GT(fx.menu.revision, before);
}

TEST(SelectionPopup, GrowsOutOfTheBarsEdge) {
  struct Case {
    // The signs tell which way the smaller popup is pushed: left for one aligned with the start,
    // right for one aligned with the end, up when it is below the bar and down when it is above.
    std::string open, content;
    bool above;
    float dx_sign, dy_sign;
  } cases[] = {
      {"client-claude", "menu-client-claude", false, -1, -1},
      {"client-claude", "menu-client-claude", true, -1, 1},
      {"disable", "menu-disable", false, 1, -1},
  };
  for (const Case& c : cases) {
    Fixture fx;
    fx.bar.Click("bar/" + c.open);
    Window w(fx, c.open);
    // Still in time, because the first frame drew no content; the entry pose is chosen in the step
    // below.
    w.surface.Above = c.above;
    w.ui.Step();
    auto entry = [&] { return w.ui.Surface().Internals().node_map.at(w.ui.Get(c.content).id)->tpose; };
    const tk::Pose pose = entry();
    EXPECT_LT(pose.scale, 1) << c.content;
    EXPECT_GT(pose.dx * c.dx_sign, 0) << c.content;
    EXPECT_GT(pose.dy * c.dy_sign, 0) << c.content << " " << c.above;
    w.ui.Settle(1);
    // Once settled no shift or scale may remain, or the popup would sit off its anchor.
    EXPECT_EQ(entry(), tk::Pose{});
  }
}

TEST(SelectionMenu, AssistantsShown) {
  Fixture fx;
  // Without a prompt an assistant is shown only if it has an action of its own, here chatgpt. The
  // prompt added below can go to either, so claude comes back.
  fx.state.Selection.Actions = {Act("copy", "copy"), Act("ask-chatgpt", "client", "chatgpt")};
  fx.bar.Step();
  EXPECT_EQ(fx.menu.Prepared().clients, std::vector<std::string>{"chatgpt"});
  fx.state.Selection.Actions.push_back(Act("explain", "prompt"));
  fx.bar.Step();
  EXPECT_EQ(fx.menu.Prepared().clients, (std::vector<std::string>{"claude", "chatgpt"}));
  fx.state.Selection.Actions = {Act("copy", "copy")};
  fx.menu.Set("client-claude");
  fx.bar.Step();
  EXPECT_EQ(fx.menu.open, "");  // its assistant left the offer
  EXPECT_EQ(fx.bar.Find("bar/client-claude"), nullptr);
  EXPECT_NE(fx.bar.Find("bar/action-copy"), nullptr);
}

}  // namespace
}  // namespace tovami::ui::selectionmenu
