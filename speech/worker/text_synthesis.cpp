/*
 * Speaks a text through one or more engine requests and passes the samples to a callback as they
 * arrive. speak() starts with the whole text or with its sentences. speak_piece() runs one
 * request, and when the engine refuses the piece as too long before giving any sound,
 * split_and_speak() cuts it finer and calls speak_piece() again. Samples come back through push(),
 * which uses silence counts kept across requests to fill the gap between sentences. The object
 * holds the state of one text, so synthesize_text() makes a new one per call.
 */
#include "speech/worker/text_synthesis.h"

#include <algorithm>
#include <cmath>

#include "speech/worker/failure.h"
#include "speech/worker/handles.h"
#include "speech/worker/utf8.h"

namespace speech::worker {
namespace {

constexpr uint32_t kClosers[] = {0x300D, 0x300F, 0xFF09, 0x3011, 0x3015, 0x3009, 0x300B, 0xFF3D, 0xFF5D,
                                 0xFF63, 0x201D, 0x2019, 0x22,   0x27,   0x29,   0x5D,   0x7D};

bool is_closer(uint32_t c) { return std::find(std::begin(kClosers), std::end(kClosers), c) != std::end(kClosers); }

// These marks cut even with no space after them, as Chinese and Japanese text has none there; '.'
// or ',' needs a space or the end of the text.
bool is_full_width_mark(uint32_t c, int level) {
  if (level == 0) return c == 0x3002 || c == 0xFF61 || c == 0xFF01 || c == 0xFF0E || c == 0xFF1F;
  return c == 0x3001 || c == 0xFF0C || c == 0xFF1B || c == 0xFF64;
}

bool is_mark(uint32_t c, int level) {
  if (level == 0) return c == '.' || c == '!' || c == '?' || is_full_width_mark(c, 0);
  if (level == 1) return c == ',' || c == ';' || is_full_width_mark(c, 1);
  return false;
}

void add_trimmed_piece(std::string_view text, std::vector<std::string>& pieces) {
  // start at the text's size means nothing visible was found yet; with end at 0, a blank text
  // fails the last test and adds no piece.
  size_t start = text.size(), end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const auto [c, n] = utf8_char_at(text, pos);
    if (!is_space_code_point(c)) {
      if (start == text.size()) start = pos;
      end = pos + n;
    }
    pos += n;
  }
  if (end > start) pieces.emplace_back(text.substr(start, end - start));
}

bool is_too_long(const Failure& f) { return f.code() == "out_of_range" && f.option() == "text"; }

class TextSynthesis {
 public:
  TextSynthesis(speech_model* model, const OptionSettings& options, bool whole_first, SamplesCallback on_samples,
                speech_progress_callback on_progress, void* user, Cancellation& cancellation)
      : model_(model), options_(options), whole_first_(whole_first), on_progress_(on_progress), user_(user),
        cancellation_(cancellation), on_samples_(on_samples) {
    const InfoPtr info = model_info(model);
    // The pause in samples: at 16 kHz, 16000 * 0.9 = 14400.
    pause_ = static_cast<uint64_t>(std::llround(speech_model_sample_rate(info.get()) * 0.9));
    // The smaller maximum of the two length options decides: 30 seconds sets split_. A model that
    // takes neither leaves this infinite, and its text is never cut.
    double least = INFINITY;
    for (const char* name : {"seconds", "max_seconds"}) {
      const auto id = option_by_name(name);
      if (!id || speech_model_takes_option(info.get(), *id) <= 0) continue;
      double minimum = 0, maximum = 0;
      int32_t exclusive = 0;
      check_status(speech_model_info_option_range(info.get(), *id, &minimum, &maximum, &exclusive));
      least = std::min(least, maximum);
    }
    split_ = least < 60;
    const auto seed = option_by_name("seed");
    seed_id_ = seed.value_or(-1);
    // A seed from the caller reaches each request through options_; without one, the seed of the
    // first finished request is repeated for the later ones.
    own_seed_ = seed && speech_model_takes_option(info.get(), *seed) > 0 &&
                std::none_of(options_.begin(), options_.end(), [&](const OptionSetting& v) { return v.id == *seed; });
  }

  std::optional<SynthesisOutcome> speak(const std::string& text) {
    bool tried_sentences = false;
    if (split_ && !whole_first_) {
      tried_sentences = true;
      const std::vector<std::string> pieces = split_text(text, 0);
      // With fewer than two sentences the text is spoken whole below, at level 1, since another
      // cut at sentences would give the same single piece.
      if (pieces.size() >= 2) {
        for (size_t i = 0; i < pieces.size(); ++i) {
          if (i > 0) sentence_start_ = true;
          if (!speak_piece(pieces[i], 1, true)) break;
        }
        return outcome();
      }
    }
    if (split_) {
      speak_piece(text, tried_sentences ? 1 : 0, true);
    } else {
      speak_piece(text, 0, false);
    }
    return outcome();
  }

