/*
 * Installs, activates and removes an input method through a port, and applies vocabulary edits to
 * a store. Each setup step checks the port and the gate, raises its flag in the shared state, runs
 * the port on a task and posts the outcome back, where the flag is lowered and the error word set.
 * A generation counter ties late results to the request that started them. The vocabulary
 * functions validate first, then edit the store, and reload only after a successful change.
 */
#include "desktop/bootstrap/controllers/ime_setup.h"

#include "core/domain/errors.h"
#include "core/domain/hotwords.h"
#include "core/domain/keyboard.h"
#include "core/domain/vocabulary.h"
#include "desktop/infrastructure/fcitx/addon.h"
#include "desktop/infrastructure/tsf/registration.h"
#include "desktop/infrastructure/vocabulary/store.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::bootstrap {

using support::Err;

Err TsfInputMethod::Install() { return ime_->Install(); }
Err TsfInputMethod::UpdateAutomatically() { return ime_->UpdateAutomatically(); }
bool TsfInputMethod::UpdateAvailable() { return ime_->UpdateAvailable(); }
Err TsfInputMethod::Activate(const support::Context& ctx) { return ime_->Activate(ctx); }
Err TsfInputMethod::Remove(const support::Context& ctx) { return ime_->Remove(ctx); }

std::string TsfInputMethod::State() {
  // The strongest fact wins: a selected method is reported as selected whatever the other flags
  // say, and one that is only registered is still pending.
  const tsf::State s = ime_->Observed();
  if (s.Selected) return "selected";
  if (s.Enabled) return "installed";
  if (s.Registered) return "pending";
  return "absent";
}

Err TsfInputMethod::OpenSettings() {
  static const Err e = support::NewError("no system input settings exist for this input method");
  return e;
}

namespace {
constexpr std::chrono::seconds kInstallLimit(120);
}  // namespace

Err FcitxInputMethod::Install() {
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), support::Clock::Real(), kInstallLimit);
  Err err = addon_->Install(ctx);
  // Called on success and failure alike, so the timeout does not stay armed after the install
  // returns.
  cancel();
  return err;
}

// An unattended run only brings an enabled install to the payload's build.
Err FcitxInputMethod::UpdateAutomatically() {
  const fcitx::Status s = addon_->Query();
  // Deferral is returned as an error value, which InstallInputMethod recognises and does not
  // report as a failed install.
  if (!s.Installed || !s.Enabled) return tsf::UpdateDeferred();
  return Install();
}

std::string FcitxInputMethod::State() {
  const fcitx::Status s = addon_->Query();
  if (s.Selected) return "selected";
  if (s.Enabled) return "installed";
  if (s.Installed) return "pending";
  return "absent";
}

bool FcitxInputMethod::UpdateAvailable() {
  auto build = addon_->PayloadBuild();
  const fcitx::Status s = addon_->Query();
  // Any difference counts, not just a newer build, so an older payload is offered too. Without a
  // payload build or an installed addon there is no update.
  return build && s.Installed && s.Build != *build;
}

Err FcitxInputMethod::Activate(const support::Context& ctx) {
  // Selecting is tried only after enabling worked; otherwise the enable error is what the caller
  // sees.
  if (Err err = addon_->Enable(ctx)) return err;
  return addon_->Select();
}

Err FcitxInputMethod::Remove(const support::Context& ctx) { return addon_->Remove(ctx); }

Err FcitxInputMethod::OpenSettings() {
  static const Err e = support::NewError("no system input settings exist for this input method");
  return e;
}

// The interface's own identities, so a view's comparison holds.
const Err& ErrNoInputMethodHost() { return ui::runtime::ErrNoInputMethodHost(); }
const Err& ErrInputMethodRemovalPending() {
  // One shared instance, because InputMethodRemovalPending recognises the error by comparing
  // against it.
  static const Err e = support::NewError("input method removal pending in the system settings");
  return e;
}
bool InputMethodRemovalPending(const Err& err) { return support::IsIn(err, *ErrInputMethodRemovalPending()); }

