// `New`: the whole program built before the message loop runs. It reads only the preferences
// file, writes nothing and starts nothing; `Ready` starts everything later on the UI thread.
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/domain/speech_cleanup.h"
#include "desktop/bootstrap/linux_platform.h"
#include "desktop/infrastructure/asr/engine.h"
#include "desktop/infrastructure/cloudpolish/service.h"
#include "desktop/infrastructure/keyboardmodel/keyboardmodel.h"
#include "desktop/infrastructure/rewriting/service.h"
#include "desktop/infrastructure/audio/microphone.h"
#include "desktop/infrastructure/modelruntime/manager.h"
#include "desktop/infrastructure/provision/store.h"
#include "desktop/infrastructure/tsf/registration.h"
#include "desktop/infrastructure/windows/capture.h"
#include "desktop/infrastructure/windows/paste_commit.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/keyboard.h"
#include "platform/x11/x11_clipboard.h"
#include "desktop/infrastructure/wordseg/segmenter.h"

#include "desktop/bootstrap/account_config.h"
#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/diagnostics_port.h"
#include "desktop/bootstrap/run_rules.h"
#include "desktop/infrastructure/browser/browser.h"
#include "desktop/infrastructure/keystore/keystore.h"
#include "desktop/infrastructure/netproxy/netproxy.h"
#include "desktop/ui/shared/assets/assets.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/typography/typography.h"
#include "models/catalog.h"
#include "models/pins.h"
#include "core/support/model_pins.h"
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

// The model store as the local rewrite service's store.
class StoreRewriters : public rewriting::RewriterStore {
 public:
  explicit StoreRewriters(provision::Store& s) : s_(s) {}
  support::Result<std::string> InstalledRewriter(const models::FileModel& model) override { return s_.InstalledRewriter(model); }
  support::Result<std::string> EnsureRewriter(const support::Context& ctx, const models::FileModel& model,
                                              const Progress& progress) override {
    return s_.EnsureRewriter(ctx, model, progress);
  }

 private:
  provision::Store& s_;
};

// The desktop the targets paste into, with the clipboard and the keys of a paste; without a
// display there are no targets and nothing to paste with. The clipboard opened goes to `opened`.
LinuxPlatform::Options DesktopPlatformOptions(std::vector<std::shared_ptr<platform::x11::X11Clipboard>>& opened) {
  LinuxPlatform::Options options;
  auto desktop = platform::desktop::OpenDesktop();
  if (!desktop) return options;
  options.Desktop = *desktop;
  auto clipboard = platform::x11::X11Clipboard::Open(platform::x11::WithKeeperBesideProgram());
  auto keyboard = platform::desktop::Keyboard::Open();
  if (!clipboard || !keyboard) return options;
  std::shared_ptr<platform::x11::X11Clipboard> shared = std::move(*clipboard);
  opened.push_back(shared);
  windows::ClipboardPaster::Options paste;
  paste.clipboard = std::move(shared);
  paste.desktop = options.Desktop;
  paste.keyboard = std::move(*keyboard);
  options.Paster = std::make_shared<windows::ClipboardPaster>(std::move(paste));
  return options;
}

}  // namespace

std::string NewId() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no secure random source: nothing is safe
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

support::Result<std::unique_ptr<App>> New(Options options) { return App::New(std::move(options)); }

