/*
 * Drives the account blocks through an offscreen window and checks what they draw, which commands
 * they send and which addresses they open. Most tests fill a `Harness` state, set `block` to the
 * function under test, step a frame and then look elements up by key or by name. The blocks read
 * the state afresh in each frame, so a change to it shows only after another step. Commands land
 * in the recording actions and links in `opened`, so no sign-in is started and no browser appears.
 * The last test also swaps the picture decoder, which is shared by the process and has to be put
 * back.
 */
#include "desktop/ui/features/signin/signin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/ui/features/links/links.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/assets/assets.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/theme/theme.h"
#include "testsupport/wait.h"

namespace tovami::ui::signin {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using runtime::testing::RecordingActions;

// Members are built in the order they stand: `block` comes before `window`, whose callback reads
// it, and `ui` refers into `window`. The callback and the opener both hold `this`, so a harness
// must stay where it was made.
struct Harness {
  State state;
  RecordingActions actions{&state};
  Choice choice;
  std::function<void(Frame&, Tokens)> block;
  features::testing::Window window{640, 700, 0, [this](Frame& f, const Tokens& tokens) {
    // Calling an empty `std::function` throws, so a frame drawn before the test sets `block` has
    // to be left empty.
    if (block) block(f, tokens);
  }};
  tk::Offscreen& ui = window.ui;
  std::vector<std::string> opened;
  Harness() {
    links::SetOpener([this](const std::string& a) { opened.push_back(a); });
  }
  // The opener is set for the whole process and its lambda points at this harness, so it must be
  // dropped before `opened` goes away.
  ~Harness() { links::SetOpener({}); }
  static std::string T(std::string_view key) { return copy::For("en").Text(key); }
  // Keys with "/" in them (portal paths) are not key paths: click by the exact key.
  void ClickExact(std::string_view key) {
    // `ASSERT_NE` returns from this helper only. When the key is missing the test itself runs on,
    // with the failure recorded and nothing clicked.
    const tk::ElementInfo* e = ui.Surface().FindKey(key);
    ASSERT_NE(e, nullptr) << key;
    const tk::Point p{e->bounds.x + e->bounds.w / 2, e->bounds.y + e->bounds.h / 2};
    ui.Surface().PointerMove(p);
    ui.Surface().PointerDown(p);
    ui.Surface().PointerUp(p);
    // One more frame after the release lets code that asks for clicks while it draws see this one.
    ui.Step();
  }
};

// The rows fix the order of the rules. "signing_in" wins even over a subject with a stored
// credential; next a subject gives the profile, whatever the phase; only without one do the phase
// and then the credential choose between checking, restoring and the offer. The last row shows
// that "signed_in" without a subject is still an offer.
TEST(SignInViews, DerivedInOrder) {
  struct Case {
    std::string phase, subject, credential;
    View view;
  };
  const std::vector<Case> cases = {
      {"signing_in", "sub", "stored", View::Waiting},   {"signed_in", "sub", "", View::Profile},
      {"refreshing", "sub", "", View::Profile},          {"signing_out", "sub", "", View::Profile},
      {"refreshing", "", "", View::Checking},            {"signing_out", "", "", View::Restoring},
      {"signed_out", "", "checking", View::Checking},    {"signed_out", "", "stored", View::Restoring},
      {"signed_out", "", "absent", View::Offer},         {"signed_out", "", "", View::Offer},
      {"signed_in", "", "unreadable", View::Offer},
  };
  for (const Case& c : cases) {
    runtime::Account a;
    a.Phase = c.phase;
    a.Subject = c.subject;
    a.Credential = c.credential;
    EXPECT_EQ(ViewOf(a), c.view) << c.phase << " " << c.subject << " " << c.credential;
  }
}

// Each row gets a harness of its own, so no calls or click state carry over. An empty `detail` or
// `click` means that check is skipped, as for "checking", which has no command to press.
TEST(SignInCard, EachViewShowsItsRowAndCommands) {
  struct Case {
    std::string phase, subject, credential;
    std::string title, detail;
    std::string click;  // element clicked
    std::string sends;
    bool terms;
  };
  const std::vector<Case> cases = {
      {"signed_out", "", "absent", "https://id.acme.test", "", "sign-in", "SignIn(false)", true},
      {"signing_in", "", "absent", Harness::T(keys::AccTitle), Harness::T(keys::AccWaiting), "cancel-sign-in",
       "CancelSignIn", false},
      {"signed_out", "", "checking", Harness::T(keys::AccTitle), Harness::T(keys::AccChecking), "", "", false},
      {"signed_out", "", "stored", Harness::T(keys::AccTitle), Harness::T(keys::AccStoredDetail), "sign-out",
       "SignOut", false},
      {"signed_in", "sub", "stored", "Ada <b>Lovelace</b>", "ada@example.com", "sign-out", "SignOut", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase + " " + c.credential);
    Harness h;
    h.block = [&](Frame& f, Tokens t) { Card(f, h.state, h.actions, t); };
    h.state.Account.Issuer = "https://id.acme.test";
    h.state.Account.IssuerHost = "id.acme.test";
    h.state.Account.Phase = c.phase;
    h.state.Account.Subject = c.subject;
    h.state.Account.Credential = c.credential;
    // The spaces around the name must be trimmed and the tags shown as plain text: the last row
    // looks for exactly "Ada <b>Lovelace</b>".
    h.state.Account.Name = " Ada <b>Lovelace</b> ";
    h.state.Account.Email = "ada@example.com";
    h.ui.Step();
    EXPECT_NE(h.ui.Named(c.title), nullptr) << c.title;
    if (!c.detail.empty()) {
      EXPECT_NE(h.ui.Named(c.detail), nullptr) << c.detail;
    }
    EXPECT_EQ(h.ui.Find("terms") != nullptr, c.terms);
    if (!c.click.empty()) {
      EXPECT_TRUE(h.ui.Get(c.click).enabled);
      h.ui.Click(c.click);
      EXPECT_EQ(h.actions.Take(), std::vector<std::string>{c.sends});
    }
  }
}

// One account is changed step by step, so each check builds on the state left by the one before. A
// name equal to the e-mail address must give one line, not two, and a sign-in the user cancelled
// must raise no notice.
TEST(SignInCard, BusyDisablesAndNoticeAndNames) {
  Harness h;
  h.block = [&](Frame& f, Tokens t) { Card(f, h.state, h.actions, t); };
  auto& a = h.state.Account;
  a.Phase = "signing_out";
  a.Subject = "sub";
  a.Email = "ada@example.com";
  a.Name = "ada@example.com";
  h.ui.Step();
  EXPECT_FALSE(h.ui.Get("sign-out").enabled);
  EXPECT_NE(h.ui.Named("ada@example.com"), nullptr);
  int lines = 0;
  // Adds one for each element whose text is the address, since `Named` alone could not tell one
  // line from two.
  for (const auto& e : h.ui.Surface().Elements()) lines += e.text == "ada@example.com";
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(h.ui.Find("account-notice"), nullptr);
  // Neither name nor e-mail: the fallback line.
  a.Name.clear();
  a.Email.clear();
  a.Phase = "signed_in";
  a.ErrorCode = "SIGN_IN_CANCELLED";
  h.ui.Step();
  EXPECT_NE(h.ui.Named(Harness::T(keys::AccSignedIn)), nullptr);
  EXPECT_EQ(h.ui.Find("account-notice"), nullptr);
  a.ErrorCode.clear();
  // The error code is cleared first, so the notice can come only from a sign-out that tried to
  // revoke without a confirmed result.
  a.SignOut.RevokeAttempted = true;
  h.ui.Step();
  EXPECT_NE(h.ui.Named(Harness::T(keys::AccRevokeUnconfirmed)), nullptr);
  a.Disabled = true;
  h.ui.Step();
  EXPECT_EQ(h.ui.Find("account-card"), nullptr);
}

// A build made without an account service (its issuer a placeholder address) says so, in the
// interface's language, instead of offering the placeholder and blaming the connection.
TEST(SignInCard, WithoutAnAccountServiceSaysSo) {
  // Texts are compared with the catalogue of the language being tested, so falling back to English
  // would fail the "zh-CN" round.
  for (const std::string language : {"en", "zh-CN"}) {
    SCOPED_TRACE(language);
    const copy::Catalog c = copy::For(language);
    Harness h;
    h.block = [&](Frame& f, Tokens t) { Card(f, h.state, h.actions, t); };
    h.state.Preferences.UILanguage = language;
    h.state.Account.Issuer = "https://id.tovami.example";
    h.state.Account.IssuerHost = "id.tovami.example";
    h.state.Account.Phase = "signed_out";
    h.state.Account.Credential = "absent";
    h.ui.Step();
    EXPECT_EQ(h.ui.Named("https://id.tovami.example"), nullptr);
    EXPECT_NE(h.ui.Named(c.Text(keys::AccTitle)), nullptr);
    EXPECT_NE(h.ui.Named(c.Text(keys::AccNoService)), nullptr);
    EXPECT_FALSE(h.ui.Get("sign-in").enabled) << "nothing to sign in to";
    // A discovery error over "transport" would normally be told as a connection problem. With a
    // placeholder issuer the notice must name the absent service instead.
    h.state.Account.ErrorCode = "DISCOVERY";
    h.state.Account.ErrorDetail = "transport";
    h.ui.Step();
    h.ui.Settle();
    EXPECT_NE(h.ui.Named(c.Text(keys::AccErrNoService)), nullptr);
    EXPECT_EQ(h.ui.Named(c.Text(keys::AccErrDiscovery)), nullptr);
  }
}

// Sign-in is offered only with a service to sign in to: no issuer, or a placeholder one, leaves
// the button disabled beside the note; a real issuer enables it.
TEST(SignInCard, SignInIsEnabledOnlyWithAnAccountService) {
  // The first element spells out `std::pair`, which fixes the type of the list as a pair of `const
  // char*` and `bool`; the braced ones after it convert to that. Both a name ending in ".example"
  // and one under "example.org" count as placeholders.
  for (const auto& [host, enabled] : {std::pair{"", false}, {"id.tovami.example", false},
                                      {"accounts.example.org", false}, {"id.tovami.app", true}}) {
    SCOPED_TRACE(host);
    Harness h;
    h.block = [&](Frame& f, Tokens t) { Card(f, h.state, h.actions, t); };
    h.state.Account.Issuer = *host ? std::string("https://") + host : "";
    h.state.Account.IssuerHost = host;
    h.state.Account.Phase = "signed_out";
    h.state.Account.Credential = "absent";
    h.ui.Step();
    EXPECT_EQ(h.ui.Get("sign-in").enabled, enabled);
    EXPECT_EQ(h.ui.Named(copy::For("en").Text(keys::AccNoService)) != nullptr, !enabled);
  }
}

// Runs all 20 combinations of five credentials, two phases and the disabled flag; just one may
// send a call. Since "checking" already blocks it, calling `Check` again while an answer is
// pending sends nothing more.
TEST(SignInCheck, OnlyWhileSignedOutWithoutACredential) {
  for (std::string cred : {"", "checking", "stored", "absent", "unreadable"}) {
    for (std::string phase : {"signed_out", "signing_in"}) {
      for (bool disabled : {false, true}) {
        State s;
        RecordingActions actions;
        s.Account.Phase = phase;
        s.Account.Credential = cred;
        s.Account.Disabled = disabled;
        Check(s, actions);
        EXPECT_EQ(actions.calls.size(), cred.empty() && phase == "signed_out" && !disabled ? 1u : 0u)
            << cred << " " << phase << " " << disabled;
      }
    }
  }
}

// Follows one page through its states: terms not accepted, accepted, busy, and without a portal.
// `Onboarding` writes the ticks into `choice`, which outlives the frames, so they hold through the
// later steps.
TEST(SignInOnboarding, MethodsWaitForTheTermsAndConsentLinksOpenTheirPages) {
  Harness h;
  h.block = [&](Frame& f, Tokens t) { Onboarding(f, h.state, h.actions, h.choice, t); };
  h.state.Account.Issuer = "https://id.tovami.app";  // a build with an account service
  h.state.Account.IssuerHost = "id.tovami.app";
  h.state.Account.Portal = "https://account.example";
  h.ui.Step();
  for (std::string m : {"sign-in-google", "sign-in-github", "sign-in-email"}) EXPECT_FALSE(h.ui.Get(m).enabled) << m;
  EXPECT_EQ(h.ui.Find("sign-in"), nullptr);
  // The button is drawn but disabled, so the click must leave no call behind.
  h.ui.Click("sign-in-google");
  EXPECT_TRUE(h.actions.Take().empty());
  h.ui.Click("accept-terms");
  EXPECT_TRUE(h.choice.TermsAccepted);
  h.ui.Click("share-usage-label");  // the label flips its box too
  EXPECT_TRUE(h.choice.ShareUsage);
  // Draws a whole frame with both ticks set before the buttons are read, so the check does not
  // depend on whether boxes or buttons are built first.
  h.ui.Step();
  for (std::string m : {"sign-in-google", "sign-in-github", "sign-in-email"}) EXPECT_TRUE(h.ui.Get(m).enabled) << m;
  h.ui.Click("sign-in-github");
  EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"SignIn(true)"});
  // Links cut from the labels: text before, the link, the rest.
  EXPECT_EQ(h.ui.Get("accept-terms-link-0").name, Harness::T(keys::AccTerms));
  EXPECT_EQ(h.ui.Get("accept-terms-link-1").name, Harness::T(keys::AccPrivacy));
  h.ui.Click("accept-terms-link-1");
  h.ui.Click("share-usage-link-0");
  EXPECT_EQ(h.opened, (std::vector<std::string>{"https://tovami.app/privacy/", "https://tovami.app/usage-data/"}));
  // The links sit inside labels that flip their boxes when clicked. Opening a link must not count
  // as such a click, or reading the privacy page would withdraw the consent.
  EXPECT_TRUE(h.choice.TermsAccepted);
  EXPECT_TRUE(h.choice.ShareUsage);
  // Busy: disabled again. Without a portal: one sign-in button.
  h.state.Account.Phase = "signing_in";
  h.ui.Step();
  EXPECT_FALSE(h.ui.Get("sign-in-email").enabled);
  h.state.Account.Phase = "signed_out";
  h.state.Account.Portal.clear();
  h.ui.Step();
  EXPECT_EQ(h.ui.Find("sign-in-email"), nullptr);
  h.ui.Click("sign-in");
  // `Take` hands over the calls made since the last `Take`, so this list holds the second sign-in
  // alone.
  EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"SignIn(true)"});
}