std::string InputMethodSetupMessage(const Err& failure) {
  // The unverified package is tested before the stage, so it keeps its own message wherever the
  // setup failed. An unknown or empty stage ends in the general message.
  if (domain::CodeOf(failure) == domain::ErrorCode::kArtifactUnverified) return "IMEPackageUnverified";
  const std::string stage = tsf::InputMethodSetupStage(failure);
  if (stage == "discovery") return "IMEDiscoveryFailed";
  if (stage == "selection") return "IMESelectFailed";
  if (stage == "connection") return "IMEConnectionFailed";
  if (stage == "enable") return "IMEEnableFailed";
  return "IMEFailed";
}

InputMethodSetup::InputMethodSetup(ImeHooks hooks, std::shared_ptr<InputMethodPort> port)
    : hooks_(std::move(hooks)), port_(std::move(port)) {}

InputMethodSetup::~InputMethodSetup() { Stop(); }

void InputMethodSetup::Stop() {
  // Reaches a running activation or removal; an install sets no cancel function.
  if (cancel_) (*cancel_)();
  tasks_.Stop();
}

// Lets one operation run at a time. The flags are raised before the task starts, so a second
// request already sees them; its caller gets nullptr, the same as for a request that was started.
bool InputMethodSetup::Gated() {
  const auto& s = *hooks_.state;
  return hooks_.updateGate() || s.InputMethodInstalling || s.InputMethodActivating || s.InputMethodRemoving;
}

Err InputMethodSetup::InstallInputMethod(bool automatic) {
  if (!port_) return ErrNoInputMethodHost();
  if (Gated()) return nullptr;
  // An unattended update leaves a running dictation alone; the user's own install cancels it.
  if (!automatic) hooks_.cancelSystemImeDictation();
  auto& s = *hooks_.state;
  // Read but not advanced: if the counter has moved by the time the install is done, no activation
  // follows.
  const std::uint64_t generation = generation_;
  // Settled before the task runs, as the install changes the state. With the method absent this is
  // false even when an update is flagged, so the run counts as a first install.
  const bool update = s.InputMethodUpdate && s.InputMethod != "absent";
  s.InputMethodInstalling = true;
  s.InputMethodError.clear();
  hooks_.record({"ime_install_started", nullptr, "", "", ""});
  tasks_.Run([this, automatic, generation, update, life = std::weak_ptr<bool>(life_)] {
    Err failure = automatic ? port_->UpdateAutomatically() : port_->Install();
    const std::string word = port_->State();
    const bool available = port_->UpdateAvailable();
    hooks_.post([this, life, automatic, generation, update, failure, word, available] {
      if (!life.lock()) return;
      auto& s = *hooks_.state;
      // Has to be lowered before the activation below, which the gate would otherwise turn away.
      s.InputMethodInstalling = false;
      // A failed update stays on offer, even if the port no longer reports one.
      s.InputMethodUpdate = available || (update && failure);
      hooks_.setInputMethodState(word);
      // The state word and the offer are already brought up to date here; a deferred run then
      // leaves no error and no completion record.
      if (automatic && tsf::InputMethodUpdateDeferred(failure)) return;
      s.InputMethodUpdateFailed = update && failure;
      if (failure) {
        s.InputMethodError =
            domain::CodeOf(failure) == domain::ErrorCode::kArtifactUnverified ? "IMEPackageUnverified" : "IMEFailed";
        hooks_.record({"ime_install_failed", failure, "", "", ""});
        return;
      }
      hooks_.record({word == "pending" || word == "discovering" ? "ime_install_pending" : "ime_install_completed",
                     nullptr, "", "", ""});
      // A first install goes straight on to activation. An update does not, so it leaves the
      // user's current choice of input method alone.
      if (!update && generation == generation_) ActivateInputMethod();
    });
  });
  return nullptr;
}

