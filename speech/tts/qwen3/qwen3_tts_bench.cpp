// Qwen3-TTS on a model shaped like the catalogue's 0.6B (random weights; talker 1024 wide, 28
// layers, 16 query and 8 key/value heads of 128, FFN 3072, 3072 codes; predictor 1024 wide, 5
// layers; 16 code groups; 24 kHz, 1920 samples a frame), beside libllama's decode of qwen3
// models of the talker's and the predictor's shapes (same weight type). Counters: talker
// steps/s against libllama's tokens/s; one frame's predictor chain against libllama decoding
// 15 tokens of the predictor's shape; the talker's prefill of a prompt against libllama's prefill
// of as many tokens; codec ms per second of audio and a one-frame call; time to first audio; the
// real-time factor of about 10 s of speech, and beside it the floor that the bytes a frame reads
// and the machine's read bandwidth set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "speech/core/devices.h"
#include "speech/peer/bench_cases.h"
#include "speech/peer/bench_probes.h"
#include "speech/peer/llama_peer.h"
#include "speech/testing/qwen3_tts_fixture.h"
#include "speech/tts/qwen3/qwen3_tts_file.h"
#include "speech/tts/qwen3/qwen3_tts_model.h"

namespace speech {
namespace {

using peer::Clock;
using fixtures::Qwen3TtsFixture;

constexpr int32_t kFrames = 125;  // 10 s at 12.5 frames a second
// The syntheses an adaptive model makes before its choice is timed.
constexpr int kSettling = 4;
constexpr int64_t kPrompt = 77;   // the prompt rows of the benchmark's text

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

// A plain qwen3 transformer 1024 wide, random weights of the file type.
peer::Qwen3Shape llama_shape(uint32_t file_type, uint32_t layers, uint32_t vocabulary) {
  peer::Qwen3Shape p;
  p.layers = layers;
  p.vocabulary = vocabulary;
  p.file_type = file_type;
  return p;
}

// The bytes one frame reads from memory at the least: the talker's step (its blocks, final norm
// and code head; one embedding row aside), the predictor's fifteen steps (its blocks fifteen
// times, each step one of its heads) and a quarter of the codec's weights (after the first
// audio its calls take four frames), the codebooks aside (one row a code).
double frame_bytes(const ModelFile& file) {
  const auto starts = [](const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; };
  const double talker = static_cast<double>(file.tensor_bytes([&](const std::string& n) {
    return starts(n, "talker.") && !starts(n, "talker.text_") && !starts(n, "talker.codec_embd");
  }));
  const double blocks = static_cast<double>(file.tensor_bytes([&](const std::string& n) {
    return starts(n, "cp.") && !starts(n, "cp.head.") && !starts(n, "cp.codec_embd.");
  }));
  const double heads = static_cast<double>(file.tensor_bytes([&](const std::string& n) { return starts(n, "cp.head."); }));
  const double codec = static_cast<double>(file.tensor_bytes([&](const std::string& n) {
    return starts(n, "codec.") && n.find(".codebook.") == std::string::npos;
  }));
  return talker + 15 * blocks + heads + codec / 4;
}

struct Loaded {
  fixtures::TempDir dir;
  ggml_backend_t backend = nullptr;
  std::unique_ptr<Qwen3TtsModel> model;
  std::unique_ptr<peer::LlamaPeer> talker_peer;
  std::unique_ptr<peer::LlamaPeer> predictor_peer;

  explicit Loaded(uint32_t file_type) {
    const std::string path = dir.file("ours.gguf");
    fixtures::qwen3_tts_writer(shape(file_type)).write(path);
    backend = start_device(choose_device("cpu"), 1);
    model = std::make_unique<Qwen3TtsModel>(path, backend);
    std::remove(path.c_str());
    for (auto [slot, layers, vocabulary] : {std::tuple{&talker_peer, 28u, 3072u}, std::tuple{&predictor_peer, 5u, 2048u}}) {
      const std::string llama_path = dir.file("llama.gguf");
      peer::qwen3_writer(llama_shape(file_type, layers, vocabulary)).write(llama_path);
      *slot = std::make_unique<peer::LlamaPeer>(llama_path);
      std::remove(llama_path.c_str());
    }
    // The engine warms a model up as it loads it; so does the benchmark.
    Qwen3TtsRequest request;
    request.text = "Hello.";
    request.voice = "aiden";
    request.max_frames = 4;
    model->synthesize(request, [](const float*, size_t) { return true; });
  }
  ~Loaded() {
    model.reset();
    if (backend != nullptr) ggml_backend_free(backend);
  }
};

// The loaded models with ours and both of libllama's contexts on the case's thread count.
struct AtThreads {
  Loaded& m;
  peer::CpuThreads ours;

