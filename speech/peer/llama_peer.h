#pragma once
// libllama as a benchmark's peer, and the thread pools both sides run on. libllama is used only
// through its public API; its files are written here with our GGUF writer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "speech/testing/gguf_writer.h"

struct llama_model;
struct llama_context;

namespace speech::peer {

// A plain qwen3 transformer; `file_type` 1 stores the matrices as F16, 7 as Q8_0, 14 as Q4_K.
struct Qwen3Shape {
  uint32_t hidden = 1024;
  uint32_t layers = 28;
  uint32_t feed_forward = 3072;
  uint32_t heads = 16;
  uint32_t kv_heads = 8;
  uint32_t head_dim = 128;
  uint32_t vocabulary = 1024;
  uint32_t file_type = 1;
};

// The qwen3 keys of `shape` and a stand-in tokenizer of `shape.vocabulary` pieces, no tensors.
void set_qwen3_keys(fixtures::GgufWriter& w, const Qwen3Shape& shape);
// The keys and random weights (normal, deviation 0.02; norms all ones).
fixtures::GgufWriter qwen3_writer(const Qwen3Shape& shape, uint32_t seed = 3);

// A random tensor of `shape` (ggml order) stored as `type` (F32, F16 or any type ggml quantizes).
void add_random_tensor(fixtures::GgufWriter& w, const std::string& name, std::vector<int64_t> shape, ggml_type type,
                       std::mt19937& random, float deviation = 0.02f);
// A random in x out matrix stored as `type`.
void add_random_matrix(fixtures::GgufWriter& w, const std::string& name, int64_t in, int64_t out, ggml_type type,
                       std::mt19937& random, float deviation = 0.02f);
// An F32 tensor of ones: the norms of a random model.
void add_ones(fixtures::GgufWriter& w, const std::string& name, std::vector<int64_t> shape);

// The benchmark's models for `key`, made by T(key...) on first use. One set is held at a time:
// asking for another key frees the set before making the next, so order a benchmark's
// arguments by key to make each set once.
template <class T, class... Key>
T& loaded_once(const Key&... key) {
  static std::optional<std::pair<std::tuple<Key...>, std::unique_ptr<T>>> held;
  const std::tuple<Key...> wanted(key...);
  if (!held || held->first != wanted) {
    held.reset();
    held.emplace(wanted, std::make_unique<T>(key...));
  }
  return *held->second;
}

// A loaded peer model with one context, CPU only. Throws when libllama refuses the file. Its
// weights are the file mapped (libllama's default), or with TOVAMI_BENCH_LLAMA_MMAP=0 in the
// environment read into anonymous memory as the engine holds its own.
class LlamaPeer {
 public:
  // `batch` tokens go into one decode at most (prefill_seconds splits longer prompts).
  // `eval`, when given, is asked about each node of its graphs (as ggml's scheduler asks).
  explicit LlamaPeer(const std::string& path, uint32_t context_size = 512, uint32_t batch = 512,
                     ggml_backend_sched_eval_callback eval = nullptr, void* eval_data = nullptr);
  ~LlamaPeer();
  LlamaPeer(const LlamaPeer&) = delete;
  LlamaPeer& operator=(const LlamaPeer&) = delete;

  llama_context* context() const { return context_; }
  // Gives the context a pool of `threads` workers, paused until `resume`.
  void use_threads(int threads);
  // Its workers spin after a decode: pause them while our side runs.
  void pause();
  void resume();
  // Seconds to decode `ids` from an empty memory, `batch` at a time.
  double prefill_seconds(const std::vector<int32_t>& ids);
  // Seconds to decode `tokens` tokens one at a time after what the memory holds.
  double decode_seconds(int tokens);
  void clear_memory();

 private:
  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  ggml_threadpool_t pool_ = nullptr;
  uint32_t batch_ = 512;
};

// Our side's CPU backend on `threads` workers for as long as this lives, started and governed as
// the engine starts a loaded model's (start_governed_pool).
class CpuThreads {
 public:
  CpuThreads(ggml_backend_t backend, int threads);
  ~CpuThreads();
  CpuThreads(const CpuThreads&) = delete;
  CpuThreads& operator=(const CpuThreads&) = delete;
  void pause();
  void resume();

 private:
  ggml_backend_t backend_;
  ggml_threadpool_t pool_;
};

// `samples` samples of spoken English at `sample_rate` (espeak-ng and sox), padded with
// silence; a swept tone when either program is missing.
std::vector<float> spoken_audio(const fixtures::TempDir& dir, int sample_rate, size_t samples);

// The pages a benchmark's buffer is held in: 2 MiB transparent huge pages where the system gives
// them (as the engine holds its weights), anonymous 4 KiB pages (a plain allocation), or a file's
// pages from the page cache mapped read-only (as libllama maps its model; the cache may hold the
// file in large folios, contiguous memory in 4 KiB entries).
enum class Pages { huge, small, file };

// Bytes per second the threads read (and only read) from a 1 GiB buffer in `pages` (a file's in
// TMPDIR or /tmp, deleted once mapped), far larger than the caches: the limit of a step whose
// weights are read and nothing of that size is written. The fastest plain read there is: each
// thread streams its share with wide loads into several sums (AVX-512, AVX2 or 8-byte loads,
// whichever is fastest), the best of three passes after one untimed. Measured once for each
// number of threads and pages.
double read_bandwidth(int threads, Pages pages = Pages::huge);

// With TOVAMI_BENCH_PAGES=small in its environment a benchmark process runs without transparent
// huge pages (prctl PR_SET_THP_DISABLE, set before main): the engine's weights are then in 4 KiB
// pages as libllama's are, so the two sides compare at equal pages.
bool small_pages_only();
// The process's anonymous memory in transparent huge pages (AnonHugePages of
// /proc/self/smaps_rollup), bytes: 0 in a process of small pages only.
double anon_huge_bytes();

using Clock = std::chrono::steady_clock;
inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace speech::peer
