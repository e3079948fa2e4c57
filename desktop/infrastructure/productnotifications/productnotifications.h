// Product notifications: `Client` reads the account server's notification inbox and sends
// receipts; `Store` keeps the ledger of shown notifications in product-notifications.json,
// decoded strictly and replaced atomically.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/support/clock.h"
#include "core/support/context.h"
#include "core/support/error.h"
#include "core/support/json.h"
#include "desktop/infrastructure/accounthttp/accounthttp.h"
#include "desktop/infrastructure/storeformat/storeformat.h"
#include "platform/http_client.h"

namespace tovami::productnotifications {

using Session = accounthttp::Session;
using Time = storeformat::Time;

// Fixed failures; a refused status is "product_notification_http_<status>" and unwraps to ErrHTTP.
const support::Err& ErrPayload();        // "product_notification_payload"
const support::Err& ErrAuthorization();  // "product_notification_authorization"
const support::Err& ErrHTTP();           // "product_notification_http"
const support::Err& ErrStore();          // "product_notification_store"

inline constexpr std::size_t kMaxItems = 20;
inline constexpr std::size_t kMaxHosts = 128;
inline constexpr std::size_t kMaxButtons = 2;
inline constexpr std::size_t kMaxRecords = 4096;
inline constexpr std::int64_t kMaxLedgerBytes = 4194304;

struct Button {
  std::string ID;      // "id"
  std::string Label;   // "label"
  std::string Action;  // "action"
  std::string URL;     // "url", left out when empty
  friend bool operator==(const Button&, const Button&) = default;
};

struct Receipt {
  std::optional<Time> ReceivedAt;   // "receivedAt"
  std::optional<Time> ReadAt;       // "readAt"
  std::optional<Time> DismissedAt;  // "dismissedAt"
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
  std::vector<Message> Items;               // "items"
  std::optional<std::string> NextCursor;    // "nextCursor"
  std::vector<std::string> AllowedActionHosts;  // "allowedActionHosts"
  bool Enabled = false;                     // "enabled"
};

struct Record {
  std::string Account;    // "account": 64 characters
  std::string MessageID;  // "messageId": a UUID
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

bool IsUUID(std::string_view text);
// A lower-case DNS host name of labels of letters, digits and "-".
bool ValidHost(std::string_view host);
// The id of the system notification of a message for an account: "tovami.product." and the
// first 32 hex digits of the SHA-256 of the account, a line feed and the message id.
std::string NativeID(std::string_view account, std::string_view message_id);

support::Err ValidateMessage(const Message& m, const std::vector<std::string>& hosts, support::WallTime now);
// Fails with ErrPayload.
support::Err ValidatePage(const Page& page, support::WallTime now);
// Fails with ErrStore.
support::Err ValidateLedger(const Ledger& ledger);

support::Result<std::string> EncodeLedger(const Ledger& ledger);
support::Result<Ledger> DecodeLedger(std::string_view text);

class Client {
 public:
  // Only https origins with a host, no user, query, fragment or path.
  static support::Result<Client> New(std::string_view origin, std::shared_ptr<platform::HttpClient> http = nullptr);
  support::Result<Page> Inbox(const support::Context& ctx, const Session& session, const std::string& cursor) const;
  support::Result<productnotifications::Receipt> SendReceipt(const support::Context& ctx, const Session& session,
                                                             const std::string& message_id, const std::string& event,
                                                             const std::string& action_id) const;
  const std::string& Origin() const { return origin_; }
  // The clock pages are validated against.
  std::function<support::WallTime()> Now = [] { return std::chrono::system_clock::now(); };

 private:
  Client(std::string origin, std::shared_ptr<platform::HttpClient> http)
      : origin_(std::move(origin)), http_(std::move(http)) {}
  std::string origin_;
  std::shared_ptr<platform::HttpClient> http_;
};

class Store {
 public:
  explicit Store(std::string path) : Path(std::move(path)) {}
  // A missing file gives {schema 1, no records}; any broken file the empty ledger and ErrStore.
  support::Result<Ledger> Load() const;
  support::Err Save(const Ledger& ledger) const;
  std::string Path;
};

}  // namespace tovami::productnotifications
