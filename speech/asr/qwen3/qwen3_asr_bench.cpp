// Qwen3-ASR on a model shaped like the released Qwen3-ASR-0.6B (random weights): encoder
// milliseconds per second of audio, decoder tokens per second beside libllama's decode of the
// same decoder (same weights, same type), and the whole utterance's real-time factor on 10 s of
// speech; the prompt's prefill (audio rows and the template's tokens) beside libllama's prefill of
// as many tokens. Counters: enc_ms/s, ours_tok/s, llama_tok/s, ours/llama, rtf, prefill_ms,
// llama_prefill_ms, prefill/llama, prompt_tokens.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "speech/peer/bench_cases.h"
#include "speech/peer/bench_probes.h"
#include "speech/asr/qwen3/qwen3_asr_bench_shape.h"
#include "speech/asr/qwen3/qwen3_asr_model.h"
#include "speech/core/devices.h"
#include "speech/peer/llama_peer.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_asr_fixture.h"

namespace speech {
namespace {

using peer::Clock;
using peer::seconds_since;
using fixtures::GgufWriter;
using fixtures::Qwen3AsrFixture;

constexpr uint32_t kVocabulary = bench::kQwen3AsrVocabulary;
// About the tokens a 10 s utterance's transcript takes; random weights never stop by themselves.
constexpr uint32_t kNewTokens = 32;

Qwen3AsrFixture shape(uint32_t file_type) { return bench::qwen3_asr_06b_shape(file_type, kNewTokens); }

// The decoder's tensors under libllama's Qwen3 names, with the keys it needs.
GgufWriter llama_writer(const GgufWriter& ours, uint32_t file_type) {
  const Qwen3AsrFixture f = shape(file_type);
  GgufWriter w;
  peer::Qwen3Shape keys;
  keys.hidden = f.hidden;
  keys.layers = f.decoder_layers;
  keys.feed_forward = f.intermediate;
  keys.heads = f.heads;
  keys.kv_heads = f.kv_heads;
  keys.head_dim = f.head_dim;
  keys.vocabulary = kVocabulary;
  keys.file_type = file_type;
  peer::set_qwen3_keys(w, keys);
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

struct Loaded {
  fixtures::TempDir dir;
  ggml_backend_t backend = nullptr;
  std::unique_ptr<Qwen3AsrModel> model;
  std::unique_ptr<peer::LlamaPeer> llama;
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
    llama = std::make_unique<peer::LlamaPeer>(llama_path, 1024);
    audio = peer::spoken_audio(dir, 16000, 160000);
  }
  ~Loaded() {
    model.reset();
    if (backend != nullptr) ggml_backend_free(backend);
  }
};

void BM_Qwen3Asr(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Loaded& m = peer::loaded_once<Loaded>(file_type);
  // Each side has a pool of workers that persists between graphs, as a loaded model has; the
  // workers spin after a graph, so one side's pool is paused while the other runs.
  peer::CpuThreads ours(m.backend, threads);
  m.llama->use_threads(threads);

  double encoder_seconds = 0, decoder_seconds = 0, llama_seconds = 0, whole_seconds = 0;
  double prefill_seconds = 0, llama_prefill_seconds = 0;
  double tokens = 0, prompt_tokens = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    const std::vector<float> features = m.model->frontend().features(m.audio);
    auto [rows, encoded] = m.model->encoder().encode(features, [](int64_t) { return true; });
    encoder_seconds += seconds_since(t0);
    const PromptTokens prompt = m.model->prompt().build(Qwen3AsrRequest{}, static_cast<int64_t>(rows.size() / 1024));
    t0 = Clock::now();
    const std::vector<float> embedded = m.model->decoder().embed_prompt(prompt, rows);
    m.model->decoder().prefill(embedded, static_cast<int64_t>(prompt.ids.size()), [](int64_t) { return true; });
    prefill_seconds += seconds_since(t0);
    prompt_tokens = static_cast<double>(prompt.ids.size());
    t0 = Clock::now();
    const GenerationResult generated = m.model->decoder().generate([](int64_t) { return true; }, nullptr);
    decoder_seconds += seconds_since(t0);
    tokens += static_cast<double>(generated.tokens.size());

    // libllama: a prompt of the same length, then as many tokens one at a time.
    ours.pause();
    m.llama->resume();
    std::vector<int32_t> ids(prompt.ids.size());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>((i * 7919) % kVocabulary);
    llama_prefill_seconds += m.llama->prefill_seconds(ids);
    llama_seconds += m.llama->decode_seconds(static_cast<int>(generated.tokens.size()));
    m.llama->pause();
    ours.resume();

    t0 = Clock::now();
    m.model->transcribe(m.audio, Qwen3AsrRequest{}, [](double) { return true; });
    whole_seconds += seconds_since(t0);
  }
  const double runs = static_cast<double>(state.iterations());
  const double audio_seconds = static_cast<double>(m.audio.size()) / 16000.0;
  state.counters["enc_ms/s"] = 1000.0 * encoder_seconds / runs / audio_seconds;
  state.counters["ours_tok/s"] = tokens / decoder_seconds;
  state.counters["llama_tok/s"] = tokens / llama_seconds;
  state.counters["ours/llama"] = llama_seconds / decoder_seconds;
  state.counters["rtf"] = whole_seconds / runs / audio_seconds;
  state.counters["prefill_ms"] = 1000.0 * prefill_seconds / runs;
  state.counters["llama_prefill_ms"] = 1000.0 * llama_prefill_seconds / runs;
  state.counters["prefill/llama"] = llama_prefill_seconds / prefill_seconds;
  state.counters["prompt_tokens"] = prompt_tokens;
}
// Ordered by weight type, so that each model is written and loaded once.
BENCHMARK(BM_Qwen3Asr)
    ->Apply(bench::weight_types_on_1_4_8_threads<1, 7>)
    ->Iterations(2)
    ->Unit(benchmark::kSecond);


// The audio side alone (features and encoder), repeated: its milliseconds per second of audio
// and the process's first call apart from the later ones.
void BM_Qwen3AsrEncoder(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Loaded& m = peer::loaded_once<Loaded>(file_type);
  peer::CpuThreads ours(m.backend, threads);
  const double audio_seconds = static_cast<double>(m.audio.size()) / 16000.0;
  static bool first_done = false;
  double first_seconds = 0, seconds = 0, calls = 0, first_faults = 0, faults = 0;
  for (auto _ : state) {
    const double faults0 = bench::minor_page_faults();
    const Clock::time_point t0 = Clock::now();
    const std::vector<float> features = m.model->frontend().features(m.audio);
    auto [rows, encoded] = m.model->encoder().encode(features, [](int64_t) { return true; });
    benchmark::DoNotOptimize(rows.data());
    const double s = seconds_since(t0);
    if (!first_done) {
      first_done = true;
      first_seconds = s;
      first_faults = bench::minor_page_faults() - faults0;
    } else {
      seconds += s;
      faults += bench::minor_page_faults() - faults0;
      calls += 1;
    }
  }
  // Page faults tell first touches of memory (buffers placed on the first call) apart.
  if (first_seconds > 0) {
    state.counters["first_enc_ms/s"] = 1000.0 * first_seconds / audio_seconds;
    state.counters["first_faults"] = first_faults;
  }
  if (calls > 0) {
    state.counters["enc_ms/s"] = 1000.0 * seconds / calls / audio_seconds;
    state.counters["faults"] = faults / calls;
  }
}
BENCHMARK(BM_Qwen3AsrEncoder)->Args({7, 1})->Args({7, 8})->Iterations(6)->Unit(benchmark::kMillisecond);

// The encoder's graph of the file's first window (its longest), node by node.
void BM_Qwen3AsrEncoderNodes(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Loaded& m = peer::loaded_once<Loaded>(file_type);
  peer::CpuThreads ours(m.backend, threads);
  const std::vector<float> features = m.model->frontend().features(m.audio);
  const Qwen3AsrEncoder& encoder = m.model->encoder();
  const std::vector<EncoderWindow> windows = encoder.windows(static_cast<int64_t>(features.size()) / 128);
  Graph graph(decoder_graph_nodes);
  graph.output(encoder.build(graph, features, {windows.front()}));
  AllocatorPtr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.backend)));
  graph.compute(m.backend, allocator.get());
  bench::NodeTimer timer(m.backend, graph.graph());
  for (auto _ : state) timer.round([&] { graph.compute(m.backend, allocator.get()); });
  timer.print("audio encoder window");
  state.counters["whole_ms"] = 1000 * timer.whole_seconds();
  state.counters["nodes_ms"] = 1000 * timer.summed_seconds();
}
BENCHMARK(BM_Qwen3AsrEncoderNodes)->Args({7, 1})->Args({7, 8})->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace speech
