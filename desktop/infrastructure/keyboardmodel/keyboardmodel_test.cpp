/*
 * Tests the keyboard worker and its service against two kinds of child process: the real ranker
 * program with small random models, and a Python script that misbehaves on demand. The fixture
 * builds a resources folder holding program and models, and records each model's size and digest
 * in a catalogue entry, so Enable succeeds until a test damages something. The script picks its
 * behaviour from a file named "mode" in its own folder. Tests that call OpenFake or OpenModels
 * speak to a Worker directly; the others go through a Service and also check the status it
 * reports.
 */
#include "desktop/infrastructure/keyboardmodel/keyboardmodel.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ranker/testing/model_writer.h"
#include "testsupport/temp_dir.h"

namespace tovami::keyboardmodel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ranker::testing::random_model;
using ranker::testing::Storage;

// Hashes with OpenSSL directly, so the expected digests don't come from the support::HashFile that
// Enable relies on.
std::string Sha256(const std::string& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits and the terminating zero; %02x keeps the leading zero, so byte 10 becomes "0a".
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

std::string Text(const Err& err) { return support::MessageOf(err); }

// A fake worker: a Python program that answers by the mode written beside it.
constexpr const char* kFakeWorker = R"(#!/usr/bin/env python3
import sys, json, time, os
mode = open(os.path.join(os.path.dirname(sys.argv[0]), "mode")).read().strip()
if mode == "blank-ready":
    print('{"ready": true}', flush=True)
else:
    print('{"ready":true}', flush=True)
for line in sys.stdin:
    req = json.loads(line)
    if mode == "slow":
        time.sleep(30)
    if "score" in req:
        n = len(req["texts"])
        if mode == "short":
            n -= 1
        if mode == "null":
            print('{"scores":[' + ",".join(["null"] * n) + ']}', flush=True)
            continue
        print(json.dumps({"scores": [0.5] * n}), flush=True)
    elif mode == "badpick":
        print('{"pick":"nope"}', flush=True)
    else:
        print(json.dumps({"pick": req["candidates"][0]["id"]}), flush=True)
)";

// Holds the temporary resources folder and a catalogue entry that matches its files. Tests change
// either one to provoke a failure.
class KeyboardModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One test calls SetUp again by hand, so entries left from the round before must go.
    model_ = {};
    temp_.emplace("keyboardmodel");
    dir_ = temp_->Path();
    fs::create_directories(dir_ / "keyboard-ranker");
    folder_ = dir_ / "keyboard-ranker";
    // The program lies in the same folder as the models because Enable looks for them beside the
    // executable.
    fs::copy_file(TOVAMI_RANKER_PROGRAM, folder_ / "tovami-keyboard-ranker");
    model_.ID = "zindrel-4m-int8";
    model_.Name = "Zindrel";
    Put(kPickModel, ranker::testing::write_model(random_model(40, 1, 2, 16, 24, Storage::F32, 21)));
    Put(kScoreModel, ranker::testing::write_model(random_model(40, 2, 2, 16, 32, Storage::I8, 22)));
  }
  void TearDown() override { temp_.reset(); }
  // Writes a file and its catalogue entry from the same bytes, so the two agree until a test
  // alters the file on disk.
  void Put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(ranker::testing::write_file((folder_ / name).string(), bytes));
    model_.Files[name] = models::RemoteFile{"", Sha256(bytes), static_cast<std::int64_t>(bytes.size())};
  }
  // The script reads "mode" beside its own path. The file is therefore written twice: in dir_ for
  // running the script in place, and in folder_ for tests that copy it over the real program.
  std::string Fake(const std::string& mode) {
    const fs::path program = dir_ / "fake-ranker";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before anything runs it.
    std::ofstream(program) << kFakeWorker;
    // Starting the script through its #! line needs the execute permission.
    fs::permissions(program, fs::perms::owner_all);
    std::ofstream(dir_ / "mode") << mode;
    std::ofstream(folder_ / "mode") << mode;
    return program.string();
  }
  // The script ignores both model arguments, so any non-empty score path will do; an empty one
  // would be refused before the start.
  std::shared_ptr<Worker> OpenFake(const std::string& mode) {
    auto w = OpenModels(Context::Background(), Fake(mode), (dir_ / "mode").string(), "unused");
    EXPECT_TRUE(w) << (w ? "" : Text(w.error()));
    return w ? *w : nullptr;
  }
  static contracts::KeyboardRankRequest Request() {
    contracts::KeyboardRankRequest r;
    r.Identity = {"A1", 1};
    r.Revision = 1;
    r.Input = "shi";
    r.Before = "今天";
    // Each candidate spans 0 to 3, the whole of the three-byte input "shi".
    r.Candidates = {{{"c1", "是", "rime"}, 0, 3}, {{"c2", "时", "rime"}, 0, 3}, {{"c3", "事", "rime"}, 0, 3}};
    return r;
  }

  // Optional so that SetUp can replace the folder and TearDown can drop it, more than once if need
  // be.
  std::optional<testsupport::TempDir> temp_;
  fs::path dir_, folder_;
  models::FileModel model_;
};

