/*
 * Connects the Silero model to the library's engine interface and turns speech probabilities into
 * regions in seconds. The family row supplies the option descriptions and the function that
 * creates an engine. Whole and streamed detection both start by merging the file's defaults with
 * the request and refusing a padding that leaves a region no room. A recording then goes through
 * the model and find_regions in one go, while a stream sends each push through its window state
 * into a tracker and converts the regions that the tracker has added.
 */
#include "speech/asr/silero/silero_vad_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "speech/core/error.h"
#include "speech/core/json_text.h"

namespace speech {
namespace {

// The variant must hold exactly T, as nothing converts between int64_t and double. Each T used in
// region_options therefore has to match the type of the default in describe_silero_vad.
template <typename T>
T option_of(const OptionValues& options, int32_t id) {
  const OptionValue& value = options.value(id);
  if (!std::holds_alternative<T>(value)) {
    throw std::logic_error(std::string("the request's ") + option_name(id) + " holds a value of another kind");
  }
  return std::get<T>(value);
}

// Both bounds are inclusive unless exclusive_minimum is set. A default_value of nullopt means that
// the option may be absent, so its reader has to ask has() first.
OptionDescription steering(int32_t id, std::optional<OptionValue> default_value, double minimum, double maximum,
                           bool exclusive_minimum = false) {
  OptionDescription d;
  d.id = id;
  d.required = false;
  d.steers = true;
  d.default_value = std::move(default_value);
  d.minimum = minimum;
  d.maximum = maximum;
  d.exclusive_minimum = exclusive_minimum;
  return d;
}

// Casting before the division keeps the fraction: sample 8000 at 16000 Hz becomes 0.5 s. The text
// stays empty, since detection yields no words.
TimedText seconds(const SampleRegion& region, int32_t rate) {
  return {static_cast<double>(region.first) / rate, static_cast<double>(region.second) / rate, std::string()};
}

}  // namespace

FamilyDescription describe_silero_vad(const std::shared_ptr<const ModelFile>& file) {
  const double none = std::numeric_limits<double>::infinity();
  FamilyDescription description;
  // The file's u32 durations are widened to int64_t because region_options reads them back as that
  // alternative of the variant.
  description.options = {
      steering(option_threshold, file->get_f64("silero-vad.threshold"), 0, 1),
      steering(option_min_speech_duration_ms, int64_t{file->get_u32("silero-vad.min_speech_duration_ms")}, 0, none),
      steering(option_min_silence_duration_ms, int64_t{file->get_u32("silero-vad.min_silence_duration_ms")}, 0, none),
      steering(option_speech_pad_ms, int64_t{file->get_u32("silero-vad.speech_pad_ms")}, 0, none),
      steering(option_max_speech_duration_s, std::nullopt, 0, none, true),
  };
  return description;
}

// The thread count is ignored, in line with uses_cpu_threads() returning false.
std::unique_ptr<Engine> create_silero_vad(const std::string& path, ggml_backend_t backend, int) {
  return std::make_unique<SileroVadEngine>(path, backend);
}

DetectionOptions region_options(const ModelFile& file, const OptionValues& options) {
  DetectionOptions o = read_vad_options(file);
  o.threshold = option_of<double>(options, option_threshold);
  o.min_speech_duration_ms = option_of<int64_t>(options, option_min_speech_duration_ms);
  o.min_silence_duration_ms = option_of<int64_t>(options, option_min_silence_duration_ms);
  o.speech_pad_ms = option_of<int64_t>(options, option_speech_pad_ms);
  // This option has no default, so without a value in the request the one from read_vad_options
  // stands.
  if (options.has(option_max_speech_duration_s)) {
    o.max_speech_duration_s = option_of<double>(options, option_max_speech_duration_s);
  }
  return o;
}

namespace {

// A padding whose double with a window fills the longest region leaves it no room: every window
// would close a region of its own.
void check_padding_room(const DetectionOptions& o, int32_t rate, int32_t window) {
  if (!std::isfinite(o.max_speech_duration_s)) return;
  // Worked in doubles, so that even a padding of INT64_MAX ms cannot overflow.
  const double room = static_cast<double>(rate) * o.max_speech_duration_s - window;
  const double pad = static_cast<double>(o.speech_pad_ms) * rate / 1000.0;
  if (room - 2 * pad > 0) return;
  // The largest whole millisecond strictly below the limit: at 16000 Hz, 10 s and a window of 512,
  // room is 159488 samples, the quotient is exactly 4984, and ceil minus 1 gives 4983.
  const double most = room > 0 ? std::ceil(room * 1000.0 / (2.0 * rate)) - 1 : 0;
  throw Error(ErrorCode::invalid_argument,
              "speech_pad_ms is " + std::to_string(o.speech_pad_ms) + ", which twice with a window of " +
                  std::to_string(window) + " samples leaves no room in a region of max_speech_duration_s " +
                  json_number(o.max_speech_duration_s) + "; give it at most " +
                  std::to_string(static_cast<int64_t>(std::max(most, 0.0))),
              "speech_pad_ms");
}

}  // namespace

FamilyRow silero_vad_family() {
  FamilyRow row;
  row.task = task_detection;
  row.layout = silero_vad_layout();
  row.describe = describe_silero_vad;
  row.option_names = {"threshold", "min_speech_duration_ms", "min_silence_duration_ms", "speech_pad_ms",
                      "max_speech_duration_s"};
  row.create = create_silero_vad;
  return row;
}

// call_once lets several callers, even on different threads, ask for the family while the row is
// added once.
void install_silero_vad_family() {
  static std::once_flag once;
  std::call_once(once, [] { install_family(silero_vad_family()); });
}

SileroVadEngine::SileroVadEngine(const std::string& path, ggml_backend_t backend) : model_(path, backend) {}

SileroVadEngine::~SileroVadEngine() = default;

std::vector<TimedText> SileroVadEngine::detect(const std::vector<float>& audio, const OptionValues& options, Run& run) {
  const DetectionOptions settings = region_options(model_.file(), options);
  check_padding_room(settings, model_.sample_rate(), model_.config().chunk_size);
  const std::vector<float> p = model_.probabilities(audio, [&](double fraction) { return run.progress(fraction); });
  // A cancelled run comes back with the probabilities computed so far; they are dropped here so
  // that no partial regions are reported.
  if (run.cancelled()) return {};
  const int32_t rate = model_.sample_rate();
  std::vector<TimedText> regions;
  for (const SampleRegion& r :
       find_regions(p, static_cast<int64_t>(audio.size()), rate, model_.config().chunk_size, settings)) {
    regions.push_back(seconds(r, rate));
  }
  return regions;
}

// The settings are fixed here, so the request is not needed afterwards. The stream works on this
// engine's model, which must outlive it.
std::unique_ptr<DetectionStream> SileroVadEngine::start_detection(const OptionValues& options) {
  const DetectionOptions settings = region_options(model_.file(), options);
  check_padding_room(settings, model_.sample_rate(), model_.config().chunk_size);
  return std::make_unique<SileroVadStream>(model_, settings);
}

// Runs one second of silence through the model and discards the result.
void SileroVadEngine::warm_up() {
  model_.probabilities(std::vector<float>(static_cast<size_t>(model_.sample_rate()), 0.0f));
}

SileroVadStream::SileroVadStream(SileroVadModel& model, const DetectionOptions& options)
    : window_state_(model),
      tracker_(options, model.sample_rate(), model.config().chunk_size),
      sample_rate_(model.sample_rate()) {}

SileroVadStream::~SileroVadStream() = default;

// The size of regions_ marks how far conversion has come: with 2 converted and 3 found, only index
// 2 is added. This relies on the tracker appending without changing earlier regions.
void SileroVadStream::take_new_regions() {
  const std::vector<SampleRegion>& found = tracker_.regions();
  for (size_t i = regions_.size(); i < found.size(); ++i) regions_.push_back(seconds(found[i], sample_rate_));
}

void SileroVadStream::push(const float* samples, size_t count) {
  // The window state appends to this buffer, so probabilities left from the last call would be
  // counted twice.
  probabilities_.clear();
  window_state_.push(samples, count, probabilities_);
  for (float p : probabilities_) tracker_.add(p);
  // Runs even when the push completed no window, so the tracker still learns the new total.
  tracker_.advance(window_state_.total());
  take_new_regions();
}

void SileroVadStream::finish() {
  probabilities_.clear();
  window_state_.finish(probabilities_);
  for (float p : probabilities_) tracker_.add(p);
  tracker_.finish(window_state_.total());
  take_new_regions();
}

std::optional<RegionStart> SileroVadStream::open_region() const {
  const std::optional<OpenRegion> open = tracker_.open_region();
  if (!open) return std::nullopt;
  return RegionStart{static_cast<double>(open->start) / sample_rate_, open->certain};
}

}  // namespace speech
