/*
 * Drives Service through its public calls against a fake provider server and a test store, then
 * compares the status, the stored entries and the requests that arrived. Credentials lie under
 * cloud-polish/ plus the provider name, while the bare cloud-polish key holds a marker naming the
 * active provider. Tests that start from saved data seed the store before Load; the others connect
 * with ConnectKey and then change the server's answers or switch on store failures. Tests about
 * timing hold a request or a store read open on another thread and let go of it at a chosen
 * moment.
 */
#include "desktop/infrastructure/cloudpolish/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/infrastructure/cloudpolish/fakes_test.h"
#include "telvano/errors.h"
#include "testsupport/wait.h"

namespace tovami::cloudpolish {
namespace {

using namespace testing;

// Builds an API-key credential. Expected store entries are made with it as well, through ToJson,
// so they are compared as whole strings and a changed model or key shows up.
Credential Key(const std::string& provider, const std::string& key, const std::string& model = "") {
  Credential c;
  c.Provider = provider;
  c.APIKey = key;
  c.Model = model;
  if (provider.ends_with("-compatible")) c.BaseURL = "http://127.0.0.1:9/v1";
  return c;
}

// The store is shared with the service, so a test can seed it, make it fail and read it back while
// the service is using it.
struct Fixture {
  std::shared_ptr<TestStore> store = std::make_shared<TestStore>();
  FakeServer provider;
  std::unique_ptr<Service> service;
  Statuses statuses;
  // One pair of error code and HTTP status for each listing failure reported, in the order of the
  // reports.
  std::vector<std::pair<Code, int>> list_failures;
  // Unsorted, with an empty name and a duplicate. A status that shows exactly m-luna-2,
  // m-luna-preview, m-mini therefore proves that the service drops blanks, removes repeats and
  // sorts.
  std::vector<std::string> models = {"m-mini", "m-luna-2", "", "m-luna-2", "m-luna-preview"};