  explicit AtThreads(const benchmark::State& state)
      : m(peer::loaded_once<Loaded>(static_cast<uint32_t>(state.range(0)))),
        ours(m.backend, static_cast<int>(state.range(1))) {
    const int threads = static_cast<int>(state.range(1));
    m.talker_peer->use_threads(threads);
    m.predictor_peer->use_threads(threads);
  }
};

double llama_tokens_per_second(peer::LlamaPeer& llama, int tokens) {
  llama.clear_memory();
  llama.decode_seconds(1);
  return tokens / llama.decode_seconds(tokens);
}

void BM_Qwen3Tts(benchmark::State& state) {
  AtThreads at(state);
  Loaded& m = at.m;
  peer::CpuThreads& ours = at.ours;
  Qwen3TtsRequest request;
  request.text = "Please send the quarterly report to the finance team before Friday.";
  request.voice = "aiden";
  request.max_frames = kFrames;
  double whole = 0, first_audio = 0, talker_rate = 0, chain_seconds = 0, codec_ms = 0;
  double in_turn = 0, in_turn_first_audio = 0;
  double llama_talker = 0, llama_chain = 0, prefill_seconds = 0, llama_prefill = 0, first_codec_ms = 0;
  int runs = 0;
  const int threads = static_cast<int>(state.range(1));
  size_t samples = 0;
  double chosen = 0, chosen_first_audio = 0;
  int chosen_codec = 0;
  // The whole synthesis with the codec beside the talker on the default split, with the codec
  // in turn after each chunk, and as the engine runs it: the way its measurements chose.
  // `codec` of -1 decodes in turn, 0 lets the measurements choose.
  auto synthesize = [&](int codec, double& seconds, double& first_seconds) {
    m.model->overlap_codec(codec < 0 ? 0 : threads, std::max(codec, 0));
    const Clock::time_point t0 = Clock::now();
    bool first = true;
    m.model->synthesize(request, [&](const float*, size_t n) {
      if (first) first_seconds += peer::seconds_since(t0);
      first = false;
      samples += n;
      return true;
    });
    seconds += peer::seconds_since(t0);
    m.model->overlap_codec(0);
  };
  for (auto _ : state) {
    ours.resume();
    synthesize(threads >= 2 ? codec_share(threads) : -1, whole, first_audio);
    synthesize(-1, in_turn, in_turn_first_audio);
    // The engine's choice settles over a few shorter syntheses first, as a served model's does
    // over its first requests.
    Qwen3TtsRequest shorter = request;
    shorter.max_frames = 40;
    m.model->overlap_codec(threads);
    for (int i = 0; i < kSettling; ++i) m.model->synthesize(shorter, [](const float*, size_t) { return true; });
    synthesize(0, chosen, chosen_first_audio);
    chosen_codec = m.model->overlap_choice().last();
    // The parts apart: talker steps, one frame's predictor chain, the codec over 16 frames.
    Talker& talker = m.model->talker();
    const std::vector<int32_t> codes(16, 5);
    const std::vector<float> row(1024, 0.01f);
    std::vector<float> prompt(1024 * 16, 0.01f);
    talker.prefill(prompt, 16, 16 + 64);
    Clock::time_point t1 = Clock::now();
    for (int i = 0; i < 32; ++i) talker.step(codes, row);
    talker_rate += 32 / peer::seconds_since(t1);
    SamplingSettings greedy;
    greedy.greedy = true;
    int32_t out[15];
    talker.predict_in_graph(5, greedy, {}, out);
    t1 = Clock::now();
    for (int i = 0; i < 8; ++i) talker.predict_in_graph(5, greedy, {}, out);
    chain_seconds += peer::seconds_since(t1) / 8;
    // A prompt of the length synthesis prefills, beside libllama's prefill of as many tokens.
    std::vector<float> long_prompt(1024 * kPrompt, 0.01f);
    t1 = Clock::now();
    talker.prefill(long_prompt, kPrompt, kPrompt + 8);
    prefill_seconds += peer::seconds_since(t1);
    std::vector<int32_t> frames(16 * 16, 7);
    std::vector<float> audio;
    m.model->codec().reset();
    t1 = Clock::now();
    m.model->codec().decode(frames, 16, audio);
    codec_ms += peer::seconds_since(t1) * 1000.0 / (16.0 * 1920 / 24000.0);
    // The first chunk's call: one frame.
    m.model->codec().reset();
    t1 = Clock::now();
    m.model->codec().decode(std::vector<int32_t>(16, 7), 1, audio);
    first_codec_ms += peer::seconds_since(t1) * 1000.0;
    ours.pause();
    m.talker_peer->resume();
    llama_talker += llama_tokens_per_second(*m.talker_peer, 32);
    m.talker_peer->clear_memory();
    llama_prefill += m.talker_peer->prefill_seconds(std::vector<int32_t>(kPrompt, 7));
    m.talker_peer->pause();
    m.predictor_peer->resume();
    llama_chain += 15.0 / llama_tokens_per_second(*m.predictor_peer, 15);
    m.predictor_peer->pause();
    m.model->rest_threads();
    benchmark::DoNotOptimize(samples);
    ++runs;
  }
  const double audio_seconds = kFrames * 1920.0 / 24000.0;
  state.counters["talker_steps/s"] = talker_rate / runs;
  state.counters["llama_tok/s"] = llama_talker / runs;
  state.counters["talker/llama"] = talker_rate / llama_talker;
  state.counters["chain_ms"] = chain_seconds / runs * 1000.0;
  state.counters["llama_15tok_ms"] = llama_chain / runs * 1000.0;
  state.counters["chain/llama"] = llama_chain / chain_seconds;
  state.counters["codec_ms/s"] = codec_ms / runs;
  state.counters["prefill_ms"] = prefill_seconds / runs * 1000.0;
  state.counters["llama_prefill_ms"] = llama_prefill / runs * 1000.0;
  state.counters["prefill/llama"] = llama_prefill / prefill_seconds;
  state.counters["first_audio_ms"] = first_audio / runs * 1000.0;
  state.counters["codec_1frame_ms"] = first_codec_ms / runs;
  state.counters["rtf"] = whole / runs / audio_seconds;
  state.counters["rtf_in_turn"] = in_turn / runs / audio_seconds;
  state.counters["overlap/in_turn"] = whole / in_turn;
  state.counters["first_audio_in_turn_ms"] = in_turn_first_audio / runs * 1000.0;
  state.counters["rtf_chosen"] = chosen / runs / audio_seconds;
  state.counters["chosen/in_turn"] = chosen / in_turn;
  state.counters["first_audio_chosen_ms"] = chosen_first_audio / runs * 1000.0;
  state.counters["chosen_codec_threads"] = chosen_codec;
  // The floor: a frame's bytes over the read bandwidth of the case's threads, against the 80 ms
  // of audio a frame makes; "rtf/floor" says how far the synthesis runs from that limit.
  // Read as fast as plain code reads, in huge pages as the weights are held; in 4 KiB pages beside.
  const double read = peer::read_bandwidth(threads);
  const double read_4k = peer::read_bandwidth(threads, peer::Pages::small);
  const double floor_rtf = frame_bytes(m.model->file()) / read / (1920.0 / 24000.0);
  state.counters["frame_MB"] = frame_bytes(m.model->file()) / 1e6;
  state.counters["read_GB/s"] = read / 1e9;
  state.counters["read_4k_GB/s"] = read_4k / 1e9;
  state.counters["floor_rtf"] = floor_rtf;
  state.counters["floor_rtf_4k"] = frame_bytes(m.model->file()) / read_4k / (1920.0 / 24000.0);
  state.counters["rtf/floor"] = whole / runs / audio_seconds / floor_rtf;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Talker steps and predictor chains beside libllama's decode of the same shapes, alternated in
// five rounds so that both see the same moments of a loaded machine; each ratio is the median
// of the rounds' ratios. Each round also times the codec in 4-frame calls, so that one run
// splits a frame's time between the talker step, the sampled chain and the codec.
void BM_Qwen3TtsStepsBesideLlama(benchmark::State& state) {
  AtThreads at(state);
  Loaded& m = at.m;
  peer::CpuThreads& ours = at.ours;
  Talker& talker = m.model->talker();
  const std::vector<int32_t> codes(16, 5);
  const std::vector<float> row(1024, 0.01f);
  const std::vector<float> prompt(1024 * 16, 0.01f);
  SamplingSettings greedy;
  greedy.greedy = true;
  int32_t out[15];
  // The chain as synthesis runs it: the model's sampling (top-k and a draw at every step).
  const SamplingSettings sampled = m.model->generation().code_predictor;
  const std::vector<double> draws(15, 0.5);
  std::vector<double> step_ms, llama_step_ms, chain_ms, llama_chain_ms, talker_ratio, chain_ratio, sampled_ms;
  std::vector<double> codec_ms;
  const std::vector<int32_t> chunk(16 * 4, 7);
  std::vector<float> audio;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      ours.resume();
      talker.prefill(prompt, 16, 16 + 64);
      talker.step(codes, row);
      Clock::time_point t0 = Clock::now();
      for (int i = 0; i < 32; ++i) talker.step(codes, row);
      step_ms.push_back(peer::seconds_since(t0) * 1000.0 / 32);
      talker.predict_in_graph(5, greedy, {}, out);
      t0 = Clock::now();
      for (int i = 0; i < 8; ++i) talker.predict_in_graph(5, greedy, {}, out);
      chain_ms.push_back(peer::seconds_since(t0) * 1000.0 / 8);
      talker.predict_in_graph(5, sampled, draws, out);
      t0 = Clock::now();
      for (int i = 0; i < 8; ++i) talker.predict_in_graph(5, sampled, draws, out);
      sampled_ms.push_back(peer::seconds_since(t0) * 1000.0 / 8);
      // The codec as synthesis feeds it after its first chunks: 4 frames a call, its state
      // carried from call to call; one call first to place its graph.
      Qwen3TtsCodec& codec = m.model->codec();
      codec.reset();
      codec.decode(chunk, 4, audio);
      t0 = Clock::now();
      for (int i = 0; i < 4; ++i) codec.decode(chunk, 4, audio);
      codec_ms.push_back(peer::seconds_since(t0) * 1000.0 / 16);
      codec.reset();
      ours.pause();
      m.talker_peer->resume();
      llama_step_ms.push_back(1000.0 / llama_tokens_per_second(*m.talker_peer, 32));
      m.talker_peer->pause();
      m.predictor_peer->resume();
      llama_chain_ms.push_back(15000.0 / llama_tokens_per_second(*m.predictor_peer, 15));
      m.predictor_peer->pause();
      talker_ratio.push_back(llama_step_ms.back() / step_ms.back());
      chain_ratio.push_back(llama_chain_ms.back() / chain_ms.back());
    }
  }
  state.counters["talker/llama"] = median(talker_ratio);
  state.counters["chain/llama"] = median(chain_ratio);
  state.counters["talker_step_ms"] = median(step_ms);
  state.counters["llama_step_ms"] = median(llama_step_ms);
  state.counters["chain_ms"] = median(chain_ms);
  state.counters["llama_15tok_ms"] = median(llama_chain_ms);
  state.counters["sampled_chain_ms"] = median(sampled_ms);
  // One 80 ms frame in turn: a talker step, the chain as synthesis samples it, and the codec's
  // share of a 4-frame call.
  const double talker_part = median(step_ms), chain_part = median(sampled_ms), codec_part = median(codec_ms);
  const double frame = talker_part + chain_part + codec_part;
  state.counters["codec_frame_ms"] = codec_part;
  state.counters["frame_ms"] = frame;
  state.counters["talker_share"] = talker_part / frame;
  state.counters["chain_share"] = chain_part / frame;
  state.counters["codec_share"] = codec_part / frame;
  state.counters["frame_rtf"] = frame / 80.0;
  // 0 when the process runs in small pages only (TOVAMI_BENCH_PAGES=small): equal pages.
  state.counters["huge_MB"] = peer::anon_huge_bytes() / 1e6;
}

BENCHMARK(BM_Qwen3TtsStepsBesideLlama)
    ->Apply(bench::weight_types_on_1_4_8_threads<7, 14>)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Whether a code predictor held in the last-level cache across its fifteen steps would run the
// chain faster: the chain of the catalogue's predictor (5 layers, about 84 MB at Q8_0, read 15
// times a frame) beside the same chain on a predictor of 1 layer (about 17 MB, which a 32 MB
// cache keeps from step to step), each as the bytes its steps read over its time, and both
// against the threads' read bandwidth from memory. Counters: chain_ms, chain_MB (bytes read by
// one chain), chain_GB/s, read_GB/s, chain/read (a ratio well above 1: the weights came from the
// cache), and for the small predictor small_chain_ms, small_chain_MB, small_GB/s, small/read.
struct ChainOnly {
  fixtures::TempDir dir;
  ggml_backend_t backend = nullptr;
  std::unique_ptr<Qwen3TtsModel> model;
  double chain_bytes = 0;

