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
#include "core/ports/ports.h"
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
WindowSize ClipboardContentSize(std::size_t visible);
WindowSize ClipboardBounds(std::size_t visible, const ScreenRect& workArea);

// The catalogue key for a store or clipboard failure; a history save's by its cause.
std::string ClipboardError(const support::Err& failure, const std::string& fallbackKey);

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

  // `StartClipboard`: the revision gate rebased, the shortcut registered, the store loaded and
  // the watcher started.
  explicit ClipboardController(ClipboardHooks hooks);
  // Stops the watcher and the workers; call it off the UI thread or after the UI loop ended.
  ~ClipboardController();
  ClipboardController(const ClipboardController&) = delete;
  ClipboardController& operator=(const ClipboardController&) = delete;

  // The quit notification: consent window closed, watcher and workers ended, target closed.
  void Quit();

  void ConfigureClipboard(const application::ClipboardPreferences& previous);
  void LoadClipboard();
  void PollClipboard();
  void ClipboardWork(Job job, const std::string& errorKey);
  void Refresh(const std::string& errorKey);

  void RetryClipboard() { LoadClipboard(); }
  void SetClipboardLimits(const domain::ClipLimits& limits);
  void PinClipboard(const std::string& id, bool pinned);

  void RecordClipboardDictation(const std::string& kind, const std::string& outcome, bool noInput,
                                const std::string& errorCode, const std::string& text);
  void DrainClipboardDictations();

  // History window and delivery.
  void OpenClipboard();
  void CloseClipboard();
  void CopyClipboard(const std::string& id);
  void PasteClipboard(const std::string& id);
  void PositionClipboard();
  bool CopyTranscript(const std::string& text);
  // The view's hovered row (empty id: none).
  void HoverClipboard(const std::string& id, const ui::runtime::Rect& anchor, int previewHeight);
  void PrepareClipboardPreview();
  bool PreviewShown() const { return preview_open_; }
  std::uint64_t PreviewSeq() const { return preview_seq_; }
  bool HistoryOpen() const { return history_open_; }
  bool Delivering() const { return delivering_; }
  bool StoreOpen() const { return service_ != nullptr; }
  const ScreenRect& Anchor() const { return anchor_; }
  std::uint64_t ObservedRevision() const { return observed_.load(); }
  std::uint64_t FilesGeneration() const { return files_generation_.load(); }

 private:
  struct Life {};
  std::function<void()> OnUi(std::function<void()> fn);
  ui::runtime::State& State() { return *hooks_.state; }
  const application::ClipboardPreferences& Prefs() { return hooks_.state->Preferences.Clipboard; }
  void StartWatcher();
  void StopWorkers();
  void ClosePreview();
  void ClosePreviewWindow();
  void ShowClipboardPreview(std::shared_ptr<const ui::runtime::Bitmap> bitmap, const domain::Clip& item);
  void ApplyJob(support::Result<std::vector<domain::Clip>> result, std::uint64_t generation,
                std::map<std::string, ui::runtime::ClipboardMeta> meta, const std::string& errorKey);
  void PresentTarget(std::shared_ptr<clipboardos::Target> target, support::Err check, clipboardos::AnchorRect anchor,
                     std::uint64_t seq);
  void WithClipboardResource(const domain::Clip& clip, bool paste);
  void CopyAction(const domain::Clip& clip);
  void PasteClipboard(const domain::Clip& clip);
  void DeliverClipboard(std::uint64_t sequence, const domain::Clip& clip);
  void Attempt(std::uint64_t sequence, std::chrono::steady_clock::time_point deadline, domain::Clip clip);
  void EndDelivery();
  const domain::Clip* VisibleItem(const std::string& id);

  ClipboardHooks hooks_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  std::atomic<std::uint64_t> files_generation_{0};
  std::uint64_t preview_seq_ = 0;
  std::string preview_id_;
  ScreenRect preview_anchor_;
  int preview_height_ = 0;
  bool preview_loading_ = false;
  bool preview_open_ = false;
  std::uint64_t preview_window_ = 0;  // which preview window is the current one
  ScreenRect anchor_;
  std::vector<domain::Clip> pending_dictations_;
  std::shared_ptr<application::Clipboard> service_;
  application::ClipboardCapture capture_;
  std::shared_ptr<clipboardos::Target> target_;
  std::shared_ptr<clipboardos::Target> delivery_;
  std::uint64_t paste_seq_ = 0;
  std::uint64_t window_seq_ = 0;
  bool delivering_ = false;
  bool history_open_ = false;
  bool opening_ = false;
  std::atomic<bool> poll_pending_{false};
  std::atomic<bool> collecting_{false};
  std::atomic<std::uint64_t> observed_{0};

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread watcher_;
  TaskRunner jobs_;     // store jobs
  TaskRunner targets_;  // paste-target capture (accessibility calls)
  TaskRunner checks_;   // item validation
};

}  // namespace tovami::bootstrap
