#include "speech/peer/llama_peer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "llama.h"
#include "speech/core/wave.h"

namespace speech::peer {
namespace {

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level >= GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

void start_llama() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
  });
}

// libllama's CPU backend holds on to the last pool it was given and pauses it when the next one
// arrives, so a pool it has seen is never freed.
void keep(ggml_threadpool_t pool) {
  static std::mutex mutex;
  static std::vector<ggml_threadpool_t> kept;
  std::lock_guard<std::mutex> lock(mutex);
  kept.push_back(pool);
}

}  // namespace

void set_qwen3_keys(fixtures::GgufWriter& w, const Qwen3Shape& shape) {
  w.set("general.architecture", "qwen3").set("general.name", "bench").set("general.file_type", shape.file_type);
  w.set("qwen3.context_length", uint32_t{4096})
      .set("qwen3.embedding_length", shape.hidden)
      .set("qwen3.block_count", shape.layers)
      .set("qwen3.feed_forward_length", shape.feed_forward)
      .set("qwen3.attention.head_count", shape.heads)
      .set("qwen3.attention.head_count_kv", shape.kv_heads)
      .set("qwen3.attention.key_length", shape.head_dim)
      .set("qwen3.attention.value_length", shape.head_dim)
      .set("qwen3.attention.layer_norm_rms_epsilon", 1e-6f)
      .set("qwen3.rope.freq_base", 1000000.0f);
  std::vector<std::string> tokens;
  tokens.reserve(shape.vocabulary);
  for (uint32_t i = 0; i < shape.vocabulary; ++i) {
    // Appended, not "t" + ...: GCC 12 at -O3 warns of an overlap that cannot happen.
    std::string& token = tokens.emplace_back("t");
    token += std::to_string(i);
  }
  w.set("tokenizer.ggml.model", "gpt2").set("tokenizer.ggml.pre", "qwen2");
  w.set_array("tokenizer.ggml.tokens", tokens);
  w.set_array("tokenizer.ggml.token_type", std::vector<int32_t>(shape.vocabulary, 1));
  w.set_array("tokenizer.ggml.merges", std::vector<std::string>{"t 1"});
}

void add_random_tensor(fixtures::GgufWriter& w, const std::string& name, std::vector<int64_t> shape, ggml_type type,
                       std::mt19937& random, float deviation) {
  std::normal_distribution<float> normal(0.0f, deviation);
  std::vector<float> v(static_cast<size_t>(fixtures::element_count(shape)));
  for (float& x : v) x = normal(random);
  w.add_as(name, std::move(shape), v, type);
}

void add_random_matrix(fixtures::GgufWriter& w, const std::string& name, int64_t in, int64_t out, ggml_type type,
                       std::mt19937& random, float deviation) {
  add_random_tensor(w, name, {in, out}, type, random, deviation);
}

void add_ones(fixtures::GgufWriter& w, const std::string& name, std::vector<int64_t> shape) {
  const auto count = static_cast<size_t>(fixtures::element_count(shape));
  w.add_f32(name, std::move(shape), std::vector<float>(count, 1.0f));
}

fixtures::GgufWriter qwen3_writer(const Qwen3Shape& shape, uint32_t seed) {
  fixtures::GgufWriter w;
  set_qwen3_keys(w, shape);
  std::mt19937 random(seed);
  const ggml_type type = shape.file_type == 7    ? GGML_TYPE_Q8_0
                         : shape.file_type == 14 ? GGML_TYPE_Q4_K
                                                 : GGML_TYPE_F16;
  auto matrix = [&](const std::string& name, int64_t in, int64_t out) { add_random_matrix(w, name, in, out, type, random); };
  auto ones = [&](const std::string& name, int64_t n) { add_ones(w, name, {n}); };
  const int64_t d = shape.hidden, q = int64_t{shape.heads} * shape.head_dim, kv = int64_t{shape.kv_heads} * shape.head_dim;
  matrix("token_embd.weight", d, shape.vocabulary);
  ones("output_norm.weight", d);
  for (uint32_t i = 0; i < shape.layers; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    ones(b + "attn_norm.weight", d);
    ones(b + "ffn_norm.weight", d);
    ones(b + "attn_q_norm.weight", shape.head_dim);
    ones(b + "attn_k_norm.weight", shape.head_dim);
    matrix(b + "attn_q.weight", d, q);
    matrix(b + "attn_k.weight", d, kv);
    matrix(b + "attn_v.weight", d, kv);
    matrix(b + "attn_output.weight", q, d);
    matrix(b + "ffn_gate.weight", d, shape.feed_forward);
    matrix(b + "ffn_up.weight", d, shape.feed_forward);
    matrix(b + "ffn_down.weight", shape.feed_forward, d);
  }
  return w;
}

