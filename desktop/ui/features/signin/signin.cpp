/*
 * Draws the account parts of the interface: the settings card, the sidebar card, the onboarding
 * choices, the notice and the portal links. ViewOf reduces the account's phase and credential to
 * one view, and Card draws the row for it. Clicks leave through Actions or links::Open, and the
 * next drawing shows whatever the state then says. Account pictures are decoded in a background
 * task and kept in a cache that the UI thread owns. A mutex in each Decode guards the handover,
 * and another guards the replaceable decoder.
 */
#include "desktop/ui/features/signin/signin.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/support/sync.h"
#include "desktop/ui/entities/account/account.h"
#include "desktop/ui/features/links/links.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::ui::signin {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using copy::Catalog;

constexpr std::string_view kSite = "https://tovami.app";

Catalog Texts(const State& s) { return copy::For(s.Preferences.UILanguage); }

// Blank input gives an empty string. Past that check a non-blank character exists, so the second
// search cannot fail: " ab " has b = 1 and a last index of 2, which gives a length of 2.
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// The first character of up to two words, upper-cased where it is ASCII.
std::string Initials(const runtime::Account& a) {
  // The name comes first and the email stands in for a blank one. Only a plain space starts a new
  // word, so "jane doe" gives "JD" and a mail address without spaces gives one letter.
  std::string source = Trim(a.Name);
  if (source.empty()) source = Trim(a.Email);
  std::string out;
  int words = 0;
  bool start = true;
  for (std::size_t i = 0; i < source.size() && words < 2;) {
    const unsigned char ch = static_cast<unsigned char>(source[i]);
    // The lead byte tells the length of a UTF-8 character: 0xC3 >> 5 is 6, so two bytes; 0xE4 >> 4
    // is 14, so three; 0xF0 >> 3 is 30, so four. Other bytes count as one, which keeps the loop
    // moving.
    std::size_t len = ch < 0x80 ? 1 : (ch >> 5) == 6 ? 2 : (ch >> 4) == 14 ? 3 : (ch >> 3) == 30 ? 4 : 1;
    // A character cut off at the end of the string must not carry the index past it.
    len = std::min(len, source.size() - i);
    if (ch == ' ') {
      start = true;
    } else if (start) {
      // A longer character is copied whole, because half of one would not be valid text.
      out += len == 1 ? std::string(1, static_cast<char>(std::toupper(ch))) : source.substr(i, len);
      ++words;
      start = false;
    }
    i += len;
  }
  return out;
}

// The decoder in use; read when a decode starts.
std::mutex decoder_mu;
// Hold decoder_mu while using the reference; Picture and SetPictureDecoder both do.
PictureDecoder& Decoder() {
  static PictureDecoder decoder;
  return decoder;
}

// One picture's decode, shared with the task that makes it.
struct Decode {
  // Guards the two fields below, which the task writes and the UI thread reads.
  std::mutex mu;
  bool done = false;
  tk::Bitmap bitmap;  // empty when the bytes did not decode
};

// The picture of the bytes last asked for (UI thread only) and its decode.
struct PictureCache {
  std::string bytes;
  // Shared because the task may outlive this entry: when other bytes replace it, the old task
  // still writes to its own Decode, which no one shows.
  std::shared_ptr<Decode> decode;
};

// The decodes run here; the group waits for a running one at exit.
support::TaskGroup& DecodeTasks() {
  static support::TaskGroup tasks;
  return tasks;
}

// The bitmap of `bytes` once decoded; empty while the decode runs (the frame asks again soon) or
// when the bytes are refused or do not decode.
const tk::Bitmap& Picture(Frame& frame, const std::string& bytes) {
  // Holds a single picture; asking for other bytes replaces it and starts a new decode.
  static PictureCache cache;
  static const tk::Bitmap none;
  if (bytes.empty() || bytes.size() > kMaxPictureBytes) {
    // Lets go of the last picture, so the same bytes would be decoded afresh if they came back.
    cache = {};
    return none;
  }
  // The bytes themselves are the key. A failed decode stays cached as an empty bitmap, so bad
  // bytes are not tried again on each frame.
  if (!cache.decode || bytes != cache.bytes) {
    cache.bytes = bytes;
    cache.decode = std::make_shared<Decode>();
    PictureDecoder decoder;
    {
      // The decoder is copied out so that the lock is not held while the task is started or runs.
      std::lock_guard lock(decoder_mu);
      decoder = Decoder();
    }
    DecodeTasks().Go([decode = cache.decode, bytes, decoder = std::move(decoder)] {
      // The size is read from the header and refused before any pixel is decoded.
      auto image = decoder ? decoder(bytes, kMaxPicturePixels) : tk::DecodeImage(bytes, kMaxPicturePixels);
      // Stays empty when decoding fails, which callers take as having no picture.
      tk::Bitmap bitmap;
      if (image.has_value()) bitmap = tk::Bitmap::FromRgba(std::move(*image));
      // Taken only to hand over the result, so the UI thread does not wait for the decoding
      // itself.
      std::lock_guard lock(decode->mu);
      decode->bitmap = std::move(bitmap);
      decode->done = true;
    });
  }
  std::lock_guard lock(cache.decode->mu);
  if (!cache.decode->done) {
    // The task does not wake the UI when it ends, so the frame must ask to be drawn again to pick
    // up the bitmap.
    frame.RequestFrame(0.05);
    return none;
  }
  // The reference outlives the lock. That holds because the task writes nothing after done, and
  // the cache keeps this Decode until a later call on the UI thread replaces or clears it.
  return cache.decode->bitmap;
}

