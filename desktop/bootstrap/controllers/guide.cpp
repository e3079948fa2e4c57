/*
 * Keeps a small guide flyout under the system settings window until a permission is granted or
 * that window is gone. ShowGuide opens a session and starts its thread in Follow, which polls the
 * platform and posts a frame when something changed; UpdateGuide takes each frame on the UI thread
 * and places, hides or closes the flyout. Ended sessions wait in a list until Stop joins their
 * threads.
 */
#include "desktop/bootstrap/controllers/guide.h"

#include <algorithm>
#include <optional>

namespace tovami::bootstrap {

// The outer max wins when the limits clash, so the left and top margins of 8 hold even if the
// flyout does not fit. For a window at 1700 that is 500 wide on a 1920 area, the width is 360 and
// x drops from 1930 to 1552.
ScreenRect GuideBounds(const ScreenRect& a, const ScreenRect& w, int h) {
  const int width = std::min(std::max(a.width - 230, 360), w.width - 16);
  const int x = std::max(std::min(a.x + 230, w.x + w.width - width - 8), w.x + 8);
  const int y = std::max(std::min(a.y + a.height + 8, w.y + w.height - h - 8), w.y + 8);
  return {x, y, width, h};
}

int GuideHeight(const std::string& pane) { return pane == "microphone" || pane == "screen-recording" ? 64 : 112; }

Guide::~Guide() { Stop(); }

void Guide::Stop() {
  if (session_) end(session_);
  session_.reset();
  for (auto& s : ended_)
    if (s->follower.joinable()) s->follower.join();
  ended_.clear();
}

void Guide::end(const std::shared_ptr<Session>& session) {
  {
    // Setting the flag under the lock keeps the follower from missing the wake-up between testing
    // it and going to sleep.
    std::lock_guard lock(session->mu);
    session->stop = true;
  }
  session->cv.notify_all();
  // Holding the session here keeps its joinable thread from being destroyed before Stop joins it.
  ended_.push_back(session);
}

bool Guide::OpenGuide(const std::string& pane) {
  // No bundle to drag on this platform: the callers fall back to their own request.
  const std::string bundle = hooks_.appBundle();
  if (bundle.empty() || !hooks_.hasTray()) return false;
  hooks_.openGuidePane(pane);
  return ShowGuide(pane, pane == "accessibility" || pane == "input-monitoring" ? bundle : "");
}

bool Guide::ShowGuide(const std::string& pane, const std::string& dragData) {
  if (!hooks_.hasTray()) return false;
  if (session_) {
    if (session_->pane == pane) return true;
    CloseGuide(false);
  }
  auto session = std::make_shared<Session>();
  session->pane = pane;
  session->returnTo = hooks_.focusedWindow();
  session_ = session;
  auto& g = hooks_.state->Guide;
  g.Pane = pane;
  g.App = dragData;
  g.Shown = 0;
  hooks_.createWindow(GuideHeight(pane), [this, life = std::weak_ptr<bool>(life_), session] {
    // Does nothing after CloseGuide, which has already cleared or replaced the session.
    if (!life.lock() || session_ != session) return;
    session_.reset();
    hooks_.state->Guide = {};
    end(session);
  });
  session->follower = std::thread([this, session] { Follow(session); });
  return true;
}

void Guide::CloseGuide(bool giveFocusBack) {
  if (!session_) return;
  auto session = session_;
  // Must come before closeWindow, so that the closed callback finds another session and does not
  // end this one twice.
  session_.reset();
  hooks_.state->Guide = {};
  end(session);
  hooks_.closeWindow();
  if (giveFocusBack && session->returnTo) hooks_.focusOwnWindow(session->returnTo);
}

void Guide::Follow(std::shared_ptr<Session> session) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  std::optional<Clock::time_point> lastRan, lastCheck;
  bool ready = false;
  GuideFrame sent;
  std::unique_lock lock(session->mu);
  for (auto next = began;; ) {
    if (session->cv.wait_until(lock, next, [&] { return session->stop; })) return;
    next += hooks_.tick;
    // The hooks run unlocked, so end() on the UI thread never waits for a slow platform call.
    lock.unlock();
    const auto now = Clock::now();
    if (session->pane != "keyboard" || !lastCheck || now - *lastCheck > hooks_.keyboardCheck) {
      ready = hooks_.guideReady(session->pane);
      lastCheck = now;
    }
    GuideFrame frame;
    frame.settings = hooks_.settingsWindow();
    if (frame.settings.Running) lastRan = now;
    frame.ready = ready;
    // Once the settings window has been seen running, only the time since it last ran counts;
    // until then the longer wait from the start applies.
    frame.ended = lastRan ? now - *lastRan > hooks_.gone : now - began > hooks_.neverRan;
    if (!(frame == sent)) {
      sent = frame;
      hooks_.post([this, life = std::weak_ptr<bool>(life_), session, frame] {
        if (life.lock()) UpdateGuide(session, frame);
      });
    }
    lock.lock();
  }
}

void Guide::UpdateGuide(const std::shared_ptr<Session>& session, const GuideFrame& frame) {
  // A frame posted before its session ended may still arrive; it must not touch the next guide.
  if (session_ != session) return;
  if (frame.ready) {
    hooks_.refresh(session->pane);
    hooks_.updateTray();
    CloseGuide(true);
  } else if (frame.ended) {
    CloseGuide(false);
  } else if (frame.settings.Visible && frame.settings.Frontmost) {
    hooks_.placeWindow(GuideBounds(frame.settings.Bounds, hooks_.workArea(frame.settings.Bounds),
                                   GuideHeight(session->pane)));
    if (!hooks_.windowVisible()) {
      ++hooks_.state->Guide.Shown;
      hooks_.showWindowInactive();
    }
  } else {
    hooks_.hideWindow();
  }
}

}  // namespace tovami::bootstrap