TEST(SignInTerms, ChineseUsesTheZhPages) {
  Harness h;
  h.block = [&](Frame& f, Tokens t) { Terms(f, h.state, h.actions, t); };
  h.state.Preferences.UILanguage = "zh-CN";
  h.ui.Step();
  h.ui.Click("terms");
  h.ui.Click("privacy");
  EXPECT_EQ(h.opened, (std::vector<std::string>{"https://tovami.app/zh/terms/", "https://tovami.app/zh/privacy/"}));
}

TEST(SignInPortal, FiveLinksAndHostedSyncOnlyWhileSignedIn) {
  Harness h;
  h.block = [&](Frame& f, Tokens t) {
    Portal(f, h.state, h.actions, t);
    HostedSync(f, h.state, h.actions, t);
  };
  auto& a = h.state.Account;
  a.Portal = "https://account.example";
  a.HostedSync = true;
  h.ui.Step();
  EXPECT_EQ(h.ui.Surface().FindKey("/profile"), nullptr);
  a.Phase = "signed_in";
  a.Subject = "sub";
  h.ui.Step();
  for (std::string p : {"/profile", "/security", "/connections", "/products", "/data"}) h.ClickExact(p);
  EXPECT_EQ(h.opened.size(), 5u);
  EXPECT_EQ(h.opened.back(), "https://account.example/data");
  EXPECT_NE(h.ui.Find("hosted-sync"), nullptr);
}

