/*
 * Checks the bundle list, model activation, the status-to-state functions, the dictation toggle
 * and the chain of polish start-ups against small hand-built inputs. The fixtures supply hooks
 * that write their calls as strings into a log, and comparing that log with an expected list
 * catches extra, lost and reordered calls. The model and status tests run on the test's thread
 * with a plain runtime::State, so results can be read as soon as a call returns. The polish tests
 * start real tasks, so they wait for the job counter to fall to zero and let the starter be
 * destroyed before they read the final log.
 */
#include "desktop/bootstrap/dictation/model_activation.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/application/testing/dictation_ports.h"

namespace tovami::bootstrap {
namespace {

using application::testing::Eventually;
using application::testing::Gate;

// Files stays empty here, so a test about digests has to add the file entries itself.
models::Artifact Art(const std::string& id, std::vector<std::string> platforms, std::int64_t size) {
  models::Artifact a;
  a.ID = id;
  a.Platforms = std::move(platforms);
  a.Source.SizeBytes = size;
  return a;
}

// All three figures follow from the one rate, so they show which evaluation was picked: a rate of
// 0.2 gives 200 ms and a real-time factor of 0.02.
models::Evaluation Eval(const std::string& hardware, double rate) {
  models::Evaluation e;
  e.Hardware = hardware;
  e.ErrorRates = {{"en", rate}};
  e.StopToReviewP95Ms = rate * 1000;
  e.RealTimeFactor = rate / 10;
  return e;
}

// With the default empty finalizer the bundle's size is that of its streaming artifact alone, as
// with "plain" and its 7 bytes.
models::Bundle B(const std::string& id, const std::string& streaming, const std::string& finalizer = "") {
  models::Bundle b;
  b.ID = id;
  b.Streaming = streaming;
  b.Finalizer = finalizer;
  return b;
}

// The bundle is fixed to "b", the model name the expected log entries carry. The failure text is
// wrapped unchecked, so a code outside the shared vocabulary such as "WEIRD" can be passed in.
ModelStatus MS(const std::string& state, const std::string& phase = "", std::int64_t done = 0, std::int64_t total = 0,
               const std::string& failure = "") {
  ModelStatus m;
  m.State = state;
  m.Bundle = "b";
  m.Phase = phase;
  m.Done = done;
  m.Total = total;
  m.Failure = domain::ErrorCode(failure);
  return m;
}

// The name "n" does not reach the log: the expected rewrite_status entries carry the rewrite
// model's own identifier instead.
ServiceStatus SS(const std::string& state, const std::string& phase = "", bool installed = false,
                 std::int64_t size = 0, std::int64_t done = 0) {
  ServiceStatus s;
  s.State = state;
  s.Phase = phase;
  s.Installed = installed;
  s.SizeBytes = size;
  s.Done = done;
  s.Name = "n";
  return s;
}

// On linux-amd64 only "both", "plain" and "first" remain: "mac" needs a darwin artifact and
// "missing" names one that is not in the list. Tests pick Artifacts[1], Artifacts[2] and
// Bundles[2] by position, so new entries belong at the end.
models::Catalog Catalog() {
  models::Catalog c;
  c.Artifacts = {Art("mac-only", {"darwin-arm64"}, 5), Art("stream", {"windows-amd64", "linux-amd64"}, 100),
                 Art("final", {"linux-amd64"}, 40), Art("stream2", {"linux-amd64"}, 7)};
  auto other = B("mac", "mac-only");
  auto both = B("both", "stream", "final");
  both.Evaluations = {Eval("darwin-arm64", 0.5), Eval("linux-amd64", 0.1), Eval("linux-amd64", 0.2),
                      Eval("windows-amd64", 0.3)};
  auto plain = B("plain", "stream2");
  auto first = B("first", "stream2");
  first.Evaluations = {Eval("darwin-arm64", 0.4), Eval("windows-amd64", 0.6)};
  auto missing = B("missing", "nowhere");
  c.Bundles = {other, both, plain, first, missing};
  return c;
}

TEST(ShellBundles, PlatformFilterSizesEvaluationsAndTheRecommendedOne) {
  const auto catalog = Catalog();
  // Both fields start out different from what the choice brings, so the checks below prove that
  // the call overwrote them.
  DefaultChoice current{"old", false};
  domain::Selection selection;
  selection.LatencyMeasured = true;
  auto list = Bundles(catalog, std::make_pair(catalog.Bundles[2], selection), current, "linux-amd64");
  EXPECT_EQ(current.Recommended, "plain");
  EXPECT_TRUE(current.LatencyMeasured);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "both");
  // The streaming artifact's 100 plus the finalizer's 40.
  EXPECT_EQ(list[0].SizeBytes, 140);
  EXPECT_TRUE(list[0].Evaluated);
  EXPECT_EQ(list[0].ErrorRates.at("en"), 0.2);  // the last one of this platform
  EXPECT_EQ(list[0].ReviewP95Ms, 200);
  EXPECT_DOUBLE_EQ(list[0].RTF, 0.02);
  EXPECT_FALSE(list[0].Recommended);
  EXPECT_EQ(list[1].ID, "plain");
  EXPECT_EQ(list[1].SizeBytes, 7);
  // "plain" has no evaluations at all, which leaves the error rates empty rather than borrowed
  // from another bundle.
  EXPECT_FALSE(list[1].Evaluated);
  EXPECT_TRUE(list[1].ErrorRates.empty());
  EXPECT_TRUE(list[1].Recommended);
  EXPECT_EQ(list[2].ID, "first");
  EXPECT_EQ(list[2].ErrorRates.at("en"), 0.4);  // none of this platform: the first

