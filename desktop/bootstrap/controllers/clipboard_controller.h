// The clipboard history's controller: the watcher and its poll, the one store job at a time,
// reconfiguration after a preference change, limits and pins, dictations that were only
// copied, and the history window's opening, sizing and the delivery of an item. Every method
// without a note runs on the UI thread; the App supplies the hooks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/application/clipboard_service.h"
#include "core/application/preferences.h"
#include "core/domain/clipboard.h"
#include "core/domain/ports/ports.h"
#include "core/support/clock.h"
#include "core/support/error.h"
#include "desktop/infrastructure/clipboardos/clipboardos.h"
#include "desktop/ui/shared/runtime/state.h"
#include "platform/clipboard.h"

namespace tovami::bootstrap {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};
struct WindowSize {
  int width = 0, height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// The history window's content size for `visible` items, and that size clipped to a work area.
WindowSize clipboardContentSize(std::size_t visible);
WindowSize clipboardBounds(std::size_t visible, const ScreenRect& workArea);

// The catalogue key for a store or clipboard failure.
std::string clipboardError(const support::Err& failure, const std::string& fallbackKey);

// A worker thread that runs tasks in order; joined by Stop and at destruction.
class TaskRunner {
 public:
  TaskRunner();
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  void Run(std::function<void()> task);
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  std::thread thread_;
};

struct ClipboardHooks {
  // The App's interface state; touched on the UI thread only.
  ui::runtime::State* state = nullptr;
  // To the UI thread, from any thread; never runs inline.
  std::function<void(std::function<void()>)> post;
  // To the UI thread after a delay.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> postAfter;
  // The update gate (UI thread).
  std::function<bool()> updateGate = [] { return false; };
  // The resource-job counter; thread-safe.
  std::function<void()> beginResource = [] {};
  std::function<void()> endResource = [] {};
  // The snapshot copy of the preferences, any thread.
  std::function<application::Preferences()> snapshot;
  // `savePreferences` (file, snapshot, State); false when the file was not written.
  std::function<bool(const application::Preferences&)> savePreferences;
  // `UpdatePreferences` with a mutator.
  std::function<void(const std::function<void(application::Preferences&)>&)> updatePreferences;
  std::function<support::WallTime()> now = [] { return std::chrono::system_clock::now(); };

  std::shared_ptr<platform::ClipboardService> clipboard;
  // Opens the history store; `create` allows making its key (only when no history file exists).
  std::function<support::Result<std::shared_ptr<ports::ClipboardRepository>>()> openStore;
  // Whether clipboard.bin exists.
  std::function<bool()> storeExists;

  // The App's windows.
  std::function<void()> registerShortcut = [] {};
  std::function<void()> closeConsentWindow = [] {};
  std::function<void()> closePreviewWindow = [] {};
  // The hover preview: a click-through flyout owned by the history window, "right-start" of
  // the row at a gap of 10, 320 wide and `height` high; `closed` runs when it closes.
  std::function<void(const ScreenRect& row, int height, std::shared_ptr<const ui::runtime::Bitmap> bitmap,
                     const domain::Clip& item, std::function<void()> closed)>
      showPreviewWindow = [](const ScreenRect&, int, std::shared_ptr<const ui::runtime::Bitmap>, const domain::Clip&,
                             std::function<void()>) {};
  std::function<void()> closeTrayPanel = [] {};
  std::function<void()> openClipboardSettings = [] {};
  // Creates, shows and focuses the history flyout anchored at `anchor` ("bottom-start", gap 4)
  // with that content size; `closed` runs once when it closes. False when it could not be made.
  std::function<bool(const ScreenRect& anchor, WindowSize size, std::function<void()> closed)> openHistoryWindow;
  std::function<void()> closeHistoryWindow = [] {};
  std::function<void(WindowSize)> resizeHistoryWindow = [](WindowSize) {};
  // The work area of the display holding a point.
  std::function<ScreenRect(const ScreenRect&)> workArea;
  std::function<ScreenRect()> pointer;
  // The application in front as a paste target, or null; may block on accessibility calls,
  // so it is called off the UI thread.
  std::function<std::shared_ptr<clipboardos::Target>()> captureTarget;
  // The target's diagnostics record, when the recorder exists.
  std::function<void(const clipboardos::Target*)> recordTarget = [](const clipboardos::Target*) {};

  std::chrono::milliseconds tick{300};
  std::chrono::milliseconds captureRetry{150};
  std::chrono::milliseconds attemptEvery{25};
  std::chrono::milliseconds deliveryDeadline{700};
  std::chrono::milliseconds settingsAfterError{450};
};

class ClipboardController {
 public:
  using Job = std::function<support::Result<std::vector<domain::Clip>>()>;

