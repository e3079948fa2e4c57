/*
 * Tests the cloud pages without a desktop: an offscreen window draws them, and a recorder captures
 * the calls they make. Tests set `state.Cloud` by hand in place of the service, call `Step` to
 * draw a frame, then inspect elements, `Nav` and the recorded calls. The failure rules and `Check`
 * are also tested directly as tables of cases.
 */
#include "desktop/ui/features/cloud/cloud.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/theme/theme.h"

namespace tovami::ui::cloud {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using runtime::testing::RecordingActions;

// Member order matters: `actions` takes the address of `state`, the window's callback uses the
// members before it, and `ui` refers into `window`. The callback holds `this`, so a harness must
// stay where it was built.
struct Harness {
  State state;
  RecordingActions actions{&state};
  Nav nav;
  bool summary = false;
  bool clicked = false;
  features::testing::Window window{640, 900, 0, [this](Frame& f, const Tokens& tokens) {
    if (summary) {
      // Keeps a click once seen, because later frames return false again.
      clicked = Summary(f, state, actions, tokens) || clicked;
    } else {
      Pages(f, state, actions, nav, tokens);
    }
  }};
  tk::Offscreen& ui = window.ui;
  static std::string T(std::string_view key) { return copy::For("en").Text(key); }
};

TEST(CloudFailure, ShowFailureMatrix) {
  struct Case {
    std::string failure, failure_provider, phase, provider;  // the cloud status
    std::string page, connecting;                            // the pages
    bool shown;
  };
  const std::vector<Case> cases = {
      // Rule 1: a store failure on the list, its own page, or everywhere when nobody is named.
      {"SECURE_STORE", "openai", "disconnected", "", "", "", true},
      {"SECURE_STORE", "openai", "disconnected", "", "openai", "", true},
      {"SECURE_STORE", "openai", "disconnected", "", "anthropic", "", false},
      {"SECURE_STORE", "", "disconnected", "", "anthropic", "", true},
      // Rule 2: the attempt started on the open page.
      {"REJECTED", "openai", "connected", "anthropic", "openai", "openai", true},
      {"REJECTED", "openai", "connected", "anthropic", "openai", "", false},
      {"REJECTED", "openai", "connected", "anthropic", "", "", false},
      {"REJECTED", "openai", "connected", "anthropic", "anthropic", "", false},
      {"TIMEOUT", "chatgpt", "disconnected", "", "chatgpt", "chatgpt", true},
      // Rule 3: the connected provider's own failure, on the list or its page.
      {"MODELS", "", "connected", "anthropic", "", "", true},
      {"MODELS", "anthropic", "connected", "anthropic", "anthropic", "", true},
      {"MODELS", "anthropic", "connected", "anthropic", "openai", "", false},
      {"NETWORK", "", "disconnected", "anthropic", "", "", false},
      // Codes without a notice.
      {"ADDRESS", "openai-compatible", "disconnected", "", "openai-compatible", "openai-compatible", false},
      {"CANCELLED", "", "connected", "openai", "", "", false},
      {"", "", "connected", "openai", "", "", false},
  };
  // Calls the function without drawing, so each row tests only the decision. `page` is the open
  // provider page, and empty means the list.
  for (const Case& c : cases) {
    runtime::Cloud cl;
    cl.Failure = c.failure;
    cl.FailureProvider = c.failure_provider;
    cl.Phase = c.phase;
    cl.Provider = c.provider;
    Nav nav;
    nav.Provider = c.page;
    nav.connecting = c.connecting;
    EXPECT_EQ(ShowFailure(nav, cl), c.shown) << c.failure << " " << c.failure_provider << " " << c.phase << " "
                                             << c.provider << " page " << c.page << " connecting " << c.connecting;
  }
}

TEST(CloudFailure, RetryOnlyForModelsOrNetworkOfTheConnectedProvider) {
  struct Case {
    std::string failure, failure_provider, page, connecting;
    bool notice, retry;
  };
  // "anthropic" is connected in every row. The third row shows a notice because the attempt came
  // from the open page, but offers no retry, as the failure belongs to "openai".
  const std::vector<Case> cases = {
      {"MODELS", "", "", "", true, true},
      {"NETWORK", "anthropic", "anthropic", "", true, true},
      {"NETWORK", "openai", "openai", "openai", true, false},  // another provider's attempt
      {"REJECTED", "", "", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure + " " + c.page + " " + c.connecting);
    Harness h;
    // Filled by position, so the values must follow the field order of `runtime::Cloud`. The
    // non-empty model list also keeps `Check` from adding a call of its own.
    h.state.Cloud = {"connected", "anthropic", "", {"claude"}, false, {"anthropic"}, c.failure, c.failure_provider};
    h.nav.Provider = c.page;
    h.nav.connecting = c.connecting;
    h.ui.Step();
    EXPECT_EQ(h.ui.Find("cloud-notice") != nullptr, c.notice);
    EXPECT_EQ(h.ui.Find("cloud-notice/cloud-retry") != nullptr, c.retry);
    if (!c.retry) continue;
    // Drops whatever was recorded before, so the next `Take` holds only the result of the click.
    h.actions.Take();
    h.ui.Click("cloud-notice/cloud-retry");
    EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"ListCloudModels"});
    // A running listing must leave the button visible but disabled.
    h.state.Cloud.Listing = true;
    h.ui.Step();
    EXPECT_FALSE(h.ui.Get("cloud-notice/cloud-retry").enabled);
  }
}

