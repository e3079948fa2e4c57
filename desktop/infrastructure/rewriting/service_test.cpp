/*
 * Exercises Service against a fake store and a fake worker program that is started through the
 * real client. The fixture lays out a temporary resources folder, builds the service from it and
 * records each state the listener receives. The store decides whether a model is present and can
 * hold a download open, while request texts and the model folder's name steer the worker. Tests
 * with background calls wait for a promise or a marker file before the next step, so their order
 * does not rest on fixed sleeps.
 */
#include "desktop/infrastructure/rewriting/service.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace tovami::rewriting {
namespace {

namespace fs = std::filesystem;
using domain::ErrorCode;
using std::chrono::milliseconds;

class FakeStore : public RewriterStore {
 public:
  std::mutex mu;
  std::optional<std::string> installed;  // the folder when installed
  std::string download_to;               // where EnsureRewriter puts it
  bool block_download = false;
  // A promise can be set only once, so one FakeStore serves a single blocked download.
  std::promise<void> downloading;

  support::Result<std::string> InstalledRewriter(const models::FileModel& model) override {
    std::lock_guard lock(mu);
    if (!installed) return support::Fail(domain::Fail(ErrorCode::kModelMissing, model.ID));
    return *installed;
  }
  support::Result<std::string> EnsureRewriter(const support::Context& ctx, const models::FileModel& model,
                                              const Progress& progress) override {
    // Reported without holding mu, because the callback runs the service's listeners on this
    // thread. The three reports of a full download become three status changes.
    progress(model.ID, "downloading", 10, 100);
    if (block_download) {
      downloading.set_value();
      // Returns once the context is cancelled, which Disable brings about through the context
      // EnableImpl derived.
      ctx.Wait();
      return support::Fail(domain::Fail(ErrorCode::kCancelled, "download cancelled"));
    }
    progress(model.ID, "verifying", 100, 100);
    progress(model.ID, "ready", 100, 100);
    std::lock_guard lock(mu);
    installed = download_to;
    return download_to;
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("tovami-rewriting");
    dir_ = temp_->Path();
    fs::create_directories(dir_ / "res" / "llm");
    fs::create_symlink(TOVAMI_FAKE_LLM_WORKER, dir_ / "res" / "llm" / "tovami-llm");
    // An empty file is enough here, since Locate checks that the program exists and does not run
    // it.
    std::ofstream(dir_ / "res" / "llm" / "llama-server") << "";
    auto catalog = models::Load();
    ASSERT_TRUE(catalog);
    catalog_ = *catalog;
    store_ = std::make_shared<FakeStore>();
    // Only the path matters: the folder is not created, and the service passes the string on as
    // the worker's model setting.
    store_->download_to = (dir_ / "plain").string();
  }
  void TearDown() override { temp_.reset(); }