  Fixture() {
    // The handler reads models at each request, and paths other than the listing get a chat reply.
    // Tests that need failures replace the whole handler with another Respond.
    provider.Respond([this](const Seen& s) -> Answer {
      if (s.path.ends_with("/models")) return {200, ModelList(models)};
      return {200, ChatReply("done")};
    });
    Settings settings;
    settings.secrets = store;
    settings.base = provider.Base() + "/v1";
    settings.issuer = "http://127.0.0.1:9";
    service = std::make_unique<Service>(std::move(settings));
    statuses.Attach(*service);
    service->OnModelListFailure([this](const Code& c, int status) { list_failures.emplace_back(c, status); });
  }
  // ASSERT macros return without a value, so this has to stay a void function. A failed write ends
  // only Seed, not the test that called it.
  void Seed(const std::string& key, const std::string& value) { ASSERT_EQ(store->Real().Put(key, value), nullptr); }
  // A failed read comes back as its message in angle brackets, so a missing entry fails a
  // comparison with a readable text instead of being dereferenced.
  std::string Stored(const std::string& key) {
    auto v = store->Real().Get(key);
    return v ? *v : "<" + support::MessageOf(v.error()) + ">";
  }
};

// In the older layout the whole credential sits under the bare cloud-polish key. Load copies it to
// cloud-polish/openai and leaves only the marker behind; both results are checked as exact
// strings.
TEST(CloudService, LoadMigratesTheOlderLayout) {
  Fixture f;
  Credential old = Key("openai", "sk-old", "m-x");
  f.Seed("cloud-polish", old.ToJson());
  f.service->Load();
  Status s = f.service->CurrentStatus();
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_EQ(s.Provider, "openai");
  EXPECT_EQ(s.Model, "m-x");
  EXPECT_EQ(s.Failure, "");
  EXPECT_EQ(s.Saved, (std::vector<std::string>{"openai"}));
  EXPECT_EQ(f.Stored("cloud-polish/openai"), old.ToJson());
  EXPECT_EQ(f.Stored("cloud-polish"), R"({"provider":"openai"})");
  EXPECT_TRUE(f.provider.Seen().empty()) << "loading contacts nobody";

  // With an entry already there, the entry wins and only the marker is rewritten.
  Fixture g;
  // The two credentials differ in key and model, so m-entry in the status and in the store shows
  // which of them was used.
  g.Seed("cloud-polish/openai", Key("openai", "sk-entry", "m-entry").ToJson());
  g.Seed("cloud-polish", old.ToJson());
  g.service->Load();
  EXPECT_EQ(g.service->CurrentStatus().Model, "m-entry");
  EXPECT_EQ(g.Stored("cloud-polish/openai"), Key("openai", "sk-entry", "m-entry").ToJson());
  EXPECT_EQ(g.Stored("cloud-polish"), R"({"provider":"openai"})");
}

// Four of the six entries cannot be used, each for another reason. Load still connects the
// provider in the marker and lists the two good ones, but reports SECURE_STORE beside the live
// connection, so a failure does not imply a disconnected phase.
TEST(CloudService, LoadSkipsUnreadableEntriesAndKeepsThem) {
  Fixture f;
  f.Seed("cloud-polish/openai", Key("anthropic", "sk-a").ToJson());  // names another provider
  f.Seed("cloud-polish/google", "not json");
  f.Seed("cloud-polish/chatgpt", R"({"provider":"chatgpt","refreshToken":"r"})");  // no account id
  f.Seed("cloud-polish/openai-compatible", R"({"provider":"openai-compatible","apiKey":"k","baseUrl":"http://h/?q"})");
  f.Seed("cloud-polish/anthropic", Key("anthropic", "sk-b", "m-haiku").ToJson());
  f.Seed("cloud-polish/deepseek", Key("deepseek", "sk-d").ToJson());
  f.Seed("cloud-polish", R"({"provider":"anthropic"})");
  f.service->Load();
  Status s = f.service->CurrentStatus();
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_EQ(s.Provider, "anthropic");
  EXPECT_EQ(s.Failure, "SECURE_STORE");
  EXPECT_EQ(s.Saved, (std::vector<std::string>{"anthropic", "deepseek"}));
  EXPECT_EQ(f.Stored("cloud-polish/google"), "not json") << "an unreadable entry stays in place";

  // A marker naming a provider without an entry: no connection, no failure.
  Fixture g;
  g.Seed("cloud-polish/openai", Key("openai", "sk").ToJson());
  g.Seed("cloud-polish", R"({"provider":"google"})");
  g.service->Load();
  EXPECT_EQ(g.service->CurrentStatus().Phase, "disconnected");
  EXPECT_EQ(g.service->CurrentStatus().Failure, "");
  EXPECT_EQ(g.service->CurrentStatus().Saved, (std::vector<std::string>{"openai"}));

  // A store that cannot be read at all still lets the service start.
  Fixture h;
  h.Seed("cloud-polish/openai", Key("openai", "sk").ToJson());
  // The failure is switched on after seeding. Although an openai entry exists, the service ends up
  // disconnected, because the failed read leaves it without a connection to restore.
  h.store->fail_get = "cloud-polish";
  h.service->Load();
  EXPECT_EQ(h.service->CurrentStatus().Phase, "disconnected");
  EXPECT_EQ(h.service->CurrentStatus().Failure, "SECURE_STORE");
}

TEST(CloudService, LoadWithAChosenModelRewritesTheStoredOne) {
  Fixture f;
  f.Seed("cloud-polish/openai", Key("openai", "sk", "m-old").ToJson());
  f.Seed("cloud-polish", R"({"provider":"openai"})");
  // Chosen before any credential is loaded, the model is only remembered. Load then puts it in
  // place of m-old and writes the entry back, so the choice is not lost to the stored one.
  f.service->SetModel("m-new");
  EXPECT_EQ(f.statuses.size(), 0u) << "no valid credential yet: nothing published";
  f.service->Load();
  EXPECT_EQ(f.service->CurrentStatus().Model, "m-new");
  EXPECT_EQ(f.Stored("cloud-polish/openai"), Key("openai", "sk", "m-new").ToJson());
}

TEST(CloudService, ConnectKeyVerifiesListsAndChoosesADefault) {
  Fixture f;
  // The blanks and the newline around the key must be gone in both the header and the stored
  // entry. The address is ignored because openai is not a compatible provider; the same scheme
  // given for openai-compatible is refused with ADDRESS in the next test.
  EXPECT_EQ(f.service->ConnectKey("openai", "  sk-1 \n", "ftp://ignored"), nullptr);
  Status s = f.service->CurrentStatus();
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_EQ(s.Provider, "openai");
  EXPECT_EQ(s.Models, (std::vector<std::string>{"m-luna-2", "m-luna-preview", "m-mini"}));
  EXPECT_EQ(s.Model, "m-luna-2");
  EXPECT_EQ(s.Saved, (std::vector<std::string>{"openai"}));
  auto listed = f.provider.Seen("/v1/models");
  // Checking the key and filling the model list together cost a single models request.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(f.Stored("cloud-polish/openai"), Key("openai", "sk-1", "m-luna-2").ToJson());
  EXPECT_EQ(f.Stored("cloud-polish"), R"({"provider":"openai"})");
  // Listeners hear of the attempt before its outcome: the first status published is verifying, not
  // connected.
  EXPECT_EQ(f.statuses.all.front().Phase, "verifying");
  EXPECT_TRUE(f.service->Ready());
}

TEST(CloudService, FailedKeyChecksKeepThePreviousConnection) {
  Fixture f;
  ASSERT_EQ(f.service->ConnectKey("openai", "sk-1", ""), nullptr);
  struct Case {
    std::string provider, key, base;
    Code code;
  };
  // The server would still answer a listing with 200, so these refusals come from the service's
  // own checks: an unusable address, a provider that takes no key, an unknown provider, and a key
  // that is empty once trimmed.
  const Case cases[] = {
      {"openai-compatible", "k", "ftp://h", "ADDRESS"},
      {"chatgpt", "k", "", "REJECTED"},
      {"mistral", "k", "", "REJECTED"},
      {"anthropic", "  ", "", "REJECTED"},
  };
  for (const Case& c : cases) {
    support::Err err = f.service->ConnectKey(c.provider, c.key, c.base);
    EXPECT_EQ(CodeIn(err), c.code) << c.provider;
    Status s = f.service->CurrentStatus();
    EXPECT_EQ(s.Phase, "connected") << c.provider;
    EXPECT_EQ(s.Provider, "openai");
    EXPECT_EQ(s.Model, "m-luna-2") << "the previous connection keeps its model";
    // Failure and FailureProvider describe the attempt that failed, while Phase, Provider and
    // Model go on describing the connection still in use.
    EXPECT_EQ(s.Failure, c.code);
    EXPECT_EQ(s.FailureProvider, c.provider);
  }
  EXPECT_EQ(support::MessageOf(AsError(f.service->ConnectKey("chatgpt", "k", ""))->Cause()),
            "unknown provider or empty key");

  // A key the provider refuses while listing.
  f.provider.Respond([](const Seen&) { return Answer{401, R"({"error":{"message":"bad key"}})"}; });
  // Here the refusal comes from the provider. The 401 on the listing becomes REJECTED, the
  // listener also gets the raw status, and Saved still names openai alone, so a refused key is not
  // kept.
  support::Err err = f.service->ConnectKey("anthropic", "sk-bad", "");
  EXPECT_EQ(CodeIn(err), "REJECTED");
  // Calling back on an empty vector is undefined, so an empty list has to end the test here.
  ASSERT_FALSE(f.list_failures.empty());
  EXPECT_EQ(f.list_failures.back(), (std::pair<Code, int>{"REJECTED", 401}));
  EXPECT_EQ(f.service->CurrentStatus().Provider, "openai");
  EXPECT_EQ(f.service->CurrentStatus().Saved, (std::vector<std::string>{"openai"}));
}

// Each provider's entry remembers its own model. The test switches back and forth between two
// providers and checks that neither choice leaks into the other.
TEST(CloudService, ActivateDisconnectAndModelsPerProvider) {
  Fixture f;
  ASSERT_EQ(f.service->ConnectKey("anthropic", "sk-a", ""), nullptr);
  // Stored in the anthropic entry. The following connection to openai must not inherit it.
  f.service->SetModel("m-haiku-a");
  ASSERT_EQ(f.service->ConnectKey("openai", "sk-o", ""), nullptr);
  EXPECT_EQ(f.service->CurrentStatus().Model, "m-luna-2") << "nothing saved for openai: the default of its list";
  f.service->SetModel("m-mini");
  // Connecting anthropic again brings back the model saved for it.
  ASSERT_EQ(f.service->ConnectKey("anthropic", "sk-a2", ""), nullptr);
  // The fake list does not contain m-haiku-a, so a saved model is kept even when the listing does
  // not offer it.
  EXPECT_EQ(f.service->CurrentStatus().Model, "m-haiku-a");
  // Reconnecting the active provider keeps the chosen model.
  f.service->SetModel("m-haiku-b");
  ASSERT_EQ(f.service->ConnectKey("anthropic", "sk-a3", ""), nullptr);
  EXPECT_EQ(f.service->CurrentStatus().Model, "m-haiku-b");

  // Activate needs no key, since it uses the saved entry. m-mini, chosen for openai before the
  // switch, comes back with it, and the marker is rewritten to the new provider.
  ASSERT_EQ(f.service->Activate("openai"), nullptr);
  Status s = f.service->CurrentStatus();
  EXPECT_EQ(s.Provider, "openai");
  EXPECT_EQ(s.Model, "m-mini");
  EXPECT_EQ(f.Stored("cloud-polish"), R"({"provider":"openai"})");

  std::size_t before = f.statuses.size();
  EXPECT_EQ(f.service->Activate("openai"), nullptr);
  EXPECT_EQ(f.statuses.size(), before) << "already connected: nothing published";
  support::Err missing = f.service->Activate("google");
  EXPECT_EQ(CodeIn(missing), "REJECTED");
  EXPECT_EQ(support::MessageOf(AsError(missing)->Cause()), "no saved cloud credential");
  // A provider without an entry is refused before anything is published, so the count has not
  // moved since it was taken.
  EXPECT_EQ(f.statuses.size(), before);

  // Disconnect forgets the active provider alone: its entry and the marker go, while the anthropic
  // entry stays and can be activated again below.
  EXPECT_EQ(f.service->Disconnect(), nullptr);
  s = f.service->CurrentStatus();
  EXPECT_EQ(s.Phase, "disconnected");
  EXPECT_EQ(s.Provider, "");
  EXPECT_EQ(s.Model, "");
  EXPECT_EQ(s.Saved, (std::vector<std::string>{"anthropic"}));
  EXPECT_TRUE(IsNotFound(f.store->Real().Get("cloud-polish/openai").error()));
  EXPECT_TRUE(IsNotFound(f.store->Real().Get("cloud-polish").error()));
  EXPECT_FALSE(f.service->Ready());

  // A failed write keeps the previous connection.
  ASSERT_EQ(f.service->Activate("anthropic"), nullptr);
  ASSERT_EQ(f.service->ConnectKey("openai", "sk-o", ""), nullptr);
  // Activate has to write the marker to switch. With writes failing, openai stays connected and
  // the failure names anthropic, the provider that was asked for.
  f.store->fail_put = "*";
  EXPECT_EQ(CodeIn(f.service->Activate("anthropic")), "SECURE_STORE");
  EXPECT_EQ(f.service->CurrentStatus().Provider, "openai");
  EXPECT_EQ(f.service->CurrentStatus().Failure, "SECURE_STORE");
  EXPECT_EQ(f.service->CurrentStatus().FailureProvider, "anthropic");
  f.store->fail_put.clear();
  f.store->fail_delete = "cloud-polish";
  // A failed deletion is returned and shown as the failure, yet the connection is dropped all the
  // same. A caller must not read the error as still connected.
  EXPECT_NE(f.service->Disconnect(), nullptr);
  EXPECT_EQ(f.service->CurrentStatus().Failure, "SECURE_STORE");
  EXPECT_EQ(f.service->CurrentStatus().Phase, "disconnected");
}

TEST(CloudService, SetModelWritesOnlyWhatChanged) {
  Fixture f;
  ASSERT_EQ(f.service->ConnectKey("openai", "sk", ""), nullptr);
  // ConnectKey has already written entries; clearing the log leaves just the writes made by
  // SetModel.
  f.store->puts.clear();
  f.service->SetModel("m-luna-2");  // already the credential's
  EXPECT_TRUE(f.store->puts.empty());
  EXPECT_EQ(f.statuses.Last().Model, "m-luna-2");
  f.service->SetModel("m-mini");
  // The provider has not changed, so its entry is written and the marker is not.
  EXPECT_EQ(f.store->puts, (std::vector<std::string>{"cloud-polish/openai"}));
  EXPECT_EQ(f.Stored("cloud-polish/openai"), Key("openai", "sk", "m-mini").ToJson());
  f.store->fail_put = "*";
  f.service->SetModel("m-other");
  EXPECT_EQ(f.statuses.Last().Failure, "SECURE_STORE");
  EXPECT_EQ(f.statuses.Last().FailureProvider, "openai");
  // When the write fails, the status keeps m-mini, the model that is in the store, instead of
  // m-other.
  EXPECT_EQ(f.statuses.Last().Model, "m-mini");
}

TEST(CloudService, ListingFollowsThePagesOfTheProvider) {
  Fixture f;
  std::vector<std::string> cursors;
  // The first request carries no after_id and is told that more follows after m-a. The second
  // sends after_id=m-a and gets has_more false, which ends the loop. The cursors are thus an empty
  // string and m-a, and the two pages are joined in order.
  f.provider.Respond([&](const Seen& s) -> Answer {
    if (!s.path.ends_with("/models")) return {200, ChatReply("done")};
    auto after = s.params.find("after_id");
    cursors.push_back(after == s.params.end() ? "" : after->second);
    if (after == s.params.end()) return {200, R"({"data":[{"id":"m-a"}],"has_more":true,"last_id":"m-a"})"};
    return {200, R"({"data":[{"id":"m-b"}],"has_more":false})"};
  });
  ASSERT_EQ(f.service->ConnectKey("anthropic", "sk", ""), nullptr);
  EXPECT_EQ(f.service->CurrentStatus().Models, (std::vector<std::string>{"m-a", "m-b"}));
  EXPECT_TRUE(f.service->CurrentStatus().ModelsListed);
  EXPECT_EQ(cursors, (std::vector<std::string>{"", "m-a"}));
}

// ModelsListed tells a provider that has no models from one that has not been asked yet. An empty
// list sets it, is not requested a second time, and Disconnect resets it.
TEST(CloudService, AnEmptyListingIsAnAnswer) {
  Fixture f;
  int listings = 0;
  f.provider.Respond([&](const Seen& s) -> Answer {
    if (!s.path.ends_with("/models")) return {200, ChatReply("done")};
    ++listings;
    return {200, R"({"data":[],"has_more":false})"};
  });
  ASSERT_EQ(f.service->ConnectKey("anthropic", "sk", ""), nullptr);
  EXPECT_TRUE(f.service->CurrentStatus().Models.empty());
  EXPECT_TRUE(f.service->CurrentStatus().ModelsListed);
  EXPECT_EQ(listings, 1);
  ASSERT_EQ(f.service->Disconnect(), nullptr);
  EXPECT_FALSE(f.service->CurrentStatus().ModelsListed);
}

TEST(CloudService, ListingFailuresTellTheListeners) {
  Fixture f;
  ASSERT_EQ(f.service->ConnectKey("openai", "sk", ""), nullptr);
  f.service->CloseCompletion();
  f.provider.Respond([](const Seen&) { return Answer{401, "{}"}; });
  f.service->ListModels();
  EXPECT_EQ(f.list_failures.back(), (std::pair<Code, int>{"REJECTED", 401}));
  Status s = f.service->CurrentStatus();
  EXPECT_FALSE(s.Listing);
  EXPECT_EQ(s.Failure, "REJECTED");
  EXPECT_EQ(s.FailureProvider, "openai");
  EXPECT_EQ(s.Models.size(), 3u) << "the list stays as it was";

  f.provider.Respond([](const Seen&) { return Answer{500, "{}"}; });
  f.service->ListModels();
  // The status decides the code: a 401 blames the credential with REJECTED, a 500 only says that
  // the list could not be had, with MODELS.
  EXPECT_EQ(f.list_failures.back(), (std::pair<Code, int>{"MODELS", 500}));

  // Nobody answers at all.
  Settings settings;
  settings.secrets = f.store;
  settings.base = "http://127.0.0.1:1/v1";
  Service lonely(std::move(settings));
  std::vector<std::pair<Code, int>> told;
  lonely.OnModelListFailure([&](const Code& c, int st) { told.emplace_back(c, st); });
  EXPECT_EQ(CodeIn(lonely.ConnectKey("openai", "sk", "")), "NETWORK");
  // Status 0 means that no HTTP answer arrived, which sets this apart from the refusals above.
  EXPECT_EQ(told.back(), (std::pair<Code, int>{"NETWORK", 0}));

  // Without a valid credential nothing happens at all.
  ASSERT_EQ(f.service->Disconnect(), nullptr);
  // Counted after Disconnect, so only ListModels could still add to it.
  std::size_t before = f.statuses.size();
  f.provider.Clear();
  f.service->ListModels();
  EXPECT_EQ(f.statuses.size(), before);
  EXPECT_TRUE(f.provider.Seen().empty());
}

// The server holds back its answer while a fake clock passes the limit, so the result depends on
// the order of the steps and not on real time.
TEST(CloudService, ListingEndsAtItsTimeLimit) {
  support::FakeClock clock;
  Fixture f;
  Settings settings;
  settings.secrets = f.store;
  settings.base = f.provider.Base() + "/v1";
  settings.clock = &clock;
  Service service(std::move(settings));
  ASSERT_EQ(service.ConnectKey("openai", "sk", ""), nullptr);
  service.CloseCompletion();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  f.provider.Respond([&](const Seen&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    EXPECT_TRUE(tovami::testsupport::WaitFor(cv, lock, [&] { return release; }));
    return Answer{200, ModelList({"late"})};
  });
  std::thread listing([&] { service.ListModels(); });
  {
    std::unique_lock lock(mu);
    // The request must have reached the server before the clock moves; otherwise the limit might
    // pass before the listing has begun.
    ASSERT_TRUE(tovami::testsupport::WaitFor(cv, lock, [&] { return entered; }));
  }
  EXPECT_TRUE(service.CurrentStatus().Listing);
  clock.Advance(kListingLimit);
  // Joining before the answer is released proves that the limit ended the listing. Released
  // earlier, the late answer could win.
  listing.join();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  Status s = service.CurrentStatus();
  EXPECT_FALSE(s.Listing);
  // Running out of time counts as a failed listing, MODELS, and not as NETWORK.
  EXPECT_EQ(s.Failure, "MODELS");
}

// Load is stopped in its read of the marker, ConnectKey finishes meanwhile, and then Load goes on.
// The marker names anthropic, but the newer openai connection has to survive.
TEST(CloudService, LoadDoesNotOverwriteAConnectionMadeMeanwhile) {
  Fixture f;
  f.Seed("cloud-polish/anthropic", Key("anthropic", "sk-a", "m-haiku").ToJson());
  f.Seed("cloud-polish/google", Key("google", "sk-g").ToJson());
  f.Seed("cloud-polish", R"({"provider":"anthropic"})");
  {
    std::lock_guard lock(f.store->mu);
    f.store->block_get = "cloud-polish";
    f.store->block_get_active = true;
  }
  std::thread load([&] { f.service->Load(); });
  {
    std::unique_lock lock(f.store->mu);
    // Waits until Load is really held in the read, so that ConnectKey falls into the middle of it.
    ASSERT_TRUE(tovami::testsupport::WaitFor(f.store->cv, lock, [&] { return f.store->blocked; }));
  }
  ASSERT_EQ(f.service->ConnectKey("openai", "sk-o", ""), nullptr);
  {
    std::lock_guard lock(f.store->mu);
    f.store->block_get_active = false;
  }
  f.store->cv.notify_all();
  load.join();
  Status s = f.service->CurrentStatus();
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_EQ(s.Provider, "openai");
  // Load still adds the entries it read, so Saved joins them with the new one. Activating
  // anthropic below shows that they are usable too.
  EXPECT_EQ(s.Saved, (std::vector<std::string>{"anthropic", "google", "openai"}));
  ASSERT_EQ(f.service->Activate("anthropic"), nullptr);
  EXPECT_EQ(f.service->CurrentStatus().Model, "m-haiku");
}

TEST(CloudService, ListenersMayCallBack) {
  Fixture f;
  std::vector<Phase> seen;
  // The listener calls back into the service. If the service published while holding a plain mutex
  // that CurrentStatus also takes, this would hang. The paired phases also show that the state is
  // updated before listeners are told.
  f.service->OnStatus([&](const Status& s) { seen.push_back(f.service->CurrentStatus().Phase + "/" + s.Phase); });
  ASSERT_EQ(f.service->ConnectKey("openai", "sk", ""), nullptr);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "verifying/verifying");
}

}  // namespace
}  // namespace tovami::cloudpolish
