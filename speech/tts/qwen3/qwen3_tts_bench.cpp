// Qwen3-TTS on a model shaped like the catalogue's 0.6B (random weights; talker 1024 wide, 28
// layers, 16 query and 8 key/value heads of 128, FFN 3072, 3072 codes; predictor 1024 wide, 5
// layers; 16 code groups; 24 kHz, 1920 samples a frame), beside libllama's decode of qwen3
// models of the talker's and the predictor's shapes (same weight type). Counters: talker
// steps/s against libllama's tokens/s; one frame's predictor chain against libllama decoding
// 15 tokens of the predictor's shape; codec ms per second of audio; time to first audio; and
// the real-time factor of about 10 s of speech.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "llama.h"
#include "speech/core/devices.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_tts_fixture.h"
#include "speech/tts/qwen3/qwen3_tts_model.h"

namespace speech {
namespace {

using Clock = std::chrono::steady_clock;
using fixtures::GgufWriter;
using fixtures::Qwen3TtsFixture;

constexpr int32_t kFrames = 125;  // 10 s at 12.5 frames a second

Qwen3TtsFixture shape(uint32_t file_type) {
  Qwen3TtsFixture f;
  f.file_type = file_type;
  f.talker_hidden = 1024;
  f.talker_layers = 28;
  f.talker_heads = 16;
  f.talker_kv_heads = 8;
  f.talker_intermediate = 3072;
  f.head_dim = 128;
  f.predictor_hidden = 1024;
  f.predictor_layers = 5;
  f.predictor_heads = 16;
  f.predictor_kv_heads = 8;
  f.predictor_intermediate = 3072;
  f.text_width = 2048;
  f.groups = 16;
  f.talker_vocabulary = 3072;
  f.predictor_vocabulary = 2048;
  f.codebook_entries = 3072;
  f.codec_eos = 3071;
  f.suppressed = 1;
  f.dialect_ids = {-1, -1};
  f.min_frames = kFrames;
  f.max_frames = 2048;
  f.positions = 4096;
  f.latent = 1024;
  f.codebook_dim = 512;
  f.codec_hidden = 512;
  f.codec_heads = 16;
  f.codec_head_dim = 64;
  f.codec_layers = 8;
  f.codec_intermediate = 1024;
  f.window = 72;
  f.decoder_width = 1536;
  f.ratios = {2, 2};
  f.rates = {8, 5, 4, 3};
  return f;
}

// A plain qwen3 transformer of the given shape, random weights of the file type.
GgufWriter llama_writer(uint32_t file_type, uint32_t hidden, uint32_t layers, uint32_t vocabulary) {
  GgufWriter w;
  w.set("general.architecture", "qwen3").set("general.name", "bench").set("general.file_type", file_type);
  w.set("qwen3.context_length", uint32_t{4096})
      .set("qwen3.embedding_length", hidden)
      .set("qwen3.block_count", layers)
      .set("qwen3.feed_forward_length", uint32_t{3072})
      .set("qwen3.attention.head_count", uint32_t{16})
      .set("qwen3.attention.head_count_kv", uint32_t{8})
      .set("qwen3.attention.key_length", uint32_t{128})
      .set("qwen3.attention.value_length", uint32_t{128})
      .set("qwen3.attention.layer_norm_rms_epsilon", 1e-6f)
      .set("qwen3.rope.freq_base", 1000000.0f);
  std::vector<std::string> tokens;
  for (uint32_t i = 0; i < vocabulary; ++i) tokens.push_back("t" + std::to_string(i));
  w.set("tokenizer.ggml.model", "gpt2").set("tokenizer.ggml.pre", "qwen2");
  w.set_array("tokenizer.ggml.tokens", tokens);
  w.set_array("tokenizer.ggml.token_type", std::vector<int32_t>(vocabulary, 1));
  w.set_array("tokenizer.ggml.merges", std::vector<std::string>{"t 1"});
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  const ggml_type type = file_type == 7 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
  auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
    std::vector<float> v(static_cast<size_t>(in * out));
    for (float& x : v) x = normal(random);
    if (type == GGML_TYPE_F16) {
      w.add_f16(name, {in, out}, v);
      return;
    }
    std::vector<uint8_t> data(ggml_row_size(type, in) * static_cast<size_t>(out));
    ggml_quantize_chunk(type, v.data(), data.data(), 0, out, in, nullptr);
    w.add_raw(name, {in, out}, type, std::move(data));
  };
  auto ones = [&](const std::string& name, int64_t n) {
    w.add_f32(name, {n}, std::vector<float>(static_cast<size_t>(n), 1.0f));
  };
  matrix("token_embd.weight", hidden, vocabulary);
  ones("output_norm.weight", hidden);
  for (uint32_t i = 0; i < layers; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    ones(b + "attn_norm.weight", hidden);
    ones(b + "ffn_norm.weight", hidden);
    ones(b + "attn_q_norm.weight", 128);
    ones(b + "attn_k_norm.weight", 128);
    matrix(b + "attn_q.weight", hidden, 16 * 128);
    matrix(b + "attn_k.weight", hidden, 8 * 128);
    matrix(b + "attn_v.weight", hidden, 8 * 128);
    matrix(b + "attn_output.weight", 16 * 128, hidden);
    matrix(b + "ffn_gate.weight", hidden, 3072);
    matrix(b + "ffn_up.weight", hidden, 3072);
    matrix(b + "ffn_down.weight", 3072, hidden);
  }
  return w;
}

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level >= GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

struct Peer {
  llama_model* model = nullptr;
  llama_context* context = nullptr;
  Peer(const std::string& path) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    model = llama_model_load_from_file(path.c_str(), mp);
    if (model == nullptr) throw std::runtime_error("libllama could not load the peer model");
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 512;
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_seq_max = 1;
    cp.no_perf = true;
    context = llama_init_from_model(model, cp);
    if (context == nullptr) throw std::runtime_error("libllama could not make a context");
  }
  ~Peer() {
    if (context != nullptr) llama_free(context);
    if (model != nullptr) llama_model_free(model);
  }
};

