/*
 * Runs the real worker program as a child process and checks its output, error text and exit
 * status. The fixture writes two small random models for each test, and most tests send a whole
 * input, close it and then collect everything the worker wrote. Expected scores are computed in
 * this process with the same scorer functions on the same model files, so what is tested is the
 * protocol, the choice of model and the state kept between requests, not the numbers themselves.
 */
#include "ranker/worker.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/support/text.h"
#include "ranker/protocol.h"
#include "ranker/testing/model_writer.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace tovami::ranker {
namespace {

namespace fs = std::filesystem;
using testing::random_model;
using testing::Storage;

// The worker program as a child process with its three standard streams as pipes.
class Worker {
 public:
  explicit Worker(const std::vector<std::string>& args) {
    // Writing to a worker that has exited then returns an error instead of killing the test. The
    // ignored signal is also inherited by the child, so its own write to a closed pipe can fail
    // normally and reach its failure path.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below
    // do not carry the flag. If the child kept the write end of its own input, it would never see
    // the end of input.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_s = {TOVAMI_RANKER_PROGRAM};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers refer to the strings in `argv_s`, which must stay unchanged until the spawn
    // call returns.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, since reading output or errors would otherwise never
    // reach the end while the parent itself held a write end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Worker() {
    close_input();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
    // `wait` sets `pid_` to -1, so a child that was already reaped is neither signalled nor waited
    // for again.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // A pipe may accept only part of the bytes, so the loop continues from `done`.
  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;  // the worker stopped reading
      done += static_cast<std::size_t>(n);
    }
  }
  // May be called more than once: the -1 stops the destructor from closing a descriptor number
  // that may since have been reused.
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void close_output() {
    close(out_);
    out_ = -1;
  }
  // One line of standard output without its LF, or "<eof>".
  std::string read_line() {
    // Reading single bytes leaves everything after the LF in the pipe for the next read.
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    // A line cut short stays visible: "ab" without an LF comes back as "ab<eof>".
    return line.empty() ? "<eof>" : line + "<eof>";
  }
  // Returns only once the child's end of the pipe is closed, normally when it exits.
  std::string rest_of_output() { return read_all(out_); }
  std::string errors() { return read_all(err_); }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // Death by a signal gives -1, which cannot be mistaken for the worker's own 0 or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

constexpr const char* kFailed = "KEYBOARD_WORKER_FAILED\n";

// The leading `::` reaches GoogleTest; inside this namespace plain `testing` means the
// model-writing helpers.
class WorkerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("ranker-worker");
    dir_ = temp_->Path();
    // The two models differ in layers, context, storage and seed, so using the wrong one should
    // show in the scores.
    pick_ = write("pick.safetensors", random_model(40, 1, 2, 16, 24, Storage::F32, 21));
    scoring_ = write("scoring.safetensors", random_model(40, 2, 2, 16, 32, Storage::I8, 22));
  }
  void TearDown() override { temp_.reset(); }

  std::string write(const std::string& name, const testing::ModelSpec& spec) {
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(testing::write_file(path, testing::write_model(spec)));
    return path;
  }
  static std::shared_ptr<const SentenceModel> load(const std::string& path) {
    auto m = load_model(testsupport::ReadFile(path));
    EXPECT_TRUE(m);
    return *m;
  }
  // Runs the worker over a whole input; returns exit status, output and errors.
  struct Run {
    int status;
    std::string out, err;
  };
  Run run_all(const std::vector<std::string>& args, const std::string& input) {
    Worker w(args);
    w.send(input);
    // Closing the input must come before reading to the end of output, because the worker exits
    // only when its input ends or a request fails.
    w.close_input();
    Run r;
    r.out = w.rest_of_output();
    r.err = w.errors();
    r.status = w.wait();
    return r;
  }

  std::optional<testsupport::TempDir> temp_;
  fs::path dir_;
  std::string pick_, scoring_;
};

const std::string kReady = std::string(kReadyLine) + "\n";

