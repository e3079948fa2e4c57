// The runtime activating a test catalogue, downloaded from a loopback host, into the real
// speech worker serving a tiny Qwen3-ASR model.
#include "desktop/infrastructure/modelruntime/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/domain/errors.h"
#include "core/support/sha256.h"
#include "platform/testing/loopback_server.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace tovami::modelruntime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tovami::testsupport::ReadFile;

// Provides a catalogue with two bundles over one served model: "tiny" can be activated, "broken"
// names a finalizer that no artifact has. The size and digest in the catalogue are taken from the
// very bytes the server sends, so the download agrees with its entry.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TOVAMI_ASR_WORKER", SPEECH_PROGRAM, 1);
    fs::create_directories(fs::path(dir_.Path()) / "src");
    const auto path = speech::fixtures::write_qwen3_asr_model(fs::path(dir_.Path()) / "src", speech::fixtures::qwen3_asr_hello_world());
    model_ = ReadFile(path);
    server_.Server().Get("/qwen3-asr.gguf", [this](const httplib::Request&, httplib::Response& res) {
      // Reads model_ at request time; it is filled before the server starts and not changed
      // afterwards.
      res.set_content(model_, "application/octet-stream");
    });
    server_.Start();
    support::Sha256 h;
    h.Update(model_);
    models::Artifact a;
    a.ID = "tiny-asr";
    a.Kind = "qwen3-asr-gguf";
    a.Source.Format = "files";
    a.Source.SizeBytes = static_cast<std::int64_t>(model_.size());
    a.Audio.SampleRate = 16000;
    a.LatinCase = "upper";
    a.Files["model"] = {server_.Base() + "/qwen3-asr.gguf", "qwen3-asr.gguf", h.HexDigest(), static_cast<std::int64_t>(model_.size())};
    catalog_.Artifacts.push_back(a);
    bundle_.ID = "tiny";
    bundle_.Streaming = "tiny-asr";
    bundle_.EndpointMs = 800;
    catalog_.Bundles.push_back(bundle_);
    // A copy of the good bundle, so its streaming artifact resolves and only the finalizer lookup
    // can fail.
    models::Bundle broken = bundle_;
    broken.ID = "broken";
    broken.Finalizer = "not-in-catalogue";
    catalog_.Bundles.push_back(broken);
    store_.Root = (fs::path(dir_.Path()) / "models").string();
    store_.Client = std::make_shared<platform::HttpClient>(provision::DownloadClientOptions());
  }
  // The variable belongs to the whole process and would otherwise reach later tests.
  void TearDown() override { ::unsetenv("TOVAMI_ASR_WORKER"); }

  platform::testing::TempDir dir_;
  platform::testing::LoopbackServer server_;
  std::string model_;
  models::Catalog catalog_;
  models::Bundle bundle_;
  provision::Store store_;
};

TEST_F(Runtime, OptionsAndModelConfigsFollowTheCatalogue) {
  const auto options = Options(catalog_);
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].SizeBytes, static_cast<std::int64_t>(model_.size()));
  EXPECT_TRUE(options[1].Platforms.empty());  // its finalizer is missing
  const auto config = SpecFor(catalog_.Artifacts[0], "/m", 3, bundle_);
  EXPECT_EQ(config.Files.at("model"), "qwen3-asr.gguf");
  // From the bundle's EndpointMs: 800 / 1000.
  EXPECT_EQ(config.EndpointSilence, 0.8f);
  EXPECT_EQ(config.Threads, 3);
}

