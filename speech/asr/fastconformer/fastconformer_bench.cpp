// FastConformer on a model shaped like a 0.6B-parameter FastConformer (random weights; d_model
// 1024, 24 blocks, 8 heads, subsampling 8, 128 mels, 1024 pieces): encoder milliseconds per
// second of audio and the whole file's real-time factor on 10 s of speech, greedy (TDT) and beam
// (RNN-T), beside libllama's prefill of a transformer of about the same size over as many tokens
// as the encoder has frames. Counters: feat_ms and dec_ms (features and decoding of the file,
// which emits `tokens`), enc_ms/s, enc_faults (minor page faults of an encode), rtf, llama_rtf,
// rtf/llama_rtf, and each stage's time over the same prefill (features/llama, encoder/llama,
// decoding/llama); the ratios are medians over five iterations, in each of which both sides run,
// taking turns at going first; with enc_nodes, the encoder graph's nodes (each
// a barrier of all threads); pool_dec_ms, the same decoding's graphs on the encoder's pool, with
// decoding/pool and same_as_pool (1 when both gave the same tokens, frames and durations);
// serial_dec_ms, the decoding on one thread (TDT greedy shares its steps among the case's
// threads), with decoding/serial, same_as_serial and serial_rtf/llama_rtf (the file's ratio had it
// decoded on one thread: its features, encoder and that decoding, in the same iterations).
// The pool's decoding runs in the first iteration only.
// BM_FastConformerNodes times the encoder graph's nodes one by one and prints their times summed
// by operation (matrix products by weight type and shape), to see where the encoder's time goes;
// BM_FastConformerLlamaNodes does the same for libllama's prefill.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "speech/asr/fastconformer/fastconformer_model.h"
#include "speech/peer/bench_probes.h"
#include "speech/core/devices.h"
#include "speech/peer/llama_peer.h"
#include "speech/testing/fastconformer_fixture.h"
#include "speech/testing/gguf_writer.h"

namespace speech {
namespace {

using peer::Clock;
using peer::seconds_since;
using fixtures::FastConformerFixture;

constexpr uint32_t kPieces = 1024;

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
  f.extra_pieces = kPieces - static_cast<uint32_t>(fixtures::fastconformer_pieces().size());
  f.max_target_ratio = 0.5f;
  return f;
}

// A Qwen3-architecture transformer with about as many weights per block (attention 4 d x d,
// feed-forward 3 d x F), random, for libllama's prefill.
peer::Qwen3Shape llama_shape(uint32_t file_type) {
  peer::Qwen3Shape p;
  p.hidden = 1024;
  p.layers = 24;
  p.feed_forward = 6784;
  p.heads = 8;
  p.kv_heads = 8;
  p.vocabulary = 1024;
  p.file_type = file_type;
  return p;
}

struct Loaded {
  fixtures::TempDir dir;
  ggml_backend_t backend = nullptr;
  std::map<std::string, std::unique_ptr<FastConformerModel>> models;
  std::unique_ptr<peer::LlamaPeer> llama;
  std::vector<float> audio;

  explicit Loaded(uint32_t file_type) {
    backend = start_device(choose_device("cpu"), 1);
    for (const std::string kind : {"tdt", "rnnt"}) {
      const std::string path = dir.file(kind + ".gguf");
      fixtures::fastconformer_writer(shape(file_type, kind)).write(path);
      models[kind] = std::make_unique<FastConformerModel>(path, backend);
      std::remove(path.c_str());
    }
    const std::string llama_path = dir.file("llama.gguf");
    peer::qwen3_writer(llama_shape(file_type)).write(llama_path);
    llama = std::make_unique<peer::LlamaPeer>(llama_path);
    std::remove(llama_path.c_str());
    audio = peer::spoken_audio(dir, 16000, 160000);
  }
  ~Loaded() {
    models.clear();
    if (backend != nullptr) ggml_backend_free(backend);
  }
};

// The same encoder with local attention (chunks of 64 frames, one global frame), for the nodes.
struct LocalLoaded {
  fixtures::TempDir dir;
  ggml_backend_t backend = nullptr;
  std::unique_ptr<FastConformerModel> model;
  std::vector<float> audio;

