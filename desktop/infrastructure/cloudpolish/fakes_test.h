// Loopback stand-ins for the outside parties of cloud polish: a model provider (listing and
// chat completions), the ChatGPT account issuer's token endpoint and the codex backend, plus
// the real sealed credential store in a temporary folder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/base64.h"
#include "desktop/infrastructure/cloudpolish/service.h"
#include "platform/credential_store.h"
#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/wait.h"

namespace tovami::cloudpolish::testing {

using nlohmann::json;

// Holds copies of the request's parts, so a test can inspect them after the server has finished
// with the request.
struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
  httplib::Params params;
  // An empty body gives a null value. Exceptions are off in the parse, so malformed text gives a
  // discarded value instead of throwing inside a test.
  json Body() const { return body.empty() ? json() : json::parse(body, nullptr, false); }
  std::string Header(const std::string& name) const {
    // A missing header and an empty one both read as "". The lookup ignores letter case, as
    // httplib's header map does.
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct Answer {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

// Every request is recorded and answered by `respond` (the test may replace it before use).
class FakeServer {
 public:
  using Responder = std::function<Answer(const testing::Seen&)>;
  FakeServer() {
    // Runs on the server's threads while the test runs on its own, hence the lock around the
    // shared members.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      testing::Seen s{req.method, req.path, req.body, req.headers, req.params};
      Responder r;
      {
        // The responder is copied under the lock but called after it is released. A responder may
        // therefore call Seen() or Respond() on this server, which would deadlock on the mutex
        // otherwise. Recording comes first, so a request is visible even while its responder is
        // still working.
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        r = respond_;
      }
      // Until a test calls Respond, requests get status 500.
      Answer a = r ? r(s) : Answer{500, "no responder"};
      res.status = a.status;
      res.set_content(a.body, a.type);
    };
    server_.Server().Get(".*", handle);
    server_.Server().Post(".*", handle);
    server_.Start();
  }
  // Stops the server before any member goes away: the mutex, responder and list are declared after
  // server_ and so are destroyed before it, while a running handler would still use them.
  ~FakeServer() { server_.Stop(); }
  void Respond(Responder r) {
    std::lock_guard lock(mu_);
    respond_ = std::move(r);
  }
  // Returns a copy, so the caller can iterate while new requests arrive. The method's name hides
  // the struct inside this class, which is why the type is written testing::Seen.
  std::vector<testing::Seen> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<testing::Seen> Seen(const std::string& path) {
    std::vector<testing::Seen> out;
    // Takes the locked copy from the other overload. Locking mu_ here as well would deadlock,
    // because the mutex is not recursive.
    for (auto& s : Seen()) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  std::string Base() const { return server_.Base(); }

 private:
  platform::testing::LoopbackServer server_;
  std::mutex mu_;
  Responder respond_;
  std::vector<testing::Seen> seen_;
};

inline std::string ModelList(const std::vector<std::string>& ids) {
  // Starts as an explicit array so that an empty id list is written as [] and not null.
  json data = json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return json{{"object", "list"}, {"data", data}}.dump();
}

inline std::string ChatReply(const std::string& text, const std::string& finish = "stop",
                             const std::string& refusal = "") {
  json message = {{"role", "assistant"}, {"content", text}};
  // The field is left out entirely when there is no refusal.
  if (!refusal.empty()) message["refusal"] = refusal;
  return json{{"id", "c1"},
              {"model", "m"},
              {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})}}
      .dump();
}

// An unsigned token with these claims.
inline std::string Jwt(const json& claims) {
  return support::Base64URLEncode(R"({"alg":"none"})") + "." + support::Base64URLEncode(claims.dump()) + ".sig";
}

inline json AccountClaims(const std::string& account, const std::string& email = "") {
  // The expiry lies far in the future, so the token does not run out during a test.
  json c = {{"exp", 4102444800}};
  if (!account.empty()) c[chatgpt::kDefaultAccountClaim] = {{"chatgpt_account_id", account}};
  if (!email.empty()) c["email"] = email;
  return c;
}

inline std::string TokenBody(const std::string& refresh, const std::string& account = "acct-1",
                             const std::string& email = "u@example.com") {
  // The account id travels in the access token and the email in the id token. An empty refresh
  // argument leaves "refresh_token" out, as in an answer that does not renew it.
  json b = {{"access_token", Jwt(AccountClaims(account))}, {"id_token", Jwt(AccountClaims("", email))}};
  if (!refresh.empty()) b["refresh_token"] = refresh;
  return b.dump();
}

// The form fields of a token request.
inline std::map<std::string, std::string> Form(const Seen& s) {
  std::map<std::string, std::string> out;
  httplib::Params params;
  httplib::detail::parse_query_text(s.body, params);
  // When a field is repeated, the last value wins.
  for (const auto& [k, v] : params) out[k] = v;
  return out;
}

// A secure store over the real sealed credential files, with failures the test switches on.
class TestStore : public SecretStore {
 public:
  TestStore()
      : backend_(platform::NewSealedCredentialStore(
            platform::JoinPath(dir_.Path(), "creds"),
            platform::NewUserKeyProtection(platform::JoinPath(dir_.Path(), "key/user.key")))),
        real_(CatalogStore(keystore::Catalog("Tovami", backend_))) {}

