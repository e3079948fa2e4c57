/*
 * Turns audio samples into text. Qwen3AsrModel::transcribe scales the samples, cuts them into
 * pieces, and builds and checks the prompts of all pieces before the first one is encoded. Each
 * piece then goes through the front end, the encoder and the decoder, and its tokens are decoded
 * and parsed. The decoder's calls have a fixed order: embed_prompt sets the token limit, prefill
 * starts the sequence with it, and generate continues from there. A progress callback that returns
 * false stops the work, and one draft state is carried across the pieces to speed up generation.
 */
#include "speech/asr/qwen3/qwen3_asr_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "speech/asr/qwen3/qwen3_asr_file.h"
#include "speech/core/devices.h"
#include "speech/core/error.h"
#include "speech/core/model_keys.h"

namespace speech {
namespace {

const std::string k = "qwen3-asr.";

// Most tokens a draft proposes for one decoder run.
constexpr uint64_t max_proposals = 4;
// The most bytes of prompt text a decoder position is given before the prompt is tokenised.
constexpr uint64_t prompt_bytes_per_position = 16;
// Rows of the prompt in one decoder run.
constexpr int64_t prefill_rows = 512;

}  // namespace

// ---- tokenizer, prompt, splitter

Qwen3AsrTokenizer::Qwen3AsrTokenizer(const ModelFile& file)
    : bpe_(file, k + "tokenizer", PretokenizerKind::letters),
      added_(read_added_tokens(file, k + "tokenizer")),
      special_(bpe_.token_count(), false) {
  // Indexed without a bounds check: the file's layout has already refused ids outside the token
  // list.
  for (int32_t id : file.get_i32_array(k + "tokenizer.special_ids")) special_[static_cast<size_t>(id)] = true;
}

// The qualification is needed: inside the class the plain name finds this member and hides the
// free function. The same holds for added_token_id below.
std::vector<int32_t> Qwen3AsrTokenizer::tokenize(const std::string& text) const {
  return speech::tokenize(bpe_, added_, text);
}

std::string Qwen3AsrTokenizer::decode(const std::vector<int32_t>& ids) const {
  std::vector<int32_t> kept;
  for (int32_t id : ids) {
    // The range test guards the index into special_. An id outside the list is not dropped but
    // passed on to the decoder of the BPE.
    if (id >= 0 && static_cast<size_t>(id) < special_.size() && special_[static_cast<size_t>(id)]) continue;
    kept.push_back(id);
  }
  return bpe_.decode(kept);
}

int32_t Qwen3AsrTokenizer::added_token_id(const std::string& text) const {
  return speech::added_token_id(added_, text);
}

Qwen3AsrPrompt::Qwen3AsrPrompt(const ModelFile& file, const Qwen3AsrTokenizer& tokenizer)
    : tokenizer_(tokenizer),
      before_context_(file.get_string(k + "prompt.before_context")),
      before_audio_(file.get_string(k + "prompt.before_audio")),
      after_audio_(file.get_string(k + "prompt.after_audio")),
      language_prefix_(file.get_string(k + "prompt.language_prefix")),
      asr_text_(file.get_string(k + "prompt.asr_text")),
      audio_token_(tokenizer.added_token_id(file.get_string(k + "prompt.audio_token"))),
      languages_(file.get_string_array(key::languages)),
      names_(file.get_string_array(k + "language_names")) {}

// The parts are joined before tokenising, so a token may span the place where two of them meet.
std::vector<int32_t> Qwen3AsrPrompt::tokenize_context(const Qwen3AsrRequest& request) const {
  return tokenizer_.tokenize(before_context_ + request.prompt + before_audio_);
}

// The result is the context, one audio token per encoder row, then the tail. With 20 context ids
// and 50 audio tokens, audio_start is 20 and the tail begins at 70.
PromptTokens Qwen3AsrPrompt::build(const Qwen3AsrRequest& request, int64_t audio_tokens) const {
  PromptTokens out;
  out.ids = tokenize_context(request);
  out.audio_start = static_cast<int64_t>(out.ids.size());
  out.ids.insert(out.ids.end(), static_cast<size_t>(audio_tokens), audio_token_);
  // With a language given, the tail already spells out the language and the asr_text marker, so
  // the model continues straight after the marker instead of writing them itself.
  std::string tail = after_audio_;
  if (request.language) {
    // A logic_error, because such an index is a mistake of the calling code rather than of the
    // user's input. The sign is tested before the cast to an unsigned type.
    if (*request.language < 0 || static_cast<size_t>(*request.language) >= names_.size()) {
      throw std::logic_error("a language index outside the model's languages reached the prompt");
    }
    tail += language_prefix_ + names_[static_cast<size_t>(*request.language)] + asr_text_;
  }
  const std::vector<int32_t> tail_ids = tokenizer_.tokenize(tail);
  out.ids.insert(out.ids.end(), tail_ids.begin(), tail_ids.end());
  return out;
}

Qwen3AsrSplitter::Qwen3AsrSplitter(const ModelFile& file)
    : max_samples_(file.get_u32(k + "audio.max_samples")),
      search_(file.get_u32(k + "audio.split_search_samples")),
      window_(file.get_u32(k + "audio.split_window_samples")) {}

// Returns the borders of the pieces, from 0 to n, where piece j runs from bounds[j] up to but not
// including bounds[j + 1]. Empty audio gives {0, 0}, a single empty piece. A cut is searched on
// both sides of the target, so a piece can be longer than max_samples_.
std::vector<uint64_t> Qwen3AsrSplitter::split(const std::vector<float>& x) const {
  const uint64_t n = x.size();
  std::vector<uint64_t> bounds{0};
  uint64_t e = 0;
  while (n - e > max_samples_) {
    const uint64_t a = e + max_samples_;
    // The values are unsigned, so the subtraction is made only when it cannot wrap. The search
    // also may not reach back before the current piece.
    const uint64_t lo = std::max(e, a >= search_ ? a - search_ : 0);
    const uint64_t hi = std::min(a + search_, n);
    uint64_t cut = a;
    // If the search range is no longer than one window, the cut stays at the target itself.
    if (hi - lo > window_) {
      double best = std::numeric_limits<double>::infinity();
      uint64_t best_start = lo;
      // The last start is included, so the final window ends exactly at hi: a range of 10 samples
      // and a window of 4 give the starts 0 to 6.
      for (uint64_t s = lo; s <= hi - window_; ++s) {
        double sum = 0;
        for (uint64_t i = s; i < s + window_; ++i) sum += std::fabs(static_cast<double>(x[i]));
        // The strict comparison keeps the earliest of equally quiet windows.
        if (sum < best) {
          best = sum;
          best_start = s;
        }
      }
      // Within the quietest window the cut moves to its quietest sample, again the first one among
      // equals.
      cut = best_start;
      float quietest = std::numeric_limits<float>::infinity();
      for (uint64_t i = best_start; i < best_start + window_; ++i) {
        if (std::fabs(x[i]) < quietest) {
          quietest = std::fabs(x[i]);
          cut = i;
        }
      }
    }
    // At least one sample further than the last border: if the quietest sample were the piece's
    // own first one, the loop would otherwise cut there again without end.
    cut = std::min(n, std::max(cut, e + 1));
    bounds.push_back(cut);
    e = cut;
  }
  bounds.push_back(n);
  return bounds;
}

// Works on its own copy, so the caller's samples stay unchanged. Only audio with a peak above 1 is
// scaled: with a peak of 2, a sample of 0.5 becomes 0.25. Quiet audio is not made louder.
std::vector<float> normalize_samples(std::vector<float> samples) {
  float peak = 0;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  if (peak > 1.0f) {
    for (float& v : samples) v /= peak;
  }
  for (float& v : samples) v = std::clamp(v, -1.0f, 1.0f);
  return samples;
}

// ---- draft

void DraftState::update(int32_t t, std::optional<int32_t> u) {
  // Until the marker has been generated, tokens belong to the language part and are not matched
  // with the draft. The marker itself only switches the matching on.
  if (!active) {
    if (t == marker) active = true;
    return;
  }
  const int64_t n = static_cast<int64_t>(tokens.size());
  // position is the index of the draft token expected next. It may reach n, which means the draft
  // is used up and proposes nothing.
  if (position >= 0 && position < n && tokens[static_cast<size_t>(position)] == t) {
    ++position;
    return;
  }
  // The text has left the draft, so look for a place to rejoin it: the last two generated tokens
  // must stand side by side there. For the draft {5, 7, 9, 5, 7, 8} and the pair 5, 7, the
  // candidates are 2 and 5; from position 4 the nearer one, 5, is taken.
  int64_t found = -1;
  if (u) {
    int64_t best = std::numeric_limits<int64_t>::max();
    for (int64_t l = 2; l <= n; ++l) {
      if (tokens[static_cast<size_t>(l - 1)] != t || tokens[static_cast<size_t>(l - 2)] != *u) continue;
      // Without a position the distance is counted from the draft's start, so the first occurrence
      // wins.
      const int64_t distance = position == -1 ? l : std::llabs(l - position);
      // On a tie the earlier place is kept, since the loop goes upwards and the comparison is
      // strict.
      if (distance < best) {
        best = distance;
        found = l;
      }
    }
  }
  // Without a match this is -1, and proposals pause until a later pair of tokens is found in the
  // draft.
  position = found;
}

// An empty string means the prompt may go on. This needs only the byte count, so a huge prompt is
// refused before any time goes into tokenising it: 1024 positions allow 16384 bytes.
std::string qwen3_asr_prompt_refusal(uint64_t bytes, int64_t positions) {
  // An ordinary text runs 1 to 5 bytes a token.
  const uint64_t prompt_bytes = prompt_bytes_per_position * static_cast<uint64_t>(std::max<int64_t>(positions, 0));
  if (bytes <= prompt_bytes) return "";
  return "the prompt is " + std::to_string(bytes) + " bytes, more than the " + std::to_string(prompt_bytes) + " (" +
         std::to_string(prompt_bytes_per_position) + " a position) the model's " + std::to_string(positions) +
         " positions take; shorten it";
}

int64_t qwen3_asr_positions(const ModelFile& file) { return file.get_u32(k + "decoder.max_position_embeddings"); }

// ---- decoder

Qwen3AsrDecoder::Qwen3AsrDecoder(const ModelFile& file, ggml_backend_t backend)
    : file_(file),
      backend_(backend),
      positions_(qwen3_asr_positions(file)),
      decoder_(file, backend, "dec", read_decoder_config(file, k + "decoder"), positions_, GGML_TYPE_F16,
               DecoderOutput::picks, prefill_rows),
      head_name_(file.is_loaded("dec.output") ? "dec.output" : "dec.token_embd"),
      max_new_tokens_(gguf_find_key(file.keys(), (k + "generation.max_new_tokens").c_str()) >= 0
                          ? std::optional<uint64_t>(file.get_u32(k + "generation.max_new_tokens"))
                          : std::nullopt),
      limit_(new_token_limit(0)),
      eos_(file.get_i32_array(k + "generation.eos_ids")),
      allocator_(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend))) {
  if (!allocator_) throw std::runtime_error("could not create the decoder's graph allocator");
}

