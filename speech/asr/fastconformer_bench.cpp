// FastConformer on a model shaped like a 0.6B-parameter FastConformer (random weights; d_model
// 1024, 24 blocks, 8 heads, subsampling 8, 128 mels, 1024 pieces): encoder milliseconds per
// second of audio and the whole file's real-time factor on 10 s of speech, greedy (TDT) and beam
// (RNN-T), beside libllama's prefill of a transformer of about the same size over as many tokens
// as the encoder has frames. Counters: enc_ms/s, rtf, llama_rtf, rtf/llama_rtf.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "llama.h"
#include "speech/asr/fastconformer_model.h"
#include "speech/core/devices.h"
#include "speech/core/wave.h"
#include "speech/testing/fastconformer_fixture.h"
#include "speech/testing/gguf_writer.h"

namespace speech {
namespace {

using Clock = std::chrono::steady_clock;
using fixtures::FastConformerFixture;
using fixtures::GgufWriter;

constexpr uint32_t kPieces = 1024;

// The encoder's frame rate follows from these numbers: a hop of 160 samples at 16 kHz is 10 ms,
// and subsampling by 8 makes one encoder frame cover 80 ms, so ten seconds give about 125 frames.
// Eight heads over d_model 1024 leave 128 values per head.
FastConformerFixture shape(uint32_t file_type, const std::string& kind) {
  FastConformerFixture f;
  f.file_type = file_type;
  f.kind = kind;
  f.n_fft = 512;
  f.window = 400;
  f.hop = 160;
  f.n_mels = 128;
  f.d_model = 1024;
  f.heads = 8;
  f.kernel = 9;
  f.ff = 4096;
  f.layers = 24;
  f.subsampling = 8;
  f.channels = 256;
  f.prediction_width = 640;
  f.prediction_layers = 2;
  f.joint = 640;
  // Tops the fixture's own pieces up to a vocabulary of exactly kPieces. The subtraction is
  // unsigned, so the fixture's list must not grow longer than kPieces or the count wraps to a huge
  // number.
  f.extra_pieces = kPieces - static_cast<uint32_t>(fixtures::fastconformer_pieces().size());
  f.max_target_ratio = 0.5f;
  return f;
}

// A Qwen3-architecture transformer with about as many weights per block (attention 4 d x d,
// feed-forward 3 d x F), random, for libllama's prefill.
GgufWriter llama_writer(uint32_t file_type) {
  const uint32_t d = 1024;
  // Chosen so the weights add up: 4 x 1024 x 1024 + 3 x 1024 x 6784 is about 25.0 million per
  // block, and 24 blocks make about 601 million. It is also a multiple of 32, the block length
  // Q8_0 needs along a row.
  const uint32_t ff = 6784;
  const uint32_t layers = 24;
  const uint32_t vocabulary = 1024;
  GgufWriter w;
  w.set("general.architecture", "qwen3").set("general.name", "bench").set("general.file_type", file_type);
  w.set("qwen3.context_length", uint32_t{4096})
      .set("qwen3.embedding_length", d)
      .set("qwen3.block_count", layers)
      .set("qwen3.feed_forward_length", ff)
      .set("qwen3.attention.head_count", uint32_t{8})
      .set("qwen3.attention.head_count_kv", uint32_t{8})
      .set("qwen3.attention.key_length", uint32_t{128})
      .set("qwen3.attention.value_length", uint32_t{128})
      .set("qwen3.attention.layer_norm_rms_epsilon", 1e-6f)
      .set("qwen3.rope.freq_base", 1000000.0f);
  // The benchmark feeds token ids straight to the model, so these strings exist to let the
  // tokenizer load and are not used to split text.
  std::vector<std::string> tokens;
  for (uint32_t i = 0; i < vocabulary; ++i) tokens.push_back("t" + std::to_string(i));
  w.set("tokenizer.ggml.model", "gpt2").set("tokenizer.ggml.pre", "qwen2");
  w.set_array("tokenizer.ggml.tokens", tokens);
  w.set_array("tokenizer.ggml.token_type", std::vector<int32_t>(vocabulary, 1));
  w.set_array("tokenizer.ggml.merges", std::vector<std::string>{"t 1"});
  // A fixed seed, drawn from in the order of the matrix calls below, so reordering those calls
  // changes the weights.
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
    // A Q8_0 row packs 32 values into 34 bytes, so a row of 1024 values takes 32 x 34 = 1088
    // bytes. ggml counts rows by the output size and row length by the input size, hence out
    // before in in the call below.
    std::vector<uint8_t> data(ggml_row_size(type, in) * static_cast<size_t>(out));
    ggml_quantize_chunk(type, v.data(), data.data(), 0, out, in, nullptr);
    w.add_raw(name, {in, out}, type, std::move(data));
  };
  auto ones = [&](const std::string& name, int64_t n) { w.add_f32(name, {n}, std::vector<float>(static_cast<size_t>(n), 1.0f)); };
  matrix("token_embd.weight", d, vocabulary);
  ones("output_norm.weight", d);
  for (uint32_t i = 0; i < layers; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    ones(b + "attn_norm.weight", d);
    ones(b + "ffn_norm.weight", d);
    // The query and key norms work on one head, so their length is key_length (128) and not the
    // model width.
    ones(b + "attn_q_norm.weight", 128);
    ones(b + "attn_k_norm.weight", 128);
    matrix(b + "attn_q.weight", d, d);
    matrix(b + "attn_k.weight", d, d);
    matrix(b + "attn_v.weight", d, d);
    matrix(b + "attn_output.weight", d, d);
    matrix(b + "ffn_gate.weight", d, ff);
    matrix(b + "ffn_up.weight", d, ff);
    matrix(b + "ffn_down.weight", ff, d);
  }
  return w;
}

// Drops debug, info and warning text, which would otherwise be mixed into the benchmark's table.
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
  // The shell's && makes the status zero only when both programs succeeded; otherwise x stays
  // empty and the resize below turns it into silence.
  if (std::system(command.c_str()) == 0) x = read_wave_file(wav).mono();
  // Cuts or pads to exactly 160000 samples, which also makes the two probes below valid indexes
  // when nothing was read.
  x.resize(160000, 0.0f);
  // Exact zeros at both one and two seconds are taken as a sign that no speech was loaded.
  if (x[16000] == 0.0f && x[32000] == 0.0f) {
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = 0.3f * std::sin(0.002f * static_cast<float>(i) * (1.0f + 1e-5f * static_cast<float>(i)));
    }
  }
  return x;
}

