#include "desktop/bootstrap/controllers/ime_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/domain/errors.h"
#include "desktop/bootstrap/controllers/test_loop.h"
#include "desktop/infrastructure/tsf/manifest.h"
#include "desktop/infrastructure/tsf/registration.h"
#include "desktop/infrastructure/tsf/testing/payload.h"
#include "desktop/infrastructure/vocabulary/store.h"
#include "platform/key_protection.h"
#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"

namespace tovami::bootstrap {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::TestLoop;

// The phase given to SetupError picks the key, but an unverified artifact wins over the phase. The
// two "enable" rows differ just in the wrapped error and map to IMEEnableFailed and
// IMEPackageUnverified. An error without a phase falls back to IMEFailed.
TEST(InputMethodRules, SetupMessages) {
  struct Case {
    support::Err failure;
    std::string key;
  } cases[] = {
      {domain::Fail(domain::ErrorCode::kArtifactUnverified, "x"), "IMEPackageUnverified"},
      {tsf::SetupError("discovery", support::NewError("x")), "IMEDiscoveryFailed"},
      {tsf::SetupError("selection", support::NewError("x")), "IMESelectFailed"},
      {tsf::SetupError("connection", support::NewError("x")), "IMEConnectionFailed"},
      {tsf::SetupError("enable", support::NewError("x")), "IMEEnableFailed"},
      {tsf::SetupError("enable", domain::Fail(domain::ErrorCode::kArtifactUnverified, "x")), "IMEPackageUnverified"},
      {support::NewError("anything"), "IMEFailed"},
  };
  for (const auto& c : cases) EXPECT_EQ(InputMethodSetupMessage(c.failure), c.key) << support::MessageOf(c.failure);
}

// Removal that the system holds back until the user acts, over the real port.
class PendingRemoval final : public InputMethodPort {
 public:
  explicit PendingRemoval(std::shared_ptr<InputMethodPort> inner) : inner_(std::move(inner)) {}
  support::Err Install() override { return inner_->Install(); }
  support::Err UpdateAutomatically() override { return inner_->UpdateAutomatically(); }
  std::string State() override { return inner_->State(); }
  bool UpdateAvailable() override { return inner_->UpdateAvailable(); }
  support::Err Activate(const support::Context& ctx) override { return inner_->Activate(ctx); }
  // The inner port is not asked, so the registration stays as it was and the setup sees nothing
  // but the pending error.
  support::Err Remove(const support::Context&) override { return ErrInputMethodRemovalPending(); }
  support::Err OpenSettings() override { return inner_->OpenSettings(); }

 private:
  std::shared_ptr<InputMethodPort> inner_;
};

// The real registration over the stand-in program `tovami-ime-fake` and its state file, with a
// payload of our own; the setup on a stand-in UI thread.
class ImeSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before the payload is made. TearDown still runs after it, and then resets
    // pointers that are null.
    if (geteuid() != 0) GTEST_SKIP() << "elevated runs need a root-owned payload";
    base_ = fs::path(dir_.Path()) / "ime-setup";
    const tsf::testing::FakePayload payload = tsf::testing::MakeFakePayload(base_, TOVAMI_IME_FAKE);
    state_file_ = payload.state_file;
    build_ = payload.build;
    // Replaces the folder's mode: other users may read and enter it, while writing stays with the
    // owner.
    fs::permissions(dir_.Path(), fs::perms(0755));
  }
  // The loop stops first so that no posted step meets a setup that is being destroyed. The setup
  // goes before the IME because its port shares ownership of it.
  void TearDown() override {
    loop_.Stop();
    setup_.reset();
    ime_.reset();
  }
  void SetState(json s) { tsf::testing::SetFakeState(state_file_, std::move(s)); }
  // `wrap` receives the real port and returns the one the setup will use, which lets a test
  // override a single call. A second Make replaces ime_ and setup_ but keeps state_, events_ and
  // cancels_, so results carry over between the halves of a test.
  void Make(std::function<std::shared_ptr<InputMethodPort>(std::shared_ptr<InputMethodPort>)> wrap = nullptr,
            std::chrono::milliseconds activateLimit = std::chrono::seconds(30)) {
    tsf::IMEOptions o;
    o.Resources = [this] { return support::Result<std::string>((base_ / "res").string()); };
    // With the 1500 ms activation limit used below, this leaves time for about fifteen polls at
    // most.
    o.PollPeriod = std::chrono::milliseconds(100);
    ime_ = std::make_shared<tsf::IME>(std::move(o));
    std::shared_ptr<InputMethodPort> port = std::make_shared<TsfInputMethod>(ime_);
    if (wrap) port = wrap(port);
    ImeHooks h;
    h.state = &state_;
    h.post = [this](std::function<void()> fn) { loop_.Post(std::move(fn)); };
    h.cancelSystemImeDictation = [this] { ++cancels_; };
    h.setInputMethodState = [this](const std::string& w) { state_.InputMethod = w; };
    // Flattens an event to one comparable line. An event with an outcome becomes, for example,
    // "ime_setup_failed selection/timeout/TARGET_UNSUPPORTED"; without one just the name is kept,
    // and the failure itself is dropped.
    h.record = [this](const ImeEvent& e) {
      std::string line = e.name;
      if (!e.outcome.empty()) line += " " + e.phase + "/" + e.outcome + "/" + e.code;
      events_.push_back(line);
    };
    h.showGuide = [this](const std::string& pane) { events_.push_back("guide " + pane); };
    h.activateLimit = activateLimit;
    // Built on the loop because the setup belongs to the UI thread. The update gate keeps its
    // default, which returns false, so no call is held back by it.
    loop_.Sync([&] { setup_ = std::make_unique<InputMethodSetup>(h, port); });
  }
  // True once none of the three operations is running; it says nothing about success. An operation
  // must raise its flag before Sync returns, or this would pass before the work had begun.
  bool Idle() {
    return loop_.Until([&] {
      return !state_.InputMethodInstalling && !state_.InputMethodActivating && !state_.InputMethodRemoving;
    });
  }
  // events_ has no lock, so the copy is made on the loop, where the setup's steps run.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    loop_.Sync([&] { out = events_; });
    return out;
  }

  // Members are destroyed in reverse order: the setup, then the loop, then the State and events
  // that posted steps write to, and the folder last.
  platform::testing::TempDir dir_;
  fs::path base_, state_file_;
  std::string build_;
  std::shared_ptr<tsf::IME> ime_;
  ui::runtime::State state_;
  std::vector<std::string> events_;
  int cancels_ = 0;
  TestLoop loop_;
  std::unique_ptr<InputMethodSetup> setup_;
};