  explicit LocalLoaded(uint32_t file_type) {
    backend = start_device(choose_device("cpu"), 1);
    FastConformerFixture f = shape(file_type, "tdt");
    f.attention = "rel_pos_local_attn";
    f.attention_context = 64;
    f.global_tokens = 1;
    const std::string path = dir.file("local.gguf");
    fixtures::fastconformer_writer(f).write(path);
    model = std::make_unique<FastConformerModel>(path, backend);
    std::remove(path.c_str());
    audio = peer::spoken_audio(dir, 16000, 160000);
  }
  ~LocalLoaded() {
    model.reset();
    if (backend != nullptr) ggml_backend_free(backend);
  }
};

void BM_FastConformer(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const std::string kind = state.range(2) == 0 ? "tdt" : "rnnt";
  const std::string decoding = kind == "tdt" ? "greedy" : "beam";
  Loaded& m = peer::loaded_once<Loaded>(file_type);
  FastConformerModel& model = *m.models[kind];
  peer::CpuThreads ours(m.backend, threads);
  // The case's pool is not governed: the decoding is told its threads.
  model.set_decoding_threads(threads);
  m.llama->use_threads(threads);
  const double audio_seconds = static_cast<double>(m.audio.size()) / 16000.0;
  double feature_seconds = 0, encoder_seconds = 0, decoding_seconds = 0, whole_seconds = 0, llama_seconds = 0;
  double encoder_faults = 0, pool_seconds = 0, serial_seconds = 0;
  bool same = true, same_serial = true;
  int runs = 0;
  // Each iteration's ratios, whose medians are the counters: one run's figure then holds from
  // run to run on a machine whose load comes and goes.
  std::vector<double> whole_ratios, feature_ratios, encoder_ratios, decoding_ratios, serial_whole_ratios;
  int64_t frames = 0;
  size_t tokens = 0;
  // One untimed run of each side first, so that neither's timed run is a process's first touch
  // of its buffers and caches.
  {
    ours.resume();
    const std::vector<float> features = model.compute_features(m.audio);
    const std::vector<float> encoded =
        model.encode_span(features, model.samples_to_frames(static_cast<int64_t>(m.audio.size())));
    benchmark::DoNotOptimize(model.decode(encoded, decoding, 1, {}).tokens.data());
    frames = static_cast<int64_t>(encoded.size()) / 640;
    ours.pause();
    m.llama->resume();
    std::vector<int32_t> ids(encoded.size() / 640);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>(i % 1000 + 1);
    m.llama->prefill_seconds(ids);
    m.llama->pause();
  }
  for (auto _ : state) {
    // The sides take turns at going first.
    auto time_llama = [&] {
      m.llama->resume();
      std::vector<int32_t> ids(static_cast<size_t>(frames));
      for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>(i % 1000 + 1);
      const double seconds = m.llama->prefill_seconds(ids);
      m.llama->pause();
      return seconds;
    };
    const double llama_first = runs % 2 == 1 ? time_llama() : 0;
    ours.resume();
    const Clock::time_point t0 = Clock::now();
    const std::vector<float> features = model.compute_features(m.audio);
    const int64_t count = model.samples_to_frames(static_cast<int64_t>(m.audio.size()));
    const Clock::time_point t1 = Clock::now();
    const double feature_time = std::chrono::duration<double>(t1 - t0).count();
    const double faults = bench::minor_page_faults();
    const std::vector<float> encoded = model.encode_span(features, count);
    const double encoder_time = seconds_since(t1);
    encoder_faults += bench::minor_page_faults() - faults;
    const Clock::time_point t2 = Clock::now();
    const fastconformer::Decoding d = model.decode(encoded, decoding, 1, {});
    const double decoding_time = seconds_since(t2);
    const double whole_time = seconds_since(t0);
    benchmark::DoNotOptimize(d.tokens.data());
    // The same decoding step by step on the encoder's pool, as it ran before it had a thread
    // of its own: in the first iteration only, as beside other programs' work it takes seconds.
    if (runs == 0) {
      const Clock::time_point t3 = Clock::now();
      fastconformer::Decoding pooled;
      model.transducer().decoder(decoding).decode(pooled, encoded, m.backend, {});
      pool_seconds = seconds_since(t3);
      same = pooled.tokens == d.tokens && pooled.frames == d.frames && pooled.durations == d.durations;
    }
    // And on one thread, as it ran before TDT's steps were shared among the threads.
    model.set_decoding_threads(1);
    const Clock::time_point t4 = Clock::now();
    const fastconformer::Decoding serial = model.decode(encoded, decoding, 1, {});
    const double serial_time = seconds_since(t4);
    serial_seconds += serial_time;
    model.set_decoding_threads(threads);
    same_serial = same_serial && serial.tokens == d.tokens && serial.frames == d.frames &&
                  serial.durations == d.durations;
    tokens = d.tokens.size();
    ours.pause();
    const double llama_time = runs % 2 == 1 ? llama_first : time_llama();
    feature_seconds += feature_time;
    encoder_seconds += encoder_time;
    decoding_seconds += decoding_time;
    whole_seconds += whole_time;
    llama_seconds += llama_time;
    whole_ratios.push_back(whole_time / llama_time);
    serial_whole_ratios.push_back((whole_time - decoding_time + serial_time) / llama_time);
    feature_ratios.push_back(feature_time / llama_time);
    encoder_ratios.push_back(encoder_time / llama_time);
    decoding_ratios.push_back(decoding_time / llama_time);
    ++runs;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  const double rtf = whole_seconds / runs / audio_seconds;
  const double llama_rtf = llama_seconds / runs / audio_seconds;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["feat_ms"] = feature_seconds / runs * 1000.0;
  state.counters["enc_ms/s"] = encoder_seconds / runs * 1000.0 / audio_seconds;
  state.counters["dec_ms"] = decoding_seconds / runs * 1000.0;
  // A process's first encode touches its graph buffers first; later ones fault none.
  state.counters["enc_faults"] = encoder_faults / runs;
  state.counters["rtf"] = rtf;
  state.counters["llama_rtf"] = llama_rtf;
  state.counters["rtf/llama_rtf"] = median(whole_ratios);
  state.counters["features/llama"] = median(feature_ratios);
  state.counters["encoder/llama"] = median(encoder_ratios);
  state.counters["decoding/llama"] = median(decoding_ratios);
  state.counters["pool_dec_ms"] = pool_seconds * 1000.0;
  state.counters["decoding/pool"] = decoding_seconds / runs / pool_seconds;
  state.counters["same_as_pool"] = same ? 1 : 0;
  state.counters["serial_dec_ms"] = serial_seconds / runs * 1000.0;
  state.counters["decoding/serial"] = decoding_seconds / serial_seconds;
  state.counters["serial_rtf/llama_rtf"] = median(serial_whole_ratios);
  state.counters["same_as_serial"] = same_serial ? 1 : 0;
  // The encoder again with ggml's own nodes for its element-wise chains, each encode timed twice
  // in turn with the fused one.
  const std::vector<float> features = model.compute_features(m.audio);
  const int64_t count = model.samples_to_frames(static_cast<int64_t>(m.audio.size()));
  std::vector<double> fused_ms, unfused_ms;
  ours.resume();
  for (int round = 0; round < 3; ++round) {
    for (bool fused : {false, true}) {
      model.encoder().fuse_chains(fused);
      model.encode_span(features, count);
      const Clock::time_point t = Clock::now();
      benchmark::DoNotOptimize(model.encode_span(features, count).data());
      (fused ? fused_ms : unfused_ms).push_back(seconds_since(t) * 1000.0);
    }
  }
  ours.pause();
  std::sort(fused_ms.begin(), fused_ms.end());
  std::sort(unfused_ms.begin(), unfused_ms.end());
  state.counters["fused/unfused"] = fused_ms[1] / unfused_ms[1];
  for (bool fused : {false, true}) {
    model.encoder().fuse_chains(fused);
    Graph graph(encoder_graph_nodes);
    graph.output(model.encoder().build(graph, features, count));
    state.counters[fused ? "enc_nodes" : "unfused_enc_nodes"] = ggml_graph_n_nodes(graph.graph());
  }
}

// TDT greedy decoding alone over the file's frames, its steps shared among the case's threads
// beside the same decoding on one thread, in turn: the medians of both and of their ratio, and
// the fastest of each; table_ms and table_MB, the time the prediction network's table of
// first-layer input products adds to a load and its size.
void BM_FastConformerDecoding(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Loaded& m = peer::loaded_once<Loaded>(file_type);
  FastConformerModel& model = *m.models["tdt"];
  std::vector<float> encoded;
  {
    peer::CpuThreads ours(m.backend, threads);
    const std::vector<float> features = model.compute_features(m.audio);
    encoded = model.encode_span(features, model.samples_to_frames(static_cast<int64_t>(m.audio.size())));
  }
  std::vector<double> shared_ms, serial_ms, ratios;
  bool same = true;
  auto timed = [&](int count, fastconformer::Decoding& out) {
    model.set_decoding_threads(count);
    const Clock::time_point t = Clock::now();
    out = model.decode(encoded, "greedy", 1, {});
    return seconds_since(t) * 1000.0;
  };
  int runs = 0;
  for (auto _ : state) {
    fastconformer::Decoding shared, serial;
    double a = 0, b = 0;
    if (runs % 2 == 0) {
      a = timed(threads, shared);
      b = timed(1, serial);
    } else {
      b = timed(1, serial);
      a = timed(threads, shared);
    }
    same = same && shared.tokens == serial.tokens && shared.frames == serial.frames &&
           shared.durations == serial.durations;
    shared_ms.push_back(a);
    serial_ms.push_back(b);
    ratios.push_back(a / b);
    ++runs;
  }
  model.set_decoding_threads(1);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  // What the first layer's table of input products costs the load, and its size.
  const Clock::time_point table_start = Clock::now();
  const PredictionNetwork again(model.file());
  state.counters["table_ms"] = seconds_since(table_start) * 1000.0;
  state.counters["table_MB"] = static_cast<double>(ggml_nbytes(again.input_table())) / 1e6;
  state.counters["shared_ms"] = median(shared_ms);
  state.counters["serial_ms"] = median(serial_ms);
  state.counters["shared/serial"] = median(ratios);
  // The fastest of each: what the machine gives when other programs leave it alone a moment.
  state.counters["shared_min_ms"] = *std::min_element(shared_ms.begin(), shared_ms.end());
  state.counters["serial_min_ms"] = *std::min_element(serial_ms.begin(), serial_ms.end());
  state.counters["same_as_serial"] = same ? 1 : 0;
}

void BM_FastConformerNodes(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const bool local = state.range(2) == 1;
  FastConformerModel* chosen = nullptr;
  ggml_backend_t backend = nullptr;
  const std::vector<float>* audio = nullptr;
  if (local) {
    LocalLoaded& m = peer::loaded_once<LocalLoaded>(file_type);
    chosen = m.model.get();
    backend = m.backend;
    audio = &m.audio;
  } else {
    Loaded& m = peer::loaded_once<Loaded>(file_type);
    chosen = m.models["tdt"].get();
    backend = m.backend;
    audio = &m.audio;
  }
  FastConformerModel& model = *chosen;
  peer::CpuThreads ours(backend, threads);
  ours.resume();
  const std::vector<float> features = model.compute_features(*audio);
  const int64_t count = model.samples_to_frames(static_cast<int64_t>(audio->size()));
  Graph graph(encoder_graph_nodes);
  ggml_tensor* e = model.encoder().build(graph, features, count);
  graph.output(e);
  GraphAllocator allocator = make_graph_allocator(backend);
  graph.compute(backend, allocator.get());
  bench::NodeTimer timer(backend, graph.graph());
  for (auto _ : state) timer.round([&] { graph.compute(backend, allocator.get()); });
  ours.pause();
  timer.print("encoder");
  state.counters["whole_ms"] = 1000 * timer.whole_seconds();
  state.counters["nodes_ms"] = 1000 * timer.summed_seconds();
}

// libllama's prefill beside it, node by node over as many tokens as the encoder has frames: the
// peer's time by operation, to set against the encoder's.
void BM_FastConformerLlamaNodes(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Loaded& m = peer::loaded_once<Loaded>(file_type);
  FastConformerModel& model = *m.models["tdt"];
  const int64_t frames =
      model.encoder().encoder_frames(model.samples_to_frames(static_cast<int64_t>(m.audio.size())));
  const std::string path = m.dir.file("llama_nodes.gguf");
  peer::qwen3_writer(llama_shape(file_type)).write(path);
  bench::LlamaNodes nodes;
  peer::LlamaPeer timed(path, 512, 512, &bench::LlamaNodes::eval, &nodes);
  std::remove(path.c_str());
  timed.use_threads(threads);
  timed.resume();
  std::vector<int32_t> ids(static_cast<size_t>(frames));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>(i % 1000 + 1);
  double whole = 0;
  timed.prefill_seconds(ids);
  for (auto _ : state) {
    whole += timed.prefill_seconds(ids);
    nodes.timing = true;
    nodes.last = bench::LlamaNodes::Clock::now();
    timed.prefill_seconds(ids);
    nodes.timing = false;
    ++nodes.rounds;
  }
  timed.pause();
  nodes.print();
  state.counters["whole_ms"] = 1000 * whole / nodes.rounds;
  state.counters["nodes_ms"] = 1000 * nodes.summed / nodes.rounds;
}

// Arguments: weight type, threads.
BENCHMARK(BM_FastConformerLlamaNodes)->Args({7, 1})->Args({1, 1})->Iterations(2)->Unit(benchmark::kSecond);

// Arguments: weight type, threads.
BENCHMARK(BM_FastConformerDecoding)
    ->Args({1, 2})
    ->Args({1, 4})
    ->Args({1, 8})
    ->Args({7, 4})
    ->Iterations(9)
    ->Unit(benchmark::kSecond);

// Arguments: weight type, threads, attention (0 full, 1 local).
BENCHMARK(BM_FastConformerNodes)
    ->Args({7, 1, 0})
    ->Args({1, 1, 0})
    ->Args({7, 1, 1})
    ->Args({7, 4, 0})
    ->Args({7, 8, 0})
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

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
    ->Iterations(5)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace speech
