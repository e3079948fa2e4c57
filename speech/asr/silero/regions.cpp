/*
 * Turns one probability per window into padded sample regions. add() runs a two-threshold state
 * machine on raw bounds; close_region() pads a finished speech's start at once but holds its end
 * in pending_, since a near successor would share the gap with it. That end settles when the next
 * speech closes, in advance() once nothing later can move it, or in finish(). Windows go in by
 * order and finish() comes last, as find_regions() does for a complete recording.
 */
#include "speech/asr/silero/regions.h"

#include <algorithm>
#include <cmath>

namespace speech {

DetectionOptions read_vad_options(const ModelFile& file) {
  DetectionOptions options;
  options.threshold = file.get_f64("silero-vad.threshold");
  options.min_speech_duration_ms = file.get_u32("silero-vad.min_speech_duration_ms");
  options.min_silence_duration_ms = file.get_u32("silero-vad.min_silence_duration_ms");
  options.speech_pad_ms = file.get_u32("silero-vad.speech_pad_ms");
  options.max_speech_duration_s = std::numeric_limits<double>::infinity();
  options.min_silence_at_max_speech_ms = file.get_u32("silero-vad.min_silence_at_max_speech_ms");
  options.neg_threshold_offset = file.get_f64("silero-vad.neg_threshold_offset");
  options.neg_threshold_floor = file.get_f64("silero-vad.neg_threshold_floor");
  return options;
}

namespace {
double ms_to_samples(int64_t ms, int32_t rate) {
  return static_cast<double>(ms) * static_cast<double>(rate) / 1000.0;
}
double gap(int64_t later, int64_t earlier) { return static_cast<double>(later - earlier); }
}  // namespace

// Limits are kept in samples, as doubles. The maximum leaves room for one window and both pads: 1
// s at 16000 Hz with 512-sample windows and a 30 ms pad gives 16000 - 512 - 960 = 14528.
RegionTracker::RegionTracker(const DetectionOptions& options, int32_t sample_rate, int32_t window)
    : threshold_(options.threshold),
      neg_threshold_(std::max(options.neg_threshold_floor, options.threshold - options.neg_threshold_offset)),
      min_speech_(ms_to_samples(options.min_speech_duration_ms, sample_rate)),
      pad_(ms_to_samples(options.speech_pad_ms, sample_rate)),
      max_speech_(std::isinf(options.max_speech_duration_s)
                      ? std::numeric_limits<double>::infinity()
                      : static_cast<double>(sample_rate) * options.max_speech_duration_s - window -
                            2 * ms_to_samples(options.speech_pad_ms, sample_rate)),
      min_silence_(ms_to_samples(options.min_silence_duration_ms, sample_rate)),
      min_silence_at_max_(ms_to_samples(options.min_silence_at_max_speech_ms, sample_rate)),
      window_(window) {}

void RegionTracker::add(double p) {
  const int64_t pos = int64_t{window_} * count_;
  ++count_;
  // A silence_start_ of 0 means no silence is running. Sample 0 can't be a real one, as the window
  // that triggers a speech returns before the silence test.
  if (p >= threshold_ && silence_start_ != 0) {
    const int64_t length = pos - silence_start_;
    if (static_cast<double>(length) > min_silence_at_max_) possible_ends_.push_back({silence_start_, length});
    silence_start_ = 0;
  }
  if (p >= threshold_ && !triggered_) {
    triggered_ = true;
    start_ = pos;
    return;
  }
  if (triggered_ && gap(pos, start_) > max_speech_) {
    if (possible_ends_.empty()) {
      close_region(start_, pos);
      silence_start_ = 0;
      triggered_ = false;
      possible_ends_.clear();
      return;
    }
    auto longest = possible_ends_.begin();
    for (auto it = possible_ends_.begin(); it != possible_ends_.end(); ++it) {
      // Strictly longer, so the first of equal silences wins.
      if (it->second > longest->second) longest = it;
    }
    const auto [end, length] = *longest;
    close_region(start_, end);
    start_ = end + length;
    // A silence running now is forgotten here; the test below starts it anew at this window if p
    // is low.
    silence_start_ = 0;
    possible_ends_.clear();
  }
  if (p < neg_threshold_ && triggered_) {
    if (silence_start_ == 0) silence_start_ = pos;
    // Measured from window start to window start: 1600 samples of silence with 512-sample windows
    // need a fifth window (4 * 512 = 2048).
    if (gap(pos, silence_start_) < min_silence_) return;
    if (gap(silence_start_, start_) > min_speech_) close_region(start_, silence_start_);
    silence_start_ = 0;
    triggered_ = false;
    possible_ends_.clear();
  }
}

// Halves the raw gap to the previous speech when two full pads don't fit. Both sides round down,
// so a gap of 513 gives 256 to each and the regions don't overlap.
int64_t RegionTracker::pad_start(int64_t s) const {
  if (previous_end_) {
    const int64_t g = s - *previous_end_;
    if (2 * pad_ > static_cast<double>(g)) return std::max<int64_t>(s - g / 2, 0);
  }
  return static_cast<int64_t>(std::trunc(std::max(static_cast<double>(s) - pad_, 0.0)));
}

void RegionTracker::close_region(int64_t s, int64_t e) {
  // Must come before previous_end_ moves to this speech's own end.
  const int64_t padded = pad_start(s);
  // The next start bounds the pending end already; position means nothing in a whole run.
  if (pending_) settle_pending(s, std::numeric_limits<double>::infinity());
  pending_ = Pending{padded, e};
  previous_end_ = e;
}

void RegionTracker::settle_pending(std::optional<int64_t> next_start, double limit) {
  const int64_t e = pending_->end;
  int64_t end;
  if (next_start && 2 * pad_ > gap(*next_start, e)) {
    end = e + (*next_start - e) / 2;
  } else {
    end = static_cast<int64_t>(std::trunc(std::min(static_cast<double>(e) + pad_, limit)));
  }
  regions_.push_back({pending_->start, end});
  pending_.reset();
}

int64_t RegionTracker::speech_end(int64_t samples) const {
  if (silence_start_ != 0) return silence_start_;
  return std::min(samples, int64_t{window_} * count_);
}

void RegionTracker::finish(int64_t end) {
  position_ = end;
  if (triggered_ && gap(end, start_) > min_speech_) close_region(start_, end);
  triggered_ = false;
  if (pending_) settle_pending(std::nullopt, static_cast<double>(end));
}

void RegionTracker::advance(int64_t samples) {
  position_ = samples;
  if (!pending_) return;
  const int64_t e = pending_->end;
  const int64_t seen = int64_t{window_} * count_;
  const double limit = static_cast<double>(samples);
  if (triggered_) {
    if (gap(speech_end(samples), start_) > min_speech_) {
      settle_pending(start_, limit);
    } else if (gap(start_, e) >= 2 * pad_) {
      // This speech may yet be dropped as too short, but a later one would start further off
      // still, so the full pad holds either way.
      settle_pending(std::nullopt, limit);
    }
  } else if (gap(seen, e) >= 2 * pad_ && static_cast<double>(samples) >= static_cast<double>(e) + pad_) {
    // A new speech can't start before the windows already seen, and the audio covers the whole
    // pad, so limit doesn't clip it.
    settle_pending(std::nullopt, limit);
  }
}

std::optional<OpenRegion> RegionTracker::open_region() const {
  // A pending region hides a newer running speech. It is certain because settling it adds it to
  // regions_ without another test.
  if (pending_) return OpenRegion{pending_->start, true};
  if (triggered_) return OpenRegion{pad_start(start_), gap(speech_end(position_), start_) > min_speech_};
  return std::nullopt;
}

std::vector<SampleRegion> find_regions(std::span<const float> probabilities, int64_t samples, int32_t sample_rate,
                                       int32_t window, const DetectionOptions& options) {
  RegionTracker tracker(options, sample_rate, window);
  for (float p : probabilities) tracker.add(p);
  tracker.finish(samples);
  return tracker.regions();
}

}  // namespace speech
