/*
 * Draws the cloud provider pages from scratch in every frame: `State` and `Nav` decide what
 * appears, input edits `Nav` in place, and clicks call `Actions`. `Pages` is the entry point and
 * shows `List` while `nav.Provider` is empty, otherwise `Page`, which picks the connected card,
 * the saved card, the ChatGPT sign-in or a key form. `nav.connecting` ties an attempt to the page
 * that started it, so a later success or failure in `State.Cloud` can be matched to that page. The
 * order inside `Pages` matters: stale navigation is reset before drawing, and an edited form is
 * detached from its old attempt before `Notice` runs.
 */
#include "desktop/ui/features/cloud/cloud.h"

#include <algorithm>
#include <map>
#include <vector>

#include "desktop/ui/shared/config/config.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/select.h"

namespace tovami::ui::cloud {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using copy::Catalog;

// The order here is the order of the rows in the list. "chatgpt" is left out because it signs in
// instead of taking a key, so `List` passes it to `Providers` in a group of its own.
const std::vector<std::string> kKeyProviders = {"openai",     "anthropic",         "google",
                                                "deepseek",   "openrouter",        "openai-compatible",
                                                "anthropic-compatible"};

// Holds the failure codes that get a notice. `ShowFailure` rejects codes that are not in it, which
// is why `Notice` can use `at` without throwing. "ADDRESS" must stay out: `EndpointKey` shows that
// one under the address field instead.
const std::map<std::string, std::string_view, std::less<>>& FailureKeys() {
  static const std::map<std::string, std::string_view, std::less<>> m = {
      {"SIGN_IN", keys::CloudFailSignIn},     {"TIMEOUT", keys::CloudFailTimeout},
      {"PORT_IN_USE", keys::CloudFailPort},   {"NO_SUBSCRIPTION", keys::CloudFailNoPlan},
      {"REJECTED", keys::CloudFailRejected}, {"NETWORK", keys::CloudFailNetwork},
      {"SECURE_STORE", keys::CloudFailStore}, {"MODELS", keys::CloudFailModels},
  };
  return m;
}

Catalog Texts(const State& s) { return copy::For(s.Preferences.UILanguage); }
// True while an attempt is running. Controls that would start a second attempt are disabled by it,
// and `Page` uses it to keep the attempt's own form on screen.
bool Busy(const runtime::Cloud& c) { return c.Phase == "signing_in" || c.Phase == "verifying"; }
bool Connected(const runtime::Cloud& c) { return c.Phase == "connected"; }
// These ids need a base URL besides the key. `Key` uses this to choose the form and
// `ConnectControl` to decide whether an address is sent, so both must agree on the set.
bool Compatible(std::string_view id) { return id == "openai-compatible" || id == "anthropic-compatible"; }
std::string Name(std::string_view id) { return std::string(config::ProviderName(id)); }
// A failure that names no provider is taken to belong to the current one: "MODELS" with an empty
// `FailureProvider` and `Provider` "anthropic" gives "anthropic". The result is still empty when
// both are empty.
std::string FailureProvider(const runtime::Cloud& c) {
  return c.FailureProvider.empty() ? c.Provider : c.FailureProvider;
}
// For "  a b " the first kept index is 2 and the last is 4, so 4 - 2 + 1 = 3 characters remain.
// Blank text has to return early, because `substr` throws when it starts at `npos`.
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// The id is part of the element key because the list can show one such button per saved provider
// in the same frame.
void Use(Frame& frame, const State& state, Actions& actions, const std::string& id, int kind, Tokens tokens) {
  frame.Key("cloud-use-" + id);
  tk::Element b = kit::Button(frame, kind, Texts(state).Text(keys::CloudUse), !Busy(state.Cloud), tokens);
  if (b.Clicked() && !Busy(state.Cloud)) actions.ActivateCloud(id);
}

// Stands in for the button that started the attempt, both while a key is being verified and while
// ChatGPT sign-in is waiting.
void Cancel(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  frame.Key("cloud-cancel");
  if (kit::Button(frame, kit::KindFlat, Texts(state).Text(keys::AccCancel), true, tokens).Clicked()) {
    actions.CancelCloud();
  }
}

// Expects a connected `state.Cloud`; `List` and `Page` both check that before calling it.
void InUse(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const Catalog c = Texts(state);
  const auto& cl = state.Cloud;
  kit::Card(frame, tokens).Children([&] {
    kit::RowFrame(frame.Row()).Gap(12).AlignItems(tk::Align::Center).Children([&] {
      Mark(frame, cl.Provider, 20, tokens);
      frame.Column().Grow(1).Shrink(1).Gap(2).Children([&] {
        frame.Text(Name(cl.Provider)).FontSize(13).FontWeight(500);
        // ChatGPT is identified by its account's email, other providers by a fixed label, so no
        // part of a key is shown.
        frame.Text(cl.Provider == "chatgpt" ? cl.Email : c.Text(keys::CloudKeyLabel))
            .FontSize(11.5f)
            .TextColor(tokens.Muted);
      });
      frame.Key("cloud-disconnect");
      if (kit::Button(frame, kit::KindPlain, c.Text(keys::CloudDisconnect), true, tokens).Clicked()) {
        actions.DisconnectCloud();
      }
    });
    kit::Divider(frame, tokens);
    const std::string model_label = c.Text(keys::CloudModelLabel);
    const std::string& saved = state.Preferences.CloudModel;
    // The row explains that a model is needed only until one is saved.
    kit::Row(frame, model_label, saved.empty() ? c.Text(keys::CloudModelPlaceholder) : "", tokens, [&] {
      frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
        if (cl.Listing) frame.Spinner(14);
        // Any name is accepted as typed; the listed models are offered beside it.
        std::string typed = saved;
        frame.Key("cloud-model");
        frame.TextInput(typed, {false, false, c.Text(keys::CloudModelPlaceholder)}).Width(200).AccessibleName(model_label);
        std::string picked = saved;
        if (!cl.Models.empty()) {
          frame.Key("cloud-model-list");
          kit::Select<std::string>(frame, picked, cl.Models, [](const std::string& s) { return s; })
              .AccessibleName(model_label);
        }
        // Both copies start as the saved name, so a difference means the user changed that control
        // in this frame. Typing wins over picking: with "a" saved and "ab" typed, `next` is "ab"
        // whatever the list holds.
        const std::string next = typed != saved ? typed : picked;
        if (next != saved) {
          // `next` is captured by value, so the change does not depend on locals of this frame.
          actions.UpdatePreferences([next](application::Preferences& p) { p.CloudModel = next; });
        }
      });
    });
    kit::Divider(frame, tokens);
    const std::string reasoning = c.Text(keys::CloudReasoningLabel);
    kit::TipRow(frame, reasoning, c.Text(keys::CloudReasoningDetail), tokens, [&] {
      bool on = state.Preferences.CloudReasoning;
      frame.Key("cloud-reasoning");
      frame.Switch(on, "").AccessibleName(reasoning).Checked(state.Preferences.CloudReasoning);
      // The switch flips the local copy, and the difference from the stored value is what reports
      // a click.
      if (on != state.Preferences.CloudReasoning) {
        actions.UpdatePreferences([on](application::Preferences& p) { p.CloudReasoning = on; });
      }
    });
  });
}