  // `startClipboard`: the revision gate rebased, the shortcut registered, the store loaded and
  // the watcher started.
  explicit ClipboardController(ClipboardHooks hooks);
  // Stops the watcher and the workers; call it off the UI thread or after the UI loop ended.
  ~ClipboardController();
  ClipboardController(const ClipboardController&) = delete;
  ClipboardController& operator=(const ClipboardController&) = delete;

  // The quit notification: consent window closed, watcher and workers ended, target closed.
  void Quit();

  void configureClipboard(const application::ClipboardPreferences& previous);
  void loadClipboard();
  void pollClipboard();
  void clipboardWork(Job job, const std::string& errorKey);
  void refresh(const std::string& errorKey);

  void RetryClipboard() { loadClipboard(); }
  void SetClipboardLimits(const domain::ClipLimits& limits);
  void PinClipboard(const std::string& id, bool pinned);

  void recordClipboardDictation(const std::string& kind, const std::string& outcome, bool noInput,
                                const std::string& errorCode, const std::string& text);
  void drainClipboardDictations();

  // History window and delivery.
  void OpenClipboard();
  void CloseClipboard();
  void CopyClipboard(const std::string& id);
  void PasteClipboard(const std::string& id);
  void positionClipboard();
  bool copyTranscript(const std::string& text);
  // The view's hovered row (empty id: none).
  void HoverClipboard(const std::string& id, const ui::runtime::Rect& anchor, int previewHeight);
  void prepareClipboardPreview();
  bool previewShown() const { return previewOpen_; }
  std::uint64_t previewSeq() const { return previewSeq_; }
  bool historyOpen() const { return historyOpen_; }
  bool delivering() const { return delivering_; }
  bool storeOpen() const { return service_ != nullptr; }
  const ScreenRect& anchor() const { return anchor_; }
  std::uint64_t observedRevision() const { return observed_.load(); }
  std::uint64_t filesGeneration() const { return filesGeneration_.load(); }

 private:
  struct Life {};
  std::function<void()> onUi(std::function<void()> fn);
  ui::runtime::State& state() { return *hooks_.state; }
  const application::ClipboardPreferences& prefs() { return hooks_.state->Preferences.Clipboard; }
  void startWatcher();
  void stopWorkers();
  void closePreview();
  void closePreviewWindow();
  void showClipboardPreview(std::shared_ptr<const ui::runtime::Bitmap> bitmap, const domain::Clip& item);
  void applyJob(support::Result<std::vector<domain::Clip>> result, std::uint64_t generation,
                std::map<std::string, ui::runtime::ClipboardMeta> meta, const std::string& errorKey);
  void presentTarget(std::shared_ptr<clipboardos::Target> target, support::Err check, clipboardos::AnchorRect anchor,
                     std::uint64_t seq);
  void withClipboardResource(const domain::Clip& clip, bool paste);
  void copyAction(const domain::Clip& clip);
  void pasteClipboard(const domain::Clip& clip);
  void deliverClipboard(std::uint64_t sequence, const domain::Clip& clip);
  void attempt(std::uint64_t sequence, std::chrono::steady_clock::time_point deadline, domain::Clip clip);
  void endDelivery();
  const domain::Clip* visibleItem(const std::string& id);

  ClipboardHooks hooks_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  std::atomic<std::uint64_t> filesGeneration_{0};
  std::uint64_t previewSeq_ = 0;
  std::string previewID_;
  ScreenRect previewAnchor_;
  int previewHeight_ = 0;
  bool previewLoading_ = false;
  bool previewOpen_ = false;
  std::uint64_t previewWindow_ = 0;  // which preview window is the current one
  ScreenRect anchor_;
  std::vector<domain::Clip> pendingDictations_;
  std::shared_ptr<application::Clipboard> service_;
  application::ClipboardCapture capture_;
  std::shared_ptr<clipboardos::Target> target_;
  std::shared_ptr<clipboardos::Target> delivery_;
  std::uint64_t pasteSeq_ = 0;
  std::uint64_t windowSeq_ = 0;
  bool delivering_ = false;
  bool historyOpen_ = false;
  bool opening_ = false;
  std::atomic<bool> pollPending_{false};
  std::atomic<bool> collecting_{false};
  std::atomic<std::uint64_t> observed_{0};

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread watcher_;
  TaskRunner jobs_;     // store jobs
  TaskRunner targets_;  // paste-target capture (accessibility calls)
  TaskRunner checks_;   // item validation
};

}  // namespace tovami::bootstrap
