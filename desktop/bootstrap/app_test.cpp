/*
 * Drives an App through start-up, its ready steps, the log export, a capture reset and shutdown,
 * with a fake framework and fixed ports in place of the real platform. A test takes the Sources
 * from Fakes, may replace a part, and calls Make; a test that goes on to run the App moves it into
 * the fixture, so that End can finish the loop before destroying it. The fixture and the
 * frameworks it makes share one TestLoop, which the test's own thread pumps. Preferences, logs and
 * archives land in a temporary folder, where the tests write input before Make and read results
 * afterwards.
 */
#include "desktop/bootstrap/app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/application/testing/dictation_ports.h"
#include "desktop/bootstrap/fake_framework.h"
#include "desktop/infrastructure/windows/capture.h"
#include "desktop/ui/shared/assets/assets.h"
#include "desktop/ui/shared/icons/icons.h"
#include "platform/stored_files.h"
#include "platform/testing/file_run.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::bootstrap {
namespace {

using testing::FakeFramework;
using testing::TestLoop;

using tovami::testsupport::ReadFile;

// Every consent granted, no devices, real text targets that are never used here.
struct TestPlatform : FixedPlatform {
  std::shared_ptr<windows::Targets> NewTargets(DeliveryGetter, TargetGates) override {
    return std::make_shared<windows::Targets>(windows::Targets::Options{});
  }
};

// Members are initialised in this order and destroyed in reverse: data is computed from dir, and
// loop stands before app so that it outlives the App and the framework built on it.
struct StartUp : ::testing::Test {
  platform::testing::TempDir dir;
  std::string data = platform::JoinPath(dir.Path(), "data");
  TestLoop loop;
  // Borrowed pointer to the framework made last. Ownership goes to whoever called s.Framework, so
  // the pointer is valid only while that owner lives.
  FakeFramework* fake = nullptr;
  // Counts the calls of the framework factory; zero shows that start-up gave up before reaching
  // it.
  int frameworks = 0;
  std::unique_ptr<App> app;

  // These variables belong to the whole process. The last argument, 1, overwrites a value set by
  // an earlier test, so that each test uses its own folder.
  StartUp() {
    // The credential store and the default data folder stay inside the test's folder.
    setenv("XDG_DATA_HOME", platform::JoinPath(dir.Path(), "xdg").c_str(), 1);
    setenv("XDG_CONFIG_HOME", platform::JoinPath(dir.Path(), "config").c_str(), 1);
  }
  // Runs End before any member is destroyed, so a test that leaves early through a failed ASSERT
  // still shuts its App down in the right order.
  ~StartUp() override { End(); }

  // The framework factory captures this fixture, so the Sources must not outlive it. Each call
  // brings a new TestPlatform, while all the frameworks run on the fixture's one loop.
  Sources Fakes() {
    Sources s;
    // An empty Err means success, so start-up carries on without registering a font.
    s.Fonts = [] { return support::Err(); };
    s.Production = false;
    s.System = std::make_shared<TestPlatform>();
    s.Framework = [this](platform::app::AppOptions) -> support::Result<std::unique_ptr<platform::app::Application>> {
      ++frameworks;
      auto f = std::make_unique<FakeFramework>(loop);
      fake = f.get();
      return std::unique_ptr<platform::app::Application>(std::move(f));
    };
    return s;
  }
  support::Result<std::unique_ptr<App>> Make(Options o, Sources s) { return App::New(std::move(o), std::move(s)); }
  // Can run twice, once from a test and again from the destructor: resetting an empty app does
  // nothing, and loop.End has to bear a repeated call.
  void End() {
    loop.End();
    app.reset();
  }
};

TEST_F(StartUp, ThreadsNamesAndTheRepairCount) {
  // The pairs fit half the processors, rounded down and held between 2 and 4: 1 is raised to 2, 5
  // gives 2, 7 gives 3, and 16 would give 8 but is cut to 4.
  for (auto [processors, threads] : {std::pair{1u, 2}, std::pair{5u, 2}, std::pair{6u, 3}, std::pair{7u, 3},
                                     std::pair{8u, 4}, std::pair{16u, 4}}) {
    Options o;
    o.DataDir = data;
    Sources s = Fakes();
    s.Processors = processors;
    auto made = Make(o, s);
    ASSERT_TRUE(made) << support::MessageOf(made.error());
    EXPECT_EQ((*made)->Opts().Threads, threads) << processors;
  }
  Options given;
  given.DataDir = data;
  // A count given in the options is kept as it is, even above the 4 at which the table stops.
  given.Threads = 7;
  auto kept = Make(given, Fakes());
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->Opts().Threads, 7);

