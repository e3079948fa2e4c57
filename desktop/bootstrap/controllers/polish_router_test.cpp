#include "desktop/bootstrap/controllers/polish_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "desktop/infrastructure/keystore/keystore.h"
#include "platform/credential_store.h"
#include "platform/key_protection.h"
#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"

namespace tovami::bootstrap {
namespace {

// The local rewrite service needs a speech model and its worker; this stand-in notes the calls.
class LocalRewrites final : public ports::Rewriter {
 public:
  void End(const contracts::Identity&) override { ++ends; }
  support::Result<ports::RewriteResult> Rewrite(const support::Context&, const ports::RewriteRequest& r) override {
    ++rewrites;
    ports::RewriteResult out;
    // The prefix tells this answer from the provider's "polished".
    out.Text = "local: " + r.Text;
    return out;
  }
  // Atomic because a Rewriter may be called from tasks other than the one that reads the counts.
  std::atomic<int> ends{0}, rewrites{0};
};

// A provider on loopback that lists two models and answers every chat with "polished".
struct Provider {
  platform::testing::LoopbackServer server;
  std::atomic<int> chats{0};
  // The handlers are registered before Start, so the first request already finds them. The chat
  // counter proves that a rewrite really went over HTTP.
  Provider() {
    server.Server().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"object":"list","data":[{"id":"m-a"},{"id":"m-b"}]})", "application/json");
    });
    server.Server().Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      ++chats;
      res.set_content(
          R"({"id":"c1","model":"m-a","choices":[{"index":0,"message":{"role":"assistant","content":"polished"},"finish_reason":"stop"}]})",
          "application/json");
    });
    server.Start();
  }
};

struct PolishRouting : ::testing::Test {
  platform::testing::TempDir dir;
  Provider provider;
  std::shared_ptr<cloudpolish::Service> cloud;
  PolishRouting() {
    // A real sealed store, kept in the temporary folder, so connecting with a key leaves nothing
    // behind in the user's own credentials.
    std::shared_ptr<platform::CredentialStore> backend = platform::NewSealedCredentialStore(
        platform::JoinPath(dir.Path(), "creds"),
        platform::NewUserKeyProtection(platform::JoinPath(dir.Path(), "key/user.key")));
    cloudpolish::Settings s;
    s.secrets = cloudpolish::CatalogStore(keystore::Catalog("Tovami", backend));
    // Points the service at the loopback provider. The tests pass a different address to
    // ConnectKey, and the chat count below expects this base to be the one used.
    s.base = provider.server.Base() + "/v1";
    s.issuer = "http://127.0.0.1:9";
    cloud = std::make_shared<cloudpolish::Service>(std::move(s));
  }
};

TEST_F(PolishRouting, EachRewriteGoesToTheEngineOfThatMomentAndEndsStayLocal) {
  ASSERT_EQ(cloud->ConnectKey("openai-compatible", "sk-test", "http://127.0.0.1:9/v1"), nullptr);
  ASSERT_EQ(cloud->CurrentStatus().Phase, "connected");
  cloud->SetModel("m-a");  // what the shell's RememberCloudModel hands over
  auto local = std::make_shared<LocalRewrites>();
  std::mutex mu;
  application::Preferences prefs;
  // The snapshot returns a copy made under the lock, so the router never reads preferences while
  // they are being changed.
  PolishRouter router([&] {
    std::lock_guard lock(mu);
    return prefs;
  }, cloud, local);
  ports::RewriteRequest request;
  request.Text = "raw words";
  request.Scene = "chat";

  // The default engine is not "cloud", so the first request stays local.
  auto a = router.Rewrite(support::Context::Background(), request);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Text, "local: raw words");
  {
    // The lock must be released before the next Rewrite: the snapshot takes the same mutex, which
    // is not recursive, and would block for good.
    std::lock_guard lock(mu);
    prefs.PolishEngine = "cloud";
  }
  auto b = router.Rewrite(support::Context::Background(), request);
  ASSERT_TRUE(b) << support::MessageOf(b.error());
  EXPECT_EQ(b->Text, "polished");
  EXPECT_EQ(provider.chats.load(), 1);
  // The engine is still "cloud" here, and the end goes to the local service all the same. The
  // cloud rewrite has not raised the local count, which stays at 1.
  router.End(request.Identity);
  EXPECT_EQ(local->ends.load(), 1);
  EXPECT_EQ(local->rewrites.load(), 1);
}

