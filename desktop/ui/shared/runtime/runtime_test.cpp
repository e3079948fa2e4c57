/*
 * Exercises the contract's rules and tables by filling in parts of the state by hand and calling
 * the functions directly, with no shell or window. Phases, states and causes are spelled out as
 * literals, so changing such a word in the rules without changing it here makes a test fail. The
 * option tables are compared as whole lists, which fixes their order as well as their contents.
 */
#include "desktop/ui/shared/runtime/runtime.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/domain/errors.h"

namespace tovami::ui::runtime {
namespace {

TEST(Contract, PendingUpdate) {
  struct Case {
    std::string phase, version;
    bool pending;
  };
  // The two "prepare-failed" rows differ only in the version, which decides the result. "current"
  // and "check-failed" carry a version and still must not be pending, so a version alone is never
  // enough.
  const std::vector<Case> cases{
      {"available", "", true},          {"downloading", "", true},       {"staged", "", true},
      {"ready", "", true},              {"applying", "", true},          {"check-failed", "1.2.0", false},
      {"prepare-failed", "", false},    {"prepare-failed", "1.2.0", true}, {"restart-failed", "1.2.0", true},
      {"recovery-failed", "1.2.0", true}, {"current", "1.2.0", false},  {"idle", "", false},
  };
  for (const auto& c : cases) {
    Update update;
    update.Phase = c.phase;
    update.Version = c.version;
    EXPECT_EQ(Pending(update), c.pending) << c.phase << " " << c.version;
  }
  EXPECT_TRUE(IsFailure("check-failed"));
  EXPECT_TRUE(IsFailure("recovery-failed"));
  EXPECT_FALSE(IsFailure("available"));
}

TEST(Contract, AccountAndCloudBusy) {
  Account account;
  account.Phase = "signed_in";
  // The phase says signed in, but the subject is still empty, and both are required.
  EXPECT_FALSE(SignedIn(account));
  account.Subject = "sub";
  EXPECT_TRUE(SignedIn(account));
  // Signing out is both signed in and busy: the subject is still set while the operation runs.
  account.Phase = "signing_out";
  EXPECT_TRUE(SignedIn(account));
  EXPECT_TRUE(Busy(account));
  account.Phase = "signing_in";
  // The subject is still "sub" here, so the phase alone makes this false.
  EXPECT_FALSE(SignedIn(account));
  account.Phase = "signed_out";
  EXPECT_FALSE(Busy(account));

  Cloud cloud;
  for (const char* phase : {"signing_in", "verifying"}) {
    cloud.Phase = phase;
    EXPECT_TRUE(Busy(cloud));
  }
  for (const char* phase : {"disconnected", "connected"}) {
    cloud.Phase = phase;
    EXPECT_FALSE(Busy(cloud));
  }
}

TEST(Contract, ActiveDictation) {
  Dictation dictation;
  for (const char* state : {"preparing", "capturing", "finalizing", "reviewing", "committing"}) {
    dictation.State = domain::SessionState(state);
    EXPECT_TRUE(Active(dictation)) << state;
  }
  // Ended sessions and an empty state must read as inactive too, since Active accepts only the
  // states it lists.
  for (const char* state : {"", "idle", "completed", "cancelled", "failed"}) {
    dictation.State = domain::SessionState(state);
    EXPECT_FALSE(Active(dictation)) << state;
  }
}

TEST(Contract, KeyboardPinyin) {
  EXPECT_TRUE(KeyboardPinyinValid("任何词", ""));
  // Capitals and a double space are forgiven by the normalising step; the tone digit in the next
  // case is still refused after it.
  EXPECT_TRUE(KeyboardPinyinValid("北京", "Bei  Jing"));
  EXPECT_FALSE(KeyboardPinyinValid("北京", "bei1 jing"));
  // Builds 65 one-letter syllables joined by 64 single spaces, 129 characters in all, as a reading
  // for a two-character term.
  std::string many;
  for (int i = 0; i < 65; ++i) many += i ? " a" : "a";
  EXPECT_FALSE(KeyboardPinyinValid("北京", many));
}

TEST(Contract, CodeOfWalksTheChain) {
  // A null error and an error without a code both give "", so an empty code does not tell success
  // from failure.
  EXPECT_EQ(CodeOf(nullptr), "");
  EXPECT_EQ(CodeOf(support::NewError("plain")), "");
  auto coded = domain::Fail(domain::ErrorCode::kSecureFieldBlocked, "secure field");
  // The wrapper adds only text; the code sits on the error beneath it, so the lookup has to go
  // down the chain.
  EXPECT_EQ(CodeOf(support::Wrap("copy selection", coded)), "SECURE_FIELD_BLOCKED");
}

// A system call's failure as the stores' file errors carry it.
class CallFailed : public support::SystemCallError {
 public:
  // Takes the errno directly, so a table row can produce any write failure without touching a
  // disk.
  explicit CallFailed(int code) : code_(code) {}
  std::string Message() const override { return "write: " + std::to_string(code_); }
  int Errno() const override { return code_; }