  ChainOnly(uint32_t file_type, uint32_t predictor_layers) {
    // The talker keeps its layers: with fewer, the codec's F16 weights would outweigh the file's
    // Q8_0 ones, which the file check refuses.
    Qwen3TtsFixture f = shape(file_type);
    f.predictor_layers = predictor_layers;
    const std::string path = dir.file("chain.gguf");
    fixtures::qwen3_tts_writer(f).write(path);
    backend = start_device(choose_device("cpu"), 1);
    model = std::make_unique<Qwen3TtsModel>(path, backend);
    std::remove(path.c_str());
    const ModelFile& file = model->file();
    // Every step reads the blocks and the final norm, one head and one embedding row.
    const double blocks = static_cast<double>(file.tensor_bytes([](const std::string& n) {
      return n.rfind("cp.", 0) == 0 && n.rfind("cp.head.", 0) != 0 && n.rfind("cp.codec_embd.", 0) != 0;
    }));
    const double heads = static_cast<double>(file.tensor_bytes([](const std::string& n) { return n.rfind("cp.head.", 0) == 0; }));
    chain_bytes = 15 * blocks + heads;
  }
  ~ChainOnly() {
    model.reset();
    if (backend != nullptr) ggml_backend_free(backend);
  }

  double chain_ms(int threads) {
    peer::CpuThreads ours(backend, threads);
    ours.resume();
    Talker& talker = model->talker();
    const std::vector<int32_t> codes(16, 5);
    const std::vector<float> row(1024, 0.01f);
    const std::vector<float> prompt(1024 * 16, 0.01f);
    SamplingSettings greedy;
    greedy.greedy = true;
    int32_t out[15];
    std::vector<double> ms;
    talker.prefill(prompt, 16, 16 + 64);
    talker.step(codes, row);
    talker.predict_in_graph(5, greedy, {}, out);
    for (int round = 0; round < 5; ++round) {
      const Clock::time_point t0 = Clock::now();
      for (int i = 0; i < 8; ++i) talker.predict_in_graph(5, greedy, {}, out);
      ms.push_back(peer::seconds_since(t0) * 1000.0 / 8);
    }
    ours.pause();
    return median(ms);
  }
};

void BM_Qwen3TtsChainInCache(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  double big_ms = 0, small_ms = 0, big_bytes = 0, small_bytes = 0;
  for (auto _ : state) {
    {
      ChainOnly big(file_type, 5);
      big_ms = big.chain_ms(threads);
      big_bytes = big.chain_bytes;
    }
    {
      ChainOnly small(file_type, 1);
      small_ms = small.chain_ms(threads);
      small_bytes = small.chain_bytes;
    }
  }
  const double read = peer::read_bandwidth(threads);
  state.counters["chain_ms"] = big_ms;
  state.counters["chain_MB"] = big_bytes / 1e6;
  state.counters["chain_GB/s"] = big_bytes / (big_ms / 1000.0) / 1e9;
  state.counters["read_GB/s"] = read / 1e9;
  state.counters["chain/read"] = big_bytes / (big_ms / 1000.0) / read;
  state.counters["small_chain_ms"] = small_ms;
  state.counters["small_chain_MB"] = small_bytes / 1e6;
  state.counters["small_GB/s"] = small_bytes / (small_ms / 1000.0) / 1e9;
  state.counters["small/read"] = small_bytes / (small_ms / 1000.0) / read;
}
BENCHMARK(BM_Qwen3TtsChainInCache)->Args({7, 1})->Args({7, 8})->Iterations(1)->Unit(benchmark::kSecond);

// The floor alone, without a synthesis (which a busy machine makes take many minutes): a
// frame's bytes over the read bandwidth of the case's threads, as BM_Qwen3Tts gives it beside
// its RTF. Counters: frame_MB, read_GB/s and floor_rtf (huge pages, as the weights are held),
// read_4k_GB/s and floor_rtf_4k (4 KiB pages), read_file_GB/s (a file mapped as libllama maps
// its model), and rt_GB/s, the bandwidth real time takes.
void BM_Qwen3TtsFloor(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  double bytes = 0;
  for (auto _ : state) {
    fixtures::TempDir dir;
    const std::string path = dir.file("floor.gguf");
    fixtures::qwen3_tts_writer(shape(file_type)).write(path);
    bytes = frame_bytes(*ModelFile::open(path, qwen3_tts_file_layout()));
  }
  const double read = peer::read_bandwidth(threads);
  const double read_4k = peer::read_bandwidth(threads, peer::Pages::small);
  const double frame_seconds = 1920.0 / 24000.0;
  state.counters["frame_MB"] = bytes / 1e6;
  state.counters["read_GB/s"] = read / 1e9;
  state.counters["read_4k_GB/s"] = read_4k / 1e9;
  state.counters["floor_rtf"] = bytes / read / frame_seconds;
  state.counters["floor_rtf_4k"] = bytes / read_4k / frame_seconds;
  state.counters["read_file_GB/s"] = peer::read_bandwidth(threads, peer::Pages::file) / 1e9;
  state.counters["rt_GB/s"] = bytes / frame_seconds / 1e9;
}
BENCHMARK(BM_Qwen3TtsFloor)
    ->Apply(bench::weight_types_on_1_4_8_threads<7, 14>)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Talker steps and predictor chains alone, for a profile of each.
void BM_Qwen3TtsSteps(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const bool chain = state.range(2) != 0;
  Loaded& m = peer::loaded_once<Loaded>(file_type);
  peer::CpuThreads ours(m.backend, threads);
  ours.resume();
  Talker& talker = m.model->talker();
  const std::vector<int32_t> codes(16, 5);
  const std::vector<float> row(1024, 0.01f);
  const std::vector<float> prompt(1024 * 16, 0.01f);
  SamplingSettings greedy;
  greedy.greedy = true;
  int32_t out[15];
  int64_t done = 0;
  for (auto _ : state) {
    if (done % 64 == 0) talker.prefill(prompt, 16, 16 + 64);
    if (chain) {
      talker.predict_in_graph(5, greedy, {}, out);
    } else {
      talker.step(codes, row);
    }
    ++done;
  }
  ours.pause();
}

BENCHMARK(BM_Qwen3TtsSteps)->Args({7, 8, 0})->Args({7, 8, 1})->MinTime(3.0)->Unit(benchmark::kMillisecond);

// The codec alone in the chunks synthesis decodes (1 frame first, then 4) and in a long
// chunk, on a model with a one-layer talker so that it loads fast (an F16 file: the codec
// matrices are F16 in Q8_0 files too).
struct CodecOnly {
  fixtures::TempDir dir;
  ggml_backend_t backend = nullptr;
  std::unique_ptr<Qwen3TtsModel> model;

