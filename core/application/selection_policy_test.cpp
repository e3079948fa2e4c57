/*
 * Exercises the policy with preferences built in memory, fixed times and a lambda in place of the
 * real selection reader. Most cases start from the default preferences, change one thing and
 * compare the whole result, so an unexpected side change also fails. Link tests compare complete
 * encoded strings, and error tests check which of the fixed errors came back. Several tests reuse
 * one object from step to step, so the order of statements within them matters.
 */
#include "core/application/selection_policy.h"

#include <gtest/gtest.h>

#include "core/support/text.h"

namespace tovami::application {
namespace {

// Reduces actions to their IDs, so one comparison checks both which actions are present and their
// order.
std::vector<std::string> Ids(const std::vector<SelectionAction>& actions) {
  std::vector<std::string> ids;
  for (const auto& a : actions) ids.push_back(a.ID);
  return ids;
}

// Relies on the table order, claude at index 0 and chatgpt at 1. Actions stays absent, so the
// built-in actions apply unless a test sets its own list.
SelectionPreferences WithClients(bool claude, bool chatgpt) {
  SelectionPreferences p = DefaultSelectionPreferences();
  p.Enabled = true;
  p.Clients[0].Enabled = claude;
  p.Clients[1].Enabled = chatgpt;
  return p;
}

TEST(SelectionPolicy, Builtins) {
  const auto& clients = BuiltinSelectionClients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].Template, "claude://claude.ai/new?q={{text}}");
  EXPECT_EQ(clients[1].Template, "codex://new?prompt={{text}}");
  EXPECT_EQ(Ids(BuiltinSelectionActions()),
            (std::vector<std::string>{"translate-zh", "explain", "summarize", "rewrite", "ask", "ask-chatgpt",
                                      "copy", "add-vocabulary"}));
  EXPECT_EQ(BuiltinAction("summarize")->Template,
            "Summarize the key points of the following text:\n\n{{selection}}");
  EXPECT_EQ(BuiltinAction("translate-zh")->Shortcut, "return");
  EXPECT_FALSE(BuiltinAction("nope"));
}

TEST(SelectionPolicy, CanonicalClients) {
  SelectionPreferences p = DefaultSelectionPreferences();
  EXPECT_FALSE(p.Normalize().second);

  std::swap(p.Clients[0], p.Clients[1]);
  // After the swap, index 0 is chatgpt. The flag must follow the ID: stored {chatgpt on, claude
  // off} becomes {claude off, chatgpt on}.
  p.Clients[0].Enabled = true;  // chatgpt
  auto [fixed, changed] = p.Normalize();
  EXPECT_TRUE(changed);
  EXPECT_EQ(fixed.Clients[0].ID, "claude");
  EXPECT_FALSE(fixed.Clients[0].Enabled);
  EXPECT_TRUE(fixed.Clients[1].Enabled);

  p = DefaultSelectionPreferences();
  // Covers a duplicate and a missing client together. The first claude entry wins, so it stays on,
  // and chatgpt is added from the table switched off.
  p.Clients = {{"claude", true, BuiltinSelectionClients()[0].Template}, {"claude", false, ""}};
  std::tie(fixed, changed) = p.Normalize();
  EXPECT_TRUE(changed);
  EXPECT_TRUE(fixed.Clients[0].Enabled);
  EXPECT_EQ(fixed.Clients, (std::vector<SelectionClient>{{"claude", true, BuiltinSelectionClients()[0].Template},
                                                         BuiltinSelectionClients()[1]}));

  p = DefaultSelectionPreferences();
  // Only the template is edited and both clients are off, so the repaired list must equal the
  // built-in table exactly.
  p.Clients[0].Template = "https://evil.example/?q={{text}}";
  std::tie(fixed, changed) = p.Normalize();
  EXPECT_TRUE(changed);
  EXPECT_EQ(fixed.Clients, BuiltinSelectionClients());
}

