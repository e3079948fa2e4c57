// The DRAMA-3 text model on the widths of the catalogue's 35B-A3B model, four layers (three
// Gated DeltaNet, one full attention; hidden 2048, 16 query and 2 key/value heads of 256 with
// rotary 64, linear 16 key and 32 value heads of 128, kernel 4, experts of 512 with 8 chosen
// and a shared expert of 512; 64 experts a layer instead of 256 so that two copies fit in the
// machine's memory: a row reads the same bytes), random weights, Q4_K and Q8_0, 1, 4 and 8
// threads. Counters: text-model rows/s (four layers and the head) beside libllama's decode of
// its qwen35moe architecture on the same layers; the share of the bandwidth limit of the bytes
// a row reads; and the text model's milliseconds a frame extrapolated to 40 layers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/core/devices.h"
#include "speech/core/model_file.h"
#include "speech/core/model_keys.h"
#include "speech/peer/bench_cases.h"
#include "speech/peer/llama_peer.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/tts/drama3/drama3_bench_support.h"
#include "speech/tts/drama3/drama3_file.h"
#include "speech/tts/drama3/drama3_text_model.h"

namespace speech {
namespace {

using peer::Clock;
using fixtures::Drama3Fixture;
using fixtures::GgufWriter;

constexpr uint32_t kHidden = 2048;
constexpr uint32_t kExperts = 64;
constexpr uint32_t kChosen = 8;
constexpr uint32_t kExpertWidth = 512;
constexpr uint32_t kShared = 512;
constexpr uint32_t kCodes = 1024;
constexpr int kSteps = 128;

Drama3Fixture shape(uint32_t file_type) {
  Drama3Fixture f;
  f.file_type = file_type;
  fixtures::use_catalogue_text_widths(f);
  f.layer_types = {"linear_attention", "linear_attention", "linear_attention", "full_attention"};
  f.experts = kExperts;
  f.codebooks = 2;
  f.ad_heads = 2;
  f.ad_kv_heads = 1;
  f.ad_head_dim = 64;
  f.ad_rotary_dim = 32;
  f.ad_intermediate = 256;
  f.max_frames = 2048;
  f.max_prompt_rows = 512;
  f.default_frames = 64;
  return f;
}

// libllama's hybrid qwen35moe of the same widths: attention every fourth layer.
GgufWriter llama_writer(uint32_t file_type) {
  const std::string a = "qwen35moe.";
  const uint32_t vocabulary = kCodes + 1;
  GgufWriter w;
  w.set(key::architecture, "qwen35moe").set(key::name, "bench").set(key::file_type, file_type);
  w.set(a + "context_length", uint32_t{4096})
      .set(a + "embedding_length", kHidden)
      .set(a + "block_count", uint32_t{4})
      .set(a + "attention.head_count", uint32_t{16})
      .set(a + "attention.head_count_kv", uint32_t{2})
      .set(a + "attention.key_length", uint32_t{256})
      .set(a + "attention.value_length", uint32_t{256})
      .set(a + "attention.layer_norm_rms_epsilon", 1e-6f)
      .set(a + "rope.freq_base", 10000000.0f)
      .set(a + "rope.dimension_count", uint32_t{64})
      .set_array(a + "rope.dimension_sections", std::vector<int32_t>{11, 11, 10, 0})
      .set(a + "expert_count", kExperts)
      .set(a + "expert_used_count", kChosen)
      .set(a + "expert_feed_forward_length", kExpertWidth)
      .set(a + "expert_shared_feed_forward_length", kShared)
      .set(a + "ssm.conv_kernel", uint32_t{4})
      .set(a + "ssm.state_size", uint32_t{128})
      .set(a + "ssm.group_count", uint32_t{16})
      .set(a + "ssm.time_step_rank", uint32_t{32})
      .set(a + "ssm.inner_size", uint32_t{32 * 128})
      .set(a + "full_attention_interval", uint32_t{4});
  std::vector<std::string> tokens;
  for (uint32_t i = 0; i < vocabulary; ++i) tokens.push_back("t" + std::to_string(i));
  w.set("tokenizer.ggml.model", "gpt2").set("tokenizer.ggml.pre", "qwen2");
  w.set_array("tokenizer.ggml.tokens", tokens);
  w.set_array("tokenizer.ggml.token_type", std::vector<int32_t>(vocabulary, 1));
  w.set_array("tokenizer.ggml.merges", std::vector<std::string>{"t 1"});
  std::mt19937 random(3);
  const ggml_type type = file_type == 7 ? GGML_TYPE_Q8_0 : GGML_TYPE_Q4_K;
  auto matrix = [&](const std::string& name, std::vector<int64_t> shape) {
    peer::add_random_tensor(w, name, std::move(shape), type, random);
  };
  auto ones = [&](const std::string& name, std::vector<int64_t> shape) { peer::add_ones(w, name, std::move(shape)); };
  const int64_t h = kHidden;
  const int64_t kd = 16 * 128;
  const int64_t vd = 32 * 128;
  matrix("token_embd.weight", {h, vocabulary});
  ones("output_norm.weight", {h});
  matrix("output.weight", {h, vocabulary});
  for (int i = 0; i < 4; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    ones(b + "attn_norm.weight", {h});
    ones(b + "post_attention_norm.weight", {h});
    if (i == 3) {
      matrix(b + "attn_q.weight", {h, 2 * 16 * 256});
      matrix(b + "attn_k.weight", {h, 2 * 256});
      matrix(b + "attn_v.weight", {h, 2 * 256});
      matrix(b + "attn_output.weight", {16 * 256, h});
      ones(b + "attn_q_norm.weight", {256});
      ones(b + "attn_k_norm.weight", {256});
    } else {
      matrix(b + "attn_qkv.weight", {h, 2 * kd + vd});
      matrix(b + "attn_gate.weight", {h, vd});
      ones(b + "ssm_conv1d.weight", {4, 2 * kd + vd});
      ones(b + "ssm_dt.bias", {32});
      ones(b + "ssm_a", {32});
      matrix(b + "ssm_beta.weight", {h, 32});
      matrix(b + "ssm_alpha.weight", {h, 32});
      ones(b + "ssm_norm.weight", {128});
      matrix(b + "ssm_out.weight", {vd, h});
    }
    ones(b + "ffn_gate_inp.weight", {h, kExperts});
    matrix(b + "ffn_gate_exps.weight", {h, kExpertWidth, kExperts});
    matrix(b + "ffn_up_exps.weight", {h, kExpertWidth, kExperts});
    matrix(b + "ffn_down_exps.weight", {kExpertWidth, h, kExperts});
    ones(b + "ffn_gate_inp_shexp.weight", {h});
    matrix(b + "ffn_gate_shexp.weight", {h, kShared});
    matrix(b + "ffn_up_shexp.weight", {h, kShared});
    matrix(b + "ffn_down_shexp.weight", {kShared, h});
  }
  return w;
}

struct Loaded {
  fixtures::TempDir dir;
  ggml_backend_t backend = nullptr;
  std::shared_ptr<ModelFile> file;
  std::unique_ptr<Drama3TextModel> model;
  std::unique_ptr<peer::LlamaPeer> llama;
  // Bytes one row reads: every weight of the layers but the experts, the chosen share of the
  // experts, and the head.
  double row_bytes = 0;

