#include "desktop/ui/features/whatsnew/dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovami::ui::whatsnew {
namespace {

using screencast::Ms;

// Records every call; `DismissWhatsNew` empties the slides as the shell's does.
class RecordingActions final : public runtime::Actions {
 public:
  explicit RecordingActions(runtime::State& state) : state_(state) {}
  std::vector<std::string> calls;

  void ActivateCloud(const std::string&) override { rec(__func__); }
  support::Err ActivateInputMethod() override { rec(__func__); return {}; }
  support::Err AddHotword(const std::string&) override { rec(__func__); return {}; }
  support::Err AddReplacement(const std::string&, const std::string&) override { rec(__func__); return {}; }
  support::Err AddReplacementVariants(const std::vector<std::string>&, const std::string&) override { rec(__func__); return {}; }
  support::Err AddSelectionVocabulary() override { rec(__func__); return {}; }
  void CancelCloud() override { rec(__func__); }
  void CancelDictation() override { rec(__func__); }
  void CancelInputMethodSetup() override { rec(__func__); }
  void CancelSignIn() override { rec(__func__); }
  void CancelUpdateRestart() override { rec(__func__); }
  void CheckForUpdates() override { rec(__func__); }
  void CheckStoredAccount() override { rec(__func__); }
  void ChooseScene(const domain::Scene&) override { rec(__func__); }
  void CloseClipboard() override { rec(__func__); }
  void CloseGuide() override { rec(__func__); }
  void CloseTrayHint() override { rec(__func__); }
  void CompleteOnboarding() override { rec(__func__); }
  void ConfirmClipboardFiles() override { rec(__func__); }
  void ConnectCloudKey(const std::string&, const std::string&, const std::string&) override { rec(__func__); }
  void CopyClipboard(const std::string&) override { rec(__func__); }
  support::Err CopySelection() override { rec(__func__); return {}; }
  bool CopyText(const std::string&) override { rec(__func__); return false; }
  support::Err DisableSelection(const std::string&) override { rec(__func__); return {}; }
  void DisconnectCloud() override { rec(__func__); }
  void DismissClipboardAccess() override { rec(__func__); }
  void DismissUpdateReminder() override { rec(__func__); }
  void DismissWhatsNew() override { rec(__func__); }
  void DownloadPolish() override { rec(__func__); }
  void ExportDiagnostics() override { rec(__func__); }
  void HoverClipboard(const std::string&, runtime::Rect, int) override { rec(__func__); }
  support::Err InstallInputMethod() override { rec(__func__); return {}; }
  void InstallUpdate() override { rec(__func__); }
  void JoinHostedSyncWaitlist() override { rec(__func__); }
  void LaterUpdate() override { rec(__func__); }
  void ListCloudModels() override { rec(__func__); }
  void OpenAccessibilitySettings() override { rec(__func__); }
  void OpenClipboard() override { rec(__func__); }
  void OpenClipboardFileSettings() override { rec(__func__); }
  void OpenClipboardSettings() override { rec(__func__); }
  void OpenFeedback() override { rec(__func__); }
  support::Err OpenInputMethodSettings() override { rec(__func__); return {}; }
  void OpenMicrophoneSettings() override { rec(__func__); }
  support::Err OpenSelection(const std::string&, const std::string&, const std::string&) override { rec(__func__); return {}; }
  void OpenSettings() override { rec(__func__); }
  void OpenUpdate() override { rec(__func__); }
  void PasteClipboard(const std::string&) override { rec(__func__); }
  void PinClipboard(const std::string&, bool) override { rec(__func__); }
  void Quit() override { rec(__func__); }
  void RecordShortcut(const std::string&) override { rec(__func__); }
  void RefreshAccount() override { rec(__func__); }
  void RefreshDevices() override { rec(__func__); }
  support::Err RemoveInputMethod() override { rec(__func__); return {}; }
  void RemoveReplacement(const std::string&) override { rec(__func__); }
  void RequestAccessibility() override { rec(__func__); }
  void RequestInputMonitoring() override { rec(__func__); }
  void RequestMicrophone() override { rec(__func__); }
  void RequestScreenRecording() override { rec(__func__); }
  void RestartToUpdate() override { rec(__func__); }
  void RetryClipboard() override { rec(__func__); }
  void RetryModel() override { rec(__func__); }
  void RetryPolish() override { rec(__func__); }
  void RetryShortcutListener() override { rec(__func__); }
  void SetClipboardFilesEnabled(bool) override { rec(__func__); }
  void SetClipboardLimits(const domain::ClipLimits&) override { rec(__func__); }
  void SetClipboardShortcut(const std::string&) override { rec(__func__); }
  void SetHoldKey(const application::HoldKey&) override { rec(__func__); }
  support::Err SetKeyboardPinyin(const std::string&, const std::string&, const std::string&) override { rec(__func__); return {}; }
  void SetSecondHoldKey(const application::HoldKey&) override { rec(__func__); }
  void SetTranslateKey(const application::HoldKey&) override { rec(__func__); }
  void SetUsageSharing(bool) override { rec(__func__); }
  void ShowWhatsNew() override { rec(__func__); }
  void SignIn(bool) override { rec(__func__); }
  void SignInChatGPT() override { rec(__func__); }
  void SignOut() override { rec(__func__); }
  void StartLevelMonitor() override { rec(__func__); }
  void StopLevelMonitor() override { rec(__func__); }
  void ToggleDictation() override { rec(__func__); }
  void UndoLearned(const std::string&) override { rec(__func__); }
  void UpdatePreferences(const runtime::PreferencesMutation&) override { rec(__func__); }
  void UseBundle(const std::string&) override { rec(__func__); }
  void UseRecommendedBundle() override { rec(__func__); }

