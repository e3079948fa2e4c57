/*
 * Provides what the engine's benchmarks measure against: a Qwen3 model file of random weights,
 * libllama running such a file, governed threads for a ggml CPU backend, test audio, and the
 * memory's read bandwidth. A writer made from a shape and a seed gives the file that LlamaPeer
 * loads; its prefill clears the context and its decode goes on from there. Thread pools given to
 * libllama are kept for the life of the process, while those of CpuThreads are freed with it.
 * Bandwidth is measured by threads summing a large buffer and remembered for each thread count and
 * kind of page.
 */
#include "speech/peer/llama_peer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "llama.h"
#include "speech/core/model_keys.h"
#include "speech/core/thread_governor.h"
#include "speech/core/wave.h"

namespace speech::peer {
namespace {

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level >= GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// Runs once however many peers are made. The log filter goes in first, so the backend's start-up
// messages pass through it too.
void start_llama() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
  });
}

// Before main, so before any model is loaded: the choice holds for every mapping the process makes.
const bool small_pages_chosen = [] {
  const char* pages = std::getenv("TOVAMI_BENCH_PAGES");
  if (pages == nullptr || std::strcmp(pages, "small") != 0) return false;
  // A failure ends the program, since going on would report figures as small-page ones while huge
  // pages were still in use.
  if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
    std::fputs("cannot turn transparent huge pages off for this process\n", stderr);
    std::abort();
  }
  return true;
}();

// libllama's CPU backend holds on to the last pool it was given and pauses it when the next one
// arrives, so a pool it has seen is never freed.
void keep(ggml_threadpool_t pool) {
  static std::mutex mutex;
  static std::vector<ggml_threadpool_t> kept;
  std::lock_guard<std::mutex> lock(mutex);
  kept.push_back(pool);
}

}  // namespace

// Writes the metadata libllama reads before any tensor: the sizes must agree with the tensors
// qwen3_writer adds, as both come from the same shape. The tokenizer is a stub of distinct tokens
// t0, t1, t2 and so on, with a single merge that joins "t" and "1" into the token t1.
void set_qwen3_keys(fixtures::GgufWriter& w, const Qwen3Shape& shape) {
  w.set(key::architecture, "qwen3").set(key::name, "bench").set(key::file_type, shape.file_type);
  w.set("qwen3.context_length", uint32_t{4096})
      .set("qwen3.embedding_length", shape.hidden)
      .set("qwen3.block_count", shape.layers)
      .set("qwen3.feed_forward_length", shape.feed_forward)
      .set("qwen3.attention.head_count", shape.heads)
      .set("qwen3.attention.head_count_kv", shape.kv_heads)
      .set("qwen3.attention.key_length", shape.head_dim)
      .set("qwen3.attention.value_length", shape.head_dim)
      .set("qwen3.attention.layer_norm_rms_epsilon", 1e-6f)
      .set("qwen3.rope.freq_base", 1000000.0f);
  std::vector<std::string> tokens;
  tokens.reserve(shape.vocabulary);
  for (uint32_t i = 0; i < shape.vocabulary; ++i) {
    // Appended, not "t" + ...: GCC 12 at -O3 warns of an overlap that cannot happen.
    std::string& token = tokens.emplace_back("t");
    token += std::to_string(i);
  }
  w.set("tokenizer.ggml.model", "gpt2").set("tokenizer.ggml.pre", "qwen2");
  w.set_array("tokenizer.ggml.tokens", tokens);
  w.set_array("tokenizer.ggml.token_type", std::vector<int32_t>(shape.vocabulary, 1));
  w.set_array("tokenizer.ggml.merges", std::vector<std::string>{"t 1"});
}

// Draws one float per element and hands the values over with the wanted type. The generator is
// shared by reference and moves on with each call, so the order of calls decides what each tensor
// holds.
void add_random_tensor(fixtures::GgufWriter& w, const std::string& name, std::vector<int64_t> shape, ggml_type type,
                       std::mt19937& random, float deviation) {
  std::normal_distribution<float> normal(0.0f, deviation);
  std::vector<float> v(static_cast<size_t>(fixtures::element_count(shape)));
  for (float& x : v) x = normal(random);
  w.add_as(name, std::move(shape), v, type);
}

