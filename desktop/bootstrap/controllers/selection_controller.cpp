/*
 * Turns mouse releases into an offered selection, shows the bar and popups for it and carries out
 * the menu's commands. SignalSelection wakes a loop thread, which asks the UI thread whether the
 * pointer is over the menu, reads the selection and hands the outcome back through
 * PublishSelection. Window state belongs to the UI thread; the signal flags and the stored offer
 * each have their own mutex. Callbacks that may arrive late check a weak life token, and those of
 * closed windows also check the bar generation.
 */
#include "desktop/bootstrap/controllers/selection_controller.h"

#include <cmath>

#include "core/domain/errors.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::bootstrap {

using support::Err;

// The size comes from the rounded edges, not from rounding W and H, so the anchor covers the whole
// fractional area. With X 10.6 and W 20.1 the edges are 10 and 31, so the width is 21.
ScreenRect PopupAnchor(const PopupRequest& p) {
  const int left = int(std::floor(p.X)), top = int(std::floor(p.Y));
  const int right = int(std::ceil(p.X + p.W)), bottom = int(std::ceil(p.Y + p.H));
  return {left, top, right - left, bottom - top};
}

// A rectangle of zero width or height contains no point.
bool InsideRect(const ScreenRect& r, int x, int y) {
  return r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height;
}