  explicit CodecOnly(uint32_t file_type) {
    Qwen3TtsFixture f = shape(file_type);
    f.talker_layers = 1;
    f.predictor_layers = 1;
    const std::string path = dir.file("codec.gguf");
    fixtures::qwen3_tts_writer(f).write(path);
    backend = start_device(choose_device("cpu"), 1);
    model = std::make_unique<Qwen3TtsModel>(path, backend);
    std::remove(path.c_str());
  }
  ~CodecOnly() {
    model.reset();
    if (backend != nullptr) ggml_backend_free(backend);
  }
};

// A codec case's (file type, threads, frames): the loaded codec on its threads, past one call
// of its chunk of codes; the threads rest when it goes.
struct CodecCase {
  CodecOnly& m;
  peer::CpuThreads ours;
  const int64_t frames;
  const std::vector<int32_t> codes;
  std::vector<float> audio;
  Qwen3TtsCodec& codec;

  explicit CodecCase(const benchmark::State& state)
      : m(peer::loaded_once<CodecOnly>(static_cast<uint32_t>(state.range(0)))),
        ours(m.backend, static_cast<int>(state.range(1))),
        frames(state.range(2)),
        codes(static_cast<size_t>(16 * frames), 7),
        codec(m.model->codec()) {
    ours.resume();
    codec.reset();
    codec.decode(codes, frames, audio);
  }
  ~CodecCase() { ours.pause(); }
  CodecCase(const CodecCase&) = delete;
  CodecCase& operator=(const CodecCase&) = delete;
};

void BM_Qwen3TtsCodec(benchmark::State& state) {
  CodecCase c(state);
  const int64_t frames = c.frames;
  const std::vector<int32_t>& codes = c.codes;
  std::vector<float>& audio = c.audio;
  Qwen3TtsCodec& codec = c.codec;
  double seconds = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    audio.clear();
    const Clock::time_point t0 = Clock::now();
    codec.decode(codes, frames, audio);
    seconds += peer::seconds_since(t0);
    ++calls;
  }
  const double audio_seconds = static_cast<double>(frames * calls) * codec.samples_per_frame() / codec.sample_rate();
  state.counters["codec_ms/s"] = seconds * 1000.0 / audio_seconds;
  state.counters["call_ms"] = seconds * 1000.0 / static_cast<double>(calls);
}

