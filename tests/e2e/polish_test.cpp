// Polish on with the local rewrite worker: the program starts tovami-llm over its llama-server
// on a tiny llama-architecture model (random weights, so the polished text may fall back to the
// rule-cleaned one), and a dictation's rewrite gets its verdict.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/support/context.h"
#include "desktop/infrastructure/provision/store.h"
#include "desktop/infrastructure/rewriting/service.h"
#include "models/catalog.h"
#include "tests/e2e/session.h"
#include "tools/llama-server/testing/tiny_model.h"

namespace tovami::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The worker's start and the passes after the stop; generous for a sanitized debug build.
constexpr std::chrono::seconds kWorker(200);

std::string Comm(pid_t pid) {
  std::string name = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

class EndToEndPolish : public SessionTest {};

TEST_P(EndToEndPolish, TheLocalWorkerStartsAndTheRewriteGetsAVerdict) {
  const fs::path src = fs::path(session_->Folder()) / "src";
  llama_testing::TinyOptions tiny;
  tiny.kind = llama_testing::TinyKind::kRiggedStop;
  tiny.context = 16384;
  ASSERT_TRUE(session_->ServeRewriter(ReadFile(llama_testing::WriteTinyModel(src, "rewriter.gguf", tiny))));
  json prefs = Session::PreparedPreferences();
  prefs["polish"] = true;
  prefs["polishEngine"] = "local";
  session_->WritePreferences(prefs);

  // The program downloads the rewriter only at the settings' request: the model store's own
  // download from the model host puts it in place before the start.
  auto catalog = models::Parse(session_->CatalogText());
  ASSERT_TRUE(catalog);
  const auto rewriter = catalog->Rewriter(models::kLocalRewriterID);
  ASSERT_TRUE(rewriter);
  provision::Store store;
  store.Root = session_->DataDir() + "/models";
  store.Client = std::make_shared<platform::HttpClient>(provision::DownloadClientOptions());
  auto installed = store.EnsureRewriter(support::Context::Background(), *rewriter, nullptr);
  ASSERT_TRUE(installed) << support::MessageOf(installed.error());

  // The worker and its servers are found in the resources folder beside the program.
  const fs::path app = fs::path(session_->Folder()) / "app";
  fs::create_directories(app / "resources");
  fs::create_directory_symlink(TOVAMI_LLM_RESOURCES, app / "resources" / "llm");
  std::error_code ec;
  fs::create_hard_link(session_->Program(), app / "tovami-testhost", ec);
  if (ec) fs::copy_file(session_->Program(), app / "tovami-testhost");
  session_->SetProgram((app / "tovami-testhost").string());

  auto target = session_->Desktop().Window({"entry:field"});
  ASSERT_TRUE(target && target->Focus("field"));
  const std::string control = session_->Folder() + "/control/e2e.sock";
  Controlled program;
  ASSERT_EQ(session_->StartReady(control, program), "") << session_->LogText();
  const pid_t pid = program.pid;
  Harness& harness = *program.harness;
  // The worker is up once the rewriter reports ready.
  ASSERT_TRUE(Eventually([&] { return session_->Logged("rewrite_status", {{"outcome", "ready"}}); }, kWorker))
      << session_->LogText();
  bool worker = false;
  for (pid_t child : Session::Children(pid)) worker = worker || Comm(child) == "tovami-llm";
  EXPECT_TRUE(worker) << "no tovami-llm among the program's children";

  ASSERT_EQ(harness.Dictate(session_->HelloWave()), "");
  // The rewrite's verdict, whichever it is, and a commit of the text it left.
  ASSERT_TRUE(Eventually([&] { return session_->Logged("rewrite_final"); }, kWorker)) << session_->LogText();
  EXPECT_TRUE(Eventually([&] { return harness.Observed()["commitCount"] == 1; }, kWorker))
      << harness.Observed().dump() << session_->LogText();

  EXPECT_EQ(session_->Quit(pid, [&] {
    harness.Call("quit");
    return std::string();
  }), "");
}

// The worker draws nothing: one desktop is enough.
INSTANTIATE_TEST_SUITE_P(Desktop, EndToEndPolish, ::testing::Values(false),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

}  // namespace
}  // namespace tovami::e2e
