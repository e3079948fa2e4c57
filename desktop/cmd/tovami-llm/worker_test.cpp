// tovami-llm run as a child with pipes, against our llama-server on tiny models.
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "desktop/cmd/tovami-llm/worker.h"
#include "platform/proc/proc_entry.h"
#include "platform/process_group.h"
#include "speech/testing/gguf_writer.h"
#include "tools/llama-server/testing/tiny_model.h"
#include "testsupport/wait.h"

namespace tovami::llm::worker {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Holds the built worker and also serves as the default runtime folder that Load names.
const std::string kResources = std::string(TOVAMI_BUILD_DIR) + "/resources/llm";

// Runs the built worker as a child with its own temporary folder and talks to it over pipes. The
// folder is declared before the process, so it is removed after the process object is gone.
class Worker {
 public:
  explicit Worker(llama_testing::TinyKind kind = llama_testing::TinyKind::kRiggedStop,
                  const std::string& tmp_name = "tmp") {
    llama_testing::TinyOptions o;
    o.kind = kind;
    o.context = 16384;
    llama_testing::WriteTinyModel(dir_.path(), "Qwen3.5-2B-Q4_K_M.gguf", o);
    tmp_ = dir_.path() / tmp_name;
    fs::create_directory(tmp_);
    // env sets the variables and then becomes the worker by exec, so Pid() is the worker's own.
    // TMPDIR puts the worker's private folders under tmp_, where the tests can count them. The
    // GGML_ and llama_arg_ entries are planted for the test that checks what the server inherits.
    auto p = platform::ProcessGroup::Start(
        {{"/usr/bin/env", "TMPDIR=" + tmp_.string(), "GGML_SEEN=1", "llama_arg_x=1", kResources + "/tovami-llm"}, true});
    if (!p) throw std::runtime_error("start failed");
    proc_ = std::move(*p);
  }
  ~Worker() {
    proc_->Stop();
    proc_->Wait();
  }

  void Send(const json& j) { ASSERT_FALSE(proc_->Write(j.dump() + "\n")); }
  void SendRaw(const std::string& s) { ASSERT_FALSE(proc_->Write(s)); }
  // For a line the worker refuses: it may exit before it has read all of it.
  void SendRefused(const std::string& s) { (void)proc_->Write(s); }
  // Gives the next reply line, keeping what was read beyond it in buf_ for the following call. A
  // null json means that the output ended or could not be read, which the tests use to show that
  // no further reply came.
  json Next() {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line);
      }
      char tmp[4096];
      auto n = proc_->Read(tmp, sizeof tmp);
      if (!n || *n == 0) return json();
      buf_.append(tmp, *n);
    }
  }
  // Reads until the worker closes its output, so it returns only once the worker is ending. The
  // bytes are left unparsed for tests that compare the exact wire form.
  std::string RawRest() {
    char tmp[4096];
    for (;;) {
      auto n = proc_->Read(tmp, sizeof tmp);
      if (!n || *n == 0) return buf_;
      buf_.append(tmp, *n);
    }
  }
  // Returns whichever reply comes next, so earlier requests must have had their replies read
  // before this is called.
  json Load(int id, int max_length = 16384, const std::string& runtime = kResources, int max_new_tokens = 256) {
    Send({{"version", 2}, {"id", id}, {"op", "load"}, {"runtime", runtime}, {"model", dir_.path().string()},
          {"threads", 1}, {"maxLength", max_length}, {"maxNewTokens", max_new_tokens}});
    return Next();
  }
  int Wait() { return proc_->Wait(); }
  int Pid() const { return proc_->Pid(); }
  const fs::path& Tmp() const { return tmp_; }
  // Counts the worker's runtime folders: 1 while a server is loaded, 0 once the engine has cleaned
  // up.
  size_t PrivateFolders() const {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(tmp_))
      if (e.path().filename().string().starts_with("tovami-llm-")) ++n;
    return n;
  }
  platform::ProcessGroup& Proc() { return *proc_; }

 private:
  speech::fixtures::TempDir dir_;
  fs::path tmp_;
  std::unique_ptr<platform::ProcessGroup> proc_;
  std::string buf_;
};

