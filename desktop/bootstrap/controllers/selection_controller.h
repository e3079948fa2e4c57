// The shell's side of the selection menu: the watch of left-button releases and its one-slot
// signal, the selection read off the UI thread and published through a wait on the UI thread,
// the bar and popup windows the menu asks for, and the menu's commands.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/application/preferences.h"
#include "core/application/selection_policy.h"
#include "core/support/clock.h"
#include "core/support/error.h"
#include "desktop/bootstrap/controllers/clipboard_controller.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::bootstrap {

// What the menu asks for (the widget's `Popup`, field by field).
struct PopupRequest {
  std::string Key;
  float X = 0, Y = 0, W = 0, H = 0;  // bar coordinates
  bool End = false;
  int Width = 0, Height = 0;
  bool Focusable = false;
  friend bool operator==(const PopupRequest&, const PopupRequest&) = default;
};

// The popup window's anchor: floor of the top left, ceiling of the bottom right.
ScreenRect PopupAnchor(const PopupRequest& popup);
// Whether a screen point lies in a rectangle (right and bottom edges outside).
bool InsideRect(const ScreenRect& r, int x, int y);

struct SelectedRead {
  std::string text;
  bool secure = false;
};

struct SelectionHooks {
  ui::runtime::State* state = nullptr;
  std::function<void(std::function<void()>)> post;
  // Runs on the UI thread and waits; false when it was dropped. Never called on the UI thread.
  std::function<bool(std::function<void()>)> postWait;
  std::function<application::Preferences()> preferences;  // any thread
  std::function<support::WallTime()> now = [] { return std::chrono::system_clock::now(); };
  std::function<void(const std::string& event, const support::Err&)> record = [](const auto&, const auto&) {};

  // The platform; the reads may block and run on the loop thread.
  std::function<support::Err(std::function<void()> onRelease)> startWatch;
  std::function<void()> stopWatch = [] {};
  std::function<support::Result<SelectedRead>()> readSelection;
  std::function<application::SelectionSource()> selectionSource = [] { return application::SelectionSource{}; };
  std::function<ScreenRect()> selectionAnchor;  // width and height 0 and x, y 0: not available
  std::function<bool()> selectionAnchorKnown = [] { return true; };
  std::function<ScreenRect()> cursor;

  // The bar: a flyout "bottom-start" of the anchor, gap 4, width × 37, focusable, hidden at
  // first, overlay style; `closed` runs when it closes.
  std::function<void(const ScreenRect& anchor, int width, std::function<void()> closed)> createBar;
  std::function<void(const ScreenRect& anchor)> moveBar = [](const ScreenRect&) {};
  std::function<bool()> barVisible = [] { return false; };
  std::function<void()> showBarInactive = [] {};
  std::function<void(int width, int height)> setBarSize = [](int, int) {};
  std::function<ScreenRect()> barBounds;
  std::function<void()> closeBar = [] {};
  std::function<void()> repaintBar = [] {};
  // A popup owned by the bar, "bottom-end" or "bottom-start" of the anchor, gap 4. `closing`
  // answers whether a close may go on; `closed` runs when it closed. Gives the window's id.
  std::function<int(const PopupRequest& popup, const ScreenRect& anchor, std::function<bool()> closing,
                    std::function<void()> closed)>
      createPopup;
  std::function<ScreenRect(int id)> popupBounds;
  std::function<bool(int id)> popupVisible = [](int) { return true; };
  std::function<void(int id)> showPopupInactive = [](int) {};
  std::function<void(int id)> closePopup = [](int) {};
  std::function<void(int id)> repaintPopup = [](int) {};
  // The menu's own Dismiss of a popup key.
  std::function<void(const std::string& key)> dismiss = [](const std::string&) {};

  // Commands.
  std::function<bool(const std::string& text)> copyTranscript;
  std::function<support::Err(const std::string& text)> addHotword;
  std::function<void(const std::function<void(application::Preferences&)>&)> updatePreferences;
  std::function<support::Err(const std::string& url)> openURL;
};

class SelectionController {
 public:
  explicit SelectionController(SelectionHooks hooks) : hooks_(std::move(hooks)) {}
  // Ends the loop; the watch must be stopped first.
  ~SelectionController();

  void SyncSelectionWatch(bool wasEnabled, bool isEnabled);
  // The watch's callback (hook thread): sets the one-slot signal.
  void SignalSelection();
  void SyncSelection(int barWidth, const PopupRequest& wanted, std::uint64_t revision);
  // The popup view finished its exit.
  void PopupFinished(const std::string& key);
  void DismissSelection();

  support::Err CopySelection();
  support::Err AddSelectionVocabulary();
  support::Err OpenSelection(const std::string& action, const std::string& client, const std::string& question);
  support::Err DisableSelection(const std::string& scope);

  bool BarOpen() const { return bar_open_; }
  const ScreenRect& Anchor() const { return anchor_; }
  // Whether an open popup opened above the bar (for the popup view).
  bool PopupAbove(const std::string& key) const;
  std::size_t Popups() const { return popups_.size(); }

 private:
  struct PopupRecord {
    std::string key;
    PopupRequest popup;
    int window = 0;
    bool above = false;
    bool leaving = false;
  };
  void Loop();
  bool PointerOverMenu();
  void PublishSelection(bool offered, const application::SelectionOffer& offer, const ScreenRect& rect, bool known,
                        bool wait);
  void PresentSelection(ScreenRect rect, bool known);
  void PlaceSelectionPopup(const PopupRequest& wanted);
  support::Result<application::SelectionOffer> PerformSelection();

  SelectionHooks hooks_;
  std::mutex selection_mu_;
  application::SelectionOffer offer_;
  bool offer_ok_ = false;

  std::mutex signal_mu_;
  std::condition_variable signal_cv_;
  bool signalled_ = false;
  bool stopping_ = false;
  bool started_ = false;
  std::thread loop_;

  bool bar_open_ = false;
  std::uint64_t bar_generation_ = 0;
  ScreenRect anchor_;
  int width_ = 400;
  std::uint64_t revision_ = 0;
  std::vector<std::shared_ptr<PopupRecord>> popups_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tovami::bootstrap
