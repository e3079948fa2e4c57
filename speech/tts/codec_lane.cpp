/*
 * Decodes audio chunks on part of the CPU's threads while the generator runs on the rest.
 * CodecOverlap settles how many threads the codec gets for a Run, either a fixed count or one from
 * OverlapChoice, which times the splits and favours the fastest. A Run moves the codec to the
 * separate pool at beside_from_here and back to the generator's backend when it is destroyed.
 * CodecLane supplies the worker thread: submit queues chunks, the worker decodes them in order,
 * and deliver hands the samples to the sink on its caller's thread.
 */
#include "speech/tts/codec_lane.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "speech/core/devices.h"
#include "speech/core/error.h"
#include "speech/core/thread_governor.h"

namespace speech {

CodecThreads::CodecThreads(int threads) : threads_(threads) {
  backend_ = start_device(choose_device("cpu"), threads);
  ggml_threadpool_params params = ggml_threadpool_params_default(threads);
  // One graph per chunk: workers that polled after it would spin on the generator's processors.
  params.poll = 0;
  pool_ = ggml_threadpool_new(&params);
  if (pool_ == nullptr) {
    ggml_backend_free(backend_);
    throw Error(ErrorCode::out_of_memory, "cannot start the CPU's threads for the codec");
  }
  ggml_backend_cpu_set_threadpool(backend_, pool_);
}

CodecThreads::~CodecThreads() {
  // The backend goes first because it still refers to the pool.
  ggml_backend_free(backend_);
  ggml_threadpool_free(pool_);
}

void CodecThreads::rest() noexcept { ggml_threadpool_pause(pool_); }

// Three eighths of the threads, rounded to the nearest and at least 1: 8 threads give 28 / 8 = 3,
// and 2 give 10 / 8 = 1.
int codec_share(int threads) { return std::max(1, (threads * 3 + 4) / 8); }

void OverlapChoice::reset(int threads) {
  std::lock_guard<std::mutex> hold(lock_);
  threads_ = threads >= 2 ? threads : 0;
  runs_ = 0;
  records_ = 0;
  last_ = 0;
  // Index c stands for c codec threads, and 0 for decoding in turn. With 8 threads the indexes are
  // 0 to 7, so the generator always keeps one.
  ways_.assign(static_cast<size_t>(std::max(threads_, 1)), Way{});
}

// Finds the fewest seconds per frame among the measured ways from `from` up, or -1 when none is
// measured. On a tie the smaller count stays. The caller holds lock_.
int OverlapChoice::best_locked(int from) const {
  int best = -1;
  for (int c = from; c < static_cast<int>(ways_.size()); ++c) {
    if (!measured(c)) continue;
    const Way& w = ways_[static_cast<size_t>(c)];
    const Way* b = best < 0 ? nullptr : &ways_[static_cast<size_t>(best)];
    if (b == nullptr || w.seconds / w.frames < b->seconds / b->frames) best = c;
  }
  return best;
}

int OverlapChoice::next() {
  std::lock_guard<std::mutex> hold(lock_);
  last_ = pick_locked();
  return last_;
}

int OverlapChoice::last() const {
  std::lock_guard<std::mutex> hold(lock_);
  return last_;
}

// Measures decoding in turn first, then the split from codec_share, then climbs to untried
// neighbours of the best split. With 8 threads that is 0, then 3, and if 3 wins, 2 next. The
// caller holds lock_.
int OverlapChoice::pick_locked() {
  if (threads_ < 2) return 0;
  const int64_t run = ++runs_;
  if (!measured(0)) return 0;
  const int first_split = std::min(codec_share(threads_), threads_ - 1);
  if (!measured(first_split)) return first_split;
  const int best = best_locked(0);
  const int best_split = best_locked(1);
  // The ways next to the best split, in turn and the best split itself, for the climb and the
  // probes.
  std::vector<int> near = {best_split - 1, best_split + 1, 0, best_split};
  std::erase_if(near, [&](int c) { return c < 0 || c >= threads_; });
  // While decoding in turn is fastest there is no climb, and only the probes below try the splits
  // again.
  if (best == best_split) {
    for (int c : {best_split - 1, best_split + 1}) {
      if (c >= 1 && c < threads_ && !measured(c)) return c;
    }
  }
  if (run % kProbeEvery != 0) return best;
  // Takes the candidate recorded longest ago, so that they take turns. The best way is left out
  // because the ordinary runs measure it anyway.
  int probe = best;
  for (int c : near) {
    if (c == best) continue;
    if (probe == best || ways_[static_cast<size_t>(c)].stamp < ways_[static_cast<size_t>(probe)].stamp) probe = c;
  }
  return probe;
}

void OverlapChoice::record(int codec, int64_t frames, double seconds) {
  // Written as a negation so that a NaN is turned away too.
  if (frames < kLeastFrames || !(seconds > 0)) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (codec < 0 || codec >= static_cast<int>(ways_.size()) || (codec > 0 && threads_ < 2)) return;
  Way& w = ways_[static_cast<size_t>(codec)];
  // Both sums fade by the same factor, so their ratio follows recent runs and a long run weighs
  // more than a short one.
  w.seconds = w.seconds * kKeep + seconds;
  w.frames = w.frames * kKeep + static_cast<double>(frames);
  w.stamp = records_++;
}

int OverlapChoice::best() const {
  std::lock_guard<std::mutex> hold(lock_);
  return best_locked(0);
}

double OverlapChoice::seconds_per_frame(int codec) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (codec < 0 || codec >= static_cast<int>(ways_.size()) || !measured(codec)) return 0;
  const Way& w = ways_[static_cast<size_t>(codec)];
  return w.seconds / w.frames;
}