TEST_F(Runtime, ActivatesIntoARealWorkerAndSwapsOnlyWhenNoRecognizerIsOpen) {
  Manager m(catalog_, store_, 2);
  EXPECT_EQ(m.Status().State, "unselected");
  EXPECT_EQ(support::MessageOf(m.NewRecognizer(support::Context::Background(), {}).error()), "MODEL_MISSING: no verified model loaded");
  ports::FinalizeRequest req;
  req.SampleRate = 16000;
  req.Draft = "as drafted";
  // No finalizer engine is loaded, so the draft comes back untouched instead of an error like the
  // one above.
  EXPECT_EQ(*m.Finalize(support::Context::Background(), req), "as drafted");
  EXPECT_EQ(m.LatinCase(), "natural");
  EXPECT_FALSE(m.Installed(bundle_));

  std::vector<Status> seen;
  // The listener runs on whichever thread changes the status, and the activations further down run
  // on threads of their own.
  std::mutex seen_mu;
  m.OnStatus([&](const Status& s) {
    std::lock_guard lock(seen_mu);
    seen.push_back(s);
  });
  ASSERT_EQ(m.Activate(support::Context::Background(), bundle_), nullptr);
  const auto size = static_cast<std::int64_t>(model_.size());
  // Once ready, the artifact name and phase are cleared and both counters hold the fetched size.
  EXPECT_EQ(m.Status(), (Status{"ready", "tiny", "", "", size, size, {}}));
  EXPECT_EQ(seen.front().State, "unselected");
  // Entry 0 came from OnStatus itself, which reports the current status on registration, so the
  // activation starts at entry 1.
  EXPECT_EQ(seen[1], (Status{"provisioning", "tiny", "", "", 0, size, {}}));
  // The last entry is "ready", so "loading" must stand just before it.
  EXPECT_EQ(seen[seen.size() - 2].State, "loading");
  EXPECT_TRUE(m.Installed(bundle_));
  EXPECT_EQ(m.LatinCase(), "upper");

  // A swap waits for the open recognizer; two activations run one after the other.
  auto rec = m.NewRecognizer(support::Context::Background(), {{"s", 1}, {}});
  ASSERT_TRUE(rec);
  auto first = std::async(std::launch::async, [&] { return m.LoadInstalled(support::Context::Background(), bundle_); });
  auto second = std::async(std::launch::async, [&] { return m.LoadInstalled(support::Context::Background(), bundle_); });
  // Whichever call holds the activation lock reaches "loading" and waits for rec; the other waits
  // for that lock. Neither can finish, so the check on first holds whichever of them got there
  // first.
  testsupport::Eventually([&] { return m.Status().State == "loading"; }, testsupport::kWaitBound, 1ms);
  // Gives a swap that ignored the open recognizer time to finish and be noticed.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m.Status().State, "loading");
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ((*rec)->Close(), nullptr);
  EXPECT_EQ((*rec)->Close(), nullptr);  // releases once
  // Both activations get through only if the two Close calls lowered the count exactly once.
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_EQ(second.get(), nullptr);
  EXPECT_EQ(m.Status().State, "ready");

  // A failed activation keeps the loaded engines.
  models::Bundle broken = *catalog_.Bundle("broken");
  // The streaming artifact is in the store already, and the lookup of the finalizer fails before
  // any engine is loaded.
  EXPECT_EQ(support::MessageOf(m.Activate(support::Context::Background(), broken)), "MODEL_UNSUPPORTED: unknown artifact");
  EXPECT_EQ(m.Status().State, "failed");
  EXPECT_EQ(m.Status().Failure, domain::ErrorCode::kModelUnsupported);
  // bundle_ changes only together with the engines, so it still names the one in use.
  EXPECT_EQ(m.Bundle().ID, "tiny");
  auto again = m.NewRecognizer(support::Context::Background(), {{"t", 1}, {}});
  // The status says "failed", yet the engine of "tiny" goes on serving.
  ASSERT_TRUE(again);
  (*again)->Close();
  m.Close();
  EXPECT_EQ(domain::CodeOf(m.NewRecognizer(support::Context::Background(), {}).error()), domain::ErrorCode::kModelMissing);
  // Close drops the engines without publishing a status.
  EXPECT_EQ(m.Status().State, "failed");
}

// A finalize that is running when another model is swapped in ends on the engine it began on.
TEST_F(Runtime, AFinalizeSurvivesAModelSwap) {
  // One artifact fills both roles, so the single tiny model gives a finalizer engine as well and
  // each swap replaces both engines.
  models::Bundle with_finalizer = bundle_;
  with_finalizer.ID = "tiny-final";
  with_finalizer.Finalizer = "tiny-asr";
  catalog_.Bundles.push_back(with_finalizer);
  Manager m(catalog_, store_, 1);
  ASSERT_EQ(m.Activate(support::Context::Background(), with_finalizer), nullptr);
  // 64000 samples at 16000 a second are four seconds of a steady tone, work for the finalize while
  // the swap gets going.
  std::vector<float> audio(64000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * static_cast<float>(std::sin(0.05 * double(i)));
  // How far the two calls overlap depends on thread timing, so the race is run several times.
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> started{false};
    auto finalize = std::async(std::launch::async, [&] {
      ports::FinalizeRequest req;
      req.SampleRate = 16000;
      req.Samples = audio;
      req.Draft = "draft";
      // Set just before the call, so the swap may still win the race. The finalize then runs on
      // the new engine and must give the same text.
      started = true;
      return m.Finalize(support::Context::Background(), req);
    });
    while (!started) std::this_thread::yield();
    auto swap = std::async(std::launch::async, [&] { return m.LoadInstalled(support::Context::Background(), with_finalizer); });
    auto text = finalize.get();
    ASSERT_TRUE(text) << round << ": " << support::MessageOf(text.error());
    EXPECT_EQ(*text, "hello world") << round;
    // The swap ends only if the finalize gave its count back; a lost release would hang here.
    EXPECT_EQ(swap.get(), nullptr) << round;
  }
  m.Close();
}

}  // namespace
}  // namespace tovami::modelruntime
