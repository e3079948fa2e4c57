/*
 * Connects, switches and drops the user's cloud provider, keeping the secure store, the
 * credentials in memory and the published status in step. A sign-in or key check starts in begin
 * and finishes in Connect on success or in end on failure. The connection state is guarded by mu_;
 * listing, token refresh and status listeners run without it, so generation_ is compared
 * afterwards to drop results that belong to a replaced connection. The provider client comes
 * either from ConnectKey, which has already used it to list models, or from Ready(ctx) at the
 * first use.
 */
#include "desktop/infrastructure/cloudpolish/service.h"

#include <algorithm>
#include <set>

#include "core/support/text.h"
#include "telvano/errors.h"

namespace tovami::cloudpolish {
namespace {

// The bare key holds the marker that names the active provider; the credentials sit beside it, one
// entry per provider, so "chatgpt" is stored under "cloud-polish/chatgpt".
constexpr const char* kMarkerKey = "cloud-polish";
std::string EntryKey(const std::string& provider) { return std::string(kMarkerKey) + "/" + provider; }
// Holds the provider's name and no secret. ReadCatalog depends on that: a marker that parses as a
// valid credential is taken for the older layout.
std::string Marker(const std::string& provider) {
  Credential c;
  c.Provider = provider;
  return c.ToJson();
}
support::Err Unreadable() { return support::NewError("stored credential unreadable"); }
bool Known(const std::string& name) {
  const auto& all = ProviderNames();
  return std::find(all.begin(), all.end(), name) != all.end();
}

}  // namespace

// A client is created only when the settings bring none, so the later dereferences of
// settings_.client have an object to work on.
Service::Service(Settings settings) : settings_(std::move(settings)) {
  if (!settings_.client) settings_.client = std::make_shared<platform::HttpClient>();
}

Service::~Service() {
  std::lock_guard lock(mu_);
  if (cancel_) (*cancel_)();
  DropProviderLocked();
}

support::Clock& Service::Clock() { return settings_.clock != nullptr ? *settings_.clock : support::Clock::Real(); }

void Service::OnStatus(Listener listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

void Service::OnModelListFailure(ModelFailureListener listener) {
  std::lock_guard lock(mu_);
  model_failures_.push_back(std::move(listener));
}

Status Service::CurrentStatus() {
  std::lock_guard lock(mu_);
  return status_;
}

void Service::SetReasoningFallback(bool on) {
  std::lock_guard lock(mu_);
  reasoning_fallback_ = on;
}

// The change runs with mu_ held, so it may read and write the other guarded members but must not
// call anything that locks mu_ again. Listeners get a copy after the lock is released and may
// therefore call back into the service. With a stale generation neither the change nor the
// listeners run.
void Service::Set(const std::function<void(Status&)>& change, std::optional<std::uint64_t> generation) {
  Status copy;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    if (generation && *generation != generation_) return;
    change(status_);
    // Recomputed on every change, so callers that reset the whole status need not fill Saved
    // themselves.
    status_.Saved = SavedIDs();
    copy = status_;
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(copy);
}

std::vector<std::string> Service::SavedIDs() const {
  std::vector<std::string> ids;
  for (const auto& [name, _] : saved_) ids.push_back(name);
  return ids;
}

// A store failure is passed on unchanged, so that ReadCatalog can tell a missing entry from a real
// error; text that does not parse or is not a valid credential becomes the unreadable failure.
support::Result<Credential> Service::ReadAccount(const std::string& key) {
  auto value = settings_.secrets->Get(key);
  if (!value) return support::Fail(value.error());
  auto c = Credential::FromJson(*value);
  if (!c || !c->Valid()) return support::Fail(Unreadable());
  return c;
}

// Collects what can be read and reports one failure beside it, so a damaged entry does not hide
// the others. It uses no guarded member and runs without mu_, yet it can write to the store when
// it converts the older layout.
Service::Catalogue Service::ReadCatalog() {
  Catalogue out;
  support::Err remembered;
  for (const auto& name : ProviderNames()) {
    auto c = ReadAccount(EntryKey(name));
    if (!c) {
      // A provider without an entry is the normal case; other failures are kept, the latest
      // replacing the earlier.
      if (!IsNotFound(c.error())) remembered = c.error();
      continue;
    }
    // An entry that names another provider than its key is refused, or its secret would be offered
    // under the wrong name.
    if (c->Provider != name) {
      remembered = Unreadable();
      continue;
    }
    out.saved[name] = *c;
  }
  auto marker = settings_.secrets->Get(kMarkerKey);
  if (!marker) {
    // No marker means no active connection, which is not a failure in itself. Any other marker
    // failure takes precedence over one met in the entries.
    out.failure = IsNotFound(marker.error()) ? remembered : marker.error();
    return out;
  }
  auto parsed = Credential::FromJson(*marker);
  if (!parsed || !Known(parsed->Provider)) {
    out.failure = Unreadable();
    return out;
  }
  const std::string& p = parsed->Provider;
  if (parsed->Valid()) {
    // The older layout kept the whole active credential under the marker's key.
    if (!out.saved.count(p)) {
      // The entry is written before the marker is replaced. If this write fails, the marker still
      // holds the whole credential and the next load can try again; the credential is used in this
      // run all the same.
      out.saved[p] = *parsed;
      if (support::Err err = settings_.secrets->Put(EntryKey(p), parsed->ToJson())) {
        out.active = *parsed;
        out.failure = err;
        return out;
      }
    }
    // Reached also when the provider already had its own entry; that entry then wins over the copy
    // in the marker, and the marker shrinks to the name.
    support::Err marker_err = settings_.secrets->Put(kMarkerKey, Marker(p));
    out.active = out.saved[p];
    out.failure = marker_err ? marker_err : remembered;
    return out;
  }
  // A marker whose provider has no readable entry leaves active empty, which Load treats as
  // disconnected.
  if (auto it = out.saved.find(p); it != out.saved.end()) out.active = it->second;
  out.failure = remembered;
  return out;
}

support::Err Service::WriteEntry(const Credential& credential) {
  return settings_.secrets->Put(EntryKey(credential.Provider), credential.ToJson());
}

// The caller holds mu_, since saved_ is read here. The marker goes last: with "anthropic" saved
// and "openai" being connected, both entries are written before the marker names "openai", so a
// failure on the way leaves the marker as it was.
support::Err Service::WriteActive(const Credential& credential) {
  for (const auto& [name, c] : saved_) {
    if (name == credential.Provider) continue;
    if (support::Err err = WriteEntry(c)) return err;
  }
  if (support::Err err = WriteEntry(credential)) return err;
  return settings_.secrets->Put(kMarkerKey, Marker(credential.Provider));
}

// Saves a refresh token that changed while the provider was in use, so that the next start does
// not present the old one. Key connections have no auth_ and return at once.
void Service::Persist() {
  std::shared_ptr<telvano::TokenAuth> auth;
  {
    std::lock_guard lock(mu_);
    auth = auth_;
  }
  if (!auth) return;
  // The token table is read before taking mu_: a refresh may hold the authority's lock while
  // it waits on the network, and nothing must wait on that with mu_ held.
  nlohmann::json token = auth->Token();
  std::string refresh;
  if (auto it = token.find("refresh_token"); it != token.end() && it->is_string()) refresh = it->get<std::string>();
  std::lock_guard lock(mu_);
  // The connection may have been replaced while mu_ was free; a token of the old one must not land
  // in the new credential.
  if (auth_ != auth || refresh.empty() || refresh == credential_.RefreshToken) return;
  Credential c = credential_;
  c.RefreshToken = refresh;
  // Memory follows only a successful write. After a failed one the tokens still differ, and the
  // next Persist tries again.
  if (!WriteEntry(c)) {
    credential_ = c;
    saved_[c.Provider] = c;
  }
}

// The caller holds mu_. Both members go together, because Persist uses auth_ to recognise the
// connection its token came from.
void Service::DropProviderLocked() {
  if (provider_) provider_->Close();
  provider_.reset();
  auth_.reset();
}

// ---- opening ----

support::Result<std::shared_ptr<telvano::Provider>> Service::Open(std::shared_ptr<telvano::Auth> auth,
                                                                  const Credential& credential) {
  telvano::ProviderConfig config;
  config.HTTPClient = settings_.client;
  config.MaxRetries = 1;
  // A base from the settings outranks the address in the credential. The benchmark relies on this:
  // it connects with port 9 as the typed address, while requests go to its own loopback server.
  config.APIBase = settings_.base;
  const std::string& p = credential.Provider;
  if (config.APIBase.empty() && (p == "openai-compatible" || p == "anthropic-compatible")) {
    config.APIBase = credential.BaseURL;
  }
  // The account provider authenticates through the auth object and has its own API base; the
  // remaining providers use the key.
  if (p == kChatGPT) {
    config.Credential = std::move(auth);
    config.HeaderTable[telvano::CanonicalHeader("originator")] = {"tovami"};
    return telvano::NewProvider(CodexSpec(settings_.codex_base), config);
  }
  config.APIKey = credential.APIKey;
  // The two compatible names are not providers of the library: they borrow the "openai" and
  // "anthropic" entries and differ by the address set above, here also by the chat format.
  if (p == "openai-compatible") {
    config.APIFormat = "chat";
    return telvano::GetProvider("openai", config);
  }
  if (p == "anthropic-compatible") return telvano::GetProvider("anthropic", config);
  return telvano::GetProvider(p, config);
}

support::Result<std::shared_ptr<telvano::Provider>> Service::Ready(const support::Context& ctx) {
  // Taken before mu_ and held through the whole opening. A second caller waits here and then finds
  // provider_ set, instead of refreshing the same token in parallel. Code that holds mu_ must not
  // call this method.
  std::lock_guard opening(opening_);
  Credential credential;
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (provider_) return provider_;
    // Copied together with the generation, because the refresh and the opening below run without
    // mu_ and the connection can change meanwhile.
    credential = credential_;
    generation = generation_;
  }
  if (!credential.Valid()) {
    return support::Fail(domain::WithDiagnostic(
        domain::ErrorCode::kModelMissing, "setup", "cloud_not_connected",
        domain::Fail(domain::ErrorCode::kModelMissing, "no cloud provider connected")));
  }
  std::shared_ptr<telvano::TokenAuth> auth;
  if (credential.Provider == kChatGPT) {
    auto tokens = chatgpt::Refresh(ctx, Clock(), settings_.issuer, *settings_.client, credential.RefreshToken);
    if (!tokens) return support::Fail(tokens.error());
    // The table has to hold the refreshed tokens, not the saved one: Persist later reads
    // "refresh_token" from this auth and compares it with the credential.
    nlohmann::json table = {{"access_token", tokens->AccessToken},
                            {"refresh_token", tokens->RefreshToken},
                            {"id_token", tokens->IDToken}};
    auto made = telvano::NewCodexAuth(table, credential.AccountID);
    if (!made) return support::Fail(NewError(code::kRejected, "cloud_token_rejected", made.error()));
    auth = *made;
    auth->HTTPClient = settings_.client;
    auth->TokenEndpoint = settings_.issuer + "/oauth/token";
  }
  auto opened = Open(auth, credential);
  if (!opened) return support::Fail(NewError(code::kRejected, "cloud_provider_open_failed", opened.error()));
  bool current;
  {
    std::lock_guard lock(mu_);
    // The new client is published only if no operation has raised the generation since the copy
    // was taken; otherwise it belongs to a credential that is no longer in charge.
    current = generation_ == generation;
    if (current) {
      provider_ = *opened;
      auth_ = auth;
    }
  }
  if (!current) {
    (*opened)->Close();
    return support::Fail(NewError(code::kCancelled, "rewrite_cancelled", "connection replaced"));
  }
  // The refresh above may have returned a new refresh token. Persist finds it through auth_ and
  // locks mu_ itself, so it runs after the assignment and outside the lock.
  Persist();
  return *opened;
}

// Errors that already carry a code, and completion errors, pass unchanged. For the rest the
// library's error decides: a 401 gives kRejected whatever the fallback is, a connection error or
// timeout gives kNetwork, and anything else takes the fallback.
support::Err Service::Classify(const support::Err& err, const Code& fallback) const {
  if (const Error* e = AsError(err); e != nullptr && !e->Code().empty()) return err;
  if (support::FindIn<CompletionError>(err) != nullptr) return err;
  Code c = fallback;
  if (const telvano::Error* t = telvano::AsError(err)) {
    if (t->Kind == telvano::kind::kAuthentication || t->StatusCode == 401) {
      c = code::kRejected;
    } else if (t->Kind == telvano::kind::kAPIConnection || t->Kind == telvano::kind::kAPITimeout) {
      c = code::kNetwork;
    }
  }
  return NewError(c, "", err);
}

// Ends a use of the provider. The token is saved first, on success and failure alike, since a
// request that failed may still have refreshed it. A domain error with a code goes back as it is
// and leaves the status alone.
support::Err Service::Settle(const support::Err& err, const Code& fallback) {
  Persist();
  if (!err) return nullptr;
  if (const domain::Error* d = support::FindIn<domain::Error>(err); d != nullptr && !d->Code().empty()) return err;
  support::Err classified = Classify(err, fallback);
  if (CodeIn(classified) == code::kRejected) {
    Set([](Status& s) {
      s.Failure = code::kRejected;
      // A provider already named by a failed attempt is kept.
      if (s.FailureProvider.empty()) s.FailureProvider = s.Provider;
    });
  }
  return classified;
}

// ---- models ----

support::Result<std::vector<std::string>> Service::ListModels(const support::Context& ctx,
                                                              telvano::Provider& provider) {
  auto listed = ProviderModels(ctx, provider);
  if (!listed) {
    support::Err classified = Classify(listed.error(), code::kModels);
    // Listeners receive 0 when the failure carries no HTTP status between 100 and 599, as with a
    // broken connection.
    int status = 0;
    if (const telvano::Error* t = telvano::AsError(classified); t != nullptr && t->StatusCode >= 100 &&
                                                                 t->StatusCode <= 599) {
      status = static_cast<int>(t->StatusCode);
    }
    std::vector<ModelFailureListener> listeners;
    {
      std::lock_guard lock(mu_);
      listeners = model_failures_;
    }
    for (const auto& l : listeners) l(CodeIn(classified), status);
    return support::Fail(classified);
  }
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& m : *listed) {
    // Empty and repeated ids are dropped, then the rest is sorted: "b", "", "a", "b" becomes "a",
    // "b".
    if (m.ID.empty() || !seen.insert(m.ID).second) continue;
    ids.push_back(m.ID);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Refreshes the list of the active connection and blocks until the listing ends. The outcome is
// reported through the status alone; without a valid credential nothing happens.
void Service::ListModels() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (!credential_.Valid()) return;
    generation = generation_;
  }
  Set([](Status& s) {
    s.Listing = true;
    s.Failure.clear();
    s.FailureProvider.clear();
  });
  // A listing that never ends would leave the settings showing it for ever.
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), Clock(), kListingLimit);
  support::Result<std::vector<std::string>> ids = support::Fail(nullptr);
  auto provider = Ready(ctx);
  if (provider) ids = ListModels(ctx, **provider);
  else ids = support::Fail(provider.error());
  cancel();
  // Settle comes before the status change below, so the code it picks is the one shown there. On
  // success it gets null and merely saves the token.
  support::Err failure = Settle(ids ? nullptr : ids.error(), code::kModels);
  Set(
      [&](Status& s) {
        s.Listing = false;
        if (ids) {
          s.Models = *ids;
          s.ModelsListed = true;
        } else {
          s.Failure = CodeIn(failure);
          s.FailureProvider = s.Provider;
        }
      },
      generation);
  if (!ids) return;
  std::string provider_name;
  {
    std::lock_guard lock(mu_);
    // Set drops a stale result silently, so the generation is checked again before a default model
    // is chosen from this list.
    if (generation_ != generation) return;
    provider_name = credential_.Provider;
  }
  AdoptDefault(provider_name, *ids);
}

