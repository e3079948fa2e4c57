/*
 * Control hops between threads while an edit is learned: LearnEdit files the diagnostics entry,
 * posts to the UI thread to fetch the store, saves the pairs in a background task, then posts back
 * to reload the vocabulary and show a notice. ShowLearned and DismissLearned share state_.Learned,
 * whose ID tells a timer whether its notice is still the current one. PolishNote and
 * PolishNoteTold share polish_noted_: the first decides whether a note is due, the second marks it
 * as told.
 */
#include "desktop/bootstrap/dictation/learning_notice.h"

#include <string_view>

namespace tovami::bootstrap {
namespace {

// The coordinator's note of a polish that had no model.
constexpr std::string_view kUnpolishedNote = "polish model missing";

}  // namespace

// A work area of 1920 by 1040 at 0,0 gives X = (1920 - 600) / 2 = 660 and Y = 1040 - 76 = 964.
WorkArea LearnedBounds(const WorkArea& work) {
  return {work.X + (work.W - kLearnedWidth) / 2, work.Y + work.H - kLearnedHeight, kLearnedWidth, kLearnedHeight};
}

EditLearning::~EditLearning() {
  {
    std::lock_guard lock(timers_mu_);
    for (auto& t : timers_) t->Stop();
  }
  tasks_.Wait();
}

void EditLearning::LearnEdit(const application::EditReport& report) {
  if (hooks_.RecordEdit) {
    hooks_.RecordEdit({report.Settlement, report.Outcome.Verdict.Text(),
                       static_cast<std::int64_t>(report.Outcome.Pairs.size()), report.Reads, report.Failures});
  }
  const auto prefs = hooks_.Preferences ? hooks_.Preferences() : application::Preferences{};
  if (report.Outcome.Verdict != domain::EditVerdict::kLearned || !prefs.LearnEdits || !hooks_.Post) return;
  // Counted before posting, so the job shows as soon as LearnEdit returns; every path below must
  // take it back exactly once.
  ++resource_jobs_;
  hooks_.Post([this, pairs = report.Outcome.Pairs] {
    if (hooks_.LoadVocabulary) hooks_.LoadVocabulary(true);
    auto store = hooks_.MemoryStore ? hooks_.MemoryStore() : nullptr;
    if (!store) {
      --resource_jobs_;
      return;
    }
    tasks_.Go([this, store, pairs] {
      auto results = store->Learn(pairs, clock_.WallNow());
      if (!results) {
        if (hooks_.Record) hooks_.Record("vocabulary_save", results.error());
      } else {
        // Posted before the count drops at the end of the task, so a count of zero means the
        // result is already queued.
        hooks_.Post([this, results = std::move(*results)] {
          if (hooks_.LoadVocabulary) hooks_.LoadVocabulary(false);
          // Searched from the back: of several added or replaced entries the last is shown, and
          // other outcomes give no notice.
          for (auto it = results.rbegin(); it != results.rend(); ++it) {
            if (it->Outcome == domain::LearnOutcome::kAdded || it->Outcome == domain::LearnOutcome::kReplaced) {
              ShowLearned(it->Entry);
              break;
            }
          }
        });
      }
      --resource_jobs_;
    });
  });
}

void EditLearning::Recalled(const std::vector<domain::Replacement>& used) {
  auto store = hooks_.MemoryStore ? hooks_.MemoryStore() : nullptr;
  if (!store) return;
  if (auto err = store->Recall(used, clock_.WallNow())) {
    if (hooks_.Record) hooks_.Record("vocabulary_recall", err);
    return;
  }
  if (hooks_.Post) {
    hooks_.Post([this] {
      if (hooks_.LoadVocabulary) hooks_.LoadVocabulary(false);
    });
  }
}

void EditLearning::ShowLearned(const domain::MemoryEntry& entry) {
  using S = domain::SessionState;
  const auto& d = state_.Dictation.State;
  // A dictation in progress keeps the overlay; the entry stays saved and only its notice is
  // dropped.
  if (d == S::kPreparing || d == S::kCapturing || d == S::kFinalizing || d == S::kReviewing || d == S::kCommitting) {
    return;
  }
  state_.Learned = {entry.ID, entry.From, entry.To, clock_.WallNow()};
  if (hooks_.OverlayExists && hooks_.OverlayExists()) {
    if (hooks_.PlaceOverlay) {
      hooks_.PlaceOverlay(LearnedBounds(hooks_.WorkAreaNearCursor ? hooks_.WorkAreaNearCursor() : WorkArea{}));
    }
    if (hooks_.SetOverlayClickThrough) hooks_.SetOverlayClickThrough(false);
    if (hooks_.ShowOverlayInactive) hooks_.ShowOverlayInactive();
  }
  // The timer callback only posts, so state_.Learned is compared and cleared on the UI thread.
  auto timer = clock_.AfterFunc(kLearnedShown, [this, id = entry.ID, post = hooks_.Post] {
    if (!post) return;
    post([this, id] {
      // A newer notice stays for its own five seconds.
      if (state_.Learned.ID == id) DismissLearned();
    });
  });
  std::lock_guard lock(timers_mu_);
  timers_.push_back(std::move(timer));
}

void EditLearning::DismissLearned() {
  // Without this check a call with no notice up would still reposition the overlay and change its
  // click-through.
  if (state_.Learned.ID.empty()) return;
  state_.Learned = {};
  if (hooks_.OverlayExists && hooks_.OverlayExists()) {
    if (hooks_.SetOverlayClickThrough) hooks_.SetOverlayClickThrough(true);
    if (hooks_.PositionOverlay) hooks_.PositionOverlay();
  }
}

std::string EditLearning::NoteKey(const std::string& detail) {
  // Provider and model are part of the key, so switching either one makes the same detail due
  // again.
  const auto prefs = hooks_.Preferences ? hooks_.Preferences() : state_.Preferences;
  return (hooks_.CloudProvider ? hooks_.CloudProvider() : std::string()) + "/" + prefs.CloudModel + "/" + detail;
}

std::string EditLearning::PolishNote(const contracts::Event& event) {
  // A translation that did not happen is told every time: the text went in as spoken. So is a
  // polish that had no model to run on, with either engine, until the user sets one up.
  if (event.Detail.starts_with("translation ") && !event.Rewrite.empty() && event.Rewrite != "accepted") {
    return event.Detail;
  }
  if (event.Detail == kUnpolishedNote && event.Rewrite == "unavailable") return event.Detail;
  const auto prefs = hooks_.Preferences ? hooks_.Preferences() : state_.Preferences;
  if (event.Detail.empty() || (event.Rewrite != "unavailable" && event.Rewrite != "timeout") ||
      prefs.PolishEngine != "cloud") {
    return {};
  }
  if (polish_noted_.count(NoteKey(event.Detail))) return {};
  return event.Detail;
}

void EditLearning::PolishNoteTold(const std::string& note) {
  // These notes are not remembered, because PolishNote returns them before it looks at
  // polish_noted_.
  if (note.empty() || note.starts_with("translation ") || note == kUnpolishedNote) return;
  polish_noted_.insert(NoteKey(note));
}

}  // namespace tovami::bootstrap