BENCHMARK(BM_Qwen3TtsCodec)
    ->ArgsProduct({{1}, {1, 4, 8}, {1, 4, 16}})
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

// One codec call computed node by node after the whole call has placed it: ms per kind of node
// printed, and the whole call beside them.
void BM_Qwen3TtsCodecNodes(benchmark::State& state) {
  CodecCase c(state);
  const int64_t frames = c.frames;
  const std::vector<int32_t>& codes = c.codes;
  std::vector<float>& audio = c.audio;
  Qwen3TtsCodec& codec = c.codec;
  double whole = 0, summed = 0;
  int nodes = 0;
  for (auto _ : state) {
    codec.on_computed([&](Graph& graph) {
      bench::NodeTimer timer(codec.backend(), graph.graph(), &graph.inputs());
      for (int round = 0; round < 5; ++round) timer.round([&] { graph.run(codec.backend()); });
      timer.print("codec");
      whole = timer.whole_seconds();
      summed = timer.summed_seconds();
      nodes = ggml_graph_n_nodes(graph.graph());
    });
    codec.decode(codes, frames, audio);
    codec.on_computed({});
  }
  state.counters["nodes"] = nodes;
  state.counters["call_ms"] = 1000 * whole;
  state.counters["nodes_ms"] = 1000 * summed;
}

