// A whole DRAMA-3 synthesis through Drama3Model::synthesize, about 10 s of speech (188 frames of
// 1280 samples at 24 kHz, the end id never drawn), on the catalogue's widths with random weights:
// text model of 40 layers (three Gated DeltaNet to one full attention, as the text benchmark's
// widths) with 16 experts a layer instead of 256 so that the file fits the machine's memory (a row
// still reads the 8 chosen ones, and the 40 layers are far beyond the caches), the audio decoder
// of that width (16 query and 4 key/value heads of 64, feed-forward 4096, 8 codebooks of 1024)
// and the codec benchmark's codec (F16). Q8_0 and Q4_K, 1, 4 and 8 threads. Counters: the real
// time factor with the codec beside the other parts (as the engine runs) and in turn, their
// ratio, each part's share of the synthesis in turn, per-frame times, and the bytes a frame
// reads against the read bandwidth measured at the same thread count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "speech/core/devices.h"
#include "speech/core/model_file.h"
#include "speech/peer/bench_cases.h"
#include "speech/peer/llama_peer.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/tts/drama3/drama3_bench_support.h"
#include "speech/tts/drama3/drama3_file.h"
#include "speech/tts/drama3/drama3_synthesis.h"

namespace speech {
namespace {

using fixtures::Drama3Fixture;
using peer::Clock;

constexpr uint32_t kLayers = 40;
constexpr uint32_t kExperts = 16;
constexpr uint32_t kChosen = 8;
constexpr uint32_t kSampleRate = 24000;
constexpr int64_t kHop = 1280;
constexpr int64_t kFrames = 188;
// The syntheses an adaptive model makes before its choice is timed.
constexpr int kSettling = 4;

Drama3Fixture shape(uint32_t file_type) {
  Drama3Fixture f;
  f.file_type = file_type;
  f.end = fixtures::Drama3End::never;
  f.sample_rate = kSampleRate;
  fixtures::use_catalogue_text_widths(f);
  f.layer_types.clear();
  for (uint32_t i = 0; i < kLayers; ++i) f.layer_types.push_back(i % 4 == 3 ? "full_attention" : "linear_attention");
  f.experts = kExperts;
  f.ad_heads = 16;
  f.ad_kv_heads = 4;
  f.ad_head_dim = 64;
  f.ad_rotary_dim = 32;
  f.ad_intermediate = 4096;
  f.codebooks = 8;
  f.shared_blocks = 2;
  f.backbone_codebooks = 3;
  f.max_frames = 2048;
  f.max_prompt_rows = 512;
  f.default_frames = 188;
  // One chunk: the text is short.
  f.chunk_bytes = 400;
  f.encoder_dim = 32;
  f.encoder_rates = {2, 4, 5, 8};
  f.downsample_factors = {2, 2};
  f.decoder_dim = 1024;
  f.decoder_rates = {8, 5, 4, 2};
  f.codebook_dim = 8;
  f.codec_layers = 2;
  f.codec_heads = 8;
  f.codec_window = 64;
  return f;
}

struct Loaded {
  fixtures::TempDir dir;
  ggml_backend_t backend = nullptr;
  std::shared_ptr<ModelFile> file;
  std::unique_ptr<Drama3Model> model;
  // Bytes a frame reads in the text model (every layer weight but the experts, the chosen share
  // of the experts, the head) and in the audio decoder (all but its embedding tables).
  double text_bytes = 0;
  double ad_bytes = 0;

