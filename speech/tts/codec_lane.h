// A synthesis codec decoding beside the model that makes its codes: the CPU threads the codec
// takes from the model's, and the lane that decodes chunks of codes on a thread of its own and
// hands their samples out in the order the chunks came.
#pragma once

#include <chrono>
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

// Which way a model's syntheses decode their codec: in turn on all the threads, or beside the
// generator on a split of them. Which pays depends on the machine and its load (where the
// generator is bound by memory bandwidth, a codec beside it slows it by more than it takes off),
// and shifts as kernels change, so it is measured rather than assumed: each synthesis records
// its time per frame once its first audio is out, and the next takes the way that measured
// least. The first measures in turn, the second the default split; while a split leads, its
// unmeasured neighbours are tried, so the splits are climbed; and every kProbeEvery-th takes,
// of in turn and the best split and its neighbours, the one measured longest ago, so that a
// change of load is seen. The samples are the same every way, so a probe costs only time, and
// the choice depends on timings alone. Safe to call from several threads.
class OverlapChoice {
 public:
  static constexpr int kProbeEvery = 6;
  // Shorter stretches say more about the moment's noise than about the ways.
  static constexpr int64_t kLeastFrames = 8;
  // The weight of a way's earlier measurements against its newest.
  static constexpr double kKeep = 0.5;

  // Forgets every measurement; the splits give the codec 1 to threads - 1 of `threads`, none
  // with fewer than 2.
  void reset(int threads);
  // The codec's threads for the next synthesis; 0 decodes in turn.
  int next();
  // A synthesis whose codec took `codec` threads (0 in turn) made `frames` frames in `seconds`
  // after its first audio.
  void record(int codec, int64_t frames, double seconds);
  // The way that measured least (0 in turn); -1 before any measurement.
  int best() const;
  // A way's seconds per frame, 0 when it was never measured.
  double seconds_per_frame(int codec) const;
  // The way `next` gave last.
  int last() const;

 private:
  struct Way {
    double seconds = 0;
    double frames = 0;
    int64_t stamp = -1;  // when it was last measured; -1 never
  };
  int best_locked(int from) const;
  int pick_locked();
  bool measured(int codec) const { return ways_[static_cast<size_t>(codec)].stamp >= 0; }

  mutable std::mutex lock_;
  int threads_ = 0;
  int64_t runs_ = 0;
  int64_t records_ = 0;
  int last_ = 0;
  std::vector<Way> ways_;
};

// Whether a model's codec decodes beside its generator, and the threads it does so on.
class CodecOverlap {
 public:
  // With `threads` of 2 or more on a CPU `backend` whose graphs run on that count, the codec
  // may take `codec_threads` of them (1 to threads - 1) on a pool of its own and the generator
  // the rest; `codec_threads` of 0 leaves the split, or decoding in turn, to the measurements
  // (OverlapChoice). Else the codec computes on `backend` in turn.
  void configure(ggml_backend_t backend, int threads, int codec_threads);
  bool on() const noexcept { return threads_ >= 2; }
  // Whether the measurements choose the way.
  bool chooses() const noexcept { return on() && fixed_ == 0; }
  int threads() const noexcept { return threads_; }
  OverlapChoice& choice() noexcept { return choice_; }
  // Forgets what was measured, such as a warm-up's syntheses on cold caches.
  void forget() {
    if (on()) choice_.reset(threads_);
  }
  void rest() noexcept;

  // One synthesis, or one stretch of it: its first audio is decoded in turn on all the threads,
  // so it comes no later than decoding in turn would give it; then `beside_from_here` moves the
  // codec to its pool and the generator to the rest of the threads when this run overlaps. At
  // the end the generator has its threads back (those the governor gives it, when governed) and
  // the codec computes on the generator's backend again.
  class Run {
   public:
    Run(CodecOverlap& overlap, ggml_backend_t generator, std::function<void(ggml_backend_t)> compute_on);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The codec's threads once the first audio is out; 0 in turn.
    int codec_threads() const noexcept { return codec_; }
    // Called once the first audio is out; true when the codec decodes on a lane from here.
    bool beside_from_here();
    // The run made `frames` frames since `beside_from_here` and handed all their samples out:
    // its time per frame is recorded for the choice.
    void ended(int64_t frames);

   private:
    CodecOverlap& overlap_;
    ggml_backend_t generator_;
    std::function<void(ggml_backend_t)> compute_on_;
    int codec_ = 0;
    bool beside_ = false;
    bool governed_ = false;
    bool started_ = false;
    std::chrono::steady_clock::time_point from_;
  };

 private:
  int threads_ = 0;
  int fixed_ = 0;
  int measured_threads_ = 0;
  // threads - 1 threads, of which each run's graphs take its split.
  std::unique_ptr<CodecThreads> pool_;
  OverlapChoice choice_;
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