// Draws one card with a row per id. A click only sets `nav.Provider`; `Pages` has already chosen
// the list by then, so the provider's page appears in the next frame.
void Providers(Frame& frame, const State& state, Actions& actions, Nav& nav, const std::vector<std::string>& ids,
               Tokens tokens) {
  const Catalog c = Texts(state);
  const auto& cl = state.Cloud;
  kit::Card(frame, tokens).Children([&] {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string& id = ids[i];
      if (i > 0) kit::Divider(frame, tokens);
      frame.Key("provider-" + id);
      const bool clicked = kit::LinkRowWith(
          frame, Name(id), [&] { Mark(frame, id, 18, tokens); },
          [&] {
            // The connected provider gets a check mark and other saved ones a button to switch to
            // them. The binary search needs `Saved` sorted by plain string order; in an unsorted
            // list it could miss an entry.
            if (Connected(cl) && id == cl.Provider) {
              frame.Icon(icons::Get("check"), 16)
                  .TextColor(tokens.AccentInk)
                  .AccessibleRole(tk::Role::Image)
                  .AccessibleName(c.Text(keys::CloudInUse));
            } else if (std::binary_search(cl.Saved.begin(), cl.Saved.end(), id)) {
              Use(frame, state, actions, id, kit::KindPlain, tokens);
            }
          },
          tokens);
      if (clicked) nav.Provider = id;
    }
  });
}