void Glyph(Frame& frame, float size, Tokens tokens) {
  frame.Box().Size(size, size).Radius(size / 2).Background(tokens.Canvas).Center().Children([&] {
    frame.Icon(icons::Get("circle-user"), size * 0.62f).TextColor(tokens.Muted);
  });
}

void Spinner(Frame& frame) { frame.Spinner(14); }

// The caller decides `accepted`, and `share` goes on to SignIn unchanged. Card passes fixed
// values, while Onboarding passes the user's two choices.
tk::Element SignInButton(Frame& frame, const State& state, Actions& actions, bool accepted, bool share,
                         Tokens tokens) {
  const Catalog c = Texts(state);
  frame.Key("sign-in");
  // Without an account service there is nothing to sign in to: the button stays, disabled,
  // beside the note that says why.
  const bool enabled = accepted && !runtime::Busy(state.Account) && account::ServiceConfigured(state.Account);
  tk::Element b = kit::Button(frame, kit::KindPlain, c.Text(keys::AccSignIn), enabled, tokens);
  // Checks the disabled state as well, so a click reported on a disabled button starts nothing.
  if (b.Clicked() && !b.IsDisabled()) actions.SignIn(share);
  return b;
}

// Used by both the profile and the restoring row, so a stored account can be dropped before it is
// restored. It is disabled while the account is busy.
void SignOutButton(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  frame.Key("sign-out");
  tk::Element b = kit::Button(frame, kit::KindPlain, Texts(state).Text(keys::AccSignOut),
                              !runtime::Busy(state.Account), tokens);
  if (b.Clicked() && !b.IsDisabled()) actions.SignOut();
}

void ProfileRow(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const auto id = account::Identity(state.Account);
  const Catalog c = Texts(state);
  // The primary text is shown as it is, while the fallback is a catalogue key and must be looked
  // up. With neither, the row just says that the user is signed in.
  const std::string first = id.primary.empty() ? c.Text(id.fallback.empty() ? keys::AccSignedIn : id.fallback)
                                               : id.primary;
  frame.Key("profile");
  frame.Row().Gap(12).Padding({14, 16}).AlignItems(tk::Align::Center).Children([&] {
    Avatar(frame, state.Account, 40, tokens);
    frame.Column().Grow(1).Shrink(1).Gap(2).Children([&] {
      frame.Text(first).FontSize(15).FontWeight(600).ContentTransition(first);
      if (!id.secondary.empty()) frame.Text(id.secondary).FontSize(11.5f).TextColor(tokens.Muted);
    });
    frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
      if (runtime::Busy(state.Account)) Spinner(frame);
      SignOutButton(frame, state, actions, tokens);
    });
  });
}

// A consent box and its label, the label cut at its links.
void ConsentRow(Frame& frame, const State& state, std::string key, bool& flag, std::string_view label_key,
                const std::vector<std::pair<std::string_view, std::string>>& links, Tokens tokens) {
  const Catalog c = Texts(state);
  const std::string label = c.Text(label_key);
  // Kept in the order of `links`, because the piece index returned by the split is used to find
  // the address there.
  std::vector<std::string> link_texts;
  for (const auto& [k, _] : links) link_texts.push_back(c.Text(k));
  frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
    frame.Key(key);
    frame.Checkbox(flag, "").AccessibleName(label);
    frame.Key(key + "-label");
    // The label is a button so that a click on the text toggles the box too.
    tk::Element text = frame.Button();
    text.AccessibleName(label).Wrap().Grow(1).Shrink(1).AlignItems(tk::Align::Center).FontSize(11.5f).TextColor(tokens.Text);
    // Set by a link inside the label so that the label's own click is ignored: opening the terms
    // must not change the consent.
    bool link_clicked = false;
    text.Children([&] {
      for (const auto& piece : copy::SplitAtLinks(label, link_texts)) {
        // A negative index marks plain text between the links.
        if (piece.link < 0) {
          frame.Text(piece.text);
          continue;
        }
        frame.Key(key + "-link-" + std::to_string(piece.link));
        tk::Element l = frame.Link(piece.text).TextColor(tokens.Text);
        if (l.Clicked()) {
          link_clicked = true;
          links::Open(links[static_cast<std::size_t>(piece.link)].second);
        }
      }
    });
    if (text.Clicked() && !link_clicked) flag = !flag;
  });
}