TEST_F(WorkerProcess, StartUpAndProvenance) {
  Run none = run_all({}, "");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, kFailed);

  // Each bad model is a valid one with a single change, so the failure can only come from that
  // change.
  auto bad = [&](const std::string& name, auto change) {
    testing::ModelSpec s = random_model(40, 1, 2, 16, 24, Storage::F32, 23);
    change(s);
    return write(name, s);
  };
  const std::string lower = bad("lower.st", [](auto& s) { s.metadata["license"] = "apache-2.0"; });
  const std::string anon = bad("anon.st", [](auto& s) { s.metadata["attribution"] = ""; });
  const std::string broken = bad("broken.st", [](auto& s) { s.tensors.erase("ln_f.bias"); });
  // Each defect is tried in both argument positions. With a good pick model first, the empty
  // output also shows that readiness waits for the second model.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {lower}, {anon}, {pick_, lower}, {pick_, anon}, {broken}, {pick_, broken},
           {(dir_ / "absent").string()}, {pick_, (dir_ / "absent").string()}}) {
    Run r = run_all(args, "");
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_EQ(r.err, kFailed) << args.back();
  }
  // Ready, then the end of input: status 0, nothing on standard error; a third argument and
  // a partial last line change nothing.
  Run ok = run_all({pick_, scoring_, "ignored"}, R"({"score":true,"before":"","texts":["a"]})");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, kReady);
  EXPECT_EQ(ok.err, "");
}

TEST_F(WorkerProcess, ScoresAndPicks) {
  const std::string after = "abcdefghijklmnopqrst";  // 20 characters, 16 used
  const std::string score_line =
      R"({"score":true,"before":"xy","after":")" + after + R"(","texts":["a","ab","\u4e00"]})" "\n";
  auto expect_scores = [&](const std::string& model_path, const std::string& tail) {
    SentenceScorer s(load(model_path));
    return scores_reply(score_texts(s, "xy", {"a" + tail, "ab" + tail, "一" + tail}));
  };
  // With one model, that model scores too.
  Run alone = run_all({pick_}, score_line);
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(alone.out, kReady + expect_scores(pick_, after.substr(0, 16)) + "\n");
  // Guards the check above: if the full 20 characters gave the same scores, the test could not
  // tell whether the tail was cut.
  EXPECT_NE(alone.out, kReady + expect_scores(pick_, after) + "\n");

  // A second text that the pick model prefers, so the reply carries the escaped id.
  std::string second;
  // Which letter wins depends on the random weights, so the test searches for one instead of
  // fixing it. The candidates and the input length of 2 match the request built below.
  for (char c = 'a'; c <= 'z' && second.empty(); ++c) {
    SentenceScorer ps(load(pick_));
    const std::vector<PickCandidate> cands = {PickCandidate{"first", "z", "", 0, 2},
                                              PickCandidate{"x", std::string(1, c), "", 0, 2}};
    if (pick_candidate(ps, "q", cands, 2) == std::optional<std::size_t>(1)) second = std::string(1, c);
  }
  ASSERT_FALSE(second.empty());
  const std::string pick_line =
      R"({"session":"s1","input":"ab","before":"q","candidates":[)"
      R"({"id":"first","text":"z","source":"","start":0,"end":2},)"
      R"({"id":"a\"\u00e9","text":")" + second + R"(","source":"","start":0,"end":2}]})" "\n";
  const std::string expect_pick = "{\"pick\":\"a\\\"é\"}";
  const std::string phrase_line =
      R"({"session":"s2","input":"ab","before":"","candidates":[)"
      R"({"id":"p","text":"z","source":"phrase","start":0,"end":2},)"
      R"({"id":"o","text":"y","source":"","start":0,"end":2}]})" "\n";
  // The same pick is asked before and after a scoring request and must not change. The "s2" line
  // then starts a new session, and the final fragment has no LF, so five replies follow the ready
  // line.
  Run both = run_all({pick_, scoring_},
                    pick_line + score_line + pick_line + phrase_line +
                        R"({"score":true,"before":"xy","after":"","texts":["a"]})" "\n" + "{\"bef");
  EXPECT_EQ(both.status, 0);
  // One scorer computes both expected replies in request order, as the worker keeps its scoring
  // state across requests.
  SentenceScorer ss(load(scoring_));
  const std::string tail = after.substr(0, 16);
  const std::string s1 = scores_reply(score_texts(ss, "xy", {"a" + tail, "ab" + tail, "一" + tail}));
  const std::string s2 = scores_reply(score_texts(ss, "xy", {"a"}));
  EXPECT_EQ(both.out, kReady + expect_pick + "\n" + s1 + "\n" + expect_pick + "\n" +
                          "{\"pick\":\"p\"}\n" + s2 + "\n");
  EXPECT_EQ(both.err, "");
}