void List(Frame& frame, const State& state, Actions& actions, Nav& nav, Tokens tokens) {
  const Catalog c = Texts(state);
  // In compact mode the card in use and the provider groups take turns: the groups appear only
  // after "change" was pressed or when nothing is connected. Otherwise the card and the groups are
  // shown together.
  if (Connected(state.Cloud) && !(nav.Compact && !nav.changing.empty())) {
    kit::Group(frame, c.Text(keys::CloudInUse), [&] { InUse(frame, state, actions, tokens); }, tokens);
    if (nav.Compact) {
      frame.Key("cloud-change");
      if (kit::Button(frame, kit::KindFlat, c.Text(keys::CloudChange), true, tokens).Clicked()) {
        // Stores the provider rather than a flag, so that `Pages` can end the change once a
        // different provider is connected.
        nav.changing = state.Cloud.Provider;
      }
      return;
    }
  }
  kit::Group(frame, c.Text(keys::CloudSubscriptions),
             [&] { Providers(frame, state, actions, nav, {"chatgpt"}, tokens); }, tokens);
  kit::Group(frame, c.Text(keys::CloudAPIKeys), [&] { Providers(frame, state, actions, nav, kKeyProviders, tokens); },
             tokens);
}

// `enabled` tells whether the caller's form is filled in; the running attempt is accounted for
// here.
void ConnectControl(Frame& frame, const State& state, Actions& actions, Nav& nav, bool enabled, Tokens tokens) {
  if (state.Cloud.Phase == "verifying") {
    frame.Spinner(14);
    Cancel(frame, state, actions, tokens);
    return;
  }
  // "verifying" has returned above, so `Busy` can only mean a ChatGPT sign-in here, which blocks
  // connecting with a key until it ends.
  const bool on = enabled && !Busy(state.Cloud);
  frame.Key("cloud-connect");
  tk::Element b = kit::Button(frame, kit::KindPrimary, Texts(state).Text(keys::CloudConnect), on, tokens);
  if (!b.Clicked() || !on) return;
  // Without this, `ShowFailure` could not attribute a rejected key to this page, and `Pages` would
  // not return to the list on success.
  nav.connecting = nav.Provider;
  std::string base;
  // Other providers get an empty base, even if `BaseURL` holds text. The submitted address is kept
  // so that `Pages` can notice a later edit.
  if (Compatible(nav.Provider)) {
    base = nav.BaseURL;
    nav.submittedBase = base;
  }
  actions.ConnectCloudKey(nav.Provider, nav.Key, base);
  // The key must be cleared after the call that passes it on, and within this frame: `Pages` reads
  // a non-empty key as a new edit and would drop `connecting` right away.
  nav.Key.clear();
}

// Edits `nav.Key` directly. The second option makes this a password field, unlike the model and
// address inputs, which pass false there.
tk::Element KeyInput(Frame& frame, const State& state, Nav& nav) {
  const Catalog c = Texts(state);
  frame.Key("cloud-key");
  return frame.TextInput(nav.Key, {false, true, c.Text(keys::CloudKeyPlaceholder)})
      .AccessibleName(c.Text(keys::CloudKeyLabel))
      .Grow(1)
      .Shrink(1);
}