TEST(CloudPages, NavigationBackAndTitle) {
  // Every field gets a value, so the checks below can tell which ones each step back clears.
  Nav nav{"openai", "sk-1", "x", true, "openai", "x", "ADDRESS", "anthropic"};
  State state;
  RecordingActions actions;
  EXPECT_EQ(Title(state, actions, nav), "OpenAI");
  EXPECT_TRUE(nav.Back());
  // The joined string is empty only if all six fields are.
  EXPECT_EQ(nav.Provider + nav.Key + nav.BaseURL + nav.connecting + nav.submittedBase + nav.announced, "");
  EXPECT_TRUE(nav.Compact);
  EXPECT_EQ(nav.changing, "anthropic");
  EXPECT_EQ(Title(state, actions, nav), Harness::T(keys::CloudTitle));
  // The second step ends the compact change, and the third finds nothing left to undo and returns
  // false.
  EXPECT_TRUE(nav.Back());
  EXPECT_EQ(nav.changing, "");
  EXPECT_FALSE(nav.Back());
}

TEST(CloudPages, CheckListsOnceWhileModelsAreMissing) {
  struct Case {
    std::string phase;
    std::vector<std::string> models;
    bool listing;
    std::string failure;
    bool lists;
    bool listed = false;  // a listing answered
  };
  // The first row meets every condition for a listing. Each other row differs from it in a single
  // condition, so a check that goes missing makes its own row fail.
  const std::vector<Case> cases = {
      {"connected", {}, false, "", true},        {"connected", {"m"}, false, "", false},
      {"connected", {}, true, "", false},        {"connected", {}, false, "MODELS", false},
      {"verifying", {}, false, "", false},       {"disconnected", {}, false, "", false},
      // The provider listed no models: that is the answer, not a reason to ask again.
      {"connected", {}, false, "", false, true},
  };
  for (const Case& c : cases) {
    State s;
    // Built without a state, so a recorded call cannot change the case being tested.
    RecordingActions actions;
    s.Cloud.Phase = c.phase;
    s.Cloud.Models = c.models;
    s.Cloud.Listing = c.listing;
    s.Cloud.Failure = c.failure;
    s.Cloud.ModelsListed = c.listed;
    Check(s, actions);
    EXPECT_EQ(actions.calls.size(), c.lists ? 1u : 0u) << c.phase << " " << c.listing << " " << c.failure;
  }
}

TEST(CloudPages, KeyIsAPasswordInputEmptiedByConnectAndSuccessReturnsToTheList) {
  Harness h;
  h.state.Cloud.Phase = "disconnected";
  h.ui.Step();
  h.ui.Click("provider-openai");
  EXPECT_EQ(h.nav.Provider, "openai");
  h.ui.Step();
  // No key has been typed yet, so the form is incomplete.
  EXPECT_FALSE(h.ui.Get("cloud-connect").enabled);
  h.ui.Focus("cloud-key");
  h.ui.Type("sk-secret-123");
  h.ui.Step();
  EXPECT_EQ(h.nav.Key, "sk-secret-123");
  const tk::ElementInfo& field = h.ui.Get("cloud-key");
  EXPECT_TRUE(field.password);
  EXPECT_EQ(field.role, tk::Role::Password);
  // Looks through all elements, not just the field, in case the key turns up in a label or another
  // text.
  for (const auto& e : h.ui.Surface().Elements()) {
    EXPECT_EQ(e.text.find("secret"), std::string::npos);
    EXPECT_EQ(e.name.find("secret"), std::string::npos);
  }
  ASSERT_TRUE(h.ui.Get("cloud-connect").enabled);
  h.ui.Click("cloud-connect");
  // The last argument is empty because "openai" takes no base URL.
  EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"ConnectCloudKey(openai, sk-secret-123, )"});
  EXPECT_EQ(h.nav.Key, "");
  EXPECT_EQ(h.nav.connecting, "openai");
  // Verifying: a cancel instead of Connect; then the service connects the provider.
  h.state.Cloud = {"verifying", "openai", "", {}, false, {}, "", ""};
  h.ui.Step();
  h.ui.Click("cloud-cancel");
  EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"CancelCloud"});
  h.state.Cloud = {"connected", "openai", "", {"gpt-x"}, false, {"openai"}, "", ""};
  h.ui.Step();
  h.ui.Step();
  // The page closed by itself: `Pages` saw the connected provider match the attempt and stepped
  // back before drawing.
  EXPECT_EQ(h.nav.Provider, "");
  EXPECT_EQ(h.ui.Named(Harness::T(keys::CloudInUse)) != nullptr, true);
  // The model field takes any name.
  h.ui.Focus("cloud-model");
  h.ui.Type("my-own-model");
  h.ui.Step();
  // The listed models hold only "gpt-x", so this name was accepted purely as typed.
  EXPECT_EQ(h.state.Preferences.CloudModel, "my-own-model");
  h.ui.Click("cloud-reasoning");
  EXPECT_TRUE(h.state.Preferences.CloudReasoning);
}