  // Without a data folder the run's name chooses it.
  for (bool production : {false, true}) {
    Sources s = Fakes();
    s.Production = production;
    auto made = Make(Options{}, s);
    ASSERT_TRUE(made) << support::MessageOf(made.error());
    const std::string name = production ? "Tovami" : "Tovami Dev";
    EXPECT_EQ((*made)->AppName(), name);
    EXPECT_EQ((*made)->DataDir(), platform::JoinPath(platform::JoinPath(dir.Path(), "xdg"), name));
    // Nothing was written.
    EXPECT_FALSE(std::filesystem::exists((*made)->DataDir()));
  }

  // Three repairs are counted.
  ASSERT_EQ(platform::EnsurePrivateDir(data), nullptr);
  // The strings in sounds, polish and clipboard.limits.count each count as one repair, whether the
  // field is nested or not. The file is otherwise valid JSON, so it is repaired field by field.
  std::ofstream(platform::JoinPath(data, "preferences.json"))
      << R"({"sounds": "yes", "polish": "no", "clipboard": {"limits": {"count": "x"}}})";
  auto repaired = Make(given, Fakes());
  ASSERT_TRUE(repaired);
  EXPECT_EQ((*repaired)->RepairedPreferences(), 3);
  EXPECT_EQ((*repaired)->State().Platform, "linux-amd64");
  EXPECT_EQ((*repaired)->State().Model.State, "unselected");
}

// A pin the program refuses reaches the window's state with why, not the terminal alone.
TEST_F(StartUp, ARefusedModelPinIsKeptForTheWindow) {
  const std::string pins = platform::JoinPath(dir.Path(), "model-pins.jsonl");
  std::ofstream(pins) << "# mine\n"
                      << R"({"id": "qwen3-asr-1.7b-gguf-q8/Qwen3-ASR-1.7B-Q8_0.gguf", "url": "http://127.0.0.1:9/x.gguf", )"
                      << R"("size": 5, "sha256": ")" << std::string(64, 'a') << "\"}\n";
  setenv("TOVAMI_MODEL_PINS", pins.c_str(), 1);
  Options o;
  o.DataDir = data;
  auto made = Make(o, Fakes());
  // App::New has read the variable by now. It is unset before the assertion, because a failure
  // there leaves the test and would keep the pins set for later tests in the process.
  unsetenv("TOVAMI_MODEL_PINS");
  ASSERT_TRUE(made) << support::MessageOf(made.error());
  EXPECT_EQ((*made)->State().Model.PinProblems,
            std::vector<std::string>{pins + ":2: its url \"http://127.0.0.1:9/x.gguf\" does not start with https:// or file://"});
}

// The windows draw the embedded icons and bitmaps: start-up loads them, not only the tests.
TEST_F(StartUp, TheIconsAndBitmapsAreLoadedForTheWindows) {
  // The icon is empty before Make, so what the loop below finds can only have come from start-up.
  ASSERT_TRUE(ui::icons::Get(ui::icons::Names().front()).empty());
  Options o;
  o.DataDir = data;
  auto made = Make(o, Fakes());
  ASSERT_TRUE(made) << support::MessageOf(made.error());
  for (const auto& name : ui::icons::Names()) EXPECT_FALSE(ui::icons::Get(name).empty()) << name;
  EXPECT_GT(ui::assets::Mark().Width(), 0);
  EXPECT_GT(ui::assets::Backdrop().Width(), 0);
}

TEST_F(StartUp, AnUnreadableProfileOrCatalogueEndsStartUpBeforeAnyService) {
  for (int which : {0, 1}) {
    Sources s = Fakes();
    // The profile is not even JSON, while the catalogue's "[]" is valid JSON and still refused, so
    // its shape is checked too.
    if (which == 0) s.Profile = "{not a profile";
    else s.Catalog = "[]";
    Options o;
    o.DataDir = data;
    auto made = Make(o, s);
    EXPECT_FALSE(made) << which;
    // No framework made and no data folder on disk show that both inputs are checked before
    // start-up creates anything.
    EXPECT_EQ(frameworks, 0);
    EXPECT_FALSE(std::filesystem::exists(data));
  }
  // A failing font registration is returned as it is.
  Sources s = Fakes();
  s.Fonts = [] { return support::NewError("fonts missing"); };
  auto made = Make(Options{}, s);
  ASSERT_FALSE(made);
  EXPECT_EQ(support::MessageOf(made.error()), "fonts missing");
  EXPECT_EQ(frameworks, 0);
}