struct Loaded {
  fixtures::TempDir dir;
  ggml_backend_t backend = nullptr;
  std::unique_ptr<Qwen3TtsModel> model;
  std::unique_ptr<Peer> talker_peer;
  std::unique_ptr<Peer> predictor_peer;

  explicit Loaded(uint32_t file_type) {
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
    const std::string path = dir.file("ours.gguf");
    fixtures::qwen3_tts_writer(shape(file_type)).write(path);
    backend = start_device(choose_device("cpu"), 1);
    model = std::make_unique<Qwen3TtsModel>(path, backend);
    std::remove(path.c_str());
    for (auto [peer, layers, vocabulary] : {std::tuple{&talker_peer, 28u, 3072u}, std::tuple{&predictor_peer, 5u, 2048u}}) {
      const std::string llama_path = dir.file("llama.gguf");
      llama_writer(file_type, 1024, layers, vocabulary).write(llama_path);
      *peer = std::make_unique<Peer>(llama_path);
      std::remove(llama_path.c_str());
    }
  }
  ~Loaded() {
    model.reset();
    if (backend != nullptr) ggml_backend_free(backend);
  }
};

Loaded& loaded(uint32_t file_type) {
  static std::map<uint32_t, std::unique_ptr<Loaded>> held;
  if (held.count(file_type) == 0) {
    held.clear();
    held[file_type] = std::make_unique<Loaded>(file_type);
  }
  return *held[file_type];
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double llama_tokens_per_second(Peer& peer, int tokens) {
  llama_memory_clear(llama_get_memory(peer.context), true);
  llama_token t = 1;
  llama_decode(peer.context, llama_batch_get_one(&t, 1));
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < tokens; ++i) {
    llama_token next = static_cast<llama_token>(i % 1000 + 2);
    if (llama_decode(peer.context, llama_batch_get_one(&next, 1)) != 0) return 0;
  }
  llama_synchronize(peer.context);
  return tokens / since(t0);
}