support::Result<std::unique_ptr<App>> App::New(Options options, Sources sources) {
  const bool production = sources.Production.value_or(platform::app::ProductionRun());
  const std::string name = bootstrap::AppName(production);

  // 1. The interface fonts.
  if (auto err = sources.Fonts ? sources.Fonts() : ui::typography::Register()) return support::Fail(err);
  // The icons and bitmaps every window draws; read-only once loaded, so once per process.
  static const support::Err embedded = [] {
    if (auto err = ui::icons::Load()) return err;
    return ui::assets::Load();
  }();
  if (embedded) return support::Fail(embedded);
  // 2. The deployment profile.
  auto profile = center::Parse(sources.Profile.empty() ? center::ActiveDocument() : sources.Profile);
  if (!profile) return support::Fail(profile.error());
  // 3. The account configuration from the profile.
  options.Account = CenterAccountConfig(*profile, std::move(options.Account));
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
  // The user's model pins fill what the catalogue cannot pin; a bad entry is left out and said.
  const std::vector<std::string> pin_problems = models::ApplyPins(*catalog, support::ReadModelPins());
  for (const std::string& problem : pin_problems) std::fprintf(stderr, "tovami: model pin file %s\n", problem.c_str());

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
  if (loaded->DecodeFailure || !loaded->SetAside.empty()) {
    // Unreadable: the defaults run and the old file is aside (or, failing that, still in place);
    // else values that were not text took their defaults and a copy of the old file is kept.
    const bool aside = !loaded->SetAside.empty();
    app->NoteData({"preferences_set_aside", loaded->DecodeFailure ? loaded->DecodeFailure : loaded->SetAsideFailure,
                   !loaded->DecodeFailure ? "DataPreferencesRepaired"
                   : aside                ? "DataPreferencesSetAside"
                                          : "DataPreferencesKept",
                   aside ? loaded->SetAside : prefStore.Path()});
  }
  app->Step("preferences");
  app->diag_ = std::make_unique<DiagnosticsPort>();
  app->parts_.Diagnostics = app->diag_.get();
  app->catalog_ = std::move(*catalog);
  app->platform_ = sources.System ? sources.System : std::make_shared<LinuxPlatform>(DesktopPlatformOptions(app->x11_clipboards_));
  const Options& o = options;

  // 10. The model store with the downloads' own client.
  platform::HttpClientOptions download = provision::DownloadClientOptions();
  download.proxy = proxy;
  app->store_ = std::make_unique<provision::Store>();
  app->store_->Root = platform::JoinPath(o.DataDir, "models");
  app->store_->Offline = o.Offline;
  app->store_->Client = std::make_shared<platform::HttpClient>(download);
  // 11. The speech-model runtime.
  app->manager_ = std::make_shared<modelruntime::Manager>(*app->catalog_, *app->store_, o.Threads);
  app->finalizer_ = app->manager_;
  // 12. The resources folder, for the speech worker and the input method.
  auto resources = platform::app::ResourcesFolder();
  if (resources) asr::SetResourcesFolder(*resources);
  const std::string res = resources ? *resources : std::string();
  // The engine's one copy in the desktop is its program: the worker, and `speech import` for
  // the model made from a checkpoint.
  app->store_->SpeechProgram = asr::WorkerProgram();
  // 13. The local rewrite service.
  app->rewriter_ = std::make_shared<rewriting::Service>(std::make_shared<StoreRewriters>(*app->store_),
                                                        rewriting::Locate(res), o.Threads, platform::kPlatformID,
                                                        *app->catalog_);
  // 14. The candidate ranker: "off" when both model and program are there, else "unsupported".
  app->keyboard_model_ = std::make_shared<keyboardmodel::Service>(app->catalog_->KeyboardRanker(kKeyboardRanker),
                                                                 keyboardmodel::Locate(res));
  // 15. Recent delivered texts, kept 30 minutes.
  app->history_ = std::make_shared<application::History>(std::chrono::minutes(30), support::Clock::Real());
  // 16. The microphone: its permission from the platform, the App as its diagnostics.
  app->mic_ = std::make_shared<audio::Microphone>(std::make_shared<PlatformPermission>(*app->platform_), false);
  app->mic_->SetGain(0);
  App* self0 = app.get();
  app->mic_->SetDiagnostics(std::shared_ptr<ports::Diagnostics>(std::shared_ptr<void>(), self0));
  app->mic_->Select(loaded->Preferences.Microphone);
  app->mic_->SetGain(loaded->Preferences.MicrophoneGain);
  // 17. Cloud polish: secrets under the application name, the system browser, the sign-in page
  // in the interface language of the moment, the default transport with the proxy rule.
  {
    cloudpolish::Settings cs;
    cs.secrets = cloudpolish::CatalogStore(keystore::Catalog(name));
    cs.browser = [](const std::string& address) { return browser::Open(address); };
    cs.page = [self0] { return CallbackPage(self0->snapshot_.Preferences().UILanguage); };
    cs.client = account.GeneralHTTP;
    cs.issuer = kCloudIssuer;
    app->cloud_ = std::make_shared<cloudpolish::Service>(std::move(cs));
    app->cloud_->OnModelListFailure([self0](const cloudpolish::Code& code, int status) {
      self0->RecordCloudModelFailure(code, status);
    });
    app->cloud_->SetModel(loaded->Preferences.CloudModel);
    app->cloud_->SetReasoningFallback(loaded->Preferences.CloudReasoning);
  }
  // 18. The text targets; their gates read the snapshot when asked.
  TargetGates gates;
  auto gated = [self0](bool application::Preferences::*field) {
    return [self0, field] {
      auto p = self0->snapshot_.Preferences();
      return (p.Polish || self0->snapshot_.IsTranslating()) && p.*field;
    };
  };
  gates.Site = gated(&application::Preferences::MatchApp);
  gates.Cursor = gated(&application::Preferences::ContextCursor);
  gates.Screen = gated(&application::Preferences::ContextScreen);
  app->targets_ = app->platform_->NewTargets([self0] { return self0->snapshot_.Preferences().Delivery; }, gates);
  app->target_provider_ = sources.Targets ? sources.Targets : std::shared_ptr<ports::TargetProvider>(app->targets_);
  app->input_ = sources.Input ? sources.Input : std::shared_ptr<ports::InputTarget>(app->targets_);
  // 20. The dictation's audio source.
  app->audio_ = o.Audio ? o.Audio : std::shared_ptr<ports::AudioCapture>(app->mic_);
  // 21. The input method: only in a production run, and only with the text service among the resources.
  if (production) {
    auto ime = app->platform_->NewInputMethod(
        [] { return platform::app::ResourcesFolder(); },
        [self0] {
          if (self0->core_) self0->core_->CancelMode(domain::InputMode::kSystemIme);
        },
        [self0] { self0->Post([self0] { self0->ToggleDictation(); }); }, sources.InputMethodRoot);
    if (ime && ime->PayloadFolder()) app->ime_ = std::move(ime);
  }
  // The dictation's parts over State, which the coordinator's callbacks reach.
  app->NewDictation();
  // 22. The harness's replacements.
  if (!o.E2EControl.empty()) app->WrapForHarness();
  // 23. The edit tracker.
  app->edits_ = std::make_shared<application::EditTracker>();
  app->edits_->Segmenter = std::make_shared<wordseg::Segmenter>();
  app->edits_->Report = [self0](const application::EditReport& report) { self0->LearnEdit(report); };
  // 24. The coordinator.
  application::Dependencies deps;
  deps.SelectMode = [self0] { return self0->DictationMode(); };
  deps.Diagnostics = std::shared_ptr<ports::Diagnostics>(std::shared_ptr<void>(), self0);
  deps.Audio = app->audio_;
  deps.Recognizers = sources.Recognizers ? sources.Recognizers : std::shared_ptr<ports::RecognizerFactory>(app->manager_);
  deps.Finalizer = app->finalizer_;
  deps.Targets = app->target_provider_;
  deps.Input = app->input_;
  if (app->ime_) {
    std::shared_ptr<imebridge::IME> server(std::shared_ptr<void>(), &app->ime_->Server());
    deps.IMETargets = server;
    deps.IMEInput = server;
    deps.Composition = server;
  }
  deps.Rewriter = app->Rewriter();
  deps.History = app->history_;
  deps.Edits = app->edits_;
  deps.NewID = [] { return NewId(); };
  application::Options co;
  co.AutoCommit = true;
  co.Correction = true;
  co.Policy = [self0] { return self0->snapshot_.Policy([self0] { return domain::LatinCase(self0->manager_->LatinCase()); }); };
  co.Hotwords = [self0] { return self0->snapshot_.RecognitionHotwords(); };
  co.Rewrite = [self0] { return self0->snapshot_.RewritePolicy(); };
  co.Learning = [self0] { return self0->Learning(); };
  co.Recalled = [self0](std::vector<domain::Replacement> r) { self0->Recalled(std::move(r)); };
  co.CleanSpeech = [](const std::string& text) { return domain::CleanSpeech(text); };
  auto core = application::NewCoordinator(std::move(deps), std::move(co));
  if (!core) return support::Fail(core.error());
  app->core_ = std::move(*core);
  app->Step("coordinator");
  // The settings' level meter over the microphone, its stop counted as resource work.
  LevelMonitor::Options mo;
  mo.Microphone = app->mic_;
  mo.NewID = [] { return NewId(); };
  mo.RunResource = [self0](std::function<void()> job) { self0->RunResource(std::move(job)); };
  app->monitor_ = std::make_unique<LevelMonitor>(mo, [self0](std::function<void()> fn) { self0->Post(std::move(fn)); },
                                                 app->state_);

  // 25. The interface state's first values (the account's were filled by the account side).
  bootstrap::State& s = app->state_;
  s.Model.State = "unselected";
  // Said in the window too: a refused pin would otherwise leave the card offering the
  // catalogue's own download without a word.
  s.Model.PinProblems = pin_problems;
  s.Platform = std::string(platform::kPlatformID);
  s.SelectionReader = true;
  s.Account.Portal = AccountPortal(*profile);

  // 26. The account service: its refresh token under the profile's fingerprint.
  auto tokens = std::make_shared<KeystoreTokens>(keystore::Store(center::Fingerprint(*profile), "", name));
  App* self = app.get();
  auto accounts = account::Service::New(
      tokens, [](const std::string& url) { return browser::Open(url); }, nullptr,
      [self] { return CallbackPage(self->snapshot_.Preferences().UILanguage); }, options.Account);
  if (!accounts) return support::Fail(accounts.error());
  app->account_.SetAccounts(std::move(*accounts));
  app->Step("accounts");

  app->opts_ = std::move(options);
  app->options_.DataDir = app->opts_.DataDir;
  return app;
}

}  // namespace tovami::bootstrap