  support::Result<std::string> Get(const std::string& key) override {
    {
      // A unique_lock, because the wait below has to release mu while it sleeps; otherwise the
      // test could not change the switches.
      std::unique_lock lock(mu);
      ++gets;
      // To hold a read, a test sets block_get to the key and block_get_active to true, waits for
      // `blocked`, then clears block_get_active under mu and notifies cv. With block_get_active
      // false the read goes straight on.
      if (key == block_get) {
        blocked = true;
        cv.notify_all();
        // Also linked into the benchmarks, which have no GoogleTest: a wait past its bound is
        // this read's failure.
        if (!tovami::testsupport::WaitFor(cv, lock, [&] { return !block_get_active; }))
          return support::Fail(support::NewError("the test never let the blocked read go"));
      }
      // Checked after the wait, so a test can make a held read fail by setting fail_get before
      // letting it go.
      if (key == fail_get) return support::Fail(support::NewError("store unavailable"));
    }
    return real_->Get(key);
  }
  support::Err Put(const std::string& key, const std::string& value) override {
    {
      std::lock_guard lock(mu);
      // Recorded before the failure check, so `puts` also lists refused writes. "*" refuses every
      // key.
      puts.push_back(key);
      if (fail_put == key || fail_put == "*") return support::NewError("store is read-only");
    }
    return real_->Put(key, value);
  }
  support::Err Delete(const std::string& key) override {
    {
      std::lock_guard lock(mu);
      // Matches one exact key; "*" has no special meaning here.
      if (fail_delete == key) return support::NewError("store refuses deletion");
    }
    return real_->Delete(key);
  }
  // Straight to the store, bypassing the switches.
  SecretStore& Real() { return *real_; }
  std::shared_ptr<platform::CredentialStore> Backend() { return backend_; }

  // Guards the switches and counters below. Hold it when touching them while the service may be
  // using the store.
  std::mutex mu;
  std::condition_variable cv;
  std::string fail_get, fail_put, fail_delete, block_get;
  bool block_get_active = false, blocked = false;
  int gets = 0;
  std::vector<std::string> puts;

 private:
  // Declaration order matters: backend_ is built from this folder's path and real_ from backend_,
  // and destruction runs the other way, so the folder outlives both.
  platform::testing::TempDir dir_;
  std::shared_ptr<platform::CredentialStore> backend_;
  std::shared_ptr<SecretStore> real_;
};

// Collects every published status.
struct Statuses {
  std::mutex mu;
  std::vector<Status> all;
  void Attach(Service& s) {
    // The callback keeps a pointer to this object, so it must outlive the service's use of the
    // callback.
    s.OnStatus([this](const Status& st) {
      std::lock_guard lock(mu);
      all.push_back(st);
    });
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return all.size();
  }
  Status Last() {
    std::lock_guard lock(mu);
    // Before the first status this is a default Status, so check size() where the difference
    // matters.
    return all.empty() ? Status{} : all.back();
  }
};

}  // namespace tovami::cloudpolish::testing