// The text is the same for each call, so two rewrites in one session give the same prompt and the
// second can be served from the cache.
json Rewrite(int id, const std::string& session, const std::string& op = "rewrite") {
  return {{"version", 2}, {"id", id}, {"op", op}, {"session", session}, {"scene", "chat"},
          {"text", "hello there, this is a test"}};
}

// Queues seven requests before reading a reply, so the order of the replies is checked as well.
// Each failure leaves the worker running; it is close that ends it.
TEST(TovamiLlm, RequestsWithoutAModel) {
  Worker w;
  w.Send({{"version", 2}, {"id", 1}, {"op", "Rewrite"}});
  w.Send({{"version", 2}, {"id", 2}, {"op", "rewrite"}});
  w.Send({{"version", 2}, {"id", 3}, {"op", "complete"}});
  w.Send({{"version", 2}, {"id", 4}, {"op", "load"}, {"threads", 0}, {"maxLength", 9}, {"maxNewTokens", 9}});
  // Keys are matched without regard to case, whereas the op value is not: "Rewrite" above is
  // unsupported.
  w.Send({{"VERSION", 2}, {"ID", 5}, {"OP", "end"}});
  w.Send({{"version", 2}, {"id", 6}, {"op", "close"}});
  // Comes after close, so it gets no reply and the output simply ends.
  w.Send({{"version", 2}, {"id", 7}, {"op", "end"}});
  EXPECT_EQ(w.Next(), (json{{"id", 1}, {"ok", false}, {"error", "unsupported op \"Rewrite\""}}));
  EXPECT_EQ(w.Next()["error"], "model not loaded");
  EXPECT_EQ(w.Next()["error"], "completion model or request unavailable");
  EXPECT_EQ(w.Next()["error"], "threads and token budgets are required");
  EXPECT_EQ(w.Next(), (json{{"id", 5}, {"ok", false}, {"error", "model not loaded"}}));
  EXPECT_EQ(w.Next(), (json{{"id", 6}, {"ok", true}}));
  EXPECT_EQ(w.Next(), json());
  EXPECT_EQ(w.Wait(), 0);
}

// When a key appears in two spellings the exact one counts, whichever comes first. Both orders are
// sent raw, since a json object would sort its keys. The replies are compared as bytes because
// parsing would undo the markup escapes.
TEST(TovamiLlm, ExactKeyWinsOverOtherCaseAndMarkupIsEscaped) {
  Worker w;
  w.SendRaw("{\"version\":2,\"id\":1,\"op\":\"end\",\"OP\":\"x\"}\n");
  w.SendRaw("{\"version\":2,\"id\":2,\"OP\":\"x\",\"op\":\"end\"}\n");
  w.Send({{"version", 2}, {"id", 3}, {"op", "<&>"}});
  w.Proc().CloseInput();
  EXPECT_EQ(w.RawRest(),
            "{\"id\":1,\"ok\":false,\"error\":\"model not loaded\"}\n"
            "{\"id\":2,\"ok\":false,\"error\":\"model not loaded\"}\n"
            "{\"id\":3,\"ok\":false,\"error\":\"unsupported op \\\"\\u003c\\u0026\\u003e\\\"\"}\n");
  EXPECT_EQ(w.Wait(), 0);
}

// An empty line and a wrong version are treated like broken JSON: no reply, and status 2.
TEST(TovamiLlm, InvalidLinesEndWithStatusTwo) {
  for (const std::string& line : {std::string("\n"), json({{"version", 1}, {"id", 1}, {"op", "end"}}).dump() + "\n"}) {
    Worker w;
    w.SendRaw(line);
    EXPECT_EQ(w.Next(), json());
    EXPECT_EQ(w.Wait(), 2);
  }
}

