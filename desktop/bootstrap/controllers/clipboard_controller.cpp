#include "desktop/bootstrap/controllers/clipboard_controller.h"

#include <algorithm>

#include "desktop/bootstrap/controllers/previews.h"
#include "desktop/infrastructure/clipboardhistory/store.h"
#include "desktop/infrastructure/windows/clipboard_revision.h"

namespace tovami::bootstrap {

using support::Err;
using support::Result;
using Clips = std::vector<domain::Clip>;

WindowSize clipboardContentSize(std::size_t visible) {
  const int n = int(std::min<std::size_t>(visible, 4));
  return {270, std::max(100, 48 + 36 * n + 2 * std::max(n - 1, 0))};
}

WindowSize clipboardBounds(std::size_t visible, const ScreenRect& workArea) {
  const WindowSize s = clipboardContentSize(visible);
  return {std::min(s.width, workArea.width), std::min(s.height, workArea.height)};
}

std::string clipboardError(const Err& failure, const std::string& fallbackKey) {
  if (support::FindIn<clipboardos::SourceFileAccessError>(failure)) return "ClipboardAccessRequired";
  if (support::IsIn(failure, *domain::ErrClipboardItemTooLarge())) return "ClipboardOversize";
  if (support::IsIn(failure, *domain::ErrClipboardPinsExceed())) return "ClipboardCapacity";
  return fallbackKey;
}

TaskRunner::TaskRunner() {
  thread_ = std::thread([this] {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
        if (stopped_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  });
}

TaskRunner::~TaskRunner() { Stop(); }

void TaskRunner::Run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (!stopped_) tasks_.push_back(std::move(task));
  cv_.notify_one();
}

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

bool Unavailable(const Err& e) { return e && support::IsIn(e, *platform::ErrClipUnavailable()); }

// One Update: with file recording on, pins whose files are gone are dropped first; then the
// limits prune.
Result<Clips> refreshClipboard(application::Clipboard& service, const domain::ClipLimits& limits, bool filesEnabled) {
  return service.Update([&](Clips clips) -> Result<Clips> {
    if (filesEnabled)
      for (auto& c : clips)
        if (c.Pinned && c.Payload.Kind == domain::ClipKind::kFiles && Unavailable(clipboardos::ValidateFiles(c.Payload)))
          c.Pinned = false;
    return domain::PruneClips(clips, limits);
  });
}

}  // namespace

std::function<void()> ClipboardController::onUi(std::function<void()> fn) {
  return [life = std::weak_ptr<Life>(life_), fn = std::move(fn)] {
    if (life.lock()) fn();
  };
}

ClipboardController::ClipboardController(ClipboardHooks hooks) : hooks_(std::move(hooks)) {
  const std::uint64_t revision = hooks_.clipboard->Revision();
  capture_.Configure(prefs().Enabled, revision);
  observed_ = revision;
  collecting_ = prefs().Enabled;
  hooks_.registerShortcut();
  loadClipboard();
  startWatcher();
}

ClipboardController::~ClipboardController() { stopWorkers(); }