  // A failed choice keeps what was known.
  auto again = Bundles(catalog, support::Fail(domain::Fail(domain::ErrorCode::kEvaluationUnavailable)), current,
                       "linux-amd64");
  // `current` still holds the result of the first call, and the failed choice must not reset it.
  // The list does not depend on the choice, so it again has three bundles.
  EXPECT_EQ(current.Recommended, "plain");
  EXPECT_EQ(again.size(), 3u);
}

// A bundle is unpinned when a file of its streaming or finalizer artifact has no digest to
// check against; the card then tells the user so instead of calling the file corrupted.
TEST(ShellBundles, ABundleWithAFileOfNoDigestIsUnpinned) {
  auto catalog = Catalog();
  // Positions 1 and 2 are "stream" and "final", the two artifacts of "both". The streaming file
  // gets a digest and the finalizer file the unknown marker, so one unpinned file out of two has
  // to be enough.
  catalog.Artifacts[1].Files["m"] = {"https://h/m", "m.gguf", std::string(64, 'a'), 100};
  catalog.Artifacts[2].Files["m"] = {"https://h/f", "f.gguf", std::string(models::kUnknownDigest), 40};
  DefaultChoice current{"", false};
  auto list = Bundles(catalog, support::Fail(domain::Fail(domain::ErrorCode::kEvaluationUnavailable)), current,
                      "linux-amd64");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "both");
  EXPECT_TRUE(list[0].Unpinned);  // by its finalizer
  // The artifact of "plain" lists no files, and an empty list does not count as unpinned.
  EXPECT_FALSE(list[1].Unpinned);
  // Only this digest changes between the two calls, so the flag must have come from the
  // finalizer's file.
  catalog.Artifacts[2].Files["m"].SHA256 = std::string(64, 'b');
  EXPECT_FALSE(Bundles(catalog, support::Fail(domain::Fail(domain::ErrorCode::kEvaluationUnavailable)), current,
                       "linux-amd64")[0]
                   .Unpinned);
}

TEST(ShellModel, FailureCodesAreFilteredToTheSharedVocabulary) {
  EXPECT_EQ(FilterCode(domain::ErrorCode()), domain::ErrorCode());
  EXPECT_EQ(FilterCode(domain::ErrorCode::kArtifactUnverified), domain::ErrorCode::kArtifactUnverified);
  EXPECT_EQ(FilterCode(domain::ErrorCode("DISK_ON_FIRE")), domain::ErrorCode::kContractUnsupported);
}