  explicit Loaded(uint32_t file_type) {
    // Writing a file takes minutes (Q4_K longest); DRAMA3_BENCH_MODELS names a folder where the
    // files are kept for later runs.
    const char* kept = std::getenv("DRAMA3_BENCH_MODELS");
    const std::string name = "drama3-synthesis-" + std::to_string(file_type) + ".gguf";
    const std::string path = kept != nullptr ? (std::filesystem::path(kept) / name).string() : dir.file(name);
    if (kept == nullptr || !std::filesystem::exists(path)) {
      const std::string part = path + ".part";
      fixtures::drama3_writer(shape(file_type)).write(part);
      std::filesystem::rename(part, path);
    }
    backend = start_device(choose_device("cpu"), 1);
    file = ModelFile::load(path, backend, drama3_file_layout());
    if (kept == nullptr) std::remove(path.c_str());
    model = std::make_unique<Drama3Model>(file, backend, nullptr);
    text_bytes = text_row_bytes(*file, kChosen, kExperts);
    ad_bytes = static_cast<double>(file->tensor_bytes([](const std::string& name) {
      // An embedding table gives one row a frame.
      return name.rfind("ad.", 0) == 0 && !name.ends_with("embd");
    }));
  }
  ~Loaded() {
    model.reset();
    file.reset();
    if (backend != nullptr) ggml_backend_free(backend);
  }
};

Drama3Request request(int64_t frames) {
  Drama3Request r;
  r.text = "hello world, hello world.";
  r.temperature = 0.8f;
  r.top_k = 10;
  r.top_p = 0.9f;
  r.seed = 7;
  r.max_frames = frames;
  return r;
}

void BM_Drama3Synthesis(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Loaded& m = peer::loaded_once<Loaded>(file_type);
  const double bandwidth = peer::read_bandwidth(threads);
  peer::CpuThreads pool(m.backend, threads);
  size_t samples = 0;
  auto sink = [&samples](const float*, size_t n) {
    samples += n;
    return true;
  };
  // Pages the weights in and makes the graphs' buffers once, as the engine's warm-up does.
  m.model->synthesize(request(8), {}, sink);

  double seconds = 0, in_turn = 0, audio = 0, chosen = 0, chosen_audio = 0;
  int chosen_codec = 0;
  Drama3Timings sum;
  int runs = 0;
  for (auto _ : state) {
    // The codec beside the text model and audio decoder on the default split.
    m.model->overlap_codec(threads, threads >= 2 ? codec_share(threads) : 0);
    samples = 0;
    Clock::time_point t0 = Clock::now();
    m.model->synthesize(request(kFrames), {}, sink);
    seconds += peer::seconds_since(t0);
    audio += static_cast<double>(samples) / kSampleRate;
    // As the engine runs it: the way its measurements chose, settled over a few shorter
    // syntheses first.
    m.model->overlap_codec(threads);
    for (int i = 0; i < kSettling; ++i) m.model->synthesize(request(64), {}, sink);
    samples = 0;
    t0 = Clock::now();
    m.model->synthesize(request(kFrames), {}, sink);
    chosen += peer::seconds_since(t0);
    chosen_audio += static_cast<double>(samples) / kSampleRate;
    chosen_codec = m.model->overlap_choice().last();
    // In turn, where the parts' times add up to the synthesis.
    m.model->overlap_codec(0);
    Drama3Timings timings;
    m.model->set_timings(&timings);
    t0 = Clock::now();
    m.model->synthesize(request(kFrames), {}, sink);
    in_turn += peer::seconds_since(t0);
    m.model->set_timings(nullptr);
    sum.text_model += timings.text_model;
    sum.head += timings.head;
    sum.audio_decoder += timings.audio_decoder;
    sum.codec += timings.codec;
    sum.frames += timings.frames;
    ++runs;
  }
  const double frames = static_cast<double>(sum.frames);
  const double text = sum.text_model.count() + sum.head.count();
  state.counters["rtf"] = seconds / audio;
  state.counters["rtf_in_turn"] = in_turn / audio;
  state.counters["overlap/in_turn"] = seconds / in_turn;
  state.counters["rtf_chosen"] = chosen / chosen_audio;
  state.counters["chosen/in_turn"] = chosen / in_turn;
  state.counters["chosen_codec_threads"] = chosen_codec;
  state.counters["audio_s"] = audio / runs;
  state.counters["text_share"] = text / in_turn;
  state.counters["ad_share"] = sum.audio_decoder.count() / in_turn;
  state.counters["codec_share"] = sum.codec.count() / in_turn;
  state.counters["text_ms/frame"] = text / frames * 1000.0;
  state.counters["ad_ms/frame"] = sum.audio_decoder.count() / frames * 1000.0;
  state.counters["codec_ms/s"] = sum.codec.count() / audio * 1000.0;
  state.counters["frame_MB"] = (m.text_bytes + m.ad_bytes) / 1e6;
  state.counters["GB/s"] = bandwidth / 1e9;
  // The share of the measured read bandwidth the text model and audio decoder reach a frame.
  state.counters["bw_share"] = (m.text_bytes + m.ad_bytes) * frames / (text + sum.audio_decoder.count()) / bandwidth;
  // The real time factor the text model and audio decoder would have at the measured bandwidth.
  state.counters["rtf@bw"] = (m.text_bytes + m.ad_bytes) / bandwidth / (static_cast<double>(kHop) / kSampleRate);
}

// Ordered by weight type, so that each model is written and loaded once.
BENCHMARK(BM_Drama3Synthesis)
    ->Apply(bench::weight_types_on_1_4_8_threads<14, 7>)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace speech