void ClipboardController::stopWorkers() {
  {
    std::lock_guard lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  targets_.Stop();
  checks_.Stop();
  jobs_.Stop();
}

void ClipboardController::Quit() {
  hooks_.closeConsentWindow();
  stopWorkers();
  if (target_) target_->Close();
  target_.reset();
}

void ClipboardController::startWatcher() {
  watcher_ = std::thread([this] {
    std::unique_lock lock(stopMu_);
    for (;;) {
      if (stopCv_.wait_for(lock, hooks_.tick, [&] { return stop_; })) return;
      if (!collecting_) continue;
      const std::uint64_t revision = hooks_.clipboard->Revision();
      if (revision == observed_) continue;
      bool expected = false;
      if (!pollPending_.compare_exchange_strong(expected, true)) continue;
      hooks_.post(onUi([this] {
        pollClipboard();
        pollPending_ = false;
      }));
    }
  });
}

void ClipboardController::closePreview() {
  previewID_.clear();
  previewAnchor_ = {};
  previewHeight_ = 0;
  ++previewSeq_;
  closePreviewWindow();
}

void ClipboardController::closePreviewWindow() {
  previewOpen_ = false;
  ++previewWindow_;
  hooks_.closePreviewWindow();
}

void ClipboardController::HoverClipboard(const std::string& id, const ui::runtime::Rect& anchor, int previewHeight) {
  std::string hovered = id;
  ScreenRect rect{int(anchor.X), int(anchor.Y), int(anchor.W), int(anchor.H)};
  if (hovered.empty() || !historyOpen_ || state().Clipboard.Using) {
    hovered.clear();
    rect = {};
    previewHeight = 0;
  }
  if (hovered == previewID_ && rect == previewAnchor_ && previewHeight == previewHeight_) return;
  previewID_ = hovered;
  previewAnchor_ = rect;
  previewHeight_ = previewHeight;
  const std::uint64_t seq = ++previewSeq_;
  hooks_.post(onUi([this, seq] {
    if (seq != previewSeq_) return;
    closePreviewWindow();
    prepareClipboardPreview();
  }));
}

void ClipboardController::prepareClipboardPreview() {
  if (!historyOpen_ || previewID_.empty() || previewOpen_) return;
  const domain::Clip* found = visibleItem(previewID_);
  if (!found) return;
  const domain::Clip item = *found;
  if (item.Payload.Kind != domain::ClipKind::kImage && !clipImageFile(item.Payload)) {
    showClipboardPreview(nullptr, item);
    return;
  }
  if (previewLoading_) return;
  previewLoading_ = true;
  const std::uint64_t seq = previewSeq_;
  hooks_.beginResource();
  checks_.Run([this, seq, item] {
    auto bitmap = clipPreviewBitmap(kPreviewSize, item.Payload);
    std::shared_ptr<const ui::runtime::Bitmap> picture = bitmap ? *bitmap : nullptr;
    hooks_.post(onUi([this, seq, item, picture] {
      hooks_.endResource();
      previewLoading_ = false;
      if (seq != previewSeq_) {
        prepareClipboardPreview();
        return;
      }
      if (historyOpen_ && previewID_ == item.ID && visibleItem(item.ID) && picture) showClipboardPreview(picture, item);
    }));
  });
}

void ClipboardController::showClipboardPreview(std::shared_ptr<const ui::runtime::Bitmap> bitmap,
                                               const domain::Clip& item) {
  previewOpen_ = true;
  const std::uint64_t window = ++previewWindow_;
  hooks_.showPreviewWindow(previewAnchor_, previewHeight_, std::move(bitmap), item, onUi([this, window] {
    if (window == previewWindow_) previewOpen_ = false;
  }));
}

void ClipboardController::pollClipboard() {
  auto& clip = state().Clipboard;
  if (clip.Busy || clip.Using || delivering_ || hooks_.updateGate()) return;
  drainClipboardDictations();
  if (clip.Busy || !prefs().Enabled || !service_) return;
  auto hold = windows::TryClipboard();
  if (!hold) return;
  const auto verdict = windows::ClipboardRevision(*hooks_.clipboard);
  if (!capture_.Pending(verdict.revision, verdict.ignore)) {
    observed_ = verdict.revision;
    return;
  }
  const auto limits = prefs().Limits;
  auto payload = clipboardos::Read(*hooks_.clipboard, limits.ItemBytes, prefs().FilesEnabled);
  if (hooks_.clipboard->Revision() != verdict.revision) return;
  if (!payload && support::IsIn(payload.error(), *platform::ErrClipChanged())) return;
  capture_.Accept(verdict.revision);
  observed_ = verdict.revision;
  hold.Release();
  if (!payload) {
    if (!Unavailable(payload.error())) clip.Error = clipboardError(payload.error(), "ClipboardReadFailed");
    return;
  }
  const std::uint64_t generation = filesGeneration_;
  clipboardWork(
      [this, service = service_, p = std::move(*payload), generation, limits]() -> Result<Clips> {
        if (p.Kind == domain::ClipKind::kFiles &&
            (filesGeneration_ != generation || !hooks_.snapshot().Clipboard.FilesEnabled))
          return support::Fail(platform::ErrClipUnavailable());
        auto kept = clipboardos::FilesOnly(p);
        if (!kept) return support::Fail(kept.error());
        if (auto e = clipboardhistory::ValidateResource(*kept)) return support::Fail(e);
        if (kept->Kind == domain::ClipKind::kImage) {
          auto thumb = clipBitmap(kept->PNG, kThumbnailSize);
          if (!thumb) return support::Fail(thumb.error());
        }
        return service->Capture(std::move(*kept), limits, hooks_.now());
      },
      "ClipboardSaveFailed");
}

void ClipboardController::clipboardWork(Job job, const std::string& errorKey) {
  auto& clip = state().Clipboard;
  if (clip.Busy || hooks_.updateGate()) return;
  clip.Busy = true;
  auto meta = clip.Meta;
  const std::uint64_t generation = filesGeneration_;
  hooks_.beginResource();
  jobs_.Run([this, job = std::move(job), meta = std::move(meta), generation, errorKey]() mutable {
    auto result = job();
    ClipboardMetas fresh;
    if (result) {
      const auto visible = hooks_.snapshot().Clipboard.VisibleItems(*result);
      fresh = clipboardMetadata(visible, &meta);
    }
    hooks_.post(onUi([this, result = std::move(result), generation, fresh = std::move(fresh), errorKey]() mutable {
      applyJob(std::move(result), generation, std::move(fresh), errorKey);
    }));
    hooks_.endResource();
  });
}

void ClipboardController::applyJob(Result<Clips> result, std::uint64_t generation, ClipboardMetas meta,
                                   const std::string& errorKey) {
  auto& clip = state().Clipboard;
  clip.Busy = false;
  if (!result && !Unavailable(result.error())) clip.Error = clipboardError(result.error(), errorKey);
  if (filesGeneration_ != generation && prefs().Enabled && service_) {
    refresh("ClipboardLoadFailed");
  } else if (result) {
    Clips items;
    ClipboardMetas kept;
    for (auto& c : prefs().VisibleItems(*result)) {
      if (listsFolder(meta, c.ID)) continue;
      if (auto it = meta.find(c.ID); it != meta.end()) kept.emplace(c.ID, it->second);
      items.push_back(std::move(c));
    }
    clip.Items = std::move(items);
    clip.Meta = std::move(kept);
    positionClipboard();
    static const char* const cleared[] = {"ClipboardCapacity",   "ClipboardOversize",     "ClipboardLoadFailed",
                                          "ClipboardReadFailed", "ClipboardSaveFailed",   "ClipboardAccessReCopy",
                                          "ClipboardAccessRequired"};
    for (const char* key : cleared)
      if (clip.Error == key) clip.Error.clear();
  }
  drainClipboardDictations();
}

void ClipboardController::refresh(const std::string& errorKey) {
  if (!service_) return;
  const auto limits = prefs().Limits;
  const bool files = prefs().FilesEnabled;
  clipboardWork([service = service_, limits, files] { return refreshClipboard(*service, limits, files); }, errorKey);
}

void ClipboardController::loadClipboard() {
  if (state().Clipboard.Busy) return;
  if (!hooks_.storeExists() && !prefs().Enabled) return;
  const auto limits = prefs().Limits;
  const bool files = prefs().FilesEnabled;
  clipboardWork(
      [this, limits, files]() -> Result<Clips> {
        auto store = hooks_.openStore();
        if (!store) return support::Fail(store.error());
        auto service = std::make_shared<application::Clipboard>(std::move(*store));
        auto clips = refreshClipboard(*service, limits, files);
        // Handed over before the job's completion, which is posted after it.
        hooks_.post(onUi([this, service] {
          if (!service_) service_ = service;
        }));
        return clips;
      },
      "ClipboardLoadFailed");
}

void ClipboardController::configureClipboard(const application::ClipboardPreferences& previous) {
  const auto& now = prefs();
  auto& clip = state().Clipboard;
  auto closeAll = [&] {
    hooks_.closeConsentWindow();
    ++windowSeq_;
    ++pasteSeq_;
    hooks_.closeHistoryWindow();
    closePreview();
  };
  if (!now.Enabled) {
    closeAll();
    pendingDictations_.clear();
  }
  const bool filesSwitched = now.FilesEnabled != previous.FilesEnabled;
  if (filesSwitched) {
    closeAll();
    ++filesGeneration_;
    clip.Items = now.VisibleItems(clip.Items);
    if (!now.FilesEnabled)
      std::erase_if(clip.Meta, [](const auto& entry) { return !entry.second.Files.empty(); });
    if (now.Enabled && !clip.Busy && service_) refresh("ClipboardLoadFailed");
  }
  const std::uint64_t revision = hooks_.clipboard->Revision();
  if (filesSwitched) capture_.Accept(revision);
  capture_.Configure(now.Enabled, revision);
  collecting_ = now.Enabled;
  observed_ = revision;
  if (now.Enabled != previous.Enabled || now.Shortcut != previous.Shortcut) hooks_.registerShortcut();
  if (now.Enabled && !service_ && !clip.Busy) loadClipboard();
}

void ClipboardController::SetClipboardLimits(const domain::ClipLimits& limits) {
  auto& clip = state().Clipboard;
  if (!limits.Valid()) {
    clip.Error = "ClipboardInvalidLimits";
    return;
  }
  if (clip.Busy) return;
  if (!service_) {
    hooks_.updatePreferences([limits](application::Preferences& p) { p.Clipboard.Limits = limits; });
    return;
  }
  auto pruned = domain::PruneClips(prefs().VisibleItems(clip.Items), limits);
  if (!pruned) {
    clip.Error = clipboardError(pruned.error(), "ClipboardInvalidLimits");
    return;
  }
  auto next = state().Preferences;
  next.Clipboard.Limits = limits;
  if (!hooks_.savePreferences(next)) {
    clip.Error = "ClipboardPreferencesSaveFailed";
    return;
  }
  // An earlier refusal of limits is over once valid ones are saved.
  if (clip.Error == "ClipboardPreferencesSaveFailed" || clip.Error == "ClipboardInvalidLimits" ||
      clip.Error == "ClipboardCapacity")
    clip.Error.clear();
  refresh("ClipboardSaveFailed");
}

void ClipboardController::PinClipboard(const std::string& id, bool pinned) {
  if (!service_) return;
  const auto limits = prefs().Limits;
  clipboardWork([service = service_, id, pinned, limits] { return service->Pin(id, pinned, limits); },
                "ClipboardSaveFailed");
}

void ClipboardController::recordClipboardDictation(const std::string& kind, const std::string& outcome, bool noInput,
                                                   const std::string& errorCode, const std::string& text) {
  if (!prefs().Enabled || kind != "commit_result" || outcome != "copied" || !noInput || !errorCode.empty() ||
      text.empty())
    return;
  auto next = domain::CaptureClip(pendingDictations_, prefs().Limits, hooks_.now(), domain::ClipTextPayload(text));
  if (!next) {
    state().Clipboard.Error = clipboardError(next.error(), "ClipboardSaveFailed");
  } else {
    pendingDictations_ = std::move(*next);
  }
  drainClipboardDictations();
}

void ClipboardController::drainClipboardDictations() {
  if (!service_ || state().Clipboard.Busy || !prefs().Enabled || pendingDictations_.empty() || hooks_.updateGate())
    return;
  domain::Clip clip = std::move(pendingDictations_.back());
  pendingDictations_.pop_back();
  const auto limits = prefs().Limits;
  clipboardWork([service = service_, clip = std::move(clip),
                 limits] { return service->Capture(clip.Payload, limits, clip.Copied); },
                "ClipboardSaveFailed");
}

// History window and delivery.

void ClipboardController::OpenClipboard() {
  if (!prefs().Enabled || delivering_ || hooks_.updateGate()) return;
  if (historyOpen_) {
    hooks_.closeHistoryWindow();
    return;
  }
  if (opening_) return;
  opening_ = true;
  if (target_) target_->Close();
  target_.reset();
  // The capture and its checks ask the accessibility bus; that never happens on the UI thread.
  const std::uint64_t seq = ++windowSeq_;
  targets_.Run([this, seq] {
    std::shared_ptr<clipboardos::Target> target = hooks_.captureTarget();
    Err check = target ? target->Check() : nullptr;
    if (!target || check) {
      // The shortcut's key grab can take the focus from the target for a moment: once the key
      // is released the input is there again.
      {
        std::unique_lock lock(stopMu_);
        if (stopCv_.wait_for(lock, hooks_.captureRetry, [&] { return stop_; })) return;
      }
      std::shared_ptr<clipboardos::Target> again = hooks_.captureTarget();
      Err checkAgain = again ? again->Check() : nullptr;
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
    hooks_.post(onUi([this, seq, target, check, anchor] { presentTarget(target, check, anchor, seq); }));
  });
}

void ClipboardController::presentTarget(std::shared_ptr<clipboardos::Target> target, Err check,
                                        clipboardos::AnchorRect anchor, std::uint64_t seq) {
  opening_ = false;
  if (seq != windowSeq_ || !prefs().Enabled || delivering_ || hooks_.updateGate()) {
    if (target) target->Close();
    return;
  }
  const ScreenRect pointer = hooks_.pointer();
  auto& clip = state().Clipboard;
  if (!target) {
    anchor_ = pointer;
    clip.CopyOnly = true;
  } else {
    anchor_ = anchor.ok ? ScreenRect{anchor.x, anchor.y, anchor.width, anchor.height} : pointer;
    clip.CopyOnly = bool(check);
  }
  target_ = target;
  hooks_.recordTarget(target.get());
  ++windowSeq_;
  hooks_.closeTrayPanel();
  if (service_ && !clip.Busy) refresh("ClipboardLoadFailed");
  const WindowSize size = clipboardBounds(clip.Items.size(), hooks_.workArea(anchor_));
  historyOpen_ = hooks_.openHistoryWindow(anchor_, size, onUi([this] {
    ++windowSeq_;
    closePreview();
    historyOpen_ = false;
    if (!delivering_ && target_) {
      target_->Close();
      target_.reset();
    }
  }));
  if (!historyOpen_ && target_) {
    target_->Close();
    target_.reset();
  }
}

void ClipboardController::CloseClipboard() {
  if (historyOpen_) hooks_.closeHistoryWindow();
}

void ClipboardController::positionClipboard() {
  if (historyOpen_) hooks_.resizeHistoryWindow(clipboardBounds(state().Clipboard.Items.size(), hooks_.workArea(anchor_)));
}

const domain::Clip* ClipboardController::visibleItem(const std::string& id) {
  for (const auto& c : state().Clipboard.Items)
    if (c.ID == id && prefs().Allows(c.Payload.Kind)) return &c;
  return nullptr;
}

void ClipboardController::CopyClipboard(const std::string& id) {
  auto& clip = state().Clipboard;
  if (!prefs().Enabled || delivering_ || clip.Using || hooks_.updateGate()) return;
  if (const auto* item = visibleItem(id)) withClipboardResource(*item, false);
}

void ClipboardController::PasteClipboard(const std::string& id) {
  auto& clip = state().Clipboard;
  if (clip.CopyOnly) return CopyClipboard(id);
  if (!prefs().Enabled || delivering_ || clip.Using || hooks_.updateGate()) return;
  if (const auto* item = visibleItem(id)) withClipboardResource(*item, true);
}

void ClipboardController::withClipboardResource(const domain::Clip& item, bool paste) {
  auto& clip = state().Clipboard;
  const bool files = item.Payload.Kind == domain::ClipKind::kFiles;
  if (clip.Using || hooks_.updateGate() || (files && !prefs().FilesEnabled)) return;
  clip.Using = true;
  hooks_.beginResource();
  const std::uint64_t seq = windowSeq_;
  checks_.Run([this, item, files, paste, seq] {
    Err invalid = clipboardos::ValidateFiles(item.Payload);
    ClipboardMetas meta;
    if (files) meta = clipboardMetadata({item}, nullptr);
    hooks_.post(onUi([this, item, files, paste, seq, invalid, meta = std::move(meta)] {
      auto& clip = state().Clipboard;
      clip.Using = false;
      hooks_.endResource();
      if (seq != windowSeq_ || !visibleItem(item.ID)) return;
      if (files)
        if (auto it = meta.find(item.ID); it != meta.end()) clip.Meta[item.ID] = it->second;
      if (invalid) {
        clip.Error = clipboardError(invalid, "ClipboardUnavailable");
        return;
      }
      if (paste) {
        pasteClipboard(item);
      } else {
        copyAction(item);
      }
    }));
  });
}

void ClipboardController::copyAction(const domain::Clip& item) {
  auto& clip = state().Clipboard;
  auto hold = windows::TryClipboard();
  if (!hold) {
    clip.Error = "ClipboardWriteFailed";
    return;
  }
  auto written = clipboardos::Write(*hooks_.clipboard, item.Payload);
  hold.Release();
  if (!written) {
    clip.Error = clipboardError(written.error(), "ClipboardWriteFailed");
    return;
  }
  clip.Error.clear();
  hooks_.closeHistoryWindow();
}

void ClipboardController::pasteClipboard(const domain::Clip& item) {
  auto& clip = state().Clipboard;
  if (!target_) {
    clip.Error = "ClipboardTargetFailed";
    return;
  }
  delivery_ = std::move(target_);
  target_.reset();
  delivering_ = true;
  hooks_.beginResource();
  const std::uint64_t seq = ++pasteSeq_;
  clip.Error.clear();
  clip.Using = true;
  deliverClipboard(seq, item);
}

void ClipboardController::endDelivery() {
  delivering_ = false;
  state().Clipboard.Using = false;
  hooks_.endResource();
  if (delivery_) delivery_->Close();
  delivery_.reset();
}

void ClipboardController::deliverClipboard(std::uint64_t sequence, const domain::Clip& item) {
  hooks_.closeHistoryWindow();
  targets_.Run([this, sequence, item, t = delivery_] {
    Err activated = t->Activate();
    hooks_.post(onUi([this, sequence, item, activated] {
      if (activated) {
        endDelivery();
        state().Clipboard.Error = "ClipboardTargetFailed";
        hooks_.openClipboardSettings();
        return;
      }
      const auto deadline = std::chrono::steady_clock::now() + hooks_.deliveryDeadline;
      hooks_.postAfter(hooks_.attemptEvery, onUi([this, sequence, deadline, item] { attempt(sequence, deadline, item); }));
    }));
  });
}

void ClipboardController::attempt(std::uint64_t sequence, std::chrono::steady_clock::time_point deadline,
                                  domain::Clip item) {
  if (pasteSeq_ != sequence || !delivery_) {
    endDelivery();
    return;
  }
  // Ready, Check and the keystroke ask the desktop; they run on the worker, the outcome comes
  // back here.
  targets_.Run([this, sequence, deadline, item, t = delivery_] {
    if (!t->Ready() && std::chrono::steady_clock::now() < deadline) {
      hooks_.postAfter(hooks_.attemptEvery, onUi([this, sequence, deadline, item] { attempt(sequence, deadline, item); }));
      return;
    }
    std::string key;
    if (t->Check()) {
      key = "ClipboardTargetFailed";
    } else if (auto hold = windows::TryClipboard(); !hold) {
      // Tried, never waited for: a commit's paste holds it and the user can try again.
      key = "ClipboardWriteFailed";
    } else if (auto revision = clipboardos::Write(*hooks_.clipboard, item.Payload); !revision) {
      key = clipboardError(revision.error(), "ClipboardWriteFailed");
    } else if (t->Paste(*revision)) {
      key = "ClipboardPasteFailed";
    }
    hooks_.post(onUi([this, sequence, key] {
      auto& clip = state().Clipboard;
      clip.Error = key;
      endDelivery();
      if (key.empty()) return;
      hooks_.postAfter(hooks_.settingsAfterError, onUi([this, sequence] {
        if (!historyOpen_ && pasteSeq_ == sequence && !state().Clipboard.Error.empty()) hooks_.openClipboardSettings();
      }));
    }));
  });
}

bool ClipboardController::copyTranscript(const std::string& text) {
  auto& clip = state().Clipboard;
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
  if (clip.Error == "ClipboardWriteFailed") clip.Error.clear();
  return true;
}

}  // namespace tovami::bootstrap
