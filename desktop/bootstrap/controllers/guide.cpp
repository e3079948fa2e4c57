#include "desktop/bootstrap/controllers/guide.h"

#include <algorithm>
#include <optional>

namespace tovami::bootstrap {

ScreenRect guideBounds(const ScreenRect& a, const ScreenRect& w, int h) {
  const int width = std::min(std::max(a.width - 230, 360), w.width - 16);
  const int x = std::max(std::min(a.x + 230, w.x + w.width - width - 8), w.x + 8);
  const int y = std::max(std::min(a.y + a.height + 8, w.y + w.height - h - 8), w.y + 8);
  return {x, y, width, h};
}

int guideHeight(const std::string& pane) { return pane == "microphone" || pane == "screen-recording" ? 64 : 112; }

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
    std::lock_guard lock(session->mu);
    session->stop = true;
  }
  session->cv.notify_all();
  ended_.push_back(session);
}

bool Guide::openGuide(const std::string& pane) {
  // No bundle to drag on this platform: the callers fall back to their own request.
  const std::string bundle = hooks_.appBundle();
  if (bundle.empty() || !hooks_.hasTray()) return false;
  hooks_.openGuidePane(pane);
  return showGuide(pane, pane == "accessibility" || pane == "input-monitoring" ? bundle : "");
}

bool Guide::showGuide(const std::string& pane, const std::string& dragData) {
  if (!hooks_.hasTray()) return false;
  if (session_) {
    if (session_->pane == pane) return true;
    closeGuide(false);
  }
  auto session = std::make_shared<Session>();
  session->pane = pane;
  session->returnTo = hooks_.focusedWindow();
  session_ = session;
  auto& g = hooks_.state->Guide;
  g.Pane = pane;
  g.App = dragData;
  g.Shown = 0;
  hooks_.createWindow(guideHeight(pane), [this, life = std::weak_ptr<bool>(life_), session] {
    if (!life.lock() || session_ != session) return;
    session_.reset();
    hooks_.state->Guide = {};
    end(session);
  });
  session->follower = std::thread([this, session] { follow(session); });
  return true;
}

void Guide::closeGuide(bool giveFocusBack) {
  if (!session_) return;
  auto session = session_;
  session_.reset();
  hooks_.state->Guide = {};
  end(session);
  hooks_.closeWindow();
  if (giveFocusBack && session->returnTo) hooks_.focusOwnWindow(session->returnTo);
}

void Guide::follow(std::shared_ptr<Session> session) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  std::optional<Clock::time_point> lastRan, lastCheck;
  bool ready = false;
  GuideFrame sent;
  std::unique_lock lock(session->mu);
  for (auto next = began;; ) {
    if (session->cv.wait_until(lock, next, [&] { return session->stop; })) return;
    next += hooks_.tick;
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
    frame.ended = lastRan ? now - *lastRan > hooks_.gone : now - began > hooks_.neverRan;
    if (!(frame == sent)) {
      sent = frame;
      hooks_.post([this, life = std::weak_ptr<bool>(life_), session, frame] {
        if (life.lock()) updateGuide(session, frame);
      });
    }
    lock.lock();
  }
}

void Guide::updateGuide(const std::shared_ptr<Session>& session, const GuideFrame& frame) {
  if (session_ != session) return;
  if (frame.ready) {
    hooks_.refresh(session->pane);
    hooks_.updateTray();
    closeGuide(true);
  } else if (frame.ended) {
    closeGuide(false);
  } else if (frame.settings.Visible && frame.settings.Frontmost) {
    hooks_.placeWindow(guideBounds(frame.settings.Bounds, hooks_.workArea(frame.settings.Bounds),
                                   guideHeight(session->pane)));
    if (!hooks_.windowVisible()) {
      ++hooks_.state->Guide.Shown;
      hooks_.showWindowInactive();
    }
  } else {
    hooks_.hideWindow();
  }
}

}  // namespace tovami::bootstrap