Err InputMethodSetup::ActivateInputMethod() {
  if (!port_) return ErrNoInputMethodHost();
  if (Gated()) return nullptr;
  hooks_.cancelSystemImeDictation();
  const std::uint64_t generation = ++generation_;
  auto& clock = support::Clock::Real();
  auto [ctx, cancel] = support::WithDeadline(support::Context::Background(), clock, clock.Now() + hooks_.activateLimit);
  cancel_ = cancel;
  auto& s = *hooks_.state;
  s.InputMethodActivating = true;
  s.InputMethodError.clear();
  hooks_.record({"ime_setup_started", nullptr, "", "", ""});
  tasks_.Run([this, ctx = ctx, cancel = cancel, generation, life = std::weak_ptr<bool>(life_)]() mutable {
    Err failure = port_->Activate(ctx);
    // The context has to be read before cancel() below, which could make a finished run look
    // cancelled. The deadline is tested first, so a timeout is reported as a failure and not as
    // the user's wish.
    const bool timedOut = support::IsDeadlineExceeded(ctx.Error());
    const bool cancelled = !timedOut && support::IsCancelled(ctx.Error());
    cancel();
    const std::string word = port_->State();
    hooks_.post([this, life, generation, failure, timedOut, cancelled, word] {
      // The weak pointer is tested first, because the setup object may be gone when the posted
      // function runs.
      if (!life.lock() || generation != generation_) return;
      auto& s = *hooks_.state;
      // From here on a cancel request has no task to reach and advances the generation instead.
      cancel_.reset();
      s.InputMethodActivating = false;
      hooks_.setInputMethodState(word);
      if (!failure) {
        hooks_.record({"ime_setup_completed", nullptr, "", "", ""});
        return;
      }
      // A cancelled setup is recorded but shows no error; the text was cleared at the start.
      if (cancelled) {
        hooks_.record({"ime_setup_cancelled", failure, "", "", ""});
        return;
      }
      s.InputMethodError = InputMethodSetupMessage(failure);
      std::string phase = tsf::InputMethodSetupStage(failure);
      // Only the four known stages go into the record; any other text is left out.
      if (phase != "discovery" && phase != "selection" && phase != "connection" && phase != "enable") phase.clear();
      if (timedOut) {
        hooks_.record({"ime_setup_failed", failure, phase, "timeout", domain::ErrorCode::kTargetUnsupported.Text()});
      } else {
        hooks_.record({"ime_setup_failed", failure, phase, "failed", domain::DiagnosticCodeOf(failure).Text()});
      }
    });
  });
  return nullptr;
}

// With a cancel function at hand, the running activation or removal is told to stop. During an
// install there is none, so the counter moves instead: an install begun at generation 3 runs to
// its end, finds 4 and skips the activation.
void InputMethodSetup::CancelInputMethodSetup() {
  if (cancel_) {
    (*cancel_)();
  } else {
    ++generation_;
  }
}

Err InputMethodSetup::RemoveInputMethod() {
  if (!port_) return ErrNoInputMethodHost();
  if (Gated()) return nullptr;
  hooks_.cancelSystemImeDictation();
  const std::uint64_t generation = ++generation_;
  auto& clock = support::Clock::Real();
  auto [ctx, cancel] = support::WithDeadline(support::Context::Background(), clock, clock.Now() + hooks_.removeLimit);
  cancel_ = cancel;
  auto& s = *hooks_.state;
  s.InputMethodRemoving = true;
  s.InputMethodError.clear();
  tasks_.Run([this, ctx = ctx, cancel = cancel, generation, life = std::weak_ptr<bool>(life_)]() mutable {
    Err failure = port_->Remove(ctx);
    // Taken before cancel(), as in the activation, so that only a cancel from outside counts and a
    // timeout still shows an error.
    const bool cancelled = support::IsCancelled(ctx.Error()) && !support::IsDeadlineExceeded(ctx.Error());
    cancel();
    const std::string word = port_->State();
    hooks_.post([this, life, generation, failure, cancelled, word] {
      // Unlike the activation, the result is applied whatever the generation, so the removing flag
      // is lowered in any case; the counter only guards the cancel function.
      if (!life.lock()) return;
      auto& s = *hooks_.state;
      if (generation == generation_) cancel_.reset();
      s.InputMethodRemoving = false;
      hooks_.setInputMethodState(word);
      hooks_.record({"ime_remove", failure, "", "", ""});
      if (!failure) {
        // Nothing is left to update once the method is removed.
        s.InputMethodUpdate = false;
        return;
      }
      if (cancelled) return;
      s.InputMethodError = InputMethodRemovalPending(failure) ? "IMERemovePending" : "IMERemoveFailed";
    });
  });
  return nullptr;
}