// Runs ActivateModel without a UI thread or a model runtime. The hooks capture `this`, so the
// fixture must stay in place while they are in use. Room is left unset, which also covers
// activation without that hook.
struct Activation {
  runtime::State state;
  std::vector<std::string> calls;
  bool installed = false;
  support::Err failure;
  ActivationHooks Hooks() {
    ActivationHooks h;
    // The step runs inside the call instead of being queued, so the state is complete when
    // ActivateModel returns.
    h.Post = [this](std::function<void(runtime::State&)> step) { step(state); };
    h.Installed = [this](const models::Bundle&) { return installed; };
    h.Activate = [this](const support::Context& ctx, const models::Bundle& b, bool download) {
      // The suffixes make the arguments visible in the log: "Activate:first:download" means a
      // permitted download and a context that was not cancelled.
      calls.push_back("Activate:" + b.ID + (download ? ":download" : "") + (ctx.Done() ? ":cancelled" : ""));
      return failure;
    };
    h.Record = [this](const std::string& event, const support::Err&) { calls.push_back("Record:" + event); };
    return h;
  }
};

TEST(ShellModel, ActivateModelOutcomes) {
  const auto catalog = Catalog();
  {
    Activation a;
    // With neither a choice nor a recommendation there is no bundle to look up, so the call ends
    // before Activate even though a download is allowed.
    ActivateModel(catalog, "", "", true, a.Hooks());
    EXPECT_EQ(a.state.Model.State, "unselected");
    EXPECT_EQ(a.state.Model.Failure, domain::ErrorCode::kEvaluationUnavailable);
    EXPECT_TRUE(a.calls.empty());
  }
  {
    Activation a;
    runtime::Bundle shown;
    shown.ID = "both";
    shown.SizeBytes = 140;
    // Active is filled from the list already in the state, not from the catalogue, so the 140
    // checked below must be the size of this entry.
    a.state.Model.Bundles = {shown};
    ActivateModel(catalog, "both", "", false, a.Hooks());
    // The empty id made the recommended bundle the active one, and that is what marks the choice
    // as automatic.
    EXPECT_TRUE(a.state.Model.Automatic);
    EXPECT_EQ(a.state.Model.Active.SizeBytes, 140);
    EXPECT_EQ(a.state.Model.State, "awaiting_download");
    EXPECT_TRUE(a.calls.empty());
  }
  {
    Activation a;
    a.installed = true;
    a.failure = support::NewError("no room");
    // Set beforehand so that the false below has to be written by the call, as the user named
    // "plain" explicitly.
    a.state.Model.Automatic = true;
    ActivateModel(catalog, "both", "plain", false, a.Hooks());
    EXPECT_FALSE(a.state.Model.Automatic);
    EXPECT_EQ(a.state.Model.Active.ID, "");  // not in the shown list
    // An installed copy is activated without a download, and the error that Activate returns is
    // then passed to Record.
    EXPECT_EQ(a.calls, (std::vector<std::string>{"Activate:plain", "Record:model_activate"}));
  }
  {
    Activation a;
    // Nothing is installed here, but the allowed download is enough to reach Activate. Its success
    // leaves no Record entry.
    ActivateModel(catalog, "", "first", true, a.Hooks());
    EXPECT_EQ(a.calls, (std::vector<std::string>{"Activate:first:download"}));
  }
}

