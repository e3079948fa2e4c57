// Irodori-TTS on a model shaped like the catalogue's 859M file (random weights; ModernBERT 768
// wide with 22 layers, DiT 1024 wide with 16 blocks, FFN 4096, adapter rank 256, speaker
// encoder 768 x 8, 32-wide latents at 25 frames a second of 48 kHz), beside libllama's prefill
// on a qwen3 model of the DiT's width and depth (same weight type). Counters: the DiT step's
// GFLOP/s over 10 s of speech with three guidance branches against libllama's prefill GFLOP/s;
// the text graph's ms; codec ms per second of audio, decoding and encoding; and the real-time
// factor of 10 s of speech at 32 steps (rf_velocity) and 4 steps (meanflow).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/core/devices.h"
#include "speech/peer/bench_cases.h"
#include "speech/peer/bench_probes.h"
#include "speech/peer/llama_peer.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/tts/irodori/irodori_model.h"

namespace speech {
namespace {

using peer::Clock;
using fixtures::IrodoriFixture;

constexpr int32_t kFrames = 250;  // 10 s at 25 frames a second
constexpr double kSeconds = 10.0;
// The codec is timed over 4 s of audio, which holds several decoding windows.
constexpr double kCodecSeconds = 4.0;
constexpr int64_t kDim = 1024, kLayers = 16, kFfn = 4096, kHeads = 16;

IrodoriFixture shape(uint32_t file_type, bool meanflow) {
  IrodoriFixture f;
  f.file_type = file_type;
  f.flow = meanflow ? "meanflow" : "rf_velocity";
  f.sample_rate = 48000;
  f.latent = 32;
  f.text_hidden = 768;
  f.text_heads = 12;
  f.text_layers = 22;
  f.layer_global.assign(22, 0);
  for (size_t i = 0; i < 22; i += 3) f.layer_global[i] = 1;
  f.text_ffn = 1152;
  f.text_dim = 1024;
  f.text_residual = 1024;
  f.text_window = 128;
  f.text_max_tokens = 512;
  f.speaker_dim = 768;
  f.speaker_heads = 12;
  f.speaker_layers = 8;
  f.speaker_ffn = 2048;
  f.patch_size = 4;
  f.duration_layers = 4;
  f.duration_dim = 256;
  f.dit_dim = kDim;
  f.dit_heads = kHeads;
  f.dit_layers = kLayers;
  f.dit_ffn = kFfn;
  f.timestep_dim = 512;
  f.adapter_rank = 256;
  f.default_steps = 32;
  f.min_seconds = 0.5f;
  f.max_seconds = 30.0f;
  f.reference_max_seconds = 30.0f;
  f.hop_length = 1920;
  f.encoder_rates = {2, 4, 4, 6, 10};
  f.decoder_rates = {10, 6, 4, 4, 2};
  f.encoder_in = 64;
  f.encoder_out = 1024;
  f.decoder_in = 1536;
  return f;
}

// A plain qwen3 transformer of the DiT's width and depth, random weights of the file type.
peer::Qwen3Shape llama_shape(uint32_t file_type, uint32_t vocabulary) {
  peer::Qwen3Shape p;
  p.hidden = static_cast<uint32_t>(kDim);
  p.layers = static_cast<uint32_t>(kLayers);
  p.feed_forward = static_cast<uint32_t>(kFfn);
  p.heads = static_cast<uint32_t>(kHeads);
  p.kv_heads = static_cast<uint32_t>(kHeads);
  p.head_dim = 64;
  p.vocabulary = vocabulary;
  p.file_type = file_type;
  return p;
}

// The matrix products of a prefill of n tokens with causal attention.
double llama_prefill_flops(int64_t n) {
  const double per_token = 2.0 * kLayers * (4.0 * kDim * kDim + 3.0 * kDim * kFfn);
  const double attention = 2.0 * 2.0 * kLayers * kDim * (static_cast<double>(n) * (n + 1) / 2);
  return per_token * n + attention;
}

// The matrix products of a built graph: 2 x the multiply-adds of every product node.
double graph_flops(ggml_cgraph* graph) {
  double flops = 0;
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
    const ggml_tensor* node = ggml_graph_node(graph, i);
    if (node->op != GGML_OP_MUL_MAT) continue;
    const ggml_tensor* a = node->src[0];
    const ggml_tensor* b = node->src[1];
    flops += 2.0 * static_cast<double>(a->ne[0]) * a->ne[1] * b->ne[1] * b->ne[2] * b->ne[3];
  }
  return flops;
}

struct Loaded {
  fixtures::TempDir dir;
  ggml_backend_t backend = nullptr;
  std::unique_ptr<IrodoriTtsModel> model;
  std::unique_ptr<peer::LlamaPeer> llama;
  IrodoriVoice voice;
  // Shared by the timed graphs, so that later runs reuse what the first placed.
  GallocrPtr allocator;