Err InputMethodSetup::OpenInputMethodSettings() {
  if (!port_) return ErrNoInputMethodHost();
  Err failure = port_->OpenSettings();
  hooks_.record({"ime_settings_open", failure, "", "", ""});
  if (failure) return failure;
  hooks_.state->InputMethodError.clear();
  const std::string word = port_->State();
  // The guide is for a method the user still has to enable; an installed or selected one needs no
  // help.
  if (word != "installed" && word != "selected") hooks_.showGuide("keyboard");
  return nullptr;
}

// Vocabulary edits.

const Err& ErrVocabularyUnavailable() { return ui::runtime::ErrVocabularyUnavailable(); }
const Err& ErrVocabularyEdit() { return ui::runtime::ErrInvalidVocabularyEdit(); }
const Err& ErrVariantOfAnotherTerm() { return ui::runtime::ErrVariantOfAnotherTerm(); }

namespace {
// Turns the store's errors into the interface's own, which the views compare against; other errors
// pass through unchanged.
Err Mapped(const Err& failure) {
  if (support::IsIn(failure, *vocabulary::ErrInvalidEdit())) return ErrVocabularyEdit();
  if (support::IsIn(failure, *vocabulary::ErrConflict())) return ErrVariantOfAnotherTerm();
  return failure;
}
}  // namespace

Err AddReplacementVariants(VocabularyEditHooks& h, const std::vector<std::string>& variants, const std::string& to) {
  // Tested before the store is loaded, so an invalid edit never reaches it.
  if (!domain::NormalizeVocabularyEdit(variants, to)) return ErrVocabularyEdit();
  auto store = h.loadVocabulary(true);
  if (!store) return ErrVocabularyUnavailable();
  auto added = store->AddVariants(variants, to);
  if (!added) return Mapped(added.error());
  // Reloads after the change has been stored; the failing paths above return without it.
  h.loadVocabulary(false);
  return nullptr;
}

Err AddReplacement(VocabularyEditHooks& h, const std::string& from, const std::string& to) {
  return AddReplacementVariants(h, {from}, to);
}

Err AddHotword(VocabularyEditHooks& h, const std::string& text) {
  if (!domain::NormalizeHotword(text)) return ErrVocabularyEdit();
  auto store = h.loadVocabulary(true);
  if (!store) return ErrVocabularyUnavailable();
  auto added = store->AddHotword(text);
  if (!added) {
    // Only the invalid edit is translated here; a conflict reaches the caller as the store
    // reported it.
    if (support::IsIn(added.error(), *vocabulary::ErrInvalidEdit())) return ErrVocabularyEdit();
    return added.error();
  }
  h.loadVocabulary(false);
  return nullptr;
}

Err SetKeyboardPinyin(VocabularyEditHooks& h, const std::string& id, const std::string& term, const std::string& reading) {
  const std::string normalized = domain::NormalizeKeyboardPinyin(reading);
  // Validation returns an error when the reading does not suit the term. It sees the normalized
  // reading, the same text that is stored below.
  if (domain::ValidateKeyboardPinyin(term, normalized)) return ErrVocabularyEdit();
  auto store = h.store();
  if (!store) return ErrVocabularyUnavailable();
  auto set = store->SetKeyboardPinyin(id, term, normalized);
  if (!set) {
    if (support::IsIn(set.error(), *vocabulary::ErrConflict())) return ErrVariantOfAnotherTerm();
    return set.error();
  }
  h.loadVocabulary(false);
  return nullptr;
}

void RemoveReplacement(VocabularyEditHooks& h, const std::string& id) {
  auto store = h.store();
  // Remove returns an error on failure, so the reload happens only when the entry was removed.
  // Without a store the call does nothing.
  if (store && !store->Remove(id)) h.loadVocabulary(false);
}

void UndoLearned(VocabularyEditHooks& h, const std::string& id) {
  // The notice is dismissed first and in any case, even if the removal then fails.
  h.dismissLearned();
  RemoveReplacement(h, id);
}

}  // namespace tovami::bootstrap
