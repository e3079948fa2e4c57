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
#include "desktop/infrastructure/productnotifications/messages.h"
#include "desktop/infrastructure/productnotifications/service.h"
#include "desktop/infrastructure/storeformat/storeformat.h"
#include "platform/http_client.h"

namespace tovami::productnotifications {

inline constexpr std::int64_t kMaxLedgerBytes = 4194304;

support::Result<std::string> EncodeLedger(const Ledger& ledger);
support::Result<Ledger> DecodeLedger(std::string_view text);

// A refused status is "product_notification_http_<status>" and unwraps to ErrHTTP.
class Client {
 public:
  // Only https origins with a host, no user, query, fragment or path.
  static support::Result<Client> New(std::string_view origin, std::shared_ptr<platform::HttpClient> http = nullptr);
  support::Result<Page> Inbox(const support::Context& ctx, const accounthttp::Session& session, const std::string& cursor) const;
  support::Result<Receipt> SendReceipt(const support::Context& ctx, const accounthttp::Session& session,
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

// The client and the store as the notification service's inbox and repository.
class ClientInbox : public Inbox {
 public:
  explicit ClientInbox(Client client) : client_(std::move(client)) {}
  support::Result<Page> Fetch(const support::Context& ctx, const Session& session,
                              const std::string& cursor) override {
    return client_.Inbox(ctx, accounthttp::Session{session.Issuer, session.Subject, session.Token}, cursor);
  }
  support::Result<Receipt> SendReceipt(const support::Context& ctx,
                                       const Session& session,
                                       const std::string& message_id, const std::string& event,
                                       const std::string& action_id) override {
    return client_.SendReceipt(ctx, accounthttp::Session{session.Issuer, session.Subject, session.Token}, message_id, event,
                               action_id);
  }

 private:
  Client client_;
};

class StoreRepository : public Repository {
 public:
  explicit StoreRepository(std::string path) : store_(std::move(path)) {}
  support::Result<Ledger> Load() override { return store_.Load(); }
  support::Err Save(const Ledger& ledger) override { return store_.Save(ledger); }

 private:
  Store store_;
};

}  // namespace tovami::productnotifications
