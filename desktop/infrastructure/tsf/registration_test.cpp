/*
 * Exercises the registration logic against a fake registration program that keeps its state and a
 * log of its calls in a JSON file. A test writes the state it wants, calls the IME and compares
 * the logged verbs, so the order of the steps is checked along with the result. The expectations
 * count the log afresh after each SetState. The fixture needs root, because RunElevated refuses a
 * payload that is not protected.
 */
#include "desktop/infrastructure/tsf/registration.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/infrastructure/tsf/manifest.h"
#include "desktop/infrastructure/tsf/testing/payload.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace tovami::tsf {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

using tovami::testsupport::ReadFile;

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before anything is created, so TearDown must cope with an empty ime_ and
    // temp_.
    if (geteuid() != 0) GTEST_SKIP() << "elevated runs need a root-owned payload";
    temp_.emplace("tsf-reg");
    base_ = fs::path(temp_->Path()) / "base";
    const testing::FakePayload payload = testing::MakeFakePayload(base_, TOVAMI_IME_FAKE);
    state_file_ = payload.state_file;
    build_ = payload.build;
  }
  void TearDown() override {
    // The IME goes first: its polling task may still be running the program inside the temporary
    // folder.
    ime_.reset();
    temp_.reset();
  }
  void SetState(json s) { testing::SetFakeState(state_file_, std::move(s)); }
  json Log() { return json::parse(ReadFile(state_file_))["log"]; }
  // The first element of a log entry is the verb and the rest are its arguments.
  std::vector<std::string> Verbs() {
    std::vector<std::string> out;
    for (const auto& entry : Log()) out.push_back(entry[0]);
    return out;
  }
  IME& Make() {
    IMEOptions o;
    o.Resources = [this] { return Result<std::string>((base_ / "res").string()); };
    ime_ = std::make_unique<IME>(std::move(o));
    return *ime_;
  }
  static std::string Text(const Err& err) { return support::MessageOf(err); }

  std::optional<testsupport::TempDir> temp_;
  fs::path base_, state_file_;
  std::string build_;
  std::unique_ptr<IME> ime_;
};

TEST_F(RegistrationTest, InstallsAfreshAndUpdatesAnEnabledRegistration) {
  SetState({{"registered", false}});
  IME& ime = Make();
  // Listen has not been called, so no validation has run and the capture is refused before it
  // reaches the server.
  EXPECT_EQ(Text(ime.Capture(Context::Background(), {"s", 1}).error()),
            "TARGET_UNSUPPORTED: Windows TSF payload validation is pending");
  ASSERT_EQ(ime.Install(), nullptr);
  auto log = Log();
  // Entry 0 is the query that InstallRun starts with, so the elevated call is entry 1.
  EXPECT_EQ(log[1], json({"install", (base_ / "res" / "ime" / kServiceLibrary).string(), build_}));
  EXPECT_TRUE(ime.Observed().Registered);

  const std::string old(64, 'a');
  SetState({{"registered", true}, {"enabled", true}, {"build", old}});
  ASSERT_EQ(ime.Install(), nullptr);
  EXPECT_EQ(Log()[1], json({"update", (base_ / "res" / "ime" / kServiceLibrary).string(), build_, old}));
  // The second query is WaitRegistered seeing the new build. The registration was enabled before,
  // so enable follows, and the last query is WaitEnabled.
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"query", "update", "query", "enable", "query"}));
  // Current and enabled: nothing to do.
  SetState({{"registered", true}, {"enabled", true}, {"build", build_}});
  ASSERT_EQ(ime.Install(), nullptr);
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"query"}));
  // The right build but in need of an upgrade is not current.
  SetState({{"registered", true}, {"enabled", true}, {"build", build_}, {"upgradeRequired", true}});
  ASSERT_EQ(ime.Install(), nullptr);
  EXPECT_EQ(Verbs()[1], "update");
}

TEST_F(RegistrationTest, DeferralsAndRefusals) {
  IME& ime = Make();
  SetState({{"registered", false}});
  // An unattended run must not install from nothing; the single query shows that no helper was
  // started.
  EXPECT_TRUE(InputMethodUpdateDeferred(ime.UpdateAutomatically()));
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"query"}));
  SetState({{"registered", true}, {"enabled", true}, {"selected", true}, {"build", std::string(64, 'a')}});
  // Selected without a loader defers. The next state differs just in having a loader, and there
  // the update runs.
  EXPECT_TRUE(InputMethodUpdateDeferred(ime.UpdateAutomatically()));
  SetState({{"registered", true}, {"enabled", true}, {"selected", true}, {"loader", true}, {"build", std::string(64, 'a')}});
  EXPECT_EQ(ime.UpdateAutomatically(), nullptr);
  EXPECT_EQ(Verbs()[1], "update");
  // Uppercase digits make the reported build invalid, so it must not reach the elevated command
  // line; the log stops at the query.
  SetState({{"registered", true}, {"enabled", true}, {"build", std::string(64, 'A')}});
  EXPECT_EQ(Text(ime.Install()), "ARTIFACT_UNVERIFIED: installed Windows TSF build is invalid");
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"query"}));
  // The longer form of the state file also sets exit statuses per verb. Status 75 is the deferral,
  // and the query after it is the refresh in InstallRun.
  SetState({{"state", {{"registered", false}}}, {"exit", {{"install", 75}}}});
  EXPECT_EQ(Text(ime.Install()), "Windows input method update deferred until the source is unused");
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"query", "install", "query"}));
  SetState({{"state", {{"registered", false}}}, {"exit", {{"install", 1}}}});
  EXPECT_EQ(Text(ime.Install()), "Windows TSF elevated helper failed (1)");
}