TEST(TovamiLlm, LineLimitIsEightMebibytes) {
  const size_t limit = 8u << 20;
  // The longest accepted line: a request padded by an unknown key, its line feed included.
  json base = {{"version", 2}, {"id", 9}, {"op", "end"}, {"pad", ""}};
  // The unpadded request is 40 bytes, so pad is 8388608 - 1 - 40 = 8388567. Each 'x' adds one
  // byte, and the 1 is the line feed.
  const size_t pad = limit - 1 - base.dump().size();
  {
    Worker w;
    base["pad"] = std::string(pad, 'x');
    w.SendRaw(base.dump() + "\n");
    EXPECT_EQ(w.Next()["error"], "model not loaded");
    w.Proc().CloseInput();
    EXPECT_EQ(w.Wait(), 0);
  }
  {
    Worker w;
    w.Send({{"version", 2}, {"id", 1}, {"op", "end"}});
    // One byte over the limit. The request queued before it is still answered, because an overlong
    // line lets the queue drain, and only then does the worker end with status 2.
    base["pad"] = std::string(pad + 1, 'x');
    w.SendRefused(base.dump() + "\n");
    EXPECT_EQ(w.Next()["id"], 1);
    EXPECT_EQ(w.Next(), json());
    EXPECT_EQ(w.Wait(), 2);
  }
}

// Walks one model through its whole life in a single worker, as later steps rest on earlier ones:
// the reuse check needs the preceding rewrite of the same session, and the folder count at the end
// needs the load at the start.
TEST(TovamiLlm, LoadRewriteReuseCancelReloadAndClose) {
  Worker w;
  json loaded = w.Load(1);
  ASSERT_EQ(loaded["ok"], true) << loaded.dump();
  EXPECT_EQ(loaded["promptId"], "selector-contextual-v5+contextual-editing-v1");
  // The refused load must leave the first engine in place, hence still one private folder below.
  EXPECT_EQ(w.Load(2)["error"], "model already loaded");
  EXPECT_EQ(w.PrivateFolders(), 1u);

  w.Send(Rewrite(3, "s#1", "prefill"));
  json pre = w.Next();
  EXPECT_EQ(pre["ok"], true) << pre.dump();
  EXPECT_GT(pre.value("inputTokens", 0), 100);
  // A prefill only reads the prompt, so its reply carries input tokens and no output count.
  EXPECT_FALSE(pre.contains("outputTokens"));

  w.Send(Rewrite(4, "s#1"));
  json a = w.Next();
  ASSERT_EQ(a.value("ok", false), true) << a.dump();
  EXPECT_EQ(a["template"], "selector-contextual-v5+contextual-editing-v1");
  w.Send(Rewrite(5, "s#1"));
  json b = w.Next();
  ASSERT_EQ(b.value("ok", false), true) << b.dump();
  // The same session keeps slot 0: all but the last prompt token come from the cache.
  EXPECT_EQ(b["reusedTokens"], b["inputTokens"].get<int>() - 1);

  // A cancel before its request is taken: only cancelled comes back.
  w.Send({{"version", 2}, {"id", 99}, {"op", "cancel"}, {"target", 6}});
  // The reader takes lines in order, so the cancel of 6 is recorded before 6 is queued. Begin then
  // finds it and the engine is not called, which is why the reply has no text or token counts.
  w.Send(Rewrite(6, "s#1"));
  EXPECT_EQ(w.Next(), (json{{"id", 6}, {"ok", true}, {"cancelled", true}}));

  // Completion bounds and a grammar-fixed answer with markup escaped on the wire.
  w.Send({{"version", 2}, {"id", 7}, {"op", "complete"},
          {"chat", {{"messages", json::array({{{"role", "user"}, {"content", "x"}}})}, {"max_tokens", 0}}}});
  EXPECT_EQ(w.Next()["error"], "invalid completion bounds");
  // The grammar admits a single string, which makes the answer of a tiny model predictable. Next
  // parses the line, so the escapes are already undone when the text is compared.
  w.Send({{"version", 2}, {"id", 8}, {"op", "complete"},
          {"chat", {{"grammar", "root ::= \"<a&b>\""}, {"messages", json::array({{{"role", "user"}, {"content", "x"}}})},
                    {"max_tokens", 20}}}});
  json c = w.Next();
  EXPECT_EQ(c["text"], "<a&b>") << c.dump();

  w.Send({{"version", 2}, {"id", 10}, {"op", "close"}});
  EXPECT_EQ(w.Next(), (json{{"id", 10}, {"ok", true}}));
  EXPECT_EQ(w.Wait(), 0);
  EXPECT_EQ(w.PrivateFolders(), 0u);
}