void EndpointKey(Frame& frame, const State& state, Actions& actions, Nav& nav, Tokens tokens) {
  const Catalog c = Texts(state);
  const auto& cl = state.Cloud;
  kit::Card(frame, tokens).Children([&] {
    frame.Column().Padding({14, 16}).Gap(10).Children([&] {
      frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
        Mark(frame, nav.Provider, 20, tokens);
        frame.Column().Grow(1).Shrink(1).Gap(4).Children([&] {
          const std::string label = c.Text(keys::CloudBaseURLLabel);
          frame.Text(label).FontSize(11.5f).TextColor(tokens.Muted);
          frame.Key("cloud-base");
          tk::Element base = frame.TextInput(nav.BaseURL, {false, false, c.Text(keys::CloudBaseURLPlaceholder)})
                                 .AccessibleName(label)
                                 .Grow(1)
                                 .Shrink(1);
          // The error needs an attempt started from this page, and a failure that names this
          // provider or nobody. Opening the page afresh therefore does not bring back an old
          // address error.
          const bool address = cl.Failure == "ADDRESS" && nav.connecting == nav.Provider &&
                               (cl.FailureProvider.empty() || cl.FailureProvider == nav.Provider);
          if (address) {
            const std::string message = c.Text(keys::CloudFailAddress);
            kit::FieldError(frame, base, message, false, tokens);
            // The error is drawn in every frame, so `announced` limits the spoken message to one
            // per attempt. It is cleared when the form is edited or the page is left.
            if (nav.announced != "ADDRESS") {
              nav.announced = "ADDRESS";
              frame.Announce(message);
            }
          }
        });
      });
      frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
        // An empty box as wide as the mark above keeps the key field aligned with the address
        // field.
        frame.Box().Size(20, 20);
        KeyInput(frame, state, nav);
        // An address made only of blanks counts as missing, so "   " with a key typed still leaves
        // Connect disabled.
        ConnectControl(frame, state, actions, nav, !nav.Key.empty() && !Trim(nav.BaseURL).empty(), tokens);
      });
    });
  });
}

void Key(Frame& frame, const State& state, Actions& actions, Nav& nav, Tokens tokens) {
  if (Compatible(nav.Provider)) {
    EndpointKey(frame, state, actions, nav, tokens);
    return;
  }
  kit::Card(frame, tokens).Children([&] {
    frame.Row().Padding({14, 16}).Gap(8).AlignItems(tk::Align::Center).Children([&] {
      Mark(frame, nav.Provider, 20, tokens);
      KeyInput(frame, state, nav);
      ConnectControl(frame, state, actions, nav, !nav.Key.empty(), tokens);
    });
  });
}

// Shows either the sign-in button or, in the "signing_in" phase, a spinner with a cancel button.
// The button is also disabled while another provider's key is being verified.
void Chatgpt(Frame& frame, const State& state, Actions& actions, Nav& nav, Tokens tokens) {
  const Catalog c = Texts(state);
  kit::Card(frame, tokens).Children([&] {
    frame.Column().Padding({20, 16}).Gap(14).AlignItems(tk::Align::Center).Children([&] {
      Mark(frame, "chatgpt", 32, tokens);
      if (state.Cloud.Phase == "signing_in") {
        frame.Key("waiting");
        frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
          frame.Spinner(14);
          frame.Text(c.Text(keys::CloudSigningIn)).FontSize(13).TextColor(tokens.Muted);
        });
        Cancel(frame, state, actions, tokens);
        return;
      }
      frame.Text(c.Text(keys::CloudChatGPTDetail)).FontSize(13).TextColor(tokens.Muted);
      const bool on = !Busy(state.Cloud);
      frame.Key("chatgpt-sign-in");
      if (kit::Button(frame, kit::KindPrimary, c.Text(keys::CloudChatGPTSignIn), on, tokens).Clicked() && on) {
        nav.connecting = "chatgpt";
        actions.SignInChatGPT();
      }
    });
  });
}

