/*
 * Runs the server as a child process and drives it from both ends: Serve writes commands to its
 * input and reads its output, while testing::Client plays the text service on the socket named in
 * the first output line. A command that needs the client's answer holds the server's command loop,
 * so a test sends the command, lets the client read and answer, and reads the reply last. Events
 * and replies share one output stream, so an expected event has to be read before the reply that
 * follows it.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/infrastructure/imebridge/test_client.h"
#include "ranker/testing/model_writer.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace tovami::imebridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// tovami-ime-serve as a child process, its standard input and output as pipes.
class Serve {
 public:
  Serve(const std::string& runtime_dir, const std::string& verifier) {
    // A write to a child that has already exited then returns an error instead of killing the test
    // process. An ignored signal stays ignored across exec, so the child starts with it ignored as
    // well.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of the children. A second server that inherited
    // the write end of the first one's input would hold it open, and the first would not see its
    // input end.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made at 0 and 1 do not carry the close-on-exec flag, so these two ends survive
    // into the child.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The test's runtime folder replaces an inherited one; leaving both entries in would make the
    // result depend on which one the child finds first.
    std::vector<std::string> env_s = {"XDG_RUNTIME_DIR=" + runtime_dir};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) env_s.emplace_back(*e);
    }
    // These pointers reach into the strings of env_s, so they are gathered after that vector has
    // stopped growing. A later push could move the strings and leave the pointers dangling.
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = TOVAMI_IME_SERVE, flag = "--verifier=" + verifier;
    char* argv[] = {program.data(), flag.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. If it kept the write end of the output, read would not
    // report the end of the stream after the child exits.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Stops a child that the test did not finish, for instance after a failed ASSERT. Finish sets
  // in_ and pid_ to -1, so neither is closed or killed a second time.
  ~Serve() {
    if (in_ >= 0) close(in_);
    close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Command(const json& cmd) {
    const std::string line = cmd.dump() + "\n";
    // A short write counts as a failure too. The ASSERT leaves this method, not the test that
    // called it.
    ASSERT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::optional<json> Line(std::chrono::milliseconds timeout = 30s) {  // a bound: the serve process may start slowly
    // The deadline is fixed on entry, so partial data does not extend it: if half a line comes
    // after 10 s of the default 30 s, the next poll waits at most 20 s.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before polling because one read can bring several lines. Polling
      // first could time out with a complete line already in hand.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        // Plain json sorts its keys, so the strings expected from Serve list them alphabetically,
        // whatever order the server wrote. Client::Read keeps the order on the wire.
        auto line = json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Closing the input is the stop signal, after which this waits for the exit with no time limit.
  // It returns the exit status, or -1 when the child died by a signal or was not running.
  int Finish() {
    close(in_);
    in_ = -1;
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the socket path must fit a socket address.
    temp_.emplace("ime-serve");
    dir_ = temp_->Path();
  }
  // The Serve objects are locals of the test body, so their children are gone before the folder is
  // released.
  void TearDown() override { temp_.reset(); }
  std::optional<testsupport::TempDir> temp_;
  fs::path dir_;
};

TEST_F(ServeTest, DictatesThroughTheTextServiceSocket) {
  Serve serve(dir_.string(), "peer");
  auto listening = serve.Line();
  ASSERT_TRUE(listening);
  EXPECT_EQ((*listening)["event"], "listening");
  // The client connects to the path that the server announced; the next check pins its form, with
  // the user id at the end.
  const std::string path = (*listening)["path"];
  EXPECT_EQ(path, (dir_ / "tovami" / ("Tovami.Voice.TSF." + std::to_string(geteuid()))).string());

  // A second server on the same socket refuses to start.
  Serve second(dir_.string(), "none");
  auto refused = second.Line();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["event"], "error");
  EXPECT_EQ(second.Finish(), 1);

  testing::Client tsf(path);
  ASSERT_TRUE(tsf.Connected());
  // The hello leaves out keyboard-vocabulary-v1, which matters for the vocabulary command at the
  // end of this test.
  tsf.Send({{"op", "hello"}, {"build", "b"}, {"protocol", 2}, {"capabilities", {"keyboard-ranking-v2"}}});
  tsf.Send({{"op", "activate"}, {"activation", "A1"}, {"client", "Windows editor"}});
  tsf.Send({{"op", "dictate"}, {"activation", "A1"}});
  EXPECT_EQ(serve.Line()->dump(), R"({"event":"dictate"})");
  tsf.Send({{"op", "keyboard_freeze"}, {"activation", "A1"}, {"revision", 1}});
  // No ranker command was sent, so there is no ranking stage and the freeze is reported as
  // ranking_disabled.
  EXPECT_EQ(serve.Line()->dump(), R"({"count":0,"event":"ranking","reason":"ranking_disabled"})");

  serve.Command({{"cmd", "capture"}, {"session", "s1"}});
  auto begin = tsf.Read();
  ASSERT_TRUE(begin);
  EXPECT_EQ((*begin)["op"], "begin");
  // The capture reply waits for this acknowledgement. Reading it from Serve before sending begun
  // would run into the time limit.
  tsf.Send({{"op", "begun"}, {"activation", "A1"}, {"session", "s1"}});
  EXPECT_EQ(serve.Line()->dump(), R"({"cmd":"capture","error":null,"target":"ime:A1:s1"})");
  serve.Command({{"cmd", "mark"}, {"revision", 1}, {"text", "ni"}});
  EXPECT_EQ(tsf.Read()->dump(), R"({"op":"mark","activation":"A1","session":"s1","text":"ni","revision":1})");
  EXPECT_EQ(serve.Line()->dump(), R"({"cmd":"mark","error":null})");
  // Revision 1 has been used, so the repeat is refused. The commit that follows still succeeds,
  // which shows that the refusal does not end the session.
  serve.Command({{"cmd", "mark"}, {"revision", 1}, {"text", "ni"}});
  EXPECT_EQ(serve.Line()->dump(), R"({"cmd":"mark","error":"TARGET_CHANGED: input method ownership changed"})");
  serve.Command({{"cmd", "commit"}, {"text", "你"}});
  EXPECT_EQ((*tsf.Read())["op"], "commit");
  tsf.Send({{"op", "committed"}, {"activation", "A1"}, {"session", "s1"}});
  EXPECT_EQ(serve.Line()->dump(), R"({"cmd":"commit","error":null,"failure":null,"outcome":"applied"})");

  serve.Command({{"cmd", "capture"}, {"session", "s2"}});
  EXPECT_EQ((*tsf.Read())["session"], "s2");
  tsf.Send({{"op", "begun"}, {"activation", "A1"}, {"session", "s2"}});
  EXPECT_EQ((*serve.Line())["target"], "ime:A1:s2");
  tsf.Send({{"op", "deactivate"}, {"activation", "A1"}});
  EXPECT_EQ(serve.Line()->dump(), R"({"event":"leave"})");
  // The client has already left, yet cancelling the captured session reports no error.
  serve.Command({{"cmd", "cancel"}});
  EXPECT_EQ(serve.Line()->dump(), R"({"cmd":"cancel","error":null})");
  serve.Command({{"cmd", "vocabulary"}, {"terms", json::array()}});
  // SyncKeyboardVocabulary answers busy without an activation or without the vocabulary
  // capability; this client has deactivated and did not announce the capability.
  EXPECT_EQ(serve.Line()->dump(), R"({"cmd":"vocabulary","error":"keyboard vocabulary host unavailable or busy"})");
  EXPECT_EQ(serve.Finish(), 0);
}

// Covers the rule in Run that a failed capture keeps the earlier identity and token: after s2 is
// refused, mark and commit must still reach the client under s1.
TEST_F(ServeTest, ARefusedCaptureLeavesTheHeldSessionToDrive) {
  Serve serve(dir_.string(), "peer");
  auto listening = serve.Line();
  ASSERT_TRUE(listening);
  testing::Client tsf((*listening)["path"].get<std::string>());
  tsf.Send({{"op", "hello"}, {"build", "b"}, {"protocol", 2}});
  tsf.Send({{"op", "activate"}, {"activation", "A1"}, {"client", "Windows editor"}});
  tsf.Send({{"op", "dictate"}, {"activation", "A1"}});
  EXPECT_EQ(serve.Line()->dump(), R"({"event":"dictate"})");  // the server has seen the activation
  serve.Command({{"cmd", "capture"}, {"session", "s1"}});
  ASSERT_TRUE(tsf.Read());
  tsf.Send({{"op", "begun"}, {"activation", "A1"}, {"session", "s1"}});
  EXPECT_EQ((*serve.Line())["target"], "ime:A1:s1");
  // Session s1 is still open, so this capture is refused at once and needs no answer from the
  // client.
  serve.Command({{"cmd", "capture"}, {"session", "s2"}});
  EXPECT_EQ(serve.Line()->dump(),
            R"({"cmd":"capture","error":"TARGET_CHANGED: input method already owns a session","target":null})");
  serve.Command({{"cmd", "mark"}, {"revision", 1}, {"text", "ni"}});
  EXPECT_EQ(tsf.Read()->dump(), R"({"op":"mark","activation":"A1","session":"s1","text":"ni","revision":1})");
  EXPECT_EQ(serve.Line()->dump(), R"({"cmd":"mark","error":null})");
  serve.Command({{"cmd", "commit"}, {"text", "你"}});
  EXPECT_EQ((*tsf.Read())["session"], "s1");
  tsf.Send({{"op", "committed"}, {"activation", "A1"}, {"session", "s1"}});
  EXPECT_EQ(serve.Line()->dump(), R"({"cmd":"commit","error":null,"failure":null,"outcome":"applied"})");
}

TEST_F(ServeTest, TheInstalledVerifierRefusesAClientThatDoesNotMapAnInstalledBuild) {
  Serve serve(dir_.string(), "installed");
  auto listening = serve.Line();
  ASSERT_TRUE(listening);
  testing::Client tsf((*listening)["path"].get<std::string>());
  tsf.Send({{"op", "hello"}, {"build", "b"}, {"protocol", 2}});
  // Waiting for the close makes sure the verdict has been reached before the capture is sent, so
  // the error below is the verifier's.
  EXPECT_TRUE(tsf.EndsWithin(20s));
  serve.Command({{"cmd", "capture"}, {"session", "s1"}});
  EXPECT_EQ(serve.Line()->dump(),
            R"({"cmd":"capture","error":"ARTIFACT_UNVERIFIED: input method artifact unverified","target":null})");
}

TEST_F(ServeTest, RanksThroughTheRealWorkerAndPublishesVocabulary) {
  using ranker::testing::random_model;
  using ranker::testing::Storage;
  const std::string pick = (dir_ / "pick.safetensors").string(), score = (dir_ / "score.safetensors").string();
  ASSERT_TRUE(ranker::testing::write_file(pick, ranker::testing::write_model(random_model(40, 1, 2, 16, 24, Storage::F32, 5))));
  ASSERT_TRUE(ranker::testing::write_file(score, ranker::testing::write_model(random_model(40, 1, 2, 16, 24, Storage::I8, 6))));
  Serve serve(dir_.string(), "peer");
  auto listening = serve.Line();
  ASSERT_TRUE(listening);
  // A program that cannot start must give an error and leave the loop running; the same command
  // with the real program then succeeds.
  serve.Command({{"cmd", "ranker"}, {"program", "/nonexistent"}, {"pick", pick}, {"score", score}});
  EXPECT_NE((*serve.Line())["error"], nullptr);
  // Sent before the client connects, so its first rank request already finds a worker.
  serve.Command({{"cmd", "ranker"}, {"program", TOVAMI_RANKER_PROGRAM}, {"pick", pick}, {"score", score}});
  EXPECT_EQ(serve.Line()->dump(), R"({"cmd":"ranker","error":null})");

  testing::Client tsf((*listening)["path"].get<std::string>());
  tsf.Send({{"op", "hello"}, {"build", "b"}, {"protocol", 2},
            {"capabilities", {"keyboard-ranking-v2", "keyboard-vocabulary-v1", "keyboard-ordering-v1"}}});
  tsf.Send({{"op", "activate"}, {"activation", "A1"}, {"client", "Windows editor"}});
  // Session A1 and generation 1 belong to the activation, and the end of 3 is the length of "shi".
  json request = {{"session_id", "A1"}, {"generation", 1}, {"revision", 1}, {"input", "shi"}, {"before", "今天"},
                  {"candidates", {{{"id", "c1"}, {"text", "是"}, {"source", "rime"}, {"end", 3}},
                                  {{"id", "c2"}, {"text", "时"}, {"source", "rime"}, {"end", 3}}}}};
  tsf.Send({{"op", "keyboard_rank"}, {"activation", "A1"}, {"revision", 1}, {"rankRequest", request}});
  auto ranked = tsf.Read();
  ASSERT_TRUE(ranked);
  EXPECT_EQ((*ranked)["op"], "keyboard_ranked");
  EXPECT_EQ((*ranked)["status"], "ok");
  EXPECT_EQ((*ranked)["revision"], 1);
  EXPECT_EQ((*ranked)["rankResult"]["template"], "zindrel-0.2.0");
  EXPECT_EQ((*ranked)["rankResult"]["session_id"], "A1");
  EXPECT_EQ((*ranked)["rankResult"]["candidates"].size(), 2u);
  // The count is the number of candidates in the proposal, here c1 and c2.
  EXPECT_EQ(serve.Line()->dump(), R"({"count":2,"event":"ranking","reason":"proposal_sent"})");
  tsf.Send({{"op", "keyboard_rank_applied"}, {"activation", "A1"}, {"revision", 1}});
  EXPECT_EQ(serve.Line()->dump(), R"({"count":0,"event":"ranking","reason":"proposal_applied"})");
  // The same revision again is stale. It produces a diagnostic and no answer to the client.
  tsf.Send({{"op", "keyboard_rank"}, {"activation", "A1"}, {"revision", 1}, {"rankRequest", request}});
  EXPECT_EQ(serve.Line()->dump(), R"({"count":0,"event":"ranking","reason":"stale_revision"})");
  // Revision 2 is new, so the request gets past the stale check; generation 2 does not fit the
  // activation and makes it invalid.
  request["generation"] = 2;
  request["revision"] = 2;
  tsf.Send({{"op", "keyboard_rank"}, {"activation", "A1"}, {"revision", 2}, {"rankRequest", request}});
  EXPECT_EQ(serve.Line()->dump(), R"({"count":0,"event":"ranking","reason":"invalid_request"})");
  // With one eligible candidate and a known reason, the report repeats the client's own reason and
  // count.
  tsf.Send({{"op", "keyboard_rank_skipped"}, {"activation", "A1"}, {"revision", 3}, {"eligibleCount", 1},
            {"rankingReason", "non_chinese"}});
  EXPECT_EQ(serve.Line()->dump(), R"({"count":1,"event":"ranking","reason":"non_chinese"})");
  // Two or more eligible, or an unknown reason: frozen without a report.
  tsf.Send({{"op", "keyboard_rank_skipped"}, {"activation", "A1"}, {"revision", 4}, {"eligibleCount", 2},
            {"rankingReason", "non_chinese"}});
  tsf.Send({{"op", "keyboard_freeze"}, {"activation", "A1"}, {"revision", 5}});
  // This has to be the very next line, which is what proves that revision 4 produced no report.
  EXPECT_EQ(serve.Line()->dump(), R"({"count":0,"event":"ranking","reason":"freeze"})");

  serve.Command({{"cmd", "vocabulary"}, {"terms", {{{"id", "t1"}, {"text", "你好"}, {"reading", "ni hao"}}}}});
  auto query = tsf.Read();
  ASSERT_TRUE(query);
  EXPECT_EQ((*query)["op"], "vocabulary_query");
  // The client says it holds revision 7, so the publish below must carry 8. The request number is
  // echoed to tie the answer to this exchange.
  tsf.Send({{"op", "vocabulary_state"}, {"activation", "A1"}, {"request", (*query)["request"]}, {"vocabularyRevision", 7},
            {"status", "ok"}});
  auto publish = tsf.Read();
  ASSERT_TRUE(publish);
  EXPECT_EQ(publish->dump(), R"({"request":1,"vocabularyRevision":8,"terms":[{"id":"t1","text":"你好","reading":"ni hao"}],)"
                             R"("op":"vocabulary_publish","activation":"A1","text":""})");
  tsf.Send({{"op", "vocabulary_published"}, {"activation", "A1"}, {"request", 1}, {"vocabularyRevision", 8},
            {"status", "ok"}});
  EXPECT_EQ(serve.Line()->dump(), R"({"cmd":"vocabulary","error":null})");
  // A refusal status is a rejected snapshot.
  serve.Command({{"cmd", "vocabulary"}, {"terms", json::array()}});
  query = tsf.Read();
  // No vocabularyRevision is given here, which reads as 0, so the next publish carries 1. The
  // request number has risen to 2 with the second exchange.
  tsf.Send({{"op", "vocabulary_state"}, {"activation", "A1"}, {"request", 2}, {"status", "ok"}});
  publish = tsf.Read();
  EXPECT_EQ((*publish)["terms"].dump(), "[]");
  EXPECT_EQ((*publish)["vocabularyRevision"], 1);
  tsf.Send({{"op", "vocabulary_published"}, {"activation", "A1"}, {"request", 2}, {"status", "refused"}});
  EXPECT_EQ(serve.Line()->dump(), R"({"cmd":"vocabulary","error":"keyboard vocabulary snapshot rejected"})");
}

}  // namespace
}  // namespace tovami::imebridge