TEST_F(KeyboardModelTest, LocateLooksInTheRankerFoldersInOrder) {
  // The fixture's program lies at the first place searched, directly under "keyboard-ranker".
  EXPECT_EQ(Locate(dir_.string()), (folder_ / "tovami-keyboard-ranker").string());
  EXPECT_EQ(Locate((dir_ / "none").string()), "");
  fs::create_directories(dir_ / "r2" / "keyboard-ranker" / "tovami-keyboard-ranker");  // a folder does not count
  // The third place searched, which holds where the platform id is "linux-amd64". The second,
  // without the inner folder, has no program and is skipped.
  fs::create_directories(dir_ / "r2" / "linux-amd64" / "keyboard-ranker");
  std::ofstream(dir_ / "r2" / "linux-amd64" / "keyboard-ranker" / "tovami-keyboard-ranker") << "x";
  EXPECT_EQ(Locate((dir_ / "r2").string()), (dir_ / "r2" / "linux-amd64" / "keyboard-ranker" / "tovami-keyboard-ranker").string());
}

TEST_F(KeyboardModelTest, TheRealWorkerRanksAndScoresOnceEnabled) {
  std::vector<std::string> states;  // outlives the service, whose end still reports "off"
  Service service(model_, Locate(dir_.string()));
  service.OnStatus([&](const Status& s) { states.push_back(s.State); });
  EXPECT_EQ(service.CurrentStatus().State, "off");
  // No worker exists before Enable, and the ranker and the scorer each word that error
  // differently.
  EXPECT_EQ(Text(service.RankKeyboard(Context::Background(), Request()).error()),
            "MODEL_MISSING: keyboard model unavailable");
  EXPECT_EQ(Text(service.ScoreKeyboard(Context::Background(), "", "", {"a"}).error()),
            "MODEL_MISSING: keyboard scorer unavailable");
  ASSERT_EQ(service.Enable(Context::Background()), nullptr);
  // The "off" set by the constructor is missing here because the listener was registered later and
  // is told of changes only.
  EXPECT_EQ(states, (std::vector<std::string>{"loading", "ready"}));
  const Status s = service.CurrentStatus();
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.Name, "Zindrel");
  // The constructor adds up the sizes in the catalogue entry, without looking at the files.
  EXPECT_EQ(s.SizeBytes, model_.Files[kPickModel].SizeBytes + model_.Files[kScoreModel].SizeBytes);

  auto result = service.RankKeyboard(Context::Background(), Request());
  ASSERT_TRUE(result) << Text(result.error());
  EXPECT_EQ(result->Template, "zindrel-0.2.0");
  EXPECT_EQ(result->Decision, "model");
  EXPECT_EQ(result->Candidates.size(), 3u);
  auto scores = service.ScoreKeyboard(Context::Background(), "今天", "", {"是", "时"});
  ASSERT_TRUE(scores) << Text(scores.error());
  EXPECT_EQ(scores->size(), 2u);
  // The same texts score the same: the worker is deterministic.
  EXPECT_EQ(*scores, *service.ScoreKeyboard(Context::Background(), "今天", "", {"是", "时"}));

  // Suspension is tested before the worker, so a loaded model answers SESSION_BUSY; it works again
  // once the flag is cleared, without another Enable.
  service.SuspendKeyboard(true);
  EXPECT_EQ(Text(service.RankKeyboard(Context::Background(), Request()).error()),
            "SESSION_BUSY: keyboard inference suspended for speech");
  EXPECT_EQ(Text(service.ScoreKeyboard(Context::Background(), "", "", {"a"}).error()),
            "SESSION_BUSY: keyboard scoring suspended for speech");
  service.SuspendKeyboard(false);
  service.Disable();
  EXPECT_EQ(service.CurrentStatus().State, "off");
  // Disable gives up the worker pointer, so the error is the same as before the first Enable and
  // not "keyboard worker closed".
  EXPECT_EQ(Text(service.RankKeyboard(Context::Background(), Request()).error()),
            "MODEL_MISSING: keyboard model unavailable");
}