// The id only makes the element's key, and the label is a catalogue key rather than the text
// shown.
struct Method {
  const char* id;
  const char* icon;
  std::string_view label;
};

}  // namespace

// The order of the tests matters. An account that counts as signed in keeps its profile even if a
// later test would match, such as a refresh. With no phase matching, the credential decides:
// "stored" gives Restoring and an empty one gives Offer.
View ViewOf(const runtime::Account& a) {
  if (a.Phase == "signing_in") return View::Waiting;
  if (runtime::SignedIn(a)) return View::Profile;
  if (a.Phase == "refreshing") return View::Checking;
  if (a.Phase == "signing_out") return View::Restoring;
  if (a.Credential == "checking") return View::Checking;
  if (a.Credential == "stored") return View::Restoring;
  return View::Offer;
}

// The page must begin with a slash. For "/terms/" the path is "/zh/terms/" when the language is
// "zh-CN" and "/terms/" for other languages.
std::string LegalAddress(const State& state, std::string_view page) {
  std::string out(kSite);
  if (state.Preferences.UILanguage == "zh-CN") out += "/zh";
  return out + std::string(page);
}

// Asks for the stored account only while signed out with no credential state known. Once
// Credential holds a value, further calls do nothing.
void Check(const State& state, Actions& actions) {
  const auto& a = state.Account;
  if (!a.Disabled && a.Phase == "signed_out" && a.Credential.empty()) actions.CheckStoredAccount();
}

// Takes effect for decodes started later; a running or cached one keeps its result. An empty
// function brings back tk::DecodeImage.
void SetPictureDecoder(PictureDecoder decoder) {
  std::lock_guard lock(decoder_mu);
  Decoder() = std::move(decoder);
}

// Tries the picture, then the initials, then the glyph. While a picture is still being decoded it
// counts as empty, so the initials stand in until it is ready.
void Avatar(Frame& frame, const runtime::Account& account, float size, Tokens tokens) {
  const std::string initials = Initials(account);
  const tk::Bitmap& picture = Picture(frame, account.PictureData);
  const std::string name = Trim(account.Name).empty() ? Trim(account.Email) : Trim(account.Name);
  if (!picture.empty()) {
    frame.Avatar(picture, size, name);
  } else if (!initials.empty()) {
    frame.Box().Size(size, size).Radius(size / 2).Background(tokens.AccentSoft).Center().AccessibleName(name)
        .Children([&] { frame.Text(initials).FontSize(size / 2.25f).FontWeight(600).TextColor(tokens.AccentInk); });
  } else {
    Glyph(frame, size, tokens);
  }
}

// A disabled account draws nothing at all. The notice can follow any view, but the terms appear
// only with the offer to sign in.
void Card(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const auto& a = state.Account;
  if (a.Disabled) return;
  const Catalog c = Texts(state);
  const View view = ViewOf(a);
  frame.Key("account-card");
  frame.Column().Gap(8).Children([&] {
    kit::Card(frame, tokens).Children([&] {
      const std::string title = c.Text(keys::AccTitle);
      switch (view) {
        case View::Offer:
          // With a service the row is titled by its issuer; without one it has the general title
          // and the note that explains the disabled button. This card has no consent boxes, so it
          // passes accepted as true and usage sharing as false.
          kit::Row(frame, account::ServiceConfigured(a) ? a.Issuer : title,
                   account::ServiceConfigured(a) ? "" : c.Text(keys::AccNoService), tokens,
                   [&] { SignInButton(frame, state, actions, true, false, tokens); });
          break;
        case View::Waiting:
          kit::Row(frame, title, c.Text(keys::AccWaiting), tokens, [&] {
            frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
              Spinner(frame);
              frame.Key("cancel-sign-in");
              if (kit::Button(frame, kit::KindPlain, c.Text(keys::AccCancel), true, tokens).Clicked()) {
                actions.CancelSignIn();
              }
            });
          });
          break;
        case View::Checking:
          kit::Row(frame, title, c.Text(keys::AccChecking), tokens, [&] { Spinner(frame); });
          break;
        case View::Restoring:
          kit::Row(frame, title, c.Text(keys::AccStoredDetail), tokens, [&] {
            frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
              // This view covers both signing out and a credential that is merely stored, so the
              // spinner depends on whether work is going on.
              if (runtime::Busy(a)) Spinner(frame);
              SignOutButton(frame, state, actions, tokens);
            });
          });
          break;
        case View::Profile:
          ProfileRow(frame, state, actions, tokens);
          break;
      }
    });
    if (view == View::Offer) Terms(frame, state, actions, tokens);
    Notice(frame, state, actions, tokens);
  });
}

