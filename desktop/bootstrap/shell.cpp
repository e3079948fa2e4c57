#include "desktop/bootstrap/app.h"

#include <cstdio>
#include <iostream>
#include <map>

#include "desktop/bootstrap/cues.h"
#include "desktop/bootstrap/diagnostics_port.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/infrastructure/diagnostics/recorder.h"
#include "platform/app/instance.h"
#include "platform/app/tray.h"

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

support::Err App::Run() {
  auto granted = app_->RequestSingleInstance();
  support::Err err;
  if (!granted) {
    err = granted.error();
    // A stopped or hung first instance: say so rather than a socket detail.
    if (support::IsIn(err, *platform::app::ErrNotAnswering())) {
      err = support::NewError("Tovami is already running but not answering; end it or wait, then try again");
    }
  } else if (!*granted) {
    already_running_ = true;
  } else {
    Start();
    err = app_->Run();
  }
  closeDiagnostics();
  return err;
}

void App::Start() {
  app_->SetActivationPolicy("accessory");
  // Having a listener keeps the program running in the tray when the last window closes.
  app_->OnLastWindowClosed([] {});
  // Actions chosen on the program's notifications.
  startNotifications();
  onQuit("diagnostics", [this] { closeDiagnostics(); });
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
  app_->OnReady([this] { ready(); });
}

void App::closeDiagnostics() {
  if (diag_) diag_->closeDiagnostics(std::cerr);
}

void App::cancelImeSetup() {
  if (imeSetupCancel) {
    auto cancel = std::move(imeSetupCancel);
    imeSetupCancel = nullptr;
    cancel();
  } else {
    ++ime_setup_generation_;
  }
}

void App::SetDictationState(const std::string& state) {
  const std::string before = dictation_;
  dictation_ = state;
  if (state_.Preferences.Sounds && state != before) {
    if (state == "capturing") playCue(true);
    if (state == "finalizing") playCue(false);
  }
  updateTray();
}

void App::playCue(bool start) {
  if (player_) player_->Play(start ? start_cue_ : stop_cue_);
}

}  // namespace tovami::bootstrap