TEST_F(PolishRouting, TheRememberedModelFollowsTheConnectedProvider) {
  ui::runtime::State state;
  int saves = 0;
  CloudHooks hooks;
  hooks.state = &state;
  hooks.cloud = cloud;
  // ApplyCloud compares with the model in State, so the hook has to store what it is given;
  // otherwise each later step would start from the old choice.
  hooks.savePreferences = [&](const application::Preferences& p) {
    ++saves;
    state.Preferences = p;
    return true;
  };
  CloudActions actions(hooks);
  // Builds a status by hand, so no connection is made and the order of providers is up to the
  // test.
  auto status = [](const std::string& phase, const std::string& provider, const std::string& model) {
    cloudpolish::Status s;
    s.Phase = phase;
    s.Provider = provider;
    s.Model = model;
    s.Models = {model};
    return s;
  };
  // A status before any connection: a disconnect forgets nothing.
  state.Preferences.CloudModel = "kept";
  // No provider has been noted yet, so the branch that clears the model is not entered and nothing
  // is saved.
  actions.ApplyCloud(status("disconnected", "", ""));
  EXPECT_EQ(state.Preferences.CloudModel, "kept");
  EXPECT_EQ(saves, 0);

  actions.ApplyCloud(status("connected", "openai", "m-a"));
  EXPECT_EQ(state.Preferences.CloudModel, "m-a");  // a new provider replaces it
  EXPECT_EQ(state.Cloud.Phase, "connected");
  EXPECT_EQ(state.Cloud.Models, std::vector<std::string>{"m-a"});
  state.Preferences.CloudModel = "m-b";  // the user's choice
  actions.ApplyCloud(status("connected", "openai", "m-a"));
  EXPECT_EQ(state.Preferences.CloudModel, "m-b");  // reconnecting the same one keeps it
  state.Preferences.CloudModel.clear();
  actions.ApplyCloud(status("connected", "openai", "m-a"));
  EXPECT_EQ(state.Preferences.CloudModel, "m-a");  // only an empty model is filled in
  actions.ApplyCloud(status("connected", "anthropic", "c-1"));
  EXPECT_EQ(state.Preferences.CloudModel, "c-1");
  EXPECT_EQ(actions.CloudProvider(), "anthropic");
  // The same status as at the start now clears the model, because "anthropic" was noted in
  // between.
  actions.ApplyCloud(status("disconnected", "", ""));
  EXPECT_EQ(state.Preferences.CloudModel, "");
  EXPECT_EQ(actions.CloudProvider(), "");
}

TEST_F(PolishRouting, ListingShowsAtOnceAndTheChosenModelReachesCloudPolish) {
  ui::runtime::State state;
  CloudHooks hooks;
  hooks.state = &state;
  hooks.cloud = cloud;
  hooks.savePreferences = [&](const application::Preferences& p) {
    state.Preferences = p;
    return true;
  };
  CloudActions actions(hooks);
  ASSERT_EQ(cloud->ConnectKey("openai-compatible", "sk-test", "http://127.0.0.1:9/v1"), nullptr);
  actions.RememberCloudModel("m-b");
  // The model reaches the service within the call, with no task to wait for.
  EXPECT_EQ(cloud->CurrentStatus().Model, "m-b");
  EXPECT_EQ(state.Preferences.CloudModel, "m-b");
  actions.ListCloudModels();
  // No status listener is connected in this test, so nothing can lower the flag before it is read,
  // however fast the listing ends.
  EXPECT_TRUE(state.Cloud.Listing);
  // Ends the listing task while State and the hooks are still alive.
  actions.Stop();
}

}  // namespace
}  // namespace tovami::bootstrap
