// A scripted dictation driven over the control socket through the real speech worker with the
// tiny Qwen3-ASR model that hears "hello world" in any speech, fed espeak-ng speech.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/application/coordinator.h"
#include "core/application/testing/dictation_ports.h"
#include "core/support/sha256.h"
#include "desktop/bootstrap/harness/harness.h"
#include "desktop/infrastructure/modelruntime/manager.h"
#include "desktop/internal/controlsock/client.h"
#include "platform/testing/loopback_server.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "testsupport/files.h"

namespace tovami::harness {
namespace {

namespace fs = std::filesystem;
using application::testing::Eventually;
using nlohmann::json;

using tovami::testsupport::ReadFile;

// Used for two digests: that of the served model bytes, which goes into the catalog entry, and
// that of the expected text, compared with the harness's textSHA256.
std::string Sha(const std::string& text) {
  support::Sha256 h;
  h.Update(text);
  return h.HexDigest();
}

// Serves a freshly written model over loopback HTTP and describes it in a catalog of one artifact
// and one bundle, so the manager gets it through the download path of the store.
class HarnessWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TOVAMI_ASR_WORKER", SPEECH_PROGRAM, 1);
    const fs::path dir(tmp_.Path());
    // Replaces the permission bits with 0700, so group and others have no access to the directory
    // that later holds the control socket.
    fs::permissions(dir, fs::perms::owner_all);
    fs::create_directories(dir / "src");
    // The file is written under "src" and read back into memory for the handler. The store's root
    // is "models", so this copy does not count as an installed model.
    model_ = ReadFile(speech::fixtures::write_qwen3_asr_model(dir / "src", speech::fixtures::qwen3_asr_hello_world()));
    server_.Server().Get("/qwen3-asr.gguf", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(model_, "application/octet-stream");
    });
    server_.Start();
    models::Artifact a;
    a.ID = "tiny-asr";
    a.Kind = "qwen3-asr-gguf";
    a.Source.Format = "files";
    a.Source.SizeBytes = static_cast<std::int64_t>(model_.size());
    a.Audio.SampleRate = 16000;
    // The digest and size are computed from the very bytes the handler serves, so they stay right
    // when the fixture's model changes.
    a.Files["model"] = {server_.Base() + "/qwen3-asr.gguf", "qwen3-asr.gguf", Sha(model_),
                        static_cast<std::int64_t>(model_.size())};
    catalog_.Artifacts.push_back(a);
    bundle_.ID = "tiny";
    bundle_.Streaming = "tiny-asr";
    bundle_.EndpointMs = 800;
    catalog_.Bundles.push_back(bundle_);
    store_.Root = (dir / "models").string();
    store_.Client = std::make_shared<platform::HttpClient>(provision::DownloadClientOptions());
    // espeak-ng "hello world" as a 16 kHz mono WAVE file.
    wave_ = (dir / "hello.wav").string();
    const std::string raw = (dir / "espeak.wav").string();
    // The && passes on a failure of either program as a non-zero status. The fatal assertion then
    // makes gtest skip the test body, while TearDown still runs.
    ASSERT_EQ(std::system(("espeak-ng -w " + raw + " 'hello world' && sox " + raw + " -r 16000 -c 1 -b 16 " + wave_)
                              .c_str()),
              0);
  }
  void TearDown() override { ::unsetenv("TOVAMI_ASR_WORKER"); }

  platform::testing::TempDir tmp_;
  platform::testing::LoopbackServer server_;
  std::string model_, wave_;
  models::Catalog catalog_;
  models::Bundle bundle_;
  provision::Store store_;
};

