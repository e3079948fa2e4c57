/*
 * Runs the client against a scripted worker process and checks both sides: what callers get back,
 * and which lines reached the worker. The load request's model sets how the worker behaves, the
 * rewrite text picks its answer, and the runtime field carries the path of the log in which it
 * records the lines it reads. The cases go from plain results through start failures, cancels and
 * deadlines to a worker that dies, answers nonsense or stops responding.
 */
#include "desktop/infrastructure/llm/client/client.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "core/domain/errors.h"
#include "testsupport/temp_dir.h"

namespace tovami::llm::client {
namespace {

namespace fs = std::filesystem;
using domain::ErrorCode;
using std::chrono::milliseconds;

// Each test has its own temporary folder and log, so line counts and ids start afresh.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("tovami-client");
    dir_ = temp_->Path();
    log_ = (dir_ / "lines.log").string();
  }
  void TearDown() override { temp_.reset(); }

  Settings For(const std::string& model) {
    Settings s;
    s.Program = TOVAMI_FAKE_LLM_WORKER;
    // The worker takes this as its log path, which is how Lines can later see what was sent.
    s.Runtime = log_;
    s.Model = model;
    s.Threads = 2;
    s.MaxLength = 4096;
    s.MaxNewTokens = 2048;
    return s;
  }
  // Returns null when the start fails, after recording the failure; callers use the pointer
  // without checking it.
  std::shared_ptr<Client> Started(const std::string& model = "plain") {
    auto started = Client::Start(support::Context::Background(), For(model));
    EXPECT_TRUE(started) << (started ? "" : started.error()->Message());
    return started ? started->client : nullptr;
  }
  // Reads the log as it is at this moment. To see the close line too, call it after Close, which
  // waits for the worker's end. A log that does not exist yet gives an empty list.
  std::vector<nlohmann::json> Lines() {
    std::ifstream in(log_);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  static ports::RewriteRequest Req(const std::string& text) {
    ports::RewriteRequest r;
    // With generation 3 the session key becomes "s1#3", which the tests look for in the log.
    r.Identity = {"s1", 3};
    r.Text = text;
    r.Scene = "chat";
    r.Punctuation = domain::Punctuation::kFull;
    return r;
  }

  std::optional<testsupport::TempDir> temp_;
  fs::path dir_;
  std::string log_;
};

// An ASSERT in a helper leaves only the helper, so the test that called it goes on after a null
// error.
void ExpectFailure(const support::Err& err, ErrorCode code, const std::string& phase, const std::string& reason) {
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(domain::DiagnosticCodeOf(err), code) << err->Message();
  EXPECT_EQ(domain::PhaseOf(err), phase) << err->Message();
  EXPECT_EQ(domain::ReasonOf(err), reason) << err->Message();
}

TEST_F(ClientTest, NumbersRequestsAndCarriesResults) {
  auto started = Client::Start(support::Context::Background(), For("plain"));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->load.LoadMs, 12.5);
  EXPECT_EQ(started->load.PromptID, "selector-contextual-v5+contextual-editing-v1");
  auto c = started->client;

  auto rewrite = c->Rewrite(support::Context::Background(), Req("um hello"));
  ASSERT_TRUE(rewrite) << rewrite.error()->Message();
  EXPECT_EQ(rewrite->Text, "um hello");
  EXPECT_EQ(rewrite->Cleanup.Text, domain::CleanSpeech("um hello").Text);
  EXPECT_EQ(rewrite->InputTokens, 10);
  EXPECT_EQ(rewrite->ReusedTokens, 4);
  EXPECT_EQ(rewrite->DecodeMs, 2.5);

  auto history = Req("second");
  history.Context.History = {"earlier dictation"};
  // A history entry alone makes the context non-empty, so this request carries one while the first
  // rewrite does not.
  ASSERT_TRUE(c->Rewrite(support::Context::Background(), history));
  auto done = c->Complete(support::Context::Background(), prompt::Chat({{"user", "next"}}, 8));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Text, "next");
  EXPECT_EQ(done->OutputTokens, 2);
  // Uses the same identity as the rewrites, since the session key is built from it.
  c->End({"s1", 3});
  EXPECT_TRUE(c->Alive());
  c->Close();
  EXPECT_FALSE(c->Alive());

  auto lines = Lines();
  // Six lines: load, two rewrites, one completion, end and close. Their ids run from 1 to 6
  // without a gap because close takes its number from the same counter as the others.
  ASSERT_EQ(lines.size(), 6u);
  std::vector<std::uint64_t> ids;
  for (auto& l : lines) ids.push_back(l["id"]);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(lines[0]["op"], "load");
  EXPECT_EQ(lines[0]["threads"], 2);
  EXPECT_EQ(lines[1]["session"], "s1#3");
  EXPECT_FALSE(lines[1].contains("context"));  // empty context left out
  EXPECT_EQ(lines[2]["context"].dump(), R"({"After":"","Before":"","History":["earlier dictation"],"Screen":""})");
  EXPECT_EQ(lines[4]["op"], "end");
  EXPECT_EQ(lines[5]["op"], "close");
}

