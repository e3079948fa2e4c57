/*
 * Speaks a text in chunks and hands the samples to the caller's audio function as they are
 * decoded. synthesize splits and checks the text, then builds each chunk's prompt with as many
 * earlier turns as fit. speak_chunk fills both models with that prompt, draws a token and its
 * codes frame by frame, and decodes them in growing windows. The rows of the voice stay in the
 * models between chunks, and one random generator runs through the whole request, so chunks must
 * be spoken in order.
 */
#include "speech/tts/drama3/drama3_synthesis.h"

#include <algorithm>
#include <stdexcept>

#include "speech/core/error.h"
#include "speech/core/sampling.h"
#include "speech/tts/drama3/drama3_chunks.h"

namespace speech {
namespace {

using Clock = std::chrono::steady_clock;

// Adds the time of a stage to its sum when timings are asked for.
class Timed {
 public:
  Timed(Drama3Timings* timings, std::chrono::duration<double> Drama3Timings::*field)
      : timings_(timings), field_(field), start_(timings ? Clock::now() : Clock::time_point{}) {}
  // Adds on leaving the scope, so a stage that throws is counted as well.
  ~Timed() {
    if (timings_) timings_->*field_ += Clock::now() - start_;
  }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  Drama3Timings* timings_;
  std::chrono::duration<double> Drama3Timings::*field_;
  Clock::time_point start_;
};

std::vector<int32_t> row_range(const std::vector<int32_t>& rows, int64_t width, int64_t first, int64_t end) {
  return std::vector<int32_t>(rows.begin() + first * width, rows.begin() + end * width);
}

}  // namespace

// The first turn is kept for good and stays out of recent_, so it does not appear twice in a
// history. With a limit of 2, turns A, B, C, D leave A and then C, D.
void Drama3History::add(Drama3Turn turn) {
  if (!first_) {
    first_ = std::move(turn);
    return;
  }
  recent_.push_back(std::move(turn));
  if (recent_.size() > limit_) recent_.pop_front();
}

// Histories from longest to shortest: A with C, D gives {A, C, D}, {A, D}, {A} and {}. The empty
// one is present even before the first turn, so the caller has at least one to try.
std::vector<std::vector<Drama3Turn>> Drama3History::candidates() const {
  std::vector<std::vector<Drama3Turn>> out;
  if (first_) {
    for (size_t j = 0; j <= recent_.size(); ++j) {
      std::vector<Drama3Turn> history{*first_};
      history.insert(history.end(), recent_.begin() + static_cast<std::ptrdiff_t>(j), recent_.end());
      out.push_back(std::move(history));
    }
  }
  out.emplace_back();
  return out;
}

Drama3Model::Drama3Model(const std::shared_ptr<const ModelFile>& file, ggml_backend_t backend,
                         ggml_backend_t experts_backend)
    : file_(file),
      backend_(backend),
      prompt_(*file),
      text_model_(*file, backend, 0, -1, experts_backend),
      audio_decoder_(*file, backend),
      codec_(*file, backend) {
  chunk_bytes_ = static_cast<uint64_t>(file->get_size("drama3.generation.chunk_bytes"));
  chunk_speakers_ = static_cast<uint64_t>(file->get_size("drama3.generation.chunk_speakers"));
  recent_turns_ = file->get_u32("drama3.generation.recent_turns");
  eos_token_id_ = file->get_u32("drama3.eos_token_id");
  const int64_t max_prompt_rows = file->get_size("drama3.generation.max_prompt_rows");
  const int64_t max_frames = file->get_size("drama3.generation.max_frames");
  // The longest sequence a chunk can need, prompt and speech together; speak_chunk refuses
  // anything beyond it.
  rows_ = max_prompt_rows + max_frames;
  text_model_.reserve(rows_, max_prompt_rows);
  audio_decoder_.reserve(rows_, max_prompt_rows);
  // 128 is the largest window speak_chunk cuts, 4 << 5 frames; change the two together.
  codec_.reserve_decoding(128);
}

void Drama3Model::overlap_codec(int threads, int codec_threads) {
  overlap_.configure(backend_, threads, threads >= 2 ? codec_threads : 0);
}

// Returns 0 when each chunk ended by itself, 1 when at least one ran to max_frames first, and 2 as
// soon as one was stopped by cancellation or by the audio function.
int Drama3Model::synthesize(const Drama3Request& request, const std::vector<Drama3Turn>& voice,
                            const Drama3Audio& audio) {
  if (request.max_frames < 1) throw std::invalid_argument("a synthesis takes at least a frame of each chunk");
  // Named as the request's text rather than left to the tokenizer's own refusal.
  (void)decode_named_text(request.text, "text");
  // The whole text must fit, however it is cut later.
  const size_t tokens = prompt_.tokenize(request.text).size();
  const int max_prompt_rows = file_->get_size("drama3.generation.max_prompt_rows");
  if (static_cast<size_t>(max_prompt_rows) < tokens) {
    throw Error(ErrorCode::out_of_range,
                "the text takes " + std::to_string(tokens) + " tokens, more than the model's " +
                    std::to_string(max_prompt_rows) + "; split it into shorter texts",
                "text");
  }
  std::vector<std::string> chunks = split_drama3_text(request.text, chunk_bytes_, chunk_speakers_);
  // Passed on whole, so that the check below judges a text without chunks instead of the call
  // ending with no speech and no error.
  if (chunks.empty()) chunks.push_back(request.text);
  // Every chunk is checked before the first sample, so that a bad chunk never cuts speech short.
  for (const std::string& chunk : chunks) (void)prompt_.chunk_rows(chunk, voice, {});
  const int64_t width = prompt_.row_width();
  // chunk_rows starts with the rows of voice_rows, so this count marks the part shared by all
  // chunks.
  const auto prefix = static_cast<int64_t>(prompt_.voice_rows(voice).size()) / width;

  const Drama3Sampler sampler(*file_, {request.temperature, request.top_k, request.top_p});
  std::mt19937_64 generator(request.seed);
  int result = 0;
  Drama3History history(recent_turns_);
  for (const std::string& chunk : chunks) {
    const std::vector<std::vector<Drama3Turn>> candidates = history.candidates();
    std::vector<int32_t> rows;
    for (size_t c = 0; c < candidates.size(); ++c) {
      try {
        rows = prompt_.chunk_rows(chunk, voice, candidates[c]);
        break;
      } catch (const Error& e) {
        // A prompt that is too long is tried again with the next shorter history; other errors,
        // and the one for the empty history, go to the caller.
        if (e.code() != ErrorCode::out_of_range || c + 1 == candidates.size()) throw;
      }
    }
    Drama3ChunkResult r = speak_chunk(rows, prefix, request, sampler, generator, audio);
    if (r.stopped) return 2;
    if (!r.ended) result = 1;
    // A turn without frames would be refused by chunk_rows in the next prompt.
    if (r.frames > 0) history.add({chunk, std::move(r.codes), r.frames});
  }
  return result;
}

// Returns the text model's hidden state for the last row of the head. When the head equals the
// kept one, both models are just rewound to it.
std::vector<float> Drama3Model::prefill_voice(const std::vector<int32_t>& prompt, int64_t prefix) {
  const int64_t width = prompt_.row_width();
  const auto head_end = prompt.begin() + prefix * width;
  // Sizes are compared first, so std::equal does not read past the kept rows.
  if (static_cast<int64_t>(kept_prefix_rows_.size()) == prefix * width &&
      std::equal(prompt.begin(), head_end, kept_prefix_rows_.begin())) {
    text_model_.rewind(prefix);
    audio_decoder_.rewind(prefix - 1);
    return kept_prefix_state_;
  }
  // Emptied first: a failure below must not leave a prefix that was never kept.
  kept_prefix_rows_.clear();
  kept_prefix_state_.clear();
  ++prefills_;
  std::vector<float> states;
  {
    Timed t(timings_, &Drama3Timings::text_model);
    text_model_.reset(rows_);
    states = text_model_.step(text_model_.embed(std::vector<int32_t>(prompt.begin(), head_end), prefix), prefix);
  }
  audio_decoder_.reset(rows_);
  const size_t hidden = states.size() / static_cast<size_t>(prefix);
  // The decoder takes one state fewer than rows. The last state waits for speak_chunk, which
  // supplies it with the chunk's first rows; hence prefix - 1 in the rewind above, and nothing to
  // do for a single row.
  if (prefix >= 2) {
    Timed t(timings_, &Drama3Timings::audio_decoder);
    audio_decoder_.prefill(std::vector<float>(states.begin(), states.end() - static_cast<std::ptrdiff_t>(hidden)),
                           std::vector<int32_t>(prompt.begin(), head_end), prefix - 1);
  }
  text_model_.keep_states();
  kept_prefix_state_.assign(states.end() - static_cast<std::ptrdiff_t>(hidden), states.end());
  // Set last, after both models have run without an error, because these rows mark the kept prefix
  // as valid.
  kept_prefix_rows_.assign(prompt.begin(), head_end);
  return kept_prefix_state_;
}

Drama3ChunkResult Drama3Model::speak_chunk(const std::vector<int32_t>& prompt, int64_t prefix,
                                           const Drama3Request& request, const Drama3Sampler& sampler,
                                           std::mt19937_64& generator, const Drama3Audio& audio) {
  const int64_t width = prompt_.row_width();
  const int64_t count = static_cast<int64_t>(prompt.size()) / width;
  if (!(prefix >= 1 && prefix < count && count + request.max_frames <= rows_)) {
    throw std::invalid_argument("a chunk's prompt and speech outgrow the model's sequences");
  }
  std::vector<float> s = prefill_voice(prompt, prefix);
  const size_t hidden = s.size();
  std::vector<float> states;
  {
    Timed t(timings_, &Drama3Timings::text_model);
    states = text_model_.step(text_model_.embed(row_range(prompt, width, prefix, count), count - prefix), count - prefix);
  }
  // Hidden states of rows prefix - 1 .. count - 1.
  std::vector<float> all = std::move(s);
  all.insert(all.end(), states.begin(), states.end());
  {
    Timed t(timings_, &Drama3Timings::audio_decoder);
    // With prefix 3 and count 7, the states of rows 2 to 5 go in with rows 2 to 6, four positions;
    // the state of row 6 becomes h.
    audio_decoder_.prefill(std::vector<float>(all.begin(), all.end() - static_cast<std::ptrdiff_t>(hidden)),
                           row_range(prompt, width, prefix - 1, count), count - prefix);
  }
  std::vector<float> h(all.end() - static_cast<std::ptrdiff_t>(hidden), all.end());
  std::vector<int32_t> previous = row_range(prompt, width, count - 1, count);
  std::vector<int32_t> tokens;
  // The repeat rule looks back over the prompt too, so the list begins with its first column.
  for (int64_t r = 0; r < count; ++r) tokens.push_back(prompt[static_cast<size_t>(r * width)]);
  std::vector<std::vector<int32_t>> frames;
  size_t decoded = 0;
  int windows = 0;
  Drama3ChunkResult result;
  codec_.reset_decoding();
  const int32_t k = prompt_.codebooks();
  const Drama3Sampling sampling = sampler.request();

  auto decode = [this](const std::vector<int32_t>& codes, int64_t f, std::vector<float>& samples) {
    {
      Timed t(timings_, &Drama3Timings::codec);
      samples = codec_.decode(codes, f);
    }
    if (timings_) timings_->decoded_frames += f;
  };
  // The first window is decoded in turn on all the threads; after it, when this chunk
  // overlaps, the windows are decoded beside the drawing of the next frames, on a share of the
  // threads, and the text model and the audio decoder take the rest.
  CodecOverlap::Run run(overlap_, backend_, [this](ggml_backend_t b) { codec_.compute_on(b); });
  // Declared after run and decode, so it is destroyed before them on each return.
  std::unique_ptr<CodecLane> lane;
  // The frames drawn before the codec went beside; -1 before the first window is out.
  int64_t lead_frames = -1;
  // Hands out the windows decoded meanwhile (with `all`, every window sent to the lane); false
  // once the audio function refused one.
  auto hand_out = [&](bool all) { return !lane || !lane->deliver(audio, all); };
  // `last` marks the chunk's last window, after which the codec has nothing to go beside.
  auto deliver = [&](bool last) -> bool {
    const size_t f = frames.size() - decoded;
    if (f == 0) return hand_out(false);
    std::vector<int32_t> codes(f * static_cast<size_t>(k));
    for (size_t t = 0; t < f; ++t) {
      // By codebook, then by frame: frames {1, 3, 5} and {2, 4, 6} become {1, 2, 3, 4, 5, 6}.
      for (size_t j = 0; j < static_cast<size_t>(k); ++j) codes[j * f + t] = frames[decoded + t][j];
    }
    decoded = frames.size();
    ++windows;
    if (lane) {
      lane->submit(std::move(codes), static_cast<int64_t>(f), 0, false);
      return hand_out(false);
    }
    std::vector<float> samples;
    decode(codes, static_cast<int64_t>(f), samples);
    if (!audio(samples.data(), samples.size())) return false;
    // Set once, after the first window, unless the chunk is already over. Without a lane, later
    // windows are still decoded here in turn.
    if (lead_frames < 0 && !last) {
      lead_frames = static_cast<int64_t>(frames.size());
      if (run.beside_from_here()) lane = std::make_unique<CodecLane>(decode);
    }
    return true;
  };
  auto draw_code = [&](int32_t, std::span<const float> logits) {
    // Shares the generator with u1 and u2, so the number and order of draws decide the speech for
    // a seed.
    return draw_from_logits(sampling, logits, uniform_unit(generator));
  };

  for (int64_t i = 0; i < request.max_frames; ++i) {
    if (request.cancelled && request.cancelled()) {
      // The windows sent to the lane go out first, as decoding in turn had handed them out.
      hand_out(true);
      result.stopped = true;
      return result;
    }
    // u1 serves the repeat draw and u2 the main one; swapping them changes the result for a seed.
    const double u1 = uniform_unit(generator);
    const double u2 = uniform_unit(generator);
    int32_t token = 0;
    {
      Timed t(timings_, &Drama3Timings::head);
      token = sampler.draw_token(text_model_.head(h), tokens, u2, u1);
    }
    if (token == static_cast<int32_t>(eos_token_id_)) {
      result.ended = true;
      break;
    }
    std::vector<int32_t> codes(static_cast<size_t>(k));
    {
      Timed t(timings_, &Drama3Timings::audio_decoder);
      audio_decoder_.draw_frame(codes, h, previous, token, draw_code);
    }
    if (timings_) ++timings_->frames;
    // Replaced after draw_frame, which still needs the row before this one.
    previous.assign(1, token);
    previous.insert(previous.end(), codes.begin(), codes.end());
    tokens.push_back(token);
    frames.push_back(std::move(codes));
    // Windows grow from 4, 8, 16, 32, 64 to 128 frames and stay there, so the first samples come
    // early.
    if (frames.size() - decoded >= (size_t{4} << std::min(windows, 5))) {
      if (!deliver(false)) {
        result.stopped = true;
        return result;
      }
    }
    // The state after the last allowed frame would not be used.
    if (i + 1 < request.max_frames) {
      Timed t(timings_, &Drama3Timings::text_model);
      h = text_model_.step(text_model_.embed(previous, 1), 1);
    }
    if (!hand_out(false)) {
      result.stopped = true;
      return result;
    }
  }
  if (!deliver(true) || !hand_out(true)) {
    result.stopped = true;
  } else if (lead_frames >= 0) {
    run.ended(static_cast<int64_t>(frames.size()) - lead_frames);
  }
  // Returns taken earlier leave frames and codes unfilled; synthesize does not read them once
  // stopped is set.
  result.frames = static_cast<int64_t>(frames.size());
  result.codes.assign(frames.size() * static_cast<size_t>(k), 0);
  for (size_t t = 0; t < frames.size(); ++t) {
    for (size_t j = 0; j < static_cast<size_t>(k); ++j) result.codes[j * frames.size() + t] = frames[t][j];
  }
  return result;
}

}  // namespace speech
