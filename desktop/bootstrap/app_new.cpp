// `New`: the whole program built before the message loop runs. It reads only the preferences
// file, writes nothing and starts nothing; `ready` starts everything later on the UI thread.
#include <thread>

#include "desktop/bootstrap/account_config.h"
#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/run_rules.h"
#include "desktop/infrastructure/browser/browser.h"
#include "desktop/infrastructure/keystore/keystore.h"
#include "desktop/infrastructure/netproxy/netproxy.h"
#include "desktop/ui/shared/typography/typography.h"
#include "models/catalog.h"
#include "platform/data_dir.h"
#include "platform/platform_id.h"
#include "platform/stored_files.h"

namespace tovami::bootstrap {
namespace {

// The account's refresh token in the credential store.
class KeystoreTokens : public account::RefreshTokenStore {
 public:
  explicit KeystoreTokens(keystore::Store s) : s_(std::move(s)) {}
  support::Result<std::string> Get() override { return s_.Get(); }
  support::Err Put(const std::string& token) override { return s_.Put(token); }
  support::Err Delete() override { return s_.Delete(); }

 private:
  keystore::Store s_;
};

}  // namespace

support::Result<std::unique_ptr<App>> New(Options options) { return App::New(std::move(options)); }

support::Result<std::unique_ptr<App>> App::New(Options options, Sources sources) {
  const bool production = sources.Production.value_or(platform::app::ProductionRun());
  const std::string name = AppName(production);

  // 1. The interface fonts.
  if (auto err = sources.Fonts ? sources.Fonts() : ui::typography::Register()) return support::Fail(err);
  // 2. The deployment profile.
  auto profile = center::Parse(sources.Profile.empty() ? center::ActiveDocument() : sources.Profile);
  if (!profile) return support::Fail(profile.error());
  // 3. The account configuration from the profile.
  options.Account = centerAccountConfig(*profile, std::move(options.Account));
  // 4. The data folder; not created here.
  if (options.DataDir.empty()) {
    auto dir = platform::DataDir(NamesFor(production).DataFolder);
    if (!dir) return support::Fail(dir.error());
    options.DataDir = *dir;
  }
  // 5. Outgoing requests follow the proxy rule; each client built below takes the hook.
  auto proxy = netproxy::Hook();
  // 6. Threads for the local engines.
  options.Threads = Threads(options.Threads, std::max(1u, sources.Processors.value_or(std::thread::hardware_concurrency())));
  // 7. The model catalogue.
  auto catalog = models::Parse(sources.Catalog.empty() ? models::EmbeddedCatalog() : sources.Catalog);
  if (!catalog) return support::Fail(catalog.error());

  // 8. The App and its framework.
  platform::app::AppOptions fw;
  fw.DataDir = options.DataDir;
  fw.Args = options.Args;
  auto framework = sources.Framework ? sources.Framework(fw) : platform::app::Application::Create(fw);
  if (!framework) return support::Fail(framework.error());
  platform::app::Application* ui = framework->get();

  // 9. The preferences.
  settings::Store prefStore(platform::JoinPath(options.DataDir, settings::kFileName));
  auto loaded = prefStore.Load();
  if (!loaded) return support::Fail(loaded.error());

  AppOptions account;
  account.Offline = options.Offline;
  account.Harness = !options.E2EControl.empty();
  account.DataDir = options.DataDir;
  account.Profile = *profile;
  account.Standard = center::Standard(*profile);
  platform::HttpClientOptions http;
  http.proxy = proxy;
  account.GeneralHTTP = std::make_shared<platform::HttpClient>(http);
  account.AccountHTTP = options.Account.HTTP ? options.Account.HTTP : account.GeneralHTTP;
  if (!options.Account.HTTP) options.Account.HTTP = account.AccountHTTP;

  AppParts parts;
  parts.RunOnMain = [ui](std::function<void()> fn) { return ui->RunOnMain(std::move(fn)); };
  std::unique_ptr<App> app(new App(std::move(account), std::move(parts), loaded->Preferences));
  app->app_ = std::move(*framework);
  app->app_name_ = name;
  app->pref_store_ = prefStore;
  app->repaired_preferences_ = static_cast<int>(loaded->Repairs.size());
  app->step("preferences");

  // 25. The interface state's first values (the account's were filled by the account side).
  State& s = app->state_;
  s.Model.State = "unselected";
  s.Platform = std::string(platform::kPlatformID);
  s.SelectionReader = true;
  s.Account.Portal = accountPortal(*profile);

  // 26. The account service: its refresh token under the profile's fingerprint.
  auto tokens = std::make_shared<KeystoreTokens>(keystore::Store(center::Fingerprint(*profile), "", name));
  App* self = app.get();
  auto accounts = account::Service::New(
      tokens, [](const std::string& url) { return browser::Open(url); }, nullptr,
      [self] { return callbackPage(self->snapshot_.preferences().UILanguage); }, options.Account);
  if (!accounts) return support::Fail(accounts.error());
  app->accounts_ = std::move(*accounts);
  app->step("accounts");

  app->opts_ = std::move(options);
  app->options_.DataDir = app->opts_.DataDir;
  return app;
}

}  // namespace tovami::bootstrap
