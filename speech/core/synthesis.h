// What the synthesis families share: reading a run's options, turning a file's 32-bit floats
// into option values and texts, the head of their option lists, and a token counter built once
// on first use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "speech/core/engine.h"
#include "speech/core/model_file.h"
#include "speech/core/options.h"

namespace speech {

double double_option(const OptionValues& values, int32_t id);
std::string string_option(const OptionValues& values, int32_t id);
int64_t int_option(const OptionValues& values, int32_t id);
bool bool_option(const OptionValues& values, int32_t id);
// The double narrowed to a float; out_of_range when a positive value would become 0 or infinite.
float sampler_float_option(const OptionValues& values, int32_t id);

// The shortest "%g" text that reads back as the same float; fixed form for moderate magnitudes.
std::string json_float(float value);
// The double that json_float's text reads as; 0 for a value that is not finite.
double float_decimal(float value);
// The shortest "%g" double that narrows back to the float.
double float_shortest_g(float value);

// voice (required), language (default "auto"), seed (0 to 2^53 - 1): the head of every
// synthesis family's options.
std::vector<OptionDescription> synthesis_head_options(bool language_steers);

// Counts with a counter built once from the model file; a failed build is tried again by the
// next count.
template <typename Counter>
class LazyCounter {
 public:
  using Build = std::function<std::unique_ptr<Counter>(const ModelFile&)>;
  using Count = std::function<size_t(const Counter&, const std::string&)>;

  LazyCounter(std::shared_ptr<const ModelFile> file, Build build, Count count)
      : file_(std::move(file)), build_(std::move(build)), count_(std::move(count)) {}

  size_t operator()(const std::string& text) {
    const Counter* counter = get();
    return count_(*counter, text);
  }

 private:
  const Counter* get() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!counter_) counter_ = build_(*file_);
    return counter_.get();
  }

  std::shared_ptr<const ModelFile> file_;
  Build build_;
  Count count_;
  std::mutex lock_;
  std::unique_ptr<Counter> counter_;
};

// A description's token counter sharing one lazily built counter.
template <typename Counter>
TokenCounter make_token_counter(std::shared_ptr<const ModelFile> file, typename LazyCounter<Counter>::Build build,
                                typename LazyCounter<Counter>::Count count) {
  auto lazy = std::make_shared<LazyCounter<Counter>>(std::move(file), std::move(build), std::move(count));
  return [lazy](const std::string& text) { return (*lazy)(text); };
}

// Callback adapters from the model classes to the running request.
struct AudioToRun {
  Run* run;
  bool operator()(const float* samples, size_t count) const { return run->audio(samples, count); }
};
struct ProgressToRun {
  Run* run;
  bool operator()(double fraction) const { return run->progress(fraction); }
};
struct CancelledOfRun {
  Run* run;
  bool operator()() const { return run->cancelled(); }
};
struct DropAudio {
  bool operator()(const float*, size_t) const { return true; }
};

// True when every id is -1 or in [0, n).
bool ids_valid_or_unset(const std::vector<int32_t>& ids, int32_t n);
// True when every id is in [0, n).
bool ids_valid(const std::vector<int32_t>& ids, int32_t n);

}  // namespace speech