// The shape is given in ggml's order, the length of a row first: in is what the matrix multiplies,
// out is how many rows it has.
void add_random_matrix(fixtures::GgufWriter& w, const std::string& name, int64_t in, int64_t out, ggml_type type,
                       std::mt19937& random, float deviation) {
  add_random_tensor(w, name, {in, out}, type, random, deviation);
}

void add_ones(fixtures::GgufWriter& w, const std::string& name, std::vector<int64_t> shape) {
  const auto count = static_cast<size_t>(fixtures::element_count(shape));
  w.add_f32(name, std::move(shape), std::vector<float>(count, 1.0f));
}

// The same shape and seed repeat the same draws within one build, because the tensors are added in
// a fixed order from one generator. Norm weights are ones and take no draws. Adding or moving a
// matrix changes the weights of those after it.
fixtures::GgufWriter qwen3_writer(const Qwen3Shape& shape, uint32_t seed) {
  fixtures::GgufWriter w;
  set_qwen3_keys(w, shape);
  std::mt19937 random(seed);
  // The matrices follow the file type written in the metadata: 7 gives Q8_0, 14 gives Q4_K, and
  // any other value falls back to F16.
  const ggml_type type = shape.file_type == 7    ? GGML_TYPE_Q8_0
                         : shape.file_type == 14 ? GGML_TYPE_Q4_K
                                                 : GGML_TYPE_F16;
  auto matrix = [&](const std::string& name, int64_t in, int64_t out) { add_random_matrix(w, name, in, out, type, random); };
  auto ones = [&](const std::string& name, int64_t n) { add_ones(w, name, {n}); };
  // The attention widths come from the heads and need not equal the hidden size: 16 heads and 8
  // key-value heads of 128 give q = 2048 and kv = 1024. Widening to 64 bits first keeps the
  // products from wrapping at 32.
  const int64_t d = shape.hidden, q = int64_t{shape.heads} * shape.head_dim, kv = int64_t{shape.kv_heads} * shape.head_dim;
  // No separate output matrix is written; libllama then uses the token embedding for the output as
  // well.
  matrix("token_embd.weight", d, shape.vocabulary);
  ones("output_norm.weight", d);
  for (uint32_t i = 0; i < shape.layers; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    ones(b + "attn_norm.weight", d);
    ones(b + "ffn_norm.weight", d);
    // These two norms act on one head at a time, so they are head_dim long and not hidden.
    ones(b + "attn_q_norm.weight", shape.head_dim);
    ones(b + "attn_k_norm.weight", shape.head_dim);
    matrix(b + "attn_q.weight", d, q);
    matrix(b + "attn_k.weight", d, kv);
    matrix(b + "attn_v.weight", d, kv);
    matrix(b + "attn_output.weight", q, d);
    matrix(b + "ffn_gate.weight", d, shape.feed_forward);
    matrix(b + "ffn_up.weight", d, shape.feed_forward);
    matrix(b + "ffn_down.weight", shape.feed_forward, d);
  }
  return w;
}

// Loads the model for the CPU alone and makes one context of a single sequence. The callback and
// its data pass to libllama's scheduler as they are, so the data must outlive the peer's decoding.
// Threads are not set here; that is use_threads' part.
LlamaPeer::LlamaPeer(const std::string& path, uint32_t context_size, uint32_t batch,
                     ggml_backend_sched_eval_callback eval, void* eval_data)
    : batch_(batch) {
  start_llama();
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  // TOVAMI_BENCH_LLAMA_MMAP=0: the weights read into anonymous memory, as ours are held.
  const char* mapped = std::getenv("TOVAMI_BENCH_LLAMA_MMAP");
  if (mapped != nullptr && std::strcmp(mapped, "0") == 0) mp.load_mode = LLAMA_LOAD_MODE_NONE;
  model_ = llama_model_load_from_file(path.c_str(), mp);
  if (model_ == nullptr) throw std::runtime_error("libllama could not load the peer model " + path);
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = context_size;
  cp.n_batch = batch;
  // The physical batch equals the logical one, so a chunk handed to llama_decode is not split
  // again inside.
  cp.n_ubatch = batch;
  cp.n_seq_max = 1;
  cp.no_perf = true;
  cp.cb_eval = eval;
  cp.cb_eval_user_data = eval_data;
  context_ = llama_init_from_model(model_, cp);
  if (context_ == nullptr) {
    // The destructor does not run when a constructor throws, so the model is freed by hand.
    llama_model_free(model_);
    throw std::runtime_error("libllama could not make a context for " + path);
  }
}