uint64_t Qwen3AsrDecoder::new_token_limit(int64_t audio_tokens) const noexcept {
  // A limit given by the file applies whatever the audio's length.
  if (max_new_tokens_) return *max_new_tokens_;
  // Speech takes far fewer tokens than its 12.5 audio tokens a second; the margin holds the
  // language prefix and the end. A model that never ends stops after about its audio's length.
  return static_cast<uint64_t>(std::max<int64_t>(audio_tokens, 0)) + 16;
}

// Looks up the embeddings of the text tokens and puts the encoder's rows where the audio tokens
// stand. It also sets limit_, so it must run before prefill and generate.
std::vector<float> Qwen3AsrDecoder::embed_prompt(const PromptTokens& prompt, const std::vector<float>& audio) {
  const int64_t h = hidden();
  const int64_t b = static_cast<int64_t>(audio.size()) / h;
  limit_ = new_token_limit(b);
  const int64_t total = static_cast<int64_t>(prompt.ids.size());
  // Only too many rows are an error here. If the prompt has more audio tokens than there are rows,
  // the ones left over are looked up like ordinary text.
  if (total < prompt.audio_start + b) throw std::logic_error("the audio does not fit the prompt's audio tokens");
  std::vector<int32_t> ids;
  for (int64_t i = 0; i < total; ++i) {
    if (i < prompt.audio_start || i >= prompt.audio_start + b) ids.push_back(prompt.ids[static_cast<size_t>(i)]);
  }
  std::vector<float> looked_up;
  // A prompt of audio alone has nothing to look up, so no graph is built for it.
  if (!ids.empty()) {
    Graph graph(embedding_graph_nodes);
    ggml_tensor* rows = ggml_get_rows(graph.context(), file_.tensor("dec.token_embd"),
                                      graph.input_i32(ids, static_cast<int64_t>(ids.size())));
    graph.output(rows);
    graph.compute(backend_, allocator_.get());
    looked_up = tensor_floats(rows);
  }
  std::vector<float> out;
  out.reserve(static_cast<size_t>(total * h));
  // No id before the audio was skipped, so the looked-up rows split at this offset: 20 ids of
  // width 64 come to 1280 floats.
  const size_t before = static_cast<size_t>(prompt.audio_start * h);
  out.insert(out.end(), looked_up.begin(), looked_up.begin() + static_cast<std::ptrdiff_t>(before));
  out.insert(out.end(), audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(b * h));
  out.insert(out.end(), looked_up.begin() + static_cast<std::ptrdiff_t>(before), looked_up.end());
  return out;
}