// Everything one weight type needs, built once and shared by the benchmark runs of that type. It
// owns the backend, the libllama model and the context through raw pointers, which the destructor
// releases.
struct Loaded {
  fixtures::TempDir dir;
  ggml_backend_t backend = nullptr;
  std::map<std::string, std::unique_ptr<FastConformerModel>> models;
  llama_model* llama = nullptr;
  llama_context* context = nullptr;
  std::vector<float> audio;

  explicit Loaded(uint32_t file_type) {
    // Starts with one thread; each benchmark run sets its own count and thread pool on this
    // backend before computing.
    backend = start_device(choose_device("cpu"), 1);
    for (const std::string kind : {"tdt", "rnnt"}) {
      const std::string path = dir.file(kind + ".gguf");
      fixtures::fastconformer_writer(shape(file_type, kind)).write(path);
      models[kind] = std::make_unique<FastConformerModel>(path, backend, 1);
      // Deleting the file at once keeps the big model files from piling up on disk, so nothing may
      // open the model by its path after this.
      std::remove(path.c_str());
    }
    const std::string llama_path = dir.file("llama.gguf");
    llama_writer(file_type).write(llama_path);
    // Set before the backend and the model are initialised, so that their loading messages are
    // filtered too.
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    llama = llama_model_load_from_file(llama_path.c_str(), mp);
    std::remove(llama_path.c_str());
    if (llama == nullptr) throw std::runtime_error("libllama could not load the peer model");
    llama_context_params cp = llama_context_default_params();
    // Context, batch and micro-batch share one size, so the prompt of about 125 tokens goes
    // through in a single pass. More than 512 encoder frames, about 41 s of audio, would no longer
    // fit.
    cp.n_ctx = 512;
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_seq_max = 1;
    cp.no_perf = true;
    context = llama_init_from_model(llama, cp);
    if (context == nullptr) throw std::runtime_error("libllama could not make a context");
    audio = ten_seconds(dir);
  }
  ~Loaded() {
    // Order matters: the models were built on the backend and must go before it, and the context
    // refers to the libllama model and must be freed first.
    models.clear();
    if (backend != nullptr) ggml_backend_free(backend);
    if (context != nullptr) llama_free(context);
    if (llama != nullptr) llama_model_free(llama);
  }
};

