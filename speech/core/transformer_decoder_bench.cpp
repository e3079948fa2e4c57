// Decoder tokens per second for a decoder of the Qwen3-ASR-0.6B text decoder's shape (random
// weights), beside libllama's decode of a Qwen3 model of exactly that shape and weight type.
// Both files are written here; the two decoders run in turns within each benchmark so that the
// ratio holds on a busy machine. Counters: ours_tok/s, llama_tok/s, ours/llama, and for the
// memory-bandwidth limit, limit_tok/s (the rate at which as many threads read the very weight
// bytes one token reads, each streaming its share of every matrix's rows, timed in the same
// rounds), ours/limit and llama/limit. Ours runs on a kept thread pool, as the engine runs a model
// and as libllama runs; fresh/llama runs the same steps again with threads started for each
// graph, and flash/llama a second decoder on the same weights attending with flash attention, as
// libllama attends (the engine's CPU decoders attend with two matrix products).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/devices.h"
#include "speech/core/model_keys.h"
#include "speech/instruction_set/instruction_set.h"
#include "speech/core/model_file.h"
#include "speech/core/transformer_decoder.h"
#include "speech/peer/bench_probes.h"
#include "speech/peer/llama_peer.h"
#include "speech/testing/gguf_writer.h"

namespace speech {
namespace {

using Clock = std::chrono::steady_clock;
using fixtures::GgufWriter;

constexpr int64_t kHidden = 1024, kLayers = 28, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kFfn = 3072,
                  kVocabulary = 151936;
constexpr int kPrompt = 32, kSteps = 32;

DecoderConfig bench_config() {
  DecoderConfig c;
  c.hidden_size = kHidden;
  c.intermediate_size = kFfn;
  c.num_hidden_layers = kLayers;
  c.num_attention_heads = kHeads;
  c.num_key_value_heads = kKvHeads;
  c.head_dim = kHeadDim;
  c.rms_norm_eps = 1e-6f;
  c.rope_theta = 1000000.0f;
  return c;
}

const Storage& weight_storage() {
  static const Storage storage = storage_release_map({{GGML_TYPE_F16, "0.7.0"}, {GGML_TYPE_Q8_0, "0.7.0"}});
  return storage;
}

Layout bench_layout() {
  Layout layout;
  layout.architecture = "bench-qwen3";
  layout.number = 1;
  layout.advice = "write it again";
  layout.specs = [](const ModelFile&) {
    std::vector<TensorSpec> specs;
    add_decoder_specs(specs, "text", bench_config(), weight_storage());
    specs.push_back({"embed", {kHidden, kVocabulary, 1, 1}, &weight_storage()});
    return specs;
  };
  return layout;
}

// Deterministic weights in the wanted type: the same tensor gets the same values in both files.
std::vector<uint8_t> weights(ggml_type type, int64_t row, int64_t rows, uint64_t seed, bool norm) {
  std::vector<float> values(static_cast<size_t>(row * rows));
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  const float scale = 1.0f / std::sqrt(static_cast<float>(row));
  for (float& v : values) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    const float u = static_cast<float>(s >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f;
    v = norm ? 1.0f + 0.1f * u : scale * 1.7f * u;
  }
  if (type == GGML_TYPE_F32) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
  }
  std::vector<uint8_t> bytes(ggml_row_size(type, row) * static_cast<size_t>(rows));
  ggml_quantize_chunk(type, values.data(), bytes.data(), 0, rows, row, nullptr);
  return bytes;
}

struct TensorPlan {
  std::string ours;
  std::string llama;
  int64_t row, rows;
  bool norm;
};

std::vector<TensorPlan> plan() {
  std::vector<TensorPlan> p;
  p.push_back({"embed", "token_embd.weight", kHidden, kVocabulary, false});
  const struct {
    const char* ours;
    const char* llama;
    int64_t row, rows;
    bool norm;
  } per_layer[] = {{"attn_norm", "attn_norm", kHidden, 1, true},
                   {"ffn_norm", "ffn_norm", kHidden, 1, true},
                   {"attn_q", "attn_q", kHidden, kHeads * kHeadDim, false},
                   {"attn_k", "attn_k", kHidden, kKvHeads * kHeadDim, false},
                   {"attn_v", "attn_v", kHidden, kKvHeads * kHeadDim, false},
                   {"attn_o", "attn_output", kHeads * kHeadDim, kHidden, false},
                   {"attn_q_norm", "attn_q_norm", kHeadDim, 1, true},
                   {"attn_k_norm", "attn_k_norm", kHeadDim, 1, true},
                   {"ffn_gate", "ffn_gate", kHidden, kFfn, false},
                   {"ffn_up", "ffn_up", kHidden, kFfn, false},
                   {"ffn_down", "ffn_down", kFfn, kHidden, false}};
  for (int l = 0; l < kLayers; ++l) {
    for (const auto& t : per_layer) {
      p.push_back({"text.blk." + std::to_string(l) + "." + t.ours, "blk." + std::to_string(l) + "." + t.llama + ".weight",
                   t.row, t.rows, t.norm});
    }
  }
  p.push_back({"text.norm", "output_norm.weight", kHidden, 1, true});
  return p;
}

void write_file(const std::string& path, ggml_type type, bool for_llama) {
  GgufWriter w;
  if (for_llama) {
    peer::Qwen3Shape keys;
    keys.hidden = kHidden;
    keys.layers = kLayers;
    keys.feed_forward = kFfn;
    keys.heads = kHeads;
    keys.kv_heads = kKvHeads;
    keys.head_dim = kHeadDim;
    keys.vocabulary = kVocabulary;
    keys.file_type = type == GGML_TYPE_F16 ? 1u : 7u;
    peer::set_qwen3_keys(w, keys);
  } else {
    w.set(key::architecture, "bench-qwen3").set(key::layout, uint32_t{1}).set(key::required_release, "0.8.0");
  }
  uint64_t seed = 1;
  for (const TensorPlan& t : plan()) {
    const ggml_type stored = t.norm ? GGML_TYPE_F32 : type;
    std::vector<int64_t> shape = {t.row};
    if (t.rows > 1) shape.push_back(t.rows);
    w.add_raw(for_llama ? t.llama : t.ours, shape, stored, weights(stored, t.row, t.rows, seed++, t.norm));
  }
  w.write(path);
}

// Reads the weights of one token's step in the step's order: each thread streams its share of
// every matrix's rows, as a product splits them, and only reads (a sum keeps the loads).
class WeightReader {
 public:
  explicit WeightReader(std::vector<const ggml_tensor*> matrices) : matrices_(std::move(matrices)) {}

