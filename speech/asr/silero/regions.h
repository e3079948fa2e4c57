// Speech regions from the detector's per-window probabilities: one state machine for whole
// recordings and for audio that arrives a piece at a time, giving the same regions for both.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "speech/core/model_file.h"

namespace speech {

struct DetectionOptions {
  double threshold = 0.5;
  int64_t min_speech_duration_ms = 0;
  int64_t min_silence_duration_ms = 0;
  int64_t speech_pad_ms = 0;
  // Infinite: no limit.
  double max_speech_duration_s = std::numeric_limits<double>::infinity();
  int64_t min_silence_at_max_speech_ms = 0;
  double neg_threshold_offset = 0;
  double neg_threshold_floor = 0;
};

// The defaults a model file gives; max_speech_duration_s unlimited.
DetectionOptions read_vad_options(const ModelFile& file);

// (start, end) in samples, padded.
using SampleRegion = std::pair<int64_t, int64_t>;

struct OpenRegion {
  int64_t start = 0;
  // It will be reported as a region whatever comes next.
  bool certain = false;
};

class RegionTracker {
 public:
  RegionTracker(const DetectionOptions& options, int32_t sample_rate, int32_t window);

  // The probability of the next window.
  void add(double probability);
  // Streaming: all these samples exist; settles a pending region whose end can no longer move.
  void advance(int64_t samples);
  // The audio ended at this sample.
  void finish(int64_t end);
  std::optional<OpenRegion> open_region() const;
  const std::vector<SampleRegion>& regions() const noexcept { return regions_; }

 private:
  struct Pending {
    int64_t start;
    int64_t end;
  };
  void close_region(int64_t start, int64_t end);
  int64_t pad_start(int64_t start) const;
  void settle_pending(std::optional<int64_t> next_start, double limit);
  int64_t speech_end(int64_t samples) const;

  double threshold_;
  double neg_threshold_;
  double min_speech_;
  double pad_;
  double max_speech_;
  double min_silence_;
  double min_silence_at_max_;
  int32_t window_;
  int64_t count_ = 0;
  int64_t position_ = 0;
  bool triggered_ = false;
  int64_t start_ = 0;
  int64_t silence_start_ = 0;
  std::vector<std::pair<int64_t, int64_t>> possible_ends_;
  std::optional<int64_t> previous_end_;
  std::optional<Pending> pending_;
  std::vector<SampleRegion> regions_;
};

std::vector<SampleRegion> find_regions(std::span<const float> probabilities, int64_t samples, int32_t sample_rate,
                                       int32_t window, const DetectionOptions& options);

}  // namespace speech