// One install call carries an unregistered input method through "pending" to "selected"; the
// activation starts without a call of its own.
TEST_F(ImeSetup, AFreshInstallGoesOnToActivate) {
  SetState({{"registered", false}});
  Make();
  support::Err first, second;
  // Both calls sit in one Sync, so the first cannot finish its UI-thread steps before the second
  // arrives.
  loop_.Sync([&] {
    first = setup_->InstallInputMethod();
    second = setup_->InstallInputMethod();  // one setup at a time: no failure, nothing started
  });
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  // The state is part of the condition because the activating flag alone could already be down
  // while the install is still running.
  ASSERT_TRUE(loop_.Until([&] { return state_.InputMethod == "selected" && !state_.InputMethodActivating; }));
  EXPECT_EQ(Events(), (std::vector<std::string>{"ime_install_started", "ime_install_pending", "ime_setup_started",
                                                "ime_setup_completed"}));
  EXPECT_EQ(state_.InputMethodError, "");
  EXPECT_EQ(cancels_, 2);  // the install's and the activation's
  // The install, the activation that follows it and the ignored second call together advance the
  // generation just once.
  EXPECT_EQ(setup_->Generation(), 1u);
}

// Cancelling does not undo or cut short the install: it still ends in "pending" and records that.
// What is missing is "ime_setup_started", the first event of an activation.
TEST_F(ImeSetup, CancellingDuringAnInstallStopsTheActivation) {
  SetState({{"registered", false}});
  Make();
  loop_.Sync([&] {
    setup_->InstallInputMethod();
    setup_->CancelInputMethodSetup();
  });
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Events(), (std::vector<std::string>{"ime_install_started", "ime_install_pending"}));
  EXPECT_EQ(state_.InputMethod, "pending");
}

TEST_F(ImeSetup, AnUnverifiedBuildAndAnActivationThatRunsOutOfTime) {
  // The recorded build differs from the payload's own, so the install fails as unverified although
  // the entry is registered and enabled.
  SetState({{"registered", true}, {"enabled", true}, {"build", std::string(64, 'A')}});
  Make(nullptr, std::chrono::milliseconds(1500));
  loop_.Sync([&] { setup_->InstallInputMethod(); });
  ASSERT_TRUE(Idle());
  EXPECT_EQ(state_.InputMethodError, "IMEPackageUnverified");
  EXPECT_EQ(Events().back(), "ime_install_failed");

  // Registered and enabled but never selected: the deadline ends the wait.
  json s = {{"registered", true}, {"enabled", true}, {"selected", false}, {"build", build_}};
  // The same object is handed over twice, once as the fake's state and once as the text of its
  // query answer, so the two agree.
  SetState({{"state", s}, {"queryText", s.dump()}});
  // The exact list below should hold the activation's events alone. The setup is idle here, so
  // nothing appends at the same time.
  events_.clear();
  loop_.Sync([&] { setup_->ActivateInputMethod(); });
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Events(), (std::vector<std::string>{"ime_setup_started", "ime_setup_failed selection/timeout/TARGET_UNSUPPORTED"}));
  // The timeout carries the phase "selection", which maps to the same key as in the table of
  // SetupMessages.
  EXPECT_EQ(state_.InputMethodError, "IMESelectFailed");
}