TEST(SelectionPolicy, CanonicalActions) {
  SelectionPreferences p = DefaultSelectionPreferences();
  auto [fixed, changed] = p.Normalize();
  EXPECT_FALSE(fixed.Actions.has_value());
  EXPECT_FALSE(changed);

  // Unlike the absent list above, an empty one is a stored list and is expanded to all the
  // built-in actions.
  p.Actions = std::vector<SelectionAction>{};
  std::tie(fixed, changed) = p.Normalize();
  EXPECT_TRUE(changed);
  EXPECT_EQ(*fixed.Actions, BuiltinSelectionActions());

  std::vector<SelectionAction> stored = BuiltinSelectionActions();
  // Switching an action off is a legitimate stored state, so it must not be reported as a change.
  stored[1].Enabled = false;
  p.Actions = stored;
  std::tie(fixed, changed) = p.Normalize();
  EXPECT_FALSE(changed);
  // Adds a custom action and, below, edits a template. Normalize drops the first and reverts the
  // second, giving 8 entries again, while "explain" stays off.
  stored.push_back({"my-own", "prompt", "", "x {{selection}}", "", true});
  stored[0].Template = "edited {{selection}}";
  p.Actions = stored;
  std::tie(fixed, changed) = p.Normalize();
  EXPECT_TRUE(changed);
  ASSERT_EQ(fixed.Actions->size(), 8u);
  EXPECT_EQ((*fixed.Actions)[0].Template, BuiltinSelectionActions()[0].Template);
  EXPECT_FALSE((*fixed.Actions)[1].Enabled);
}

TEST(SelectionPolicy, VisibleActions) {
  // Without a client, the five prompts and ask-chatgpt disappear; the other two need none.
  EXPECT_EQ(Ids(WithClients(false, false).VisibleActions()), (std::vector<std::string>{"copy", "add-vocabulary"}));
  SelectionPreferences chatgpt = WithClients(false, true);
  EXPECT_EQ(Ids(chatgpt.VisibleActions()),
            (std::vector<std::string>{"translate-zh", "explain", "summarize", "rewrite", "ask", "ask-chatgpt",
                                      "copy", "add-vocabulary"}));
  EXPECT_EQ(chatgpt.EnabledClients(), (std::vector<std::string>{"chatgpt"}));
  SelectionPreferences claude = WithClients(true, false);
  // The prompts go to claude, so of the 8 actions only ask-chatgpt is missing.
  EXPECT_EQ(Ids(claude.VisibleActions()).size(), 7u);  // no ask-chatgpt
}

TEST(SelectionPolicy, SelectionURLErrors) {
  auto is = [](const support::Result<std::string>& r, const support::Err& e) {
    // The failure test comes first because error() may be read only when there is no value.
    return !r && support::IsIn(r.error(), *e);
  };
  SelectionPreferences both = WithClients(true, true);
  // Both clients are on, so the error comes from the mismatch: this action is bound to chatgpt.
  EXPECT_TRUE(is(both.SelectionURL("ask-chatgpt", "claude", "x", ""), ErrSelectionActionUnavailable()));
  EXPECT_TRUE(is(both.SelectionURL("nope", "", "x", ""), ErrSelectionActionUnavailable()));
  // chatgpt is on, but a client asked for by name is not swapped for it.
  EXPECT_TRUE(is(WithClients(false, true).SelectionURL("explain", "claude", "x", ""), ErrSelectionClientNotEnabled()));
  EXPECT_TRUE(is(WithClients(false, false).SelectionURL("explain", "", "x", ""), ErrSelectionClientNotEnabled()));
  // This kind sends the selection alone, so blanks leave nothing to send. A prompt such as
  // "explain" would still have its own wording.
  EXPECT_TRUE(is(both.SelectionURL("ask-chatgpt", "", "   ", ""), ErrSelectionEmpty()));
  EXPECT_TRUE(is(both.SelectionURL("copy", "", "x", ""), ErrSelectionActionUnavailable()));
  SelectionPreferences off = both;
  // The built-in list has to be stored explicitly before one of its entries can be switched off;
  // index 1 is "explain".
  off.Actions = BuiltinSelectionActions();
  (*off.Actions)[1].Enabled = false;
  EXPECT_TRUE(is(off.SelectionURL("explain", "", "x", ""), ErrSelectionActionUnavailable()));
}