  // Seconds for one pass of `threads` threads, from their common start to the last one's end.
  // The calling thread reads the first share, as a graph's first thread is the caller's.
  double pass_seconds(int threads) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<uint64_t> sums(static_cast<size_t>(threads));
    // Wide loads where the processor has them, as the products' kernels use: the baseline's
    // narrower loads keep one thread below its memory's rate.
#if defined(__x86_64__)
    const auto read = uses(InstructionSet::avx2) ? &read_bytes_avx2 : &read_bytes;
#else
    const auto read = &read_bytes;
#endif
    auto share = [&](int t) {
      uint64_t sum = 0;
      for (const ggml_tensor* m : matrices_) {
        const int64_t rows = ggml_nrows(m);
        const int64_t first = rows * t / threads, end = rows * (t + 1) / threads;
        const auto* bytes = static_cast<const uint8_t*>(m->data);
        sum += read(bytes + static_cast<size_t>(first) * m->nb[1], static_cast<size_t>(end - first) * m->nb[1]);
      }
      sums[static_cast<size_t>(t)] = sum;
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t) {
      workers.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        share(t);
      });
    }
    while (ready.load() < threads - 1) std::this_thread::yield();
    const auto t0 = Clock::now();
    go.store(true, std::memory_order_release);
    share(0);
    for (std::thread& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (uint64_t sum : sums) checksum_ += sum;
    return seconds;
  }

  uint64_t checksum() const noexcept { return checksum_; }

 private:
#if defined(__x86_64__)
  __attribute__((target("avx2"))) static uint64_t read_bytes_avx2(const uint8_t* p, size_t n) { return sum_lanes(p, n); }
#endif
  static uint64_t read_bytes(const uint8_t* p, size_t n) { return sum_lanes(p, n); }

  __attribute__((always_inline)) static inline uint64_t sum_lanes(const uint8_t* p, size_t n) {
    using Lanes = uint64_t __attribute__((vector_size(32)));
    // Unaligned loads of whole lanes straight into registers (a memcpy through the stack stalls).
    using Loaded = uint64_t __attribute__((vector_size(32), aligned(1), may_alias));
    Lanes a{}, b{}, c{}, d{};
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
      const auto* x = reinterpret_cast<const Loaded*>(p + i);
      a += x[0];
      b += x[1];
      c += x[2];
      d += x[3];
    }
    const Lanes all = a + b + c + d;
    uint64_t sum = all[0] + all[1] + all[2] + all[3];
    for (; i < n; ++i) sum += p[i];
    return sum;
  }

  std::vector<const ggml_tensor*> matrices_;
  uint64_t checksum_ = 0;
};

struct Models {
  fixtures::TempDir dir;
  ggml_backend_t backend = nullptr;
  std::shared_ptr<ModelFile> ours;
  std::unique_ptr<TransformerDecoder> decoder;
  // The same weights attended with flash attention, as libllama attends: what the two products cost.
  std::unique_ptr<TransformerDecoder> flash;
  std::unique_ptr<peer::LlamaPeer> llama;
  std::string llama_path;
  double weight_bytes_per_token = 0;
  std::unique_ptr<WeightReader> reader;

  explicit Models(ggml_type type) {
    const std::string ours_path = dir.file("ours.gguf");
    const std::string llama_path = dir.file("llama.gguf");
    write_file(ours_path, type, false);
    write_file(llama_path, type, true);
    backend = start_device(choose_device("cpu"), 1);
    ours = ModelFile::load(ours_path, backend, bench_layout());
    // Our weights are in memory now; removing the file drops its pages still to be written back,
    // which would otherwise be flushed during the timed steps.
    std::remove(ours_path.c_str());
    decoder = std::make_unique<TransformerDecoder>(*ours, backend, "text", bench_config(), 4096, GGML_TYPE_F16,
                                                   DecoderOutput::picks, 512);
    flash = std::make_unique<TransformerDecoder>(*ours, backend, "text", bench_config(), 4096, GGML_TYPE_F16,
                                                 DecoderOutput::picks, 512, AttentionMethod::flash_attention);
    // The table's rows are looked up, not read whole; as the tied head it is read whole once, last.
    std::vector<const ggml_tensor*> matrices;
    for (const TensorPlan& t : plan()) {
      if (t.norm || t.ours == "embed") continue;
      matrices.push_back(ours->tensor(t.ours));
    }
    matrices.push_back(ours->tensor("embed"));
    for (const ggml_tensor* m : matrices) weight_bytes_per_token += static_cast<double>(ggml_nbytes(m));
    reader = std::make_unique<WeightReader>(std::move(matrices));
    llama = std::make_unique<peer::LlamaPeer>(llama_path);
    this->llama_path = llama_path;
  }
  ~Models() {
    flash.reset();
    decoder.reset();
    ours.reset();
    if (backend != nullptr) ggml_backend_free(backend);
  }
};