// The id is kept in model_ even with no connection; Load and Connect then carry it into the
// credential. With a connection it is also written to that provider's entry.
void Service::SetModel(const std::string& id) {
  bool failed = false, valid;
  std::string provider;
  {
    std::lock_guard lock(mu_);
    model_ = id;
    if (settings_.secrets && credential_.Valid() && credential_.Model != id) {
      Credential c = credential_;
      c.Model = id;
      if (WriteEntry(c)) {
        failed = true;
      } else {
        // Changed only after the write succeeded, so choosing the same id again after a failure
        // repeats the write.
        credential_ = c;
        saved_[c.Provider] = c;
      }
    }
    valid = credential_.Valid();
    provider = credential_.Provider;
  }
  if (failed) {
    Set([&](Status& s) {
      s.Failure = code::kSecureStore;
      s.FailureProvider = provider;
    });
  } else if (valid) {
    Set([&](Status& s) { s.Model = id; });
  }
}

// Fills in a model only where none is chosen and the listed provider is still the active one. The
// lock is released before SetModel, which takes it itself; an empty default leaves the choice
// open.
void Service::AdoptDefault(const std::string& provider, const std::vector<std::string>& models) {
  {
    std::lock_guard lock(mu_);
    if (!model_.empty() || credential_.Provider != provider || !credential_.Valid()) return;
  }
  std::string chosen = DefaultModel(provider, models);
  if (!chosen.empty()) SetModel(chosen);
}