TEST(ShellModel, StatusesIntoTheState) {
  runtime::State s;
  std::vector<std::string> records;
  StatusRecord record = [&](const std::string& event, const std::string& model, const std::string& outcome,
                            const std::string& phase, const domain::ErrorCode& code, const std::string&,
                            const std::string&) {
    records.push_back(event + "|" + model + "|" + outcome + "|" + phase + "|" + code.Text());
  };
  int trays = 0;
  auto tray = [&] { ++trays; };
  // The first status must leave this value alone while its phase and progress still come through.
  s.Model.State = "awaiting_download";
  ApplyModel(s, MS("downloaded", "verifying", 3, 9), record, {}, tray);
  EXPECT_EQ(s.Model.State, "awaiting_download");  // not one of the five shown states
  EXPECT_EQ(s.Model.Phase, "verifying");
  EXPECT_EQ(s.Model.Done, 3);
  ApplyModel(s, MS("failed", "", 0, 0, "WEIRD"), record, {}, tray);
  EXPECT_EQ(s.Model.State, "failed");
  EXPECT_EQ(s.Model.Failure.Text(), "WEIRD");  // shown as it came
  // An unchanged status is not logged a second time, and the call after it has no recorder at all.
  // Both still update the tray, hence two log entries but four tray updates.
  ApplyModel(s, MS("failed", "", 0, 0, "WEIRD"), record, {}, tray);
  ApplyModel(s, MS("failed", "", 0, 0, "WEIRD"), nullptr, {}, tray);
  // The log takes the filtered code while the state keeps the raw one: "WEIRD" is shown as it came
  // but recorded as CONTRACT_UNSUPPORTED.
  EXPECT_EQ(records, (std::vector<std::string>{"model_status|b|downloaded|verifying|",
                                               "model_status|b|failed||CONTRACT_UNSUPPORTED"}));
  EXPECT_EQ(trays, 4);

  // "ready" clears a stale no-model failure.
  s.Dictation.SessionID = "s1";
  s.Dictation.State = domain::SessionState::kFailed;
  s.Dictation.Failure = domain::ErrorCode::kModelMissing;
  s.Dictation.FailureDetail = "no verified model loaded";
  // The seeded failure is about the missing model, so a ready model settles it and the dictation
  // goes from failed back to idle.
  ApplyModel(s, MS("ready"), record, {}, tray);
  EXPECT_EQ(s.Dictation.State, domain::SessionState::kIdle);

  records.clear();
  ApplyPolish(s, SS("downloading", "downloading", true, 5), record);
  // "downloading" is not taken over as the polish state, yet the installed flag and the size from
  // the same status are.
  EXPECT_EQ(s.Polish.State, "");
  EXPECT_TRUE(s.Polish.Installed);
  EXPECT_EQ(s.Polish.SizeBytes, 5);
  // The phase is the same as before, so the second log entry comes from the change of state alone.
  ApplyPolish(s, SS("ready", "downloading", true, 5), record);
  EXPECT_EQ(s.Polish.State, "ready");
  EXPECT_EQ(records, (std::vector<std::string>{"rewrite_status|qwen3.5-2b-q4-k-m-metal|downloading|downloading|",
                                               "rewrite_status|qwen3.5-2b-q4-k-m-metal|ready|downloading|"}));
  // An unknown state leaves the old one in place while the progress is copied. "off" is a known
  // state and is taken over.
  ApplyKeyboardModel(s, SS("sleeping", "", false, 0, 2));
  EXPECT_EQ(s.KeyboardModel.State, "");
  EXPECT_EQ(s.KeyboardModel.Done, 2);
  ApplyKeyboardModel(s, SS("off"));
  EXPECT_EQ(s.KeyboardModel.State, "off");
}

// Before any click the card has the room the download needs; a failure brings its figures; a
// cancelled download waits for the next click, which resumes it.
TEST(ShellModel, TheRoomTheTroubleAndACancel) {
  const auto catalog = Catalog();
  Activation a;
  ActivationHooks hooks = a.Hooks();
  hooks.Room = [](const models::Bundle& b, runtime::Model& m) {
    // The figure depends on the bundle, so 7000 in the state proves that the hook was given the
    // recommended one.
    m.NeedBytes = b.ID == "both" ? 7000 : 0;
    m.FreeBytes = 2000;
    m.Folder = "/data/models";
  };
  // The download is not allowed, so activation stops at "awaiting_download", but the room must be
  // filled in by then.
  ActivateModel(catalog, "both", "", false, hooks);
  EXPECT_EQ(a.state.Model.State, "awaiting_download");
  EXPECT_EQ(a.state.Model.NeedBytes, 7000);
  EXPECT_EQ(a.state.Model.FreeBytes, 2000);
  EXPECT_EQ(a.state.Model.Folder, "/data/models");

  runtime::State s;
  ModelStatus failed = MS("failed", "", 0, 0, "PROVISIONING_FAILED");
  // The values are assigned by position: needed bytes, free bytes and folder come first. A field
  // inserted before them in the struct would shift them all.
  failed.Trouble = {7000, 2000, "/data/models", "", 0, "", 0, "", "", "", 0};
  ApplyModel(s, failed, nullptr, {}, nullptr);
  EXPECT_EQ(s.Model.State, "failed");
  EXPECT_EQ(s.Model.Trouble.NeedBytes, 7000);
  EXPECT_EQ(s.Model.Trouble.Folder, "/data/models");

  ApplyModel(s, MS("provisioning", "preparing", 5, 10), nullptr, {}, nullptr);
  EXPECT_EQ(s.Model.Phase, "preparing");
  // A cancelled download arrives as "failed" with the code CANCELLED. It is shown as
  // "awaiting_download" with no failure, so the card does not report an error.
  ApplyModel(s, MS("failed", "preparing", 5, 10, "CANCELLED"), nullptr, {}, nullptr);
  EXPECT_EQ(s.Model.State, "awaiting_download");
  EXPECT_TRUE(s.Model.Failure.empty());
}