TEST_F(ClientTest, StartFailures) {
  // The three ways a start can fail: the worker exits before answering the load, it answers with a
  // failure, or the program cannot be started at all. "fail-load" sends no phase or reason of its
  // own, so the client's defaults "worker" and "worker_failed" show up.
  struct Case {
    std::string program, model, reason, text;
  } cases[] = {
      {TOVAMI_FAKE_LLM_WORKER, "exit-on-load", "worker_exited", "MODEL_UNSUPPORTED: llm worker exited"},
      {TOVAMI_FAKE_LLM_WORKER, "fail-load", "worker_failed", "MODEL_UNSUPPORTED: model already loaded"},
      {(dir_ / "missing-llm").string(), "plain", "worker_start_failed", "MODEL_UNSUPPORTED: llm worker start"},
  };
  for (const auto& c : cases) {
    auto s = For(c.model);
    s.Program = c.program;
    auto started = Client::Start(support::Context::Background(), s);
    ASSERT_FALSE(started) << c.model;
    ExpectFailure(started.error(), ErrorCode::kModelUnsupported, "worker", c.reason);
    EXPECT_EQ(started.error()->Message(), c.text);
  }
}

TEST_F(ClientTest, WorkerFailureKeepsItsPhaseAndTheWorkerAlive) {
  auto c = Started();
  auto r = c->Rewrite(support::Context::Background(), Req("fail"));
  ASSERT_FALSE(r);
  // The phase and reason come from the worker's reply, not from the client's defaults.
  ExpectFailure(r.error(), ErrorCode::kModelUnsupported, "formatting", "rewrite_truncated");
  EXPECT_TRUE(c->Alive());

  auto cancelled = c->Rewrite(support::Context::Background(), Req("cancelled"));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(domain::CodeOf(cancelled.error()), ErrorCode::kCancelled);
  // A cancel reported by the worker has no diagnostic phase, which tells it apart from one caused
  // by the caller's context.
  EXPECT_EQ(domain::PhaseOf(cancelled.error()), "");
  c->Close();
}

TEST_F(ClientTest, CancelAndDeadline) {
  auto c = Started();
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  // The context has ended before the call, yet the request is still written and then followed by
  // its cancel. The delay of 50 ms keeps a reply from arriving first.
  cancel();
  auto r = c->Rewrite(ctx, Req("delay:50"));
  ASSERT_FALSE(r);
  ExpectFailure(r.error(), ErrorCode::kCancelled, "worker", "rewrite_cancelled");

  auto [late, stop] = support::WithTimeout(support::Context::Background(), support::Clock::Real(), milliseconds(100));
  // The worker holds the rewrite until it is sent the cancel, so the deadline always comes first.
  auto t = c->Rewrite(late, Req("hold:" + (dir_ / "never").string()));
  stop();
  ASSERT_FALSE(t);
  ExpectFailure(t.error(), ErrorCode::kCancelled, "worker", "rewrite_timeout");
  EXPECT_EQ(domain::CodeOf(t.error()), ErrorCode::kCancelled);
  // One error must count both as CANCELLED and as an expired deadline, so its message has two
  // lines and its cause is the deadline.
  EXPECT_TRUE(support::IsDeadlineExceeded(t.error()));
  EXPECT_EQ(t.error()->Message().rfind("CANCELLED: rewrite cancelled\n", 0), 0u);
  EXPECT_TRUE(c->Alive());
  c->Close();

  auto lines = Lines();
  // At least load, rewrite, cancel and the second rewrite are expected; later lines do not matter
  // here.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1]["op"], "rewrite");
  // Load took id 1 and the rewrite id 2, so the cancel targets 2. It has no number of its own and
  // goes out with id 0.
  EXPECT_EQ(lines[2].dump(), R"({"id":0,"op":"cancel","target":2,"version":2})");
}