  explicit Loaded(uint32_t file_type) {
    const std::string path = dir.file("ours.gguf");
    fixtures::drama3_writer(shape(file_type)).write(path);
    backend = start_device(choose_device("cpu"), 1);
    file = ModelFile::load(path, backend, drama3_file_layout());
    std::remove(path.c_str());
    model = std::make_unique<Drama3TextModel>(*file, backend);
    model->reserve(600, 512);
    row_bytes = text_row_bytes(*file, kChosen, kExperts);
    const std::string llama_path = dir.file("llama.gguf");
    llama_writer(file_type).write(llama_path);
    llama = std::make_unique<peer::LlamaPeer>(llama_path);
    std::remove(llama_path.c_str());
  }
  ~Loaded() {
    llama.reset();
    model.reset();
    file.reset();
    if (backend != nullptr) ggml_backend_free(backend);
  }
};

void BM_Drama3Text(benchmark::State& state) {
  const auto file_type = static_cast<uint32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const double bandwidth = peer::read_bandwidth(threads);
  Loaded& m = peer::loaded_once<Loaded>(file_type);
  peer::CpuThreads ours(m.backend, threads);
  m.llama->use_threads(threads);
  const std::vector<float> prompt(static_cast<size_t>(kHidden) * 16, 0.01f);
  std::vector<float> row(kHidden, 0.01f);
  double ours_rate = 0, llama_rate = 0, step_seconds = 0, head_seconds = 0;
  int runs = 0;
  for (auto _ : state) {
    ours.resume();
    m.model->reset(600);
    m.model->step(prompt, 16);
    double steps = 0, heads = 0;
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kSteps; ++i) {
      const Clock::time_point t1 = Clock::now();
      const std::vector<float> hidden = m.model->step(row, 1);
      const Clock::time_point t2 = Clock::now();
      benchmark::DoNotOptimize(m.model->head(hidden));
      heads += peer::seconds_since(t2);
      steps += std::chrono::duration<double>(t2 - t1).count();
      row[static_cast<size_t>(i)] += 0.001f;
    }
    ours_rate += kSteps / peer::seconds_since(t0);
    step_seconds += steps / kSteps;
    head_seconds += heads / kSteps;
    ours.pause();
    m.llama->resume();
    try {
      m.llama->prefill_seconds(std::vector<int32_t>(16, 1));
      llama_rate += kSteps / m.llama->decode_seconds(kSteps);
    } catch (const std::runtime_error& e) {
      state.SkipWithError(e.what());
    }
    m.llama->pause();
    ++runs;
  }
  const double rate = ours_rate / runs;
  state.counters["text_rows/s"] = rate;
  state.counters["llama_tok/s"] = llama_rate / runs;
  state.counters["text/llama"] = ours_rate / llama_rate;
  state.counters["row_MB"] = m.row_bytes / 1e6;
  state.counters["GB/s"] = bandwidth / 1e9;
  state.counters["bw_share"] = rate * m.row_bytes / bandwidth;
  state.counters["layers_ms"] = step_seconds / runs * 1000.0;
  state.counters["head_ms"] = head_seconds / runs * 1000.0;
  // 40 layers: ten times the four layers' step, and one head.
  state.counters["text_ms/frame@40"] = (10.0 * step_seconds + head_seconds) / runs * 1000.0;
}

// Ordered by weight type, so that each pair of models is written and loaded once.
BENCHMARK(BM_Drama3Text)
    ->Apply(bench::weight_types_on_1_4_8_threads<14, 7>)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace speech