bool Qwen3AsrDecoder::prefill(const std::vector<float>& rows, int64_t count, const Progress& progress) {
  // Room is asked for the prompt and for as many new tokens as generate may take.
  decoder_.start_sequence(count + static_cast<int64_t>(limit_), count);
  const int64_t h = hidden();
  ggml_tensor* head = file_.tensor(head_name_);
  // 1200 rows are fed as 512, 512 and 176. Only the last run gets the head, because generation
  // needs just the token that follows the whole prompt.
  for (int64_t start = 0; start < count; start += prefill_rows) {
    const int64_t n = std::min(count - start, prefill_rows);
    decoder_.feed(
        n,
        [&](Graph& graph, int64_t first, int64_t rows_wanted) {
          // The callback's first row counts from the start of this run, so the run's own offset is
          // added.
          const float* from = rows.data() + (start + first) * h;
          return graph.input_f32(std::span<const float>(from, static_cast<size_t>(rows_wanted * h)), h, rows_wanted);
        },
        start + n == count ? head : nullptr);
    if (!progress(start + n)) return false;
  }
  return true;
}

// At the top of the loop d is a token the model has picked but the decoder has not yet been fed.
// With a draft, several tokens are tried in one run, and those the model would not have picked are
// undone.
GenerationResult Qwen3AsrDecoder::generate(const Progress& progress, DraftState* draft) {
  GenerationResult result;
  ggml_tensor* table = file_.tensor("dec.token_embd");
  ggml_tensor* head = file_.tensor(head_name_);
  // Takes one token; false when the generation ends with it.
  auto take = [&](int32_t t) {
    result.tokens.push_back(t);
    // The end token stays in the result, and it is tested before the limit, so a text that ends on
    // its last allowed token does not count as cut off.
    if (std::find(eos_.begin(), eos_.end(), t) != eos_.end()) return false;
    if (result.tokens.size() >= limit_) {
      result.reached_limit = true;
      return false;
    }
    if (!progress(static_cast<int64_t>(result.tokens.size()))) {
      result.finished = false;
      return false;
    }
    // The draft sees each token that generation goes on from, with the one before it; the first
    // token has none before it.
    if (draft != nullptr) {
      const size_t n = result.tokens.size();
      draft->update(t, n >= 2 ? std::optional<int32_t>(result.tokens[n - 2]) : std::nullopt);
    }
    return true;
  };
  int32_t d = first_pick();
  while (take(d)) {
    std::vector<int32_t> proposals;
    if (draft != nullptr && draft->active && draft->position != -1 &&
        draft->position < static_cast<int64_t>(draft->tokens.size())) {
      // This cannot wrap: take has returned true, so fewer than limit_ tokens are in the result.
      // With a limit of 100 and 98 taken, two are proposed.
      const uint64_t allowed = std::min<uint64_t>(limit_ - result.tokens.size(), max_proposals);
      const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(draft->position) + allowed, draft->tokens.size());
      proposals.assign(draft->tokens.begin() + draft->position,
                       draft->tokens.begin() + static_cast<std::ptrdiff_t>(end));
    }
    if (proposals.empty()) {
      decoder_.feed_token(d, table, head);
      d = decoder_.pick();
      continue;
    }
    const int64_t pos = decoder_.position();
    // Each pick is the model's choice after the token at the same index of the run, so picks[0],
    // which follows d, is compared with proposals[0], and so on.
    std::vector<int32_t> run{d};
    run.insert(run.end(), proposals.begin(), proposals.end());
    const std::vector<int32_t> picks = decoder_.run_tokens(run, table, head);
    size_t accepted = 0;
    while (accepted < proposals.size() && picks[accepted] == proposals[accepted]) ++accepted;
    // Keeps d and the accepted proposals and takes back the rest. From position 100 with 4
    // proposals of which 2 are accepted, 100 to 102 stay and the next token goes to 103.
    decoder_.rewind(pos + static_cast<int64_t>(accepted) + 1);
    bool going = true;
    // Accepted tokens go through take one by one, so an end token, the limit or a stop among them
    // ends the generation just as in single steps.
    for (size_t i = 0; i < accepted && going; ++i) going = take(proposals[i]);
    if (!going) return result;
    // The model's own choice after the last accepted token: it replaces the first refused
    // proposal, or is one more token when all were accepted. The index is valid because the run is
    // one longer than the proposals.
    d = picks[accepted];
  }
  return result;
}