// ---- connection lifecycle ----

Service::Operation Service::begin(const Phase& phase, const std::string& provider) {
  // The context hangs on no caller's context: it ends through cancel_, which Cancel, a later
  // operation or the destructor calls. The active credential and its client stay untouched here,
  // so end can return to them if the attempt fails.
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (cancel_) (*cancel_)();
    cancel_ = cancel;
    // From here on, results of the earlier operation no longer match and are dropped by Set and
    // Connect.
    generation = ++generation_;
    attempt_ = provider;
  }
  Set(
      [&](Status& s) {
        s.Phase = phase;
        s.Provider = provider;
        s.Failure.clear();
        s.FailureProvider.clear();
      },
      generation);
  return {ctx, generation};
}

// Closes a failed attempt and shows the connection that was there before. If "openai" is connected
// and a key for "anthropic" is refused, the status goes back to "openai" as connected, with
// "anthropic" as FailureProvider.
support::Err Service::end(std::uint64_t generation, support::Err failure) {
  Code c = CodeIn(failure);
  Set(
      [&](Status& s) {
        // Inside the change on purpose: mu_ is held, and a stale operation never gets here, so it
        // cannot clear the cancel function of its successor.
        cancel_.reset();
        if (credential_.Valid()) {
          s.Phase = phase::kConnected;
          s.Provider = credential_.Provider;
          s.Email = credential_.Email;
          // The previous connection stays active, and with it its model.
          s.Model = model_;
        } else {
          s.Phase = phase::kDisconnected;
          s.Provider.clear();
          s.Email.clear();
          s.Models.clear();
          s.ModelsListed = false;
          s.Model.clear();
        }
        s.Listing = false;
        // Stopping an attempt is the user's choice and is not shown as a failure, though the
        // caller still gets the error.
        if (c == code::kCancelled) {
          s.Failure.clear();
          s.FailureProvider.clear();
        } else {
          s.Failure = c;
          s.FailureProvider = attempt_;
        }
      },
      generation);
  return failure;
}

