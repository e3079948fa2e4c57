// Our llama-server over its socket against a direct libllama decode loop on the same random
// model, and tovami-llm's own time per request beside the server's.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "llama.h"
#include "platform/process_group.h"
#include "speech/testing/gguf_writer.h"
#include "tools/llama-server/testing/tiny_model.h"

namespace tovami::llama_testing {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// One size for three places: the model's own context length, the server's --ctx-size and n_ctx of
// the direct loop. If they differed, the two sides would no longer run with the same cache size.
constexpr int kContext = 2048;
// Caps each chat reply and doubles as the assumed reply length when the direct loop runs before
// the server's count is known.
constexpr int kNewTokens = 64;
const std::string kResources = TOVAMI_LLM_RESOURCES;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The random model of the measure: hidden 1024, 16 layers, Q8_0.
struct BenchModel {
  // Held as a member so that the directory lives as long as the model path that points into it.
  speech::fixtures::TempDir dir;
  std::string path;
  BenchModel() {
    TinyOptions o;
    o.kind = TinyKind::kRandom;
    o.hidden = 1024;
    o.layers = 16;
    o.heads = 16;
    o.ff = 2816;
    o.context = kContext;
    o.q8 = true;
    path = WriteTinyModel(dir.path(), "model.gguf", o);
  }
};

BenchModel& Model() {
  // Written on first use and then shared by the runs with 1, 4 and 8 threads. The server and
  // libllama both load this same file, so they compute with the same weights.
  static BenchModel model;
  return model;
}

// Runs one llama-server child on a socket in its own temporary directory and passes it JSON
// requests. Construction returns once /health has answered 200, so callers can post at once; each
// failure on the way is thrown.
class Server {
 public:
  Server(const std::string& model, int threads) {
    socket_ = dir_.file("s.sock");
    const std::string t = std::to_string(threads);
    // The thread counts, context and batch sizes here are repeated in DirectDecode. Change them in
    // both places, or the ratio compares different settings.
    std::vector<std::string> args = {kResources + "/llama-server-avx2", "--model", model, "--host", socket_,
                                     "--threads", t, "--threads-batch", t, "--n-gpu-layers", "0", "--ctx-size",
                                     std::to_string(kContext), "--parallel", "1", "--batch-size", "512",
                                     "--ubatch-size", "512", "--reasoning", "off", "--jinja", "--offline",
                                     "--no-warmup", "--no-context-shift", "--cache-ram", "0", "--slots",
                                     "--slot-save-path", dir_.path().string() + "/", "--no-webui", "--log-disable"};
    auto started = platform::ProcessGroup::Start({args, false});
    if (!started) throw std::runtime_error(started.error()->Message());
    proc_ = std::move(*started);
    client_ = std::make_unique<httplib::Client>(socket_);
    // With AF_UNIX, httplib takes the string given as host for a socket path instead of a name to
    // resolve.
    client_->set_address_family(AF_UNIX);
    // The reply isn't streamed, so nothing arrives until the last token is done. The wait for one
    // read must therefore cover a whole generation on a slow machine.
    client_->set_read_timeout(std::chrono::minutes(10));
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    // Until the child has bound its socket, Get yields an empty result, which is why r is tested
    // before its status. Both that and a status other than 200 lead to another try 20 ms later.
    while (Clock::now() < deadline) {
      auto r = client_->Get("/health");
      if (r && r->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("llama-server never became healthy");
  }
  ~Server() {
    proc_->Stop();
    proc_->Wait();
  }
  // Anything but a 200 is thrown, so a failed request can't enter the sums as a very fast one.
  json Post(const std::string& path, const json& body) {
    auto r = client_->Post(path, body.dump(), "application/json");
    if (!r || r->status != 200) throw std::runtime_error("request to " + path + " failed");
    return json::parse(r->body);
  }

 private:
  speech::fixtures::TempDir dir_;
  std::string socket_;
  std::unique_ptr<platform::ProcessGroup> proc_;
  std::unique_ptr<httplib::Client> client_;
};

// The user text is word0 to word39, each with a space: 10 * 6 + 30 * 7 = 270 characters.
// Temperature 0 makes the server greedy like the argmax in DirectDecode, and cache_prompt false
// makes it process the whole prompt again in every round.
json Chat() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "word" + std::to_string(i) + " ";
  return {{"messages", json::array({{{"role", "user"}, {"content", text}}})},
          {"temperature", 0}, {"seed", 1}, {"max_tokens", kNewTokens}, {"cache_prompt", false}};
}

// Drops libllama's debug, info and warning messages in this process. The server child is kept
// quiet by its own --log-disable.
void QuietLog(ggml_log_level level, const char* text, void*) {
  if (level >= GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// Greedy decoding of `steps` tokens after `prompt`, straight through libllama; decode seconds.
double DirectDecode(llama_model* model, int threads, const std::vector<llama_token>& prompt, int steps) {
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = kContext;
  cp.n_batch = 512;
  cp.n_ubatch = 512;
  cp.n_seq_max = 1;
  cp.n_threads = threads;
  cp.n_threads_batch = threads;
  cp.no_perf = true;
  // A new context for each call starts with an empty cache, so no call profits from the tokens of
  // the one before.
  llama_context* ctx = llama_init_from_model(model, cp);
  if (ctx == nullptr) throw std::runtime_error("libllama could not make a context");
  // llama_batch_get_one takes a non-const pointer and doesn't copy the tokens, so the const prompt
  // is copied into a vector that outlives the decode. The prompt goes in as a single batch and
  // must fit the n_batch of 512.
  std::vector<llama_token> tokens = prompt;
  if (llama_decode(ctx, llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()))) != 0) {
    throw std::runtime_error("libllama failed to decode the prompt");
  }
  const int vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
  auto argmax = [&] {
    // Index -1 means the last output. A batch from llama_batch_get_one gives logits for its final
    // token, which are the ones that choose the next token. On equal logits the lower id wins.
    const float* logits = llama_get_logits_ith(ctx, -1);
    int best = 0;
    for (int i = 1; i < vocab; ++i)
      if (logits[i] > logits[best]) best = i;
    return static_cast<llama_token>(best);
  };
  llama_token next = argmax();
  // The clock starts after the prompt and the first choice, to match the server's side, where
  // prompt_ms is taken off the wall time.
  const auto t0 = Clock::now();
  for (int s = 0; s < steps; ++s) {
    if (llama_decode(ctx, llama_batch_get_one(&next, 1)) != 0) throw std::runtime_error("libllama failed to decode");
    next = argmax();
  }
  const double seconds = Seconds(t0, Clock::now());
  llama_free(ctx);
  return seconds;
}

void BM_ServerDecodeBesideLibllama(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  BenchModel& m = Model();
  // Set before the backend and model are loaded, since loading is when libllama logs most.
  llama_log_set(QuietLog, nullptr);
  llama_backend_init();
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(m.path.c_str(), mp);
  if (model == nullptr) {
    state.SkipWithError("libllama could not load the model");
    return;
  }
  double server_decode = 0, server_prompt = 0, server_loop = 0, direct_decode = 0, tokens = 0, prompt_tokens = 0;
  std::vector<double> ratios;
  {
    // The inner block ends the server before the model is freed and the results are worked out.
    // Within it the child sits idle while the direct loop runs.
    Server server(m.path, threads);
    const json body = Chat();
    // The server itself renders and tokenizes the chat, so the direct loop gets the token ids of
    // the server's own template and vocabulary rather than a second rendering made here.
    const json tpl = server.Post("/apply-template", {{"messages", body["messages"]}, {"add_generation_prompt", true}});
    const json tok = server.Post("/tokenize", {{"content", tpl["prompt"]}, {"add_special", true}});
    const auto prompt = tok["tokens"].get<std::vector<llama_token>>();
    server.Post("/v1/chat/completions", body);  // warm up both sides once
    DirectDecode(model, threads, prompt, 4);
    bool server_first = true;
    for (auto _ : state) {
      // Over the socket: the reply's wall time less the server's prompt time is the decode.
      double ours = 0, loop = 0, direct = 0;
      int n = 0;
      auto over_socket = [&] {
        const auto t0 = Clock::now();
        // With a wall time of 2.5 s and prompt_ms of 500, ours is 2.0 s and still holds the HTTP
        // and JSON work. predicted_ms of 1900 gives a loop of 1.9 s, so the request's cost would
        // be 0.1 s.
        const json r = server.Post("/v1/chat/completions", body);
        const double wall = Seconds(t0, Clock::now());
        n = r["usage"]["completion_tokens"];
        const double prompt_s = r["timings"]["prompt_ms"].get<double>() / 1000;
        ours = wall - prompt_s;
        loop = r["timings"]["predicted_ms"].get<double>() / 1000;
        server_prompt += prompt_s;
        prompt_tokens += r["usage"]["prompt_tokens"].get<double>();
      };
      // Each side goes first in every other round, so a change in the machine's load during the
      // run weighs on both alike; a round's ratio pairs two decodes taken one after the other.
      if (server_first) {
        over_socket();
        direct = DirectDecode(model, threads, prompt, n);
      } else {
        direct = DirectDecode(model, threads, prompt, kNewTokens);
        over_socket();
        // The direct loop ran before the reply length was known. If the server ended early, say
        // after 40 tokens, the decode is taken again with 40 steps so that both times cover the
        // same count.
        if (n != kNewTokens) direct = DirectDecode(model, threads, prompt, n);
      }
      server_first = !server_first;
      server_decode += ours;
      server_loop += loop;
      direct_decode += direct;
      tokens += n;
      // Both times are for n tokens, so the quotient of times is the server's speed relative to
      // libllama's: 1.8 s direct against 2.0 s over the socket gives 0.9.
      ratios.push_back(direct / ours);
    }
  }
  llama_model_free(model);
  // Without a finished round there is no median to index and no time to divide by.
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  // With three rounds this is index 1 of the sorted list, so one disturbed round can't move the
  // result.
  const double ratio = ratios[ratios.size() / 2];
  // These rates pool the tokens and seconds of all rounds, so their quotient can differ a little
  // from the median ratio.
  const double ours = tokens / server_decode, direct = tokens / direct_decode;
  state.counters["server_tok_s"] = ours;
  state.counters["libllama_tok_s"] = direct;
  state.counters["ratio"] = ratio;  // the median round's
  state.counters["server_prompt_tok_s"] = prompt_tokens / server_prompt;
  // The server's own decode loop, without the request around it: the rest is the request's cost.
  state.counters["server_loop_tok_s"] = tokens / server_loop;
  std::printf("decode, %d threads: llama-server %.1f tok/s over its socket (%.1f in its loop), libllama %.1f tok/s, "
              "ratio %.2f [%.2f-%.2f] (target >= 0.9); prompt %.0f tok/s\n",
              threads, ours, tokens / server_loop, direct, ratio, ratios.front(), ratios.back(),
              prompt_tokens / server_prompt);
}
// Real time is needed because the server's work happens in another process, whose CPU time isn't
// counted for this one.
BENCHMARK(BM_ServerDecodeBesideLibllama)->Arg(1)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// tovami-llm's own share of a rewrite: reply time less the server's prompt and decode times.
void BM_WorkerOwnTimePerRequest(benchmark::State& state) {
  speech::fixtures::TempDir dir;
  TinyOptions o;
  o.kind = TinyKind::kRiggedStop;
  o.context = 16384;
  WriteTinyModel(dir.path(), "Qwen3.5-2B-Q4_K_M.gguf", o);
  // env sets TMPDIR for the child alone and leaves this process's environment as it was.
  auto p = platform::ProcessGroup::Start({{"/usr/bin/env", "TMPDIR=" + dir.path().string(), kResources + "/tovami-llm"}, true});
  if (!p) {
    state.SkipWithError("tovami-llm did not start");
    return;
  }
  auto worker = std::move(*p);
  std::string buffer;
  // Returns the next reply line as JSON. One read may bring half a line or several, so bytes past
  // the newline stay in buffer for the next call. A failed or empty read gives a null json.
  auto next = [&]() -> json {
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        json j = json::parse(buffer.substr(0, nl));
        buffer.erase(0, nl + 1);
        return j;
      }
      char tmp[4096];
      auto n = worker->Read(tmp, sizeof tmp);
      if (!n || *n == 0) return json();
      buffer.append(tmp, *n);
    }
  };
  auto send = [&](const json& j) { return !worker->Write(j.dump() + "\n"); };
  // Requests and replies are one JSON object per line. Each send here is followed by one next(),
  // and that pairing is what ties a reply to its request. The model field is the directory, not
  // the file written into it.
  send({{"version", 2}, {"id", 1}, {"op", "load"}, {"runtime", kResources}, {"model", dir.path().string()},
        {"threads", 1}, {"maxLength", 16384}, {"maxNewTokens", 256}});
  if (next().value("ok", false) != true) {
    state.SkipWithError("load failed");
    return;
  }
  int id = 2;
  double own = 0, total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    send({{"version", 2}, {"id", id++}, {"op", "rewrite"}, {"session", "s"}, {"scene", "chat"},
          {"text", "hello there, this is a test of the worker"}});
    const json r = next();
    const double wall = Seconds(t0, Clock::now()) * 1000;
    if (r.value("ok", false) != true) {
      state.SkipWithError("rewrite failed");
      break;
    }
    total += wall;
    // A reply after 12 ms with prefillMs 7 and decodeMs 3 leaves 2 ms for the worker. A missing
    // field counts as 0, so its time would be charged to the worker.
    own += wall - r.value("prefillMs", 0.0) - r.value("decodeMs", 0.0);
  }
  send({{"version", 2}, {"id", id}, {"op", "close"}});
  // Takes the reply to close off the pipe before waiting for the child to exit.
  next();
  worker->Wait();
  const double n = static_cast<double>(state.iterations());
  state.counters["reply_ms"] = total / n;
  state.counters["own_ms"] = own / n;
  std::printf("tovami-llm rewrite: reply %.2f ms, of it the worker's own (less prefillMs and decodeMs) %.2f ms\n",
              total / n, own / n);
}
// Real time again, since the wait is for work done in a child process.
BENCHMARK(BM_WorkerOwnTimePerRequest)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tovami::llama_testing