namespace {
// True when the text holds something besides whitespace; the text itself is not changed.
bool Trimmed(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") != std::string::npos; }
}  // namespace

SelectionController::~SelectionController() {
  {
    // Setting the flag under the mutex keeps it from slipping between the loop's check and its
    // sleep, which would leave the join waiting.
    std::lock_guard lock(signal_mu_);
    stopping_ = true;
  }
  signal_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void SelectionController::SyncSelectionWatch(bool wasEnabled, bool isEnabled) {
  if (!hooks_.startWatch || wasEnabled == isEnabled) return;
  if (isEnabled) {
    // The thread starts at the first enabling and stays through later switches; disabling only
    // stops the source of signals.
    if (!started_) {
      started_ = true;
      loop_ = std::thread([this] { Loop(); });
    }
    if (Err e = hooks_.startWatch([this] { SignalSelection(); })) hooks_.record("selection_watch", e);
    return;
  }
  hooks_.stopWatch();
  // Uses the post without a wait, since postWait must not be called on the UI thread.
  PublishSelection(false, {}, {}, false, false);
}

void SelectionController::SignalSelection() {
  {
    // A flag and not a count: three releases during one read lead to a single further pass.
    std::lock_guard lock(signal_mu_);
    signalled_ = true;  // a pending signal absorbs this one
  }
  signal_cv_.notify_all();
}

void SelectionController::Loop() {
  for (;;) {
    {
      std::unique_lock lock(signal_mu_);
      signal_cv_.wait(lock, [&] { return signalled_ || stopping_; });
      if (stopping_) return;
      // Cleared before the read, so a release that arrives during it causes another pass.
      signalled_ = false;
    }
    bool over = false;
    // The bar and popup records belong to the UI thread, so the test runs there. Capturing a local
    // by reference works because the call waits; if it was dropped there is no answer and the loop
    // ends.
    if (!hooks_.postWait([&] { over = PointerOverMenu(); })) return;
    // The user is working in the menu, so the present offer stays as it is.
    if (over) continue;
    // Uses the hook that may be called from any thread; hooks_.state is left to the UI thread.
    const auto prefs = hooks_.preferences();
    const auto now = hooks_.now();
    auto result = application::OfferAfterMouseUp(
        now,
        [&]() -> support::Result<application::SelectionRead> {
          if (!hooks_.readSelection) return support::Fail(domain::Fail(domain::ErrorCode::kTargetUnsupported, "selection unavailable"));
          auto read = hooks_.readSelection();
          if (!read) return support::Fail(read.error());
          application::SelectionRead out{read->text, read->secure, {}};
          // The source is looked up only for readable text that is not blank; otherwise it stays
          // empty.
          if (!read->secure && Trimmed(read->text)) out.Source = hooks_.selectionSource();
          return out;
        },
        prefs.Selection);
    // Every error withdraws the offer, but only a denied permission is recorded.
    if (result.err) {
      if (domain::CodeOf(result.err) == domain::ErrorCode::kPermissionDenied) hooks_.record("selection_watch", result.err);
      PublishSelection(false, {}, {}, false, true);
    } else if (result.offered) {
      // Read here because the platform reads may block and belong on the loop thread.
      const ScreenRect rect = hooks_.selectionAnchor();
      PublishSelection(true, result.offer, rect, hooks_.selectionAnchorKnown(), true);
    } else {
      PublishSelection(false, {}, {}, false, true);
    }
  }
}

bool SelectionController::PointerOverMenu() {
  if (!bar_open_ || !hooks_.barVisible()) return false;
  const ScreenRect c = hooks_.cursor();
  if (InsideRect(hooks_.barBounds(), c.x, c.y)) return true;
  // Popups playing their exit still count while they are visible.
  for (const auto& p : popups_)
    if (hooks_.popupVisible(p->window) && InsideRect(hooks_.popupBounds(p->window), c.x, c.y)) return true;
  return false;
}

void SelectionController::PublishSelection(bool offered, const application::SelectionOffer& offer,
                                           const ScreenRect& rect, bool known, bool wait) {
  {
    // The commands take their text from offer_, which changes at once; the menu's state follows
    // when the step runs on the UI thread.
    std::lock_guard lock(selection_mu_);
    offer_ok_ = offered;
    offer_ = offered ? offer : application::SelectionOffer{};
  }
  // Captures copies, because a posted step can run after this call and its arguments are gone.
  auto step = [this, life = std::weak_ptr<bool>(life_), offered, offer, rect, known] {
    if (!life.lock()) return;
    if (offered) {
      hooks_.state->Selection = offer;
      PresentSelection(rect, known);
    } else {
      hooks_.state->Selection = {};
      DismissSelection();
    }
  };
  if (wait) {
    hooks_.postWait(step);
  } else {
    hooks_.post(step);
  }
}

void SelectionController::PresentSelection(ScreenRect rect, bool known) {
  if (!known) {
    const ScreenRect c = hooks_.cursor();
    // With no known anchor the bar hangs from the pointer, as an empty rectangle.
    rect = {c.x, c.y, 0, 0};
  }
  anchor_ = rect;
  if (bar_open_) {
    hooks_.moveBar(rect);
    if (!hooks_.barVisible()) hooks_.showBarInactive();
    return;
  }
  if (width_ < 1) width_ = 400;
  bar_open_ = true;
  // Gives this bar its own number, so a late closed callback from an earlier bar cannot clear the
  // state of this one.
  const std::uint64_t generation = ++bar_generation_;
  hooks_.createBar(rect, width_, [this, life = std::weak_ptr<bool>(life_), generation] {
    if (!life.lock() || generation != bar_generation_) return;
    bar_open_ = false;
    popups_.clear();
  });
  hooks_.showBarInactive();
}

void SelectionController::DismissSelection() {
  if (!bar_open_) return;
  bar_open_ = false;
  // Raised before any window closes. A closed callback that runs inside closePopup then sees an
  // old generation and leaves popups_ alone while this loop walks it.
  ++bar_generation_;
  for (const auto& p : popups_) {
    // Makes the popup's closing callback agree at once instead of starting an exit.
    p->leaving = true;
    hooks_.closePopup(p->window);
  }
  popups_.clear();
  hooks_.closeBar();
}

void SelectionController::SyncSelection(int barWidth, const PopupRequest& wanted, std::uint64_t revision) {
  if (!bar_open_) return;
  // The width is kept for the next bar as well; zero or less means none was reported.
  if (barWidth > 0 && barWidth != width_) {
    width_ = barWidth;
    hooks_.setBarSize(width_, 37);
  }
  if (revision != revision_) {
    revision_ = revision;
    hooks_.repaintBar();
    for (const auto& p : popups_) hooks_.repaintPopup(p->window);
  }
  PlaceSelectionPopup(wanted);
}

// Searches from the newest, since an older popup with the same key may still be leaving.
bool SelectionController::PopupAbove(const std::string& key) const {
  for (auto it = popups_.rbegin(); it != popups_.rend(); ++it)
    if ((*it)->key == key) return (*it)->above;
  return false;
}

// Keeps at most one popup that is not leaving. A changed request does not alter the open window:
// the old one plays its exit while a new one opens.
void SelectionController::PlaceSelectionPopup(const PopupRequest& wanted) {
  std::shared_ptr<PopupRecord> current;
  for (auto it = popups_.rbegin(); it != popups_.rend(); ++it)
    if (!(*it)->leaving) {
      current = *it;
      break;
    }
  if (current && current->key == wanted.Key && current->popup == wanted) return;
  if (current) {
    current->leaving = true;
    hooks_.repaintPopup(current->window);
  }
  if (wanted.Key.empty() || wanted.Width <= 0 || wanted.Height <= 0) return;
  auto record = std::make_shared<PopupRecord>();
  record->key = wanted.Key;
  record->popup = wanted;
  const std::uint64_t generation = bar_generation_;
  auto life = std::weak_ptr<bool>(life_);
  record->window = hooks_.createPopup(
      wanted, PopupAnchor(wanted),
      [this, life, record] {
        if (!life.lock() || record->leaving) return true;
        // The system closes it (focus lost): the menu plays its exit first.
        record->leaving = true;
        hooks_.dismiss(record->key);
        hooks_.repaintPopup(record->window);
        return false;
      },
      [this, life, record, generation] {
        if (!life.lock() || generation != bar_generation_) return;
        std::erase(popups_, record);
      });
  // Compares the real top edges after creation, because the platform may have flipped the popup
  // over its anchor.
  record->above = hooks_.popupBounds(record->window).y < hooks_.barBounds().y;
  popups_.push_back(record);
  hooks_.showPopupInactive(record->window);
}

void SelectionController::PopupFinished(const std::string& key) {
  hooks_.post([this, life = std::weak_ptr<bool>(life_), key] {
    if (!life.lock()) return;
    // Leaving popups come first, so a new popup that reuses the key is not closed in place of the
    // old one. Returning right after the close matters, as the closed callback may erase from
    // popups_.
    for (const auto& p : popups_)
      if (p->key == key && p->leaving) {
        hooks_.closePopup(p->window);
        return;
      }
    for (const auto& p : popups_)
      if (p->key == key) {
        p->leaving = true;
        hooks_.closePopup(p->window);
        return;
      }
  });
}

// Reads the selection again to make sure it is still readable and not in a secure field. The text
// handed to the command is the one that was offered, not the fresh one.
support::Result<application::SelectionOffer> SelectionController::PerformSelection() {
  application::SelectionOffer offer;
  {
    std::lock_guard lock(selection_mu_);
    if (!offer_ok_) return support::Fail(ui::runtime::ErrSelectionEmpty());
    offer = offer_;
  }
  if (!hooks_.state->Preferences.Selection.Enabled) return support::Fail(ui::runtime::ErrSelectionUnavailable());
  if (!hooks_.readSelection) return support::Fail(domain::Fail(domain::ErrorCode::kTargetUnsupported, "selection unavailable"));
  auto read = hooks_.readSelection();
  if (!read) return support::Fail(read.error());
  if (read->secure) return support::Fail(domain::Fail(domain::ErrorCode::kSecureFieldBlocked, "secure field"));
  return offer;
}

Err SelectionController::CopySelection() {
  auto offer = PerformSelection();
  if (!offer) return offer.error();
  if (!hooks_.copyTranscript(offer->Text)) return domain::Fail(domain::ErrorCode::kClipboardUnavailable, "clipboard");
  return nullptr;
}

Err SelectionController::AddSelectionVocabulary() {
  auto offer = PerformSelection();
  if (!offer) return offer.error();
  return hooks_.addHotword(offer->Text);
}

Err SelectionController::OpenSelection(const std::string& action, const std::string& client,
                                       const std::string& question) {
  auto offer = PerformSelection();
  if (!offer) return offer.error();
  auto url = hooks_.state->Preferences.Selection.SelectionURL(action, client, offer->Text, question);
  if (!url) return url.error();
  return hooks_.openURL(*url);
}

Err SelectionController::DisableSelection(const std::string& scope) {
  application::SelectionOffer offer;
  {
    std::lock_guard lock(selection_mu_);
    if (!offer_ok_) return ui::runtime::ErrSelectionEmpty();
    offer = offer_;
  }
  const auto now = hooks_.now();
  // Tried on a copy first, so a scope that cannot apply returns its error with the stored
  // preferences untouched.
  auto trial = hooks_.state->Preferences.Selection;
  if (Err e = trial.Disable(scope, offer.Source, now)) return e;
  // The hook has to apply the change before it returns, because the result is read right below.
  hooks_.updatePreferences([&](application::Preferences& p) { p.Selection.Disable(scope, offer.Source, now); });
  const auto& after = hooks_.state->Preferences.Selection;
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto listed = [](const std::vector<std::string>& list, const std::string& v) {
    // An unknown app or site is empty and must not count as listed.
    return !v.empty() && std::find(list.begin(), list.end(), v) != list.end();
  };
  // If the stored preferences would still allow this source, the command reports failure and
  // leaves the menu open. PausedUntil is in seconds; 0 means no pause.
  if (after.Enabled && seconds >= after.PausedUntil && !listed(after.DisabledApps, offer.Source.App) &&
      !listed(after.DisabledSites, offer.Source.Site))
    return ui::runtime::ErrSelectionUnavailable();
  PublishSelection(false, {}, {}, false, false);
  return nullptr;
}

}  // namespace tovami::bootstrap
