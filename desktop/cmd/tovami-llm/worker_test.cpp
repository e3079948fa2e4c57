// tovami-llm run as a child with pipes, against our llama-server on tiny models.
#include <signal.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process_group.h"
#include "speech/testing/gguf_writer.h"
#include "tools/llama-server/testing/tiny_model.h"

namespace tovami::llm::worker {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kResources = std::string(TOVAMI_BUILD_DIR) + "/resources/llm";

class Worker {
 public:
  explicit Worker(llama_testing::TinyKind kind = llama_testing::TinyKind::kRiggedStop) {
    llama_testing::TinyOptions o;
    o.kind = kind;
    o.context = 16384;
    llama_testing::WriteTinyModel(dir_.path(), "Qwen3.5-2B-Q4_K_M.gguf", o);
    tmp_ = dir_.path() / "tmp";
    fs::create_directory(tmp_);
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
  std::string RawRest() {
    char tmp[4096];
    for (;;) {
      auto n = proc_->Read(tmp, sizeof tmp);
      if (!n || *n == 0) return buf_;
      buf_.append(tmp, *n);
    }
  }
  json Load(int id, int max_length = 16384, const std::string& runtime = kResources) {
    Send({{"version", 2}, {"id", id}, {"op", "load"}, {"runtime", runtime}, {"model", dir_.path().string()},
          {"threads", 1}, {"maxLength", max_length}, {"maxNewTokens", 256}});
    return Next();
  }
  int Wait() { return proc_->Wait(); }
  int Pid() const { return proc_->Pid(); }
  const fs::path& Tmp() const { return tmp_; }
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

json Rewrite(int id, const std::string& session, const std::string& op = "rewrite") {
  return {{"version", 2}, {"id", id}, {"op", op}, {"session", session}, {"scene", "chat"},
          {"text", "hello there, this is a test"}};
}

TEST(TovamiLlm, RequestsWithoutAModel) {
  Worker w;
  w.Send({{"version", 2}, {"id", 1}, {"op", "Rewrite"}});
  w.Send({{"version", 2}, {"id", 2}, {"op", "rewrite"}});
  w.Send({{"version", 2}, {"id", 3}, {"op", "complete"}});
  w.Send({{"version", 2}, {"id", 4}, {"op", "load"}, {"threads", 0}, {"maxLength", 9}, {"maxNewTokens", 9}});
  w.Send({{"VERSION", 2}, {"ID", 5}, {"OP", "end"}});
  w.Send({{"version", 2}, {"id", 6}, {"op", "close"}});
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
    base["pad"] = std::string(pad + 1, 'x');
    w.SendRaw(base.dump() + "\n");
    EXPECT_EQ(w.Next()["id"], 1);
    EXPECT_EQ(w.Next(), json());
    EXPECT_EQ(w.Wait(), 2);
  }
}

TEST(TovamiLlm, LoadRewriteReuseCancelReloadAndClose) {
  Worker w;
  json loaded = w.Load(1);
  ASSERT_EQ(loaded["ok"], true) << loaded.dump();
  EXPECT_EQ(loaded["promptId"], "selector-contextual-v5+contextual-editing-v1");
  EXPECT_EQ(w.Load(2)["error"], "model already loaded");
  EXPECT_EQ(w.PrivateFolders(), 1u);

  w.Send(Rewrite(3, "s#1", "prefill"));
  json pre = w.Next();
  EXPECT_EQ(pre["ok"], true) << pre.dump();
  EXPECT_GT(pre.value("inputTokens", 0), 100);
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
  w.Send(Rewrite(6, "s#1"));
  EXPECT_EQ(w.Next(), (json{{"id", 6}, {"ok", true}, {"cancelled", true}}));

  // Completion bounds and a grammar-fixed answer with markup escaped on the wire.
  w.Send({{"version", 2}, {"id", 7}, {"op", "complete"},
          {"chat", {{"messages", json::array({{{"role", "user"}, {"content", "x"}}})}, {"max_tokens", 0}}}});
  EXPECT_EQ(w.Next()["error"], "invalid completion bounds");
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
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string all((std::istreambuf_iterator<char>(cmd)), {});
    if (all.find("llama-server") == std::string::npos || all.find(tmp.string()) == std::string::npos) continue;
    std::ifstream envf(e.path() / "environ");
    std::string env((std::istreambuf_iterator<char>(envf)), {});
    std::vector<std::string> vars;
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      vars.push_back(env.substr(at, end - at));
      at = end + 1;
    }
    out.emplace_back(std::stoi(name), vars);
  }
  return out;
}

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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ServersUnder(w.Tmp()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ServersUnder(w.Tmp()).empty());
}