// A failed download's log entry names its cause and the file it stopped at; other states none.
TEST(ShellModel, AFailedDownloadIsLoggedWithItsCauseAndFile) {
  std::vector<std::string> records;
  StatusRecord record = [&](const std::string& event, const std::string&, const std::string& outcome, const std::string&,
                            const domain::ErrorCode& code, const std::string& reason, const std::string& file) {
    records.push_back(event + "|" + outcome + "|" + code.Text() + "|" + reason + "|" + file);
  };
  runtime::State s;
  ModelStatus failed = MS("failed", "", 0, 0, "ARTIFACT_UNVERIFIED");
  failed.Trouble.File = "config.json";
  failed.Trouble.Cause = "download_digest";
  failed.Trouble.KeptBytes = 4096;
  ApplyModel(s, failed, record, {}, nullptr);
  ModelStatus again = MS("provisioning", "downloading", 1, 2);
  // The same trouble now comes with a state other than "failed": the log entry must leave the
  // cause and file empty, while the state still holds the 4096 kept bytes.
  again.Trouble = failed.Trouble;
  ApplyModel(s, again, record, {}, nullptr);
  EXPECT_EQ(records, (std::vector<std::string>{"model_status|failed|ARTIFACT_UNVERIFIED|download_digest|config.json",
                                               "model_status|provisioning|||"}));
  EXPECT_EQ(s.Model.Trouble.KeptBytes, 4096);
}

TEST(ShellModel, ToggleStartsOnlyWithAReadyModelButAlwaysStops) {
  struct Case {
    const char* model;
    bool active;
    std::vector<std::string> want;
  };
  // A start first switches translating off and then toggles. A running dictation is only toggled,
  // whatever the model's state, so it can be stopped while a model loads and its translating
  // setting is left alone.
  const std::vector<Case> cases = {
      {"ready", false, {"SetTranslating:0", "Toggle"}},
      {"loading", false, {}},
      {"loading", true, {"Toggle"}},
      {"ready", true, {"Toggle"}},
  };
  for (const auto& k : cases) {
    runtime::State s;
    s.Model.State = k.model;
    std::vector<std::string> calls;
    ToggleHooks h;
    // Whether a dictation runs comes from this snapshot, while the model's readiness comes from
    // the runtime state, so the two vary independently.
    h.Snapshot = [&] {
      application::Snapshot snap;
      snap.Active = k.active;
      return snap;
    };
    h.SetTranslating = [&](bool on) { calls.push_back(std::string("SetTranslating:") + (on ? "1" : "0")); };
    h.Toggle = [&] { calls.push_back("Toggle"); };
    ToggleDictation(s, h);
    EXPECT_EQ(calls, k.want) << k.model << k.active;
  }
}

// The services as the start-ups see them.
struct Services {
  // Guards `calls` and `prefs`, which the hooks use on the starter's tasks while the test's thread
  // reads the log.
  std::mutex mu;
  std::vector<std::string> calls;
  application::Preferences prefs;
  // When set, it holds DisableRewriter until the test opens it. The wait uses the background
  // context, so cancelling the start-up does not release it.
  Gate* disable_gate = nullptr;
  std::atomic<int> disabling{0};
  void Note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  PolishHooks Hooks() {
    PolishHooks h;
    h.Blocked = [] { return false; };
    h.DisableRewriter = [this] {
      // Counted before the wait and logged after it, so a test can tell that a task has arrived at
      // the gate although the log is still empty.
      ++disabling;
      if (disable_gate) disable_gate->Wait(support::Context::Background());
      Note("DisableRewriter");
    };
    h.DisableRanker = [this] { Note("DisableRanker"); };
    h.RefreshRewriter = [this] { Note("RefreshRewriter"); };
    // The ":done" suffix would expose a service being enabled with a context that is already
    // cancelled.
    h.EnableRanker = [this](const support::Context& ctx) { Note(std::string("EnableRanker") + (ctx.Done() ? ":done" : "")); };
    h.EnableRewriter = [this](const support::Context& ctx, bool download) {
      Note(std::string("EnableRewriter") + (download ? ":download" : "") + (ctx.Done() ? ":done" : ""));
    };
    h.Preferences = [this] {
      std::lock_guard lock(mu);
      return prefs;
    };
    return h;
  }
};