  Loaded(uint32_t file_type, bool meanflow) {
    const std::string path = dir.file("ours.gguf");
    fixtures::irodori_writer(shape(file_type, meanflow)).write(path);
    backend = start_device(choose_device("cpu"), 8);
    model = std::make_unique<IrodoriTtsModel>(path, backend);
    std::remove(path.c_str());
    allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    // A voice of 10 s of reference frames.
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 0.5f);
    std::vector<float> latent(static_cast<size_t>(kFrames * model->latent_dim()));
    for (float& x : latent) x = normal(random);
    voice = model->encode_reference(latent);
    if (!meanflow) {
      const std::string llama_path = dir.file("llama.gguf");
      peer::qwen3_writer(llama_shape(file_type, 256)).write(llama_path);
      // The whole prefill in one batch, as the step's frames are.
      llama = std::make_unique<peer::LlamaPeer>(llama_path, 1024, 1024);
      std::remove(llama_path.c_str());
    }
  }
  ~Loaded() {
    allocator.reset();
    model.reset();
    if (backend != nullptr) ggml_backend_free(backend);
  }
};

// Threads for our backend and for libllama, each on a pool of its own.
struct Pools {
  Pools(Loaded& m, int threads) : ours(m.backend, threads), llama(m.llama.get()) {
    if (llama != nullptr) llama->use_threads(threads);
  }
  peer::CpuThreads ours;
  peer::LlamaPeer* llama;
};

DitConditions conditions(Loaded& m, int32_t text_rows) {
  DitConditions c;
  std::mt19937 random(9);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  c.text_rows = text_rows;
  c.text.resize(static_cast<size_t>(text_rows * 1024));
  for (float& x : c.text) x = normal(random);
  c.speaker = m.voice.speaker;
  c.speaker_rows = m.voice.rows;
  return c;
}

// The conditional branch, and the text and the speaker each left out.
std::vector<GuidanceBranch> guidance_branches() {
  std::vector<GuidanceBranch> branches(3);
  branches[1].text = false;
  branches[2].speaker_mode = 1;
  return branches;
}

