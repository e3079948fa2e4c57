/*
 * Opens, places and closes the shell's windows and its tray icon. A template supplies the options,
 * the framework makes the window, and Track mounts the view and files it in views_ until the
 * window closes. Each window also has a member pointer that its close handler clears, so a
 * non-null pointer means open and keeps it to one window of a kind. Invalidate brings open windows
 * up to date after a change of state.
 */
#include <cstdio>

#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/shell_actions.h"
#include "desktop/bootstrap/tray_icon.h"
#include "desktop/infrastructure/windows/capture.h"
#include "desktop/ui/app/app.h"
#include "desktop/ui/pages/menubar/menubar.h"
#include "desktop/ui/shared/copy/keys.h"
#include "platform/app/tray.h"

namespace tovami::bootstrap {

namespace keys = ui::copy::keys;

using platform::app::FlyoutOptions;
using platform::app::Placement;
using platform::app::Rect;
using platform::app::WindowOptions;

// An area narrower than the overlay still centres it, with equal overhang: for a width of 600,
// (600 - 720) / 2 = -60.
Rect OverlayBounds(Rect wa) { return {wa.X + (wa.W - 720) / 2, wa.Y + wa.H - 180, 720, 180}; }

// Compares the two middles, and a tie counts as not below: an icon at 500 with height 40 has its
// middle at 520, which isn't past the 520 of a 1040 high area.
bool TrayHintBelow(Rect icon, Rect wa) { return icon.Y + icon.H / 2 > wa.Y + wa.H / 2; }

// Fields that a case doesn't set keep the defaults of WindowOptions.
WindowOptions WindowTemplate(WindowKind kind, const std::string& title) {
  WindowOptions o;
  o.Title = title;
  switch (kind) {
    case WindowKind::kOverlay:
      o.Kind = platform::app::WindowKind::kOverlay;
      o.Width = 720;
      o.Height = 180;
      // The overlay lies over other programs on every desktop, so clicks must pass through it and
      // it must not take the focus.
      o.Frameless = o.AlwaysOnTop = o.SkipTaskbar = o.AllDesktops = o.ClickThrough = true;
      o.Resizable = o.Focusable = false;
      break;
    case WindowKind::kSettings:
      o.Width = 760;
      o.Height = 560;
      o.MinWidth = 640;
      o.MinHeight = 440;
      o.StateKey = "settings";
      break;
    case WindowKind::kOnboarding:
      o.Width = 840;
      o.Height = 560;
      o.Resizable = false;
      // Its practice field takes dictated text like another program's field would.
      o.ClassName = windows::kOwnedEditorClass;
      break;
    case WindowKind::kFeedback:
      o.Width = 820;
      o.Height = 500;
      o.Resizable = false;
      break;
  }
  return o;
}

FlyoutOptions PanelTemplate(int height) {
  FlyoutOptions f;
  f.AnchorKind = FlyoutOptions::Anchor::kTray;
  f.Where = Placement::kBottom;
  f.Gap = 4;
  f.Width = kPanelWidth;
  f.Height = height;
  f.Focusable = true;
  // Works together with Focusable: the panel can only lose a focus it was able to take.
  f.CloseOnFocusLoss = true;
  return f;
}

FlyoutOptions TrayHintTemplate() {
  FlyoutOptions f;
  f.AnchorKind = FlyoutOptions::Anchor::kTray;
  f.Where = Placement::kBottom;
  f.Gap = 4;
  f.Width = 260;
  f.Height = 64;
  // The hint must not interrupt typing. With no focus to lose, it needs CloseTrayHint to go away.
  f.Focusable = false;
  return f;
}

// Depends on the current state, so it is asked again at each use and not stored.
int App::PanelHeight() { return ui::menubar::HeightFor(state_, Actions()); }

// Call it once for each new window, before showing it. The optional on_close is for the caller's
// own pointer.
void App::Track(const std::shared_ptr<platform::app::Window>& window, View view, std::function<void()> on_close) {
  // Must come before the next line, which moves the view away.
  window->Mount(view.Content.Toolkit());
  views_[window.get()] = std::move(view);
  // The handler belongs to the window, so capturing the shared pointer there would make the window
  // keep itself alive.
  platform::app::Window* raw = window.get();
  window->OnClosed([this, raw, on_close = std::move(on_close)] {
    auto it = views_.find(raw);
    if (it != views_.end()) {
      // The callback is taken out and the entry erased before it runs, so it may change views_
      // without upsetting this iterator.
      auto close = std::move(it->second.Close);
      views_.erase(it);
      if (close) close();
    }
    if (on_close) on_close();
  });
}

void App::Invalidate() {
  if (panel_ && !panel_->Closed()) {
    const int h = PanelHeight();
    // Placed again only when the height differs, which spares the panel a new layout at every
    // redraw.
    if (panel_->Bounds().H != h) app_->PlaceFlyoutAgain(panel_, kPanelWidth, h);
  }
  // Walks views_ directly, so a redraw must not open or close a tracked window.
  for (const auto& [window, view] : views_) window->Redraw();
}

void App::CreateTray() {
  auto tray = platform::app::Tray::Create(*app_, "tovami", WindowsTrayIcon(false), Text(keys::TrayToolTip));
  if (!tray) return;  // no tray: the program goes on without one
  tray_ = std::move(*tray);
  // Matches the plain icon just passed to Create, so UpdateTray compares against what is really
  // shown.
  badge_drawn_ = false;
  tray_->OnActivate([this](platform::app::Point) { TogglePanel(); });
  tray_->OnSecondaryActivate([this](platform::app::Point) { TogglePanel(); });
}

void App::UpdateTray() {
  if (!tray_) return;
  const bool badge = dictation_ == "capturing";
  // Acts only on a change: preparing, capturing, capturing, idle draws twice, on entering
  // capturing and on leaving it.
  if (badge == badge_drawn_) return;
  // Recorded before the icon is set, so a failure is logged and not tried again until the badge
  // next changes.
  badge_drawn_ = badge;
  ++tray_draws_;
  if (auto err = tray_->SetIcon(WindowsTrayIcon(badge))) std::fprintf(stderr, "tray icon: %s\n", support::MessageOf(err).c_str());
}

void App::TogglePanel() {
  CloseTrayHint();
  if (panel_) {
    panel_->Close();
    return;
  }
  // Comes before the height is measured and the view is built, so both see whatever it changes in
  // the state.
  PeekScene();
  auto w = app_->NewFlyout(PanelTemplate(PanelHeight()));
  w->SetTitle(Text(keys::Title));
  panel_ = w;
  Track(w, ui::app::Panel(state_, Actions()), [this, raw = w.get()] {
    // Clears the pointer only if it still holds this window, so a late close can't drop a newer
    // panel. The other windows do the same.
    if (panel_.get() == raw) panel_ = nullptr;
  });
  w->Show();
}

void App::ShowTrayHint() {
  if (!tray_ || tray_hint_) return;
  const Rect icon = app_->TrayBounds();
  // Uses the monitor under the icon's middle, which needn't be the one with the cursor.
  const auto m = app_->NearestMonitor({icon.X + icon.W / 2, icon.Y + icon.H / 2});
  // Set, like Known below, before the title and the view are made, since both are made from this
  // state.
  tray_hint_below_ = state_.TrayHint.Below = bootstrap::TrayHintBelow(icon, m.WorkArea);
  state_.TrayHint.Known = app_->TrayPlaceKnown();
  auto w = app_->NewFlyout(TrayHintTemplate());
  // Named by what it says: a screen reader finds the toast by its message.
  w->SetTitle(TrayHintText());
  tray_hint_ = w;
  Track(w, ui::app::TrayHint(state_, Actions()), [this, raw = w.get()] {
    if (tray_hint_.get() == raw) {
      tray_hint_ = nullptr;
      tray_hint_below_ = state_.TrayHint.Below = false;
    }
  });
  w->ShowInactive();
}

std::string App::TrayHintText() const {
  // Reads the stored flag, so a change of language rewords the same message without asking for the
  // icon's place again.
  return Text(state_.TrayHint.Known ? keys::TrayHintHere : keys::TrayHintSomewhere);
}

void App::CloseTrayHint() {
  if (tray_hint_) tray_hint_->Close();
}

// Only makes the window; PositionOverlay places and shows it.
void App::CreateOverlay() {
  auto w = app_->NewWindow(WindowTemplate(WindowKind::kOverlay, Text(keys::Title)));
  overlay_ = w;
  Track(w, ui::app::Overlay(state_, Actions()), [this, raw = w.get()] {
    if (overlay_.get() == raw) overlay_ = nullptr;
  });
}

void App::PositionOverlay() {
  if (!overlay_) CreateOverlay();
  const auto m = app_->NearestMonitor(app_->Cursor());
  const Rect bounds = OverlayBounds(m.WorkArea);
  // Placed again where it is, the window would still be configured anew, which holds its next
  // paint back until the window manager has answered: the pill would come that much later.
  if (!overlay_->Visible() || overlay_->Bounds() != bounds) overlay_->SetBounds(bounds);
  // Shown without activation, so the focus stays in the field that takes the text.
  if (!overlay_->Visible()) overlay_->ShowInactive();
}

void App::OpenSettings() {
  if (panel_) panel_->Close();
  if (!settings_) {
    auto w = app_->NewWindow(WindowTemplate(WindowKind::kSettings, Text(keys::SettingsTitle)));
    settings_ = w;
    Track(w, ui::app::Settings(state_, Actions()), [this, raw = w.get()] {
      // Runs however the window gets closed, so no input method setup goes on without its settings
      // window.
      CancelImeSetup();
      if (settings_.get() == raw) settings_ = nullptr;
    });
  }
  app_->Activate();
  settings_->Show();
}

void App::OpenOnboarding() {
  if (!onboarding_) {
    auto w = app_->NewWindow(WindowTemplate(WindowKind::kOnboarding, Text(keys::Title)));
    onboarding_ = w;
    Track(w, ui::app::Onboarding(state_, Actions()), [this, raw = w.get()] {
      if (onboarding_.get() == raw) onboarding_ = nullptr;
    });
    // Only a new window activates the program here; RevealWindow does it itself for one that is
    // already open.
    app_->Activate();
  }
  onboarding_->Show();
}

void App::OpenFeedback() {
  if (panel_) panel_->Close();
  if (!feedback_) {
    auto w = app_->NewWindow(WindowTemplate(WindowKind::kFeedback, Text(keys::FeedbackHelp)));
    feedback_ = w;
    Track(w, ui::app::Feedback(state_, Actions()), [this, raw = w.get()] {
      if (feedback_.get() == raw) feedback_ = nullptr;
    });
  }
  app_->Activate();
  feedback_->Show();
}

void App::RevealWindow() {
  // An open onboarding goes first, even if the preferences already mark it completed.
  if (onboarding_) {
    app_->Activate();
    onboarding_->Show();
    return;
  }
  if (state_.Preferences.OnboardingCompleted || opts_.SkipOnboarding) OpenSettings();
  else OpenOnboarding();
}

void App::UpdateLanguage() {
  if (overlay_) overlay_->SetTitle(Text(keys::Title));
  if (onboarding_) onboarding_->SetTitle(Text(keys::Title));
  if (settings_) settings_->SetTitle(Text(keys::SettingsTitle));
  if (clipboard_) clipboard_->SetTitle(Text(keys::ClipboardTitle));
  if (feedback_) feedback_->SetTitle(Text(keys::FeedbackHelp));
  if (tray_hint_) tray_hint_->SetTitle(TrayHintText());
  if (tray_) tray_->SetToolTip(Text(keys::TrayToolTip));
  // Titles and the tooltip are set one by one above; the contents pick up the language when
  // redrawn.
  Invalidate();
}

std::map<std::string, std::shared_ptr<platform::app::Window>> App::Windows() {
  std::map<std::string, std::shared_ptr<platform::app::Window>> out;
  // Points at the members to avoid copying each pointer; the loop then copies only the open ones.
  const std::pair<const char*, std::shared_ptr<platform::app::Window>*> all[] = {
      {"overlay", &overlay_},   {"clipboard", &clipboard_}, {"panel", &panel_},
      {"settings", &settings_}, {"onboarding", &onboarding_}, {"feedback", &feedback_},
      {"update-reminder", &reminder_}};
  for (const auto& [name, w] : all)
    if (*w) out[name] = *w;
  // The actions may not exist yet, and their windows are held there and not in App.
  if (actions_) {
    if (auto bar = actions_->SelectionBar()) out["selection"] = bar;
    if (auto popup = actions_->SelectionPopup()) out["selection-popup"] = popup;
    if (auto preview = actions_->ClipboardPreview()) out["clipboard-preview"] = preview;
    if (auto consent = actions_->ConsentWindow()) out["clipboard-access"] = consent;
  }
  return out;
}

}  // namespace tovami::bootstrap