 private:
  int code_;
};

// A failed write is worded by its cause, found anywhere in the chain, in every store's words.
TEST(Contract, SaveFailuresAreWordedByTheirCause) {
  // One row per errno, with the cause word and the key expected from each store. EDQUOT counts as
  // a full disk like ENOSPC, and EPERM as refused like EACCES. Preferences have no separate words
  // for a refusal, so their refused and other rows share PreferencesSaveFailed.
  struct Case {
    int code;
    const char* cause;
    const char* preferences;
    const char* vocabulary;
    const char* diagnostics;
  } cases[] = {
      {ENOSPC, "full", "PreferencesSaveFull", "VocabSaveFull", "DiagnosticsFull"},
      {EDQUOT, "full", "PreferencesSaveFull", "VocabSaveFull", "DiagnosticsFull"},
      {EROFS, "read_only", "PreferencesSaveReadOnly", "VocabSaveReadOnly", "DiagnosticsReadOnly"},
      {EACCES, "refused", "PreferencesSaveFailed", "VocabSaveRefused", "DiagnosticsRefused"},
      {EPERM, "refused", "PreferencesSaveFailed", "VocabSaveRefused", "DiagnosticsRefused"},
      {EIO, "other", "PreferencesSaveFailed", "VocabSaveFailed", "DiagnosticsFailed"},
  };
  for (const Case& c : cases) {
    // EROFS, for example, becomes "read_only" and then VocabSaveReadOnly, although the system
    // call's failure lies under the "save" wrapper.
    const support::Err err = support::Wrap("save", support::Make<CallFailed>(c.code));
    EXPECT_EQ(support::WriteCauseWord(support::WriteCauseOf(err)), c.cause) << c.code;
    State s;
    s.PreferencesUnsaved = "/p.json";
    // Preferences and diagnostics are worded from the cause stored in the state, vocabulary from
    // the error itself, so the loop covers both SaveFailedKey overloads.
    s.PreferencesUnsavedCause = c.cause;
    EXPECT_EQ(PreferencesUnsavedKey(s), c.preferences) << c.code;
    EXPECT_EQ(VocabularySaveFailedKey(err), c.vocabulary) << c.code;
    s.Diagnostics.Phase = "failed";
    s.Diagnostics.Failure = c.cause;
    EXPECT_EQ(DiagnosticsFailedKey(s.Diagnostics), c.diagnostics) << c.code;
  }
  // A failure that is no system call's is another fault.
  EXPECT_EQ(VocabularySaveFailedKey(support::NewError("sealing failed")), "VocabSaveFailed");
  // No error has a cause value of its own, distinct from a failure of unknown kind.
  EXPECT_EQ(support::WriteCauseOf(nullptr), support::WriteCause::kNone);
}

TEST(Contract, OptionTablesInOrder) {
  std::vector<std::string> languages;
  for (const auto& l : TranslationLanguages()) languages.push_back(l.Text());
  EXPECT_EQ(languages, (std::vector<std::string>{"en", "zh-CN", "zh-TW", "ja", "ko", "es", "fr", "de", "pt", "it",
                                                 "ru", "ar"}));
  // Each pair is a gain in dB and a distance in cm. Doubling the distance adds 6 dB: 15 cm is -6,
  // 30 is 0, 60 is 6 and 120 is 12, with rounded distances for the 3 dB steps between.
  std::vector<std::pair<int, int>> stops;
  for (const auto& s : GainStops()) stops.emplace_back(s.DB, s.DistanceCM);
  EXPECT_EQ(stops, (std::vector<std::pair<int, int>>{{-6, 15}, {-3, 21}, {0, 30}, {3, 42}, {6, 60}, {9, 85}, {12, 120}}));
  EXPECT_EQ(PageSizes(), (std::vector<int>{5, 6, 7, 9}));
  // These comparisons compile only while the option types are plain std::string, because vectors
  // of different element types do not compare. Languages and scenes are converted through Text()
  // first.
  EXPECT_EQ(Accents(), (std::vector<std::string>{"yellow", "orange", "red", "pink", "purple", "blue", "green",
                                                 "graphite", "custom"}));
  EXPECT_EQ(TextColors(), (std::vector<std::string>{"black", "white"}));
  EXPECT_EQ(SwitchKeys(), (std::vector<std::string>{"shift", "caps_lock"}));
  std::vector<std::string> scenes;
  for (const auto& s : Scenes()) scenes.push_back(s.Text());
  EXPECT_EQ(scenes, (std::vector<std::string>{"chat", "email", "work", "prompt", "search"}));
}

TEST(Contract, CopyFollowsTheInterfaceLanguage) {
  State state;
  // The null actions pointer is fine here because Copy reads only the state. The store points at
  // the state rather than holding a copy, so the language set below reaches the next Copy call
  // through the same store.
  Store store{&state, nullptr};
  EXPECT_EQ(Copy(store).Text(copy::keys::TrayQuit), "Quit Tovami");
  state.Preferences.UILanguage = "zh-CN";
  EXPECT_EQ(Copy(store).Text(copy::keys::TrayQuit), "退出 Tovami");
}

TEST(Contract, WindowsTextsOnWindowsOnly) {
  EXPECT_TRUE(UsesWindowsTexts("windows-amd64"));
  EXPECT_FALSE(UsesWindowsTexts("linux-amd64"));
  EXPECT_FALSE(UsesWindowsTexts("darwin-arm64"));
  // The hyphen is part of the prefix, so a bare "windows" is not a match.
  EXPECT_FALSE(UsesWindowsTexts("windows"));
  EXPECT_FALSE(UsesWindowsTexts(""));
}

TEST(Contract, FixedErrors) {
  EXPECT_EQ(ErrNoInputMethodHost()->Message(), "no input method host on this platform");
  EXPECT_EQ(ErrVariantOfAnotherTerm()->Message(), "vocabulary variant belongs to another term");
  // The fixed error must still be recognised after wrapping, and must not be mistaken for another
  // fixed error.
  auto wrapped = support::Wrap("add", ErrSelectionEmpty());
  EXPECT_TRUE(support::IsIn(wrapped, *ErrSelectionEmpty()));
  EXPECT_FALSE(support::IsIn(wrapped, *ErrSelectionUnavailable()));
}

}  // namespace
}  // namespace tovami::ui::runtime