// Closing the input without a close request must still shut the engine down, remove its folder and
// give status 0.
TEST(TovamiLlm, EndOfInputClosesTheEngine) {
  Worker w;
  ASSERT_EQ(w.Load(1)["ok"], true);
  EXPECT_EQ(w.PrivateFolders(), 1u);
  w.Proc().CloseInput();
  EXPECT_EQ(w.Next(), json());
  EXPECT_EQ(w.Wait(), 0);
  EXPECT_EQ(w.PrivateFolders(), 0u);
}

// Processes whose command line names this folder, with their environment.
std::vector<std::pair<int, std::vector<std::string>>> ServersUnder(const fs::path& tmp) {
  std::vector<std::pair<int, std::vector<std::string>>> out;
  // A process that ends while it is read is simply not counted.
  for (int pid : platform::ProcessIds()) {
    auto all = platform::ReadProcEntry(pid, "cmdline");
    if (!all || all->find("llama-server") == std::string::npos || all->find(tmp.string()) == std::string::npos) continue;
    auto read = platform::ReadProcEntry(pid, "environ");
    if (!read) continue;
    const std::string& env = *read;
    std::vector<std::string> vars;
    // Entries in environ end with a NUL byte. For "A=1" NUL "B=2" NUL, 8 bytes long, the first
    // entry ends at 3, the second runs from 4 to 7, and at 8 the loop stops. A last entry without
    // its NUL runs to the end of the data.
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      vars.push_back(env.substr(at, end - at));
      at = end + 1;
    }
    out.emplace_back(pid, vars);
  }
  return out;
}

// Takes the place of the running server's socket in the worker's private folder: the worker's
// next exchange with its runtime arrives here. Without an answer the exchange is held until the
// test ends, so a rewrite is certain to be running while the test acts on it.
class StandInSocket {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Needs a loaded model, since the private folder must already exist under tmp.
  explicit StandInSocket(const fs::path& tmp, Answer answer = nullptr) : answer_(std::move(answer)) {
    fs::path folder;
    for (auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("tovami-llm-")) folder = e.path();
    const fs::path socket = folder / "worker.sock";
    // Removing the file does not stop the real server. It keeps its old socket, but a new
    // connection made by path reaches the one bound here.
    fs::remove(socket);
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    server_.set_address_family(AF_UNIX);
    // For AF_UNIX the host argument is the socket's path. Binding is done before the thread
    // starts, so the path exists by the time the constructor returns.
    if (!server_.bind_to_port(socket.string(), 80)) throw std::runtime_error("cannot bind " + socket.string());
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // Held handlers are released first: stop and join would otherwise wait for exchanges that
  // nothing lets go.
  ~StandInSocket() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  // The path of the first exchange, once it has arrived; empty if none came within a minute.
  std::string WaitForExchange() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return !paths_.empty(); });
    return paths_.empty() ? "" : paths_.front();
  }

 private:
  // Records the path before answering or holding, so WaitForExchange can return while the exchange
  // is still open.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    paths_.push_back(req.path);
    cv_.notify_all();
    if (answer_) {
      // The answer runs without the lock, so a slow one does not hold up WaitForExchange or
      // another exchange.
      lock.unlock();
      answer_(req, res);
      return;
    }
    // Waits on the same condition variable as WaitForExchange but for another condition, so
    // wakeups here use notify_all.
    EXPECT_TRUE(tovami::testsupport::WaitFor(cv_, lock, [&] { return released_; }));
  }

  Answer answer_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
  bool released_ = false;
};

