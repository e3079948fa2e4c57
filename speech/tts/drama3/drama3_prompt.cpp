/*
 * Turns texts and codec codes into one flat array of fixed-width rows, each a token id followed by
 * one number per codebook. chunk_rows is the full path: it checks the text, the references and the
 * earlier chunks, lays down the head from voice_rows, replays the earlier chunks as finished turns
 * and leaves the last turn open for speech. The append methods and voice_rows do no checking of
 * their own, so a caller using them directly must pass input that has already been checked. The
 * fixed wording and the limits come from the model file.
 */
#include "speech/tts/drama3/drama3_prompt.h"

#include <algorithm>

#include "speech/core/error.h"
#include "speech/core/model_file.h"

namespace speech {
namespace {

PretokenizerKind pretokenizer_kind(const ModelFile& file) {
  PretokenizerKind kind = PretokenizerKind::letters;
  // An unknown name falls back to letters. The value is set again so that the result does not
  // depend on what the failed lookup left in kind.
  if (!known_pretokenizer(file.get_string("drama3.tokenizer.pre_tokenizer"), kind)) kind = PretokenizerKind::letters;
  return kind;
}

// White_Space: the separators 0x1C to 0x1F are not white space here.
bool is_white(uint32_t cp) {
  return (cp >= 9 && cp <= 13) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

CodePoints decode_named_text(std::string_view text, const std::string& name) {
  std::optional<CodePoints> cps = decode_utf8(text);
  if (!cps) throw Error(ErrorCode::invalid_argument, "the " + name + " is not valid UTF-8; give UTF-8", name);
  return std::move(*cps);
}

// Returns the whole tag's length, so position plus the result is the first byte after it:
// "<|speaker:12|>" gives 10 + 2 + 2 = 14. The number of digits and the speaker's range are not
// limited here; check_text does that. When the result is 0, digits is left untouched.
size_t speaker_tag_length(std::string_view text, size_t position, std::string* digits) {
  static constexpr std::string_view open = "<|speaker:";
  // substr throws for a position past the end, so that case is ruled out first.
  if (position > text.size() || text.substr(position, open.size()) != open) return 0;
  size_t p = position + open.size();
  const size_t first = p;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
  if (p == first || text.substr(p, 2) != "|>") return 0;
  if (digits != nullptr) *digits = std::string(text.substr(first, p - first));
  return p + 2 - position;
}

// Counts bytes, not characters, so the result can be used directly in substr: U+3000 followed by a
// plain space gives 3 + 1 = 4. A malformed sequence ends the run.
size_t leading_space_bytes(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    const Utf8Sequence seq = utf8_sequence_length(text, at);
    if (!seq.well_formed) break;
    const std::optional<CodePoints> cp = decode_utf8(text.substr(at, seq.length));
    if (!cp || cp->empty() || !is_white((*cp)[0])) break;
    at += seq.length;
  }
  return at;
}

// Only a tag at the start counts. "hi <|speaker:1|> yo" still gets speaker 0 in front, so that its
// first words have a speaker too.
std::string with_speaker_tag(std::string_view text) {
  if (speaker_tag_length(text, leading_space_bytes(text)) > 0) return std::string(text);
  return "<|speaker:0|> " + std::string(text);
}

Drama3Prompt::Drama3Prompt(const ModelFile& file)
    : tokenizer_(file, "drama3.tokenizer", pretokenizer_kind(file)),
      added_(read_added_tokens(file, "drama3.tokenizer")),
      system_(file.get_string("drama3.prompt.system")),
      instruction_(file.get_string("drama3.prompt.instruction")),
      reference_instruction_(file.get_string("drama3.prompt.reference_instruction")),
      reference_open_(file.get_string("drama3.prompt.reference_open")),
      reference_text_(file.get_string("drama3.prompt.reference_text")),
      reference_speech_(file.get_string("drama3.prompt.reference_speech")),
      end_(file.get_string("drama3.prompt.end")),
      user_(file.get_string("drama3.prompt.user")),
      assistant_(file.get_string("drama3.prompt.assistant")),
      reserved_(file.get_string_array("drama3.prompt.reserved")),
      codebooks_(file.get_count("drama3.audio_decoder.num_codebooks")),
      vocab_size_(file.get_size("drama3.audio_decoder.vocab_size")),
      speakers_(file.get_size("drama3.generation.speakers")),
      semantic_start_(file.get_u32("drama3.semantic_start_token_id")),
      max_prompt_rows_(file.get_size("drama3.generation.max_prompt_rows")) {}

std::vector<int32_t> Drama3Prompt::tokenize(std::string_view text) const {
  return encode_with_added_tokens(added_, text, tokenizer_);
}

void Drama3Prompt::check_text(std::string_view text, const std::string& parameter,
                              const std::string& description) const {
  const CodePoints cps = decode_named_text(text, parameter);
  // all_of is true for an empty range, so this refuses an empty text as well as one of white space
  // alone.
  if (std::all_of(cps.begin(), cps.end(), is_white)) {
    throw Error(ErrorCode::invalid_argument, description + " is empty; give it words to speak", parameter);
  }
  for (const std::string& reserved : reserved_) {
    // An empty reserved piece would be found in every text and refuse them all, so it is skipped.
    if (!reserved.empty() && text.find(reserved) != std::string_view::npos) {
      throw Error(ErrorCode::invalid_argument,
                  description + " holds " + reserved + ", which only the prompt writes; take it out", parameter);
    }
  }
  // Searches without the colon, so broken forms such as "<|speaker|>" are also found and refused
  // instead of passing as plain words.
  for (size_t at = text.find("<|speaker"); at != std::string_view::npos; at = text.find("<|speaker", at + 1)) {
    std::string digits;
    const bool tag = speaker_tag_length(text, at, &digits) > 0;
    // The order matters: stoi throws on an empty string and on a number too large, so the tag and
    // its length are tested first. With 5 speakers "4" passes, while "5", "04" and "123" are
    // refused.
    const bool good = tag && digits.size() <= 2 && !(digits.size() == 2 && digits[0] == '0') &&
                      std::stoi(digits) < speakers_;
    if (!good) {
      throw Error(ErrorCode::invalid_argument,
                  description + " holds a speaker tag other than <|speaker:0|> to <|speaker:" +
                      std::to_string(speakers_ - 1) + "|>; write each speaker as one of them",
                  parameter);
    }
  }
}

void Drama3Prompt::check_codes(const Drama3Turn& turn, const std::string& what) const {
  // append_speech indexes codes without bounds checks and relies on this. Three frames of 8
  // codebooks need exactly 24 codes, each from 0 to vocab_size_ - 1.
  const bool whole = turn.frames >= 1 && static_cast<int64_t>(turn.codes.size()) == turn.frames * codebooks_ &&
                     std::all_of(turn.codes.begin(), turn.codes.end(),
                                 [&](int32_t c) { return c >= 0 && c < vocab_size_; });
  if (!whole) {
    throw Error(ErrorCode::invalid_argument,
                what + " holds codes that are not frames of " + std::to_string(codebooks_) + " codes of the codec",
                "voice");
  }
}

void Drama3Prompt::append_text(std::vector<int32_t>& rows, std::string_view text) const {
  for (int32_t id : tokenize(text)) {
    rows.push_back(id);
    // Text rows carry zeros in the codebook columns. With 8 codebooks each token adds 9 numbers,
    // which is row_width().
    rows.insert(rows.end(), static_cast<size_t>(codebooks_), 0);
  }
}

// Input runs codebook by codebook, output frame by frame. Codebook 0 appears twice: shifted by
// semantic_start_ as the row's token id, and unshifted in its own column. With 3 frames and 2
// codebooks, frame 1 becomes semantic_start_ + codes[1], codes[1], codes[4].
void Drama3Prompt::append_speech(std::vector<int32_t>& rows, const Drama3Turn& turn) const {
  const auto frames = static_cast<size_t>(turn.frames);
  for (size_t f = 0; f < frames; ++f) {
    rows.push_back(static_cast<int32_t>(semantic_start_) + turn.codes[f]);
    for (size_t j = 0; j < static_cast<size_t>(codebooks_); ++j) rows.push_back(turn.codes[f + j * frames]);
  }
}

std::vector<int32_t> Drama3Prompt::voice_rows(const std::vector<Drama3Turn>& references) const {
  std::vector<int32_t> rows;
  append_text(rows, system_);
  append_text(rows, references.empty() ? instruction_ : reference_instruction_);
  for (size_t i = 0; i < references.size(); ++i) {
    std::string tagged = with_speaker_tag(references[i].text);
    const size_t space = leading_space_bytes(tagged);
    const size_t tag = speaker_tag_length(tagged, space);
    // Moves the tag ahead of the leading white space, so that it directly follows reference_text_.
    // "  <|speaker:1|> hi" has 2 bytes of space and a tag of 13, and becomes the tag, the two
    // spaces, then " hi"; no byte is lost.
    if (space > 0 && tag > 0) tagged = tagged.substr(space, tag) + tagged.substr(0, space) + tagged.substr(space + tag);
    // The pieces are joined before tokenizing, since merges can cross their borders and separate
    // calls could yield other ids. References are numbered from 1.
    append_text(rows, reference_open_ + std::to_string(i + 1) + reference_text_ + tagged + reference_speech_);
    append_speech(rows, references[i]);
  }
  append_text(rows, end_);
  return rows;
}

std::vector<int32_t> Drama3Prompt::chunk_rows(const std::string& text, const std::vector<Drama3Turn>& references,
                                              const std::vector<Drama3Turn>& before) const {
  // Everything is checked before any row is built, so the steps below can index codes and tokenize
  // freely.
  check_text(text, "text", "the text");
  for (size_t i = 0; i < references.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    check_text(references[i].text, "voice", "the transcript of reference " + n);
    check_codes(references[i], "reference " + n);
  }
  for (size_t i = 0; i < before.size(); ++i) {
    const std::string what = "chunk " + std::to_string(i + 1) + " spoken before";
    check_text(before[i].text, "text", what);
    check_codes(before[i], what);
  }
  std::vector<int32_t> rows = voice_rows(references);
  // An earlier chunk is a closed exchange: its text as the user, its speech as the assistant, each
  // followed by end_. Unlike in voice_rows, white space before a tag stays where it is.
  for (const Drama3Turn& turn : before) {
    append_text(rows, user_);
    append_text(rows, with_speaker_tag(turn.text));
    append_text(rows, end_);
    append_text(rows, assistant_);
    append_speech(rows, turn);
    append_text(rows, end_);
  }
  append_text(rows, user_);
  append_text(rows, with_speaker_tag(text));
  append_text(rows, end_);
  // No end_ follows, so the rows stop where the assistant's speech is to begin.
  append_text(rows, assistant_);
  // Both append methods write whole rows, so the division leaves no remainder. A prompt of exactly
  // max_prompt_rows_ rows is accepted.
  const size_t count = rows.size() / static_cast<size_t>(row_width());
  if (count > static_cast<size_t>(max_prompt_rows_)) {
    throw Error(ErrorCode::out_of_range,
                "the prompt takes " + std::to_string(count) + " rows, more than the model's " +
                    std::to_string(max_prompt_rows_) + "; give a shorter text or shorter references",
                "text");
  }
  return rows;
}

}  // namespace speech
