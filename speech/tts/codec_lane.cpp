#include "speech/tts/codec_lane.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "speech/core/devices.h"
#include "speech/core/error.h"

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
  ggml_backend_free(backend_);
  ggml_threadpool_free(pool_);
}

void CodecThreads::rest() noexcept { ggml_threadpool_pause(pool_); }

int codec_share(int threads) { return std::max(1, (threads * 3 + 4) / 8); }

void CodecOverlap::configure(ggml_backend_t backend, int threads, int codec_threads,
                             const std::function<void(ggml_backend_t)>& compute_on) {
  const bool on = threads >= 2 && ggml_backend_is_cpu(backend);
  if (on && (codec_threads < 1 || codec_threads >= threads)) {
    throw std::invalid_argument("the codec's threads are a share of the model's, leaving the generator one or more");
  }
  threads_ = on ? threads : 0;
  if (!on) {
    compute_on(backend);
    pool_.reset();
    return;
  }
  if (!pool_ || pool_->threads() != codec_threads) {
    compute_on(backend);
    pool_.reset();
    pool_ = std::make_unique<CodecThreads>(codec_threads);
  }
  compute_on(pool_->backend());
}

CodecOverlap::Split::Split(ggml_backend_t generator, const CodecOverlap& overlap)
    : backend_(generator), all_(overlap.on() ? overlap.threads() : 0) {
  if (all_ > 0) ggml_backend_cpu_set_n_threads(backend_, overlap.generator_threads());
}

CodecOverlap::Split::~Split() {
  if (all_ > 0) ggml_backend_cpu_set_n_threads(backend_, all_);
}

CodecLane::CodecLane(Decode decode) : decode_(std::move(decode)), thread_([this] { work(); }) {}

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
  changed_.wait(hold, [&] { return waiting_.size() < kMostWaiting || failure_; });
  // Nothing after a failure is decoded; `deliver` throws it once the samples before it are out.
  if (failure_) return;
  waiting_.push_back({std::move(codes), frames, tag, last});
  hold.unlock();
  changed_.notify_all();
}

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
    if (failure) return;
  }
}

}  // namespace speech