// ---- model

Qwen3AsrModel::Qwen3AsrModel(const std::string& path, ggml_backend_t backend)
    : file_(ModelFile::load(path, backend, qwen3_asr_file_layout())),
      frontend_(*file_),
      encoder_(*file_, backend),
      decoder_(*file_, backend),
      tokenizer_(*file_),
      prompt_(*file_, tokenizer_),
      marker_(tokenizer_.tokenize(file_->get_string(k + "prompt.asr_text")).back()),
      output_(*file_),
      splitter_(*file_) {}

// Returns the text, whether the piece ran to its end, and whether it hit the token limit. Encoder,
// prefill and generation each take a third of the piece's progress.
std::tuple<Qwen3AsrText, bool, bool> Qwen3AsrModel::transcribe_piece(const std::vector<float>& piece,
                                                                    const PromptTokens& prompt,
                                                                    std::optional<int64_t> language,
                                                                    const Qwen3AsrProgress& progress,
                                                                    DraftState* draft) {
  const std::vector<float> features = frontend_.features(piece);
  const int64_t frames = static_cast<int64_t>(features.size()) / frontend_.n_mels();
  const double windows = static_cast<double>(encoder_.windows(frames).size());
  auto [rows, encoded] = encoder_.encode(
      features, [&](int64_t w) { return progress(static_cast<double>(w) / windows / 3.0); });
  if (!encoded) return {Qwen3AsrText{}, false, false};
  const std::vector<float> embedded = decoder_.embed_prompt(prompt, rows);
  const double count = static_cast<double>(prompt.ids.size());
  // Second third: with half of the rows fed this reports (0.5 + 1) / 3 = 0.5.
  if (!decoder_.prefill(embedded, static_cast<int64_t>(prompt.ids.size()),
                        [&](int64_t r) { return progress((static_cast<double>(r) / count + 1.0) / 3.0); })) {
    return {Qwen3AsrText{}, false, false};
  }
  // Read only now, because embed_prompt has just set the limit from this piece's audio.
  const double limit = static_cast<double>(decoder_.limit());
  GenerationResult generated = decoder_.generate(
      [&](int64_t n) { return progress((static_cast<double>(n) / limit + 2.0) / 3.0); }, draft);
  if (!generated.finished) return {Qwen3AsrText{}, false, false};
  // The end token is still among the generated tokens; decoding leaves out those the tokenizer
  // marks as special.
  const std::string text = tokenizer_.decode(generated.tokens);
  return {output_.parse(text, language), true, generated.reached_limit};
}