void BM_Qwen3Tts(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Loaded& m = loaded(file_type);
  ggml_threadpool_params params = ggml_threadpool_params_default(threads);
  ggml_threadpool_t ours = ggml_threadpool_new(&params);
  ggml_threadpool_t pool = ggml_threadpool_new(&params);
  ggml_backend_cpu_set_n_threads(m.backend, threads);
  ggml_backend_cpu_set_threadpool(m.backend, ours);
  for (Peer* peer : {m.talker_peer.get(), m.predictor_peer.get()}) {
    llama_attach_threadpool(peer->context, pool, pool);
    llama_set_n_threads(peer->context, threads, threads);
  }
  ggml_threadpool_pause(pool);
  Qwen3TtsRequest request;
  request.text = "Please send the quarterly report to the finance team before Friday.";
  request.voice = "aiden";
  request.max_frames = kFrames;
  double whole = 0, first_audio = 0, talker_rate = 0, chain_seconds = 0, codec_ms = 0;
  double llama_talker = 0, llama_chain = 0;
  int runs = 0;
  for (auto _ : state) {
    ggml_threadpool_resume(ours);
    const Clock::time_point t0 = Clock::now();
    bool first = true;
    size_t samples = 0;
    m.model->synthesize(request, [&](const float*, size_t n) {
      if (first) first_audio += since(t0);
      first = false;
      samples += n;
      return true;
    });
    whole += since(t0);
    // The parts apart: talker steps, one frame's predictor chain, the codec over 16 frames.
    Talker& talker = m.model->talker();
    const std::vector<int32_t> codes(16, 5);
    const std::vector<float> row(1024, 0.01f);
    std::vector<float> prompt(1024 * 16, 0.01f);
    talker.prefill(prompt, 16, 16 + 64);
    Clock::time_point t1 = Clock::now();
    for (int i = 0; i < 32; ++i) talker.step(codes, row);
    talker_rate += 32 / since(t1);
    SamplingSettings greedy;
    greedy.greedy = true;
    int32_t out[15];
    talker.predict_in_graph(5, greedy, {}, out);
    t1 = Clock::now();
    for (int i = 0; i < 8; ++i) talker.predict_in_graph(5, greedy, {}, out);
    chain_seconds += since(t1) / 8;
    std::vector<int32_t> frames(16 * 16, 7);
    std::vector<float> audio;
    m.model->codec().reset();
    t1 = Clock::now();
    m.model->codec().decode(frames, 16, audio);
    codec_ms += since(t1) * 1000.0 / (16.0 * 1920 / 24000.0);
    ggml_threadpool_pause(ours);
    ggml_threadpool_resume(pool);
    llama_talker += llama_tokens_per_second(*m.talker_peer, 32);
    llama_chain += 15.0 / llama_tokens_per_second(*m.predictor_peer, 15);
    ggml_threadpool_pause(pool);
    benchmark::DoNotOptimize(samples);
    ++runs;
  }
  for (Peer* peer : {m.talker_peer.get(), m.predictor_peer.get()}) llama_detach_threadpool(peer->context);
  ggml_backend_cpu_set_threadpool(m.backend, nullptr);
  ggml_threadpool_free(ours);
  // Kept: libllama's CPU backend holds on to the last pool it was given and pauses it when the
  // next one arrives, so a pool it has seen must outlive its context.
  (void)pool;
  const double audio_seconds = kFrames * 1920.0 / 24000.0;
  state.counters["talker_steps/s"] = talker_rate / runs;
  state.counters["llama_tok/s"] = llama_talker / runs;
  state.counters["talker/llama"] = talker_rate / llama_talker;
  state.counters["chain_ms"] = chain_seconds / runs * 1000.0;
  state.counters["llama_15tok_ms"] = llama_chain / runs * 1000.0;
  state.counters["chain/llama"] = llama_chain / chain_seconds;
  state.counters["codec_ms/s"] = codec_ms / runs;
  state.counters["first_audio_ms"] = first_audio / runs * 1000.0;
  state.counters["rtf"] = whole / runs / audio_seconds;
}

// Ordered by weight type, so that each set of models is written and loaded once.
BENCHMARK(BM_Qwen3Tts)
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({1, 8})
    ->Args({7, 1})
    ->Args({7, 4})
    ->Args({7, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace speech
