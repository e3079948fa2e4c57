/*
 * Turns text into samples. The text is tokenized, wrapped in a chat template and laid out by
 * build_prefill as embedding rows; then, frame by frame, the talker samples the first code, the
 * code predictor supplies the others, and the codec decodes chunks of frames for the sink. The
 * talker and the codec carry state between frames, and a synthesis starts by refilling the one and
 * resetting the other, so a model runs one synthesis at a time. The engine maps options to a
 * request and the result to a return code.
 */
#include "speech/tts/qwen3/qwen3_tts_model.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "speech/core/error.h"
#include "speech/core/model_keys.h"
#include "speech/core/options.h"
#include "speech/core/sampling.h"
#include "speech/core/synthesis.h"
#include "speech/tts/qwen3/qwen3_tts_file.h"

namespace speech {
namespace {

const std::string q = "qwen3-tts.";

int32_t id_of(const ModelFile& file, const std::string& key) { return static_cast<int32_t>(file.get_u32(key)); }

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

// Errors of encoding without a parameter are the text's (or the instructions').
std::vector<int32_t> encode_as(const BpeTokenizer& tokenizer, const std::string& text, const char* parameter) {
  return with_error_parameter(parameter, [&] { return tokenizer.encode(text); });
}

// Names the option as the caller knows it: an error about temperature leaves as one about
// code_predictor_temperature. An error without a parameter is thrown on unchanged.
template <typename F>
auto in_code_predictor(F&& f) {
  try {
    return f();
  } catch (const Error& e) {
    if (e.parameter().empty()) throw;
    throw Error(e.code(), "in the code predictor, " + e.message(), "code_predictor_" + e.parameter());
  }
}

}  // namespace

Qwen3TtsPrompt::Qwen3TtsPrompt(const ModelFile& file)
    : tts_bos(id_of(file, q + "text.tts_bos_token_id")),
      tts_eos(id_of(file, q + "text.tts_eos_token_id")),
      tts_pad(id_of(file, q + "text.tts_pad_token_id")),
      im_start(id_of(file, q + "text.im_start_token_id")),
      im_end(id_of(file, q + "text.im_end_token_id")),
      assistant(id_of(file, q + "text.assistant_token_id")),
      newline(id_of(file, q + "text.newline_token_id")),
      codec_bos(id_of(file, q + "talker.codec_bos_id")),
      codec_eos(id_of(file, q + "talker.codec_eos_token_id")),
      codec_pad(id_of(file, q + "talker.codec_pad_id")),
      codec_think(id_of(file, q + "talker.codec_think_id")),
      codec_nothink(id_of(file, q + "talker.codec_nothink_id")),
      codec_think_bos(id_of(file, q + "talker.codec_think_bos_id")),
      codec_think_eos(id_of(file, q + "talker.codec_think_eos_id")),
      voices(file.get_string_array(key::voices)),
      speaker_ids(file.get_i32_array(q + "speaker_ids")),
      dialect_ids(file.get_i32_array(q + "dialect_ids")),
      languages(file.get_string_array(key::languages)),
      language_ids(file.get_i32_array(q + "language_ids")),
      dialect_language(file.get_string(q + "dialect_language")) {}

// Returns the language id for the prompt, or -1 for none. An empty language, or auto in any letter
// case, leaves the choice open. A voice with a dialect uses it when the choice is open or is
// dialect_language; asked for another language, it gets that language's id. voice must be an index
// into voices.
int32_t Qwen3TtsPrompt::language_id(const std::string& language, size_t voice) const {
  std::optional<size_t> index;
  if (!language.empty() && lower(language) != "auto") {
    for (size_t i = 0; i < languages.size() && !index; ++i) {
      const std::string& c = languages[i];
      // A region may follow the name: with en in the list, EN-us matches, while eng does not
      // because its next character is not a hyphen. That character exists, since a longer string
      // that starts with c goes on past it.
      if (starts_with_ignoring_case(language, c) && (language.size() == c.size() || language[c.size()] == '-')) index = i;
    }
    if (!index) {
      std::string all;
      for (size_t i = 0; i < languages.size(); ++i) all += (i ? ", " : "") + languages[i];
      throw Error(ErrorCode::out_of_range, "Qwen3-TTS speaks " + all + ", not " + language, "language");
    }
  }
  const int32_t d = dialect_ids[voice];
  if (d >= 0 && (!index || languages[*index] == dialect_language)) return d;
  if (index) return language_ids[*index];
  return -1;
}

// Each prompt row and each frame takes one position, and 11 is the number of rows build_prefill
// adds to the text when a language is set. With 100 positions and 80 frames this gives 9. The
// unsigned subtraction cannot wrap, because loading requires max_frames + 11 to be below the
// positions.
int32_t qwen3_tts_max_text_tokens(const ModelFile& file) {
  return static_cast<int32_t>(file.get_u32(q + "talker.max_position_embeddings") - file.get_u32(q + "generation.max_frames") - 11);
}

// Decided by the label alone: any label other than exactly 0.6B takes instructions.
bool qwen3_tts_takes_instructions(const ModelFile& file) { return file.get_string(key::size_label) != "0.6B"; }

std::vector<int32_t> instruction_tokens(const BpeTokenizer& tokenizer, const Qwen3TtsPrompt& prompt,
                                        const std::string& instructions) {
  std::vector<int32_t> ids = {prompt.im_start};
  const std::vector<int32_t> body = encode_as(tokenizer, "user\n" + instructions, "instructions");
  ids.insert(ids.end(), body.begin(), body.end());
  ids.push_back(prompt.im_end);
  ids.push_back(prompt.newline);
  return ids;
}

namespace {

size_t voice_index(const Qwen3TtsPrompt& prompt, const std::string& voice) {
  for (size_t i = 0; i < prompt.voices.size(); ++i) {
    if (prompt.voices[i] == voice) return i;
  }
  throw Error(ErrorCode::out_of_range, "Qwen3-TTS has no voice named \"" + voice + "\"", "voice");
}

}  // namespace

// Lays out rows of hidden() floats: the instructions, the template's first three tokens, then rows
// that each add a text embedding to a codec embedding. templated is three tokens, the text and
// five closing tokens, so fewer than 9 means no text; the closing five get no rows. With a
// language and 5 text tokens, 3 + 6 + 5 + 2 = 16 rows follow the instructions; without a language
// there is one less.
Prefill build_prefill(Talker& talker, const Qwen3TtsPrompt& prompt, const std::vector<int32_t>& templated,
                      const std::string& voice, const std::string& language, const std::vector<int32_t>& instructions) {
  if (templated.size() < 9) throw Error(ErrorCode::invalid_argument, "the text is empty; give a text to speak", "text");
  const size_t v = voice_index(prompt, voice);
  const int32_t lang = prompt.language_id(language, v);
  std::vector<int32_t> codec;
  if (lang == -1) {
    codec = {prompt.codec_nothink, prompt.codec_think_bos, prompt.codec_think_eos};
  } else {
    codec = {prompt.codec_think, prompt.codec_think_bos, lang, prompt.codec_think_eos};
  }
  codec.push_back(prompt.speaker_ids[v]);
  codec.push_back(prompt.codec_pad);
  codec.push_back(prompt.codec_bos);
  const size_t p = codec.size();
  const size_t n_text = templated.size() - 8;
  // Rows of tx: 0 to 2 are the template's head, 3 is tts_pad, 4 is tts_bos, the text starts at 5,
  // and tts_eos is at n_text + 5. The fixed indices below depend on this order.
  std::vector<int32_t> side = {templated[0], templated[1], templated[2], prompt.tts_pad, prompt.tts_bos};
  side.insert(side.end(), templated.begin() + 3, templated.begin() + 3 + static_cast<std::ptrdiff_t>(n_text));
  side.push_back(prompt.tts_eos);
  const std::vector<float> tx = talker.text_embeddings(side);
  const std::vector<float> cd = talker.codec_embeddings(codec);
  const std::vector<float> in = talker.text_embeddings(instructions);
  const size_t h = static_cast<size_t>(talker.hidden());
  auto row = [h](const std::vector<float>& m, size_t k) { return m.begin() + static_cast<std::ptrdiff_t>(k * h); };
  Prefill out;
  out.rows = in;
  out.rows.insert(out.rows.end(), row(tx, 0), row(tx, 3));
  auto add_sum = [&](const std::vector<float>& a, size_t ka, const std::vector<float>& b, size_t kb) {
    for (size_t i = 0; i < h; ++i) out.rows.push_back(a[ka * h + i] + b[kb * h + i]);
  };
  // The text side is tts_pad except in the last of these rows, where tts_bos falls on codec_pad.
  // With p = 7, k from 0 to 4 takes row 3 and k = 5 takes row 4. codec_bos, at p - 1, is held back
  // for the final row.
  for (size_t k = 0; k + 1 < p; ++k) add_sum(cd, k, tx, k + 2 < p ? 3 : 4);
  for (size_t t = 0; t < n_text; ++t) add_sum(cd, p - 2, tx, 5 + t);
  add_sum(cd, p - 2, tx, n_text + 5);
  add_sum(cd, p - 1, tx, 3);
  out.count = static_cast<int32_t>(out.rows.size() / h);
  // The tts_pad embedding, handed to every later step: the whole text is already in the prefill,
  // so none is left to feed.
  out.trailing.assign(row(tx, 3), row(tx, 4));
  return out;
}

// The members that read *file_ need it declared before them in the class, since members are
// initialised in declaration order, not in the order of this list.
Qwen3TtsModel::Qwen3TtsModel(const std::string& path, ggml_backend_t backend)
    : backend_(backend),
      file_(ModelFile::load(path, backend, qwen3_tts_file_layout())),
      talker_(*file_, backend),
      codec_(*file_, backend),
      tokenizer_(*file_, q + "tokenizer", PretokenizerKind::letters),
      prompt_(*file_),
      generation_(read_qwen3_tts_generation(*file_)) {}

Qwen3TtsModel::~Qwen3TtsModel() = default;

void Qwen3TtsModel::overlap_codec(int threads, int codec_threads) {
  overlap_.configure(backend_, threads, threads >= 2 ? codec_threads : 0);
}

void Qwen3TtsModel::rest_threads() noexcept { overlap_.rest(); }

// Runs until the talker samples codec_eos, the frame limit is reached or the sink returns false.
// Only codec_eos can set finished, and then only if the sink refused no chunk before the last.
Qwen3TtsResult Qwen3TtsModel::synthesize(const Qwen3TtsRequest& request, const SampleSink& sink) {
  const std::vector<int32_t> text = encode_as(tokenizer_, request.text, "text");
  if (text.empty()) throw Error(ErrorCode::invalid_argument, "the text is empty; give a text to speak", "text");
  const int32_t most = qwen3_tts_max_text_tokens(*file_);
  const int64_t n_text = static_cast<int64_t>(text.size());
  if (n_text > most) {
    throw Error(ErrorCode::out_of_range,
                "the text is " + std::to_string(n_text) + " tokens long and Qwen3-TTS takes at most " +
                    std::to_string(most) + "; split it into shorter texts",
                "text");
  }
  std::vector<int32_t> templated = {prompt_.im_start, prompt_.assistant, prompt_.newline};
  templated.insert(templated.end(), text.begin(), text.end());
  for (int32_t id : {prompt_.im_end, prompt_.newline, prompt_.im_start, prompt_.assistant, prompt_.newline}) {
    templated.push_back(id);
  }
  std::vector<int32_t> instructions;
  if (!request.instructions.empty()) {
    instructions = instruction_tokens(tokenizer_, prompt_, request.instructions);
    const int64_t n_instr = static_cast<int64_t>(instructions.size());
    if (n_instr + n_text > most) {
      throw Error(ErrorCode::out_of_range,
                  "the instruction is " + std::to_string(n_instr) + " tokens long and the text " +
                      std::to_string(n_text) + ", and Qwen3-TTS takes at most " + std::to_string(most) +
                      " of both together; give a shorter instruction or text",
                  "instructions");
    }
  }
  const Prefill prefill = build_prefill(talker_, prompt_, templated, request.voice, request.language, instructions);
  // One generator serves the talker and the predictor, so the order of the draws below decides
  // what a seed gives; adding or moving a draw changes the output for a seed.
  std::mt19937_64 generator(request.seed);
  const int64_t limit = std::min<int64_t>(generation_.max_frames, request.max_frames);
  const SamplingSettings talker_settings = request.talker.value_or(generation_.talker);
  const SamplingSettings cp_settings = request.code_predictor.value_or(generation_.code_predictor);
  talker_.prefill(prefill.rows, prefill.count, prefill.count + std::max<int64_t>(limit, 0));
  codec_.reset();
  Qwen3TtsResult result;
  if (limit < 1) return result;
  const int32_t groups = talker_.code_groups();
  std::vector<int32_t> recent;
  std::vector<int32_t> pending;
  int64_t pending_frames = 0;
  int64_t chunk = 0;
  std::vector<float> samples;
  // Chunks of 1, 1 and 2 frames, then 4 each, so they close at frames 1, 2, 4, 8 and 12. The first
  // audio is ready after one frame, and later chunks need fewer codec calls.
  auto chunk_size = [&] { return chunk < 2 ? 1 : chunk == 2 ? 2 : 4; };
  // The first chunk is decoded in turn on all the threads; after it, when this synthesis
  // overlaps, the talker runs on its share of the threads while the codec decodes on the rest,
  // and on all of them again as synthesis ends.
  CodecOverlap::Run run(overlap_, backend_, [this](ggml_backend_t b) { codec_.compute_on(b); });
  // Declared after run so that it is destroyed first on every return and on a throw; the lane uses
  // the codec whose backend the run sets.
  std::unique_ptr<CodecLane> lane;
  // The frames made before the codec went beside the talker; -1 before the first audio.
  int64_t lead_frames = -1;
  bool refused = false;
  // Decoding in turn, a refusal of any chunk but the last stops synthesis before its end.
  bool refused_before_end = false;
  // Samples decoded meanwhile go to the sink; false once it asked to stop.
  auto deliver = [&](bool all) {
    if (!lane || refused) return !refused;
    const std::optional<CodecLane::Refused> refusal = lane->deliver(sink, all);
    if (!refusal) return true;
    refused = true;
    refused_before_end = !refusal->last;
    // The talker may be ahead of the refused chunk, so the count goes back to the tag, which is
    // the frame count at submission. If the chunk that closed at frame 4 is refused when 7 frames
    // are made, result.frames becomes 4.
    result.frames = refusal->tag;
    return false;
  };
  // Decodes what is pending; false when the sink asks to stop.
  auto flush = [&](bool last) {
    if (pending_frames == 0) return deliver(false);
    if (lane) {
      // Once the lane exists, nothing here calls codec_.decode directly, as both would change the
      // codec's state. The clear() after the move brings pending back to a known state.
      lane->submit(std::move(pending), pending_frames, result.frames, last);
      pending.clear();
      pending_frames = 0;
      ++chunk;
      return deliver(false);
    }
    samples.clear();
    codec_.decode(pending, pending_frames, samples);
    pending.clear();
    pending_frames = 0;
    ++chunk;
    if (!sink(samples.data(), samples.size())) return false;
    // Set once, after the first chunk went out, unless that chunk was also the last. When
    // beside_from_here says no, lane stays null and decoding goes on in turn, but finish can still
    // measure the run.
    if (lead_frames < 0 && !last) {
      lead_frames = result.frames;
      if (run.beside_from_here()) {
        lane = std::make_unique<CodecLane>([this](const std::vector<int32_t>& codes, int64_t frames,
                                                  std::vector<float>& out) { codec_.decode(codes, frames, out); });
      }
    }
    return true;
  };
  // The last chunk, and the samples of every chunk before it, in order; false when the sink
  // refused a chunk before the last. A synthesis whose samples all went out is measured.
  auto finish = [&] {
    // The order counts: flush hands over the last chunk, deliver(true) asks for all that is
    // outstanding, and only then are the frames after the first chunk reported. A refused last
    // chunk skips the measurement but still counts as finished.
    if (flush(true) && deliver(true) && lead_frames >= 0) run.ended(result.frames - lead_frames);
    return !refused_before_end;
  };
  for (int64_t f = 0;; ++f) {
    const std::vector<bool> mask =
        generation_.suppression_mask(talker_.talker_vocabulary(), prompt_.codec_eos, f);
    // recent holds the first codes of all earlier frames. codec_eos leaves the loop before it is
    // recorded there or counted as a frame.
    const int32_t code0 = sample_token(talker_.logits(), talker_settings, recent, mask, generator);
    if (code0 == prompt_.codec_eos) {
      result.finished = finish();
      return result;
    }
    recent.push_back(code0);
    std::vector<double> numbers;
    // The groups - 1 numbers are drawn before the predictor runs, so both ways of predicting below
    // use up the generator equally and the next frame gets the same draws. Greedy settings draw
    // none.
    if (!cp_settings.greedy) {
      for (int32_t i = 0; i + 1 < groups; ++i) numbers.push_back(uniform_unit(generator));
    }
    std::vector<int32_t> codes(static_cast<size_t>(groups));
    codes[0] = code0;
    in_code_predictor([&] {
      // When the graph has not made the codes, they are sampled one at a time: with 4 groups,
      // predictor_start leads to codes[1], then s = 1 and s = 2 feed codes[s] back for codes[2]
      // and codes[3]. Code k uses numbers[k - 1], and cp_recent starts empty in each frame and
      // leaves out code0.
      if (talker_.predict_in_graph(code0, cp_settings, numbers, codes.data() + 1)) return 0;
      std::vector<int32_t> cp_recent;
      auto number = [&](int32_t k) { return cp_settings.greedy ? 0.0 : numbers[static_cast<size_t>(k - 1)]; };
      codes[1] = sample_token_with(talker_.predictor_start(code0), cp_settings, cp_recent, {}, number(1));
      for (int32_t s = 1; s + 1 < groups; ++s) {
        cp_recent.push_back(codes[static_cast<size_t>(s)]);
        codes[static_cast<size_t>(s + 1)] = sample_token_with(talker_.predictor_next(s, codes[static_cast<size_t>(s)]),
                                                              cp_settings, cp_recent, {}, number(s + 1));
      }
      return 0;
    });
    pending.insert(pending.end(), codes.begin(), codes.end());
    ++pending_frames;
    ++result.frames;
    // Flushed before the talker's step, so that a lane can decode this chunk while the step runs.
    if (pending_frames >= chunk_size() && !flush(false)) return result;
    talker_.step(codes, prefill.trailing);
    if (!deliver(false)) return result;
    // What finish returns is not kept here: a synthesis cut at the limit is not marked as
    // finished, which is how the engine tells it from one that ended by itself.
    if (result.frames >= limit) {
      finish();
      return result;
    }
  }
}

Qwen3TtsEngine::Qwen3TtsEngine(const std::string& path, ggml_backend_t backend, int threads) : model_(path, backend) {
  model_.overlap_codec(threads);
}

namespace {

struct SamplingIds {
  int32_t do_sample, top_k, top_p, temperature, repetition_penalty;
  bool takes_penalty;
};
constexpr SamplingIds talker_ids{option_do_sample, option_top_k, option_top_p, option_temperature,
                                 option_repetition_penalty, true};
constexpr SamplingIds predictor_ids{option_code_predictor_do_sample, option_code_predictor_top_k,
                                    option_code_predictor_top_p, option_code_predictor_temperature, 0, false};

// s comes in with the file's settings, and what is not an option stays as it was: the predictor
// keeps the file's repetition penalty. A sampling option given beside a false do_sample is an
// error, so the caller learns that it would have no effect.
SamplingSettings read_sampling_options(const OptionValues& values, const SamplingIds& ids, SamplingSettings s) {
  const bool sample = bool_option(values, ids.do_sample);
  s.greedy = !sample;
  if (!sample) {
    for (int32_t id : {ids.top_k, ids.top_p, ids.temperature}) {
      if (values.given(id)) {
        const std::string name = option_name(id);
        const std::string flag = option_name(ids.do_sample);
        throw Error(ErrorCode::invalid_argument,
                    "the option " + name + " applies only when " + flag + " is true; leave it out or set " + flag, name);
      }
    }
  }
  s.top_k = static_cast<int32_t>(int_option(values, ids.top_k));
  s.top_p = static_cast<float>(double_option(values, ids.top_p));
  s.temperature = sampler_float_option(values, ids.temperature);
  if (ids.takes_penalty) s.repetition_penalty = sampler_float_option(values, ids.repetition_penalty);
  return s;
}

std::vector<OptionDescription> describe_sampling_options(const SamplingIds& ids, const SamplingSettings& d) {
  std::vector<OptionDescription> out;
  auto row = [&](int32_t id, OptionValue value, double minimum, double maximum, bool exclusive) {
    OptionDescription o;
    o.id = id;
    o.steers = true;
    o.default_value = std::move(value);
    o.minimum = minimum;
    o.maximum = maximum;
    o.exclusive_minimum = exclusive;
    out.push_back(o);
  };
  const double inf = std::numeric_limits<double>::infinity();
  row(ids.do_sample, !d.greedy, -inf, inf, false);
  row(ids.top_k, static_cast<int64_t>(d.top_k), 0, 2147483647.0, false);
  row(ids.top_p, float_decimal(d.top_p), 0, 1, false);
  row(ids.temperature, float_decimal(d.temperature), 0, inf, true);
  if (ids.takes_penalty) row(ids.repetition_penalty, float_decimal(d.repetition_penalty), 0, inf, true);
  return out;
}

}  // namespace

// Returns 0 when the speech ended by itself, 1 when it stopped at the frame count of the caller's
// max_seconds, and 2 otherwise, as at the file's own frame limit.
int32_t Qwen3TtsEngine::synthesize(const std::string& text, const OptionValues& options, Run& run) {
  Qwen3TtsRequest request;
  request.text = text;
  request.voice = string_option(options, option_voice);
  request.language = string_option(options, option_language);
  request.seed = static_cast<uint64_t>(int_option(options, option_seed));
  if (options.has(option_instructions)) request.instructions = string_option(options, option_instructions);
  request.talker = read_sampling_options(options, talker_ids, model_.generation().talker);
  request.code_predictor = read_sampling_options(options, predictor_ids, model_.generation().code_predictor);
  const bool limited = options.has(option_max_seconds);
  if (limited) {
    const double seconds = double_option(options, option_max_seconds);
    const auto samples = static_cast<int64_t>(std::floor(static_cast<double>(model_.codec().sample_rate()) * seconds));
    // Rounded down to whole frames: at 24000 samples a second and 1920 a frame, 1 second gives 12
    // frames, not 12.5. Less than one frame gives 0 and no audio.
    request.max_frames = static_cast<int32_t>(samples / model_.codec().samples_per_frame());
  }
  const Qwen3TtsResult result = model_.synthesize(request, AudioToRun{&run});
  if (result.finished) return 0;
  if (limited && result.frames == request.max_frames) return 1;
  return 2;
}

// The 4-frame run meets chunks of 1, 1 and 2 frames at most; the 40-frame run also reaches the
// 4-frame chunks unless the talker ends early.
void Qwen3TtsEngine::warm_up() {
  for (const auto& [text, frames] : {std::pair<const char*, int32_t>{"\xE3\x81\x82", 4},
                                     {"\xE6\x98\x8E\xE6\x97\xA5\xE3\x81\xAE\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAF\xE6\x99\xB4"
                                      "\xE3\x82\x8C\xE3\x81\xA7\xE3\x80\x81\xE6\x9C\x80\xE9\xAB\x98\xE6\xB0\x97\xE6\xB8\xA9"
                                      "\xE3\x81\xAF\xE4\xBA\x8C\xE5\x8D\x81\xE5\x9B\x9B\xE5\xBA\xA6\xE3\x81\xAE\xE4\xBA\x88"
                                      "\xE5\xA0\xB1\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82",
                                      40}}) {
    Qwen3TtsRequest request;
    request.text = text;
    request.voice = model_.prompt().voices.front();
    request.max_frames = frames;
    model_.synthesize(request, DropAudio{});
  }
  // Timed on cold caches, the warm-up says little of the way that pays.
  model_.forget_overlap_timings();
}

FamilyDescription describe_qwen3_tts(const std::shared_ptr<const ModelFile>& file) {
  FamilyDescription d;
  d.incremental = true;
  const std::vector<std::string> names = file->get_string_array(key::voices);
  const std::vector<std::string> languages = file->get_string_array(key::voice_languages);
  const std::vector<std::string> genders = file->get_string_array(key::voice_genders);
  const std::vector<std::string> descriptions = file->get_string_array(key::voice_descriptions);
  for (size_t i = 0; i < names.size(); ++i) d.voices.push_back({names[i], languages[i], genders[i], descriptions[i]});
  d.max_text_tokens = static_cast<uint64_t>(qwen3_tts_max_text_tokens(*file));
  d.options = synthesis_head_options(true);
  OptionDescription seconds;
  seconds.id = option_max_seconds;
  seconds.steers = true;
  seconds.minimum = 0;
  seconds.exclusive_minimum = true;
  // The file's max_frames in seconds: 100 frames of 1920 samples at 24000 a second are 8. Within
  // it, the frame count that Qwen3TtsEngine::synthesize derives does not pass max_frames.
  seconds.maximum = static_cast<double>(file->get_u32(q + "generation.max_frames")) *
                    static_cast<double>(qwen3_tts_samples_per_frame(*file)) /
                    static_cast<double>(file->get_u32(key::sample_rate));
  d.options.push_back(seconds);
  const Qwen3TtsGeneration g = read_qwen3_tts_generation(*file);
  for (const auto* list : {&talker_ids, &predictor_ids}) {
    for (OptionDescription& o : describe_sampling_options(*list, list == &talker_ids ? g.talker : g.code_predictor)) {
      d.options.push_back(std::move(o));
    }
  }
  if (qwen3_tts_takes_instructions(*file)) {
    OptionDescription instructions;
    instructions.id = option_instructions;
    instructions.steers = true;
    instructions.default_value = std::string();
    d.options.push_back(instructions);
  }
  // Counts the text alone, without the template, and with the model's tokenizer settings, so the
  // number compares directly with max_text_tokens.
  d.count_tokens = make_token_counter<BpeTokenizer>(
      file,
      [](const ModelFile& f) { return std::make_unique<BpeTokenizer>(f, q + "tokenizer", PretokenizerKind::letters); },
      [](const BpeTokenizer& t, const std::string& text) { return encode_as(t, text, "text").size(); });
  return d;
}

std::unique_ptr<Engine> create_qwen3_tts(const std::string& path, ggml_backend_t backend, int threads) {
  return std::make_unique<Qwen3TtsEngine>(path, backend, threads);
}

FamilyRow qwen3_tts_family_row() {
  FamilyRow row;
  row.task = task_synthesis;
  row.layout = qwen3_tts_file_layout();
  row.describe = describe_qwen3_tts;
  row.option_names = {"voice", "language", "seed", "max_seconds", "do_sample", "top_k", "top_p", "temperature",
                      "repetition_penalty", "code_predictor_do_sample", "code_predictor_top_k",
                      "code_predictor_top_p", "code_predictor_temperature", "instructions"};
  row.create = create_qwen3_tts;
  return row;
}

// The static local is initialised on the first call only, so calling this again installs nothing
// more.
void install_qwen3_tts_family() {
  // Made once and never freed, so the row stays in the table for the rest of the process.
  static FamilyReplacement* const installed = new FamilyReplacement("qwen3-tts", qwen3_tts_family_row());
  (void)installed;
}

}  // namespace speech
