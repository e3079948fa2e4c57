// Installing, activating and removing the pinyin input method from the settings window: one
// setup at a time, port calls on a worker, state changes on the UI thread, and failures as
// catalogue keys and diagnostics events. Also the vocabulary edits with their fixed errors.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/support/context.h"
#include "core/support/error.h"
#include "desktop/bootstrap/controllers/clipboard_controller.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::tsf {
class IME;
}
namespace tovami::fcitx {
class Addon;
}
namespace tovami::vocabulary {
class Store;
}

namespace tovami::bootstrap {

// The shell's input-method port (the calls of setup).
class InputMethodPort {
 public:
  virtual ~InputMethodPort() = default;
  virtual support::Err Install() = 0;
  virtual support::Err UpdateAutomatically() = 0;
  virtual std::string State() = 0;  // "absent", "pending", "installed", "selected"
  virtual bool UpdateAvailable() = 0;
  virtual support::Err Activate(const support::Context& ctx) = 0;
  virtual support::Err Remove(const support::Context& ctx) = 0;
  virtual support::Err OpenSettings() = 0;
};

// The port over the text service's registration.
class TsfInputMethod final : public InputMethodPort {
 public:
  explicit TsfInputMethod(std::shared_ptr<tsf::IME> ime) : ime_(std::move(ime)) {}
  support::Err Install() override;
  support::Err UpdateAutomatically() override;
  std::string State() override;
  bool UpdateAvailable() override;
  support::Err Activate(const support::Context& ctx) override;
  support::Err Remove(const support::Context& ctx) override;
  // There are no system input settings for the stand-in text service.
  support::Err OpenSettings() override;

 private:
  std::shared_ptr<tsf::IME> ime_;
};

// The port over the user's own Fcitx 5 install: Install copies and checks it, Activate lists it
// in the Fcitx profile and makes it current, Remove takes it out and deletes it.
class FcitxInputMethod final : public InputMethodPort {
 public:
  explicit FcitxInputMethod(std::shared_ptr<fcitx::Addon> addon) : addon_(std::move(addon)) {}
  support::Err Install() override;
  support::Err UpdateAutomatically() override;
  std::string State() override;
  bool UpdateAvailable() override;
  support::Err Activate(const support::Context& ctx) override;
  support::Err Remove(const support::Context& ctx) override;
  support::Err OpenSettings() override;

 private:
  std::shared_ptr<fcitx::Addon> addon_;
};

// "no input method host on this platform"
const support::Err& ErrNoInputMethodHost();
// Said by a port whose removal waits for the user to remove it in the system settings first.
const support::Err& ErrInputMethodRemovalPending();
bool InputMethodRemovalPending(const support::Err& err);

// The catalogue key of a setup failure.
std::string InputMethodSetupMessage(const support::Err& failure);

struct ImeEvent {
  std::string name;
  support::Err failure;
  std::string phase, outcome, code;  // for "ime_setup_failed"
};

struct ImeHooks {
  ui::runtime::State* state = nullptr;
  std::function<void(std::function<void()>)> post;
  std::function<bool()> updateGate = [] { return false; };
  // Cancels a live dictation of mode "system_ime".
  std::function<void()> cancelSystemImeDictation = [] {};
  // `setInputMethodState` (records "ime_source_state" on a change).
  std::function<void(const std::string&)> setInputMethodState;
  std::function<void(const ImeEvent&)> record = [](const ImeEvent&) {};
  std::function<void(const std::string& pane)> showGuide = [](const std::string&) {};
  std::chrono::milliseconds activateLimit{30'000};
  std::chrono::milliseconds removeLimit{15'000};
};

class InputMethodSetup {
 public:
  // `port` null: this platform has no input-method host.
  InputMethodSetup(ImeHooks hooks, std::shared_ptr<InputMethodPort> port);
  ~InputMethodSetup();

  support::Err InstallInputMethod() { return InstallInputMethod(false); }
  support::Err InstallInputMethod(bool automatic);
  support::Err ActivateInputMethod();
  void CancelInputMethodSetup();
  support::Err RemoveInputMethod();
  support::Err OpenInputMethodSettings();
  std::uint64_t Generation() const { return generation_; }
  void Stop();

 private:
  bool Gated();
  ImeHooks hooks_;
  std::shared_ptr<InputMethodPort> port_;
  std::uint64_t generation_ = 0;
  std::optional<support::CancelFunc> cancel_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  TaskRunner tasks_;
};

// Vocabulary edits: validated by the domain rules, written through the store, and reloaded.
struct VocabularyEditHooks {
  // `loadVocabulary`; with `create` a first edit makes the store. The open store, or null.
  std::function<std::shared_ptr<vocabulary::Store>(bool create)> loadVocabulary;
  // The store that is open now, or null; never creates one.
  std::function<std::shared_ptr<vocabulary::Store>()> store;
  std::function<void()> dismissLearned = [] {};
};
const support::Err& ErrVocabularyUnavailable();  // "vocabulary store unavailable"
const support::Err& ErrVocabularyEdit();         // "invalid vocabulary edit"
const support::Err& ErrVariantOfAnotherTerm();   // "vocabulary variant belongs to another term"

support::Err AddReplacementVariants(VocabularyEditHooks& hooks, const std::vector<std::string>& variants,
                                    const std::string& to);
support::Err AddReplacement(VocabularyEditHooks& hooks, const std::string& from, const std::string& to);
support::Err AddHotword(VocabularyEditHooks& hooks, const std::string& text);
support::Err SetKeyboardPinyin(VocabularyEditHooks& hooks, const std::string& id, const std::string& term,
                               const std::string& reading);
void RemoveReplacement(VocabularyEditHooks& hooks, const std::string& id);
void UndoLearned(VocabularyEditHooks& hooks, const std::string& id);

}  // namespace tovami::bootstrap