// Takes over the client: it is either kept as provider_ or closed on the way out. A client must
// come with its model list, which is dereferenced at the end.
support::Err Service::Connect(const Operation& op, std::shared_ptr<telvano::Provider> client,
                              std::optional<std::vector<std::string>> models, Credential credential) {
  std::unique_lock lock(mu_);
  // Another operation began, or a disconnect or activation happened, while this one was on the
  // network; its credential must not reach the store.
  if (op.generation != generation_) {
    lock.unlock();
    if (client) client->Close();
    support::Err why = op.ctx.Error();
    return NewError(code::kCancelled, "", why ? why : support::Cancelled());
  }
  if (credential.Model.empty()) {
    // On a first connection, or one to the same provider again, the current model is kept. When
    // switching, the model saved with the target provider is used; a provider not saved yet stays
    // without one, and AdoptDefault chooses.
    if (!credential_.Valid() || credential_.Provider == credential.Provider) {
      credential.Model = model_;
    } else if (auto it = saved_.find(credential.Provider); it != saved_.end()) {
      credential.Model = it->second.Model;
    }
  }
  // The store is written before memory changes, so if it fails the previous connection goes on
  // working.
  if (support::Err err = WriteActive(credential)) {
    // end locks mu_ through Set, so the lock has to be released first.
    lock.unlock();
    if (client) client->Close();
    return end(op.generation, NewError(code::kSecureStore, "", err));
  }
  DropProviderLocked();
  cancel_.reset();
  credential_ = credential;
  model_ = credential.Model;
  saved_[credential.Provider] = credential;
  if (client) provider_ = client;
  // Raised once more, so that a listing of the previous connection started during this attempt
  // cannot write its models into the new status.
  std::uint64_t generation = ++generation_;
  lock.unlock();
  Set(
      [&](Status& s) {
        s.Phase = phase::kConnected;
        s.Provider = credential.Provider;
        s.Email = credential.Email;
        s.Models = models.value_or(std::vector<std::string>{});
        s.ModelsListed = models.has_value();
        s.Listing = false;
        s.Model = credential.Model;
        s.Failure.clear();
        s.FailureProvider.clear();
      },
      generation);
  // A key connection has its list already. A ChatGPT sign-in brings no client, so ListModels opens
  // one through Ready.
  if (client) AdoptDefault(credential.Provider, *models);
  else ListModels();
  return nullptr;
}