// Returns the set for this weight type, building it on first use. The reference stays valid until
// a call with another type, which destroys the set it points to.
Loaded& loaded(uint32_t file_type) {
  static std::map<uint32_t, std::unique_ptr<Loaded>> held;
  if (held.count(file_type) == 0) {
    // Clearing before building, not after, is what keeps two sets from overlapping in memory.
    held.clear();  // one set of models in memory at a time
    held[file_type] = std::make_unique<Loaded>(file_type);
  }
  return *held[file_type];
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void BM_FastConformer(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const std::string kind = state.range(2) == 0 ? "tdt" : "rnnt";
  const std::string decoding = kind == "tdt" ? "greedy" : "beam";
  Loaded& m = loaded(file_type);
  FastConformerModel& model = *m.models[kind];
  ggml_threadpool_params params = ggml_threadpool_params_default(threads);
  // Two pools of equal size, one per engine. Idle ggml workers may spin while they wait for work,
  // so the loop keeps one pool paused while the other is being timed.
  ggml_threadpool_t ours = ggml_threadpool_new(&params);
  ggml_threadpool_t pool = ggml_threadpool_new(&params);
  ggml_backend_cpu_set_n_threads(m.backend, threads);
  ggml_backend_cpu_set_threadpool(m.backend, ours);
  llama_attach_threadpool(m.context, pool, pool);
  llama_set_n_threads(m.context, threads, threads);
  ggml_threadpool_pause(pool);
  const double audio_seconds = static_cast<double>(m.audio.size()) / 16000.0;
  double encoder_seconds = 0, whole_seconds = 0, llama_seconds = 0;
  int runs = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    ggml_threadpool_resume(ours);
    const Clock::time_point t0 = Clock::now();
    const std::vector<float> features = model.compute_features(m.audio);
    const int64_t count = model.samples_to_frames(static_cast<int64_t>(m.audio.size()));
    // The encoder's clock starts after feature extraction, while t0 covers features, encoder and
    // decoder together.
    const Clock::time_point t1 = Clock::now();
    const std::vector<float> encoded = model.encode_span(features, count);
    encoder_seconds += seconds_since(t1);
    const fastconformer::Decoding d = model.decode(encoded, decoding, 1, {});
    whole_seconds += seconds_since(t0);
    benchmark::DoNotOptimize(d.tokens.data());
    // The divisor is the joint width of 640 set in shape(), not d_model, and must change with it.
    // For example, 80000 floats are 125 frames.
    frames = static_cast<int64_t>(encoded.size()) / 640;
    ggml_threadpool_pause(ours);
    ggml_threadpool_resume(pool);
    std::vector<llama_token> ids(static_cast<size_t>(frames));
    // Ids run from 1 to 1000 and then start again, which stays below the vocabulary of 1024.
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<llama_token>(i % 1000 + 1);
    // Empties the key-value cache so that the prefill starts at position 0; otherwise tokens of
    // earlier runs would stay in the context and fill its 512 cells. It is done before the clock
    // starts.
    llama_memory_clear(llama_get_memory(m.context), true);
    const Clock::time_point t2 = Clock::now();
    if (llama_decode(m.context, llama_batch_get_one(ids.data(), static_cast<int32_t>(ids.size()))) != 0) {
      state.SkipWithError("libllama's prefill failed");
    }
    // Waits for any work still pending after llama_decode, so that the time covers the whole
    // computation.
    llama_synchronize(m.context);
    llama_seconds += seconds_since(t2);
    ggml_threadpool_pause(pool);
    ++runs;
  }
  llama_detach_threadpool(m.context);
  // The backend must let go of the pool before it is freed, because setting the next run's pool
  // would otherwise touch the old one.
  ggml_backend_cpu_set_threadpool(m.backend, nullptr);
  ggml_threadpool_free(ours);
  // Kept: libllama's CPU backend holds on to the last pool it was given and pauses it when the
  // next one arrives, so a pool it has seen must outlive its context.
  (void)pool;
  // Seconds of work per second of audio: 1.5 s for one run over 10 s of sound gives 0.15. A ratio
  // below 1 in the last counter means the speech model took less time than the prefill.
  const double rtf = whole_seconds / runs / audio_seconds;
  const double llama_rtf = llama_seconds / runs / audio_seconds;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["enc_ms/s"] = encoder_seconds / runs * 1000.0 / audio_seconds;
  state.counters["rtf"] = rtf;
  state.counters["llama_rtf"] = llama_rtf;
  state.counters["rtf/llama_rtf"] = rtf / llama_rtf;
}

// Ordered by weight type, so that each set of models is written and loaded once. Arguments:
// weight type (1 F16, 7 Q8_0), threads, decoder (0 TDT greedy, 1 RNN-T beam).
BENCHMARK(BM_FastConformer)
    ->Args({1, 1, 0})
    ->Args({1, 4, 0})
    ->Args({1, 8, 0})
    ->Args({1, 8, 1})
    ->Args({7, 1, 0})
    ->Args({7, 4, 0})
    ->Args({7, 8, 0})
    ->Args({7, 8, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace speech