void CodecOverlap::configure(ggml_backend_t backend, int threads, int codec_threads) {
  const bool on = threads >= 2 && ggml_backend_is_cpu(backend);
  if (on && (codec_threads < 0 || codec_threads >= threads)) {
    throw std::invalid_argument("the codec's threads are a share of the model's, leaving the generator one or more");
  }
  const int all = on ? threads : 0;
  // One pool serves every split: a graph on fewer threads than the pool has leaves the others
  // asleep.
  if (all != threads_) pool_ = all >= 2 ? std::make_unique<CodecThreads>(all - 1) : nullptr;
  // What was measured holds while the count does, whichever ways were fixed meanwhile.
  if (all >= 2 && all != measured_threads_) {
    choice_.reset(all);
    measured_threads_ = all;
  }
  threads_ = all;
  // While the overlap is on, 0 leaves the split to choice_ for each run.
  fixed_ = on ? codec_threads : 0;
}

void CodecOverlap::rest() noexcept {
  if (pool_) pool_->rest();
}

CodecOverlap::Run::Run(CodecOverlap& overlap, ggml_backend_t generator, std::function<void(ggml_backend_t)> compute_on)
    : overlap_(overlap), generator_(generator), compute_on_(std::move(compute_on)) {
  // Only picks the split; the codec still starts on the generator's backend and moves at
  // beside_from_here.
  if (overlap_.on()) codec_ = overlap_.fixed_ > 0 ? overlap_.fixed_ : overlap_.choice_.next();
  compute_on_(generator_);
}

// Acts once, and later calls repeat the first answer. The clock starts even when the codec stays
// in turn, since that way has to be timed as well.
bool CodecOverlap::Run::beside_from_here() {
  if (started_) return beside_;
  started_ = true;
  from_ = std::chrono::steady_clock::now();
  if (codec_ == 0) return false;
  const int generator_threads = overlap_.threads_ - codec_;
  // A governed backend's count is the governor's to set: it would otherwise raise it again over
  // the threads the codec took.
  governed_ = cap_threads(generator_, generator_threads);
  if (!governed_) ggml_backend_cpu_set_n_threads(generator_, generator_threads);
  ggml_backend_cpu_set_n_threads(overlap_.pool_->backend(), codec_);
  compute_on_(overlap_.pool_->backend());
  beside_ = true;
  return true;
}

void CodecOverlap::Run::ended(int64_t frames) {
  if (!started_ || !overlap_.chooses()) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from_).count();
  overlap_.choice_.record(codec_, frames, seconds);
}

CodecOverlap::Run::~Run() {
  if (beside_) {
    if (governed_) {
      cap_threads(generator_, 0);
    } else {
      ggml_backend_cpu_set_n_threads(generator_, overlap_.threads_);
    }
  }
  compute_on_(generator_);
}

// The thread starts inside the initializer list, so every member that work() uses must be declared
// before thread_.
CodecLane::CodecLane(Decode decode) : decode_(std::move(decode)), thread_([this] { work(); }) {}

// Chunks still waiting are dropped, because work() looks at stopping_ before the queue; a decode
// already running is waited for.
CodecLane::~CodecLane() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CodecLane::submit(std::vector<int32_t> codes, int64_t frames, int64_t tag, bool last) {
  std::unique_lock<std::mutex> hold(lock_);
  // Blocks while the queue is full. The failure is part of the condition because the worker has
  // ended by then and would never make room.
  changed_.wait(hold, [&] { return waiting_.size() < kMostWaiting || failure_; });
  // Nothing after a failure is decoded; `deliver` throws it once the samples before it are out.
  if (failure_) return;
  waiting_.push_back({std::move(codes), frames, tag, last});
  hold.unlock();
  changed_.notify_all();
}

// With `all` it waits until every submitted chunk is decoded and handed out; without it, it takes
// only what is ready. The result names the chunk whose samples the sink refused, or is empty.
std::optional<CodecLane::Refused> CodecLane::deliver(const ChunkSink& sink, bool all) {
  for (;;) {
    std::unique_lock<std::mutex> hold(lock_);
    if (all) changed_.wait(hold, [&] { return !done_.empty() || failure_ || (waiting_.empty() && !busy_); });
    // Samples decoded before a failure still go out first, as they would decoding in turn.
    if (done_.empty()) {
      if (failure_) std::rethrow_exception(failure_);
      return std::nullopt;
    }
    Decoded d = std::move(done_.front());
    done_.pop_front();
    // The sink runs without the lock, so the worker can go on decoding meanwhile.
    hold.unlock();
    if (!sink(d.samples.data(), d.samples.size())) return Refused{d.tag, d.last};
  }
}

void CodecLane::work() {
  for (;;) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    Chunk c = std::move(waiting_.front());
    waiting_.pop_front();
    // Set under the same lock as the pop; otherwise deliver could see an empty queue and return
    // while this chunk is still being decoded.
    busy_ = true;
    hold.unlock();
    changed_.notify_all();
    Decoded d{{}, c.tag, c.last};
    std::exception_ptr failure;
    try {
      decode_(c.codes, c.frames, d.samples);
    } catch (...) {
      failure = std::current_exception();
    }
    hold.lock();
    busy_ = false;
    if (failure) {
      failure_ = failure;
    } else {
      done_.push_back(std::move(d));
    }
    hold.unlock();
    changed_.notify_all();
    // The worker ends for good and failure_ stays set, so later chunks are dropped and each later
    // deliver throws again.
    if (failure) return;
  }
}

}  // namespace speech