TEST(SelectionPolicy, SelectionURLLinks) {
  SelectionPreferences both = WithClients(true, true);
  // The filled prompt is "Why?", two newlines and "a b". Spaces must be encoded as %20, not as a
  // plus sign.
  EXPECT_EQ(*both.SelectionURL("ask", "chatgpt", "a b", "Why?"), "codex://new?prompt=Why%3F%0A%0Aa%20b");
  EXPECT_EQ(*both.SelectionURL("ask-chatgpt", "", "你", ""), "codex://new?prompt=%E4%BD%A0");
  // No client is named, so claude is picked as the first enabled one. The characters ~ _ . - stay
  // unescaped.
  EXPECT_EQ(*both.SelectionURL("explain", "", "x~_.-", ""),
            "claude://claude.ai/new?q=Explain%20the%20following%20text%3A%0A%0Ax~_.-");
  // Long selections are cut for claude before encoding.
  std::string long_text;
  for (int i = 0; i < 20000; ++i) long_text += "中";
  std::string link = *both.SelectionURL("explain", "claude", long_text, "");
  std::string prefix = "Explain the following text:\n\n";
  // The limit covers the instruction too: its 29 code points count towards the 14000.
  std::string expect = support::TruncateCodePoints(prefix + long_text, 14000);
  EXPECT_EQ(link, *FillSelectionTemplate("claude://claude.ai/new?q={{text}}", expect));
  // Each 中 is 3 bytes and each byte becomes a 3-character escape, so the uncut text alone would
  // take 20000 * 9 = 180000 characters, which is exactly this bound.
  EXPECT_LT(link.size(), long_text.size() * 3);
}

TEST(SelectionPolicy, Templates) {
  // The inserted "{{question}}" must stay literal, which shows that filled text isn't scanned
  // again.
  EXPECT_EQ(*FillPrompt("{{question}}: {{selection}} {{text}}", "{{question}}", "Q"), "Q: {{question}} {{text}}");
  EXPECT_TRUE(support::IsIn(FillPrompt("{{other}} {{selection}}", "s", "").error(), *ErrSelectionActionUnavailable()));
  EXPECT_TRUE(support::IsIn(FillPrompt("", "s", "").error(), *ErrSelectionActionUnavailable()));
  EXPECT_TRUE(support::IsIn(FillSelectionTemplate("https://a/{{text}}{{text}}", "x").error(),
                            *ErrSelectionSchemeNotAllowed()));
  EXPECT_TRUE(support::IsIn(FillSelectionTemplate("https://a/{{x}}{{text}}", "x").error(),
                            *ErrSelectionSchemeNotAllowed()));
  EXPECT_EQ(EncodeSelectionQuery(" \n/"), "%20%0A%2F");
}

TEST(SelectionPolicy, ValidateURL) {
  // The first entry shows that the scheme is compared without regard to case.
  for (const char* ok : {"HTTPS://example.com/x", "claude://claude.ai/new?q=1", "codex://new?prompt=1"}) {
    EXPECT_TRUE(ValidateSelectionUrl(ok).has_value()) << ok;
  }
  // In order: a user part under https, a space, an empty authority, two schemes that aren't
  // allowed, a backslash, no "://" and an empty authority under codex.
  for (const char* bad : {"https://user@example.com/", "https://exa mple.com", "https:///path", "javascript://x",
                          "file:///etc/passwd", "https://a\\b", "no-scheme", "codex://?q"}) {
    EXPECT_FALSE(ValidateSelectionUrl(bad).has_value()) << bad;
  }
  EXPECT_TRUE(ValidateSelectionUrl("codex://u@new").has_value());  // the user-part rule is for https
}

