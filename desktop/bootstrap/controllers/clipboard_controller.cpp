/*
 * Runs the clipboard history: it notices new clipboard content, stores it, lists it with previews,
 * and copies or pastes a chosen clip. A watcher thread only compares revision numbers and posts a
 * poll; the UI thread owns the shown state and hands slow work to three runners, for history jobs,
 * for resource checks and for the paste target. Results come back through posted callbacks that do
 * nothing once the controller is gone. Counters for the window, the paste, the preview and the
 * file setting are raised on a change, so a late result that carries an old number is recognised.
 * Busy marks a running history job and Using a clip being checked or delivered, and both hold back
 * polling.
 */
#include "desktop/bootstrap/controllers/clipboard_controller.h"

#include <algorithm>

#include "desktop/bootstrap/controllers/previews.h"
#include "desktop/infrastructure/clipboardhistory/store.h"
#include "desktop/infrastructure/windows/clipboard_revision.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::bootstrap {

using support::Err;
using support::Result;
using Clips = std::vector<domain::Clip>;

// The list grows up to four rows and has a floor of 100. No clip gives max(100, 48) = 100, two
// give 48 + 72 + 2 = 122, and four or more give 48 + 144 + 6 = 198.
WindowSize ClipboardContentSize(std::size_t visible) {
  const int n = int(std::min<std::size_t>(visible, 4));
  return {270, std::max(100, 48 + 36 * n + 2 * std::max(n - 1, 0))};
}

WindowSize ClipboardBounds(std::size_t visible, const ScreenRect& workArea) {
  const WindowSize s = ClipboardContentSize(visible);
  return {std::min(s.width, workArea.width), std::min(s.height, workArea.height)};
}

// Known causes inside the failure win over the caller's fallback key, so the same cause reads the
// same whichever step failed.
std::string ClipboardError(const Err& failure, const std::string& fallbackKey) {
  if (support::FindIn<clipboardos::SourceFileAccessError>(failure)) return "ClipboardAccessRequired";
  if (support::IsIn(failure, *domain::ErrClipboardItemTooLarge())) return "ClipboardOversize";
  if (support::IsIn(failure, *domain::ErrClipboardPinsExceed())) return "ClipboardCapacity";
  // A history that could not be written says why: the disk full, read-only, or refused.
  if (fallbackKey == "ClipboardSaveFailed") {
    return std::string(ui::runtime::SaveFailedKey(failure, {"ClipboardSaveFull", "ClipboardSaveReadOnly",
                                                            "ClipboardSaveRefused", "ClipboardSaveFailed"}));
  }
  return fallbackKey;
}

TaskRunner::TaskRunner() {
  thread_ = std::thread([this] {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
        // Stopping wins over waiting tasks: whatever is still queued is not run.
        if (stopped_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  });
}

TaskRunner::~TaskRunner() { Stop(); }

// Tasks run one at a time in the order they were added; after Stop a new one is dropped without
// notice.
void TaskRunner::Run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (!stopped_) tasks_.push_back(std::move(task));
  cv_.notify_one();
}

// Waits for the task in progress to end, so a task must not wait for the thread that calls Stop. A
// second call finds nothing to join and does no harm.
void TaskRunner::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    tasks_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

namespace {

// A null error counts as available, so the result of a check can be passed in directly.
bool Unavailable(const Err& e) { return e && support::IsIn(e, *platform::ErrClipUnavailable()); }

// One Update: with file recording on, pins whose files are gone are dropped first; then the
// limits prune.
Result<Clips> RefreshClipboard(application::Clipboard& service, const domain::ClipLimits& limits, bool filesEnabled) {
  return service.Update([&](Clips clips) -> Result<Clips> {
    // Only an unavailable file costs a clip its pin; other validation errors leave it. The clip
    // itself is not removed here, it merely loses the pin before the limits are applied.
    if (filesEnabled)
      for (auto& c : clips)
        if (c.Pinned && c.Payload.Kind == domain::ClipKind::kFiles && Unavailable(clipboardos::ValidateFiles(c.Payload)))
          c.Pinned = false;
    return domain::PruneClips(clips, limits);
  });
}

}  // namespace