// Disabled for the same race as the reload-failure case below: the tiny model's rewrite can end
// before the cancel sent 150 ms later arrives.
TEST(TovamiLlm, DISABLED_CancelKillsTheServerAndTheNextRequestsReload) {
  Worker w;
  ASSERT_EQ(w.Load(1)["ok"], true);
  const int first = ServersUnder(w.Tmp()).at(0).first;
  w.Send(Rewrite(2, "s#1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  w.Send({{"version", 2}, {"id", 3}, {"op", "cancel"}, {"target", 2}});
  json r = w.Next();
  EXPECT_EQ(r["id"], 2);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["cancelled"], true) << r.dump();
  EXPECT_TRUE(ServersUnder(w.Tmp()).empty());
  EXPECT_EQ(w.PrivateFolders(), 0u);
  // end after a stopped run needs no server.
  w.Send({{"version", 2}, {"id", 4}, {"op", "end"}});
  EXPECT_EQ(w.Next(), (json{{"id", 4}, {"ok", true}}));
  // A completion right after the stop starts a new server first.
  w.Send({{"version", 2}, {"id", 5}, {"op", "complete"},
          {"chat", {{"grammar", "root ::= \"ok\""}, {"messages", json::array({{{"role", "user"}, {"content", "x"}}})},
                    {"max_tokens", 8}}}});
  json c = w.Next();
  EXPECT_EQ(c["text"], "ok") << c.dump();
  auto servers = ServersUnder(w.Tmp());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_NE(servers[0].first, first);
  w.Send(Rewrite(6, "s#2"));
  EXPECT_EQ(w.Next()["ok"], true);
}

// Disabled: the cancel is sent 150 ms after the rewrite, and on a quiet machine the tiny model's
// rewrite can finish first; the server is then never stopped and the test waits for ever. It
// needs a rewrite that is sure to still be running when the cancel arrives.
TEST(TovamiLlm, DISABLED_ReloadFailureAnswersThenExitsZero) {
  Worker w;
  const fs::path runtime = w.Tmp().parent_path() / "runtime";
  fs::create_directory(runtime);
  for (const char* name : {"llama-server-avx2", "llama-server"})
    if (fs::exists(kResources + "/" + name)) fs::copy_file(kResources + "/" + name, runtime / name);
  ASSERT_EQ(w.Load(1, 16384, runtime.string())["ok"], true);
  w.Send(Rewrite(2, "s#1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  w.Send({{"version", 2}, {"id", 3}, {"op", "cancel"}, {"target", 2}});
  EXPECT_EQ(w.Next()["cancelled"], true);
  fs::remove_all(runtime);
  w.Send(Rewrite(4, "s#1"));
  w.Send({{"version", 2}, {"id", 5}, {"op", "end"}});
  EXPECT_EQ(w.Next(), (json{{"id", 4}, {"ok", false}, {"error", "GGUF runtime reload failed"}}));
  EXPECT_EQ(w.Next(), json());
  EXPECT_EQ(w.Wait(), 0);
  EXPECT_EQ(w.PrivateFolders(), 0u);
}

TEST(TovamiLlm, InvalidLineWithAModelClosesItFirst) {
  Worker w;
  ASSERT_EQ(w.Load(1)["ok"], true);
  w.SendRaw("{not json\n");
  EXPECT_EQ(w.Next(), json());
  EXPECT_EQ(w.Wait(), 2);
  EXPECT_EQ(w.PrivateFolders(), 0u);
  EXPECT_TRUE(ServersUnder(w.Tmp()).empty());
}

TEST(TovamiLlm, LoadFailureWhenTheRuntimeIsMissing) {
  Worker w;
  w.Send({{"version", 2}, {"id", 1}, {"op", "load"}, {"runtime", "/nonexistent"}, {"model", "/nonexistent"},
          {"threads", 1}, {"maxLength", 64}, {"maxNewTokens", 8}});
  json r = w.Next();
  EXPECT_EQ(r["error"], "GGUF runtime exited during load") << r.dump();
  EXPECT_EQ(w.PrivateFolders(), 0u);
}

}  // namespace
}  // namespace tovami::llm::worker
