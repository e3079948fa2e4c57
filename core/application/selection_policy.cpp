/*
 * Turns stored preferences and the current selection into an offer after a mouse-up or a link for
 * a chat client. The built-in tables are the authority: stored lists contribute only an on/off
 * flag per ID, while templates, kinds and order come from the tables. A link is made in a fixed
 * sequence: find the action, pick an enabled client, fill the prompt, cut it if needed, encode it
 * into the client's template, then validate the whole link. The caller passes in the current time.
 */
#include "core/application/selection_policy.h"

#include <algorithm>
#include <chrono>

#include "core/support/text.h"
#include "core/support/url_escape.h"

namespace tovami::application {
namespace {

// Counted in code points over the whole filled prompt, not just the selection, and before
// percent-encoding makes it longer.
constexpr std::size_t kClaudeTextLimit = 14000;

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool Blank(std::string_view text) { return support::TrimSpace(text).empty(); }

// Counts matches that don't overlap, since each search resumes after the previous match. The
// pattern must not be empty, or the position would never advance.
std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string StripSelectionPlaceholders(std::string_view tmpl) {
  std::string out(tmpl);
  for (std::string_view p : {"{{text}}", "{{selection}}", "{{question}}"}) {
    // The search resumes at the same index because erasing moves the tail there; stepping on by
    // the placeholder's length would skip one that follows directly.
    for (std::size_t at = out.find(p); at != std::string::npos; at = out.find(p, at)) out.erase(at, p.size());
  }
  return out;
}

// Works by elimination: once the known placeholders are gone, a remaining "{{" marks an unknown or
// unclosed one. "{{other}} {{selection}}" is reduced to "{{other}} " and rejected, while a stray
// "}}" passes.
bool OnlyKnownPlaceholders(std::string_view tmpl) {
  return StripSelectionPlaceholders(tmpl).find("{{") == std::string::npos;
}

std::optional<SelectionClient> BuiltinClient(std::string_view id) {
  for (const SelectionClient& c : BuiltinSelectionClients()) {
    if (c.ID == id) return c;
  }
  return std::nullopt;
}

// The preferences decide only whether the client is on; the returned record is a copy of the
// built-in one. An edited template in the stored list therefore never reaches a link, even if
// Normalize hasn't run.
std::optional<SelectionClient> EnabledClient(const SelectionPreferences& p, std::string_view id) {
  bool on = std::any_of(p.Clients.begin(), p.Clients.end(),
                        [&](const SelectionClient& c) { return c.ID == id && c.Enabled; });
  if (!on) return std::nullopt;
  std::optional<SelectionClient> client = BuiltinClient(id);
  // The built-in record has Enabled false, so the copy is updated to match the stored state. The
  // shared table stays untouched.
  if (client) client->Enabled = true;
  return client;
}

// The order of the IDs is the priority: with both clients on, claude wins. A client added to the
// built-in table must also be listed here and in EnabledClients.
std::optional<SelectionClient> DefaultClient(const SelectionPreferences& p) {
  for (std::string_view id : {"claude", "chatgpt"}) {
    if (auto c = EnabledClient(p, id)) return c;
  }
  return std::nullopt;
}

// Rebuilds the list from the built-in table and reports whether that differs from what was stored.
// Unknown IDs are dropped, the first of several duplicates wins, and a missing client is added
// switched off.
std::pair<std::vector<SelectionClient>, bool> CanonicalSelectionClients(const std::vector<SelectionClient>& stored) {
  const auto& builtins = BuiltinSelectionClients();
  std::vector<SelectionClient> out = builtins;
  std::vector<bool> seen(builtins.size(), false);
  bool changed = false;
  for (const SelectionClient& c : stored) {
    auto it = std::find_if(builtins.begin(), builtins.end(), [&](const SelectionClient& b) { return b.ID == c.ID; });
    // For an unknown ID this equals the table size, so the test below must check for end() before
    // it indexes seen.
    std::size_t i = static_cast<std::size_t>(it - builtins.begin());
    if (it == builtins.end() || seen[i]) {
      changed = true;
      continue;
    }
    seen[i] = true;
    if (c.Template != it->Template) changed = true;
    out[i].Enabled = c.Enabled;
  }
  for (bool s : seen) changed = changed || !s;
  // The final comparison also catches a pure reordering, where each ID is present once and no flag
  // above was raised.
  return {out, changed || stored != out};
}

// Same approach as for clients, except that an absent list stays absent and counts as unchanged.
// An empty list is a stored one: it comes back as the full table and is reported as changed.
std::pair<std::optional<std::vector<SelectionAction>>, bool> CanonicalSelectionActions(
    const std::optional<std::vector<SelectionAction>>& stored) {
  if (!stored) return {std::nullopt, false};
  const auto& builtins = BuiltinSelectionActions();
  // A built-in action missing from the stored list keeps its table entry, which is enabled, so it
  // appears without the user turning it on.
  std::vector<SelectionAction> out = builtins;
  std::vector<bool> seen(builtins.size(), false);
  bool changed = false;
  for (const SelectionAction& a : *stored) {
    auto it = std::find_if(builtins.begin(), builtins.end(), [&](const SelectionAction& b) { return b.ID == a.ID; });
    std::size_t i = static_cast<std::size_t>(it - builtins.begin());
    if (it == builtins.end() || seen[i]) {
      changed = true;
      continue;
    }
    seen[i] = true;
    out[i].Enabled = a.Enabled;
  }
  for (bool s : seen) changed = changed || !s;
  // Detects edited kinds, client IDs, templates and shortcuts as well as a different order. A
  // flipped Enabled alone is no change, because it was already copied into out.
  changed = changed || *stored != out;
  return {std::move(out), changed};
}

std::int64_t UnixSeconds(support::WallTime t) {
  // floor rounds down on both sides of the epoch: 10.9 s gives 10 and -0.5 s gives -1, where a
  // plain cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The error is a function-local static, as in the four accessors after it, so repeated calls
// return the same object and comparison by identity holds.
const support::Err& ErrSelectionActionUnavailable() {
  static const support::Err e = support::NewError("selection action is unavailable");
  return e;
}
const support::Err& ErrSelectionClientNotEnabled() {
  static const support::Err e = support::NewError("selection client is not enabled");
  return e;
}
const support::Err& ErrSelectionEmpty() {
  static const support::Err e = support::NewError("selection is empty");
  return e;
}
const support::Err& ErrSelectionSchemeNotAllowed() {
  static const support::Err e = support::NewError("selection url scheme is not allowed");
  return e;
}
const support::Err& ErrSelectionScopeUnavailable() {
  static const support::Err e = support::NewError("selection disable scope is unavailable");
  return e;
}

// The order here is the order Normalize restores. Both entries start switched off, so no client is
// used until the preferences enable it.
const std::vector<SelectionClient>& BuiltinSelectionClients() {
  static const std::vector<SelectionClient> clients = {
      {"claude", false, "claude://claude.ai/new?q={{text}}"},
      {"chatgpt", false, "codex://new?prompt={{text}}"},
  };
  return clients;
}

// Fields follow the struct's order: ID, Kind, ClientID, Template, Shortcut, Enabled. Prompt
// templates end with the selection, so when a long prompt is cut, the instruction in front
// survives.
const std::vector<SelectionAction>& BuiltinSelectionActions() {
  static const std::vector<SelectionAction> actions = {
      {"translate-zh", "prompt", "", "Translate the following text into Simplified Chinese:\n\n{{selection}}", "return", true},
      {"explain", "prompt", "", "Explain the following text:\n\n{{selection}}", "", true},
      {"summarize", "prompt", "", "Summarize the key points of the following text:\n\n{{selection}}", "", true},
      {"rewrite", "prompt", "", "Rewrite the following text:\n\n{{selection}}", "", true},
      {"ask", "prompt", "", "{{question}}\n\n{{selection}}", "", true},
      {"ask-chatgpt", "client", "chatgpt", "", "", true},
      {"copy", "copy", "", "", "", true},
      {"add-vocabulary", "vocabulary", "", "", "", true},
  };
  return actions;
}

std::optional<SelectionAction> BuiltinAction(std::string_view id) {
  for (const SelectionAction& a : BuiltinSelectionActions()) {
    if (a.ID == id) return a;
  }
  return std::nullopt;
}

// Actions stays absent, which means the built-in ones apply. Clients is filled in because an empty
// client list would make Normalize report a change.
SelectionPreferences DefaultSelectionPreferences() {
  SelectionPreferences p;
  p.Clients = BuiltinSelectionClients();
  return p;
}

// Works on a copy and leaves this object alone; fields other than the two lists pass through as
// they are. The flag tells the caller whether the result differs from what was stored.
std::pair<SelectionPreferences, bool> SelectionPreferences::Normalize() const {
  SelectionPreferences p = *this;
  auto [clients, clients_changed] = CanonicalSelectionClients(Clients);
  auto [actions, actions_changed] = CanonicalSelectionActions(Actions);
  p.Clients = std::move(clients);
  p.Actions = std::move(actions);
  return {std::move(p), clients_changed || actions_changed};
}

std::vector<SelectionAction> SelectionPreferences::ResolvedActions() const {
  if (!Actions) return BuiltinSelectionActions();
  // The dereference is valid because the helper returns an absent list only for an absent input,
  // which was handled above.
  return *CanonicalSelectionActions(Actions).first;
}

// Keeps table order and drops actions that SelectionURL would refuse for lack of a client. The
// "copy" and "vocabulary" kinds need none, so they remain even with both clients off.
std::vector<SelectionAction> SelectionPreferences::VisibleActions() const {
  std::vector<SelectionAction> out;
  bool have_default = DefaultClient(*this).has_value();
  for (const SelectionAction& a : ResolvedActions()) {
    if (!a.Enabled) continue;
    if (a.Kind == "client" && !EnabledClient(*this, a.ClientID)) continue;
    if (a.Kind == "prompt" && !have_default) continue;
    out.push_back(a);
  }
  return out;
}

std::vector<std::string> SelectionPreferences::EnabledClients() const {
  std::vector<std::string> out;
  for (const char* id : {"claude", "chatgpt"}) {
    if (EnabledClient(*this, id)) out.emplace_back(id);
  }
  return out;
}

// Disabled and unknown actions give the same error. An empty client_id leaves the choice to the
// action or the default client; a named client that is off is an error and isn't replaced by
// another.
support::Result<std::string> SelectionPreferences::SelectionURL(std::string_view action_id,
                                                                std::string_view client_id,
                                                                std::string_view selection,
                                                                std::string_view question) const {
  std::optional<SelectionAction> action;
  for (const SelectionAction& a : ResolvedActions()) {
    if (a.ID == action_id) {
      action = a;
      break;
    }
  }
  if (!action || !action->Enabled) return support::Fail(ErrSelectionActionUnavailable());
  std::optional<SelectionClient> client;
  std::string text;
  if (action->Kind == "client") {
    // An action of this kind is bound to one client, so a caller may name that client or none. The
    // mismatch is reported before checking whether the client is on.
    if (!client_id.empty() && client_id != action->ClientID) return support::Fail(ErrSelectionActionUnavailable());
    client = EnabledClient(*this, action->ClientID);
    if (!client) return support::Fail(ErrSelectionClientNotEnabled());
    text = std::string(selection);
  } else if (action->Kind == "prompt") {
    client = client_id.empty() ? DefaultClient(*this) : EnabledClient(*this, client_id);
    if (!client) return support::Fail(ErrSelectionClientNotEnabled());
    auto filled = FillPrompt(action->Template, selection, question);
    if (!filled) return filled;
    text = std::move(*filled);
  } else {
    // The "copy" and "vocabulary" kinds end here, as they have no link to build.
    return support::Fail(ErrSelectionActionUnavailable());
  }
  // Checked after filling, so a prompt's own wording counts as text. "ask" with an empty question
  // and selection leaves only two newlines and fails here.
  if (Blank(text)) return support::Fail(ErrSelectionEmpty());
  if (client->ID == "claude" && support::CodePointCount(text) > kClaudeTextLimit) {
    // The cut must come before encoding. Cutting an encoded link could split an escape such as
    // "%E4" or a character made of several escapes.
    text = support::TruncateCodePoints(text, kClaudeTextLimit);
  }
  return FillSelectionTemplate(client->Template, text);
}

// Fills the template in one pass from left to right, so inserted text is never scanned again: a
// selection containing "{{question}}" stays as written. "{{text}}" is accepted as known but copied
// through unfilled.
support::Result<std::string> FillPrompt(std::string_view tmpl, std::string_view selection,
                                        std::string_view question) {
  if (tmpl.empty() || !OnlyKnownPlaceholders(tmpl)) return support::Fail(ErrSelectionActionUnavailable());
  constexpr std::string_view kSelection = "{{selection}}", kQuestion = "{{question}}";
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    std::string_view rest = tmpl.substr(i);
    if (rest.starts_with(kSelection)) {
      out += selection;
      i += kSelection.size();
    } else if (rest.starts_with(kQuestion)) {
      out += question;
      i += kQuestion.size();
    } else {
      // Copies a single byte; multi-byte UTF-8 characters survive because their bytes are copied
      // in sequence.
      out += tmpl[i++];
    }
  }
  return out;
}

support::Result<std::string> FillSelectionTemplate(std::string_view tmpl, std::string_view text) {
  constexpr std::string_view kText = "{{text}}";
  // Exactly one slot is required, since the replacement below fills only the first. Template
  // errors share the error used for bad schemes.
  if (Count(tmpl, kText) != 1 || !OnlyKnownPlaceholders(tmpl)) return support::Fail(ErrSelectionSchemeNotAllowed());
  std::string link(tmpl);
  link.replace(link.find(kText), kText.size(), EncodeSelectionQuery(text));
  return ValidateSelectionUrl(link);
}

std::string EncodeSelectionQuery(std::string_view text) { return support::PercentEncode(text); }

// Checks the finished link and returns it unchanged, including the case of its scheme; lowercasing
// serves only the comparison.
support::Result<std::string> ValidateSelectionUrl(std::string_view link) {
  std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return support::Fail(ErrSelectionSchemeNotAllowed());
  std::string scheme = support::ToLowerSimple(link.substr(0, sep));
  if (scheme != "claude" && scheme != "codex" && scheme != "https") return support::Fail(ErrSelectionSchemeNotAllowed());
  if (link.find_first_of(" \t\r\n\\") != std::string_view::npos) return support::Fail(ErrSelectionSchemeNotAllowed());
  std::string_view rest = link.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return support::Fail(ErrSelectionSchemeNotAllowed());
  if (scheme == "https" && authority.find('@') != std::string_view::npos) {
    return support::Fail(ErrSelectionSchemeNotAllowed());
  }
  return std::string(link);
}

bool SelectionPreferences::Paused(support::WallTime now) const {
  // The end second is already outside the pause: with PausedUntil at 100, second 99 is paused and
  // 100 is not.
  return PausedUntil != 0 && UnixSeconds(now) < PausedUntil;
}

// Matches are exact and case-sensitive. An empty App or Site means unknown and never matches, even
// if a list holds an empty string.
bool SelectionPreferences::DisabledFor(const SelectionSource& source) const {
  return (!source.App.empty() && Contains(DisabledApps, source.App)) ||
         (!source.Site.empty() && Contains(DisabledSites, source.Site));
}

support::Err SelectionPreferences::Disable(std::string_view scope, const SelectionSource& source,
                                           support::WallTime now) {
  if (scope == "all") {
    Enabled = false;
  } else if (scope == "app" && !source.App.empty()) {
    if (!Contains(DisabledApps, source.App)) DisabledApps.push_back(source.App);
  } else if (scope == "site" && !source.Site.empty()) {
    if (!Contains(DisabledSites, source.Site)) DisabledSites.push_back(source.Site);
  } else if (scope == "pause") {
    // Counts from now, so pausing again restarts the hour instead of adding to it.
    PausedUntil = UnixSeconds(now) + 3600;
  } else {
    // Also reached for "app" or "site" when the source lacks that value; nothing has been modified
    // by then.
    return ErrSelectionScopeUnavailable();
  }
  return nullptr;
}

SelectionOfferResult OfferAfterMouseUp(support::WallTime now, const SelectionReader& reader,
                                       const SelectionPreferences& prefs) {
  SelectionOfferResult out;
  // These checks come before the read so that the selection isn't touched while the menu is off or
  // paused.
  if (!prefs.Enabled || prefs.Paused(now) || !reader) return out;
  support::Result<SelectionRead> read = reader();
  if (!read) {
    out.err = read.error();
    return out;
  }
  if (read->Secure || Blank(read->Text)) return out;
  if (prefs.DisabledFor(read->Source)) return out;
  // The text is passed on untrimmed; trimming was only for the blank test.
  out.offer = SelectionOffer{read->Text, prefs.VisibleActions(), prefs.EnabledClients(), read->Source};
  out.offered = true;
  return out;
}

nlohmann::ordered_json ToJson(const SelectionPreferences& p) {
  nlohmann::ordered_json j;
  j["enabled"] = p.Enabled;
  if (!p.Clients.empty()) {
    // The reference points into j, and adding another key to an ordered_json can move its
    // elements. The list is therefore filled before the next key is written.
    auto& list = j["clients"] = nlohmann::ordered_json::array();
    for (const SelectionClient& c : p.Clients) {
      nlohmann::ordered_json o;
      o["id"] = c.ID;
      o["enabled"] = c.Enabled;
      o["template"] = c.Template;
      list.push_back(std::move(o));
    }
  }
  if (p.Actions && !p.Actions->empty()) {
    auto& list = j["actions"] = nlohmann::ordered_json::array();
    for (const SelectionAction& a : *p.Actions) {
      nlohmann::ordered_json o;
      o["id"] = a.ID;
      o["kind"] = a.Kind;
      if (!a.ClientID.empty()) o["clientId"] = a.ClientID;
      if (!a.Template.empty()) o["template"] = a.Template;
      if (!a.Shortcut.empty()) o["shortcut"] = a.Shortcut;
      o["enabled"] = a.Enabled;
      list.push_back(std::move(o));
    }
  }
  if (p.PausedUntil != 0) j["pausedUntil"] = p.PausedUntil;
  if (!p.DisabledApps.empty()) j["disabledApps"] = p.DisabledApps;
  if (!p.DisabledSites.empty()) j["disabledSites"] = p.DisabledSites;
  return j;
}

// Lists are taken as stored, with unknown IDs and edited templates included; Normalize is what
// brings them back to the tables.
void ReadSelectionPreferences(support::ObjectReader& r, SelectionPreferences& p) {
  r.Field("enabled", p.Enabled);
  // A list given in the file replaces the one there was, even when empty; an absent one stays.
  support::Json present;
  r.Field("clients", present);
  if (!present.is_null()) {
    std::vector<SelectionClient> clients;
    r.Objects("clients", [&](support::ObjectReader& c) {
      SelectionClient client;
      c.Field("id", client.ID);
      c.Field("enabled", client.Enabled);
      c.Field("template", client.Template);
      clients.push_back(std::move(client));
    });
    p.Clients = std::move(clients);
  }
  // Cleared so that the value left from "clients" can't be mistaken for a present "actions" list.
  present = nullptr;
  r.Field("actions", present);
  if (!present.is_null()) {
    std::vector<SelectionAction> actions;
    r.Objects("actions", [&](support::ObjectReader& a) {
      SelectionAction action;
      a.Field("id", action.ID);
      a.Field("kind", action.Kind);
      a.Field("clientId", action.ClientID);
      a.Field("template", action.Template);
      a.Field("shortcut", action.Shortcut);
      a.Field("enabled", action.Enabled);
      actions.push_back(std::move(action));
    });
    p.Actions = std::move(actions);
  }
  r.Field("pausedUntil", p.PausedUntil);
  r.Field("disabledApps", p.DisabledApps);
  r.Field("disabledSites", p.DisabledSites);
}

}  // namespace tovami::application