// For a provider with stored credentials that is not the connected one: it can be activated
// without entering the key again.
void Saved(Frame& frame, const State& state, Actions& actions, const Nav& nav, Tokens tokens) {
  const Catalog c = Texts(state);
  kit::Card(frame, tokens).Children([&] {
    kit::RowFrame(frame.Row()).Gap(12).AlignItems(tk::Align::Center).Children([&] {
      Mark(frame, nav.Provider, 20, tokens);
      frame.Column().Grow(1).Shrink(1).Gap(2).Children([&] {
        frame.Text(Name(nav.Provider)).FontSize(13).FontWeight(500);
        frame.Text(c.Text(keys::CloudSaved)).FontSize(11.5f).TextColor(tokens.Muted);
      });
      Use(frame, state, actions, nav.Provider, kit::KindPrimary, tokens);
    });
  });
}

void Page(Frame& frame, const State& state, Actions& actions, Nav& nav, Tokens tokens) {
  const auto& cl = state.Cloud;
  // The connected check comes first because `Saved` can contain the connected provider too. During
  // an attempt the saved card is skipped, so that the forms below can show their spinner and
  // cancel button.
  if (Connected(cl) && cl.Provider == nav.Provider) {
    InUse(frame, state, actions, tokens);
  } else if (std::binary_search(cl.Saved.begin(), cl.Saved.end(), nav.Provider) && !Busy(cl)) {
    Saved(frame, state, actions, nav, tokens);
  } else if (nav.Provider == "chatgpt") {
    Chatgpt(frame, state, actions, nav, tokens);
  } else {
    Key(frame, state, actions, nav, tokens);
  }
}

void Notice(Frame& frame, const State& state, Actions& actions, const Nav& nav, Tokens tokens) {
  const auto& cl = state.Cloud;
  if (!ShowFailure(nav, cl)) return;
  const Catalog c = Texts(state);
  // Retrying means listing the models again, which fits only a "MODELS" or "NETWORK" failure of
  // the connected provider. While `connecting` is set, the failure may come from a connection
  // attempt, which a listing would not repeat.
  const bool retry = Connected(cl) && FailureProvider(cl) == cl.Provider && nav.connecting.empty() &&
                     (cl.Failure == "MODELS" || cl.Failure == "NETWORK");
  tk::Transition t;
  t.from = tk::Pose{0, 4, 1, 0};
  t.motion = kit::LiftMotion();
  frame.Key("cloud-notice");
  kit::Notice(frame, c.Text(FailureKeys().at(cl.Failure)), tokens.Danger, tokens, [&] {
    if (!retry) return;
    frame.Key("cloud-retry");
    // Disabled while a listing runs, so repeated clicks do not request another one.
    if (kit::Button(frame, kit::KindPlain, c.Text(keys::Retry), !cl.Listing, tokens).Clicked() && !cl.Listing) {
      actions.ListCloudModels();
    }
  }).Padding({0, 4}).EnterExit(t);
}

}  // namespace

// Leaving a provider page wipes the typed key and every trace of the attempt, so a late result is
// not matched to a page opened afterwards. `changing` survives that step: in compact mode the user
// returns to the provider groups and needs a second step back to reach the card in use.
bool Nav::Back() {
  if (!Provider.empty()) {
    Provider.clear();
    Key.clear();
    BaseURL.clear();
    connecting.clear();
    submittedBase.clear();
    announced.clear();
    return true;
  }
  if (!changing.empty()) {
    changing.clear();
    return true;
  }
  return false;
}

// Codes such as "ADDRESS", or no failure at all, stop at the first check. After that, one of three
// rules must match, using the provider from `FailureProvider`.
bool ShowFailure(const Nav& nav, const runtime::Cloud& cl) {
  if (!FailureKeys().contains(cl.Failure)) return false;
  const std::string fp = FailureProvider(cl);
  const bool open = !nav.Provider.empty();
  // A store failure does not need an attempt from this page. For "openai" it shows on the list and
  // on the openai page, but not on the anthropic page; with no provider known it shows everywhere.
  if (cl.Failure == "SECURE_STORE" && (fp.empty() || !open || nav.Provider == fp)) return true;
  // Covers the attempt started on the open page, even while another provider stays connected.
  if (open && nav.connecting == nav.Provider && fp == nav.Provider) return true;
  // The connected provider's own failure shows on the list and on its page. The page of any other
  // provider hides it.
  return Connected(cl) && !cl.Provider.empty() && fp == cl.Provider && (!open || nav.Provider == cl.Provider);
}

