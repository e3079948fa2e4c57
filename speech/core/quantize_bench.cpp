// Quantizing a 256 MiB F32 model file, by weight type and row workers.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "speech/core/conventions.h"
#include "speech/core/model_file.h"
#include "speech/core/model_keys.h"
#include "speech/core/quantize.h"
#include "speech/testing/gguf_writer.h"

namespace speech {
namespace {

constexpr int kTensors = 16;
// A tensor has 4194304 values, exactly one block of the writer, so it is quantized in a single
// round of workers.
constexpr int64_t kRowLength = 4096, kRows = 1024;  // 16 MiB of F32 each

// The layout's specs keep a pointer to this object, so it is a static.
const Storage& weight_storage() {
  static const Storage storage = storage_release_map({{GGML_TYPE_F32, "0.7.0"},
                                                      {GGML_TYPE_F16, "0.7.0"},
                                                      {GGML_TYPE_Q8_0, "0.7.0"},
                                                      {GGML_TYPE_Q6_K, "0.8.0"},
                                                      {GGML_TYPE_Q5_K, "0.8.0"},
                                                      {GGML_TYPE_Q4_K, "0.8.0"}});
  return storage;
}

std::string tensor_name(int i) { return "blk." + std::to_string(i) + ".weight"; }

// The architecture, layout number, tensor names and shapes repeat what fixture() writes; a tensor
// missing here would end the run in a logic error.
Layout bench_layout() {
  Layout layout;
  layout.architecture = "benchfam";
  layout.number = 1;
  layout.advice = "convert it again";
  layout.specs = [](const ModelFile&) {
    std::vector<TensorSpec> specs;
    for (int i = 0; i < kTensors; ++i) specs.push_back({tensor_name(i), {kRowLength, kRows, 1, 1}, &weight_storage()});
    return specs;
  };
  return layout;
}

struct Fixture {
  fixtures::TempDir dir;
  std::string source;
  std::string out;
};

// The file is made once, on the first call, and the later runs share it.
const Fixture& fixture() {
  static const std::unique_ptr<Fixture> made = [] {
    auto f = std::make_unique<Fixture>();
    fixtures::GgufWriter w;
    w.set(key::architecture, "benchfam")
        .set(key::layout, uint32_t{1})
        .set(key::name, "Bench")
        .set(key::organization, "Tovami")
        .set(key::basename, "bench")
        .set(key::size_label, "64M")
        .set(key::license, "mit")
        .set(key::repo_url, "https://huggingface.co/tovami/bench")
        .set(key::source_url, "https://huggingface.co/tovami/bench/tree/main")
        .set(key::file_type, uint32_t{0})
        .set(key::required_release, "0.7.0");
    // A fixed seed gives the runs the same weights to work on.
    std::mt19937 random(1);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    std::vector<float> values(static_cast<size_t>(kRowLength * kRows));
    for (int i = 0; i < kTensors; ++i) {
      for (float& v : values) v = normal(random);
      w.add_f32(tensor_name(i), {kRowLength, kRows}, values);
    }
    f->source = w.write_to(f->dir.path(), "model.gguf");
    f->out = f->dir.file("out.gguf");
    return f;
  }();
  return *made;
}

void BM_QuantizeModelFile(benchmark::State& state) {
  const ggml_type type = static_cast<ggml_type>(state.range(0));
  // The types registered at the bottom must occur in weight_types(), since `row` is dereferenced
  // below.
  const WeightType* row = nullptr;
  for (const WeightType& r : weight_types()) {
    if (r.type == type) row = &r;
  }
  // Fetched ahead of the loop, so that making the source file is not timed.
  const Fixture& f = fixture();
  QuantizeOptions options;
  options.threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(quantize_model_file(f.source, f.out, *row, bench_layout(), options));
  }
  state.SetLabel(storage_type_name(type) + ", " + std::to_string(options.threads) + " threads");
  // The counter is multiplied by the iterations and divided by the time, so it is given the 16384
  // rows of one iteration.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kTensors * kRows),
                                                benchmark::Counter::kIsIterationInvariantRate);
  // Counts the F32 input at 4 bytes a value, 256 MiB an iteration, whatever the output type.
  state.SetBytesProcessed(state.iterations() * kTensors * kRows * kRowLength * 4);
}

// Two types by four thread counts make eight runs. Real time is measured because the work happens
// on worker threads, which the main thread's CPU time leaves out.
BENCHMARK(BM_QuantizeModelFile)
    ->ArgsProduct({{GGML_TYPE_Q4_K, GGML_TYPE_Q8_0}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace speech