  static int32_t push_samples(const float* samples, size_t count, void* self) {
    return static_cast<TextSynthesis*>(self)->push(samples, count);
  }

 private:
  std::optional<SynthesisOutcome> outcome() const {
    if (stopped_) return std::nullopt;
    return SynthesisOutcome{stop_, seed_, delivered_, requests_};
  }

  static bool near_silent(float x) { return std::fabs(x) <= 0.01f; }

  int32_t deliver(const float* samples, size_t count) {
    delivered_ += count;
    return on_samples_(samples, count, user_);
  }

  // Held samples count as trailing silence, so a piece that was quiet throughout shortens the
  // padding before the next sound.
  int32_t flush_held() {
    if (held_.empty()) return 0;
    std::vector<float> held;
    held.swap(held_);
    trailing_silence_ += held.size();
    return deliver(held.data(), held.size());
  }

  // After a sentence start, quiet chunks are held back, because the padding needed is unknown
  // until the first audible sample shows how much silence there already is. Then the zeros, the
  // held samples and the chunk go out in that order.
  int32_t push(const float* samples, size_t count) {
    piece_samples_ += count;
    if (sentence_start_) {
      size_t quiet = 0;
      while (quiet < count && near_silent(samples[quiet])) ++quiet;
      if (quiet == count) {
        held_.insert(held_.end(), samples, samples + count);
        return 0;
      }
      sentence_start_ = false;
      // At 16 kHz, with 2000 quiet samples ending the last sentence, 1000 held and 400 opening
      // this chunk, the gap is 3400 and 14400 - 3400 = 11000 zeros are added.
      const uint64_t gap = quiet + held_.size() + trailing_silence_;
      if (gap < pause_) {
        const std::vector<float> zeros(pause_ - gap, 0.0f);
        if (const int32_t r = deliver(zeros.data(), zeros.size())) return r;
      }
      if (const int32_t r = flush_held()) return r;
    }
    size_t last = count;
    for (size_t i = count; i > 0; --i) {
      if (!near_silent(samples[i - 1])) {
        last = i - 1;
        break;
      }
    }
    // With 160 samples and the last audible one at index 99, 160 - 1 - 99 = 60 quiet ones trail. A
    // wholly quiet chunk extends the earlier run instead.
    if (last < count) {
      trailing_silence_ = count - 1 - last;
    } else {
      trailing_silence_ += count;
    }
    return deliver(samples, count);
  }

  // level is the first kind of cut to try if the piece is refused; with may_cut false the refusal
  // is thrown on. A false result tells the callers to speak no further pieces.
  bool speak_piece(const std::string& piece, int level, bool may_cut) {
    int32_t status = 0;
    RequestPtr request;
    piece_samples_ = 0;
    try {
      request = new_request(model_);
      check_status(speech_request_set_text(request.get(), piece.c_str()));
      apply_options(request.get(), options_);
      // Every later piece of the text uses the seed the model drew for the first.
      if (drawn_seed_) check_status(speech_request_set_int(request.get(), seed_id_, seed_));
      if (on_progress_ != nullptr) check_status(speech_request_set_progress(request.get(), on_progress_, user_));
      status = run_under(cancellation_, request.get(),
                         [&] { return speech_synthesize(request.get(), &TextSynthesis::push_samples, this); });
      check_status(status);
    } catch (const Failure& f) {
      // Cutting speaks the piece again from its beginning, so it is allowed only while no samples
      // have come; otherwise its start would be heard twice.
      if (may_cut && is_too_long(f) && piece_samples_ == 0) return split_and_speak(piece, level, f);
      throw;
    }
    if (status == SPEECH_CANCELLED) {
      stopped_ = true;
      return false;
    }
    // A piece that stayed quiet to its end still has its samples in held_; without this, those of
    // the last piece would never be delivered.
    if (flush_held() != 0) {
      stopped_ = true;
      return false;
    }
    const speech_result* result = speech_request_result(request.get());
    // Counted after success, so refused attempts are not in the total.
    ++requests_;
    if (requests_ == 1) {
      seed_ = speech_result_seed(result);
      if (own_seed_) drawn_seed_ = true;
    }
    stop_ = speech_result_stop(result);
    return stop_ == SPEECH_STOP_COMPLETE;
  }