// Three endings of a removal: done, refused by a registration that stays, and waiting for the
// user.
TEST_F(ImeSetup, RemovalOutcomes) {
  SetState({{"registered", true}, {"enabled", true}, {"selected", true}, {"build", build_}});
  Make();
  loop_.Sync([&] {
    // Raised by hand to show that a successful removal also clears the offer of an update.
    state_.InputMethodUpdate = true;
    setup_->RemoveInputMethod();
  });
  ASSERT_TRUE(Idle());
  EXPECT_EQ(state_.InputMethod, "absent");
  EXPECT_FALSE(state_.InputMethodUpdate);
  EXPECT_EQ(Events(), std::vector<std::string>{"ime_remove"});

  SetState({{"state", {{"registered", true}, {"enabled", true}, {"build", build_}}}, {"removeSticks", true}});
  loop_.Sync([&] { setup_->RemoveInputMethod(); });
  ASSERT_TRUE(Idle());
  EXPECT_EQ(state_.InputMethodError, "IMERemoveFailed");

  // Without this, the assignment in Make would destroy the old setup only after a new one had been
  // built on the same State.
  loop_.Sync([&] { setup_.reset(); });
  Make([](std::shared_ptr<InputMethodPort> p) { return std::make_shared<PendingRemoval>(std::move(p)); });
  loop_.Sync([&] { setup_->RemoveInputMethod(); });
  ASSERT_TRUE(Idle());
  EXPECT_EQ(state_.InputMethodError, "IMERemovePending");
}

TEST_F(ImeSetup, NoHostAndNoSystemSettings) {
  SetState({{"registered", false}});
  Make();
  ImeHooks h;
  h.state = &state_;
  // Built with no `post` and no state setter. The null port must be noticed before either is
  // called, since calling an empty std::function throws.
  InputMethodSetup none(h, nullptr);
  EXPECT_EQ(support::MessageOf(none.InstallInputMethod()), "no input method host on this platform");
  EXPECT_EQ(support::MessageOf(none.ActivateInputMethod()), "no input method host on this platform");
  EXPECT_EQ(support::MessageOf(none.RemoveInputMethod()), "no input method host on this platform");
  support::Err opened;
  loop_.Sync([&] { opened = setup_->OpenInputMethodSettings(); });
  EXPECT_TRUE(opened);
  EXPECT_EQ(Events(), std::vector<std::string>{"ime_settings_open"});
}

// The real vocabulary store in a temporary folder, opened on the first edit.
struct Vocabulary : ::testing::Test {
  platform::testing::TempDir dir;
  // Passed by reference when the store is opened, and declared ahead of `open` so that it is
  // destroyed after the store.
  std::unique_ptr<platform::KeyProtection> protection =
      platform::NewUserKeyProtection(platform::JoinPath(dir.Path(), "protection/user.key"));
  std::shared_ptr<vocabulary::Store> open;
  // Counts each call of loadVocabulary, including one that finds a store already open.
  int loads = 0;
  VocabularyEditHooks hooks;
  Vocabulary() {
    hooks.store = [this] { return open; };
    hooks.loadVocabulary = [this](bool create) {
      ++loads;
      const std::string data = dir.Path();
      const bool exists = platform::Inspect(platform::JoinPath(data, "vocabulary.bin"))->kind == platform::FileKind::kRegular;
      // A missing file without `create` leaves `open` null, and so does a failed open; the caller
      // then gets null back. Once a store is open, later calls return the same one.
      if (!open && (create || exists)) {
        auto s = vocabulary::OpenWithKeyFile(data, platform::JoinPath(data, "keys/vocabulary-key"), *protection);
        if (s) open = std::move(*s);
      }
      return open;
    };
  }
};

TEST_F(Vocabulary, EditsAndTheirFixedErrors) {
  EXPECT_EQ(support::MessageOf(AddReplacement(hooks, "", "Tovami")), "invalid vocabulary edit");
  EXPECT_EQ(loads, 0);  // refused before the store is opened
  // This edit does not create a store. It does not even call loadVocabulary, since the count of 2
  // below is used up by the AddReplacement that follows.
  EXPECT_EQ(support::MessageOf(SetKeyboardPinyin(hooks, "x", "拓瓦米", "tuo wa mi")), "vocabulary store unavailable");
  ASSERT_EQ(AddReplacement(hooks, "toe vami", "Tovami"), nullptr);
  EXPECT_EQ(loads, 2);  // opened with creation, then reloaded
  // "toe vami" already leads to "Tovami", so a second target is refused and nothing is written.
  // The list of two further down is the replacement and the hotword.
  EXPECT_EQ(AddReplacementVariants(hooks, {"toe vami"}, "Other"), ErrVariantOfAnotherTerm());
  ASSERT_EQ(AddHotword(hooks, "Quelmira"), nullptr);
  auto listed = open->List();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  bool dismissed = false;
  hooks.dismissLearned = [&] { dismissed = true; };
  // An unknown id removes no entry, but the notice of the learned word is still dismissed.
  UndoLearned(hooks, "no such id");
  EXPECT_TRUE(dismissed);
  EXPECT_EQ(open->List()->size(), 2u);
}

}  // namespace
}  // namespace tovami::bootstrap
