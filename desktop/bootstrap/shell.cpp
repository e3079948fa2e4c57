#include "desktop/bootstrap/shell.h"

#include <cstdio>
#include <map>

#include "desktop/bootstrap/cues.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/infrastructure/diagnostics/recorder.h"
#include "desktop/infrastructure/settings/store.h"
#include "platform/app/tray.h"
#include "platform/data_dir.h"
#include "platform/stored_files.h"

namespace tovami::bootstrap {
namespace {

bool EqualsFold(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && !b[i];
}

}  // namespace

bool isAppURL(const std::string& text) {
  auto colon = text.find(':');
  return colon != std::string::npos && EqualsFold(text.substr(0, colon), "tovami");
}

bool isFeedbackURL(const std::string& text) {
  if (!isAppURL(text)) return false;
  std::string rest = text.substr(text.find(':') + 1);
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find('?'));
  return EqualsFold(rest, "feedback");
}

std::string ShellText(const std::string& language, std::string_view key) {
  return ui::copy::For(language).Text(key);
}

support::Result<std::unique_ptr<Shell>> Shell::New(Options options) {
  std::unique_ptr<Shell> shell(new Shell());
  shell->options_ = std::move(options);
  auto dir = shell->options_.DataDir.empty() ? platform::DataDir(platform::app::ProductionRun() ? "Tovami" : "Tovami Dev")
                                             : support::Result<std::string>(shell->options_.DataDir);
  if (!dir) return support::Fail(dir.error());
  shell->data_dir_ = *dir;
  if (auto err = platform::EnsurePrivateDir(shell->data_dir_)) return support::Fail(err);
  auto loaded = settings::Store(platform::JoinPath(shell->data_dir_, settings::kFileName)).Load();
  if (!loaded) return support::Fail(loaded.error());
  shell->prefs_ = loaded->Preferences;
  auto recorder = diagnostics::Recorder::Open(platform::JoinPath(shell->data_dir_, "logs"));
  if (!recorder) return support::Fail(recorder.error());
  shell->diagnostics_ = std::move(*recorder);
  if (!loaded->SetAside.empty()) shell->record("preferences_repaired");
  platform::app::AppOptions app;
  app.DataDir = shell->data_dir_;
  app.Args = shell->options_.Args;
  auto framework = platform::app::Application::Create(app);
  if (!framework) return support::Fail(framework.error());
  shell->app_ = std::move(*framework);
  return shell;
}

support::Result<std::unique_ptr<Shell>> New(Options options) { return Shell::New(std::move(options)); }

Shell::~Shell() {
  closeDiagnostics();
  tray_.reset();
  player_.reset();
  views_.clear();
  panel_ = tray_hint_ = overlay_ = settings_ = onboarding_ = feedback_ = clipboard_ = nullptr;
  app_.reset();
}

support::Err Shell::Run() {
  auto granted = app_->RequestSingleInstance();
  support::Err err;
  if (!granted) {
    err = granted.error();
  } else if (!*granted) {
    err = support::NewError("Tovami is already running");
  } else {
    Start();
    err = app_->Run();
  }
  closeDiagnostics();
  return err;
}

void Shell::Start() {
  app_->SetActivationPolicy("accessory");
  // Having a listener keeps the program running in the tray when the last window closes.
  app_->OnLastWindowClosed([] {});
  app_->OnQuit([this] { closeDiagnostics(); });
  app_->OnWillQuit([this] {
    cancelImeSetup();
    tray_.reset();
    return true;
  });
  app_->OnSecondLaunch([this](const std::vector<std::string>& args, const std::string&) {
    for (const auto& a : args)
      if (isAppURL(a)) return;  // the open-URL listener has it
    if (!harnessOrSkip()) revealWindow();
  });
  app_->OnActivated([this](bool) {
    if (!harnessOrSkip()) revealWindow();
  });
  app_->OnOpenURL([this](const std::string& url) {
    if (isFeedbackURL(url)) openFeedback();
    else if (isAppURL(url)) revealWindow();
  });
  app_->SetAfterPosts([this] { invalidate(); });
  app_->OnReady([this] { ready(); });
}

void Shell::ready() {
  record("app_started");
  start_cue_ = cue(true);
  stop_cue_ = cue(false);
  player_ = std::make_unique<platform::SoundPlayer>();
  app_->OnPower([this](const std::string& what) { record(what == "suspend" ? "power_suspend" : "screen_locked"); });
  createTray();
  createOverlay();
  // The login entry follows the preference.
  if (prefs_.LaunchAtLogin != app_->LaunchAtLoginEnabled()) {
    if (auto err = app_->SetLaunchAtLogin(prefs_.LaunchAtLogin))
      std::fprintf(stderr, "launch at login: %s\n", support::MessageOf(err).c_str());
  }
  // Settings after launch.
  if (prefs_.OnboardingCompleted && !app_->LaunchedAtLogin() && !harnessOrSkip()) openSettings();
}

void Shell::record(const std::string& event) {
  if (!diagnostics_ || diagnostics_closed_) return;
  diagnostics::Entry e;
  e.Event = event;
  diagnostics_->Record(e);
}

void Shell::closeDiagnostics() {
  if (diagnostics_closed_ || !diagnostics_) return;
  record("app_stopped");
  diagnostics_closed_ = true;
  if (diagnostics_->Close()) std::fprintf(stderr, "diagnostics close failed code=IO_FAILED\n");
}

void Shell::cancelImeSetup() {
  if (imeSetupCancel) {
    auto cancel = std::move(imeSetupCancel);
    imeSetupCancel = nullptr;
    cancel();
  } else {
    ++ime_setup_generation_;
  }
}

void Shell::SetDictationState(const std::string& state) {
  const std::string before = dictation_;
  dictation_ = state;
  if (prefs_.Sounds && state != before) {
    if (state == "capturing") playCue(true);
    if (state == "finalizing") playCue(false);
  }
  updateTray();
}

void Shell::playCue(bool start) {
  if (player_) player_->Play(start ? start_cue_ : stop_cue_);
}

}  // namespace tovami::bootstrap
