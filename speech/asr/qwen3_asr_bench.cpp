// Qwen3-ASR on a model shaped like the released Qwen3-ASR-0.6B (random weights): encoder
// milliseconds per second of audio, decoder tokens per second beside libllama's decode of the
// same decoder (same weights, same type), and the whole utterance's real-time factor on 10 s of
// speech. Counters: enc_ms/s, ours_tok/s, llama_tok/s, ours/llama, rtf.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "llama.h"
#include "speech/asr/qwen3_asr_model.h"
#include "speech/core/devices.h"
#include "speech/core/wave.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_asr_fixture.h"

namespace speech {
namespace {

using Clock = std::chrono::steady_clock;
using fixtures::GgufWriter;
using fixtures::Qwen3AsrFixture;

constexpr uint32_t kVocabulary = 151936;
// About the tokens a 10 s utterance's transcript takes; random weights never stop by themselves.
constexpr uint32_t kNewTokens = 32;

Qwen3AsrFixture shape(uint32_t file_type) {
  Qwen3AsrFixture f;
  f.file_type = file_type;
  f.n_fft = 400;
  f.hop_length = 160;
  f.n_mels = 128;
  f.min_samples = 16000;
  f.max_samples = 16000 * 30;
  f.split_search_samples = 16000 * 2;
  f.split_window_samples = 1600;
  f.d_model = 896;
  f.num_heads = 14;
  f.ffn_dim = 3584;
  f.num_layers = 18;
  f.channels = 480;
  f.chunk_frames = 100;
  f.window_frames = 800;
  f.hidden = 1024;
  f.intermediate = 3072;
  f.decoder_layers = 28;
  f.heads = 16;
  f.kv_heads = 8;
  f.head_dim = 128;
  f.extra_vocabulary = kVocabulary - static_cast<uint32_t>(fixtures::qwen3_asr_tokens().size());
  f.max_positions = 4096;
  f.max_new_tokens = kNewTokens;
  return f;
}

// The decoder's tensors under libllama's Qwen3 names, with the keys it needs.
GgufWriter llama_writer(const GgufWriter& ours, uint32_t file_type) {
  const Qwen3AsrFixture f = shape(file_type);
  GgufWriter w;
  w.set("general.architecture", "qwen3").set("general.name", "bench").set("general.file_type", file_type);
  w.set("qwen3.context_length", uint32_t{4096})
      .set("qwen3.embedding_length", f.hidden)
      .set("qwen3.block_count", f.decoder_layers)
      .set("qwen3.feed_forward_length", f.intermediate)
      .set("qwen3.attention.head_count", f.heads)
      .set("qwen3.attention.head_count_kv", f.kv_heads)
      .set("qwen3.attention.key_length", f.head_dim)
      .set("qwen3.attention.value_length", f.head_dim)
      .set("qwen3.attention.layer_norm_rms_epsilon", 1e-6f)
      .set("qwen3.rope.freq_base", 1000000.0f);
  std::vector<std::string> tokens;
  for (uint32_t i = 0; i < kVocabulary; ++i) tokens.push_back("t" + std::to_string(i));
  w.set("tokenizer.ggml.model", "gpt2").set("tokenizer.ggml.pre", "qwen2");
  w.set_array("tokenizer.ggml.tokens", tokens);
  w.set_array("tokenizer.ggml.token_type", std::vector<int32_t>(kVocabulary, 1));
  w.set_array("tokenizer.ggml.merges", std::vector<std::string>{"t 1"});
  for (const GgufWriter::Tensor& t : ours.tensors()) {
    if (t.name.rfind("dec.", 0) != 0) continue;
    std::string name = t.name.substr(4);
    if (name == "norm") name = "output_norm";
    const size_t o = name.find(".attn_o");
    if (o != std::string::npos && o + 7 == name.size()) name = name.substr(0, o) + ".attn_output";
    w.add_raw(name + ".weight", t.shape, t.type, t.data);
  }
  return w;
}

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level >= GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// Ten seconds of spoken English at 16 kHz; a swept tone when espeak-ng or sox is missing.
std::vector<float> ten_seconds(const fixtures::TempDir& dir) {
  std::vector<float> x;
  const std::string raw = dir.file("said.wav");
  const std::string wav = dir.file("said16k.wav");
  const std::string command =
      "espeak-ng -s 140 -w '" + raw +
      "' 'Please send the quarterly report to the finance team before Friday, and remind everyone that the "
      "meeting moved to room four.' 2>/dev/null && sox '" + raw + "' -r 16000 -c 1 -b 16 '" + wav + "'";
  if (std::system(command.c_str()) == 0) x = read_wave_file(wav).mono();
  x.resize(160000, 0.0f);
  if (x[16000] == 0.0f && x[32000] == 0.0f) {
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = 0.3f * std::sin(0.002f * static_cast<float>(i) * (1.0f + 1e-5f * static_cast<float>(i)));
    }
  }
  return x;
}

struct Loaded {
  fixtures::TempDir dir;
  ggml_backend_t backend = nullptr;
  std::unique_ptr<Qwen3AsrModel> model;
  llama_model* llama = nullptr;
  llama_context* context = nullptr;
  std::vector<float> audio;