TEST(ShellPolish, TwoStartsInARowConfigureTheServicesOnceAfterTheFirstEnded) {
  Services services;
  services.prefs.Polish = true;
  services.prefs.PolishEngine = "local";
  Gate gate;
  services.disable_gate = &gate;
  std::atomic<std::int64_t> jobs{0};
  {
    // The starter is declared after the services, the gate and the counter that its tasks use, so
    // its destructor waits for those tasks while all three still exist.
    PolishStarter starter(services.Hooks(), jobs);
    starter.Start(false);
    EXPECT_EQ(jobs.load(), 1);
    // Without this wait the second start could cancel the first before it reached its disabling
    // step, and the expected log would lose its first three entries.
    ASSERT_TRUE(Eventually([&] { return services.disabling.load() == 1; }));
    // The first task is stuck disabling; the second cancels it and waits for it.
    starter.Start(true);
    // The second start-up counts as a job already while it waits for the first one.
    EXPECT_EQ(jobs.load(), 2);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return jobs.load() == 0; }));
  }
  // The first, already past its check, finishes without enabling (cancelled); the second
  // disables and enables once.
  EXPECT_EQ(services.Calls(), (std::vector<std::string>{"DisableRewriter", "DisableRanker", "RefreshRewriter",
                                                         "DisableRewriter", "DisableRanker", "RefreshRewriter",
                                                         "EnableRewriter:download"}));
}

TEST(ShellPolish, WhichServicesAreEnabled) {
  struct Case {
    bool polish;
    const char* engine;
    bool neural;
    std::vector<std::string> enabled;
  };
  // The ranker is enabled only for neural ranking. The rewriter is enabled for neural ranking too,
  // or when polish is on with the local engine; a cloud engine alone enables neither.
  const std::vector<Case> cases = {
      {false, "local", false, {}},
      {true, "cloud", false, {}},
      {true, "local", false, {"EnableRewriter"}},
      {false, "local", true, {"EnableRanker", "EnableRewriter"}},
      {true, "cloud", true, {"EnableRanker", "EnableRewriter"}},
  };
  for (const auto& k : cases) {
    Services services;
    services.prefs.Polish = k.polish;
    services.prefs.PolishEngine = k.engine;
    services.prefs.Keyboard.NeuralRanking = k.neural;
    std::atomic<std::int64_t> jobs{0};
    {
      PolishStarter starter(services.Hooks(), jobs);
      starter.Start(false);
      ASSERT_TRUE(Eventually([&] { return jobs.load() == 0; }));
    }
    // Also keeps the index 2 used below within the list.
    ASSERT_GE(services.Calls().size(), 3u);
    std::vector<std::string> enabled;
    for (const auto& c : services.Calls()) {
      if (c.starts_with("Enable")) enabled.push_back(c);
    }
    EXPECT_EQ(enabled, k.enabled) << k.polish << k.engine << k.neural;
    // Two disabling calls come first, so the third shows the branch taken: the ranker is enabled
    // at that point, or the rewriter is refreshed when there is no neural ranking.
    EXPECT_EQ(services.Calls()[2], k.neural ? "EnableRanker" : "RefreshRewriter");
  }
  // Blocked by an update: nothing starts and no job is counted.
  Services services;
  std::atomic<std::int64_t> jobs{0};
  auto hooks = services.Hooks();
  hooks.Blocked = [] { return true; };
  {
    PolishStarter starter(std::move(hooks), jobs);
    starter.Start(true);
    // Read without waiting, because a blocked start must return without having counted a job.
    EXPECT_EQ(jobs.load(), 0);
  }
  EXPECT_TRUE(services.Calls().empty());
}

}  // namespace
}  // namespace tovami::bootstrap