TEST_F(WorkerProcess, BadLinesEndTheWorker) {
  const std::string good = R"({"score":true,"before":"","texts":["a"]})";
  // A line of exactly 32768 bytes with its LF is read; one byte more is not.
  auto padded = [&](std::size_t total) {
    // Spaces go in before the closing brace, so the JSON stays valid. `good` has 40 bytes, so a
    // total of 32768 is 39 bytes, 32727 spaces, the brace and the LF.
    return good.substr(0, good.size() - 1) + std::string(total - good.size() - 1, ' ') + "}\n";
  };
  ASSERT_EQ(padded(32768).size(), 32768u);
  Run longest = run_all({pick_}, padded(32768));
  EXPECT_EQ(longest.status, 0);
  // Two line feeds: the ready line and one reply.
  EXPECT_EQ(std::count(longest.out.begin(), longest.out.end(), '\n'), 2);
  // The cases are one byte too long, far too long with no LF in reach, an empty line, two objects
  // on one line, a leading byte order mark, a number in place of a boolean, and an empty text.
  for (const std::string& bad : std::vector<std::string>{padded(32769), std::string(40000, ' '), std::string("\n"),
                                 good + good + "\n", std::string("\xEF\xBB\xBF") + good + "\n",
                                 std::string(R"({"score":1,"before":"","texts":["a"]})" "\n"),
                                 std::string(R"({"score":true,"before":"","texts":[""]})" "\n")}) {
    // The bad line sits between good ones: the count of two shows that the request before it was
    // answered and the one after it was not.
    Run r = run_all({pick_}, good + "\n" + bad + good + "\n");
    EXPECT_EQ(r.status, 1) << bad.substr(0, 60);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << bad.substr(0, 60);
    EXPECT_EQ(r.err, kFailed);
  }
}

TEST_F(WorkerProcess, NonFiniteScores) {
  // A NaN weight makes every normalizer NaN: a pick keeps the first candidate, and a
  // scoring request ends the worker without a reply.
  testing::ModelSpec spec = random_model(40, 1, 2, 16, 24, Storage::F32, 24);
  spec.tensors["tok.weight"].floats[5] = std::numeric_limits<float>::quiet_NaN();
  const std::string path = write("nan.safetensors", spec);
  const std::string pick =
      R"({"session":"s","input":"ab","before":"","candidates":[)"
      R"({"id":"one","text":"a","source":"","start":0,"end":2},)"
      R"({"id":"two","text":"b","source":"","start":0,"end":2}]})" "\n";
  // The last pick would be answered like the first if the worker were still running, so its
  // missing reply shows that the scoring request ended it.
  Run r = run_all({path}, pick + R"({"score":true,"before":"","texts":["a"]})" "\n" + pick);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kReady + "{\"pick\":\"one\"}\n");
  EXPECT_EQ(r.err, kFailed);
}

TEST_F(WorkerProcess, ClosedOutputFailsTheNextWrite) {
  Worker w({pick_});
  // Waiting for the ready line first makes sure that the write that fails is the reply and not the
  // announcement.
  EXPECT_EQ(w.read_line(), std::string(kReadyLine));
  w.close_output();
  w.send(R"({"score":true,"before":"","texts":["a"]})" "\n");
  w.close_input();
  EXPECT_EQ(w.errors(), kFailed);
  EXPECT_EQ(w.wait(), 1);
}

}  // namespace
}  // namespace tovami::ranker