LlamaPeer::~LlamaPeer() {
  // The context lets go of the pool before it is freed, and the context goes before the model it
  // was made from. The pool itself stays with keep.
  if (pool_ != nullptr) llama_detach_threadpool(context_);
  llama_free(context_);
  llama_model_free(model_);
}

// Makes a new pool on each call and uses it for both prompt batches and single tokens. It is left
// paused, so its threads sleep instead of polling for work while something else is measured.
void LlamaPeer::use_threads(int threads) {
  ggml_threadpool_params params = ggml_threadpool_params_default(threads);
  pool_ = ggml_threadpool_new(&params);
  keep(pool_);
  llama_attach_threadpool(context_, pool_, pool_);
  llama_set_n_threads(context_, threads, threads);
  ggml_threadpool_pause(pool_);
}

void LlamaPeer::pause() {
  // Without a call to use_threads there is no pool of the peer's own, and pausing or resuming does
  // nothing.
  if (pool_ != nullptr) ggml_threadpool_pause(pool_);
}

void LlamaPeer::resume() {
  if (pool_ != nullptr) ggml_threadpool_resume(pool_);
}

void LlamaPeer::clear_memory() { llama_memory_clear(llama_get_memory(context_), true); }

// Starts from an empty context, so every call times the same work. The ids go in chunks of at most
// batch_: 1200 ids with a batch of 512 are decoded as 512, 512 and 176.
double LlamaPeer::prefill_seconds(const std::vector<int32_t>& ids) {
  clear_memory();
  std::vector<llama_token> tokens(ids.begin(), ids.end());
  const Clock::time_point t0 = Clock::now();
  for (size_t at = 0; at < tokens.size(); at += batch_) {
    const auto n = static_cast<int32_t>(std::min<size_t>(batch_, tokens.size() - at));
    if (llama_decode(context_, llama_batch_get_one(tokens.data() + at, n)) != 0) {
      throw std::runtime_error("libllama's prefill failed");
    }
  }
  // libllama may return from a decode before its work is done, so the clock is stopped only after
  // waiting for it.
  llama_synchronize(context_);
  return seconds_since(t0);
}

// Times single-token steps that continue from whatever the context holds, normally a prefill. That
// content and the new tokens must fit the context size together, or a decode fails and this
// throws.
double LlamaPeer::decode_seconds(int tokens) {
  const int32_t vocabulary = llama_vocab_n_tokens(llama_model_get_vocab(model_));
  llama_token token = 1;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < tokens; ++i) {
    if (llama_decode(context_, llama_batch_get_one(&token, 1)) != 0) throw std::runtime_error("libllama's decode failed");
    // The next id is computed and not sampled, so no sampling is timed and each run feeds the same
    // tokens. With a vocabulary of 1000 the ids go 1, 38, 185.
    token = (token * 31 + 7) % vocabulary;
  }
  llama_synchronize(context_);
  return seconds_since(t0);
}

CpuThreads::CpuThreads(ggml_backend_t backend, int threads) : backend_(backend) {
  // As a loaded model's pool: governed, the count a ceiling that gives way to other programs.
  ggml_backend_cpu_set_n_threads(backend_, threads);
  pool_ = start_governed_pool(backend_, threads);
  if (pool_ == nullptr) throw std::runtime_error("cannot start the CPU's threads");
}

CpuThreads::~CpuThreads() {
  // The order matters: the governor stops using the pool, the backend forgets it, and only then is
  // it freed. The backend is borrowed and stays alive.
  stop_governing(backend_);
  ggml_backend_cpu_set_threadpool(backend_, nullptr);
  ggml_threadpool_free(pool_);
}

void CpuThreads::pause() { ggml_threadpool_pause(pool_); }
void CpuThreads::resume() { ggml_threadpool_resume(pool_); }

