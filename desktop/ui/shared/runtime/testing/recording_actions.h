// An `Actions` that records every call as "Name(arg, ...)" for tests and applies preference
// mutations to the state it is given, as the shell would after a successful save.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::runtime::testing {


// Each override turns its arguments into text with `Str` and hands them, with its own name, to
// `Record`, which passes them to the virtual `Keep`; that appends one string to `calls`. Only
// `UpdatePreferences` goes further and touches `state`. Methods with a result return a
// value-initialized one, so a test that needs another result overrides that method and calls
// `Record` itself.
class RecordingActions : public Actions {
 public:
  // With the default null, preference mutations are recorded but not run.
  explicit RecordingActions(State* s = nullptr) : state(s) {}

  // Not owned: the `State` must outlive the calls to `UpdatePreferences`, which reads this pointer
  // anew each time, so a test may set or swap it between calls.
  State* state;
  // Oldest call first; it grows until `Take` empties it or the test clears it.
  std::vector<std::string> calls;

  // Calls recorded since the last `Take`.
  std::vector<std::string> Take() {
    // Swapping with an empty vector hands over the strings without copying them and leaves `calls`
    // empty. After two recorded calls, one `Take` returns both and the next returns none.
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }

  void ActivateCloud(const std::string& provider) override {
    // `__func__` is the unqualified name of the enclosing function, so it must be written in each
    // override; inside a shared helper it would give the helper's name. Renaming a method changes
    // the text that tests compare. With "x" this records "ActivateCloud(x)".
    Record(__func__, Str(provider));
  }
  support::Err ActivateInputMethod() override {
    Record(__func__);
    return {};
  }
  support::Err AddHotword(const std::string& text) override {
    Record(__func__, Str(text));
    return {};
  }
  support::Err AddReplacement(const std::string& from, const std::string& to) override {
    Record(__func__, Str(from), Str(to));
    return {};
  }
  support::Err AddReplacementVariants(const std::vector<std::string>& variants, const std::string& to) override {
    // A vector of strings fits none of the spelled-out cases in `Str`, so {"a", "b"} and "c" are
    // recorded as "AddReplacementVariants(_, c)". A test that needs the variants must override
    // this method.
    Record(__func__, Str(variants), Str(to));
    return {};
  }
  support::Err AddSelectionVocabulary() override {
    Record(__func__);
    return {};
  }
  void CancelCloud() override {
    Record(__func__);
  }
  void CancelDictation() override {
    Record(__func__);
  }
  void CancelInputMethodSetup() override {
    Record(__func__);
  }
  void CancelSignIn() override {
    Record(__func__);
  }
  void CancelUpdateRestart() override {
    Record(__func__);
  }
  void CheckForUpdates() override {
    Record(__func__);
  }
  void CheckStoredAccount() override {
    Record(__func__);
  }
  void ChooseScene(const domain::Scene& scene) override {
    Record(__func__, Str(scene));
  }
  void CloseClipboard() override {
    Record(__func__);
  }
  void CloseGuide() override {
    Record(__func__);
  }
  void CloseTrayHint() override {
    Record(__func__);
  }
  void CompleteOnboarding() override {
    Record(__func__);
  }
  void ConfirmClipboardFiles() override {
    Record(__func__);
  }
  void ConnectCloudKey(const std::string& provider, const std::string& key, const std::string& baseURL) override {
    Record(__func__, Str(provider), Str(key), Str(baseURL));
  }
  void CopyClipboard(const std::string& id) override {
    Record(__func__, Str(id));
  }
  support::Err CopySelection() override {
    Record(__func__);
    return {};
  }
  bool CopyText(const std::string& text) override {
    Record(__func__, Str(text));
    // False for `bool`: the text is recorded, yet the view is told false.
    return {};
  }
  support::Err DisableSelection(const std::string& scope) override {
    Record(__func__, Str(scope));
    return {};
  }
  void DisconnectCloud() override {
    Record(__func__);
  }
  void DismissClipboardAccess() override {
    Record(__func__);
  }
  void DismissUpdateReminder() override {
    Record(__func__);
  }
  void DismissWhatsNew() override {
    Record(__func__);
  }
  void DownloadPolish() override {
    Record(__func__);
  }
  void ExportDiagnostics() override {
    Record(__func__);
  }
  void HoverClipboard(const std::string& id, Rect anchor, int previewHeight) override {
    // The height is written as a decimal number, 240 as "240". The anchor shows its value only if
    // `Rect` converts to a string or has `Text()`; otherwise it is "_".
    Record(__func__, Str(id), Str(anchor), Str(previewHeight));
  }
  support::Err InstallInputMethod() override {
    Record(__func__);
    return {};
  }
  void InstallUpdate() override {
    Record(__func__);
  }
  void JoinHostedSyncWaitlist() override {
    Record(__func__);
  }
  void LaterUpdate() override {
    Record(__func__);
  }
  void ListCloudModels() override {
    Record(__func__);
  }
  void OpenAccessibilitySettings() override {
    Record(__func__);
  }
  void OpenClipboard() override {
    Record(__func__);
  }
  void OpenClipboardFileSettings() override {
    Record(__func__);
  }
  void OpenClipboardSettings() override {
    Record(__func__);
  }
  void OpenFeedback() override {
    Record(__func__);
  }
  support::Err OpenInputMethodSettings() override {
    Record(__func__);
    return {};
  }
  void OpenMicrophoneSettings() override {
    Record(__func__);
  }
  support::Err OpenSelection(const std::string& action, const std::string& client, const std::string& question) override {
    Record(__func__, Str(action), Str(client), Str(question));
    return {};
  }
  void OpenSettings() override {
    Record(__func__);
  }
  void OpenUpdate() override {
    Record(__func__);
  }
  void PasteClipboard(const std::string& id) override {
    Record(__func__, Str(id));
  }
  void PinClipboard(const std::string& id, bool pinned) override {
    // For "7" and true this records "PinClipboard(7, true)".
    Record(__func__, Str(id), Str(pinned));
  }
  void Quit() override {
    Record(__func__);
  }
  void RecordShortcut(const std::string& owner) override {
    Record(__func__, Str(owner));
  }
  void RefreshAccount() override {
    Record(__func__);
  }
  void RefreshDevices() override {
    Record(__func__);
  }
  support::Err RemoveInputMethod() override {
    Record(__func__);
    return {};
  }
  void RemoveReplacement(const std::string& id) override {
    Record(__func__, Str(id));
  }
  void RequestAccessibility() override {
    Record(__func__);
  }
  void RequestInputMonitoring() override {
    Record(__func__);
  }
  void RequestMicrophone() override {
    Record(__func__);
  }
  void RequestScreenRecording() override {
    Record(__func__);
  }
  void RestartToUpdate() override {
    Record(__func__);
  }
  void RetryClipboard() override {
    Record(__func__);
  }
  void RetryModel() override {
    Record(__func__);
  }
  void CancelModel() override {
    Record(__func__);
  }
  void DiscardModelDownload() override {
    Record(__func__);
  }
  void RetryPolish() override {
    Record(__func__);
  }
  void RetryShortcutListener() override {
    Record(__func__);
  }
  void SetClipboardFilesEnabled(bool on) override {
    Record(__func__, Str(on));
  }
  void SetClipboardLimits(const domain::ClipLimits& limits) override {
    Record(__func__, Str(limits));
  }
  void SetClipboardShortcut(const std::string& accelerator) override {
    Record(__func__, Str(accelerator));
  }
  void SetHoldKey(const application::HoldKey& key) override {
    Record(__func__, Str(key));
  }
  support::Err SetKeyboardPinyin(const std::string& id, const std::string& term, const std::string& reading) override {
    Record(__func__, Str(id), Str(term), Str(reading));
    return {};
  }
  void SetSecondHoldKey(const application::HoldKey& key) override {
    Record(__func__, Str(key));
  }
  void SetTranslateKey(const application::HoldKey& key) override {
    Record(__func__, Str(key));
  }
  void SetUsageSharing(bool on) override {
    Record(__func__, Str(on));
  }
  void ShowWhatsNew() override {
    Record(__func__);
  }
  void SignIn(bool shareUsage) override {
    Record(__func__, Str(shareUsage));
  }
  void SignInChatGPT() override {
    Record(__func__);
  }
  void SignOut() override {
    Record(__func__);
  }
  void StartLevelMonitor() override {
    Record(__func__);
  }
  void StopLevelMonitor() override {
    Record(__func__);
  }
  void ToggleDictation() override {
    Record(__func__);
  }
  void UndoLearned(const std::string& id) override {
    Record(__func__, Str(id));
  }
  void UpdatePreferences(const PreferencesMutation& mutate) override {
    // Recorded before the mutation runs, so the entry comes ahead of anything the mutation itself
    // records.
    Record(__func__, Str(mutate));
    // Runs at once on the caller's stack, so the new preferences are in place when the call
    // returns.
    if (state != nullptr) mutate(state->Preferences);
  }
  void UseBundle(const std::string& id) override {
    Record(__func__, Str(id));
  }
  void UseRecommendedBundle() override {
    Record(__func__);
  }
 protected:
  // The first matching case wins, so their order matters. Types are checked at compile time, and
  // an argument of an unknown type still compiles.
  template <typename T>
  static std::string Str(const T& v) {
    // Tested ahead of the arithmetic case, since `bool` is arithmetic too and
    // `std::to_string(true)` would give "1".
    if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else if constexpr (std::is_convertible_v<const T&, std::string>) {
      return std::string(v);
    } else if constexpr (requires { v.Text(); }) {
      // The check is made on a const value, so a `Text()` that isn't const does not count and the
      // type falls through to the later cases.
      return std::string(v.Text());
    } else if constexpr (std::is_arithmetic_v<T>) {
      return std::to_string(v);
    } else {
      // The placeholder keeps the argument's position, so the others still read in parameter
      // order.
      return "_";
    }
  }
  // A template can't be virtual, so this only packs the arguments and leaves the overridable part
  // to `Keep`. The arguments must already be strings, which is why callers wrap them in `Str`;
  // with none, the list is empty.
  template <typename... A>
  void Record(const char* name, const A&... args) {
    Keep(name, {args...});
  }
  // Writes one call down; a test that wants another spelling overrides it.
  virtual void Keep(const std::string& name, const std::vector<std::string>& args) {
    // Without arguments the name stands alone, as in "Quit". One empty string still gets its
    // parentheses, as in "ActivateCloud()", so the two cases stay distinct.
    std::string s = name;
    if (!args.empty()) {
      s += "(";
      for (std::size_t i = 0; i < args.size(); ++i) s += (i == 0 ? "" : ", ") + args[i];
      s += ")";
    }
    // An override of `Keep` has to append to `calls` itself, or call this one, for `Take` to
    // return anything.
    calls.push_back(std::move(s));
  }
};

}  // namespace tovami::ui::runtime::testing