support::Err Service::SignInChatGPT() {
  Operation op = begin(phase::kSigningIn, kChatGPT);
  auto credential = chatgpt::SignIn(op.ctx, Clock(), settings_.issuer, *settings_.client, settings_.browser,
                                    settings_.page, settings_.account_claim);
  if (!credential) return end(op.generation, credential.error());
  return Connect(op, nullptr, std::nullopt, *credential);
}

// Listing the models is the test of the key: nothing is stored until it succeeds. Address,
// provider name and empty key are checked before any request is sent.
support::Err Service::ConnectKey(const std::string& provider, const std::string& key, const std::string& base_url) {
  Operation op = begin(phase::kVerifying, provider);
  Credential c;
  c.Provider = provider;
  c.APIKey = std::string(support::TrimSpace(key));
  if (provider == "openai-compatible" || provider == "anthropic-compatible") {
    auto normalized = NormalizeBaseURL(base_url);
    if (!normalized) return end(op.generation, NewError(code::kAddress, "", normalized.error()));
    c.BaseURL = *normalized;
  }
  if (provider == kChatGPT || !c.Valid()) {
    return end(op.generation, NewError(code::kRejected, "", "unknown provider or empty key"));
  }
  auto client = Open(nullptr, c);
  if (!client) return end(op.generation, NewError(code::kRejected, "", client.error()));
  auto [ctx, cancel] = support::WithTimeout(op.ctx, Clock(), kListingLimit);
  auto ids = ListModels(ctx, **client);
  // A cancel or the time limit is reported as such, not as a failed listing.
  support::Err stopped = !ids && ctx.Done() ? chatgpt::Stopped(ctx) : nullptr;
  // Must follow the ctx.Done() check above, since cancelling ends the context and would make every
  // failed listing look stopped.
  cancel();
  if (!ids) {
    (*client)->Close();
    return end(op.generation, stopped ? stopped : ids.error());
  }
  return Connect(op, *client, *ids, c);
}