  // The listener is added after construction, so the initial state is not among the recorded ones.
  // It captures the fixture, so the service must be destroyed first; as a local of the test body
  // it is.
  std::unique_ptr<Service> Make(std::string_view platform = "linux-amd64") {
    llm::client::Settings timing;
    timing.CloseGrace = milliseconds(500);
    auto s = std::make_unique<Service>(store_, Locate((dir_ / "res").string()), 2, platform, catalog_, timing);
    s->OnStatus([this](const Status& st) {
      std::lock_guard lock(mu_);
      states_.push_back(st.State);
    });
    return s;
  }
  // Waits for the fake worker to hold a "hold:PATH" request.
  static bool Held(const std::string& path) {
    testsupport::Eventually([&] { return fs::exists(path + ".held"); }, testsupport::kWaitBound, std::chrono::milliseconds(10));
    // The last look at the marker decides the result, so a wait that ran out gives false and the
    // test stops at its assertion.
    return fs::exists(path + ".held");
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  static ports::RewriteRequest Req(const std::string& text, const char* target = "") {
    ports::RewriteRequest r;
    r.Identity = {"s", 1};
    r.Text = text;
    r.Scene = "chat";
    r.TargetLanguage = domain::TranslationLanguage(target);
    return r;
  }

  std::optional<testsupport::TempDir> temp_;
  fs::path dir_;
  models::Catalog catalog_;
  std::shared_ptr<FakeStore> store_;
  // Guards states_, because listeners run on whichever thread changes the status, including those
  // of std::async.
  std::mutex mu_;
  std::vector<std::string> states_;
};

TEST_F(ServiceTest, LocateNeedsBothProgramsAsFiles) {
  EXPECT_EQ(Locate((dir_ / "res").string()), (dir_ / "res" / "llm").string());
  // There is no "llm" folder directly under "b", so only the platform folder can match. The last
  // expectation therefore needs a build whose kPlatformID is "linux-amd64".
  fs::create_directories(dir_ / "b" / "linux-amd64" / "llm" / "llama-server");
  std::ofstream(dir_ / "b" / "linux-amd64" / "llm" / "tovami-llm") << "";
  EXPECT_EQ(Locate((dir_ / "b").string()), "");  // the server is a folder
  fs::remove(dir_ / "b" / "linux-amd64" / "llm" / "llama-server");
  EXPECT_EQ(Locate((dir_ / "b").string()), "");  // only the worker
  std::ofstream(dir_ / "b" / "linux-amd64" / "llm" / "llama-server") << "";
  EXPECT_EQ(Locate((dir_ / "b").string()), (dir_ / "b" / "linux-amd64" / "llm").string());
}

TEST_F(ServiceTest, UnsupportedStaysUnsupported) {
  // One service has no worker folder, the other a platform the model does not list; either reason
  // alone is enough. Disable and Refresh must not turn the state into "off".
  for (auto* s : {new Service(store_, "", 2, "linux-amd64", catalog_), new Service(store_, "x", 2, "plan9-mips", catalog_)}) {
    std::unique_ptr<Service> service(s);
    EXPECT_EQ(service->CurrentStatus().State, "unsupported");
    auto err = service->Enable(support::Context::Background());
    EXPECT_EQ(domain::ReasonOf(err), "worker_unsupported");
    EXPECT_EQ(domain::CodeOf(err), ErrorCode::kModelUnsupported);
    service->Disable();
    service->Refresh();
    EXPECT_EQ(service->CurrentStatus().State, "unsupported");
  }
}

TEST_F(ServiceTest, APinnedRewriterIsNotUnpinned) {
  // Gives each file a digest in the fixture's own catalog copy, which Make then hands to the
  // service.
  for (auto& r : catalog_.Rewriters)
    for (auto& [name, file] : r.Files) file.SHA256 = std::string(64, 'a');
  EXPECT_FALSE(Make()->CurrentStatus().Unpinned);
}

TEST_F(ServiceTest, EnableWithoutModelIsOffAndDownloadProvisionsToReady) {
  auto s = Make();
  EXPECT_EQ(s->CurrentStatus().State, "off");
  EXPECT_EQ(s->CurrentStatus().SizeBytes, 1280835840);
  // The built-in entry is pinned to the file its publisher ships, so its card may offer the download.
  EXPECT_FALSE(s->CurrentStatus().Unpinned);
  // A missing model is no error for Enable: it returns null and leaves the service "off".
  EXPECT_EQ(s->Enable(support::Context::Background()), nullptr);
  EXPECT_EQ(s->CurrentStatus().State, "off");
  EXPECT_FALSE(s->CurrentStatus().Installed);

  ASSERT_EQ(s->Download(support::Context::Background()), nullptr);
  auto st = s->CurrentStatus();
  EXPECT_EQ(st.State, "ready");
  // Phase holds the store's last report and only happens to match the state's name; loading and
  // starting do not touch it.
  EXPECT_EQ(st.Phase, "ready");
  EXPECT_EQ(st.Done, 100);
  EXPECT_TRUE(st.Installed);
  EXPECT_TRUE(s->Ready());
  // The first "off" comes from Enable. Download adds one "provisioning" of its own and one for
  // each of the three progress reports, which makes four, then "loading" and "ready".
  EXPECT_EQ(States(), (std::vector<std::string>{"off", "provisioning", "provisioning", "provisioning",
                                                "provisioning", "loading", "ready"}));
  auto r = s->Rewrite(support::Context::Background(), Req("hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text, "hello");
  s->Disable();
  EXPECT_EQ(s->CurrentStatus().State, "off");
  // Disable stops the worker but leaves the model installed, so a later Enable needs no download.
  EXPECT_TRUE(s->CurrentStatus().Installed);
  EXPECT_FALSE(s->Ready());
}

TEST_F(ServiceTest, DisableEndsARunningDownload) {
  store_->block_download = true;
  auto s = Make();
  auto downloading = store_->downloading.get_future();
  auto first = std::async(std::launch::async, [&] { return s->Download(support::Context::Background()); });
  // Once the store has signalled, cancel_ is set, so the Enable below meets a start in progress
  // and Disable has something to cancel.
  downloading.wait();
  EXPECT_EQ(s->Enable(support::Context::Background()), nullptr);  // returns at once
  EXPECT_EQ(s->CurrentStatus().State, "provisioning");
  s->Disable();
  EXPECT_EQ(domain::CodeOf(first.get()), ErrorCode::kCancelled);
  EXPECT_EQ(s->CurrentStatus().State, "off");
}

TEST_F(ServiceTest, TranslationStartsTheWorkerOtherRewritesNeedOne) {
  store_->installed = (dir_ / "plain").string();
  auto s = Make();
  // Rewrite reads Installed from the status and does not ask the store, so without this the
  // translation would fail like the plain rewrite.
  s->Refresh();
  auto plain = s->Rewrite(support::Context::Background(), Req("hello"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(domain::CodeOf(plain.error()), ErrorCode::kModelMissing);
  EXPECT_EQ(domain::ReasonOf(plain.error()), "worker_missing");

  auto translated = s->Rewrite(support::Context::Background(), Req("hola", "en"));
  ASSERT_TRUE(translated) << translated.error()->Message();
  EXPECT_EQ(translated->Text, "hola");
  auto states = States();
  ASSERT_GE(states.size(), 2u);
  // Only the last two states are compared, as Refresh has already recorded one before them.
  EXPECT_EQ(states[states.size() - 2], "loading");
  EXPECT_EQ(states.back(), "ready");
}

TEST_F(ServiceTest, DictationGoesFirst) {
  store_->installed = (dir_ / "plain").string();
  auto s = Make();
  auto chat = llm::prompt::Chat({{"user", "word"}}, 8);
  auto none = s->Complete(support::Context::Background(), chat);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error()->Message(), "MODEL_MISSING: local keyboard model unavailable");
  ASSERT_EQ(s->Enable(support::Context::Background()), nullptr);
  ASSERT_TRUE(s->Complete(support::Context::Background(), chat));

  s->SuspendKeyboard(true);
  auto busy = s->Complete(support::Context::Background(), chat);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error()->Message(), "SESSION_BUSY: keyboard inference suspended for speech");
  s->SuspendKeyboard(false);

  // A rewrite in progress refuses completions. The worker holds each request until let go.
  const std::string gate = (dir_ / "gate").string();
  auto rewrite = std::async(std::launch::async, [&] { return s->Rewrite(support::Context::Background(), Req("hold:" + gate)); });
  // The marker shows that the rewrite has reached the worker and is already counted in
  // speech_jobs_; without the wait the completion could get in first.
  ASSERT_TRUE(Held(gate));
  auto during = s->Complete(support::Context::Background(), chat);
  ASSERT_FALSE(during);
  EXPECT_EQ(domain::CodeOf(during.error()), ErrorCode::kSessionBusy);
  // Creating the gate file lets the held rewrite finish, and it must still succeed after the
  // refused completion.
  std::ofstream(gate) << "";
  ASSERT_TRUE(rewrite.get());

  // A rewrite that begins cancels the running completion; so does a newer completion.
  // The held completion ends when the worker is sent the cancel.
  const std::string never = (dir_ / "never").string();
  auto slow = llm::prompt::Chat({{"user", "hold:" + never}}, 8);
  auto completion = std::async(std::launch::async, [&] { return s->Complete(support::Context::Background(), slow); });
  ASSERT_TRUE(Held(never));
  ASSERT_TRUE(s->Rewrite(support::Context::Background(), Req("now")));
  auto cancelled = completion.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(domain::ReasonOf(cancelled.error()), "rewrite_cancelled");

  // The marker of the first held completion is still there; left in place, Held would return
  // before the next one reached the worker.
  fs::remove(never + ".held");
  auto older = std::async(std::launch::async, [&] { return s->Complete(support::Context::Background(), slow); });
  ASSERT_TRUE(Held(never));
  auto newer = s->Complete(support::Context::Background(), chat);
  EXPECT_TRUE(newer);
  auto old_result = older.get();
  ASSERT_FALSE(old_result);
  EXPECT_EQ(domain::ReasonOf(old_result.error()), "rewrite_cancelled");
  // Two cancelled completions must not count as a dead worker: the same client still answers.
  EXPECT_TRUE(s->Complete(support::Context::Background(), chat));
}

TEST_F(ServiceTest, DeadWorkerMakesTheServiceFailed) {
  store_->installed = (dir_ / "plain").string();
  auto s = Make();
  ASSERT_EQ(s->Enable(support::Context::Background()), nullptr);
  // The worker exits during this call, so the client is no longer alive when ObserveWorkerFailure
  // looks, and the state changes before Rewrite returns.
  auto r = s->Rewrite(support::Context::Background(), Req("crash"));
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::ReasonOf(r.error()), "worker_exited");
  EXPECT_EQ(s->CurrentStatus().State, "failed");
  EXPECT_EQ(s->CurrentStatus().Failure, ErrorCode::kModelUnsupported);
  EXPECT_FALSE(s->Ready());
}

TEST_F(ServiceTest, WorkerThatCannotLoadFailsTheService) {
  // The start itself fails here, so the status comes from FailWith and no client is published.
  store_->installed = (dir_ / "fail-load").string();
  auto s = Make();
  auto err = s->Enable(support::Context::Background());
  EXPECT_EQ(domain::ReasonOf(err), "worker_failed");
  EXPECT_EQ(s->CurrentStatus().State, "failed");
  EXPECT_EQ(s->CurrentStatus().Failure, ErrorCode::kModelUnsupported);
}

TEST_F(ServiceTest, RefreshAlwaysNotifiesAndTimeouts) {
  auto s = Make();
  s->Refresh();
  s->Refresh();
  // Installed is false both times, yet each Refresh notifies: Set does not compare the old and new
  // status.
  EXPECT_EQ(States().size(), 2u);
  EXPECT_EQ(Timeout("cloud"), std::chrono::seconds(15));
  EXPECT_EQ(Timeout("local"), std::chrono::seconds(30));
}

}  // namespace
}  // namespace tovami::rewriting