  // Uses the first level, from the given one on, that yields two pieces or more. "A first sentence
  // here." has no comma at level 1, so it is cut into four words at level 2.
  bool split_and_speak(const std::string& piece, int level, const Failure& refusal) {
    std::vector<std::string> pieces = split_text(piece, level);
    while (pieces.size() < 2) {
      if (level >= 2) {
        throw Failure(refusal.code(), refusal.option(),
                      "\"" + shorten_for_message(piece) +
                          "\" has no comma or space to cut it at, and is too long for one request: " + refusal.what());
      }
      pieces = split_text(piece, ++level);
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
      bool ok;
      if (level == 0) {
        // For the first piece the flag stays as it is, since a pause after the sentence before may
        // still be due.
        if (i > 0) sentence_start_ = true;
        ok = speak_piece(pieces[i], 1, true);
      } else if (level == 1) {
        ok = speak_piece(pieces[i], 2, true);
      } else {
        ok = speak_piece(pieces[i], 2, false);
      }
      if (!ok) return false;
    }
    return true;
  }

  speech_model* model_;
  OptionSettings options_;
  bool whole_first_;
  speech_progress_callback on_progress_;
  void* user_;
  Cancellation& cancellation_;
  SamplesCallback on_samples_;
  uint64_t pause_ = 0;
  bool sentence_start_ = false;
  std::vector<float> held_;
  uint64_t trailing_silence_ = 0;
  // Samples received for the current request, held ones included; delivered_ counts what went to
  // the callback, padding included.
  uint64_t piece_samples_ = 0;
  uint64_t delivered_ = 0;
  bool split_ = false;
  bool own_seed_ = false;
  bool drawn_seed_ = false;
  int32_t seed_id_ = -1;
  bool stopped_ = false;
  int32_t stop_ = SPEECH_STOP_COMPLETE;
  int64_t seed_ = -1;
  uint64_t requests_ = 0;
};

}  // namespace

// pos must lie inside the text. A malformed byte comes back as its own value, so a lone 0xA0
// counts as a space and split_text() cuts there at level 2.
std::pair<uint32_t, size_t> utf8_char_at(std::string_view text, size_t pos) {
  const Utf8Sequence sequence = utf8_sequence_length(text, pos);
  if (!sequence.well_formed) return {static_cast<uint8_t>(text[pos]), 1};
  return {(*decode_utf8(text.substr(pos, sequence.length)))[0], sequence.length};
}

std::vector<std::string> split_text(std::string_view text, int level) {
  std::vector<std::string> pieces;
  size_t piece_start = 0;
  size_t pos = 0;
  auto cut = [&](size_t p) {
    add_trimmed_piece(text.substr(piece_start, p - piece_start), pieces);
    piece_start = p;
  };
  while (pos < text.size()) {
    const auto [c, n] = utf8_char_at(text, pos);
    if (level == 2) {
      pos += n;
      if (is_space_code_point(c)) cut(pos);
      continue;
    }
    if (level == 0 && (c == '\n' || c == '\r')) {
      pos += n;
      cut(pos);
      continue;
    }
    if (!is_mark(c, level)) {
      pos += n;
      continue;
    }
    bool full_width = false;
    size_t end = pos;
    // Takes a run of marks and closers as one, so the quote in "Go." stays with its sentence.
    while (end < text.size()) {
      const auto [d, m] = utf8_char_at(text, end);
      if (is_mark(d, level)) {
        full_width = full_width || is_full_width_mark(d, level);
      } else if (!is_closer(d)) {
        break;
      }
      end += m;
    }
    pos = end;
    // In 3.14 the run ends before a digit, so nothing is cut. The end test must come before the
    // read of the next character, which would otherwise lie outside the text.
    if (full_width || end == text.size() || is_space_code_point(utf8_char_at(text, end).first)) cut(end);
  }
  add_trimmed_piece(text.substr(piece_start), pieces);
  return pieces;
}

std::string shorten_for_message(std::string_view text) {
  size_t pos = 0;
  for (int i = 0; i < 24 && pos < text.size(); ++i) pos += utf8_char_at(text, pos).second;
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\xE2\x80\xA6";
}

std::optional<SynthesisOutcome> synthesize_text(speech_model* model, const std::string& text, const OptionSettings& options,
                                                bool whole_first, SamplesCallback on_samples,
                                                speech_progress_callback on_progress, void* user,
                                                Cancellation& cancellation) {
  TextSynthesis synthesis(model, options, whole_first, on_samples, on_progress, user, cancellation);
  return synthesis.speak(text);
}

}  // namespace speech::worker