// Switches to a saved provider without testing its credential first. The return value covers the
// switch itself; a failure of the listing that follows appears in the status.
support::Err Service::Activate(const std::string& provider) {
  std::unique_lock lock(mu_);
  auto it = saved_.find(provider);
  if (it == saved_.end() || !it->second.Valid()) {
    return NewError(code::kRejected, "", "no saved cloud credential");
  }
  // Nothing to do only if no attempt is pending. With one under way the method goes on, so that
  // the attempt is cancelled and cannot replace this provider afterwards.
  if (credential_.Valid() && credential_.Provider == provider && status_.Phase == phase::kConnected && !cancel_) {
    return nullptr;
  }
  if (cancel_) (*cancel_)();
  // Cleared here because the cancelled attempt is stale after the next line, and its own end would
  // change nothing.
  cancel_.reset();
  ++generation_;
  Credential c = it->second;
  if (support::Err err = WriteActive(c)) {
    lock.unlock();
    Set([&](Status& s) {
      s.Failure = code::kSecureStore;
      s.FailureProvider = provider;
    });
    return NewError(code::kSecureStore, "", err);
  }
  DropProviderLocked();
  credential_ = c;
  model_ = c.Model;
  std::uint64_t generation = generation_;
  lock.unlock();
  Set(
      [&](Status& s) {
        s.Phase = phase::kConnected;
        s.Provider = c.Provider;
        s.Email = c.Email;
        s.Models.clear();
        s.ModelsListed = false;
        s.Listing = false;
        s.Model = c.Model;
        s.Failure.clear();
        s.FailureProvider.clear();
      },
      generation);
  ListModels();
  return nullptr;
}