// The most samples a piece may have with this request's prompt. 0 means the prompt sets no limit,
// since even the longest piece fits, and 1 stands for a prompt that leaves no room for audio.
uint64_t Qwen3AsrModel::max_audio_samples(const Qwen3AsrRequest& request) const {
  // The audio's tokens go in one block, so the prompt around them is the same for any length.
  const uint64_t around = prompt_.build(request, 0).ids.size();
  const auto positions = static_cast<uint64_t>(std::max<int64_t>(decoder_.positions(), 0));
  // The same sum as the check in transcribe; the two must change together, or this would promise
  // lengths that are then refused.
  auto fits = [&](uint64_t samples) {
    const int64_t a = encoder_.positions(frontend_.frame_count(static_cast<int64_t>(samples)));
    return around + static_cast<uint64_t>(a) + decoder_.new_token_limit(a) <= positions;
  };
  uint64_t bad = splitter_.longest_piece();
  if (fits(bad)) return 0;
  if (!fits(0)) return 1;
  // What fits only shrinks as the audio grows.
  uint64_t good = 0;
  // good fits and bad does not, and the loop ends when they are neighbours. If 5 is the most that
  // fits and bad starts at 8, the tries are 4, 6 and 5, which leaves good at 5.
  while (bad - good > 1) {
    const uint64_t mid = good + (bad - good) / 2;
    (fits(mid) ? good : bad) = mid;
  }
  // A result of 0 would read as no limit, so it is raised to 1.
  return std::max<uint64_t>(good, 1);
}

