// The selection menu's settings and policy: built-in chat clients and actions, how stored
// lists are brought back to them, which actions show, whether a mouse-up offers the menu,
// the links that hand a selection to a chat client, and switching the menu off.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/clock.h"
#include "core/support/error.h"
#include "core/support/json.h"

namespace tovami::application {

struct SelectionClient {
  std::string ID;
  bool Enabled = false;
  std::string Template;
  friend bool operator==(const SelectionClient&, const SelectionClient&) = default;
};

struct SelectionAction {
  std::string ID;
  std::string Kind;  // "prompt", "client", "copy", "vocabulary"
  std::string ClientID;
  std::string Template;
  std::string Shortcut;
  bool Enabled = false;
  friend bool operator==(const SelectionAction&, const SelectionAction&) = default;
};

struct SelectionSource {
  std::string App;
  std::string AppName;
  std::string Site;
  friend bool operator==(const SelectionSource&, const SelectionSource&) = default;
};

struct SelectionOffer {
  std::string Text;
  std::vector<SelectionAction> Actions;
  std::vector<std::string> Clients;
  SelectionSource Source;
};

// What the selection reader gives back.
struct SelectionRead {
  std::string Text;
  bool Secure = false;
  SelectionSource Source;
};
using SelectionReader = std::function<support::Result<SelectionRead>()>;

struct SelectionPreferences {
  bool Enabled = false;
  std::vector<SelectionClient> Clients;
  // Absent means the built-in actions apply; an empty list is a stored list.
  std::optional<std::vector<SelectionAction>> Actions;
  std::int64_t PausedUntil = 0;  // Unix seconds; 0 is not paused
  std::vector<std::string> DisabledApps;
  std::vector<std::string> DisabledSites;

  std::pair<SelectionPreferences, bool> Normalize() const;
  std::vector<SelectionAction> ResolvedActions() const;
  std::vector<SelectionAction> VisibleActions() const;
  std::vector<std::string> EnabledClients() const;
  support::Result<std::string> SelectionURL(std::string_view action_id, std::string_view client_id,
                                            std::string_view text, std::string_view question) const;
  bool Paused(support::WallTime now) const;
  bool DisabledFor(const SelectionSource& source) const;
  // Scope "all", "app", "site" or "pause"; the record is unchanged on error.
  support::Err Disable(std::string_view scope, const SelectionSource& source, support::WallTime now);

  friend bool operator==(const SelectionPreferences&, const SelectionPreferences&) = default;
};

SelectionPreferences DefaultSelectionPreferences();
const std::vector<SelectionClient>& BuiltinSelectionClients();
const std::vector<SelectionAction>& BuiltinSelectionActions();
std::optional<SelectionAction> BuiltinAction(std::string_view id);

// The fixed errors, compared by identity.
const support::Err& ErrSelectionActionUnavailable();  // "selection action is unavailable"
const support::Err& ErrSelectionClientNotEnabled();   // "selection client is not enabled"
const support::Err& ErrSelectionEmpty();              // "selection is empty"
const support::Err& ErrSelectionSchemeNotAllowed();   // "selection url scheme is not allowed"
const support::Err& ErrSelectionScopeUnavailable();   // "selection disable scope is unavailable"

support::Result<std::string> FillPrompt(std::string_view tmpl, std::string_view selection,
                                        std::string_view question);
support::Result<std::string> FillSelectionTemplate(std::string_view tmpl, std::string_view text);
std::string EncodeSelectionQuery(std::string_view text);
support::Result<std::string> ValidateSelectionUrl(std::string_view link);

struct SelectionOfferResult {
  SelectionOffer offer;
  bool offered = false;
  support::Err err;
};
SelectionOfferResult OfferAfterMouseUp(support::WallTime now, const SelectionReader& reader,
                                       const SelectionPreferences& prefs);

nlohmann::ordered_json ToJson(const SelectionPreferences& prefs);
void ReadSelectionPreferences(support::ObjectReader& r, SelectionPreferences& prefs);

}  // namespace tovami::application