// Forgets the active provider; entries of other providers stay saved. Memory is cleared even if
// the store fails, so the connection ends in any case and the first store error is returned.
support::Err Service::Disconnect() {
  std::unique_lock lock(mu_);
  if (cancel_) (*cancel_)();
  cancel_.reset();
  std::uint64_t generation = ++generation_;
  DropProviderLocked();
  std::string active = credential_.Provider;
  credential_ = Credential{};
  model_.clear();
  support::Err remembered;
  if (!active.empty()) {
    // An entry that could not be deleted stays in saved_, as it still exists in the store and
    // should remain listed.
    if (support::Err err = settings_.secrets->Delete(EntryKey(active))) remembered = err;
    else saved_.erase(active);
  }
  if (support::Err err = settings_.secrets->Delete(kMarkerKey); err && !remembered) remembered = err;
  lock.unlock();
  Set(
      [&](Status& s) {
        s = Status{};
        if (remembered) s.Failure = code::kSecureStore;
      },
      generation);
  return remembered;
}

// Only signals the context. The running operation notices it, and its end restores the status and
// clears cancel_.
void Service::Cancel() {
  std::lock_guard lock(mu_);
  if (cancel_) (*cancel_)();
}

// Restores the saved state without any network use: the client is opened later by Ready. The store
// is read without mu_, and the generation shows whether a connection was made or dropped
// meanwhile.
void Service::Load() {
  std::uint64_t start;
  {
    std::lock_guard lock(mu_);
    start = generation_;
  }
  Catalogue catalogue = ReadCatalog();
  support::Err failure = catalogue.failure;
  std::unique_lock lock(mu_);
  if (generation_ != start) {
    // A connection made while the catalogue was read stays; only entries the service lacks
    // are added.
    for (const auto& [name, c] : catalogue.saved) saved_.emplace(name, c);
    lock.unlock();
    // An empty change still rebuilds Saved and tells the listeners about the added entries.
    Set([](Status&) {});
    return;
  }
  saved_ = catalogue.saved;
  bool valid = catalogue.active && catalogue.active->Valid();
  if (valid) {
    Credential c = *catalogue.active;
    // A model set before loading outranks the stored one and is written back. For a saved "a" and
    // an earlier SetModel("b"), the entry ends up with "b".
    if (!model_.empty() && model_ != c.Model) {
      c.Model = model_;
      saved_[c.Provider] = c;
      if (support::Err err = WriteEntry(c); err && !failure) failure = err;
    }
    credential_ = c;
    if (model_.empty()) model_ = c.Model;
  } else {
    credential_ = Credential{};
  }
  Credential active = credential_;
  std::string model = model_;
  std::uint64_t generation = generation_;
  lock.unlock();
  Set(
      [&](Status& s) {
        s = Status{};
        if (valid) {
          s.Phase = phase::kConnected;
          s.Provider = active.Provider;
          s.Email = active.Email;
          s.Model = model;
        }
        // Independent of the phase: with one unreadable entry and another provider active, the
        // status is connected and shows the store failure as well.
        if (failure) s.Failure = code::kSecureStore;
      },
      generation);
}

}  // namespace tovami::cloudpolish