TEST_F(StartUp, ReadyRunsItsStepsInOrderAndReportsTheRepairs) {
  ASSERT_EQ(platform::EnsurePrivateDir(data), nullptr);
  std::ofstream(platform::JoinPath(data, "preferences.json"))
      << R"({"sounds": "yes", "polish": "no", "clipboard": {"limits": {"count": "x"}}})";
  Options o;
  o.DataDir = data;
  o.SkipOnboarding = true;
  auto made = Make(o, Fakes());
  ASSERT_TRUE(made) << support::MessageOf(made.error());
  app = std::move(*made);
  app->Start();
  app->Ready();
  EXPECT_EQ(app->Steps(),
            (std::vector<std::string>{"preferences", "coordinator", "accounts", "version", "diagnostics", "export", "cues", "drain",
                                      "subscribers", "status", "quit_handlers", "permissions", "input_method",
                                      "vocabulary", "usage", "updates", "account", "hold_keys", "windows", "bundles",
                                      "activation", "poll", "power", "presentation"}));
  // The quit listeners: diagnostics first (Start), then polish and dictation stops, the update
  // machinery, hold keys, selection watch, clipboard, and the stops of the pollers last.
  int quits = 0;
  for (const auto& line : fake->log) quits += line == "listener quit";
  // A change that adds or drops a quit listener in Start or Ready has to change this count too.
  EXPECT_EQ(quits, 8);
  EXPECT_EQ(fake->log.front(), "policy accessory");
  // No ranker program among this test's resources: the ranker is unsupported, its size known.
  EXPECT_EQ(app->State().KeyboardModel.State, "unsupported");
  EXPECT_EQ(app->State().InputMethod, "unsupported");  // a development run has no input method

  // A host's change of the state runs on the UI thread.
  app->Update([](State& st) { st.Focus.Section = "update"; });
  // Read without pumping the loop: Update, called on the test's thread, has applied the change by
  // the time it returns.
  EXPECT_EQ(app->State().Focus.Section, "update");

  // A posted closure runs in a batch on the test's thread.
  bool ran = false;
  // The closure writes to a local by reference, so the test must not move on before it has run;
  // the loop below pumps until then.
  app->Post([&] { ran = true; });
  while (!ran) loop.Pump(std::chrono::milliseconds(10));

  // The quit listeners close the recorder; its file shows the start, then the repairs.
  for (auto& fn : fake->quit_listeners) fn();
  // Calling the listeners by hand plays a quit while the App stays alive, so its state can still
  // be read. They must also have cancelled the stop context.
  EXPECT_TRUE(app->StopContext().Done());
  const std::string log = ReadFile(platform::JoinPath(platform::JoinPath(data, "logs"), "events.0.jsonl"));
  const auto started = log.find("\"app_started\"");
  const auto repaired = log.find("\"preferences_repaired\"");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(repaired, std::string::npos) << log;
  EXPECT_LT(started, repaired);
  EXPECT_NE(log.find("\"count\":3"), std::string::npos) << log;
  EXPECT_NE(log.find("\"app_stopped\""), std::string::npos) << log;
  // The first permission refresh records the four consents.
  std::size_t changes = 0;
  // Counts every occurrence; searching on from at + 1 steps past the one just found.
  for (auto at = log.find("permissions_changed"); at != std::string::npos; at = log.find("permissions_changed", at + 1))
    ++changes;
  EXPECT_EQ(changes, 4u) << log;
  EXPECT_EQ(app->State().Permissions.Microphone, "granted");

  // After the loop ends, a waiting post returns.
  loop.End();
  // Called from a second thread, since the test's own thread plays the UI thread. The closure can
  // no longer run, so the answer is false; if PostWait kept waiting, the join would hang.
  std::thread waiter([&] { EXPECT_FALSE(app->PostWait([] {})); });
  waiter.join();
}