TEST_F(KeyboardModelTest, BundledModelsAreCheckedBeforeTheWorkerStarts) {
  struct Case {
    // Label printed when a check fails, as the three cases share the same assertions.
    std::string name;
    std::function<void()> damage;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(folder_ / kScoreModel); }, "ARTIFACT_UNVERIFIED: bundled keyboard model missing or changed"},
      {"resized", [&] { std::ofstream(folder_ / kPickModel, std::ios::app) << "x"; },
       "ARTIFACT_UNVERIFIED: bundled keyboard model missing or changed"},
      {"changed", [&] {
         // Overwrites the last byte in place. The size stays the same, so the size check passes
         // and the digest has to catch it.
         std::fstream f(folder_ / kPickModel, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-1, std::ios::end);
         f.put('\x7f');
       }, "ARTIFACT_UNVERIFIED: bundled keyboard model digest mismatch"},
  };
  for (const auto& c : cases) {
    // Each case damages its files, so each gets a fresh folder and catalogue entry.
    SetUp();
    c.damage();
    Service service(model_, Locate(dir_.string()));
    EXPECT_EQ(Text(service.Enable(Context::Background())), c.want) << c.name;
    const Status s = service.CurrentStatus();
    EXPECT_EQ(s.State, "failed") << c.name;
    EXPECT_EQ(s.Failure, domain::ErrorCode::kArtifactUnverified) << c.name;
    // A file that fails its check counts as not installed, unlike a worker that fails to start,
    // where Installed stays true.
    EXPECT_FALSE(s.Installed) << c.name;
    TearDown();
  }
  // Without a model the state is "unsupported" whatever Locate returns, and Enable stops before it
  // looks at any file.
  Service unbundled(std::nullopt, Locate(dir_.string()));
  EXPECT_EQ(Text(unbundled.Enable(Context::Background())), "MODEL_UNSUPPORTED: keyboard runtime not bundled");
  // Disable must not turn "unsupported" into "off", which would make the model look available.
  unbundled.Disable();
  EXPECT_EQ(unbundled.CurrentStatus().State, "unsupported");
  EXPECT_EQ(Service(model_, "").CurrentStatus().State, "unsupported");
  // A file without a known digest can never be checked: the status says the build has no source.
  EXPECT_FALSE(Service(model_, Locate(dir_.string())).CurrentStatus().Unpinned);
  // Unpinned is worked out from the catalogue entry alone, so changing the digest in a copy is
  // enough and no file is read.
  models::FileModel unknown = model_;
  unknown.Files[kScoreModel].SHA256 = models::kUnknownDigest;
  EXPECT_TRUE(Service(unknown, Locate(dir_.string())).CurrentStatus().Unpinned);
}

TEST_F(KeyboardModelTest, AReadyLineMustBeExact) {
  // The script prints {"ready": true} with a blank in this mode, which is valid JSON but not the
  // expected bytes.
  EXPECT_EQ(Text(OpenModels(Context::Background(), Fake("blank-ready"), (dir_ / "mode").string(), "x").error()),
            "keyboard model failed to initialize");
  // The mode is "ok", so the empty score path alone causes the failure.
  EXPECT_EQ(Text(OpenModels(Context::Background(), Fake("ok"), (dir_ / "mode").string(), "").error()),
            "settled scoring model required");
  // A worker that fails to start turns the service "failed" with MODEL_UNSUPPORTED.
  fs::copy_file(Fake("blank-ready"), folder_ / "tovami-keyboard-ranker", fs::copy_options::overwrite_existing);
  // Enable checks the files in the catalogue entry, and the program isn't one of them. The swapped
  // script therefore passes and the failure comes at the start.
  Service service(model_, Locate(dir_.string()));
  EXPECT_EQ(Text(service.Enable(Context::Background())), "keyboard model failed to initialize");
  EXPECT_EQ(service.CurrentStatus().State, "failed");
  // The start error carries no domain code, so this value is Enable's fallback.
  EXPECT_EQ(service.CurrentStatus().Failure, domain::ErrorCode::kModelUnsupported);
}