Qwen3AsrTranscript Qwen3AsrModel::transcribe(const std::vector<float>& samples, const Qwen3AsrRequest& request,
                                             const Qwen3AsrProgress& progress) {
  const std::vector<float> x = normalize_samples(samples);
  const std::vector<uint64_t> bounds = splitter_.split(x);
  const size_t pieces = bounds.size() - 1;
  const int64_t positions = decoder_.positions();
  // Comes before the prompts are built, so that an oversized text never reaches the tokenizer.
  if (const std::string refusal = qwen3_asr_prompt_refusal(request.prompt.size(), positions); !refusal.empty()) {
    throw Error(ErrorCode::out_of_range, refusal, "prompt");
  }
  // Every piece is checked before the first is encoded, so a prompt that is too long for a late
  // piece fails at once and not after minutes of work.
  std::vector<PromptTokens> prompts;
  for (size_t j = 0; j < pieces; ++j) {
    const int64_t a = encoder_.positions(frontend_.frame_count(static_cast<int64_t>(bounds[j + 1] - bounds[j])));
    const uint64_t max_new = decoder_.new_token_limit(a);
    PromptTokens prompt = prompt_.build(request, a);
    const uint64_t length = prompt.ids.size();
    // With 1024 positions, 30 text tokens and no limit in the file, 400 audio tokens need 430 +
    // 416 = 846 and fit, while 500 need 530 + 516 = 1046 and are refused.
    if (length + max_new > static_cast<uint64_t>(positions)) {
      throw Error(ErrorCode::out_of_range,
                  "the prompt takes " + std::to_string(length - static_cast<uint64_t>(a)) +
                      " tokens, which with the audio's " + std::to_string(a) + " and the " + std::to_string(max_new) +
                      " the model may write leave more than its " + std::to_string(positions) +
                      " positions; shorten it",
                  "prompt");
    }
    prompts.push_back(std::move(prompt));
  }
  std::optional<DraftState> draft;
  if (!request.draft.empty()) {
    draft.emplace();
    draft->tokens = tokenizer_.tokenize(request.draft);
    draft->marker = marker_;
  }
  Qwen3AsrTranscript transcript;
  for (size_t j = 0; j < pieces; ++j) {
    // With a language given, the marker is already in the prompt and will not be generated, so
    // matching starts at once; otherwise it waits for the marker in each piece. The position is
    // kept, so the next piece goes on in the draft where the last one stopped.
    if (draft) draft->active = request.language.has_value();
    const std::vector<float> piece(x.begin() + static_cast<std::ptrdiff_t>(bounds[j]),
                                   x.begin() + static_cast<std::ptrdiff_t>(bounds[j + 1]));
    auto piece_progress = [&](double f) {
      // Half of the second of four pieces is (1 + 0.5) / 4 = 0.375 of the whole.
      return progress((static_cast<double>(j) + f) / static_cast<double>(pieces));
    };
    auto [text, finished, limited] =
        transcribe_piece(piece, prompts[j], request.language, piece_progress, draft ? &*draft : nullptr);
    // A stopped run returns an empty transcript; the text of pieces already done is dropped with
    // it.
    if (!finished) return {};
    transcript.text += text.text;
    // Only a change of language is recorded, so pieces in A, A, B, A give the list A, B, A.
    if (text.language && (transcript.languages.empty() || transcript.languages.back() != *text.language)) {
      transcript.languages.push_back(*text.language);
    }
    if (!text.unlisted_language.empty()) {
      log_line(2, "Qwen3-ASR wrote the language \"" + text.unlisted_language +
                      "\", which is none of the languages its file names; the result leaves it out");
    }
    // One piece that was cut off marks the whole transcript.
    if (limited) transcript.reached_limit = true;
  }
  return transcript;
}

}  // namespace speech
