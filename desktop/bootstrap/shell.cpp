/*
 * Starts the shell and connects the platform application's events to the App's windows. Run asks
 * for the single instance first; only the first instance goes through Start, which registers the
 * listeners, and then enters the platform's loop, where the ready event leads to Ready. Later
 * launches and opened addresses reach the running instance and show a window. Diagnostics are
 * closed on each way out of Run, and also as a quit step.
 */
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

// Both strings must end together, so a mere prefix is not equal. The casts keep `tolower` defined
// for bytes above 127.
bool EqualsFold(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && !b[i];
}

}  // namespace

bool IsAppUrl(const std::string& text) {
  auto colon = text.find(':');
  return colon != std::string::npos && EqualsFold(text.substr(0, colon), "tovami");
}

bool IsFeedbackUrl(const std::string& text) {
  if (!IsAppUrl(text)) return false;
  std::string rest = text.substr(text.find(':') + 1);
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find('?'));
  return EqualsFold(rest, "feedback");
}

std::string ShellText(const std::string& language, std::string_view key) {
  return ui::copy::For(language).Text(key);
}

// When another instance answers, the result is no error and `already_running_` is set. Otherwise
// it is the error of the request or of the platform's loop.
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
  CloseDiagnostics();
  return err;
}

void App::Start() {
  app_->SetActivationPolicy("accessory");
  // Having a listener keeps the program running in the tray when the last window closes.
  app_->OnLastWindowClosed([] {});
  // Actions chosen on the program's notifications.
  StartNotifications();
  OnQuit("diagnostics", [this] { CloseDiagnostics(); });
  // The setup is cancelled before the tray goes.
  app_->OnWillQuit([this] {
    CancelImeSetup();
    tray_.reset();
    return true;
  });
  app_->OnSecondLaunch([this](const std::vector<std::string>& args, const std::string&) {
    for (const auto& a : args)
      if (IsAppUrl(a)) return;  // the open-URL listener has it
    if (!HarnessOrSkip()) RevealWindow();
  });
  app_->OnActivated([this](bool) {
    if (!HarnessOrSkip()) RevealWindow();
  });
  app_->OnOpenURL([this](const std::string& url) {
    // Tested first, because a feedback address is also an app URL.
    if (IsFeedbackUrl(url)) OpenFeedback();
    else if (IsAppUrl(url)) RevealWindow();
  });
  app_->OnReady([this] { Ready(); });
}

void App::CloseDiagnostics() {
  if (diag_) diag_->CloseDiagnostics(std::cerr);
}

// The slot is emptied before the call because the callback arms itself again; clearing it
// afterwards would wipe out the new one. With no callback, the generation moves on instead.
void App::CancelImeSetup() {
  if (imeSetupCancel) {
    auto cancel = std::move(imeSetupCancel);
    imeSetupCancel = nullptr;
    cancel();
  } else {
    ++ime_setup_generation_;
  }
}

// A cue plays only on a change, so setting "capturing" twice sounds once. The state is stored and
// the tray updated with sounds off too.
void App::SetDictationState(const std::string& state) {
  const std::string before = dictation_;
  dictation_ = state;
  if (state_.Preferences.Sounds && state != before) {
    if (state == "capturing") PlayCue(true);
    if (state == "finalizing") PlayCue(false);
  }
  UpdateTray();
}

void App::PlayCue(bool start) {
  if (player_) player_->Play(start ? start_cue_ : stop_cue_);
}

}  // namespace tovami::bootstrap