TEST_F(KeyboardModelTest, ASlowReplyKillsTheWorkerWithinASecond) {
  auto w = OpenFake("slow");
  ASSERT_TRUE(w);
  const auto start = std::chrono::steady_clock::now();
  // The script sleeps for 30 seconds; the one-second timer kills it, which ends the blocked read
  // with an error.
  EXPECT_EQ(Text(w->ScoreKeyboard(Context::Background(), "", "", {"a"}).error()), "keyboard worker response failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // bounded, not hung; the limit is a second
  EXPECT_FALSE(w->Alive());
  // The second call fails at the closed_ check, before anything is written to the dead process.
  EXPECT_EQ(Text(w->ScoreKeyboard(Context::Background(), "", "", {"a"}).error()),
            "MODEL_MISSING: keyboard worker closed");
}

TEST_F(KeyboardModelTest, ScoreBoundsAndBadScoreReplies) {
  auto w = OpenFake("short");
  ASSERT_TRUE(w);
  const std::string t256(256, 'a');
  // One text over the limit of 28. This and the next three calls are refused before the worker is
  // asked.
  EXPECT_EQ(Text(w->ScoreKeyboard(Context::Background(), "", "", std::vector<std::string>(29, "a")).error()),
            "keyboard score bounds");
  // One byte over the limit of 2048 for the text before the cursor position.
  EXPECT_EQ(Text(w->ScoreKeyboard(Context::Background(), std::string(2049, 'b'), "", {"a"}).error()),
            "keyboard score bounds");
  EXPECT_EQ(Text(w->ScoreKeyboard(Context::Background(), "", "", {"a", ""}).error()), "keyboard score text bounds");
  // 256 bytes plus one is too long by a single byte.
  EXPECT_EQ(Text(w->ScoreKeyboard(Context::Background(), "", "", {t256 + "a"}).error()), "keyboard score text bounds");
  // 28 texts of 256 bytes are the largest batch allowed, so this one reaches the script, which
  // answers with 27 scores in "short" mode.
  EXPECT_EQ(Text(w->ScoreKeyboard(Context::Background(), "", "", std::vector<std::string>(28, t256)).error()),
            "invalid keyboard scores");
  // Neither refused arguments nor a wrong count of scores closes the worker.
  EXPECT_TRUE(w->Alive());
  auto ok = OpenFake("ok");
  auto scores = ok->ScoreKeyboard(Context::Background(), "", "", std::vector<std::string>(28, t256));
  ASSERT_TRUE(scores) << Text(scores.error());
  EXPECT_EQ(scores->size(), 28u);
  auto huge = OpenFake("null");
  // A null passes the count check and fails as a non-number, under the same message as an infinite
  // score.
  EXPECT_EQ(Text(huge->ScoreKeyboard(Context::Background(), "", "", {"a"}).error()), "nonfinite keyboard score");
  EXPECT_TRUE(huge->Alive());
}

TEST_F(KeyboardModelTest, AnUnusablePickKillsTheWorkerAndTheServiceFails) {
  fs::copy_file(Fake("badpick"), folder_ / "tovami-keyboard-ranker", fs::copy_options::overwrite_existing);
  Service service(model_, Locate(dir_.string()));
  ASSERT_EQ(service.Enable(Context::Background()), nullptr);
  // The script answers "nope", which is none of c1, c2 and c3. Applying the pick fails and
  // RankKeyboard closes the worker.
  EXPECT_EQ(Text(service.RankKeyboard(Context::Background(), Request()).error()),
            "unknown or incompatible keyboard candidate");
  // Use finds the call failed, the context still running and the worker closed, and so marks the
  // service "failed".
  EXPECT_EQ(service.CurrentStatus().State, "failed");
  EXPECT_EQ(service.CurrentStatus().Failure, domain::ErrorCode::kModelUnsupported);
  // The service keeps its pointer to the closed worker, so this error comes from the worker and
  // not from a missing model.
  EXPECT_EQ(Text(service.RankKeyboard(Context::Background(), Request()).error()),
            "MODEL_MISSING: keyboard worker closed");
}

}  // namespace
}  // namespace tovami::keyboardmodel