TEST_F(ClientTest, ConcurrentCallsGetTheirOwnReplies) {
  auto c = Started();
  // Either request may reach the worker first. What counts is that each caller gets the text it
  // sent, which holds only if replies are matched by id.
  auto slow = std::async(std::launch::async, [&] { return c->Rewrite(support::Context::Background(), Req("delay:150")); });
  auto quick = std::async(std::launch::async, [&] { return c->Rewrite(support::Context::Background(), Req("quick")); });
  auto a = slow.get();
  auto b = quick.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Text, "delay:150");
  EXPECT_EQ(b->Text, "quick");
  c->Close();
}

TEST_F(ClientTest, DeadWorkerFailsAtOnceAndWritesNothing) {
  auto c = Started();
  auto r = c->Rewrite(support::Context::Background(), Req("crash"));
  ASSERT_FALSE(r);
  ExpectFailure(r.error(), ErrorCode::kModelUnsupported, "worker", "worker_exited");
  // Can be checked without waiting, because the reader marks the client dead before it wakes the
  // failed call.
  EXPECT_FALSE(c->Alive());
  std::size_t before = Lines().size();
  auto again = c->Rewrite(support::Context::Background(), Req("hello"));
  ASSERT_FALSE(again);
  EXPECT_EQ(domain::ReasonOf(again.error()), "worker_exited");
  // An unchanged log shows that the second call was refused before anything was written.
  EXPECT_EQ(Lines().size(), before);
  c->Close();
}

TEST_F(ClientTest, UnreadableReplyEndsTheWorkerAtOnce) {
  // One reply is not JSON; the other is a single line with 9 << 20, or 9437184, bytes of text.
  for (const char* text : {"garbage", "huge"}) {
    // A worker that ignores close with a minute's grace: only ending it at once is quick.
    auto s = For("ignore-close");
    s.CloseGrace = std::chrono::seconds(60);
    auto started = Client::Start(support::Context::Background(), s);
    ASSERT_TRUE(started);
    auto c = started->client;
    auto t0 = std::chrono::steady_clock::now();
    auto r = c->Rewrite(support::Context::Background(), Req(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(domain::ReasonOf(r.error()), "worker_exited");
    // Far above the time needed and well under the 60 seconds of grace, so a slow machine passes
    // but waiting out the grace fails.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << text;
    EXPECT_FALSE(c->Alive());
  }
}

TEST_F(ClientTest, OverLongRequestIsRefusedAndTheWorkerStaysUsable) {
  auto c = Started();
  // The text alone fills the limit, so the encoded line with its other fields must go over it.
  auto r = c->Rewrite(support::Context::Background(), Req(std::string(protocol::kMaxLineBytes, 'a')));
  ASSERT_FALSE(r);
  ExpectFailure(r.error(), ErrorCode::kRewriteRejected, "worker", "worker_request_too_large");
  EXPECT_TRUE(c->Alive());
  // The refused request must leave no partial line behind, or this one could not be read.
  auto ok = c->Rewrite(support::Context::Background(), Req("after"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Text, "after");
  c->Close();
}

TEST_F(ClientTest, WedgedWorkerDoesNotHoldEndOrClose) {
  // The worker looks for these words anywhere in the model name, so one name can switch on both
  // habits.
  auto s = For("ignore-close wedge-end");
  s.CloseGrace = milliseconds(300);
  s.EndLimit = milliseconds(300);
  auto started = Client::Start(support::Context::Background(), s);
  ASSERT_TRUE(started);
  auto c = started->client;
  auto t0 = std::chrono::steady_clock::now();
  c->End({"s", 1});
  // End gets no answer and must last the full limit; returning sooner would mean that it did not
  // wait.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(300));
  // A request that timed out does not mark the client dead; only the end of the reader does.
  EXPECT_TRUE(c->Alive());
  c->Close();  // the worker ignores close: its group is ended after the grace
  EXPECT_FALSE(c->Alive());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));  // bounded, not hung
}

// Pins the defaults, since the tests above replace them with shorter or longer times.
TEST(ClientLimits, Defaults) {
  Settings s;
  EXPECT_EQ(s.CloseGrace, std::chrono::seconds(5));
  EXPECT_EQ(s.EndLimit, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tovami::llm::client