// TMPDIR must reach the server while the planted GGML_ and llama_arg_ variables must not. SIGKILL
// then gives the worker no chance to clean up, so the server has to end without its help.
TEST(TovamiLlm, ServerEnvironmentIsFilteredAndKillingTheWorkerEndsIt) {
  Worker w;
  ASSERT_EQ(w.Load(1)["ok"], true);
  auto servers = ServersUnder(w.Tmp());
  ASSERT_EQ(servers.size(), 1u);
  const auto& env = servers[0].second;
  EXPECT_NE(std::find(env.begin(), env.end(), "TMPDIR=" + w.Tmp().string()), env.end());
  for (const auto& v : env) {
    EXPECT_FALSE(v.starts_with("GGML_") || v.starts_with("llama_arg_")) << v;
  }
  ::kill(w.Pid(), SIGKILL);
  w.Wait();
  // The server's end is not tied to Wait, which reaps the worker alone, so it is polled for up to
  // ten seconds.
  testsupport::Eventually([&] { return ServersUnder(w.Tmp()).empty(); }, std::chrono::seconds(10));
  EXPECT_TRUE(ServersUnder(w.Tmp()).empty());
}

TEST(TovamiLlm, CancelKillsTheServerAndTheNextRequestsReload) {
  Worker w;
  ASSERT_EQ(w.Load(1)["ok"], true);
  // Kept to show later that the completion ran on a new process and not on this one.
  const int first = ServersUnder(w.Tmp()).at(0).first;
  // A first rewrite opens the session, so the next one goes straight to the runtime.
  w.Send(Rewrite(2, "s#1"));
  ASSERT_EQ(w.Next()["ok"], true);
  {
    StandInSocket held(w.Tmp());
    w.Send(Rewrite(3, "s#1"));
    // Waiting here makes sure that 3 is running when the cancel is sent. Sent earlier, the cancel
    // could be found by Begin instead, and the server would not be stopped at all.
    ASSERT_EQ(held.WaitForExchange(), "/apply-template");
    w.Send({{"version", 2}, {"id", 4}, {"op", "cancel"}, {"target", 3}});
    // A stopped run answers with what it has, marked cancelled.
    json r = w.Next();
    EXPECT_EQ(r["id"], 3);
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["cancelled"], true) << r.dump();
    // Checked right after the reply without polling: the server and its folder must be gone by the
    // time the cancelled reply is written.
    EXPECT_TRUE(ServersUnder(w.Tmp()).empty());
    EXPECT_EQ(w.PrivateFolders(), 0u);
  }
  // end after a stopped run needs no server.
  w.Send({{"version", 2}, {"id", 5}, {"op", "end"}});
  // The engine object outlives its stopped server; had it been dropped, this would answer "model
  // not loaded".
  EXPECT_EQ(w.Next(), (json{{"id", 5}, {"ok", true}}));
  // A completion right after the stop starts a new server first.
  w.Send({{"version", 2}, {"id", 6}, {"op", "complete"},
          {"chat", {{"grammar", "root ::= \"ok\""}, {"messages", json::array({{{"role", "user"}, {"content", "x"}}})},
                    {"max_tokens", 8}}}});
  json c = w.Next();
  EXPECT_EQ(c["text"], "ok") << c.dump();
  auto servers = ServersUnder(w.Tmp());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_NE(servers[0].first, first);
  // A session that was not open before the stop must work on the new server too.
  w.Send(Rewrite(7, "s#2"));
  EXPECT_EQ(w.Next()["ok"], true);
}

// Stops the server by a cancel, takes its program away, and so makes the reload for the next
// rewrite fail. That failure is the one that sets fatal_: it is answered, and then the worker ends
// with status 0.
TEST(TovamiLlm, ReloadFailureAnswersThenExitsZero) {
  Worker w;
  const fs::path runtime = w.Tmp().parent_path() / "runtime";
  fs::create_directory(runtime);
  // The runtime is copied because the test deletes it, and the shared resources must stay whole. A
  // server that was not built under one of the names is skipped.
  for (const char* name : {"llama-server-avx2", "llama-server"})
    if (fs::exists(kResources + "/" + name)) fs::copy_file(kResources + "/" + name, runtime / name);
  ASSERT_EQ(w.Load(1, 16384, runtime.string())["ok"], true);
  w.Send(Rewrite(2, "s#1"));
  ASSERT_EQ(w.Next()["ok"], true);
  {
    StandInSocket held(w.Tmp());
    w.Send(Rewrite(3, "s#1"));
    ASSERT_FALSE(held.WaitForExchange().empty());
    w.Send({{"version", 2}, {"id", 4}, {"op", "cancel"}, {"target", 3}});
    EXPECT_EQ(w.Next()["cancelled"], true);
  }
  fs::remove_all(runtime);
  w.Send(Rewrite(5, "s#1"));
  // Gets no reply: the loop ends after the answer to 5 with this request still queued or unread.
  w.Send({{"version", 2}, {"id", 6}, {"op", "end"}});
  EXPECT_EQ(w.Next(), (json{{"id", 5}, {"ok", false}, {"error", "GGUF runtime reload failed"}}));
  EXPECT_EQ(w.Next(), json());
  EXPECT_EQ(w.Wait(), 0);
  EXPECT_EQ(w.PrivateFolders(), 0u);
}