TEST(CloudPages, AddressErrorUnderTheBaseFieldAnnouncedOnce) {
  Harness h;
  h.nav.Provider = "openai-compatible";
  h.ui.Step();
  h.ui.Focus("cloud-base");
  // Blanks alone do not count as an address, so Connect stays disabled even with a key present.
  h.ui.Type("   ");
  h.ui.Focus("cloud-key");
  h.ui.Type("k");
  h.ui.Step();
  EXPECT_FALSE(h.ui.Get("cloud-connect").enabled);
  // Any non-blank text may be submitted; the page does not judge the address itself and waits for
  // the "ADDRESS" failure.
  h.nav.BaseURL = "ftp://host";
  h.ui.Step();
  h.ui.Click("cloud-connect");
  EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"ConnectCloudKey(openai-compatible, k, ftp://host)"});
  EXPECT_EQ(h.nav.submittedBase, "ftp://host");
  h.state.Cloud.Failure = "ADDRESS";
  h.state.Cloud.FailureProvider = "openai-compatible";
  h.ui.Step();
  const std::string message = Harness::T(keys::CloudFailAddress);
  EXPECT_EQ(h.ui.Get("cloud-base").error, message);
  EXPECT_EQ(h.ui.Surface().Announcements(), std::vector<std::string>{message});
  // "ADDRESS" has no general notice, so the message appears only at the field.
  EXPECT_EQ(h.ui.Find("cloud-notice"), nullptr);
  // The error is drawn again in this frame, but `announced` keeps it from being spoken a second
  // time.
  h.ui.Step();
  EXPECT_TRUE(h.ui.Surface().Announcements().empty());
  EXPECT_EQ(h.nav.announced, "ADDRESS");
  // Editing the submitted address detaches the page from the attempt.
  h.nav.BaseURL = "https://host";
  // Two frames are needed: the first still draws the error and only afterwards clears
  // `connecting`, so the second is the first one without it.
  h.ui.Step();
  h.ui.Step();
  EXPECT_EQ(h.nav.connecting, "");
  EXPECT_EQ(h.ui.Get("cloud-base").error, "");
}

TEST(CloudPages, SavedUseCompactChangeAndSummary) {
  Harness h;
  h.state.Cloud = {"connected", "anthropic", "", {"claude"}, false, {"anthropic", "openai"}, "", ""};
  h.nav.Compact = true;
  h.ui.Step();
  // In compact mode the card in use hides the provider rows until "change" is pressed.
  EXPECT_EQ(h.ui.Find("provider-openai"), nullptr);
  h.ui.Click("cloud-change");
  EXPECT_EQ(h.nav.changing, "anthropic");
  h.ui.Step();
  // "openai" is saved but not connected, which is why its row has this button.
  h.ui.Click("cloud-use-openai");
  EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"ActivateCloud(openai)"});
  h.ui.Click("provider-openai");
  h.ui.Step();
  // The status still names "anthropic" as connected, so the openai page shows the saved card
  // instead of a key form.
  EXPECT_NE(h.ui.Named(Harness::T(keys::CloudSaved)), nullptr);
  // Losing the connection ends the change, even though a provider page is open.
  h.state.Cloud.Phase = "disconnected";
  h.ui.Step();
  EXPECT_EQ(h.nav.changing, "");

  Harness s;
  s.summary = true;
  struct Case {
    std::string phase, model, text;
  };
  // The second row falls back to the provider's name because no model is saved. The third has a
  // model but is not connected yet, so the model must not be shown.
  for (const Case& c : std::vector<Case>{{"connected", "claude-x", "claude-x"},
                                         {"connected", "", "Anthropic"},
                                         {"verifying", "claude-x", Harness::T(keys::CloudNotConnected)}}) {
    s.state.Cloud.Phase = c.phase;
    s.state.Cloud.Provider = "anthropic";
    s.state.Preferences.CloudModel = c.model;
    s.ui.Step();
    EXPECT_NE(s.ui.Named(c.text), nullptr) << c.text;
  }
  s.ui.Click("cloud-summary");
  EXPECT_TRUE(s.clicked);
}

}  // namespace
}  // namespace tovami::ui::cloud
