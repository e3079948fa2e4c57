/*
 * Adapts the Drama 3 model to the engine interface. The constructor decides from the file's keys
 * where the experts go, loads the tensors accordingly and builds the model; synthesize then turns
 * options into a Drama3Request and streams the audio into the run, with the turns of a filed voice
 * as context. Voices live in a map that starts with an empty "none" and grows through make_voice.
 * The description, the option limits and the family row come from free functions that need no
 * engine, and install_drama3_family puts that row into the table.
 */
#include "speech/tts/drama3/drama3_model.h"

#include <cmath>
#include <cstdio>

#include "speech/core/error.h"
#include "speech/core/model_keys.h"
#include "speech/core/options.h"
#include "speech/core/synthesis.h"
#include "speech/core/wave.h"
#include "speech/tts/drama3/drama3_file.h"
#include "speech/tts/drama3/drama3_voice.h"

namespace speech {
namespace {

const char* const kArchitecture = "drama3";

}  // namespace

// With a hop of 4 at 16000 Hz, 40 frames are 0.01 seconds. The factors become doubles before the
// product, so a large frame count cannot overflow an integer.
double drama3_frames_to_seconds(const ModelFile& file, int64_t frames) {
  return static_cast<double>(file.get_u32("drama3.codec.hop_length")) * static_cast<double>(frames) /
         static_cast<double>(file.get_u32(key::sample_rate));
}

Drama3Engine::Drama3Engine(const std::string& path, ggml_backend_t backend, int threads) {
  {
    // Opened for its keys and let go at the end of this block, because the placement must be known
    // before load_placed can put the tensors anywhere.
    const std::shared_ptr<ModelFile> keys = ModelFile::open(path, drama3_file_layout());
    placement_ = place_drama3_experts(*keys, backend);
  }
  // Without a split there is no expert backend: experts stays null below and uses_cpu_threads
  // reports false.
  if (placement_.split()) expert_backend_ = std::make_unique<Drama3ExpertBackend>(threads);
  ggml_backend_t experts = expert_backend_ ? expert_backend_->backend() : nullptr;
  file_ = ModelFile::load_placed(path, drama3_file_layout(), drama3_tensor_placement(placement_, backend, experts));
  model_ = std::make_unique<Drama3Model>(file_, backend, experts);
  model_->overlap_codec(threads);
  // Holds no turns, so the model has no voice to follow. warm_up fetches this entry with at, which
  // would throw if it were absent.
  voices_.emplace("none", std::vector<Drama3Turn>{});
}

// Lets go of users before what they use: the model was built on the file and the expert backend,
// so it goes ahead of both. The backend passed in by the caller is not freed here.
Drama3Engine::~Drama3Engine() {
  voices_.clear();
  model_.reset();
  file_.reset();
  expert_backend_.reset();
}

// Returns 1 when the model's result is 1 and 0 for any other result; refused input leaves as an
// exception.
int32_t Drama3Engine::synthesize(const std::string& text, const OptionValues& options, Run& run) {
  // Skipped where nothing is split, so experts_on_cpu false is accepted when the model sits on one
  // backend.
  if (expert_backend_) check_experts_on_cpu(placement_, bool_option(options, option_experts_on_cpu));
  Drama3Request request;
  request.text = text;
  request.seed = static_cast<uint64_t>(int_option(options, option_seed));
  request.temperature = sampler_float_option(options, option_temperature);
  request.top_k = static_cast<int32_t>(int_option(options, option_top_k));
  request.top_p = static_cast<float>(double_option(options, option_top_p));
  const double seconds = double_option(options, option_max_seconds);
  // Both steps round down: 0.0025 seconds at 16000 Hz are 40 samples, or 10 frames of 4, and 43
  // samples are still 10 frames. Less than one frame gives 0, which the option's exclusive minimum
  // of 0 lets through, hence the check below.
  const auto samples =
      static_cast<int64_t>(std::floor(static_cast<double>(model_->codec().sample_rate()) * seconds));
  request.max_frames = samples / model_->codec().hop_length();
  if (request.max_frames < 1) {
    char frame[64];
    std::snprintf(frame, sizeof frame, "%f", drama3_frames_to_seconds(*file_, 1));
    throw Error(ErrorCode::out_of_range,
                std::string("max_seconds is shorter than a frame of the model's speech; give at least ") + frame +
                    " seconds",
                "max_seconds");
  }
  request.cancelled = CancelledOfRun{&run};
  const auto voice = voices_.find(string_option(options, option_voice));
  // A logic_error and not an Error: the name should have been checked before it reaches the
  // engine, so a miss is treated as a broken precondition and not as bad input.
  if (voice == voices_.end()) throw std::logic_error("a request names a voice the engine has not filed");
  const int result = model_->synthesize(request, voice->second, AudioToRun{&run});
  return result == 1 ? 1 : 0;
}

std::string Drama3Engine::make_voice(const std::string& name, const std::string& path) {
  if (is_wave_file(path)) {
    throw Error(ErrorCode::invalid_argument,
                path + " is a recording, and a Drama 3 voice needs its transcript too; make a voice file of it with "
                       "speech voice and --transcript",
                "path");
  }
  const std::vector<Drama3Reference> references = read_drama3_voice(path, *file_);
  // Transcripts get their speaker tag here, once: "b" of speaker 1 is kept as "<|speaker:1|> b".
  // emplace leaves a name that is already filed as it is, so "none" stays empty.
  voices_.emplace(name, tag_reference_transcripts(references));
  return describe_speakers(references);
}

// Runs the same path as a request, with the file's sampling defaults, the voice "none" and a limit
// of four frames, and drops the audio.
void Drama3Engine::warm_up() {
  const Drama3Sampling defaults = read_drama3_sampling(*file_);
  Drama3Request request;
  request.text = "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE3\x80\x82";
  request.seed = 0;
  request.max_frames = 4;
  request.temperature = defaults.temperature;
  request.top_k = defaults.top_k;
  request.top_p = defaults.top_p;
  model_->synthesize(request, voices_.at("none"), DropAudio{});
  // Timed on cold caches, the warm-up says little of the way that pays.
  model_->forget_overlap_timings();
}

FamilyDescription describe_drama3(const std::shared_ptr<const ModelFile>& file) {
  FamilyDescription d;
  d.incremental = true;
  d.voices.push_back({"none", "", "", "speaks every speaker of the text in a voice of the model's choosing"});
  d.voice_codec = file->get_string("drama3.codec.sha256");
  d.voice_recordings = false;
  d.max_text_tokens = static_cast<uint64_t>(file->get_size("drama3.generation.max_prompt_rows"));
  d.options = synthesis_head_options(false);
  const Drama3Sampling defaults = read_drama3_sampling(*file);

  OptionDescription seconds;
  seconds.id = option_max_seconds;
  seconds.steers = true;
  // The file counts in frames; converted here, the default and the maximum follow its hop length
  // and sample rate.
  seconds.default_value = drama3_frames_to_seconds(*file, file->get_size("drama3.generation.default_frames"));
  seconds.minimum = 0;
  seconds.exclusive_minimum = true;
  seconds.maximum = drama3_frames_to_seconds(*file, file->get_size("drama3.generation.max_frames"));
  d.options.push_back(seconds);

  OptionDescription top_k;
  top_k.id = option_top_k;
  top_k.steers = true;
  top_k.default_value = static_cast<int64_t>(defaults.top_k);
  top_k.minimum = 1;
  // One more than the codes of a codebook, since the end token is a candidate beside them: 16
  // codes allow a top_k of 17.
  top_k.maximum = static_cast<double>(file->get_size("drama3.audio_decoder.vocab_size")) + 1;
  d.options.push_back(top_k);

  OptionDescription top_p;
  top_p.id = option_top_p;
  top_p.steers = true;
  top_p.default_value = float_shortest_g(defaults.top_p);
  top_p.minimum = 0;
  top_p.exclusive_minimum = true;
  top_p.maximum = 1;
  d.options.push_back(top_p);

  OptionDescription temperature;
  temperature.id = option_temperature;
  temperature.steers = true;
  temperature.default_value = float_shortest_g(defaults.temperature);
  // No maximum is set. A value too large for a float, such as 1e39, is refused by
  // sampler_float_option when synthesize reads it.
  temperature.minimum = 0;
  temperature.exclusive_minimum = true;
  d.options.push_back(temperature);

  OptionDescription experts;
  experts.id = option_experts_on_cpu;
  experts.steers = true;
  experts.default_value = true;
  d.options.push_back(experts);

  // The counter builds a Drama3Prompt from the file and counts what its tokenize yields, so it
  // needs neither an engine nor the loaded model.
  d.count_tokens = make_token_counter<Drama3Prompt>(
      file, [](const ModelFile& f) { return std::make_unique<Drama3Prompt>(f); },
      [](const Drama3Prompt& p, const std::string& text) { return p.tokenize(text).size(); });
  return d;
}

std::unique_ptr<Engine> create_drama3(const std::string& path, ggml_backend_t backend, int threads) {
  return std::make_unique<Drama3Engine>(path, backend, threads);
}

void make_drama3_voice_file(const std::string& model_path, const VoiceParams& params, const std::string& voice_path,
                            ggml_backend_t backend) {
  // Any departure from the defaults is refused before a recording is read or a file written. With
  // both kinds set, the error names embedding.
  if (!params.embedding.empty() || !params.normalize_loudness || params.loudness) {
    throw Error(ErrorCode::invalid_argument,
                "Drama 3 takes its recordings as they are, without an embedding or a loudness; leave them out",
                params.embedding.empty() ? "loudness" : "embedding");
  }
  std::vector<Drama3ReferenceSource> sources;
  for (const VoiceReference& r : params.references) {
    // Kind 1 marks a voice file and 0 any other reference; the references keep their order.
    sources.push_back({static_cast<uint8_t>(r.kind == VoiceReference::voice_file ? 1 : 0), r.path, r.transcript,
                     r.speaker});
  }
  write_drama3_voice(model_path, sources, voice_path, backend);
}

FamilyRow drama3_family_row() {
  FamilyRow row;
  row.task = task_synthesis;
  row.layout = drama3_file_layout();
  row.describe = describe_drama3;
  // The last five names follow the order in which describe_drama3 adds its options; keep the two
  // in step.
  row.option_names = {"voice", "language", "seed", "max_seconds", "top_k", "top_p", "temperature",
                      "experts_on_cpu"};
  row.create = create_drama3;
  row.make_voice_file = make_drama3_voice_file;
  return row;
}

// The static is built at the first call, so later calls change nothing, even from several threads.
void install_drama3_family() {
  // Made once and never freed, so the row stays in the table for the rest of the process.
  static FamilyReplacement* const installed = new FamilyReplacement(kArchitecture, drama3_family_row());
  (void)installed;
}

}  // namespace speech