 private:
  void rec(const char* name) {
    calls.emplace_back(name);
    if (calls.back() == "DismissWhatsNew") state_.WhatsNew.Slides.clear();
  }
  runtime::State& state_;
};

const support::WallTime kT0{std::chrono::seconds(1'700'000'000)};

screencast::Tokens tokens() {
  screencast::Tokens t;
  t.Scrim = {0, 0, 0, 200};
  t.Text = {20, 20, 20, 255};
  t.AccentInk = {0, 80, 200, 255};
  return t;
}

struct Fixture {
  runtime::State state;
  RecordingActions actions{state};
  runtime::Store store{&state, &actions};
  Dialog dialog;
  screencast::Tokens tok = tokens();

  explicit Fixture(std::vector<std::string> ids, int seq = 1) { publish(std::move(ids), seq); }
  void publish(std::vector<std::string> ids, int seq) {
    state.WhatsNew.Slides.clear();
    for (auto& id : ids) state.WhatsNew.Slides.push_back({id, "1.4.0"});
    state.WhatsNew.Seq = seq;
  }
  std::optional<dialogView> frame(support::WallTime now, std::initializer_list<input> in = {},
                                  float height = 600, bool reduced = false) {
    const std::vector<input> inputs(in);
    return dialog.Render({now, height, reduced}, store, tok, inputs);
  }
};

TEST(WhatsNewDialog, OneSlideHasOnlyDone) {
  Fixture f({"hidden-draft"});
  auto v = f.frame(kT0);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->last);
  EXPECT_FALSE(v->pageDots);
  EXPECT_FALSE(v->skip);
  EXPECT_FALSE(v->previous);
  EXPECT_EQ(v->next, "Done");
  EXPECT_EQ(v->version, "New in 1.4.0");
  EXPECT_EQ(v->title, "Hide what you say in the pill");
  EXPECT_EQ(v->label, "What's new");
  EXPECT_EQ(v->stageKey, "stage-hidden-draft");
  EXPECT_EQ(v->textKey, "text-hidden-draft");

  f.frame(kT0 + Ms(16), {input::right, input::skip, input::previous});  // none applies
  EXPECT_TRUE(f.actions.calls.empty());
  EXPECT_TRUE(f.dialog.open);
  f.frame(kT0 + Ms(32), {input::next});
  EXPECT_EQ(f.actions.calls, (std::vector<std::string>{"DismissWhatsNew"}));
  EXPECT_FALSE(f.dialog.open);
  EXPECT_FALSE(f.frame(kT0 + Ms(48)));  // the slides are gone
}

TEST(WhatsNewDialog, NextPreviousAndArrowsRestartTheScene) {
  Fixture f({"selection-actions", "selection-vocabulary"});
  auto v = f.frame(kT0);
  EXPECT_EQ(v->index, 0);
  ASSERT_TRUE(v->pageDots);
  EXPECT_TRUE(v->skip);
  EXPECT_FALSE(v->previous);
  EXPECT_EQ(v->next, "Next");

  f.frame(kT0 + Ms(500), {input::left});
  EXPECT_EQ(f.dialog.index, 0);
  EXPECT_EQ(f.dialog.since, kT0);
  v = f.frame(kT0 + Ms(1000));
  EXPECT_EQ(v->playing, (playback{Ms(1000), false, true}));

  f.frame(kT0 + Ms(2000), {input::right});
  v = f.frame(kT0 + Ms(2000));
  EXPECT_EQ(v->index, 1);
  EXPECT_EQ(v->slide, "selection-vocabulary");
  EXPECT_EQ(v->playing->loop, Ms(0));  // its scene starts from the beginning
  EXPECT_TRUE(v->last);
  EXPECT_FALSE(v->skip);
  EXPECT_TRUE(v->previous);
  EXPECT_EQ(v->next, "Done");
  EXPECT_EQ(f.frame(kT0 + Ms(2000 + 8400 + 250))->playing->loop, Ms(250));  // loops on its cycle

  f.frame(kT0 + Ms(3000), {input::right});  // nothing after the last
  EXPECT_EQ(f.dialog.index, 1);
  f.frame(kT0 + Ms(4000), {input::previous});
  EXPECT_EQ(f.dialog.index, 0);
  EXPECT_EQ(f.dialog.since, kT0 + Ms(4000));
  f.frame(kT0 + Ms(5000), {input::next});
  EXPECT_EQ(f.dialog.index, 1);
  f.frame(kT0 + Ms(6000), {input::left});
  EXPECT_EQ(f.dialog.index, 0);
  EXPECT_TRUE(f.actions.calls.empty());
}

TEST(WhatsNewDialog, EveryWayOutDismissesOnce) {
  for (input way : {input::skip, input::escape, input::backdrop}) {
    Fixture f({"selection-actions", "hidden-draft"});
    f.frame(kT0);
    f.frame(kT0 + Ms(16), {way});
    EXPECT_EQ(f.actions.calls, (std::vector<std::string>{"DismissWhatsNew"})) << static_cast<int>(way);
    EXPECT_FALSE(f.dialog.open);
    EXPECT_FALSE(f.frame(kT0 + Ms(32)));
  }
  Fixture f({"selection-actions"});
  f.frame(kT0, {input::escape, input::backdrop, input::next});
  EXPECT_EQ(f.actions.calls.size(), 1u);
}

TEST(WhatsNewDialog, NewSetRestartsAndShortListClamps) {
  Fixture f({"selection-actions", "selection-vocabulary", "hidden-draft"});
  f.frame(kT0);
  f.frame(kT0 + Ms(100), {input::next});
  f.frame(kT0 + Ms(200), {input::next});
  EXPECT_EQ(f.dialog.index, 2);

  f.state.WhatsNew.Slides.resize(2);  // same set, shortened
  auto v = f.frame(kT0 + Ms(300));
  EXPECT_EQ(v->index, 1);
  EXPECT_EQ(v->slide, "selection-vocabulary");

  f.publish({"hidden-draft", "selection-actions"}, 2);
  v = f.frame(kT0 + Ms(400));
  EXPECT_EQ(v->index, 0);
  EXPECT_EQ(v->slide, "hidden-draft");
  EXPECT_EQ(f.dialog.since, kT0 + Ms(400));

  f.frame(kT0 + Ms(500), {input::next});
  f.dialog.Reset();  // the settings window closed
  v = f.frame(kT0 + Ms(600));
  EXPECT_EQ(v->index, 0);
  EXPECT_EQ(f.dialog.since, kT0 + Ms(600));
  EXPECT_TRUE(f.actions.calls.empty());
}

TEST(WhatsNewDialog, StageHeightFollowsTheWindow) {
  struct Row {
    float window, height, scale;
  } rows[] = {{300, 160, 160.0f / 300}, {396, 160, 0.5333333f}, {436, 200, 0.6666667f},
              {500, 264, 0.88f},        {536, 300, 1},           {900, 300, 1}};
  for (const Row& r : rows) {
    Fixture f({"selection-actions"});
    const auto v = f.frame(kT0, {}, r.window);
    EXPECT_EQ(v->height, r.height) << r.window;
    EXPECT_FLOAT_EQ(v->scale, r.scale) << r.window;
    EXPECT_FLOAT_EQ(v->canvasLeft, (1 - r.scale) * 280) << r.window;
  }
}

TEST(WhatsNewDialog, ReducedMotionPlaysTheFinalFrame) {
  Fixture f({"selection-actions", "selection-vocabulary", "hidden-draft"});
  const Time finals[] = {Ms(7000), Ms(6400), Ms(5600)};
  for (int i = 0; i < 3; ++i) {
    const auto v = f.frame(kT0 + Ms(1000 * i), {input::next}, 600, true);
    EXPECT_EQ(v->playing, (playback{finals[i], true, false})) << i;
  }
}

TEST(WhatsNewDialog, DotsAndColours) {
  const screencast::Tokens t = tokens();
  const dotsView d = dots(copy::For("en"), 1, 3, t);
  EXPECT_EQ(d.label, "Step 2 of 3");
  ASSERT_EQ(d.dots.size(), 3u);
  EXPECT_EQ(d.dots[1].width, 16);
  EXPECT_EQ(d.dots[1].color, t.AccentInk);
  EXPECT_EQ(d.dots[0].width, 6);
  EXPECT_EQ(d.dots[0].color, (screencast::Color{20, 20, 20, 46}));  // 255 × 0.18 = 45.9
  EXPECT_EQ(d.dots[2].height, 6);

  Fixture f({"selection-actions"});
  const auto v = f.frame(kT0);
  EXPECT_EQ(v->backdrop, (screencast::Color{0, 0, 0, 90}));
  EXPECT_EQ(v->veilTop, (screencast::Color{0, 0, 0, 24}));
  EXPECT_EQ(v->veilBottom, (screencast::Color{0, 0, 0, 80}));
}

TEST(WhatsNewDialog, SlideWithoutSceneShowsOnlyItsStage) {
  Fixture f({"not-in-the-table"});
  const auto v = f.frame(kT0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->scene, nullptr);
  EXPECT_FALSE(v->playing);
  EXPECT_EQ(v->title, "");
  EXPECT_EQ(v->version, "New in 1.4.0");
}

}  // namespace
}  // namespace tovami::ui::whatsnew