BENCHMARK(BM_Qwen3TtsCodecNodes)->ArgsProduct({{1}, {1, 8}, {1, 4, 16}})->Iterations(1)->Unit(benchmark::kMillisecond);

// Where a frame's time goes, node kind by node kind: the talker's kept step graph, the code
// predictor's chain graph and a 4-frame codec call, each computed whole and then node by node
// after a run has placed it (printed to stderr). Counters: each stage's whole and summed ms.
void BM_Qwen3TtsStageNodes(benchmark::State& state) {
  AtThreads at(state);
  Loaded& m = at.m;
  at.ours.resume();
  Talker& talker = m.model->talker();
  const std::vector<int32_t> codes(16, 5);
  const std::vector<float> row(1024, 0.01f);
  const std::vector<float> prompt(1024 * 16, 0.01f);
  const SamplingSettings sampled = m.model->generation().code_predictor;
  const std::vector<double> draws(15, 0.5);
  int32_t out[15];
  double step_whole = 0, step_summed = 0, chain_whole = 0, chain_summed = 0, codec_whole = 0, codec_summed = 0;
  for (auto _ : state) {
    talker.prefill(prompt, 16, 16 + 64);
    talker.step(codes, row);
    TransformerDecoder& decoder = talker.decoder();
    const int64_t position = decoder.position();
    {
      const Graph& graph = *decoder.step_graph();
      bench::NodeTimer timer(m.backend, graph.graph(), &graph.inputs());
      for (int round = 0; round < 8; ++round) {
        decoder.rewind(position);
        timer.round([&] { talker.step(codes, row); });
      }
      timer.print("talker step");
      step_whole = timer.whole_seconds();
      step_summed = timer.summed_seconds();
    }
    talker.predict_in_graph(5, sampled, draws, out);
    {
      Graph& graph = *talker.predictor().chain_graph()->graph;
      bench::NodeTimer timer(m.backend, graph.graph(), &graph.inputs());
      for (int round = 0; round < 5; ++round) timer.round([&] { talker.predict_in_graph(5, sampled, draws, out); });
      timer.print("predictor chain");
      chain_whole = timer.whole_seconds();
      chain_summed = timer.summed_seconds();
    }
    Qwen3TtsCodec& codec = m.model->codec();
    const std::vector<int32_t> chunk(16 * 4, 7);
    std::vector<float> audio;
    codec.reset();
    codec.decode(chunk, 4, audio);
    codec.on_computed([&](Graph& graph) {
      bench::NodeTimer timer(codec.backend(), graph.graph(), &graph.inputs());
      for (int round = 0; round < 3; ++round) timer.round([&] { graph.run(codec.backend()); });
      timer.print("codec 4 frames");
      codec_whole = timer.whole_seconds();
      codec_summed = timer.summed_seconds();
    });
    codec.decode(chunk, 4, audio);
    codec.on_computed({});
    codec.reset();
  }
  at.ours.pause();
  state.counters["step_ms"] = 1000 * step_whole;
  state.counters["step_nodes_ms"] = 1000 * step_summed;
  state.counters["chain_ms"] = 1000 * chain_whole;
  state.counters["chain_nodes_ms"] = 1000 * chain_summed;
  state.counters["codec4_ms"] = 1000 * codec_whole;
  state.counters["codec4_nodes_ms"] = 1000 * codec_summed;
}