// Only reports the click; what it opens is up to the caller. A pressed face wins over a hovered
// one.
bool SidebarCard(Frame& frame, const State& state, Actions& /*actions*/, bool pressed, Tokens tokens) {
  const Catalog c = Texts(state);
  frame.Key("account-card");
  tk::Element b = frame.Button();
  const auto& theme = frame.Theme();
  b.Gap(10).Padding({8, 10}).Radius(14).AlignItems(tk::Align::Center).Border(1, tokens.CardBorder);
  b.Background(pressed ? theme.surface_pressed : b.Hovered() ? theme.surface_hovered : tokens.Card);
  b.Children([&] {
    if (runtime::SignedIn(state.Account)) {
      const auto id = account::Identity(state.Account);
      const std::string first = id.primary.empty() ? c.Text(keys::AccSignedIn) : id.primary;
      Avatar(frame, state.Account, 32, tokens);
      frame.Column().Grow(1).Shrink(1).Gap(1).Children([&] {
        frame.Text(first).FontSize(13).FontWeight(600).SingleLine();
        if (!id.secondary.empty()) frame.Text(id.secondary).FontSize(11.5f).TextColor(tokens.Muted).SingleLine();
      });
    } else {
      Glyph(frame, 32, tokens);
      frame.Text(c.Text(keys::NavAccount)).FontSize(13).FontWeight(600).SingleLine().Grow(1);
    }
  });
  // The spoken name stays the same whether the card shows a profile or the plain label.
  b.AccessibleName(c.Text(keys::NavAccount));
  return b.Clicked();
}

void Notice(Frame& frame, const State& state, Actions& /*actions*/, Tokens tokens) {
  // The account decides what to say and returns a catalogue key; an empty key means there is no
  // notice.
  const std::string key = account::Notice(state.Account);
  if (key.empty()) return;
  frame.Key("account-notice");
  tk::Transition entry;
  entry.from = tk::Pose{0, 4, 1, 0};
  entry.motion = kit::LiftMotion();
  kit::Notice(frame, Texts(state).Text(key), tokens.Danger, tokens, {}).Padding({0, 4}).EnterExit(entry);
}

void Terms(Frame& frame, const State& state, Actions& /*actions*/, Tokens tokens) {
  const Catalog c = Texts(state);
  frame.Column().Gap(4).Children([&] {
    frame.Text(c.Text(keys::AccTermsNotice)).FontSize(11.5f).TextColor(tokens.Muted);
    frame.Row().Gap(12).Children([&] {
      frame.Key("terms");
      if (frame.Link(c.Text(keys::AccTerms)).FontSize(11.5f).TextColor(tokens.Text).Clicked()) {
        links::Open(LegalAddress(state, "/terms/"));
      }
      frame.Key("privacy");
      if (frame.Link(c.Text(keys::AccPrivacy)).FontSize(11.5f).TextColor(tokens.Text).Clicked()) {
        links::Open(LegalAddress(state, "/privacy/"));
      }
    });
  });
}

