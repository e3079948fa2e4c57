// Product notification rules: every check a message, a page or the ledger must pass before
// anything reaches the user, and the identifiers derived from an account and a message.
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/support/clock.h"
#include "core/support/error.h"
#include "desktop/infrastructure/productnotifications/productnotifications.h"

namespace tovami::internal::productnotifications {

namespace store = tovami::productnotifications;
namespace storeformat = tovami::storeformat;
using Button = store::Button;
using Receipt = store::Receipt;
using Message = store::Message;
using Page = store::Page;
using Record = store::Record;
using Ledger = store::Ledger;

// Fixed failures, compared by identity; their texts are the diagnostic reasons.
const support::Err& ErrPayload();        // the client's "product_notification_payload"
const support::Err& ErrDeferred();       // "product_notification_deferred"
const support::Err& ErrStale();          // "product_notification_stale"
const support::Err& ErrStore();          // the store's "product_notification_store"
const support::Err& ErrAuthorization();  // the client's "product_notification_authorization"
const support::Err& ErrHTTP();           // the client's "product_notification_http"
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

}  // namespace tovami::internal::productnotifications