// The callback holds only a weak reference to the controller's life, so work that is posted but
// not yet run cannot keep it alive or reach it after its end.
std::function<void()> ClipboardController::OnUi(std::function<void()> fn) {
  return [life = std::weak_ptr<Life>(life_), fn = std::move(fn)] {
    if (life.lock()) fn();
  };
}

// What is already on the clipboard counts as observed, so the watcher posts nothing until the
// revision changes. The watcher starts last because it reads observed_ and collecting_.
ClipboardController::ClipboardController(ClipboardHooks hooks) : hooks_(std::move(hooks)) {
  const std::uint64_t revision = hooks_.clipboard->Revision();
  capture_.Configure(Prefs().Enabled, revision);
  observed_ = revision;
  collecting_ = Prefs().Enabled;
  hooks_.registerShortcut();
  LoadClipboard();
  StartWatcher();
}

ClipboardController::~ClipboardController() { StopWorkers(); }

// The workers use this object and its hooks, so they must have ended before any member goes. The
// notification also wakes a target capture that is waiting to retry. Quit and the destructor may
// both come here, as a repeated stop has no effect.
void ClipboardController::StopWorkers() {
  {
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  targets_.Stop();
  checks_.Stop();
  jobs_.Stop();
}

void ClipboardController::Quit() {
  hooks_.closeConsentWindow();
  StopWorkers();
  // Closed only after the workers have ended, when none of them can still be using the target.
  if (target_) target_->Close();
  target_.reset();
}

void ClipboardController::StartWatcher() {
  watcher_ = std::thread([this] {
    std::unique_lock lock(stop_mu_);
    for (;;) {
      if (stop_cv_.wait_for(lock, hooks_.tick, [&] { return stop_; })) return;
      if (!collecting_) continue;
      const std::uint64_t revision = hooks_.clipboard->Revision();
      // PollClipboard moves observed_ on only when it has dealt with a revision. If it gives up
      // early, because a job is running or the clipboard is held, the numbers still differ and the
      // next tick tries again.
      if (revision == observed_) continue;
      bool expected = false;
      // At most one poll is queued at a time, so a slow UI thread does not collect one for each
      // tick.
      if (!poll_pending_.compare_exchange_strong(expected, true)) continue;
      hooks_.post(OnUi([this] {
        PollClipboard();
        poll_pending_ = false;
      }));
    }
  });
}

void ClipboardController::ClosePreview() {
  preview_id_.clear();
  preview_anchor_ = {};
  preview_height_ = 0;
  ++preview_seq_;
  ClosePreviewWindow();
}

// Closes the window but keeps the hovered clip, so HoverClipboard can close the old preview and
// prepare the next. Raising the window number makes the old window's close callback stale.
void ClipboardController::ClosePreviewWindow() {
  preview_open_ = false;
  ++preview_window_;
  hooks_.closePreviewWindow();
}

// A hover counts only while the history is open and no clip is in use; otherwise it is treated as
// leaving the list.
void ClipboardController::HoverClipboard(const std::string& id, const ui::runtime::Rect& anchor, int previewHeight) {
  std::string hovered = id;
  ScreenRect rect{int(anchor.X), int(anchor.Y), int(anchor.W), int(anchor.H)};
  if (hovered.empty() || !history_open_ || State().Clipboard.Using) {
    hovered.clear();
    rect = {};
    previewHeight = 0;
  }
  if (hovered == preview_id_ && rect == preview_anchor_ && previewHeight == preview_height_) return;
  preview_id_ = hovered;
  preview_anchor_ = rect;
  preview_height_ = previewHeight;
  const std::uint64_t seq = ++preview_seq_;
  // The change is posted, not done at once: when several hovers arrive in a row, only the one with
  // the latest number acts.
  hooks_.post(OnUi([this, seq] {
    if (seq != preview_seq_) return;
    ClosePreviewWindow();
    PrepareClipboardPreview();
  }));
}

void ClipboardController::PrepareClipboardPreview() {
  if (!history_open_ || preview_id_.empty() || preview_open_) return;
  const domain::Clip* found = VisibleItem(preview_id_);
  if (!found) return;
  // Copied, because the pointer leads into the shown items, which a finished job may replace while
  // the picture loads.
  const domain::Clip item = *found;
  if (item.Payload.Kind != domain::ClipKind::kImage && !ClipImageFile(item.Payload)) {
    ShowClipboardPreview(nullptr, item);
    return;
  }
  // One picture loads at a time. If the pointer moves from clip A under number 5 to clip B under
  // 6, the request for B stops here; when A's load ends, 5 no longer matches and B is prepared
  // then.
  if (preview_loading_) return;
  preview_loading_ = true;
  const std::uint64_t seq = preview_seq_;
  hooks_.beginResource();
  checks_.Run([this, seq, item] {
    auto bitmap = ClipPreviewBitmap(kPreviewSize, item.Payload);
    std::shared_ptr<const ui::runtime::Bitmap> picture = bitmap ? *bitmap : nullptr;
    hooks_.post(OnUi([this, seq, item, picture] {
      hooks_.endResource();
      preview_loading_ = false;
      if (seq != preview_seq_) {
        PrepareClipboardPreview();
        return;
      }
      if (history_open_ && preview_id_ == item.ID && VisibleItem(item.ID) && picture) ShowClipboardPreview(picture, item);
    }));
  });
}

void ClipboardController::ShowClipboardPreview(std::shared_ptr<const ui::runtime::Bitmap> bitmap,
                                               const domain::Clip& item) {
  preview_open_ = true;
  const std::uint64_t window = ++preview_window_;
  // A late close callback from an earlier preview carries an older number and cannot mark the
  // present one as closed.
  hooks_.showPreviewWindow(preview_anchor_, preview_height_, std::move(bitmap), item, OnUi([this, window] {
    if (window == preview_window_) preview_open_ = false;
  }));
}

void ClipboardController::PollClipboard() {
  auto& clip = State().Clipboard;
  if (clip.Busy || clip.Using || delivering_ || hooks_.updateGate()) return;
  DrainClipboardDictations();
  // Busy is tested again because draining may just have started a job, and a second one would be
  // refused.
  if (clip.Busy || !Prefs().Enabled || !service_) return;
  auto hold = windows::TryClipboard();
  if (!hold) return;
  const auto verdict = windows::ClipboardRevision(*hooks_.clipboard);
  // A revision that needs no capture is marked as observed, or the watcher would post a poll for
  // it on each tick.
  if (!capture_.Pending(verdict.revision, verdict.ignore)) {
    observed_ = verdict.revision;
    return;
  }
  const auto limits = Prefs().Limits;
  auto payload = clipboardos::Read(*hooks_.clipboard, limits.ItemBytes, Prefs().FilesEnabled);
  // The content changed while it was being read, so the payload may not belong to this revision.
  // Nothing is accepted, and the next tick reads afresh.
  if (hooks_.clipboard->Revision() != verdict.revision) return;
  if (!payload && support::IsIn(payload.error(), *platform::ErrClipChanged())) return;
  // Accepted even when the read failed, so one unreadable content is reported once and not tried
  // again and again.
  capture_.Accept(verdict.revision);
  observed_ = verdict.revision;
  hold.Release();
  if (!payload) {
    if (!Unavailable(payload.error())) clip.Error = ClipboardError(payload.error(), "ClipboardReadFailed");
    return;
  }
  const std::uint64_t generation = files_generation_;
  ClipboardWork(
      [this, service = service_, p = std::move(*payload), generation, limits]() -> Result<Clips> {
        // The file setting may have changed while the job was queued. The unavailable error ends
        // the job without a message, since ApplyJob does not show that one.
        if (p.Kind == domain::ClipKind::kFiles &&
            (files_generation_ != generation || !hooks_.snapshot().Clipboard.FilesEnabled))
          return support::Fail(platform::ErrClipUnavailable());
        auto kept = clipboardos::FilesOnly(p);
        if (!kept) return support::Fail(kept.error());
        if (auto e = clipboardhistory::ValidateResource(*kept)) return support::Fail(e);
        if (kept->Kind == domain::ClipKind::kImage) {
          // The thumbnail is made only to prove that the picture can be decoded; one that cannot
          // is kept out of the history.
          auto thumb = ClipBitmap(kept->PNG, kThumbnailSize);
          if (!thumb) return support::Fail(thumb.error());
        }
        return service->Capture(std::move(*kept), limits, hooks_.now());
      },
      "ClipboardSaveFailed");
}

// Runs one history job at a time. A job offered while another runs, or while the update gate is
// closed to it, is dropped without notice, so callers with something to lose test both first.
void ClipboardController::ClipboardWork(Job job, const std::string& errorKey) {
  auto& clip = State().Clipboard;
  if (clip.Busy || hooks_.updateGate()) return;
  clip.Busy = true;
  // The worker gets its own copy of the metadata, because the state belongs to the UI thread.
  auto meta = clip.Meta;
  const std::uint64_t generation = files_generation_;
  hooks_.beginResource();
  jobs_.Run([this, job = std::move(job), meta = std::move(meta), generation, errorKey]() mutable {
    auto result = job();
    ClipboardMetas fresh;
    if (result) {
      const auto visible = hooks_.snapshot().Clipboard.VisibleItems(*result);
      fresh = ClipboardMetadata(visible, &meta);
    }
    hooks_.post(OnUi([this, result = std::move(result), generation, fresh = std::move(fresh), errorKey]() mutable {
      ApplyJob(std::move(result), generation, std::move(fresh), errorKey);
    }));
    hooks_.endResource();
  });
}

void ClipboardController::ApplyJob(Result<Clips> result, std::uint64_t generation, ClipboardMetas meta,
                                   const std::string& errorKey) {
  auto& clip = State().Clipboard;
  // Cleared first, since Refresh and the drain below are refused while a job counts as running.
  clip.Busy = false;
  if (!result && !Unavailable(result.error())) clip.Error = ClipboardError(result.error(), errorKey);
  // The file setting changed while the job ran, so its list was made under the old rule. It is
  // thrown away and read again.
  if (files_generation_ != generation && Prefs().Enabled && service_) {
    Refresh("ClipboardLoadFailed");
  } else if (result) {
    Clips items;
    ClipboardMetas kept;
    for (auto& c : Prefs().VisibleItems(*result)) {
      if (ListsFolder(meta, c.ID)) continue;
      if (auto it = meta.find(c.ID); it != meta.end()) kept.emplace(c.ID, it->second);
      items.push_back(std::move(c));
    }
    clip.Items = std::move(items);
    clip.Meta = std::move(kept);
    PositionClipboard();
    // A success ends only errors about reading or keeping the history. Others, such as a failed
    // paste target, stay until their own action clears them.
    static const char* const cleared[] = {"ClipboardCapacity",   "ClipboardOversize",     "ClipboardLoadFailed",
                                          "ClipboardReadFailed", "ClipboardSaveFailed",   "ClipboardAccessReCopy",
                                          "ClipboardAccessRequired", "ClipboardSaveFull", "ClipboardSaveReadOnly",
                                          "ClipboardSaveRefused"};
    for (const char* key : cleared)
      if (clip.Error == key) clip.Error.clear();
  }
  // Starts the next waiting dictation, so the queue empties one job after another. If a refresh
  // was just started, this does nothing and the end of that job comes back here.
  DrainClipboardDictations();
}

void ClipboardController::Refresh(const std::string& errorKey) {
  if (!service_) return;
  const auto limits = Prefs().Limits;
  const bool files = Prefs().FilesEnabled;
  ClipboardWork([service = service_, limits, files] { return RefreshClipboard(*service, limits, files); }, errorKey);
}

void ClipboardController::LoadClipboard() {
  if (State().Clipboard.Busy) return;
  // An existing history is loaded even with the clipboard switched off; with neither a store nor
  // the setting, nothing is opened.
  if (!hooks_.storeExists() && !Prefs().Enabled) return;
  const auto limits = Prefs().Limits;
  const bool files = Prefs().FilesEnabled;
  ClipboardWork(
      [this, limits, files]() -> Result<Clips> {
        auto store = hooks_.openStore();
        if (!store) return support::Fail(store.error());
        auto service = std::make_shared<application::Clipboard>(std::move(*store));
        auto clips = RefreshClipboard(*service, limits, files);
        // Handed over before the job's completion, which is posted after it.
        hooks_.post(OnUi([this, service] {
          if (!service_) service_ = service;
        }));
        return clips;
      },
      "ClipboardLoadFailed");
}

void ClipboardController::ConfigureClipboard(const application::ClipboardPreferences& previous) {
  const auto& now = Prefs();
  auto& clip = State().Clipboard;
  auto closeAll = [&] {
    hooks_.closeConsentWindow();
    // Raising both numbers abandons a target capture still on its way and a paste that has not yet
    // been sent.
    ++window_seq_;
    ++paste_seq_;
    hooks_.closeHistoryWindow();
    ClosePreview();
  };
  if (!now.Enabled) {
    closeAll();
    pending_dictations_.clear();
  }
  const bool filesSwitched = now.FilesEnabled != previous.FilesEnabled;
  if (filesSwitched) {
    closeAll();
    ++files_generation_;
    // Disallowed clips leave the shown list at once, without waiting for the worker to read the
    // history again.
    clip.Items = now.VisibleItems(clip.Items);
    if (!now.FilesEnabled)
      std::erase_if(clip.Meta, [](const auto& entry) { return !entry.second.Files.empty(); });
    // If a job is running, no refresh is needed here: it carries the old files_generation_, so
    // ApplyJob starts one itself.
    if (now.Enabled && !clip.Busy && service_) Refresh("ClipboardLoadFailed");
  }
  const std::uint64_t revision = hooks_.clipboard->Revision();
  if (filesSwitched) capture_.Accept(revision);
  capture_.Configure(now.Enabled, revision);
  collecting_ = now.Enabled;
  observed_ = revision;
  if (now.Enabled != previous.Enabled || now.Shortcut != previous.Shortcut) hooks_.registerShortcut();
  if (now.Enabled && !service_ && !clip.Busy) LoadClipboard();
}

void ClipboardController::SetClipboardLimits(const domain::ClipLimits& limits) {
  auto& clip = State().Clipboard;
  if (!limits.Valid()) {
    clip.Error = "ClipboardInvalidLimits";
    return;
  }
  if (clip.Busy) return;
  if (!service_) {
    hooks_.updatePreferences([limits](application::Preferences& p) { p.Clipboard.Limits = limits; });
    return;
  }
  // A trial run on the shown clips; its result is not kept. It refuses limits that the pinned
  // clips exceed before anything is saved, and the refresh at the end does the real pruning.
  auto pruned = domain::PruneClips(Prefs().VisibleItems(clip.Items), limits);
  if (!pruned) {
    clip.Error = ClipboardError(pruned.error(), "ClipboardInvalidLimits");
    return;
  }
  auto next = State().Preferences;
  next.Clipboard.Limits = limits;
  if (!hooks_.savePreferences(next)) {
    clip.Error = "ClipboardPreferencesSaveFailed";
    return;
  }
  // An earlier refusal of limits is over once valid ones are saved.
  if (clip.Error == "ClipboardPreferencesSaveFailed" || clip.Error == "ClipboardInvalidLimits" ||
      clip.Error == "ClipboardCapacity")
    clip.Error.clear();
  Refresh("ClipboardSaveFailed");
}

void ClipboardController::PinClipboard(const std::string& id, bool pinned) {
  if (!service_) return;
  const auto limits = Prefs().Limits;
  ClipboardWork([service = service_, id, pinned, limits] { return service->Pin(id, pinned, limits); },
                "ClipboardSaveFailed");
}

void ClipboardController::RecordClipboardDictation(const std::string& kind, const std::string& outcome, bool noInput,
                                                   const std::string& errorCode, const std::string& text) {
  // Takes only a finished dictation that was copied because there was no input to receive it, with
  // no error and some text.
  if (!Prefs().Enabled || kind != "commit_result" || outcome != "copied" || !noInput || !errorCode.empty() ||
      text.empty())
    return;
  auto next = domain::CaptureClip(pending_dictations_, Prefs().Limits, hooks_.now(), domain::ClipTextPayload(text));
  if (!next) {
    State().Clipboard.Error = ClipboardError(next.error(), "ClipboardSaveFailed");
  } else {
    pending_dictations_ = std::move(*next);
  }
  DrainClipboardDictations();
}

void ClipboardController::DrainClipboardDictations() {
  // These tests cover what ClipboardWork would refuse. The clip is taken out of the queue before
  // the job is offered, so a refusal there would lose it.
  if (!service_ || State().Clipboard.Busy || !Prefs().Enabled || pending_dictations_.empty() || hooks_.updateGate())
    return;
  domain::Clip clip = std::move(pending_dictations_.back());
  pending_dictations_.pop_back();
  const auto limits = Prefs().Limits;
  // The clip keeps the time at which it was dictated, not the time at which the store became free.
  ClipboardWork([service = service_, clip = std::move(clip),
                 limits] { return service->Capture(clip.Payload, limits, clip.Copied); },
                "ClipboardSaveFailed");
}

// History window and delivery.

void ClipboardController::OpenClipboard() {
  if (!Prefs().Enabled || delivering_ || hooks_.updateGate()) return;
  // The shortcut works as a switch: pressed while the history is open, it closes it.
  if (history_open_) {
    hooks_.closeHistoryWindow();
    return;
  }
  if (opening_) return;
  opening_ = true;
  if (target_) target_->Close();
  target_.reset();
  // The capture and its checks ask the accessibility bus; that never happens on the UI thread.
  const std::uint64_t seq = ++window_seq_;
  targets_.Run([this, seq] {
    std::shared_ptr<clipboardos::Target> target = hooks_.captureTarget();
    Err check = target ? target->Check() : nullptr;
    if (!target || check) {
      // The shortcut's key grab can take the focus from the target for a moment: once the key
      // is released the input is there again.
      {
        std::unique_lock lock(stop_mu_);
        if (stop_cv_.wait_for(lock, hooks_.captureRetry, [&] { return stop_; })) return;
      }
      std::shared_ptr<clipboardos::Target> again = hooks_.captureTarget();
      Err checkAgain = again ? again->Check() : nullptr;
      // The second capture replaces the first if it passes its check or if there was no first.
      // When both fail the check, the first is kept and the second closed.
      if (again && (!checkAgain || !target)) {
        if (target) target->Close();
        target = std::move(again);
        check = std::move(checkAgain);
      } else if (again) {
        again->Close();
      }
    }
    clipboardos::AnchorRect anchor;
    if (target) anchor = target->Anchor();
    hooks_.post(OnUi([this, seq, target, check, anchor] { PresentTarget(target, check, anchor, seq); }));
  });
}

void ClipboardController::PresentTarget(std::shared_ptr<clipboardos::Target> target, Err check,
                                        clipboardos::AnchorRect anchor, std::uint64_t seq) {
  opening_ = false;
  // The window number moved on or the setting changed during the capture, so the target is closed
  // here and no window opens.
  if (seq != window_seq_ || !Prefs().Enabled || delivering_ || hooks_.updateGate()) {
    if (target) target->Close();
    return;
  }
  const ScreenRect pointer = hooks_.pointer();
  auto& clip = State().Clipboard;
  if (!target) {
    anchor_ = pointer;
    clip.CopyOnly = true;
  } else {
    anchor_ = anchor.ok ? ScreenRect{anchor.x, anchor.y, anchor.width, anchor.height} : pointer;
    // A target that fails its check still gives the window its place, but clips can then only be
    // copied, not pasted.
    clip.CopyOnly = bool(check);
  }
  target_ = target;
  hooks_.recordTarget(target.get());
  ++window_seq_;
  hooks_.closeTrayPanel();
  // The window opens with the clips already listed; when the refresh ends, ApplyJob fits its size
  // to the new list.
  if (service_ && !clip.Busy) Refresh("ClipboardLoadFailed");
  const WindowSize size = ClipboardBounds(clip.Items.size(), hooks_.workArea(anchor_));
  history_open_ = hooks_.openHistoryWindow(anchor_, size, OnUi([this] {
    ++window_seq_;
    ClosePreview();
    history_open_ = false;
    // During a delivery the target is still needed after the window has closed, and EndDelivery
    // closes it instead.
    if (!delivering_ && target_) {
      target_->Close();
      target_.reset();
    }
  }));
  if (!history_open_ && target_) {
    target_->Close();
    target_.reset();
  }
}

void ClipboardController::CloseClipboard() {
  if (history_open_) hooks_.closeHistoryWindow();
}

void ClipboardController::PositionClipboard() {
  if (history_open_) hooks_.resizeHistoryWindow(ClipboardBounds(State().Clipboard.Items.size(), hooks_.workArea(anchor_)));
}

// The pointer is valid only until the shown items change, so callers use it at once or copy the
// clip.
const domain::Clip* ClipboardController::VisibleItem(const std::string& id) {
  for (const auto& c : State().Clipboard.Items)
    if (c.ID == id && Prefs().Allows(c.Payload.Kind)) return &c;
  return nullptr;
}

void ClipboardController::CopyClipboard(const std::string& id) {
  auto& clip = State().Clipboard;
  if (!Prefs().Enabled || delivering_ || clip.Using || hooks_.updateGate()) return;
  if (const auto* item = VisibleItem(id)) WithClipboardResource(*item, false);
}

void ClipboardController::PasteClipboard(const std::string& id) {
  auto& clip = State().Clipboard;
  if (clip.CopyOnly) return CopyClipboard(id);
  if (!Prefs().Enabled || delivering_ || clip.Using || hooks_.updateGate()) return;
  if (const auto* item = VisibleItem(id)) WithClipboardResource(*item, true);
}

// Checks on a worker that the clip's files can still be used, and only then copies or pastes.
// Using blocks a second choice until the answer is back.
void ClipboardController::WithClipboardResource(const domain::Clip& item, bool paste) {
  auto& clip = State().Clipboard;
  const bool files = item.Payload.Kind == domain::ClipKind::kFiles;
  if (clip.Using || hooks_.updateGate() || (files && !Prefs().FilesEnabled)) return;
  clip.Using = true;
  hooks_.beginResource();
  const std::uint64_t seq = window_seq_;
  checks_.Run([this, item, files, paste, seq] {
    Err invalid = clipboardos::ValidateFiles(item.Payload);
    ClipboardMetas meta;
    if (files) meta = ClipboardMetadata({item}, nullptr);
    hooks_.post(OnUi([this, item, files, paste, seq, invalid, meta = std::move(meta)] {
      auto& clip = State().Clipboard;
      clip.Using = false;
      hooks_.endResource();
      // If the window was closed or opened anew meanwhile, the number differs and the choice is
      // dropped.
      if (seq != window_seq_ || !VisibleItem(item.ID)) return;
      if (files)
        if (auto it = meta.find(item.ID); it != meta.end()) clip.Meta[item.ID] = it->second;
      if (invalid) {
        clip.Error = ClipboardError(invalid, "ClipboardUnavailable");
        return;
      }
      if (paste) {
        PasteClipboard(item);
      } else {
        CopyAction(item);
      }
    }));
  });
}

// On failure the history stays open with the error, so the user can try again; it closes only
// after a successful write.
void ClipboardController::CopyAction(const domain::Clip& item) {
  auto& clip = State().Clipboard;
  auto hold = windows::TryClipboard();
  if (!hold) {
    clip.Error = "ClipboardWriteFailed";
    return;
  }
  auto written = clipboardos::Write(*hooks_.clipboard, item.Payload);
  hold.Release();
  if (!written) {
    clip.Error = ClipboardError(written.error(), "ClipboardWriteFailed");
    return;
  }
  clip.Error.clear();
  hooks_.closeHistoryWindow();
}

void ClipboardController::PasteClipboard(const domain::Clip& item) {
  auto& clip = State().Clipboard;
  if (!target_) {
    clip.Error = "ClipboardTargetFailed";
    return;
  }
  // The target moves to delivery_ before the history closes, because the window's close callback
  // would otherwise close the target that is about to receive the paste.
  delivery_ = std::move(target_);
  target_.reset();
  delivering_ = true;
  hooks_.beginResource();
  const std::uint64_t seq = ++paste_seq_;
  clip.Error.clear();
  clip.Using = true;
  DeliverClipboard(seq, item);
}

// The common end of a delivery, failed or not: it balances the beginResource in PasteClipboard and
// gives up the target.
void ClipboardController::EndDelivery() {
  delivering_ = false;
  State().Clipboard.Using = false;
  hooks_.endResource();
  if (delivery_) delivery_->Close();
  delivery_.reset();
}

void ClipboardController::DeliverClipboard(std::uint64_t sequence, const domain::Clip& item) {
  // The history closes before the target is activated, so that it does not stand in the way of the
  // focus.
  hooks_.closeHistoryWindow();
  targets_.Run([this, sequence, item, t = delivery_] {
    Err activated = t->Activate();
    hooks_.post(OnUi([this, sequence, item, activated] {
      if (activated) {
        EndDelivery();
        State().Clipboard.Error = "ClipboardTargetFailed";
        hooks_.openClipboardSettings();
        return;
      }
      // The time allowed counts from the successful activation, not from the user's choice.
      const auto deadline = std::chrono::steady_clock::now() + hooks_.deliveryDeadline;
      hooks_.postAfter(hooks_.attemptEvery, OnUi([this, sequence, deadline, item] { Attempt(sequence, deadline, item); }));
    }));
  });
}

void ClipboardController::Attempt(std::uint64_t sequence, std::chrono::steady_clock::time_point deadline,
                                  domain::Clip item) {
  // The paste was abandoned between two attempts, for instance by ConfigureClipboard, and nothing
  // has been written yet.
  if (paste_seq_ != sequence || !delivery_) {
    EndDelivery();
    return;
  }
  // Ready, Check and the keystroke ask the desktop; they run on the worker, the outcome comes
  // back here.
  targets_.Run([this, sequence, deadline, item, t = delivery_] {
    // Passing the deadline is not a failure in itself: it only ends the waiting, and Check below
    // decides whether the paste can go ahead.
    if (!t->Ready() && std::chrono::steady_clock::now() < deadline) {
      hooks_.postAfter(hooks_.attemptEvery, OnUi([this, sequence, deadline, item] { Attempt(sequence, deadline, item); }));
      return;
    }
    std::string key;
    // Each step runs only if the one before succeeded. The clipboard hold lasts to the end of this
    // chain, so it covers both the write and the keystroke, and Paste receives the revision that
    // was just written.
    if (t->Check()) {
      key = "ClipboardTargetFailed";
    } else if (auto hold = windows::TryClipboard(); !hold) {
      // Tried, never waited for: a commit's paste holds it and the user can try again.
      key = "ClipboardWriteFailed";
    } else if (auto revision = clipboardos::Write(*hooks_.clipboard, item.Payload); !revision) {
      key = ClipboardError(revision.error(), "ClipboardWriteFailed");
    } else if (t->Paste(*revision)) {
      key = "ClipboardPasteFailed";
    }
    hooks_.post(OnUi([this, sequence, key] {
      auto& clip = State().Clipboard;
      // An empty key means success and clears the error.
      clip.Error = key;
      EndDelivery();
      if (key.empty()) return;
      // After a delay the settings open to show the error, unless the history is open again, a
      // newer paste has begun or the error is gone.
      hooks_.postAfter(hooks_.settingsAfterError, OnUi([this, sequence] {
        if (!history_open_ && paste_seq_ == sequence && !State().Clipboard.Error.empty()) hooks_.openClipboardSettings();
      }));
    }));
  });
}

bool ClipboardController::CopyTranscript(const std::string& text) {
  auto& clip = State().Clipboard;
  auto hold = windows::TryClipboard();
  if (!hold) {
    clip.Error = "ClipboardWriteFailed";
    return false;
  }
  auto written = clipboardos::Write(*hooks_.clipboard, domain::ClipTextPayload(text));
  hold.Release();
  if (!written) {
    clip.Error = "ClipboardWriteFailed";
    return false;
  }
  // Clears only the error this method sets itself, so a message about the history stays;
  // CopyAction clears any.
  if (clip.Error == "ClipboardWriteFailed") clip.Error.clear();
  return true;
}

}  // namespace tovami::bootstrap