void BM_IrodoriParts(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Loaded& m = peer::loaded_once<Loaded>(file_type, false);
  Pools pools(m, threads);
  IrodoriTtsModel& model = *m.model;
  const DitConditions c = conditions(m, 64);
  const std::vector<GuidanceBranch> branches = guidance_branches();
  std::vector<float> x = make_irodori_noise(1, static_cast<size_t>(kFrames * model.latent_dim()));
  GallocrPtr& allocator = m.allocator;
  IrodoriTextEncoder text(model.file());
  std::string words;
  for (int i = 0; i < 12; ++i) words += "こんにちは、声です。";
  const std::vector<int32_t> ids = model.tokenizer().encode(normalize_irodori_text(words));
  std::vector<float> samples(static_cast<size_t>(kCodecSeconds * 48000));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
  double dit_seconds = 0, dit_flops = 0, llama_seconds = 0, text_ms = 0, decode_ms = 0, encode_ms = 0;
  int runs = 0;
  for (auto _ : state) {
    pools.ours.resume();
    Clock::time_point t0 = Clock::now();
    {
      Graph g(encoder_graph_nodes);
      ggml_tensor* out = model.dit().build(g, x, kFrames, 0.9f, 0.03f, c, branches, {});
      g.output(out);
      dit_flops = graph_flops(g.graph());
      g.compute(m.backend, allocator.get());
      benchmark::DoNotOptimize(tensor_floats(out));
    }
    dit_seconds += peer::seconds_since(t0);
    t0 = Clock::now();
    {
      Graph g(encoder_graph_nodes);
      ggml_tensor* out = text.encode(g, ids, false);
      g.output(out);
      g.compute(m.backend, allocator.get());
      benchmark::DoNotOptimize(tensor_floats(out));
    }
    text_ms += peer::seconds_since(t0) * 1000.0;
    std::vector<float> latents(static_cast<size_t>(kCodecSeconds * 25) * static_cast<size_t>(model.latent_dim()));
    for (size_t i = 0; i < latents.size(); ++i) latents[i] = 0.5f * x[i];
    DecodeSchedule schedule;
    schedule.context = model.codec().context();
    schedule.frame_seconds = 1920.0 / 48000.0;
    t0 = Clock::now();
    model.codec().decode(
        latents, static_cast<int64_t>(kCodecSeconds * 48000),
        [&](const irodori::DecodeProgress& p) {
          return schedule.next_window(p.frames_done, p.frames_left, p.audio_seconds, p.elapsed_seconds,
                                      p.seconds_per_frame);
        },
        [](const float*, uint64_t) { return true; });
    decode_ms += peer::seconds_since(t0) * 1000.0 / kCodecSeconds;
    t0 = Clock::now();
    benchmark::DoNotOptimize(model.codec().encode(samples, 100));
    encode_ms += peer::seconds_since(t0) * 1000.0 / kCodecSeconds;
    pools.ours.pause();
    pools.llama->resume();
    // libllama's prefill of as many rows as the step's batch holds frames, timed the second time.
    std::vector<int32_t> tokens(static_cast<size_t>(3 * kFrames));
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<int32_t>(i % 250 + 2);
    try {
      pools.llama->prefill_seconds(tokens);
      llama_seconds += pools.llama->prefill_seconds(tokens);
    } catch (const std::runtime_error& e) {
      state.SkipWithError(e.what());
    }
    pools.llama->pause();
    ++runs;
  }
  const double dit_gflops = dit_flops / (dit_seconds / runs) / 1e9;
  const double llama_gflops = llama_prefill_flops(3 * kFrames) / (llama_seconds / runs) / 1e9;
  state.counters["dit_step_ms"] = dit_seconds / runs * 1000.0;
  state.counters["dit_GFLOP/s"] = dit_gflops;
  state.counters["llama_GFLOP/s"] = llama_gflops;
  state.counters["dit/llama"] = dit_gflops / llama_gflops;
  state.counters["text_ms"] = text_ms / runs;
  state.counters["text_tokens"] = static_cast<double>(ids.size());
  state.counters["decode_ms/s"] = decode_ms / runs;
  state.counters["encode_ms/s"] = encode_ms / runs;
}