// Gives exactly `samples` samples, speech cut short or padded with silence. When espeak-ng or sox
// is missing or fails, the vector is still empty, the resize fills it with zeros, and the check
// for silence puts a synthetic tone in its place.
std::vector<float> spoken_audio(const fixtures::TempDir& dir, int sample_rate, size_t samples) {
  std::vector<float> x;
  const std::string raw = dir.file("said.wav");
  const std::string wav = dir.file("said-resampled.wav");
  const std::string command =
      "espeak-ng -s 140 -w '" + raw +
      "' 'Please send the quarterly report to the finance team before Friday, and remind everyone that the "
      "meeting moved to room four.' 2>/dev/null && sox '" +
      raw + "' -r " + std::to_string(sample_rate) + " -c 1 -b 16 '" + wav + "'";
  if (std::system(command.c_str()) == 0) x = read_wave_file(wav).mono();
  // Removed whether or not the command worked, as it may have left the first file behind when the
  // second step failed.
  std::remove(raw.c_str());
  std::remove(wav.c_str());
  x.resize(samples, 0.0f);
  if (std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; })) {
    for (size_t i = 0; i < x.size(); ++i) {
      // A slowly rising tone: the phase moves by about 0.002 a sample at the start and by twice
      // that at sample 50,000.
      x[i] = 0.3f * std::sin(0.002f * static_cast<float>(i) * (1.0f + 1e-5f * static_cast<float>(i)));
    }
  }
  return x;
}

bool small_pages_only() { return small_pages_chosen; }

// Adds up nothing itself: the kernel's rollup already holds the process's total, given in kB, so
// 2048 becomes 2,097,152 bytes. Zero is also the answer when the file cannot be opened or has no
// such line.
double anon_huge_bytes() {
  FILE* file = std::fopen("/proc/self/smaps_rollup", "r");
  if (file == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, "AnonHugePages:", 14) == 0) kib = std::strtod(line + 14, nullptr);
  }
  std::fclose(file);
  return kib * 1024;
}

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// A buffer of `bytes` (a multiple of 2 MiB) on a 2 MiB boundary, in the pages asked for, every
// page touched once so that no read faults: anonymous memory written whole, or a file written
// whole, mapped as libllama maps its model and read once.
struct ReadBuffer {
  ReadBuffer(size_t size, Pages pages) : bytes(size) {
    if (pages == Pages::file) {
      map_file();
      return;
    }
    // One huge page more than asked, so that rounding the start up still leaves `bytes` behind it.
    // A mapping that starts at 3 MiB has its data at 4 MiB and spends 1 MiB of the slack.
    mapped_bytes = bytes + kHugePage;
    mapped = mmap(nullptr, mapped_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::runtime_error("cannot map the read bandwidth's buffer");
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    data = reinterpret_cast<uint8_t*>((start + kHugePage - 1) / kHugePage * kHugePage);
    // The advice must come before the memset, because the first touch of a page is what decides
    // its size.
    madvise(data, bytes, pages == Pages::huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    std::memset(data, 1, bytes);
  }
  // Unmaps from the address mmap gave, which for anonymous memory can lie below data.
  ~ReadBuffer() { munmap(mapped, mapped_bytes); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  void map_file() {
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr && *folder != 0 ? folder : "/tmp") + "/read-bandwidth-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("cannot make the read bandwidth's file");
    // The name goes at once, so nothing is left in the folder however the program ends; the
    // contents live on through the descriptor and then the mapping.
    unlink(path.c_str());
    const std::vector<uint8_t> block(size_t{8} << 20, 1);
    bool written = true;
    for (size_t at = 0; at < bytes && written; at += block.size()) {
      // A short write counts as a failure, since reading a mapped page past the file's end would
      // kill the process.
      written = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    mapped_bytes = bytes;
    mapped = written ? mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0) : MAP_FAILED;
    // The mapping holds the file by itself, so the descriptor can be closed on success and failure
    // alike.
    close(fd);
    if (mapped == MAP_FAILED) throw std::runtime_error("cannot map the read bandwidth's file");
    data = static_cast<uint8_t*>(mapped);
  }

  void* mapped = nullptr;
  size_t mapped_bytes = 0;
  size_t bytes = 0;
  uint8_t* data = nullptr;
};

// Sums of [begin, end) (a multiple of 256 bytes, 64-byte aligned) with eight accumulators, so
// that the loads are never waiting on the adds.
uint64_t plain_sum(const uint8_t* begin, const uint8_t* end) {
  uint64_t a[8] = {};
  const auto* last = reinterpret_cast<const uint64_t*>(end);
  for (const auto* p = reinterpret_cast<const uint64_t*>(begin); p < last; p += 8) {
    for (int k = 0; k < 8; ++k) a[k] += p[k];
  }
  return a[0] + a[1] + a[2] + a[3] + a[4] + a[5] + a[6] + a[7];
}

#if defined(__x86_64__)
// The target attribute lets this compile without AVX2 for the whole file, so it may be called only
// after the processor check in sum_functions. Each step reads eight vectors of 32 bytes, and the
// aligned loads fault on an address that is not a multiple of 32.
__attribute__((target("avx2"))) uint64_t avx2_sum(const uint8_t* begin, const uint8_t* end) {
  __m256i a[8];
  for (__m256i& v : a) v = _mm256_setzero_si256();
  for (const uint8_t* p = begin; p < end; p += 256) {
    for (int k = 0; k < 8; ++k) {
      a[k] = _mm256_add_epi64(a[k], _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 32 * k)));
    }
  }
  for (int k = 1; k < 8; ++k) a[0] = _mm256_add_epi64(a[0], a[k]);
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), a[0]);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Four accumulators of 64 bytes cover the same 256 bytes a step; the aligned loads need a start on
// a multiple of 64.
__attribute__((target("avx512f"))) uint64_t avx512_sum(const uint8_t* begin, const uint8_t* end) {
  __m512i a[4];
  for (__m512i& v : a) v = _mm512_setzero_si512();
  for (const uint8_t* p = begin; p < end; p += 256) {
    for (int k = 0; k < 4; ++k) a[k] = _mm512_add_epi64(a[k], _mm512_load_si512(p + 64 * k));
  }
  for (int k = 1; k < 4; ++k) a[0] = _mm512_add_epi64(a[0], a[k]);
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, a[0]);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
}
#endif

