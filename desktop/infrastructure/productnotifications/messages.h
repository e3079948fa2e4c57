// Product notification rules: every check a message, a page or the ledger must pass before
// anything reaches the user, and the identifiers derived from an account and a message.
// Pure functions; safe on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/clock.h"
#include "core/support/error.h"
#include "desktop/infrastructure/storeformat/storeformat.h"

namespace tovami::productnotifications {

using Time = storeformat::Time;

struct Button {
  std::string ID;      // "id"
  std::string Label;   // "label"
  std::string Action;  // "action": "dismiss" or "open_url"
  std::string URL;     // "url", left out when empty
  friend bool operator==(const Button&, const Button&) = default;
};

struct Receipt {
  std::optional<Time> ReceivedAt;      // "receivedAt"
  std::optional<Time> ReadAt;          // "readAt"
  std::optional<Time> DismissedAt;     // "dismissedAt"
  std::vector<std::string> ActionIDs;  // "actionIds"
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

struct Message {
  std::string ID;
  std::string ProductSlug;
  std::string Title;
  std::string Body;
  std::vector<Button> Buttons;
  std::optional<Time> ExpiresAt;
  Time PublishedAt;
  productnotifications::Receipt Receipt;
  friend bool operator==(const Message&, const Message&) = default;
};

struct Page {
  std::vector<Message> Items;                   // "items"
  std::optional<std::string> NextCursor;        // "nextCursor"
  std::vector<std::string> AllowedActionHosts;  // "allowedActionHosts"
  bool Enabled = false;                         // "enabled"
};

// One notification this program reserved or showed.
struct Record {
  std::string Account;    // "account": the account key
  std::string MessageID;  // "messageId"
  std::string NativeID;   // "nativeId": equals the record's key
  std::vector<Button> Buttons;
  std::vector<std::string> Hosts;
  std::optional<Time> ExpiresAt;
  Time ReservedAt;
  std::optional<Time> SubmittedAt;
  bool ReceiptPending = false;
  bool Dismissed = false;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Ledger {
  int Schema = 1;
  std::map<std::string, Record> Records;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

// Fixed failures, compared by identity; their texts are the diagnostic reasons.
const support::Err& ErrPayload();        // "product_notification_payload"
const support::Err& ErrDeferred();       // "product_notification_deferred"
const support::Err& ErrStale();          // "product_notification_stale"
const support::Err& ErrStore();          // "product_notification_store"
const support::Err& ErrAuthorization();  // "product_notification_authorization"
const support::Err& ErrHTTP();           // "product_notification_http"
const support::Err& ErrOpen();           // "product_notification_open"

// The account as the notification code sees it.
struct Session {
  std::string Issuer;
  std::string Subject;
  std::string Token;
  bool Valid() const;
  // Names the account; independent of the token, so it survives refreshes.
  std::string Key() const;
};

bool Handled(const Receipt& receipt);

bool ValidMessageID(std::string_view text);
bool ValidActionID(std::string_view text);
bool ValidCursor(std::string_view text);
bool ValidHost(std::string_view host);
// Non-empty UTF-8 of at most `max` code points without control characters (tab, line feed
// and carriage return allowed when `multiline`).
bool ValidText(std::string_view text, std::size_t max, bool multiline);

support::Err ValidateURL(std::string_view url, const std::vector<std::string>& hosts);
support::Err ValidateMessage(const std::vector<std::string>& hosts, support::WallTime now, const Message& m);
support::Err ValidatePage(const Page& page, support::WallTime now);
// Fails with ErrStore.
support::Err ValidateLedger(const Ledger& ledger);

// "tovami.product." and the hex SHA-256 of the account key, a zero byte and the message id.
std::string NativeID(std::string_view account, std::string_view message_id);

}  // namespace tovami::productnotifications