  explicit Loaded(uint32_t file_type) {
    const std::string ours_path = dir.file("ours.gguf");
    const std::string llama_path = dir.file("llama.gguf");
    {
      const GgufWriter ours = fixtures::qwen3_asr_writer(shape(file_type));
      ours.write(ours_path);
      llama_writer(ours, file_type).write(llama_path);
    }
    backend = start_device(choose_device("cpu"), 1);
    model = std::make_unique<Qwen3AsrModel>(ours_path, backend);
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    llama = llama_model_load_from_file(llama_path.c_str(), mp);
    if (llama == nullptr) throw std::runtime_error("libllama could not load " + llama_path);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 1024;
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_seq_max = 1;
    cp.no_perf = true;
    context = llama_init_from_model(llama, cp);
    if (context == nullptr) throw std::runtime_error("libllama could not make a context");
    audio = ten_seconds(dir);
  }
  ~Loaded() {
    model.reset();
    if (backend != nullptr) ggml_backend_free(backend);
    if (context != nullptr) llama_free(context);
    if (llama != nullptr) llama_model_free(llama);
  }
};

Loaded& loaded(uint32_t file_type) {
  static std::map<uint32_t, std::unique_ptr<Loaded>> models;
  if (models.count(file_type) == 0) {
    models.clear();  // one model in memory at a time
    models[file_type] = std::make_unique<Loaded>(file_type);
  }
  return *models[file_type];
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void BM_Qwen3Asr(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Loaded& m = loaded(file_type);
  ggml_backend_cpu_set_n_threads(m.backend, threads);
  // Each side has a pool of workers that persists between graphs, as a loaded model has; the
  // workers spin after a graph, so one side's pool is paused while the other runs.
  ggml_threadpool_params params = ggml_threadpool_params_default(threads);
  ggml_threadpool_t pool = ggml_threadpool_new(&params);
  ggml_threadpool_t ours = ggml_threadpool_new(&params);
  ggml_backend_cpu_set_threadpool(m.backend, ours);
  llama_attach_threadpool(m.context, pool, pool);
  llama_set_n_threads(m.context, threads, threads);
  ggml_threadpool_pause(pool);

  double encoder_seconds = 0, decoder_seconds = 0, llama_seconds = 0, whole_seconds = 0;
  double tokens = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    const std::vector<float> features = m.model->frontend().features(m.audio);
    auto [rows, encoded] = m.model->encoder().encode(features, [](int64_t) { return true; });
    encoder_seconds += seconds_since(t0);
    const PromptTokens prompt = m.model->prompt().build(Qwen3AsrRequest{}, static_cast<int64_t>(rows.size() / 1024));
    const std::vector<float> embedded = m.model->decoder().embed_prompt(prompt, rows);
    m.model->decoder().prefill(embedded, static_cast<int64_t>(prompt.ids.size()), [](int64_t) { return true; });
    t0 = Clock::now();
    const GenerationResult generated = m.model->decoder().generate([](int64_t) { return true; }, nullptr);
    decoder_seconds += seconds_since(t0);
    tokens += static_cast<double>(generated.tokens.size());

    // libllama: a prompt of the same length, then as many tokens one at a time.
    ggml_threadpool_pause(ours);
    ggml_threadpool_resume(pool);
    llama_memory_clear(llama_get_memory(m.context), true);
    std::vector<int32_t> ids(prompt.ids.size());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>((i * 7919) % kVocabulary);
    bool failed = false;
    for (size_t at = 0; at < ids.size() && !failed; at += 512) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(512, ids.size() - at));
      failed = llama_decode(m.context, llama_batch_get_one(ids.data() + at, n)) != 0;
    }
    int32_t token = 1;
    t0 = Clock::now();
    for (size_t i = 0; i < generated.tokens.size() && !failed; ++i) {
      failed = llama_decode(m.context, llama_batch_get_one(&token, 1)) != 0;
      token = (token * 31 + 7) % static_cast<int32_t>(kVocabulary);
    }
    llama_seconds += seconds_since(t0);
    ggml_threadpool_pause(pool);
    ggml_threadpool_resume(ours);
    if (failed) {
      state.SkipWithError("libllama failed to decode");
      break;
    }

    t0 = Clock::now();
    m.model->transcribe(m.audio, Qwen3AsrRequest{}, [](double) { return true; });
    whole_seconds += seconds_since(t0);
  }
  llama_detach_threadpool(m.context);
  ggml_backend_cpu_set_threadpool(m.backend, nullptr);
  // Kept: libllama's CPU backend holds on to the last pool it was given and pauses it when the
  // next one arrives, so a pool it has seen must outlive its context.
  (void)pool;
  ggml_threadpool_free(ours);
  const double runs = static_cast<double>(state.iterations());
  const double audio_seconds = static_cast<double>(m.audio.size()) / 16000.0;
  state.counters["enc_ms/s"] = 1000.0 * encoder_seconds / runs / audio_seconds;
  state.counters["ours_tok/s"] = tokens / decoder_seconds;
  state.counters["llama_tok/s"] = tokens / llama_seconds;
  state.counters["ours/llama"] = llama_seconds / decoder_seconds;
  state.counters["rtf"] = whole_seconds / runs / audio_seconds;
}
// Ordered by weight type, so that each model is written and loaded once.
BENCHMARK(BM_Qwen3Asr)
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({1, 8})
    ->Args({7, 1})
    ->Args({7, 4})
    ->Args({7, 8})
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace speech