BENCHMARK(BM_Qwen3TtsStageNodes)
    ->Apply(bench::weight_types_on_1_4_8_threads<7, 14>)
    ->Iterations(1)
   ->Unit(benchmark::kSecond);

// The talker and the code predictor as the family's layout loads them (matrices interleaved
// where the CPU has a layout for their type, each layer's products joined) beside the same file
// loaded plainly, one matrix a product, in five alternating rounds so that both see the same
// moments of a loaded machine; each ratio is the median of the rounds' ratios.
struct TwoLayouts {
  fixtures::TempDir dir;
  ggml_backend_t backend = nullptr;
  std::shared_ptr<ModelFile> ours_file;
  std::shared_ptr<ModelFile> plain_file;
  std::unique_ptr<Talker> ours;
  std::unique_ptr<Talker> plain;

  explicit TwoLayouts(uint32_t file_type) {
    Qwen3TtsFixture f = shape(file_type);
    const std::string path = dir.file("layouts.gguf");
    fixtures::qwen3_tts_writer(f).write(path);
    backend = start_device(choose_device("cpu"), 1);
    ours_file = ModelFile::load(path, backend, qwen3_tts_file_layout());
    Layout layout = qwen3_tts_file_layout();
    layout.multiplied_only = nullptr;
    layout.joined = nullptr;
    plain_file = ModelFile::load(path, backend, layout);
    std::remove(path.c_str());
    ours = std::make_unique<Talker>(*ours_file, backend);
    plain = std::make_unique<Talker>(*plain_file, backend);
  }
  ~TwoLayouts() {
    ours.reset();
    plain.reset();
    ours_file.reset();
    plain_file.reset();
    if (backend != nullptr) ggml_backend_free(backend);
  }
};