using SumFunction = uint64_t (*)(const uint8_t*, const uint8_t*);

// The reads the processor has: plain 8-byte loads, then AVX2's and AVX-512's where it has them.
std::vector<SumFunction> sum_functions() {
  std::vector<SumFunction> out = {plain_sum};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) out.push_back(avx2_sum);
  if (__builtin_cpu_supports("avx512f")) out.push_back(avx512_sum);
#endif
  return out;
}

// Bytes per second of `threads` threads each reading its share of the buffer with `sum`, the
// clock started once they all wait at the line and stopped when the last is done.
double timed_read(const ReadBuffer& buffer, int threads, SumFunction sum) {
  // Rounded down to 256 bytes, the step of the vector loops, which also keeps each share aligned.
  // 1 GiB over 3 threads gives 357,913,856 bytes each and leaves 256 unread; the result counts
  // only what was read.
  const size_t share = buffer.bytes / static_cast<size_t>(threads) / 256 * 256;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    // t is captured by value, because the loop changes it while the workers are starting.
    workers.emplace_back([&, t] {
      const uint8_t* begin = buffer.data + share * static_cast<size_t>(t);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      total.fetch_add(sum(begin, begin + share));
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  // Read before the go signal, so no worker's reading falls outside the measured time.
  const Clock::time_point t0 = Clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& w : workers) w.join();
  const double seconds = seconds_since(t0);
  // Using the total also keeps the compiler from dropping the reads. The buffer is all ones, so
  // each 8-byte word is an odd number, and the wrapped sum of a nonzero count of them cannot come
  // to zero.
  if (total.load() == 0) throw std::logic_error("the read bandwidth's buffer read as zeros");
  return static_cast<double>(share * static_cast<size_t>(threads)) / seconds;
}

}  // namespace

// Measures once for each pair of thread count and page kind and then answers from the map. The
// lock is held through the measurement, so two callers never compete for the memory bandwidth. The
// thread count must be at least 1, as the buffer is divided by it. If mapping the buffer throws,
// nothing is stored and the next call tries again.
double read_bandwidth(int threads, Pages pages) {
  static std::mutex mutex;
  static std::map<std::pair<int, Pages>, double> measured;
  std::lock_guard<std::mutex> lock(mutex);
  const std::pair<int, Pages> key(threads, pages);
  if (measured.count(key) != 0) return measured[key];
  // 1 GiB is a multiple of both the 2 MiB alignment and the 8 MiB blocks the file is written in.
  const ReadBuffer buffer(size_t{1} << 30, pages);
  // One untimed read first: a file's pages mapped, every page's entry in the caches alike.
  (void)timed_read(buffer, threads, plain_sum);
  // The highest of three passes over each kind of read is kept, since other work on the machine
  // can slow a pass down.
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (SumFunction sum : sum_functions()) best = std::max(best, timed_read(buffer, threads, sum));
  }
  measured[key] = best;
  return best;
}

}  // namespace speech::peer
