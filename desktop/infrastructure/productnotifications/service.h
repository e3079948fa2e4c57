// The product notification service: polls the account server at most once a minute, shows each
// new notification once through the system, remembers in the ledger what it showed (reserved
// before showing, so a crash never shows one twice), sends receipts and opens button pages.
// Every piece of work carries the generation it began in; a reconfiguration ends it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/support/clock.h"
#include "core/support/context.h"
#include "core/support/error.h"
#include "desktop/infrastructure/productnotifications/messages.h"

namespace tovami::productnotifications {

// The account server's notification list and receipts.
class Inbox {
 public:
  virtual ~Inbox() = default;
  virtual support::Result<Page> Fetch(const support::Context& ctx, const Session& session,
                                      const std::string& cursor) = 0;
  virtual support::Result<productnotifications::Receipt> SendReceipt(const support::Context& ctx,
                                                                     const Session& session,
                                                                     const std::string& message_id,
                                                                     const std::string& event,
                                                                     const std::string& action_id) = 0;
};

// The ledger file.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual support::Result<Ledger> Load() = 0;
  virtual support::Err Save(const Ledger& ledger) = 0;
};

// The system's notification centre.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual support::Err Show(const support::Context& ctx, const Message& message, const std::string& native_id) = 0;
  virtual void Remove(const std::string& native_id) = 0;
};

struct Status {
  std::string AccountKey;
  support::Err Error;
  // A notification may be on screen that the ledger does not record as shown, or the reverse.
  bool Uncertain = false;
};

using OpenFunc = std::function<support::Err(const std::string& url)>;
using ChangedFunc = std::function<void(const Status&)>;

class Service {
 public:
  // Fails with ErrPayload when a part is missing, ErrStore when the ledger cannot be loaded.
  // The clock bounds network calls (20 s); without one the real clock.
  static support::Result<std::unique_ptr<Service>> New(std::shared_ptr<Inbox> inbox,
                                                       std::shared_ptr<Repository> store,
                                                       std::shared_ptr<Transport> transport, OpenFunc open,
                                                       ChangedFunc changed, support::Clock* clock = nullptr);
  ~Service();

  void Configure(const Session& session, bool enabled, bool allowed, bool safe);
  support::Err Poll(const support::Context& ctx, support::WallTime now);
  // `action` is "" (the notification was clicked) or "button-<index>".
  support::Err Activate(const support::Context& ctx, const std::string& native_id, const std::string& action,
                        support::WallTime now);
  void Stop();

  Status CurrentStatus() const;
  Ledger CurrentLedger() const;
  std::string Cursor() const;

 private:
  Service(std::shared_ptr<Inbox> inbox, std::shared_ptr<Repository> store, std::shared_ptr<Transport> transport,
          OpenFunc open, ChangedFunc changed, support::Clock& clock, Ledger ledger);

  struct Work {
    support::Context ctx = support::Context::Background();
    support::CancelFunc cancel;
    std::unique_ptr<support::Context::Registration> caller;
  };
  // The service's context with the 20 s limit, also ended by the caller's.
  void Bound(const support::Context& caller, Work& work);
  bool LiveLocked(std::uint64_t generation, const std::string& key) const;
  void NotifyFor(std::uint64_t generation, const std::string& key, const support::Err& err);
  support::Err Submit(const support::Context& ctx, std::uint64_t generation, const std::string& key,
                      const std::vector<std::string>& hosts, const Session& session, const Message& message,
                      support::WallTime now);
  support::Err Received(const support::Context& ctx, std::uint64_t generation, const std::string& key,
                        const std::string& native_id, const Session& session, const std::string& message_id);
  support::Err SaveLocked();

  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Repository> store_;
  std::shared_ptr<Transport> transport_;
  OpenFunc open_;
  ChangedFunc changed_;
  support::Clock& clock_;

  mutable std::mutex mu_;
  Ledger ledger_;
  Session session_;
  bool enabled_ = false;
  bool allowed_ = false;
  bool safe_ = false;
  bool stopped_ = false;
  bool busy_ = false;
  std::uint64_t generation_ = 0;
  support::Context ctx_ = support::Context::Background();
  support::CancelFunc cancel_;
  support::WallTime next_{};
  std::string cursor_;
  Status status_;
};

}  // namespace tovami::productnotifications