LlamaPeer::LlamaPeer(const std::string& path, uint32_t context_size, uint32_t batch,
                     ggml_backend_sched_eval_callback eval, void* eval_data)
    : batch_(batch) {
  start_llama();
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  model_ = llama_model_load_from_file(path.c_str(), mp);
  if (model_ == nullptr) throw std::runtime_error("libllama could not load the peer model " + path);
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = context_size;
  cp.n_batch = batch;
  cp.n_ubatch = batch;
  cp.n_seq_max = 1;
  cp.no_perf = true;
  cp.cb_eval = eval;
  cp.cb_eval_user_data = eval_data;
  context_ = llama_init_from_model(model_, cp);
  if (context_ == nullptr) {
    llama_model_free(model_);
    throw std::runtime_error("libllama could not make a context for " + path);
  }
}

LlamaPeer::~LlamaPeer() {
  if (pool_ != nullptr) llama_detach_threadpool(context_);
  llama_free(context_);
  llama_model_free(model_);
}

void LlamaPeer::use_threads(int threads) {
  ggml_threadpool_params params = ggml_threadpool_params_default(threads);
  pool_ = ggml_threadpool_new(&params);
  keep(pool_);
  llama_attach_threadpool(context_, pool_, pool_);
  llama_set_n_threads(context_, threads, threads);
  ggml_threadpool_pause(pool_);
}

void LlamaPeer::pause() {
  if (pool_ != nullptr) ggml_threadpool_pause(pool_);
}

void LlamaPeer::resume() {
  if (pool_ != nullptr) ggml_threadpool_resume(pool_);
}

void LlamaPeer::clear_memory() { llama_memory_clear(llama_get_memory(context_), true); }

double LlamaPeer::prefill_seconds(const std::vector<int32_t>& ids) {
  clear_memory();
  std::vector<llama_token> tokens(ids.begin(), ids.end());
  const Clock::time_point t0 = Clock::now();
  for (size_t at = 0; at < tokens.size(); at += batch_) {
    const auto n = static_cast<int32_t>(std::min<size_t>(batch_, tokens.size() - at));
    if (llama_decode(context_, llama_batch_get_one(tokens.data() + at, n)) != 0) {
      throw std::runtime_error("libllama's prefill failed");
    }
  }
  llama_synchronize(context_);
  return seconds_since(t0);
}

double LlamaPeer::decode_seconds(int tokens) {
  const int32_t vocabulary = llama_vocab_n_tokens(llama_model_get_vocab(model_));
  llama_token token = 1;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < tokens; ++i) {
    if (llama_decode(context_, llama_batch_get_one(&token, 1)) != 0) throw std::runtime_error("libllama's decode failed");
    token = (token * 31 + 7) % vocabulary;
  }
  llama_synchronize(context_);
  return seconds_since(t0);
}

CpuThreads::CpuThreads(ggml_backend_t backend, int threads) : backend_(backend) {
  ggml_threadpool_params params = ggml_threadpool_params_default(threads);
  // As the engine's own pools: workers sleep as each graph ends (a count the case fixes, though,
  // is not governed).
  params.poll = 0;
  pool_ = ggml_threadpool_new(&params);
  ggml_backend_cpu_set_n_threads(backend_, threads);
  ggml_backend_cpu_set_threadpool(backend_, pool_);
}

CpuThreads::~CpuThreads() {
  ggml_backend_cpu_set_threadpool(backend_, nullptr);
  ggml_threadpool_free(pool_);
}

void CpuThreads::pause() { ggml_threadpool_pause(pool_); }
void CpuThreads::resume() { ggml_threadpool_resume(pool_); }

std::vector<float> spoken_audio(const fixtures::TempDir& dir, int sample_rate, size_t samples) {
  std::vector<float> x;
  const std::string raw = dir.file("said.wav");
  const std::string wav = dir.file("said-resampled.wav");
  const std::string command =
      "espeak-ng -s 140 -w '" + raw +
      "' 'Please send the quarterly report to the finance team before Friday, and remind everyone that the "
      "meeting moved to room four.' 2>/dev/null && sox '" +
      raw + "' -r " + std::to_string(sample_rate) + " -c 1 -b 16 '" + wav + "'";
  if (std::system(command.c_str()) == 0) x = read_wave_file(wav).mono();
  std::remove(raw.c_str());
  std::remove(wav.c_str());
  x.resize(samples, 0.0f);
  if (std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; })) {
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = 0.3f * std::sin(0.002f * static_cast<float>(i) * (1.0f + 1e-5f * static_cast<float>(i)));
    }
  }
  return x;
}

double read_bandwidth(int threads) {
  static std::mutex mutex;
  static std::map<int, double> measured;
  std::lock_guard<std::mutex> lock(mutex);
  if (measured.count(threads) != 0) return measured[threads];
  const size_t words = size_t{1} << 27;  // 1 GiB of 8-byte words
  std::vector<uint64_t> buffer(words, 1);
  std::atomic<uint64_t> total{0};
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const Clock::time_point t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const size_t begin = words / threads * t;
        const size_t end = t + 1 == threads ? words : words / threads * (t + 1);
        uint64_t sum = 0;
        for (size_t i = begin; i < end; ++i) sum += buffer[i];
        total += sum;
      });
    }
    for (std::thread& w : workers) w.join();
    best = std::max(best, static_cast<double>(words * 8) / seconds_since(t0));
  }
  measured[threads] = best;
  return best;
}

}  // namespace speech::peer