// `Pages` calls this in every frame, and nothing is remembered here. The repetition ends only
// because the request changes `state.Cloud`, by setting `Listing` at first and then models,
// `ModelsListed` or a failure.
void Check(const State& state, Actions& actions) {
  const auto& cl = state.Cloud;
  // Asked for once: a listing that answered, even with no models, or that failed stops the asking.
  if (Connected(cl) && cl.Models.empty() && !cl.ModelsListed && !cl.Listing && cl.Failure.empty())
    actions.ListCloudModels();
}

// Ids without a branch keep the first icon, which covers "openai", "chatgpt" and
// "openai-compatible" as well as any unknown id.
void Mark(Frame& frame, std::string_view id, float size, Tokens tokens) {
  std::string_view icon = "lobe-openai";
  if (id == "anthropic" || id == "anthropic-compatible") icon = "lobe-anthropic";
  if (id == "openrouter") icon = "lobe-openrouter";
  if (id == "google") icon = "lobe-gemini";
  if (id == "deepseek") icon = "lobe-deepseek";
  frame.Icon(icons::Get(icon), size).TextColor(tokens.Text);
}

void Pages(Frame& frame, const State& state, Actions& actions, Nav& nav, Tokens tokens) {
  const auto& cl = state.Cloud;
  Check(state, actions);
  // Success closes the page only if the attempt began there. Opening the connected provider's page
  // from the list leaves `connecting` empty, so that page stays open.
  if (!nav.Provider.empty() && nav.connecting == nav.Provider && Connected(cl) && cl.Provider == nav.Provider) {
    nav.Back();
    // `Back` returns after clearing the provider page, so `changing` needs its own reset for
    // compact mode to land on the card in use.
    nav.changing.clear();
  }
  // Any phase other than "connected" ends the change as well, since there is then no card in use
  // to go back to.
  if (!nav.changing.empty() && !(Connected(cl) && cl.Provider == nav.changing)) nav.changing.clear();
  frame.Column().Gap(12).Children([&] {
    if (nav.Provider.empty()) {
      List(frame, state, actions, nav, tokens);
    } else {
      Page(frame, state, actions, nav, tokens);
    }
    // A typed key or an edit of the submitted address means a new try, so the old attempt is
    // forgotten. This runs after the form has taken input and before `Notice`, which lets an
    // outdated notice disappear in the same frame. An empty `submittedBase` means no address was
    // sent, so there is nothing to compare.
    if (!nav.Key.empty() || (!nav.submittedBase.empty() && nav.submittedBase != nav.BaseURL)) {
      nav.connecting.clear();
      nav.submittedBase.clear();
      nav.announced.clear();
    }
    Notice(frame, state, actions, nav, tokens);
  });
}

std::string Title(const State& state, Actions& /*actions*/, const Nav& nav) {
  if (nav.Provider.empty()) return Texts(state).Text(keys::CloudTitle);
  return Name(nav.Provider);
}

// Returns whether the row was clicked and leaves the navigation to the caller.
bool Summary(Frame& frame, const State& state, Actions& /*actions*/, Tokens tokens) {
  const Catalog c = Texts(state);
  const auto& cl = state.Cloud;
  std::string trailing = c.Text(keys::CloudNotConnected);
  // Prefers the model name and falls back to the provider's name. Phases such as "verifying" still
  // read as not connected, even with a model saved.
  if (Connected(cl)) trailing = state.Preferences.CloudModel.empty() ? Name(cl.Provider) : state.Preferences.CloudModel;
  kit::Divider(frame, tokens);
  frame.Key("cloud-summary");
  kit::Content leading;
  if (Connected(cl)) leading = [&] { Mark(frame, cl.Provider, 16, tokens); };
  return kit::LinkRowWith(
      frame, c.Text(keys::CloudTitle), leading,
      [&] { frame.Text(trailing).FontSize(13).TextColor(tokens.Muted).SingleLine(); }, tokens);
}

}  // namespace tovami::ui::cloud