TEST(SelectionPolicy, PauseAndDisable) {
  SelectionPreferences p = WithClients(true, false);
  const support::WallTime t{std::chrono::seconds(1'700'000'000)};
  ASSERT_EQ(p.Disable("pause", {}, t), nullptr);
  // 1,700,000,000 + 3600. The next two checks pin the boundary: still paused one second before the
  // end, no longer paused at the end itself.
  EXPECT_EQ(p.PausedUntil, 1'700'003'600);
  EXPECT_TRUE(p.Paused(t + std::chrono::seconds(3599)));
  EXPECT_FALSE(p.Paused(t + std::chrono::seconds(3600)));
  SelectionPreferences before = p;
  // AppName and Site are given, but the "app" scope needs App, which is empty here. The comparison
  // with the earlier copy then shows that neither failure altered the record.
  EXPECT_EQ(p.Disable("app", {"", "Name", "x.com"}, t), ErrSelectionScopeUnavailable());
  EXPECT_EQ(p.Disable("forever", {"a", "", ""}, t), ErrSelectionScopeUnavailable());
  EXPECT_EQ(p, before);
  ASSERT_EQ(p.Disable("app", {"com.app", "", ""}, t), nullptr);
  // Repeated on purpose: the app must appear in the list only once.
  ASSERT_EQ(p.Disable("app", {"com.app", "", ""}, t), nullptr);
  ASSERT_EQ(p.Disable("site", {"", "", "x.com"}, t), nullptr);
  EXPECT_EQ(p.DisabledApps, (std::vector<std::string>{"com.app"}));
  EXPECT_TRUE(p.DisabledFor({"com.app", "", ""}));
  EXPECT_TRUE(p.DisabledFor({"other", "", "x.com"}));
  EXPECT_FALSE(p.DisabledFor({"other", "", "X.com"}));
  ASSERT_EQ(p.Disable("all", {}, t), nullptr);
  EXPECT_FALSE(p.Enabled);
}

TEST(SelectionPolicy, OfferAfterMouseUp) {
  const support::WallTime t{std::chrono::seconds(1'700'000'000)};
  int calls = 0;
  SelectionRead read{" hello ", false, {"com.app", "App", ""}};
  // Captures by reference, so later edits to read change what the reader returns, and calls shows
  // whether it ran at all.
  SelectionReader reader = [&]() -> support::Result<SelectionRead> {
    ++calls;
    return read;
  };
  SelectionPreferences p = WithClients(true, false);
  auto r = OfferAfterMouseUp(t, reader, p);
  ASSERT_TRUE(r.offered);
  EXPECT_EQ(r.offer.Text, " hello ");
  EXPECT_EQ(r.offer.Clients, (std::vector<std::string>{"claude"}));
  EXPECT_EQ(r.offer.Source, read.Source);

  // One second after t, so the pause is still active.
  p.PausedUntil = 1'700'000'001;
  EXPECT_FALSE(OfferAfterMouseUp(t, reader, p).offered);
  EXPECT_EQ(calls, 1);  // not read while paused
  p.PausedUntil = 0;
  read.Secure = true;
  EXPECT_FALSE(OfferAfterMouseUp(t, reader, p).offered);
  read.Secure = false;
  read.Text = " \n";
  EXPECT_FALSE(OfferAfterMouseUp(t, reader, p).offered);
  read.Text = "x";
  p.DisabledApps = {"com.app"};
  EXPECT_FALSE(OfferAfterMouseUp(t, reader, p).offered);
  support::Err denied = support::NewError("permission denied");
  // com.app is still disabled in p, yet the error is reported: a failed read returns before the
  // source is looked at.
  auto failed = OfferAfterMouseUp(t, [&]() -> support::Result<SelectionRead> { return support::Fail(denied); }, p);
  EXPECT_FALSE(failed.offered);
  EXPECT_EQ(failed.err, denied);
  // nullptr makes an empty std::function, which gives no offer instead of being called.
  EXPECT_FALSE(OfferAfterMouseUp(t, nullptr, p).offered);
}

}  // namespace
}  // namespace tovami::application