void BM_DecoderBesideLlama(benchmark::State& state) {
  const auto type = static_cast<ggml_type>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Models& m = peer::loaded_once<Models>(type);
  ggml_backend_cpu_set_n_threads(m.backend, threads);
  // libllama's workers keep spinning after a decode; its pool is paused while ours runs so that
  // they take no cores from our threads (ours start and end with each graph).
  m.llama->use_threads(threads);
  std::vector<int32_t> prompt(kPrompt);
  for (int i = 0; i < kPrompt; ++i) prompt[static_cast<size_t>(i)] = (i * 7919) % static_cast<int32_t>(kVocabulary);
  ggml_tensor* table = m.ours->tensor("embed");

  double our_seconds = 0, fresh_seconds = 0, flash_seconds = 0, llama_seconds = 0, read_seconds = 0;
  int reads = 0;
  for (auto _ : state) {
    m.decoder->start_sequence(kPrompt + kSteps, kPrompt);
    m.decoder->feed(
        kPrompt,
        [&](Graph& g, int64_t first, int64_t rows) {
          return ggml_get_rows(g.context(), table,
                               g.input_i32(std::span<const int32_t>(prompt.data() + first, static_cast<size_t>(rows)), rows));
        },
        table);
    m.llama->resume();
    m.llama->prefill_seconds(prompt);
    int32_t ours_token = m.decoder->pick();
    m.flash->start_sequence(kPrompt + kSteps, kPrompt);
    m.flash->feed(
        kPrompt,
        [&](Graph& g, int64_t first, int64_t rows) {
          return ggml_get_rows(g.context(), table,
                               g.input_i32(std::span<const int32_t>(prompt.data() + first, static_cast<size_t>(rows)), rows));
        },
        table);
    int32_t flash_token = m.flash->pick();
    // In turns, a quarter of the steps at a time.
    for (int round = 0; round < 4; ++round) {
      m.llama->pause();
      const int64_t at = m.decoder->position();
      const int32_t first_token = ours_token;
      auto t0 = Clock::now();
      {
        // As the engine runs a model given its thread count: on a kept pool, as libllama runs.
        peer::CpuThreads pool(m.backend, threads);
        t0 = Clock::now();
        for (int s = 0; s < kSteps / 4; ++s) {
          m.decoder->feed_token(ours_token, table, table);
          ours_token = m.decoder->pick();
        }
        our_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        for (int s = 0; s < kSteps / 4; ++s) {
          m.flash->feed_token(flash_token, table, table);
          flash_token = m.flash->pick();
        }
        flash_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      }
      // The same steps again with threads started for each graph.
      m.decoder->rewind(at);
      ggml_backend_cpu_set_n_threads(m.backend, threads);
      {
        int32_t token = first_token;
        t0 = Clock::now();
        for (int s = 0; s < kSteps / 4; ++s) {
          m.decoder->feed_token(token, table, table);
          token = m.decoder->pick();
        }
        fresh_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      }
      const auto t1 = Clock::now();
      m.llama->resume();
      m.llama->decode_seconds(kSteps / 4);
      const auto t2 = Clock::now();
      m.llama->pause();
      read_seconds += m.reader->pass_seconds(threads);
      ++reads;
      m.llama->resume();
      llama_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
  }
  benchmark::DoNotOptimize(m.reader->checksum());
  const double tokens = static_cast<double>(state.iterations()) * kSteps;
  const double ours = tokens / our_seconds;
  const double theirs = tokens / llama_seconds;
  state.counters["ours_tok/s"] = ours;
  state.counters["llama_tok/s"] = theirs;
  state.counters["ours/llama"] = ours / theirs;
  state.counters["fresh/llama"] = tokens / fresh_seconds / theirs;
  state.counters["flash/llama"] = tokens / flash_seconds / theirs;
  const double limit = reads / read_seconds;
  state.counters["limit_tok/s"] = limit;
  state.counters["limit_GB/s"] = limit * m.weight_bytes_per_token / 1e9;
  state.counters["ours/limit"] = ours / limit;
  state.counters["llama/limit"] = theirs / limit;
  // 0 when the process runs in small pages only (TOVAMI_BENCH_PAGES=small): equal pages.
  state.counters["huge_MB"] = peer::anon_huge_bytes() / 1e6;
}
BENCHMARK(BM_DecoderBesideLlama)
    ->ArgsProduct({{GGML_TYPE_F16, GGML_TYPE_Q8_0}, {1, 4, 6, 8}})
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

// One token step of ours and of libllama's, node by node, summed by kind (printed to stderr;
// DECODER_LIST_NODES=1 lists both graphs' nodes once). Both run on kept pools of the threads.
void BM_DecoderStepNodes(benchmark::State& state) {
  const auto type = static_cast<ggml_type>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Models& m = peer::loaded_once<Models>(type);
  const bool list = std::getenv("DECODER_LIST_NODES") != nullptr;
  bench::LlamaNodes llama_nodes;
  peer::LlamaPeer timed(m.llama_path, 512, 512, &bench::LlamaNodes::eval, &llama_nodes);
  timed.use_threads(threads);
  m.llama->use_threads(threads);
  m.llama->pause();
  std::vector<int32_t> prompt(kPrompt);
  for (int i = 0; i < kPrompt; ++i) prompt[static_cast<size_t>(i)] = (i * 7919) % static_cast<int32_t>(kVocabulary);
  ggml_tensor* table = m.ours->tensor("embed");
  double ours_whole = 0, llama_whole = 0;
  int rounds = 0;
  for (auto _ : state) {
    peer::CpuThreads pool(m.backend, threads);
    m.decoder->start_sequence(kPrompt + kSteps, kPrompt);
    m.decoder->feed(
        kPrompt,
        [&](Graph& g, int64_t first, int64_t rows) {
          return ggml_get_rows(g.context(), table,
                               g.input_i32(std::span<const int32_t>(prompt.data() + first, static_cast<size_t>(rows)), rows));
        },
        table);
    int32_t token = m.decoder->pick();
    m.decoder->feed_token(token, table, table);
    token = m.decoder->pick();
    bench::NodeTimer ours(m.backend, m.decoder->step_graph()->graph(), &m.decoder->step_graph()->inputs());
    if (list) {
      for (int i = 0; i < ggml_graph_n_nodes(m.decoder->step_graph()->graph()); ++i) {
        const ggml_tensor* t = ggml_graph_node(m.decoder->step_graph()->graph(), i);
        std::fprintf(stderr, "  ours  %-14s %-28s %s\n", ggml_op_desc(t), t->name, bench::node_kind(t).c_str());
      }
    }
    const int64_t at = m.decoder->position();
    for (int r = 0; r < 8; ++r) {
      m.decoder->rewind(at);
      ours.round([&] {
        m.decoder->feed_token(token, table, table);
        (void)m.decoder->pick();
      });
    }
    pool.pause();
    ours.print("ours");
    ours_whole += ours.whole_seconds();

    timed.resume();
    timed.prefill_seconds(prompt);
    for (int r = 0; r < 8; ++r) {
      llama_nodes.timing = true;
      llama_nodes.listing = list && r == 0;
      llama_nodes.last = bench::LlamaNodes::Clock::now();
      timed.decode_seconds(1);
      llama_nodes.timing = false;
      ++llama_nodes.rounds;
    }
    timed.pause();
    m.llama->resume();
    m.llama->prefill_seconds(prompt);
    llama_whole += m.llama->decode_seconds(8) / 8;
    m.llama->pause();
    ++rounds;
  }
  llama_nodes.print();
  state.counters["ours_step_ms"] = 1000 * ours_whole / rounds;
  state.counters["llama_step_ms"] = 1000 * llama_whole / rounds;
}
BENCHMARK(BM_DecoderStepNodes)
    ->ArgsProduct({{GGML_TYPE_F16, GGML_TYPE_Q8_0}, {1, 6}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace speech
