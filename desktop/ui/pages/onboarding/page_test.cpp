#include "desktop/ui/pages/onboarding/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/node.h"
#include "platform/ui/testing/test_window.h"

namespace tovami::ui::onboarding {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;

// The shell's side of a shortcut recording: the recording's owner is kept in `Hold`.
class Shell final : public runtime::testing::RecordingActions {
 public:
  explicit Shell(runtime::State* s) : RecordingActions(s) {}
  void RecordShortcut(const std::string& owner) override {
    RecordingActions::RecordShortcut(owner);
    state->Hold.Recording = owner;
  }
  bool CopyText(const std::string& t) override {
    RecordingActions::CopyText(t);
    return true;
  }
};

runtime::State Fresh() {
  runtime::State s;
  s.Preferences.UILanguage = "en";
  s.Preferences.HoldKey = "right_alt";
  s.Preferences.Polish = false;
  s.SelectionReader = true;
  s.Account.Credential = "absent";
  s.Model.State = "unselected";
  s.Dictation.State = domain::SessionState("idle");
  return s;
}

struct Window {
  runtime::State s = Fresh();
  Shell actions{&s};
  Page page;  // after the actions: its pickers end their recordings through them
  tk::Offscreen ui;
  explicit Window(bool dark = false)
      : ui((features::testing::LoadResources(), 980), 680, [this](tk::Frame& f) { page.Render(f, s, actions); },
           {dark, false, true}) {
    ui.Step();
  }
  std::string Text(std::string_view key) { return copy::For("en").Text(key); }
  // The footer's forward or finish button after the state settles.
  const tk::ElementInfo& Forward() {
    ui.Step();
    ui.Step();
    const tk::ElementInfo* e = ui.Find("footer/next");
    return e != nullptr ? *e : ui.Get("footer/finish");
  }
  void Next() {
    ui.Step();  // the click lands on what the current state draws
    const std::string key = ui.Find("footer/next") != nullptr ? "footer/next" : "footer/finish";
    ui.Click(key);
    ui.Step();
  }
  const tk::Transition* EntryOf(Step step) {
    const auto& states = ui.Surface().Internals().states;
    const auto it = states.find(ui.Get("content/" + std::to_string(step)).id);
    return it == states.end() || !it->second.transition ? nullptr : &*it->second.transition;
  }
};

bool Has(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Every step in turn, made ready by the state changes a user's actions would bring.
TEST(OnboardingPage, DrivenThroughAllSevenSteps) {
  Window w;
  // 0: signed out, stored-account check over without a credential.
  EXPECT_EQ(w.page.flow.Index, 0);
  EXPECT_EQ(w.ui.Find("footer/back"), nullptr);
  EXPECT_EQ(w.Forward().name, w.Text(keys::OnbContinueLocally));
  EXPECT_TRUE(w.Forward().enabled);
  w.Next();
  // 1: the model must at least be on its way.
  ASSERT_EQ(w.page.flow.Index, 1);
  EXPECT_EQ(w.ui.Get("footer/back").name, w.Text(keys::Back));
  EXPECT_EQ(w.Forward().name, w.Text(keys::Continue));
  EXPECT_FALSE(w.Forward().enabled);
  w.Next();
  EXPECT_EQ(w.page.flow.Index, 1);  // not ready: nothing moves
  w.s.Model.State = "provisioning";
  EXPECT_TRUE(w.Forward().enabled);
  w.Next();
  // 2: polishing off.
  ASSERT_EQ(w.page.flow.Index, 2);
  EXPECT_EQ(w.Forward().name, w.Text(keys::Continue));
  EXPECT_TRUE(w.Forward().enabled);
  w.Next();
  // 3: both permissions.
  ASSERT_EQ(w.page.flow.Index, 3);
  EXPECT_FALSE(w.Forward().enabled);
  w.s.Permissions.Microphone = "granted";
  EXPECT_FALSE(w.Forward().enabled);
  w.s.Permissions.Accessibility = "granted";
  EXPECT_TRUE(w.Forward().enabled);
  w.Next();
  // 4: the practice field waits for the model; the listener must run.
  ASSERT_EQ(w.page.flow.Index, 4);
  EXPECT_FALSE(w.Forward().enabled);
  EXPECT_EQ(w.ui.Find("practice"), nullptr);
  w.s.Model.State = "ready";
  w.ui.Step();
  EXPECT_NE(w.ui.Find("practice"), nullptr);
  EXPECT_EQ(w.ui.Get("practice").name, w.Text(keys::OnbTryPlaceholder));
  // The key picker of this step is titled as the dictation key, not as polishing.
  for (const auto& e : w.ui.Surface().Elements()) {
    EXPECT_NE(e.name, w.Text(keys::PolishLabel)) << e.key;
    EXPECT_NE(e.text, w.Text(keys::PolishLabel)) << e.key;
  }
  EXPECT_FALSE(w.Forward().enabled);
  w.s.Hold.Active = true;
  EXPECT_TRUE(w.Forward().enabled);
  w.s.Dictation.State = domain::SessionState("capturing");
  EXPECT_FALSE(w.Forward().enabled);
  w.s.Dictation.State = domain::SessionState("idle");
  w.Next();
  // 5: translation practice, not the last step while a selection reader exists.
  ASSERT_EQ(w.page.flow.Index, 5);
  EXPECT_EQ(w.Forward().name, w.Text(keys::Continue));
  EXPECT_TRUE(w.Forward().enabled);
  EXPECT_NE(w.ui.Find("practice"), nullptr);
  w.Next();
  // 6: the last step finishes.
  ASSERT_EQ(w.page.flow.Index, 6);
  EXPECT_EQ(w.ui.Find("footer/next"), nullptr);
  EXPECT_NE(w.ui.Find("selection-settings/selection-enabled"), nullptr);
  EXPECT_EQ(w.Forward().name, w.Text(keys::OnbFinish));
  EXPECT_TRUE(w.Forward().enabled);
  w.actions.Take();
  w.Next();
  EXPECT_TRUE(Has(w.actions.Take(), "CompleteOnboarding"));
  // Back goes one step at a time.
  w.ui.Click("footer/back");
  w.ui.Step();
  EXPECT_EQ(w.page.flow.Index, 5);
}

// A footer click changes what the content above it shows, which this frame has already drawn: the
// page asks for the next frame itself, so a click with nothing else animating (assistive
// technology's "click", reduced motion) still shows where it led.
TEST(OnboardingPage, AFooterClickIsShownWithoutFurtherInput) {
  struct Case {
    std::string name;
    Step from;
    std::string button, shown;
  };
  const std::vector<Case> cases{
      {"forward", 0, "footer/next", "content/1"},
      {"back", 2, "footer/back", "content/1"},
      {"cloud pages", 2, "footer/next", "content/2/cloud-title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.s.Model.State = "ready";
    w.s.Preferences.Polish = true;
    w.s.Preferences.PolishEngine = "cloud";
    w.page.flow.Index = c.from;
    w.ui.Step();
    w.ui.Settle();
    ASSERT_FALSE(w.ui.Surface().FrameWanted().has_value());
    ASSERT_TRUE(w.ui.Surface().Activate(w.ui.Get(c.button).id));
    w.ui.Step();  // the frame that takes the click
    w.ui.Settle();
    EXPECT_NE(w.ui.Find(c.shown), nullptr);
  }
}

TEST(OnboardingPage, WithoutKeyNorReaderStepFourFinishes) {
  Window w;
  w.s.Preferences.HoldKey.clear();
  w.s.SelectionReader = false;
  w.s.Model.State = "ready";
  w.s.Permissions.Microphone = w.s.Permissions.Accessibility = "granted";
  w.page.flow.Index = 4;
  EXPECT_EQ(w.Forward().name, w.Text(keys::OnbFinish));
  EXPECT_EQ(w.ui.Find("footer/next"), nullptr);
  // Four dots before this one, five in all.
  EXPECT_NE(w.ui.Named(copy::For("en").Step(5, 5)), nullptr);
}

TEST(OnboardingPage, FirstStepButtonFollowsTheAccount) {
  struct Case {
    std::string name;
    bool disabled;
    std::string phase, credential, subject;
    std::string_view label;
    bool enabled;
    std::string host = "id.tovami.app";
  };
  const std::vector<Case> cases{
      {"accounts off", true, "signed_out", "absent", "", keys::OnbStart, true},
      {"signed out", false, "signed_out", "absent", "", keys::OnbContinueLocally, true},
      {"checking", false, "signed_out", "checking", "", keys::Continue, true},
      {"signing in", false, "signing_in", "", "", keys::Continue, false},
      {"signed in", false, "signed_in", "stored", "user-1", keys::Continue, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.s.Account.Issuer = std::string("https://") + c.host;
    w.s.Account.IssuerHost = c.host;
    w.s.Account.Disabled = c.disabled;
    w.s.Account.Phase = c.phase;
    w.s.Account.Credential = c.credential;
    w.s.Account.Subject = c.subject;
    EXPECT_EQ(w.Forward().name, w.Text(c.label));
    EXPECT_EQ(w.Forward().enabled, c.enabled);
    EXPECT_EQ(w.ui.Find("content/0/account") != nullptr, !c.disabled);
  }
}

// A build without an account service (no issuer, or a placeholder one) has nothing to sign in
// to: the first step offers only going on without an account, and asks nothing of the account.
TEST(OnboardingPage, WithoutAnAccountServiceOnlyContinuingWithoutOneIsOffered) {
  for (const std::string host : {"", "id.tovami.example"}) {
    SCOPED_TRACE(host);
    Window w;
    const std::string issuer = host.empty() ? "" : std::string("https://") + host;
    w.s.Account.Issuer = issuer;
    w.s.Account.IssuerHost = host;
    w.s.Account.Portal = issuer.empty() ? "" : issuer + "/account";
    w.s.Account.Credential = "";
    w.actions.Take();
    EXPECT_EQ(w.Forward().name, w.Text(keys::OnbContinueLocally));
    EXPECT_TRUE(w.Forward().enabled);
    EXPECT_EQ(w.ui.Find("content/0/account"), nullptr);
    for (const char* key : {"sign-in", "sign-in-google", "sign-in-github", "sign-in-email", "accept-terms"}) {
      EXPECT_EQ(w.ui.Find(key), nullptr) << key;
    }
    EXPECT_FALSE(Has(w.actions.Take(), "CheckStoredAccount")) << "no account to look for";
    w.Next();
    EXPECT_EQ(w.page.flow.Index, 1);
  }
}

// The practice step as a new user meets it: the field has the focus and is drawn as one, the text
// says to click it, and a dictation that reached only the clipboard is told on the step.
TEST(OnboardingPage, ThePracticeFieldIsFocusedAndACopiedTryIsTold) {
  for (const Step step : {4, 5}) {
    SCOPED_TRACE(step);
    Window w;
    w.s.Model.State = "ready";
    w.s.Hold.Active = true;
    w.s.Permissions.Microphone = "granted";
    w.s.Permissions.Accessibility = "granted";
    w.s.Dictation.SessionID = "before";
    w.s.Dictation.Outcome = contracts::CommitOutcome::kCopied;  // an earlier dictation is not this step's
    w.page.flow.Index = step;
    w.ui.Step();
    w.ui.Step();
    const tk::ElementInfo& field = w.ui.Get("practice");
    EXPECT_TRUE(field.focused) << "the first try goes into the field";
    EXPECT_TRUE(field.editable);
    EXPECT_GE(field.look.border_width, 1.f);
    EXPECT_TRUE(field.look.background.has_value());
    EXPECT_NE(w.ui.Named(w.Text(keys::OnbTryBody)), nullptr);
    EXPECT_EQ(w.ui.Find("practice-copied"), nullptr);

    // The next dictation reaches only the clipboard (the field had lost the focus).
    w.s.Dictation.SessionID = "s1";
    w.s.Dictation.Outcome = contracts::CommitOutcome::kCopied;
    w.ui.Step();
    ASSERT_NE(w.ui.Find("practice-copied"), nullptr);
    EXPECT_NE(w.ui.Named(w.Text(keys::OnbTryCopied)), nullptr);
    // One that is inserted takes the note away.
    w.s.Dictation.SessionID = "s2";
    w.s.Dictation.Outcome = contracts::CommitOutcome::kApplied;
    w.ui.Step();
    EXPECT_EQ(w.ui.Find("practice-copied"), nullptr);
  }
}

TEST(OnboardingPage, CloudEngineOpensTheProviderPages) {
  Window w;
  w.s.Preferences.Polish = true;
  w.s.Preferences.PolishEngine = "cloud";
  w.s.Cloud.Phase = "disconnected";
  w.page.flow.Index = 2;
  EXPECT_EQ(w.Forward().name, w.Text(keys::Continue));
  w.Next();
  EXPECT_EQ(w.page.flow.Index, 2);
  EXPECT_TRUE(w.page.cloudOpen);
  EXPECT_NE(w.ui.Find("content/2/cloud-title"), nullptr);
  EXPECT_EQ(w.Forward().name, w.Text(keys::Skip));
  EXPECT_TRUE(w.Forward().enabled);
  w.s.Cloud.Phase = "verifying";
  EXPECT_FALSE(w.Forward().enabled);
  w.s.Cloud.Phase = "connected";
  EXPECT_EQ(w.Forward().name, w.Text(keys::Skip));  // no model chosen yet
  w.s.Preferences.CloudModel = "model-a";
  EXPECT_EQ(w.Forward().name, w.Text(keys::Continue));
  // Back with nothing to undo closes the pages and stays on the step.
  w.ui.Click("footer/back");
  w.ui.Step();
  EXPECT_FALSE(w.page.cloudOpen);
  EXPECT_EQ(w.page.flow.Index, 2);
}

TEST(OnboardingPage, StepsEnterFromTheDirectionOfTheMove) {
  EXPECT_FLOAT_EQ(TopBar(0, false), 44);
  EXPECT_FLOAT_EQ(TopBar(32, false), 48);
  EXPECT_FLOAT_EQ(TopBar(32, true), 80);
  Window w;
  EXPECT_FLOAT_EQ(w.ui.Get("top").bounds.h, 44);
  const tk::Transition* first = w.EntryOf(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->from, (tk::Pose{0, 10, 1, 0}));
  EXPECT_EQ(first->to, (tk::Pose{0, 0, 0.98f, 0}));
  ASSERT_TRUE(first->motion.spring.has_value());
  const tk::Spring want = tk::Spring::FromDuration(0.52f, 0.04f);
  EXPECT_FLOAT_EQ(first->motion.spring->stiffness, want.stiffness);
  EXPECT_FLOAT_EQ(first->motion.spring->damping, want.damping);
  w.Next();
  ASSERT_NE(w.EntryOf(1), nullptr);
  EXPECT_EQ(w.EntryOf(1)->from, (tk::Pose{28, 0, 1, 0}));
  w.ui.Click("footer/back");
  w.ui.Step();
  ASSERT_NE(w.EntryOf(0), nullptr);
  EXPECT_EQ(w.EntryOf(0)->from, (tk::Pose{-28, 0, 1, 0}));
}

TEST(OnboardingPage, LeavingTheKeyStepEndsItsRecording) {
  Window w;
  w.page.flow.Index = 4;
  w.ui.Step();
  w.page.holdPicker.Open(w.s, w.actions, "dictation");
  ASSERT_FALSE(w.s.Hold.Recording.empty());
  w.ui.Step();
  EXPECT_FALSE(w.s.Hold.Recording.empty());  // still on its step
  w.page.flow.Index = 3;
  w.ui.Step();
  EXPECT_TRUE(w.s.Hold.Recording.empty());
  // `release` ends the translation picker's recording too.
  w.page.flow.Index = 5;
  w.ui.Step();
  w.page.translatePicker.Open(w.s, w.actions, "translation");
  ASSERT_FALSE(w.s.Hold.Recording.empty());
  w.page.Release(w.s, w.actions);
  EXPECT_TRUE(w.s.Hold.Recording.empty());
}

TEST(OnboardingPage, SwitchedOnlyWhenAShownKeyChanges) {
  Window w;
  w.page.flow.Index = 4;
  w.ui.Step();
  EXPECT_EQ(w.page.chosen, "right_alt");
  EXPECT_EQ(w.page.switched, 0);
  w.s.Preferences.HoldKey = "left_ctrl";
  w.ui.Step();
  EXPECT_EQ(w.page.chosen, "left_ctrl");
  EXPECT_GT(w.page.switched, 0);
  w.page.flow.Index = 3;
  w.ui.Step();
  EXPECT_EQ(w.page.chosen, "");
  EXPECT_EQ(w.page.switched, 0);
  // Step 5 with the translate key off shows the dictation key and keeps the details closed.
  w.s.Preferences.TranslateKey = "off";
  w.page.flow.Index = 5;
  w.ui.Step();
  EXPECT_EQ(w.page.chosen, "left_ctrl");
  EXPECT_EQ(w.ui.Find("translation-details/translation-key"), nullptr);
}

// Read from the real window as assistive technologies get it: each permission of the step is an
// object of its own, named by its permission, holding its button (or its status), in a card named
// for what it asks (not by its first row).
TEST(OnboardingPage, EachPermissionRowIsANamedObjectInTheRealWindow) {
  features::testing::LoadResources();
  const copy::Catalog c = copy::For("en");
  runtime::State s = Fresh();
  s.Permissions.Microphone = "granted";
  s.Permissions.Accessibility = "undetermined";
  Shell actions(&s);
  Page page;
  page.flow.Index = 3;
  ASSERT_TRUE(tk::testing::StartDesktop());
  tk::testing::SetSystemPreferences(false, true);
  auto window = tk::testing::TestWindow::Open("Onboarding", 0, 0, 980, 680,
                                              [&](tk::Frame& f) { page.Render(f, s, actions); });
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->Exposed());
  std::vector<tk::testing::TestWindow::Accessible> tree;
  // The objects follow the frame that laid the step out.
  EXPECT_TRUE(tk::testing::PumpUntil([&] {
    tree = window->Accessibles();
    return std::any_of(tree.begin(), tree.end(), [&](const auto& a) { return a.name == c.Text(keys::Allow); });
  }));
  const auto card = std::find_if(tree.begin(), tree.end(), [&](const auto& a) {
    return a.name == c.Text(keys::OnbPermissionsTitle) && a.role == "panel";
  });
  ASSERT_NE(card, tree.end()) << "no object named " << c.Text(keys::OnbPermissionsTitle);
  for (const std::string_view title : {keys::MicPermission, keys::AXPermission}) {
    SCOPED_TRACE(std::string(title));
    EXPECT_EQ(std::count_if(tree.begin(), tree.end(),
                            [&](const auto& a) { return a.name == c.Text(title) && a.role == "panel"; }),
              1);
    // Inside the card.
    const auto in_card = std::find_if(card + 1, tree.end(), [&](const auto& a) {
      return a.depth <= card->depth || (a.name == c.Text(title) && a.role == "panel");
    });
    EXPECT_TRUE(in_card != tree.end() && in_card->depth > card->depth);
    auto row = std::find_if(tree.begin(), tree.end(),
                            [&](const auto& a) { return a.name == c.Text(title) && a.role == "panel"; });
    ASSERT_NE(row, tree.end()) << "no object named " << c.Text(title);
    // Its own subtree holds the title's text and what the row offers.
    bool offers = false;
    for (auto in = row + 1; in != tree.end() && in->depth > row->depth; ++in)
      offers = offers || (title == keys::AXPermission ? in->role == "push button" && in->name == c.Text(keys::Allow)
                                                      : !in->name.empty() && in->name != c.Text(title));
    EXPECT_TRUE(offers);
  }
}

// Every step in the real window at the size the program opens it, in both languages, with as
// much as each step can hold (permissions still to give, the practice field, the cloud
// providers' list): the footer's buttons are on the window, not laid out below it.
TEST(OnboardingPage, EveryStepsFooterIsInsideTheRealWindow) {
  features::testing::LoadResources();
  runtime::State s = Fresh();
  s.Permissions.Microphone = "undetermined";
  s.Permissions.Accessibility = "undetermined";
  s.Model.State = "ready";
  s.Preferences.Polish = true;
  s.Preferences.PolishEngine = "cloud";
  s.Cloud.Phase = "disconnected";
  Shell actions(&s);
  Page page;
  ASSERT_TRUE(tk::testing::StartDesktop());
  tk::testing::SetSystemPreferences(false, true);
  // The onboarding window's size in the program (it cannot be resized).
  auto window = tk::testing::TestWindow::Open("Onboarding", 0, 0, 840, 560,
                                              [&](tk::Frame& f) { page.Render(f, s, actions); });
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->Exposed());
  struct Case {
    Step step;
    bool cloud;
  };
  const Case cases[] = {{0, false}, {1, false}, {2, false}, {2, true}, {3, false}, {4, false}, {5, false}, {6, false}};
  for (const char* language : {"en", "zh-CN"}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(language) + " step " + std::to_string(k.step) + (k.cloud ? " cloud pages" : ""));
      s.Preferences.UILanguage = language;
      page.flow.Index = k.step;
      page.cloudOpen = k.cloud;
      page.cloud = {};
      // Two frames built from this state, the second on the first's layout (a step's
      // illustration may go on asking for more, so the window is not waited on to settle).
      for (int i = 0; i < 2; ++i) {
        const std::uint64_t before = window->Host().Frames();
        window->Host().Redraw();
        ASSERT_TRUE(tk::testing::PumpUntil([&] { return window->Host().Frames() > before; }));
      }
      // The footer's buttons by the names this frame gave them.
      std::vector<std::string> footer;
      const platform::ui::Surface& surface = window->Surface();
      for (const auto& e : surface.Elements()) {
        const tk::ElementInfo* parent = surface.Find(e.parent);
        if (parent != nullptr && parent->key == "footer" && e.role == tk::Role::Button) footer.push_back(e.name);
      }
      ASSERT_EQ(footer.size(), k.step == 0 ? 1u : 2u);
      std::vector<tk::testing::TestWindow::Accessible> tree;
      tk::testing::TestWindow::Accessible frame;
      const auto button = [&](const std::string& name) {
        return std::find_if(tree.begin(), tree.end(),
                            [&](const auto& a) { return a.role == "push button" && a.name == name && a.h > 0; });
      };
      // The objects follow the frame that laid the step out.
      ASSERT_TRUE(tk::testing::PumpUntil([&] {
        tree = window->Accessibles();
        return !tree.empty() && std::all_of(footer.begin(), footer.end(), [&](const auto& n) { return button(n) != tree.end(); });
      })) << footer.front();
      frame = tree.front();
      ASSERT_GT(frame.h, 0);
      for (const std::string& name : footer) {
        const auto b = button(name);
        EXPECT_GE(b->y, frame.y) << name;
        EXPECT_LE(b->y + b->h, frame.y + frame.h) << name << " ends at " << b->y + b->h << ", the window at "
                                                  << frame.y + frame.h;
      }
    }
  }
}

// Light and dark on the permissions step (reduced motion: the demo is a still), as goldens this
// build made, with the canvas behind the main column.
class OnboardingGolden : public ::testing::TestWithParam<bool> {};

TEST_P(OnboardingGolden, MatchesTheGoldenImage) {
  const bool dark = GetParam();
  Window w(dark);
  w.page.flow.Index = 3;
  w.s.Permissions.Microphone = "granted";
  w.ui.Step();
  w.ui.Settle();
  const tk::RgbaImage shot = w.ui.Render();
  EXPECT_EQ(shot.At(970, 400), theme::Resolve(dark).Canvas);
  const std::string golden = std::string(TOVAMI_SOURCE_DIR) + "/desktop/ui/pages/onboarding/testdata/permissions_" +
                             (dark ? "dark" : "light") + ".png";
  const std::string mismatch = tk::testing::CheckGolden(shot, golden, 2, 0.004);
  EXPECT_TRUE(mismatch.empty()) << mismatch;
}

INSTANTIATE_TEST_SUITE_P(Modes, OnboardingGolden, ::testing::Bool());

}  // namespace
}  // namespace tovami::ui::onboarding