TEST_F(StartUp, TheExportAsksTheSaveDialogAndRevealsTheArchive) {
  Options o;
  o.DataDir = data;
  o.SkipOnboarding = true;
  auto made = Make(o, Fakes());
  ASSERT_TRUE(made);
  app = std::move(*made);
  app->Ready();
  const std::string archive = platform::JoinPath(dir.Path(), "logs.zip");
  // Set before the export starts, because the fake's save dialog answers with this path.
  fake->save_answer = archive;
  app->ExportDiagnostics();
  app->ExportDiagnostics();  // one dialog while exporting
  // The phase has already changed before the loop is pumped, which is what a second call can go
  // by.
  EXPECT_EQ(app->State().Diagnostics.Phase, "exporting");
  // At most 3000 pumps of 10 ms, about 30 s, so an export that gets stuck fails the assertion
  // below instead of hanging.
  for (int i = 0; i < 3000 && app->State().Diagnostics.Phase != "saved"; ++i) loop.Pump(std::chrono::milliseconds(10));
  ASSERT_EQ(app->State().Diagnostics.Phase, "saved");
  int dialogs = 0;
  for (const auto& line : fake->log) {
    // rfind from position 0 can match only at the start of the line, so this is a prefix test.
    if (line.rfind("save_dialog ", 0) == 0) {
      ++dialogs;
      EXPECT_NE(line.find("Export logs"), std::string::npos) << line;
      EXPECT_NE(line.find(" Tovami-logs-"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(dialogs, 1);
  EXPECT_NE(std::find(fake->log.begin(), fake->log.end(), "show_in_folder " + archive), fake->log.end());

  // Python's testzip returns None when every member's checksum holds. Otherwise the assert makes
  // Python exit with a non-zero code, and its error output is printed with the failed expectation.
  platform::testing::FileRun run;
  run.program = TOVAMI_PYTHON;
  run.args = {"-c", "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; print(len(z.namelist()))",
              archive};
  run.input = "/dev/null";
  run.output = platform::JoinPath(dir.Path(), "out");
  run.error = platform::JoinPath(dir.Path(), "err");
  EXPECT_EQ(platform::testing::RunWithFiles(run), 0) << ReadFile(run.error);
}

TEST_F(StartUp, ResettingTheCaptureCancelsARunningDictation) {
  auto audio = std::make_shared<application::testing::PlayingAudio>();
  application::testing::RecognizerScript script;
  script.partials = {application::testing::TextDraft("hello")};
  Options o;
  o.DataDir = data;
  o.SkipOnboarding = true;
  o.Audio = audio;
  Sources s = Fakes();
  s.Recognizers = std::make_shared<application::testing::ScriptedRecognizers>(script);
  auto target = std::make_shared<application::testing::RecordingTarget>();
  s.Targets = target;
  s.Input = target;
  auto made = Make(o, s);
  ASSERT_TRUE(made) << support::MessageOf(made.error());
  app = std::move(*made);
  app->Coordinator()->Start();
  // Each try pushes another 160 samples, so audio keeps arriving until the session has reached
  // capturing.
  ASSERT_TRUE(application::testing::Eventually([&] {
    audio->Push(std::vector<float>(160, 0.1f));
    return app->Coordinator()->Snapshot().State == domain::SessionState::kCapturing;
  })) << app->Coordinator()->Snapshot().State.Text();
  app->ResetCapture();
  // The cancellation may finish after ResetCapture has returned, so the test waits for the session
  // and the audio to stop, and reads the final state only then.
  EXPECT_TRUE(application::testing::Eventually([&] { return !app->Coordinator()->Snapshot().Active; }));
  EXPECT_TRUE(application::testing::Eventually([&] { return !audio->Running(); }));
  EXPECT_EQ(app->Coordinator()->Snapshot().State, domain::SessionState::kCancelled);
}

TEST_F(StartUp, ResourceWorkEndsWithTheProgram) {
  Options o;
  o.DataDir = data;
  auto made = Make(o, Fakes());
  ASSERT_TRUE(made);
  app = std::move(*made);
  // Atomic because the job can run on another thread while this one polls. The job refers to these
  // locals, so it has to be over before the test returns.
  std::atomic<bool> started{false}, ended{false};
  // A download that would take hours waits on the App's stop, so quitting does not wait for it.
  app->RunResource([&, ctx = app->StopContext()] {
    started = true;
    ctx.Wait();
    ended = true;
  });
  EXPECT_TRUE(application::testing::Eventually([&] { return started.load(); }));
  EXPECT_EQ(app->ResourceJobs(), 1);
  EXPECT_TRUE(app->UpdateBusy());  // an update waits for it
  // Destroying the App must cancel the stop context and then wait for the job; without that wait,
  // ended could still be false below.
  End();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tovami::bootstrap