// With a portal address there is one button per method, or none if the account is disabled;
// without an address there is the single sign-in button. The consent rows are drawn in each case.
void Onboarding(Frame& frame, const State& state, Actions& actions, Choice& choice, Tokens tokens) {
  const Catalog c = Texts(state);
  const auto& a = state.Account;
  // Worked out before the consent boxes are drawn, so ticking the terms enables the buttons from
  // the next drawing on.
  const bool enabled = choice.TermsAccepted && !runtime::Busy(a);
  if (!a.Portal.empty()) {
    if (!a.Disabled) {
      const Method methods[] = {{"google", "google", keys::AccContinueGoogle},
                                {"github", "github", keys::AccContinueGitHub},
                                {"email", "mail", keys::AccContinueEmail}};
      frame.Column().Gap(8).Children([&] {
        for (const Method& m : methods) {
          frame.Key(std::string("sign-in-") + m.id);
          tk::Element b = frame.Button();
          const std::string label = c.Text(m.label);
          b.Height(36).Padding({0, 14}).Gap(10).Radius(10).Center().Disabled(!enabled).AccessibleName(label);
          kit::Style(frame, b, kit::KindPlain, enabled, tokens);
          b.Children([&] {
            frame.Icon(icons::Get(m.icon), 15);
            frame.Text(label).FontSize(13).FontWeight(500).SingleLine();
          });
          // The click is checked against the same flag that disables the button, so nothing starts
          // before the terms are accepted.
          if (b.Clicked() && enabled) actions.SignIn(choice.ShareUsage);
        }
      });
    }
  } else {
    SignInButton(frame, state, actions, choice.TermsAccepted, choice.ShareUsage, tokens);
  }
  frame.Column().Gap(8).Children([&] {
    // The boxes write straight into the caller's Choice, which must therefore live on between
    // frames.
    ConsentRow(frame, state, "accept-terms", choice.TermsAccepted, keys::AccTermsAccept,
               {{keys::AccTerms, LegalAddress(state, "/terms/")}, {keys::AccPrivacy, LegalAddress(state, "/privacy/")}},
               tokens);
    ConsentRow(frame, state, "share-usage", choice.ShareUsage, keys::AccUsageAgree,
               {{keys::AccUsageData, LegalAddress(state, "/usage-data/")}}, tokens);
  });
}

// For information only: it appears when the account reports hosted sync and offers nothing to
// click.
void HostedSync(Frame& frame, const State& state, Actions& /*actions*/, Tokens tokens) {
  const auto& a = state.Account;
  if (a.Disabled || !a.HostedSync) return;
  const Catalog c = Texts(state);
  frame.Key("hosted-sync");
  kit::Card(frame, tokens).Children([&] {
    kit::RowFrame(frame.Row()).Gap(12).AlignItems(tk::Align::Center).Children([&] {
      frame.Icon(icons::Get("circle-check"), 16).TextColor(tokens.Success);
      frame.Column().Grow(1).Shrink(1).Gap(2).Children([&] {
        const std::string t = c.Text(keys::AccSyncAvailable);
        frame.Text(t).FontSize(13).FontWeight(500).ContentTransition(t);
        frame.Text(c.Text(keys::AccSyncDeviceLater)).FontSize(11.5f).TextColor(tokens.Muted);
      });
    });
  });
}

void Portal(Frame& frame, const State& state, Actions& /*actions*/, Tokens tokens) {
  const auto& a = state.Account;
  // The pages belong to a signed-in account, so an address alone is not enough.
  if (a.Portal.empty() || !runtime::SignedIn(a)) return;
  const Catalog c = Texts(state);
  const std::pair<const char*, std::string_view> rows[] = {{"/profile", keys::AccPortalProfile},
                                                           {"/security", keys::AccPortalSecurity},
                                                           {"/connections", keys::AccPortalConnections},
                                                           {"/products", keys::AccPortalProducts},
                                                           {"/data", keys::AccPortalData}};
  kit::Group(frame, c.Text(keys::AccPortalGroup), [&] {
    kit::Card(frame, tokens).Children([&] {
      bool first = true;
      for (const auto& [path, key] : rows) {
        // Dividers go between rows only: five rows get four.
        if (!first) kit::Divider(frame, tokens);
        first = false;
        const std::string label = c.Text(key);
        frame.Key(path);
        tk::Element b = frame.Button();
        kit::RowFrame(b).Gap(12).AlignItems(tk::Align::Center).AccessibleName(label);
        if (b.Hovered()) {
          tk::Color soft = tokens.AccentSoft;
          // Half the alpha gives a fainter tint than the full accent: 200 becomes 100, and 255
          // becomes 128 because lround rounds halves away from zero.
          soft.a = static_cast<std::uint8_t>(std::lround(soft.a * 0.5));
          b.Background(kit::Over(soft, tokens.Card));
        }
        b.Children([&] {
          frame.Text(label).FontSize(13).FontWeight(500).Grow(1);
          frame.Icon(icons::Get("external-link"), 13).TextColor(tokens.Muted);
        });
        // The path is appended as it stands, so each one in the table begins with a slash.
        if (b.Clicked()) links::Open(a.Portal + path);
      }
    });
  }, tokens);
}

}  // namespace tovami::ui::signin