TEST_F(HarnessWorker, StartPlayWaitStopCommitsHelloWorld) {
  modelruntime::Manager manager(catalog_, store_, 1);
  ASSERT_EQ(manager.Activate(support::Context::Background(), bundle_), nullptr);

  // The hooks are needed to build the harness, and the harness's parts are needed to build the
  // coordinator. The hooks therefore capture this pointer by reference, and it is set before Serve
  // accepts commands.
  application::Coordinator* coordinator = nullptr;
  HarnessHooks hooks;
  hooks.Start = [&] { coordinator->Start(); };
  hooks.Stop = [&] { coordinator->Stop(); };
  hooks.ModelStatus = [&] {
    const auto s = manager.Status();
    return std::pair<std::string, std::string>(s.State, s.Bundle);
  };
  Harness harness(std::move(hooks));
  {
    auto target = std::make_shared<application::testing::RecordingTarget>();
    application::Dependencies deps;
    deps.Audio = harness.Audio();
    // The empty deleter only lends the manager, which lives on this stack. It must outlive the
    // coordinator, which is why the coordinator sits in the inner scope.
    deps.Recognizers = std::shared_ptr<ports::RecognizerFactory>(&manager, [](ports::RecognizerFactory*) {});
    deps.Finalizer = harness.WrapFinalizer(std::shared_ptr<ports::Finalizer>(&manager, [](ports::Finalizer*) {}));
    auto targets = harness.WrapTargets(target, target);
    deps.Targets = targets.Provider;
    deps.Input = targets.Input;
    deps.NewID = [n = 0]() mutable { return "s" + std::to_string(++n); };
    application::Options opts;
    // With this set the script has no commit step: after "stop" it just waits for the commit to
    // show up.
    opts.AutoCommit = true;
    auto made = application::NewCoordinator(std::move(deps), std::move(opts));
    ASSERT_TRUE(made);
    coordinator = made->get();
    (*made)->Subscribe([&](contracts::Event e) { harness.Observe(e); });
    const std::string socket = (fs::path(tmp_.Path()) / "control.sock").string();
    ASSERT_FALSE(harness.Serve(socket));
    auto client = controlsock::Client::Dial(socket);
    ASSERT_TRUE(client);
    // A missing reply marks the test failed and yields null JSON, so a chained lookup such as
    // ["error"] gives null.
    auto call = [&](const std::string& op, json extra = json::object()) {
      auto reply = client->Call(op, std::move(extra), std::chrono::seconds(120));
      EXPECT_TRUE(reply) << op;
      return reply ? *reply : json();
    };
    EXPECT_EQ(call("state")["observations"]["model"], json({{"bundle", "tiny"}, {"state", "ready"}}));
    // Playing needs a running capture, so the same call that is refused here succeeds after
    // "start".
    EXPECT_EQ(call("play", {{"path", wave_}})["error"], "DEVICE_UNAVAILABLE");
    call("start");
    // The session reaches "capturing" some time after "start" has returned, so the state is polled
    // before anything is played.
    ASSERT_TRUE(Eventually([&] { return call("state")["observations"]["session"]["state"] == "capturing"; }, 60));
    EXPECT_FALSE(call("play", {{"path", wave_}}).contains("error"));
    // Comes before "stop" so that stopping does not cut off a recording that is still playing.
    call("wait-audio");
    call("stop");
    ASSERT_TRUE(Eventually([&] { return call("state")["observations"]["commitCount"] == 1; }, 120));
    // Waited for separately, because the count can already be 1 while the commit's status is still
    // empty.
    ASSERT_TRUE(Eventually([&] { return !call("state")["observations"]["commit"]["status"].get<std::string>().empty(); }, 60));
    const auto o = call("state")["observations"];
    EXPECT_EQ(o["commit"]["textSHA256"], Sha("hello world"));
    EXPECT_EQ(o["capture"]["starts"], 1);
    ASSERT_EQ(target->Commits().size(), 1u);
    EXPECT_EQ(target->Commits()[0].Text, "hello world");
    // Closed inside the scope, while the coordinator that the hooks point to still exists.
    harness.Close();
  }
  manager.Close();
}

}  // namespace
}  // namespace tovami::harness