// Nine mebibytes in the prompt field put the runtime's reply over the limit. The request fails,
// but the worker stays up, answers close and ends with status 0.
TEST(TovamiLlm, RuntimeReplyOverEightMebibytesIsRefused) {
  Worker w;
  ASSERT_EQ(w.Load(1)["ok"], true);
  w.Send(Rewrite(2, "s#1"));
  ASSERT_EQ(w.Next()["ok"], true);
  StandInSocket big(w.Tmp(), [](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"prompt", std::string(9u << 20, 'x')}}.dump(), "application/json");
  });
  w.Send(Rewrite(3, "s#1"));
  json r = w.Next();
  EXPECT_EQ(r["ok"], false) << r.dump().substr(0, 200);
  EXPECT_NE(r.value("error", "").find("invalid GGUF response protocol"), std::string::npos) << r.dump().substr(0, 200);
  w.Send({{"version", 2}, {"id", 4}, {"op", "close"}});
  EXPECT_EQ(w.Next(), (json{{"id", 4}, {"ok", true}}));
  EXPECT_EQ(w.Wait(), 0);
  EXPECT_TRUE(ServersUnder(w.Tmp()).empty());
}

TEST(TovamiLlm, SocketPathOverTheLimitStartsNoServer) {
  // The private folder's socket path: this folder, "/tovami-llm-" and 24 digits, "/worker.sock".
  Worker w(llama_testing::TinyKind::kRiggedStop, std::string(60, 'd'));
  // The three parts after the folder take 12 + 24 + 12 = 48 bytes. The folder's name and its slash
  // are 61 more, so the path is over 100 wherever the temporary folder lies.
  ASSERT_GT(w.Tmp().string().size() + 48, 100u);
  json r = w.Load(1);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "private runtime socket path exceeds platform limit") << r.dump();
  // A refused load must leave nothing behind, neither folder nor process.
  EXPECT_EQ(w.PrivateFolders(), 0u);
  EXPECT_TRUE(ServersUnder(w.Tmp()).empty());
}

TEST(TovamiLlm, TokenBudgetsOfInputAndOutput) {
  {
    // The prompt alone is over a hundred tokens: with up to 256 new ones it cannot fit in 300.
    Worker w;
    // Load asks for 256 new tokens by default, which leaves 300 - 256 = 44 for the prompt.
    ASSERT_EQ(w.Load(1, 300)["ok"], true);
    w.Send(Rewrite(2, "s#1"));
    json r = w.Next();
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r.value("error", "").find("input exceeds token budget"), std::string::npos) << r.dump();
  }
  {
    // Random weights never choose end of turn, so eight new tokens run out.
    Worker w(llama_testing::TinyKind::kRandom);
    ASSERT_EQ(w.Load(1, 16384, kResources, 8)["ok"], true);
    w.Send(Rewrite(2, "s#1"));
    json r = w.Next();
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r.value("error", "").find("GGUF output budget exhausted"), std::string::npos) << r.dump();
  }
}

// An invalid line ends the worker without a reply, yet the loaded engine is still closed before it
// exits with status 2.
TEST(TovamiLlm, InvalidLineWithAModelClosesItFirst) {
  Worker w;
  ASSERT_EQ(w.Load(1)["ok"], true);
  w.SendRaw("{not json\n");
  EXPECT_EQ(w.Next(), json());
  EXPECT_EQ(w.Wait(), 2);
  EXPECT_EQ(w.PrivateFolders(), 0u);
  EXPECT_TRUE(ServersUnder(w.Tmp()).empty());
}

