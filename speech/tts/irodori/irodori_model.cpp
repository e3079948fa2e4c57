/*
 * Turns text into speech: the text, an optional caption and an optional reference voice are
 * encoded into conditions, noise is moved along a time schedule into latents, and a codec decodes
 * these into audio. The engine maps option values to a request, finds the voice under its name and
 * connects progress and audio to the run. The model checks the request before it builds a graph,
 * then calls the sampler, which makes one transformer pass per step. The family description reads
 * a file's metadata and offers only the options that file supports; synthesis relies on this and
 * throws a logic error when a request contradicts it.
 */
#include "speech/tts/irodori/irodori_model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "speech/core/error.h"
#include "speech/core/graph.h"
#include "speech/core/model_keys.h"
#include "speech/core/options.h"
#include "speech/core/synthesis.h"
#include "speech/core/wave.h"
#include "speech/tts/irodori/irodori_file.h"

namespace speech {
namespace {

const std::string k = "irodori-tts.";

// The allocator holds the compute memory of a graph and reuses it for the next one. The model and
// the sampler each make their own.
GallocrPtr new_allocator(ggml_backend_t backend) {
  return GallocrPtr(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
}

bool meanflow_file(const ModelFile& file) {
  return file.get_choice(k + "flow", {"rf_velocity", "meanflow"}) == "meanflow";
}

// The warm-up texts: "あ。" and a weather forecast in Japanese.
const char* const warm_up_texts[] = {
    "\xE3\x81\x82\xE3\x80\x82",
    "\xE6\x98\x8E\xE6\x97\xA5\xE3\x81\xAE\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAF\xE6\x99\xB4\xE3\x82\x8C\xE3\x81\xA7"
    "\xE3\x80\x81\xE6\x9C\x80\xE9\xAB\x98\xE6\xB0\x97\xE6\xB8\xA9\xE3\x81\xAF\xE4\xBA\x8C\xE5\x8D\x81\xE5\x9B\x9B"
    "\xE5\xBA\xA6\xE3\x81\xAE\xE4\xBA\x88\xE5\xA0\xB1\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82",
};

}  // namespace

// The default guidance depends on whether dit is a MeanFlow model, so the transformer has to be
// built before the sampler.
IrodoriSampler::IrodoriSampler(const IrodoriDit& dit, const ModelFile& file, ggml_backend_t backend)
    : dit_(dit),
      backend_(backend),
      default_steps_(static_cast<int32_t>(file.get_u32(k + "sampler.default_steps"))),
      defaults_(read_irodori_default_guidance(file, dit.meanflow())) {
  allocator_ = new_allocator(backend);
}

IrodoriGuidance IrodoriSampler::check_guidance(const IrodoriGuidance& given, int32_t steps, bool has_reference,
                                               bool has_caption) const {
  return check_irodori_guidance(defaults_, dit_.meanflow(), given, steps, has_reference, has_caption);
}

// Has to hold at least steps + 1 times, because each step also reads the time that it ends at.
std::vector<float> IrodoriSampler::schedule(int32_t steps, float sway_coeff) const {
  return irodori_schedule(dit_.meanflow(), steps, sway_coeff);
}

// Lists the model evaluations of one step. The first branch keeps its defaults and has no scale,
// so the list is one longer than the scales: two removals give three branches and two scales. The
// order matters, since the scales are matched with the branches by position when the velocities
// are combined.
std::pair<std::vector<GuidanceBranch>, std::vector<float>> IrodoriSampler::branches(
    int32_t step, float t, const IrodoriGuidance& guidance) const {
  std::vector<GuidanceBranch> list(1);
  std::vector<float> scales;
  // With speaker noise, a branch that drops the speaker gets mode 2 instead of 1; synthesize
  // prepares the alternative speaker under the same flag.
  const int32_t off = guidance.speaker_noise ? 2 : 1;
  for (const IrodoriRemoval& r : irodori_removals(step, t, guidance, dit_.meanflow())) {
    GuidanceBranch b;
    // A removal names what to leave out and a branch names what to keep, hence the negations.
    b.text = !r.text;
    b.speaker_mode = r.speaker ? off : 0;
    b.speaker_scaled = !r.unscaled;
    b.caption = !r.caption;
    list.push_back(b);
    scales.push_back(r.scale);
  }
  return {list, scales};
}

// Computes the guided velocity for one step. All branches go through the transformer as one batch,
// and the combined result has one value for each value of x. The batch size is recorded per step,
// so after a finished run batch_sizes_ has one entry for each step.
std::vector<float> IrodoriSampler::velocity(const DitConditions& conditions, const std::vector<float>& x,
                                            int32_t frames, const std::vector<float>& times, int32_t step,
                                            const IrodoriGuidance& guidance, const DitConditionKeys* kept) {
  const float t = times[static_cast<size_t>(step)];
  const float t_next = times[static_cast<size_t>(step) + 1];
  const auto [list, scales] = branches(step, t, guidance);
  batch_sizes_.push_back(list.size());
  Graph graph(encoder_graph_nodes);
  SpeakerKvScale kv;
  // Outside the condition checked here the scale keeps its defaults.
  if (irodori_scales_speaker(guidance, t, times.front())) {
    kv.scale = guidance.speaker_kv_scale;
    kv.layers = guidance.speaker_kv_max_layers;
  }
  ggml_tensor* out = dit_.build(graph, x, frames, t, t - t_next, conditions, list, kv, kept);
  graph.output(out);
  graph.compute(backend_, allocator_.get());
  std::vector<float> v = combine_irodori_velocity(tensor_floats(out), x.size(), scales);
  // Rescaling is left out at t = 1. Setting rescale_k also leads to reading rescale_sigma, so a
  // guidance that sets the first must set the second too.
  if (guidance.rescale_k && t < 1) rescale_irodori_velocity(v, x, t, *guidance.rescale_k, *guidance.rescale_sigma);
  return v;
}

// Integrates from noise to latents with plain Euler steps. An empty result means that progress
// asked to stop, and synthesize takes it as such, so a finished run must never return an empty
// vector.
std::vector<float> IrodoriSampler::sample(const DitConditions& conditions, std::vector<float> x, int32_t frames,
                                          int32_t steps, const IrodoriGuidance& guidance,
                                          const IrodoriProgress& progress) {
  batch_sizes_.clear();
  const std::vector<float> times = schedule(steps, guidance.sway_coeff);
  // Scales the starting noise once, before the first step: a factor of 0.9 turns 1.5 into 1.35.
  if (guidance.truncation_factor) {
    for (float& value : x) value *= *guidance.truncation_factor;
  }
  // The conditions' keys and values are the same at every step.
  const DitConditionKeys kept(dit_, conditions, backend_);
  for (int32_t i = 0; i < steps; ++i) {
    // Reports the share of steps already done, before the work of the next one: four steps report
    // 0, 0.25, 0.5 and 0.75, and 1 follows after the loop. A refusal at any of these points, the
    // last included, discards the latents.
    if (progress && !progress(static_cast<double>(i) / steps)) return {};
    const std::vector<float> v = velocity(conditions, x, frames, times, i, guidance, &kept);
    // The sign is the reverse of the width that velocity passes to the transformer: from 0.75 to
    // 0.5, dt is -0.25 and the transformer gets 0.25.
    const float dt = times[static_cast<size_t>(i) + 1] - times[static_cast<size_t>(i)];
    for (size_t j = 0; j < x.size(); ++j) x[j] = dt * v[j] + x[j];
  }
  if (progress && !progress(1.0)) return {};
  return x;
}

// Members are initialized in the order in which the class declares them, whatever the order here.
// The file has to come before the parts that read from it, and the transformer before the sampler
// that is built on it.
IrodoriTtsModel::IrodoriTtsModel(const std::string& path, ggml_backend_t backend, std::optional<bool> attention)
    : backend_(backend),
      file_(ModelFile::load(path, backend, irodori_tts_layout())),
      codec_(*file_, backend),
      tokenizer_(*file_),
      text_(*file_),
      speaker_(*file_),
      duration_(*file_),
      dit_(*file_, backend),
      sampler_(dit_, *file_, backend),
      reference_(*file_),
      tail_(read_irodori_tail(*file_)),
      bounds_(read_irodori_length_bounds(*file_)),
      latent_dim_(static_cast<int32_t>(file_->get_u32(k + "latent_dim"))),
      allocator_(new_allocator(backend)) {
  if (attention) dit_.force_attention_path(*attention);
}

IrodoriVoice IrodoriTtsModel::encode_reference(std::vector<float> latent) {
  return speaker_.encode(std::move(latent), backend_, allocator_.get());
}

// Accepts a recording or a voice file. A recording passes through the codec and then the speaker
// encoder. A voice file holds either latents, which still need the speaker encoder, or a finished
// embedding, which is used as it is.
IrodoriVoice IrodoriTtsModel::make_voice(const std::string& path) {
  if (is_wave_file(path)) {
    EncodedReference r = encode_reference_wave(codec_, path, reference_);
    return encode_reference(std::move(r.latent));
  }
  std::vector<float> values;
  int64_t rows = 0;
  bool embedding = false;
  {
    const std::shared_ptr<ModelFile> voice = ModelFile::load(path, backend_, irodori_voice_layout(*file_));
    embedding = voice->get_string("irodori-tts-voice.source") == "embedding";
    const ggml_tensor* t = voice->tensor(embedding ? "speaker" : "latent");
    // The tensor belongs to the voice file, which is released at the end of this block, so both
    // the values and the row count have to be taken out here.
    values = tensor_floats(t);
    rows = t->ne[1];
  }
  if (!embedding) return encode_reference(std::move(values));
  IrodoriVoice v;
  v.speaker = std::move(values);
  v.rows = static_cast<int32_t>(rows);
  return v;
}

// Runs one request from checks to audio. Contradictions that the offered options should have ruled
// out are logic errors, while mistakes a caller can make are reported as Error with the name of
// the option or field. All of these checks come before the first graph, so a refused request costs
// no model run. Audio reaches the sink only after sampling has finished.
void IrodoriTtsModel::synthesize(const IrodoriRequest& request, const IrodoriVoice& voice, const IrodoriSink& sink) {
  if (request.guidance_given && dit_.meanflow()) {
    throw std::logic_error("a MeanFlow model takes no guidance, and the options of its file offer none");
  }
  // The voice named none has no rows, and this is how it is told from a voice with a reference.
  const bool has_reference = voice.rows >= 1;
  if (!has_reference && !file_->get_bool(k + "duration.null_speaker")) {
    throw std::logic_error("a voice without a reference reached a file without the null speaker");
  }
  const std::string instructions = check_instructions(request.instructions);
  const bool has_caption = !instructions.empty();
  if (has_caption && !file_->get_bool(k + "caption_condition")) {
    throw std::logic_error("a caption reached a file without the caption's encoder");
  }
  const IrodoriTail tail = request.tail_given ? request.tail : tail_;
  const int32_t steps = request.steps >= 1 ? request.steps : sampler_.default_steps();
  check_irodori_lengths(bounds_, request.seconds, request.duration_scale, request.speed);
  const IrodoriGuidance guidance = sampler_.check_guidance(
      request.guidance_given ? request.guidance : sampler_.defaults(), steps, has_reference, has_caption);
  // The engine fills in all tail settings on every request, so a setting the caller chose can only
  // be recognized by its differing from the file's own. The comparison is exact, which means that
  // a default has to come back as the same float after its trip through the option's double. Only
  // the first setting that differs is named.
  if (tail.keep_tail) {
    const char* name = nullptr;
    if (tail.window != tail_.window) {
      name = "tail_window_size";
    } else if (!(tail.std_threshold == tail_.std_threshold)) {
      name = "tail_std_threshold";
    } else if (!(tail.mean_threshold == tail_.mean_threshold)) {
      name = "tail_mean_threshold";
    }
    if (name) {
      throw Error(ErrorCode::invalid_argument,
                  std::string("keep_tail leaves the tail uncut, so ") + name + " has no effect; leave out one of them",
                  name);
    }
  }
  // Normalization comes before the length check because the limit applies to the tokens of the
  // normalized text. The token counter in the family description takes the same two steps, so both
  // arrive at the same number.
  const std::string text = normalize_irodori_text(request.text);
  if (text.empty()) {
    throw Error(ErrorCode::invalid_argument, "the text is empty after normalization; give a text to speak", "text");
  }
  const std::vector<int32_t> tokens = tokenizer_.encode(text);
  const int64_t most = text_.shape().max_tokens;
  if (static_cast<int64_t>(tokens.size()) > most) {
    throw Error(ErrorCode::out_of_range,
                "the text is " + std::to_string(tokens.size()) + " tokens long and Irodori-TTS takes at most " +
                    std::to_string(most) + "; split it into sentences",
                "text");
  }
  std::vector<int32_t> caption_tokens;
  if (has_caption) {
    // The caption is tokenized without the normalization that the spoken text gets, and it has a
    // limit of its own.
    caption_tokens = tokenizer_.encode(instructions);
    const uint32_t caption_most = file_->get_u32(k + "caption.max_tokens");
    if (caption_tokens.size() > caption_most) {
      throw Error(ErrorCode::out_of_range,
                  "the instructions are " + std::to_string(caption_tokens.size()) +
                      " tokens long and Irodori-TTS takes at most " + std::to_string(caption_most) + "; shorten them",
                  "instructions");
    }
  }

  DitConditions conditions;
  float predicted = 0;
  {
    // One graph computes the text states, the caption states and, if needed, the duration. The
    // results are copied out before the block ends, because the graph goes out of scope there.
    Graph graph(encoder_graph_nodes);
    ggml_tensor* text_states = text_.encode(graph, tokens, false);
    graph.output(text_states);
    ggml_tensor* caption_states = nullptr;
    if (has_caption) {
      caption_states = text_.encode(graph, caption_tokens, true);
      graph.output(caption_states);
    }
    ggml_tensor* duration = nullptr;
    // Without a length in seconds the model has to predict one. With a length the predictor is
    // left out of the graph and predicted stays 0.
    if (!(request.seconds > 0)) {
      const int64_t speaker_dim = speaker_.shape().dim;
      // The predictor takes a single speaker vector: the first speaker_dim values of the voice,
      // which is its first row, or the file's null speaker when there is no reference.
      ggml_tensor* speaker = has_reference
                                 ? graph.input_f32(std::span<const float>(voice.speaker.data(),
                                                                          static_cast<size_t>(speaker_dim)),
                                                   speaker_dim)
                                 : file_->tensor("duration.null_speaker");
      duration = duration_.predict(graph.context(), text_states, speaker, caption_states);
      graph.output(duration);
    }
    graph.compute(backend_, allocator_.get());
    conditions.text = tensor_floats(text_states);
    if (caption_states) conditions.caption = tensor_floats(caption_states);
    if (duration) predicted = tensor_floats(duration).front();
  }
  last_predicted_ = !(request.seconds > 0);
  const IrodoriLength length =
      decide_irodori_length(bounds_, request.seconds, request.duration_scale, request.speed, predicted);
  last_length_ = length;
  conditions.text_rows = static_cast<int32_t>(tokens.size());
  conditions.speaker = voice.speaker;
  conditions.speaker_rows = voice.rows;
  conditions.caption_rows = has_caption ? static_cast<int32_t>(caption_tokens.size()) : 0;

  // The decoder takes at least two frames: a one-frame length samples two and hands out the
  // first frame's samples only.
  const int32_t frames = std::max(length.frames, 2);
  const size_t latent_values = static_cast<size_t>(frames) * static_cast<size_t>(latent_dim_);
  // One draw serves two purposes: the first part becomes the starting latents and the rest, one
  // value for each value of the voice, the speaker noise. With 100 frames of 32 values and a voice
  // of 7680 values, 10880 are drawn and the split is at 3200.
  std::vector<float> noise =
      make_irodori_noise(request.seed, latent_values + (guidance.speaker_noise ? voice.speaker.size() : 0));
  if (guidance.speaker_noise) {
    const std::vector<float> speaker_noise(noise.begin() + static_cast<std::ptrdiff_t>(latent_values), noise.end());
    conditions.alternative_speaker = scale_irodori_speaker_noise(speaker_noise, voice.speaker);
    // Cut only after the speaker part has been copied, since the sampler needs exactly frames
    // times latent_dim_ values.
    noise.resize(latent_values);
  }
  const std::vector<float> latents =
      sampler_.sample(conditions, std::move(noise), frames, steps, guidance, request.progress);
  // Progress asked to stop, so the sink gets no audio.
  if (latents.empty()) return;

  int64_t wanted = length.samples;
  if (!tail.keep_tail) {
    // The tail cut can only shorten the audio. With a hop of 1920, a quiet frame of 50 limits the
    // output to 96000 samples; if fewer were wanted, that smaller number stands. A result of 0
    // leaves the length alone.
    const int32_t q = irodori_quiet_frame(tail, latents, frames, latent_dim_);
    if (q > 0) wanted = std::min<int64_t>(wanted, static_cast<int64_t>(q) * codec_.hop_length());
  }
  // The schedule chooses the size of each decoding window from the audio already made and the time
  // spent on it. It needs the duration of one frame for this: a hop of 1920 at 48000 Hz is 0.04 s.
  DecodeSchedule schedule;
  schedule.context = codec_.context();
  schedule.frame_seconds = static_cast<double>(codec_.hop_length()) / static_cast<double>(codec_.sample_rate());
  codec_.decode(
      latents, wanted,
      [&](const irodori::DecodeProgress& p) {
        return schedule.next_window(p.frames_done, p.frames_left, p.audio_seconds, p.elapsed_seconds,
                                    p.seconds_per_frame);
      },
      [&](const float* samples, uint64_t count) { return sink(samples, count); });
}

// Expects the options that a file without MeanFlow offers. Those with a default are read without
// asking, and those without one are copied only when present, so an empty optional in the result
// means that the feature is off.
IrodoriGuidance read_irodori_guidance(const OptionValues& values) {
  IrodoriGuidance g;
  g.cfg_scale_text = static_cast<float>(double_option(values, option_cfg_scale_text));
  g.cfg_scale_speaker = static_cast<float>(double_option(values, option_cfg_scale_speaker));
  const std::string mode = string_option(values, option_cfg_guidance_mode);
  // Anything other than the two names tested here counts as independent, which is also the
  // option's default.
  g.mode = mode == "joint" ? irodori_mode_joint : mode == "alternating" ? irodori_mode_alternating
                                                                        : irodori_mode_independent;
  g.cfg_min_t = double_option(values, option_cfg_min_t);
  g.cfg_max_t = double_option(values, option_cfg_max_t);
  g.speaker_noise = string_option(values, option_speaker_uncond_mode) == "noise";
  if (values.has(option_truncation_factor)) {
    g.truncation_factor = static_cast<float>(double_option(values, option_truncation_factor));
  }
  if (values.has(option_rescale_k)) g.rescale_k = double_option(values, option_rescale_k);
  if (values.has(option_rescale_sigma)) g.rescale_sigma = double_option(values, option_rescale_sigma);
  g.sway_coeff = static_cast<float>(double_option(values, option_sway_coeff));
  g.speaker_kv_scale = static_cast<float>(double_option(values, option_speaker_kv_scale));
  g.speaker_kv_min_t = static_cast<float>(double_option(values, option_speaker_kv_min_t));
  g.speaker_kv_max_layers = static_cast<int32_t>(int_option(values, option_speaker_kv_max_layers));
  // Offered only for files with a caption encoder, so it can be absent when the other scales are
  // there.
  if (values.has(option_cfg_scale_instructions)) {
    g.cfg_scale_instructions = static_cast<float>(double_option(values, option_cfg_scale_instructions));
  }
  return g;
}

IrodoriTtsEngine::IrodoriTtsEngine(const std::string& path, ggml_backend_t backend) : model_(path, backend) {
  // An empty voice stands for speaking without a reference. It is filed only when the file has a
  // null speaker, because synthesis refuses a voice without rows otherwise.
  if (model_.file().get_bool(k + "duration.null_speaker")) voices_.emplace("none", IrodoriVoice{});
}

// Translates option values into a request and runs it. The voice must have been filed before, by
// make_voice or by the constructor. Failures leave as exceptions; a run that was stopped through
// its progress also returns 0.
int32_t IrodoriTtsEngine::synthesize(const std::string& text, const OptionValues& options, Run& run) {
  IrodoriRequest request;
  request.text = text;
  if (options.has(option_instructions)) request.instructions = string_option(options, option_instructions);
  request.seed = static_cast<uint64_t>(int_option(options, option_seed));
  request.steps = static_cast<int32_t>(int_option(options, option_steps));
  // Zero tells the model to predict the length.
  request.seconds = options.has(option_seconds) ? double_option(options, option_seconds) : 0;
  request.duration_scale = double_option(options, option_duration_scale);
  request.speed = double_option(options, option_speed);
  // The guidance options are offered as a group, so this one stands for all of them. A MeanFlow
  // file offers none, and guidance_given has to stay false there, since synthesis throws
  // otherwise.
  if (options.has(option_cfg_scale_text)) {
    request.guidance = read_irodori_guidance(options);
    request.guidance_given = true;
  }
  request.tail.keep_tail = bool_option(options, option_keep_tail);
  request.tail.window = static_cast<uint32_t>(int_option(options, option_tail_window_size));
  request.tail.std_threshold = static_cast<float>(double_option(options, option_tail_std_threshold));
  request.tail.mean_threshold = static_cast<float>(double_option(options, option_tail_mean_threshold));
  request.tail_given = true;
  request.progress = ProgressToRun{&run};
  const std::string name = string_option(options, option_voice);
  const auto voice = voices_.find(name);
  if (voice == voices_.end()) throw std::logic_error("the voice " + name + " reached an engine that has not filed it");
  const AudioToRun audio{&run};
  model_.synthesize(request, voice->second, [&](const float* samples, uint64_t count) {
    return audio(samples, static_cast<size_t>(count));
  });
  return 0;
}

std::string IrodoriTtsEngine::make_voice(const std::string& name, const std::string& path) {
  IrodoriVoice voice = model_.make_voice(path);
  // A name that is already filed keeps its earlier voice, because emplace does not overwrite.
  voices_.emplace(name, std::move(voice));
  return {};
}

// Makes short runs so that the speaker encoder, the text encoder, the sampler and the decoder have
// all worked once before a real request. The reference is made of zeros and the audio is dropped.
void IrodoriTtsEngine::warm_up() {
  // At least one patch of the speaker encoder, whatever its size.
  const int64_t patch = model_.file().get_u32(k + "speaker.patch_size");
  // A patch size of 4 gives 25 frames, one of 32 gives 32.
  const int64_t frames = std::max<int64_t>(25, patch);
  const IrodoriVoice condition =
      model_.encode_reference(std::vector<float>(static_cast<size_t>(frames * model_.latent_dim()), 0.0f));
  for (const char* text : warm_up_texts) {
    IrodoriRequest request;
    request.text = text;
    request.steps = 2;
    request.seed = 0;
    model_.synthesize(request, condition, DropAudio{});
  }
}

namespace {

// Options that are not numbers pass infinite bounds, and those without a default pass nullopt, so
// that their absence can be told from a value.
OptionDescription option(int32_t id, std::optional<OptionValue> value, double minimum, double maximum,
                         bool exclusive = false) {
  OptionDescription o;
  o.id = id;
  o.steers = true;
  o.default_value = std::move(value);
  o.minimum = minimum;
  o.maximum = maximum;
  o.exclusive_minimum = exclusive;
  return o;
}

// A 32-bit float's range: no wider than a float, and an exclusive 0 becomes the least normal.
OptionDescription narrowed(OptionDescription o) {
  // These options are later cast from double to float, and a larger value would not fit.
  o.minimum = std::max(o.minimum, -static_cast<double>(FLT_MAX));
  if (o.maximum > FLT_MAX) o.maximum = FLT_MAX;
  // A tiny double such as 1e-60 is above 0 but becomes 0 as a float, so an exclusive 0 alone would
  // let a zero through.
  if (o.minimum == 0 && o.exclusive_minimum) {
    o.minimum = 0x1.0p-126;
    o.exclusive_minimum = false;
  }
  return o;
}

const double inf = std::numeric_limits<double>::infinity();

}  // namespace

// Decides from the file's metadata what a caller may ask for. What the file cannot do is either
// left out or, for the voice none and for instructions, listed as refused with a reason. The
// conditions here have to agree with those that synthesize throws on.
FamilyDescription describe_irodori_tts(const std::shared_ptr<const ModelFile>& file) {
  const ModelFile& f = *file;
  FamilyDescription d;
  d.incremental = false;
  const std::string layout_text = f.path() + " has layout " + std::to_string(f.layout());
  if (f.get_bool(k + "duration.null_speaker")) {
    d.voices.push_back({"none", "", "", "speaks without a reference recording"});
  } else {
    d.refused.push_back({option_voice, "none",
                         layout_text + ", which lacks the null speaker that the voice none speaks with without a "
                                       "reference; " +
                             f.advice()});
  }
  d.voice_codec = f.get_string(k + "codec.sha256");
  d.voice_recordings = true;
  d.max_text_tokens = f.get_u32(k + "text.max_tokens");
  const bool rf = !meanflow_file(f);
  const bool caption = f.get_bool(k + "caption_condition");
  d.options = synthesis_head_options(false);
  auto widened = [&](const std::string& key) { return OptionValue(static_cast<double>(f.get_f32(k + key))); };
  d.options.push_back(option(option_speed, 1.0, f.get_f32(k + "length.min_speed"), f.get_f32(k + "length.max_speed")));
  // Has no default, since leaving it out is what asks for a predicted length.
  d.options.push_back(
      option(option_seconds, std::nullopt, f.get_f32(k + "length.min_seconds"), f.get_f32(k + "length.max_seconds")));
  d.options.push_back(option(option_duration_scale, 1.0, 0, inf, true));
  // The upper bound is the largest 32-bit signed integer, because the engine casts the steps to
  // that type.
  d.options.push_back(
      option(option_steps, static_cast<int64_t>(f.get_u32(k + "sampler.default_steps")), 1, 2147483647.0));
  if (caption) {
    d.options.push_back(option(option_instructions, OptionValue(std::string()), -inf, inf));
  } else {
    d.refused.push_back({option_instructions, "",
                         layout_text + ", which lacks the caption's encoder that instructions need; " + f.advice()});
  }
  if (rf) {
    d.options.push_back(narrowed(option(option_cfg_scale_text, widened("sampler.cfg_text"), 0, inf)));
    d.options.push_back(narrowed(option(option_cfg_scale_speaker, widened("sampler.cfg_speaker"), 0, inf)));
    OptionDescription mode = option(option_cfg_guidance_mode, OptionValue(std::string("independent")), -inf, inf);
    mode.choices = {"independent", "joint", "alternating"};
    d.options.push_back(mode);
    d.options.push_back(option(option_cfg_min_t, widened("sampler.cfg_min_t"), 0, 1));
    d.options.push_back(option(option_cfg_max_t, widened("sampler.cfg_max_t"), 0, 1));
    d.options.push_back(narrowed(option(option_truncation_factor, std::nullopt, 0, inf, true)));
    d.options.push_back(narrowed(option(option_rescale_k, std::nullopt, 0, inf, true)));
    d.options.push_back(narrowed(option(option_rescale_sigma, std::nullopt, 0, inf, true)));
    OptionDescription uncond = option(option_speaker_uncond_mode, OptionValue(std::string("mask")), -inf, inf);
    uncond.choices = {"mask", "noise"};
    d.options.push_back(uncond);
    d.options.push_back(narrowed(option(option_sway_coeff, 0.0, -inf, inf)));
  }
  d.options.push_back(option(option_keep_tail, false, -inf, inf));
  // The tail window is counted in frames and may be no longer than the longest allowed audio: 30 s
  // at 48000 Hz with a hop of 1920 give 750 frames.
  const double w = std::floor(
      static_cast<double>(static_cast<float>(f.get_u32(key::sample_rate)) * f.get_f32(k + "length.max_seconds")) /
      static_cast<double>(f.get_u32(k + "codec.hop_length")));
  d.options.push_back(option(option_tail_window_size, static_cast<int64_t>(f.get_u32(k + "tail.window")), 1, w));
  d.options.push_back(narrowed(option(option_tail_std_threshold,
                                      float_shortest_g(f.get_f32(k + "tail.std_threshold")), 0, inf, true)));
  d.options.push_back(narrowed(option(option_tail_mean_threshold,
                                      float_shortest_g(f.get_f32(k + "tail.mean_threshold")), 0, inf, true)));
  if (rf) {
    d.options.push_back(narrowed(option(option_speaker_kv_scale, 1.0, 0, inf, true)));
    d.options.push_back(
        option(option_speaker_kv_min_t, float_shortest_g(f.get_f32(k + "sampler.speaker_kv_min_t")), 0, 1));
    const uint32_t layers = f.get_u32(k + "dit.num_layers");
    d.options.push_back(option(option_speaker_kv_max_layers, static_cast<int64_t>(layers), 1, layers));
    // Needs both guidance and a caption encoder, so it sits inside the two conditions.
    if (caption) {
      d.options.push_back(narrowed(option(option_cfg_scale_instructions, widened("sampler.cfg_caption"), 0, inf)));
    }
  }
  d.count_tokens = make_token_counter<IrodoriTokenizer>(
      file, [](const ModelFile& m) { return std::make_unique<IrodoriTokenizer>(m); },
      [](const IrodoriTokenizer& t, const std::string& text) { return t.encode(normalize_irodori_text(text)).size(); });
  return d;
}

std::unique_ptr<Engine> create_irodori_tts(const std::string& path, ggml_backend_t backend, int) {
  return std::make_unique<IrodoriTtsEngine>(path, backend);
}

// Writes a voice file from an embedding or from recordings. An embedding takes precedence: when
// one is given, the references are not looked at.
void make_irodori_tts_voice_file(const std::string& model_path, const VoiceParams& params,
                                 const std::string& voice_path, ggml_backend_t backend) {
  if (!params.embedding.empty()) {
    write_irodori_voice_from_embedding(model_path, params.embedding, params.embedding_tokens, voice_path);
    return;
  }
  std::vector<std::string> paths;
  for (const VoiceReference& r : params.references) {
    // Finds the first thing in a reference that goes beyond a plain recording. The order decides
    // the message: a reference with both a transcript and a speaker is reported for its
    // transcript.
    const char* what = r.kind == VoiceReference::voice_file ? "voice files"
                       : r.transcript                       ? "transcripts"
                       : r.speaker                          ? "speakers"
                                                            : nullptr;
    if (what) {
      throw Error(ErrorCode::invalid_argument,
                  std::string("Irodori-TTS makes a voice of WAVE files alone, without ") + what +
                      "; give it the recordings",
                  "references");
    }
    paths.push_back(r.path);
  }
  LoudnessOptions loudness;
  loudness.normalize = params.normalize_loudness;
  loudness.lufs = params.loudness;
  write_irodori_voice_from_references(model_path, paths, loudness, voice_path, backend);
}

FamilyRow irodori_tts_family_row() {
  FamilyRow row;
  row.task = task_synthesis;
  row.layout = irodori_tts_layout();
  row.describe = describe_irodori_tts;
  // Covers both kinds of model; which of these names a given file really offers is decided when it
  // is described.
  row.option_names = {"voice", "language", "seed", "seconds", "duration_scale", "steps", "speed",
                      "instructions", "cfg_scale_text", "cfg_scale_speaker", "cfg_guidance_mode", "cfg_min_t",
                      "cfg_max_t", "truncation_factor", "rescale_k", "rescale_sigma", "speaker_uncond_mode",
                      "sway_coeff", "keep_tail", "tail_window_size", "tail_std_threshold",
                      "tail_mean_threshold", "speaker_kv_scale", "speaker_kv_min_t", "speaker_kv_max_layers",
                      "cfg_scale_instructions"};
  row.create = create_irodori_tts;
  row.make_voice_file = make_irodori_tts_voice_file;
  return row;
}

// Later calls change nothing, because a static inside a function is initialized on the first call
// only.
void install_irodori_tts_family() {
  // Made once and never freed, so the row stays in the table for the rest of the process.
  static FamilyReplacement* const installed = new FamilyReplacement("irodori-tts", irodori_tts_family_row());
  (void)installed;
}

}  // namespace speech
