// A synthesis codec decoding beside the model that makes its codes: the CPU threads the codec
// takes from the model's, and the lane that decodes chunks of codes on a thread of its own and
// hands their samples out in the order the chunks came.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace speech {

using ChunkSink = std::function<bool(const float* samples, size_t count)>;

// A CPU backend with a kept pool whose workers sleep between graphs.
class CodecThreads {
 public:
  explicit CodecThreads(int threads);
  ~CodecThreads();
  CodecThreads(const CodecThreads&) = delete;
  CodecThreads& operator=(const CodecThreads&) = delete;
  ggml_backend_t backend() const noexcept { return backend_; }
  int threads() const noexcept { return threads_; }
  void rest() noexcept;

 private:
  ggml_backend_t backend_ = nullptr;
  ggml_threadpool_t pool_ = nullptr;
  int threads_;
};

// The codec's share of `threads` when it decodes beside the generator: 3/8 of them, at least 1.
int codec_share(int threads);

// Whether a model's codec decodes beside its generator, and the threads it does so on.
class CodecOverlap {
 public:
  // With `threads` of 2 or more on a CPU `backend` whose graphs run on that count, the codec
  // takes `codec_threads` of them (1 to threads - 1) on a pool of its own and the generator the
  // rest; else the codec computes on `backend` in turn. `compute_on` moves the codec's graphs to
  // a backend, and is called before an old pool goes.
  void configure(ggml_backend_t backend, int threads, int codec_threads,
                 const std::function<void(ggml_backend_t)>& compute_on);
  bool on() const noexcept { return threads_ >= 2; }
  int threads() const noexcept { return threads_; }
  // The generator's threads while the codec runs beside it.
  int generator_threads() const noexcept { return on() ? threads_ - pool_->threads() : 0; }
  void rest() noexcept {
    if (pool_) pool_->rest();
  }

  // For one synthesis: the generator's backend runs on its share, and on all the threads again
  // when the scope ends. Nothing when the overlap is off.
  class Split {
   public:
    Split(ggml_backend_t generator, const CodecOverlap& overlap);
    ~Split();
    Split(const Split&) = delete;
    Split& operator=(const Split&) = delete;

   private:
    ggml_backend_t backend_;
    int all_;
  };

 private:
  int threads_ = 0;
  std::unique_ptr<CodecThreads> pool_;
};

// Chunks of codes decoded on a thread of their own, in the order they came; their samples go to
// a sink, in that order too, on the caller's thread. At most `kMostWaiting` chunks wait, so the
// generator never runs far ahead of the codec.
class CodecLane {
 public:
  static constexpr size_t kMostWaiting = 2;
  // Decodes `frames` frames of codes into the samples; called on the lane's thread, one chunk
  // at a time.
  using Decode = std::function<void(const std::vector<int32_t>& codes, int64_t frames, std::vector<float>& samples)>;

  explicit CodecLane(Decode decode);
  // Waits for the chunk being decoded; those still waiting are dropped.
  ~CodecLane();
  CodecLane(const CodecLane&) = delete;
  CodecLane& operator=(const CodecLane&) = delete;

  // Waits while the queue is full. `tag` is the caller's mark of the chunk, given back if the
  // sink refuses its samples; `last` marks the chunk the synthesis ends with.
  void submit(std::vector<int32_t> codes, int64_t frames, int64_t tag, bool last);

  struct Refused {
    int64_t tag;
    bool last;
  };
  // Hands the decoded chunks to the sink in order: with `all` every chunk submitted (waiting for
  // them), else those decoded by now. Stops at the first the sink refuses, and says which. A
  // chunk whose decoding failed throws its failure here, once the chunks before it are out.
  std::optional<Refused> deliver(const ChunkSink& sink, bool all);

 private:
  struct Chunk {
    std::vector<int32_t> codes;
    int64_t frames;
    int64_t tag;
    bool last;
  };
  struct Decoded {
    std::vector<float> samples;
    int64_t tag;
    bool last;
  };

  void work();

  Decode decode_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Chunk> waiting_;
  std::deque<Decoded> done_;
  bool busy_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace speech