// The DiT step alone, as a synthesis runs it (the conditions' keys kept from before the steps),
// beside libllama's prefill in alternated rounds: the median of the rounds' ratios, so that a
// machine's load moving between rounds moves both sides.
void BM_IrodoriDitSteps(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Loaded& m = peer::loaded_once<Loaded>(file_type, false);
  Pools pools(m, threads);
  const DitConditions c = conditions(m, 64);
  const std::vector<GuidanceBranch> branches = guidance_branches();
  std::vector<float> x = make_irodori_noise(1, static_cast<size_t>(kFrames * m.model->latent_dim()));
  std::vector<int32_t> tokens(static_cast<size_t>(3 * kFrames));
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<int32_t>(i % 250 + 2);
  pools.ours.resume();
  const DitConditionKeys kept(m.model->dit(), c, m.backend);
  pools.ours.pause();
  const auto step = [&] {
    const Clock::time_point t0 = Clock::now();
    Graph g(encoder_graph_nodes);
    ggml_tensor* out = m.model->dit().build(g, x, kFrames, 0.9f, 0.03f, c, branches, {}, &kept);
    g.output(out);
    const double flops = graph_flops(g.graph());
    g.compute(m.backend, m.allocator.get());
    benchmark::DoNotOptimize(tensor_floats(out));
    return std::pair(flops, peer::seconds_since(t0));
  };
  pools.ours.resume();
  step();  // places the graph once
  pools.ours.pause();
  pools.llama->resume();
  try {
    pools.llama->prefill_seconds(tokens);
  } catch (const std::runtime_error& e) {
    state.SkipWithError(e.what());
  }
  pools.llama->pause();
  std::vector<double> ratios, ours_ms;
  for (auto _ : state) {
    pools.ours.resume();
    const auto [flops, seconds] = step();
    pools.ours.pause();
    pools.llama->resume();
    double llama_seconds = 0;
    try {
      llama_seconds = pools.llama->prefill_seconds(tokens);
    } catch (const std::runtime_error& e) {
      state.SkipWithError(e.what());
    }
    pools.llama->pause();
    ratios.push_back((flops / seconds) / (llama_prefill_flops(3 * kFrames) / llama_seconds));
    ours_ms.push_back(seconds * 1000.0);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["dit/llama"] = median(ratios);
  state.counters["dit_step_ms"] = median(ours_ms);
}

// One DiT step computed node by node after the whole step has placed it: ms per kind of node
// (products by weight type and shape) printed, and the whole step beside them.
void BM_IrodoriDitNodes(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Loaded& m = peer::loaded_once<Loaded>(file_type, false);
  Pools pools(m, threads);
  const DitConditions c = conditions(m, 64);
  const std::vector<GuidanceBranch> branches = guidance_branches();
  std::vector<float> x = make_irodori_noise(1, static_cast<size_t>(kFrames * m.model->latent_dim()));
  pools.ours.resume();
  Graph g(encoder_graph_nodes);
  g.output(m.model->dit().build(g, x, kFrames, 0.9f, 0.03f, c, branches, {}));
  g.compute(m.backend, m.allocator.get());
  bench::NodeTimer timer(m.backend, g.graph());
  for (auto _ : state) timer.round([&] { g.run(m.backend); });
  pools.ours.pause();
  timer.print("DiT step");
  state.counters["nodes"] = ggml_graph_n_nodes(g.graph());
  state.counters["dit_step_ms"] = 1000 * timer.whole_seconds();
  state.counters["nodes_ms"] = 1000 * timer.summed_seconds();
}

void BM_IrodoriRealTime(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const bool meanflow = state.range(1) != 0;
  Loaded& m = peer::loaded_once<Loaded>(file_type, meanflow);
  Pools pools(m, 8);
  IrodoriRequest request;
  request.text = "こんにちは、声です。こんにちは。";
  request.seconds = kSeconds;
  request.steps = meanflow ? 4 : 32;
  request.seed = 1;
  double whole = 0;
  int runs = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    size_t samples = 0;
    m.model->synthesize(request, m.voice, [&](const float*, uint64_t n) {
      samples += n;
      return true;
    });
    whole += peer::seconds_since(t0);
    benchmark::DoNotOptimize(samples);
    ++runs;
  }
  state.counters["steps"] = request.steps;
  state.counters["rtf"] = whole / runs / kSeconds;
}

BENCHMARK(BM_IrodoriParts)
    ->Apply(bench::weight_types_on_1_4_8_threads<1, 7>)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_IrodoriDitSteps)->Apply(bench::weight_types_on_1_4_8_threads<7>)->Iterations(5)->Unit(benchmark::kSecond);

BENCHMARK(BM_IrodoriDitNodes)->Args({7, 8})->Iterations(3)->Unit(benchmark::kSecond);

BENCHMARK(BM_IrodoriRealTime)->Args({1, 0})->Args({7, 0})->Args({7, 1})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace speech