TEST_F(RegistrationTest, NothingRunsElevatedFromAPayloadTheUserCouldReplace) {
  IME& ime = Make();
  SetState({{"registered", false}});
  // Group write permission on the folder is enough for a refusal, even though the program itself
  // is unchanged.
  chmod((base_ / "res" / "ime").c_str(), 0775);
  EXPECT_EQ(Text(ime.Install()), "ARTIFACT_UNVERIFIED: input method artifact unverified");
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"query"}));
  // The folder's mode is restored so that the next refusal can come from the program's owner
  // alone.
  chmod((base_ / "res" / "ime").c_str(), 0755);
  SetState({{"registered", false}});
  chown((base_ / "res" / "ime" / kRegistrationProgram).c_str(), 65534, 65534);
  EXPECT_EQ(Text(ime.Install()), "ARTIFACT_UNVERIFIED: input method artifact unverified");
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"query"}));
}

TEST_F(RegistrationTest, ActivateRepairsAStuckRegistrationAndSelectsIt) {
  IME& ime = Make();
  // The registration stays disabled after a plain enable, which forces Activate through its repair
  // branch and a second enable.
  SetState({{"state", {{"registered", true}, {"build", build_}}}, {"stuckDisabled", true}});
  ASSERT_EQ(ime.Activate(Context::Background()), nullptr);
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"query", "enable", "query", "repair", "enable", "query", "select", "query"}));
  // No client is connected, so the answer comes from the state stored by the last query.
  EXPECT_TRUE(ime.SelectedForSession());
  SetState({{"registered", true}, {"build", std::string(64, 'b')}});
  EXPECT_EQ(Text(ime.Activate(Context::Background())), "ARTIFACT_UNVERIFIED: installed Windows TSF build differs");
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"query"}));
  SetState({{"registered", false}});
  const Err err = ime.Activate(Context::Background());
  EXPECT_EQ(Text(err), "Windows TSF discovery: Windows TSF is not registered");
  EXPECT_EQ(InputMethodSetupStage(err), "discovery");
}

TEST_F(RegistrationTest, RemovalMustBeObservedAndBadQueriesKeepTheLastState) {
  IME& ime = Make();
  // The helper reports success while the registration stays, so Remove has to notice it from its
  // own query.
  SetState({{"state", {{"registered", true}, {"build", build_}}}, {"removeSticks", true}});
  EXPECT_EQ(Text(ime.Remove(Context::Background())), "Windows TSF removal was not observed");
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"disable", "remove", "query"}));
  EXPECT_TRUE(ime.Observed().Registered);
  // Valid JSON behind other text must be refused as a whole. Picking out the false would wrongly
  // change the last state, which is still registered.
  SetState({{"state", {{"registered", false}}}, {"queryText", "note {\"registered\":false}"}});
  EXPECT_FALSE(ime.Query(Context::Background()));
  EXPECT_NE(ime.ObservationError(), nullptr);
  EXPECT_TRUE(ime.Observed().Registered);
  SetState({{"state", {{"registered", false}}}, {"exit", {{"query", 2}}}});
  EXPECT_EQ(Text(ime.Query(Context::Background()).error()), "Windows TSF query: exit status 2 ()");
  SetState({{"registered", false}});
  // A good query replaces the stored state and clears the error left by the two failed ones.
  ASSERT_TRUE(ime.Query(Context::Background()));
  EXPECT_EQ(ime.ObservationError(), nullptr);
  EXPECT_FALSE(ime.Observed().Registered);
}

TEST_F(RegistrationTest, ListeningChecksThePayloadOnceAndGatesCaptures) {
  SetState({{"registered", true}, {"enabled", true}, {"build", build_}});
  // Alters one payload file before the IME exists, so the check made by the background task fails.
  std::ofstream(base_ / "res" / "keyboard" / "data/build/default.yaml", std::ios::app) << "x";
  IME& ime = Make();
  ASSERT_EQ(ime.Listen(), nullptr);
  // Waits at most 2000 times 10 ms, or 20 s. The error appears with the first query after
  // validation, so by then the capture below is no longer refused as pending.
  for (int i = 0; i < 2000 && ime.ObservationError() == nullptr; ++i) usleep(10000);
  EXPECT_EQ(Text(ime.Capture(Context::Background(), {"s", 1}).error()),
            "ARTIFACT_UNVERIFIED: input method artifact unverified");
  EXPECT_NE(Text(ime.ObservationError()).find("Windows keyboard"), std::string::npos);
  const fs::path cfg = base_ / "cfg";
  // Points the configuration folder into the temporary one, so the settings are written there and
  // not into the real user's folder.
  setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
  ASSERT_EQ(ime.ApplyKeyboard(application::DefaultKeyboardPreferences(), "right_alt"), nullptr);
  EXPECT_NE(ReadFile(cfg / "Tovami" / "keyboard.json").find("\"dictationKey\":\"right_alt\""), std::string::npos);
  ime.Close();
}

}  // namespace
}  // namespace tovami::tsf
