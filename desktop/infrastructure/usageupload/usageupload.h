// Usage upload to the account server: `Client` sends one day of usage statistics and checks the
// server's echo; `Store` keeps the ledger of recorded and acknowledged days as a JSON file.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/support/context.h"
#include "core/support/error.h"
#include "desktop/infrastructure/accounthttp/accounthttp.h"
#include "platform/http_client.h"

namespace tovami::usageupload {

using Session = accounthttp::Session;

// Fixed failures; a refused status is "usage_upload_http_<status>" and unwraps to ErrHTTP.
const support::Err& ErrPayload();        // "usage_upload_payload"
const support::Err& ErrAuthorization();  // "usage_upload_authorization"
const support::Err& ErrHTTP();           // "usage_upload_http"
const support::Err& ErrStore();          // "usage_upload_store"

struct Day {
  std::string Date;           // "date": YYYY-MM-DD
  bool Visited = false;       // "visited"
  std::int64_t Sessions = 0;  // "sessions"
  std::int64_t SpeechMs = 0;  // "speechMs"
  std::int64_t Words = 0;     // "words"
  // A real calendar date; counts within their limits and not negative; all 0 when not visited.
  bool Valid() const;
  friend bool operator==(const Day&, const Day&) = default;
};

struct Ledger {
  int Version = 1;
  std::string Account;
  std::string Source;  // 32 lower-case hex characters
  std::map<std::string, Day> Days;
  std::map<std::string, Day> Acked;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

class Client {
 public:
  // Fails with ErrPayload for an origin that is not https, or http on localhost / 127.0.0.1.
  static support::Result<Client> New(std::string_view origin, std::shared_ptr<platform::HttpClient> http = nullptr);
  // Sends the day; gives the server's echo of it.
  support::Result<Day> Report(const support::Context& ctx, const Session& session, const std::string& source,
                              const Day& day) const;
  const std::string& Origin() const { return origin_; }
  // The bound of one report: the account requests' 30 s, so a stalled upload always ends.
  support::Duration Limit = std::chrono::seconds(30);

 private:
  Client(std::string origin, std::shared_ptr<platform::HttpClient> http)
      : origin_(std::move(origin)), http_(std::move(http)) {}
  std::string origin_;
  std::shared_ptr<platform::HttpClient> http_;
};

// The ledger file "usage-upload/<account key>.json" (the caller builds the path).
class Store {
 public:
  explicit Store(std::string path) : Path(std::move(path)) {}
  // A missing file gives a new ledger with a fresh source id (not written here).
  support::Result<Ledger> Load() const;
  support::Err Save(const Ledger& ledger) const;
  std::string Path;
};

}  // namespace tovami::usageupload