TEST(SignInAvatar, PictureInitialsOrGlyph) {
  Harness h;
  bool pressed = false;
  bool clicked = false;
  // `SidebarCard` must stand on the left of `||`. The other way round, the first click would make
  // `clicked` true and the card would no longer be drawn.
  h.block = [&](Frame& f, Tokens t) { clicked = SidebarCard(f, h.state, h.actions, pressed, t) || clicked; };
  auto& a = h.state.Account;
  h.ui.Step();
  EXPECT_NE(h.ui.Named(Harness::T(keys::NavAccount)), nullptr);
  h.ui.Click("account-card");
  EXPECT_TRUE(clicked);
  a.Phase = "signed_in";
  a.Subject = "sub";
  a.Name = "ada lovelace";
  a.PictureData = "not an image";
  h.ui.Step();
  EXPECT_NE(h.ui.Named("AL"), nullptr);  // undecodable bytes give the initials
  // Neither name nor e-mail nor picture: the glyph and the fallback line.
  a.Name = "  ";
  a.Email = "";
  a.PictureData.clear();
  h.ui.Step();
  EXPECT_EQ(h.ui.Named("AL"), nullptr);
  EXPECT_NE(h.ui.Named(Harness::T(keys::AccSignedIn)), nullptr);
}

// The picture is decoded off the UI thread: a frame while the decode runs draws the initials at
// once and asks for another frame, and the picture shows in a frame after the decode ends.
TEST(SignInAvatar, TheFrameNeverWaitsForThePictureDecode) {
  // Shared by the test thread and the decoding task. `mu` guards the other fields, and `cv`
  // signals both ways: the decoder reports that it has started, the test that it may finish.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int decodes = 0;
    std::thread::id on;
  } gate;
  SetPictureDecoder([&](std::string_view, std::int64_t) -> support::Result<tk::RgbaImage> {
    std::unique_lock lock(gate.mu);
    ++gate.decodes;
    gate.on = std::this_thread::get_id();
    gate.cv.notify_all();
    // Waiting on `cv` gives up `mu`, so the test can read `decodes` and open the gate while the
    // decoder is held here.
    EXPECT_TRUE(tovami::testsupport::WaitFor(gate.cv, lock, [&] { return gate.open; }));
    // Two by two pixels of four bytes each make the 16 bytes.
    return tk::RgbaImage{2, 2, std::vector<std::uint8_t>(16, 200)};
  });
  // The decoder refers to `gate`, a local. This guard is declared after it and so runs before it
  // is destroyed, also when an `ASSERT` leaves the test early.
  struct Restore {
    ~Restore() { SetPictureDecoder({}); }
  } restore;
  const auto release = [&] {
    std::lock_guard lock(gate.mu);
    gate.open = true;
    gate.cv.notify_all();
  };
  // Frames until `done` holds (the decoding task runs on its own time).
  const auto until = [](tk::Offscreen& ui, const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ui.Step(0.05);
    }
    return done();
  };

  Harness h;
  h.block = [&](Frame& f, Tokens t) { Avatar(f, h.state.Account, 40, t); };
  auto& a = h.state.Account;
  a.Phase = "signed_in";
  a.Subject = "sub";
  a.Name = "ada lovelace";
  a.PictureData = "held picture";
  h.ui.Step();
  // The decoder is held, yet the frame is done: the initials, and another frame asked for.
  EXPECT_NE(h.ui.Named("AL"), nullptr);
  EXPECT_TRUE(h.ui.Surface().FrameWanted().has_value());
  {
    std::unique_lock lock(gate.mu);
    // The predicate form also covers a decoder that started before this wait began, whose
    // notification would otherwise be missed.
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate.decodes == 1; }));
    EXPECT_NE(gate.on, std::this_thread::get_id());
  }
  // More frames with the same bytes while the decode is held must neither block nor start a second
  // one; the count is checked after the release.
  for (int i = 0; i < 3; ++i) h.ui.Step(0.05);
  EXPECT_NE(h.ui.Named("AL"), nullptr);
  release();
  EXPECT_TRUE(until(h.ui, [&] { return h.ui.Named("AL") == nullptr; }));
  // The block draws only the avatar, so the full name can come only from the picture's own label.
  EXPECT_NE(h.ui.Named("ada lovelace"), nullptr);
  EXPECT_EQ(gate.decodes, 1);  // decoded once for the same bytes

  // The real decoder: a picture that decodes shows; bytes that do not keep the initials.
  SetPictureDecoder({});
  a.PictureData = std::string(assets::MarkPNG());
  EXPECT_TRUE(until(h.ui, [&] { return h.ui.Named("AL") == nullptr && !h.ui.Surface().FrameWanted(); }));
  a.PictureData = "not an image";
  // The initials show both during the decode and after it fails. Only the end of the frame
  // requests tells the two apart, so both conditions are needed.
  EXPECT_TRUE(until(h.ui, [&] { return h.ui.Named("AL") != nullptr && !h.ui.Surface().FrameWanted(); }));
}

}  // namespace
}  // namespace tovami::ui::signin