// The budgets are valid here, so the request passes DoLoad's own checks and the failure comes from
// starting the runtime.
TEST(TovamiLlm, LoadFailureWhenTheRuntimeIsMissing) {
  Worker w;
  w.Send({{"version", 2}, {"id", 1}, {"op", "load"}, {"runtime", "/nonexistent"}, {"model", "/nonexistent"},
          {"threads", 1}, {"maxLength", 64}, {"maxNewTokens", 8}});
  json r = w.Next();
  EXPECT_EQ(r["error"], "GGUF runtime exited during load") << r.dump();
  EXPECT_EQ(w.PrivateFolders(), 0u);
}

// The loop in-process, its input fed line by line: a line that comes after "close" is read by
// the reader task after Serve has returned, and must find the reader's state alive (under the
// sanitizers the worker once ended by SIGABRT here, its reader in a worker that was gone).
TEST(TovamiLlmServe, TheReaderReadsOnAfterTheLoopHasReturned) {
  struct Input {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;  // "" is the end of input
    // Counts calls of Read. It is the sign from outside that the reader is still going once the
    // loop has returned.
    int reads = 0;
  };
  auto input = std::make_shared<Input>();
  std::vector<std::string> replies;
  Io io;
  // Holds input by shared pointer, since the detached reader may still be in this function when
  // the test body has ended.
  io.Read = [input](char* buf, std::size_t n) -> support::Result<std::size_t> {
    std::unique_lock lock(input->mutex);
    ++input->reads;
    input->changed.notify_all();
    if (!tovami::testsupport::WaitFor(input->changed, lock, [&] { return !input->lines.empty(); })) {
      ADD_FAILURE() << "no input line came";
      // Reported as end of input, so the reader ends instead of waiting on.
      return std::size_t{0};
    }
    std::string& line = input->lines.front();
    const std::size_t given = std::min(n, line.size());
    std::copy_n(line.data(), given, buf);
    // A line longer than n is handed out in pieces: with 34 bytes and n = 10, 10 are given and 24
    // stay in front. The empty line gives 0 of 0, so it is removed and its 0 is the end of input.
    if (given == line.size()) {
      input->lines.pop_front();
    } else {
      line.erase(0, given);
    }
    return given;
  };
  // A plain reference is enough here: the loop alone calls Write, and it has returned before
  // replies is read.
  io.Write = [&replies](const std::string& line) {
    replies.push_back(line);
    return true;
  };
  io.Diagnostic = [](const std::string&) {};
  const auto feed = [&](const std::string& line) {
    std::lock_guard lock(input->mutex);
    input->lines.push_back(line);
    input->changed.notify_all();
  };
  feed("{\"version\":2,\"id\":1,\"op\":\"close\"}\n");
  EXPECT_EQ(Serve(io), 0);
  EXPECT_EQ(replies, std::vector<std::string>{"{\"id\":1,\"ok\":true}\n"});
  const auto reads_past = [&](int count) {
    return testsupport::Eventually([&] {
      std::lock_guard lock(input->mutex);
      return input->reads > count;
    });
  };
  int reads = 0;
  {
    std::lock_guard lock(input->mutex);
    // The reader may or may not have asked for its next line when Serve returns, so the count is
    // taken as a base and not assumed.
    reads = input->reads;
  }
  // A request and a cancel after the loop has gone: the reader queues the one, records the other
  // and reads on, then ends at the end of input.
  feed("{\"version\":2,\"id\":2,\"op\":\"end\"}\n");
  EXPECT_TRUE(reads_past(reads));
  feed("{\"version\":2,\"id\":3,\"op\":\"cancel\",\"target\":2}\n");
  EXPECT_TRUE(reads_past(reads + 1));
  feed("");
  // The request queued after close was not run: no loop is left to take it.
  EXPECT_EQ(replies.size(), 1u);
}

}  // namespace
}  // namespace tovami::llm::worker