void BM_Qwen3TtsLayouts(benchmark::State& state) {
  TwoLayouts& m = peer::loaded_once<TwoLayouts>(static_cast<uint32_t>(state.range(0)));
  peer::CpuThreads threads(m.backend, static_cast<int>(state.range(1)));
  threads.resume();
  const std::vector<int32_t> codes(16, 5);
  const std::vector<float> row(1024, 0.01f);
  const std::vector<float> prompt(1024 * 16, 0.01f);
  const SamplingSettings sampled = read_qwen3_tts_generation(*m.ours_file).code_predictor;
  const std::vector<double> draws(15, 0.5);
  int32_t out[15];
  std::vector<double> step[2], chain[2], step_ratio, chain_ratio;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      for (int which = 0; which < 2; ++which) {
        Talker& talker = which == 0 ? *m.ours : *m.plain;
        talker.prefill(prompt, 16, 16 + 64);
        talker.step(codes, row);
        Clock::time_point t0 = Clock::now();
        for (int i = 0; i < 16; ++i) talker.step(codes, row);
        step[which].push_back(peer::seconds_since(t0) * 1000.0 / 16);
        talker.predict_in_graph(5, sampled, draws, out);
        t0 = Clock::now();
        for (int i = 0; i < 4; ++i) talker.predict_in_graph(5, sampled, draws, out);
        chain[which].push_back(peer::seconds_since(t0) * 1000.0 / 4);
      }
      step_ratio.push_back(step[1].back() / step[0].back());
      chain_ratio.push_back(chain[1].back() / chain[0].back());
    }
  }
  threads.pause();
  state.counters["step_ms"] = median(step[0]);
  state.counters["plain_step_ms"] = median(step[1]);
  // As talker/llama reads: above 1, the family's layout runs faster.
  state.counters["step_ours/plain"] = median(step_ratio);
  state.counters["chain_ms"] = median(chain[0]);
  state.counters["plain_chain_ms"] = median(chain[1]);
  state.counters["chain_ours/plain"] = median(chain_ratio);
  // What the family's layout put in the CPU's interleaved buffers (which the host cannot read).
  double interleaved = 0;
  for (int64_t i = 0; i < gguf_get_n_tensors(m.ours_file->keys()); ++i) {
    const std::string name = gguf_get_tensor_name(m.ours_file->keys(), i);
    if (!m.ours_file->is_loaded(name)) continue;
    const ggml_tensor* t = m.ours_file->tensor(name);
    if (!ggml_backend_buffer_is_host(t->buffer)) interleaved += static_cast<double>(ggml_nbytes(t));
  }
  state.counters["interleaved_MB"] = interleaved / 1e6;
}

BENCHMARK(BM_Qwen3TtsLayouts)
    ->Apply(bench::weight_types_on_1_4_8_threads<7, 14>)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Ordered by weight type, so that each set of models is written and loaded once.
BENCHMARK(BM_Qwen3Tts)
    ->Apply(bench::weight_types_on_1_4_8_threads<1, 7>)
    ->Args({14, 4})
    ->Args({14, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The overlapped synthesis at each split of the threads between the codec and the talker (the
// codec's 1 to half of them and one more), in three rounds that take the splits in turn so that
// each sees the same moments of a loaded machine. Counters: each split's RTF (the median of its
// rounds), the codec threads of the fastest and of the default split, and the default's time
// against the fastest's.
void BM_Qwen3TtsSplit(benchmark::State& state) {
  AtThreads at(state);
  Loaded& m = at.m;
  const int threads = static_cast<int>(state.range(1));
  Qwen3TtsRequest request;
  request.text = "Please send the quarterly report to the finance team before Friday.";
  request.voice = "aiden";
  request.max_frames = kFrames;
  const int most = std::min(threads - 1, threads / 2 + 1);
  std::vector<std::vector<double>> seconds(static_cast<size_t>(most) + 1);
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      for (int codec = 1; codec <= most; ++codec) {
        at.ours.resume();
        m.model->overlap_codec(threads, codec);
        const Clock::time_point t0 = Clock::now();
        m.model->synthesize(request, [](const float*, size_t) { return true; });
        seconds[static_cast<size_t>(codec)].push_back(peer::seconds_since(t0));
        m.model->overlap_codec(0);
        m.model->rest_threads();
      }
    }
  }
  const double audio_seconds = kFrames * 1920.0 / 24000.0;
  int best = 1;
  for (int codec = 1; codec <= most; ++codec) {
    const double rtf = median(seconds[static_cast<size_t>(codec)]) / audio_seconds;
    state.counters["rtf_codec" + std::to_string(codec)] = rtf;
    if (rtf < median(seconds[static_cast<size_t>(best)]) / audio_seconds) best = codec;
  }
  const int chosen = codec_share(threads);
  state.counters["best_codec_threads"] = best;
  state.counters["default_codec_threads"] = chosen;
  if (chosen <= most) {
    state.counters["default/best"] =
        median(seconds[static_cast<size_t>(chosen)]) / median(seconds[static_cast<size_t>(best)]);
  }
}

BENCHMARK(BM_Qwen3TtsSplit)->Args({7, 4})->Args({7, 8})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace speech
