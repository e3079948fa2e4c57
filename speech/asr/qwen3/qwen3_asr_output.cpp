/*
 * Turns the decoder's raw text into a transcript and a language. The text is trimmed, runaway
 * repetitions are cut to one copy, and then, unless the caller named the language, it is split at
 * the marker: the part before it is searched for a language line, the part after it is the
 * transcript. The work is done on code points, so no cut can fall inside a character.
 */
#include "speech/asr/qwen3/qwen3_asr_output.h"

#include <stdexcept>

#include "speech/core/model_file.h"

namespace speech {
namespace {

bool is_line_separator(uint32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// Lower-cases ASCII and the Kelvin sign, one code point for one, so indexes stay valid. Other
// letters pass unchanged.
uint32_t fold(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp == 0x212A) return 'k';
  return cp;
}

uint32_t capitalize(uint32_t cp) {
  if (cp >= 'a' && cp <= 'z') return cp - 32;
  if (cp == 0x0131) return 'I';
  if (cp == 0x017F) return 'S';
  return cp;
}

bool same_span(const CodePoints& x, size_t a, size_t b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (x[a + i] != x[b + i]) return false;
  }
  return true;
}

}  // namespace

CodePoints decode_utf8_or_throw(const std::string& text) {
  std::optional<CodePoints> cps = decode_utf8(text);
  if (!cps) throw std::logic_error("the decoded text is not UTF-8");
  return std::move(*cps);
}

// `start` must not exceed the size of `x`; `find_language` checks the line's length before it
// passes the prefix's.
CodePoints trim_code_points(const CodePoints& x, size_t start) {
  size_t begin = start;
  size_t end = x.size();
  while (begin < end && is_space_code_point(x[begin])) ++begin;
  while (end > begin && is_space_code_point(x[end - 1])) --end;
  return CodePoints(x.begin() + static_cast<std::ptrdiff_t>(begin), x.begin() + static_cast<std::ptrdiff_t>(end));
}

// A run is cut to one code point only when longer than the threshold: with 3, "aaaa" becomes "a"
// while "aaa" stays.
CodePoints collapse_runs(const CodePoints& x, uint64_t threshold) {
  CodePoints out;
  for (size_t i = 0; i < x.size();) {
    size_t j = i;
    while (j < x.size() && x[j] == x[i]) ++j;
    if (j - i > threshold) out.push_back(x[i]);
    else out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(i), x.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
  return out;
}

// Cuts a block of up to `max_period` code points that occurs at least `threshold` times in a row
// to one copy. With threshold 2 and period limit 3, "xababab" copies "x", finds "ab" at index 1,
// extends it to the end and gives "xab".
CodePoints collapse_periods(const CodePoints& x, uint64_t threshold, uint64_t max_period) {
  const uint64_t size = x.size();
  const uint64_t t = threshold;
  CodePoints out;
  uint64_t base = 0;
  // A rest shorter than twice the threshold is copied without a search.
  while (size - base >= 2 * t) {
    bool found_any = false;
    const uint64_t last = size - base - 2 * t;
    for (uint64_t i = 0; i <= last; ++i) {
      const uint64_t m = base + i;
      uint64_t period = 0;
      // Shortest period first, so "aaaaaa" shrinks to "a" and not to "aa". The bound on `m + k *
      // t` keeps `same_span` inside the text.
      for (uint64_t k = 1; k <= max_period && m + k * t <= size; ++k) {
        bool repeats = true;
        for (uint64_t r = 1; r < t && repeats; ++r) repeats = same_span(x, m, m + r * k, k);
        if (repeats) {
          period = k;
          break;
        }
      }
      if (period == 0) {
        out.push_back(x[m]);
        continue;
      }
      uint64_t end = m + period * t;
      while (end + period <= size && same_span(x, m, end, period)) end += period;
      out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(m),
                 x.begin() + static_cast<std::ptrdiff_t>(m + period));
      // The search resumes after the last full copy; a partial one following it stays as ordinary
      // text.
      base = end;
      found_any = true;
      break;
    }
    if (!found_any) {
      // The loop has already copied the starts up to `base + last`, so just the final 2t - 1 code
      // points remain.
      out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(base + last + 1), x.end());
      return out;
    }
  }
  out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(base), x.end());
  return out;
}

Qwen3AsrOutput::Qwen3AsrOutput(const ModelFile& file)
    : Qwen3AsrOutput(file.get_string("qwen3-asr.prompt.asr_text"), file.get_string("qwen3-asr.prompt.language_prefix"),
                     file.get_string_array("qwen3-asr.language_names"),
                     file.get_u32("qwen3-asr.output.repetition_threshold"),
                     file.get_u32("qwen3-asr.output.repetition_max_period")) {}

Qwen3AsrOutput::Qwen3AsrOutput(std::string asr_text, const std::string& language_prefix,
                               const std::vector<std::string>& names, uint64_t repetition_threshold,
                               uint64_t repetition_max_period)
    : asr_text_(std::move(asr_text)),
      prefix_(decode_utf8_or_throw(language_prefix)),
      threshold_(repetition_threshold),
      max_period_(repetition_max_period) {
  // Kept as code points for `find_language`, which folds only the model's text: an entry must
  // already have its first letter capital and the others lower-case to match.
  for (const std::string& name : names) names_.push_back(decode_utf8_or_throw(name));
}

std::string Qwen3AsrOutput::cut_repetitions(const std::string& text) const {
  const CodePoints runs = collapse_runs(decode_utf8_or_throw(text), threshold_);
  return encode_utf8(collapse_periods(runs, threshold_, max_period_));
}

Qwen3AsrText Qwen3AsrOutput::parse(const std::string& raw, std::optional<int64_t> language) const {
  Qwen3AsrText result;
  const CodePoints trimmed = trim_code_points(decode_utf8_or_throw(raw), 0);
  // Empty text reports no language, even a requested one.
  if (trimmed.empty()) return result;
  const std::string s = cut_repetitions(encode_utf8(trimmed));
  if (language) {
    result.text = s;
    result.language = language;
    return result;
  }
  // Finding an empty marker would succeed at 0, so it counts as absent.
  const size_t m = asr_text_.empty() ? std::string::npos : s.find(asr_text_);
  if (m == std::string::npos) {
    result.text = encode_utf8(trim_code_points(decode_utf8_or_throw(s), 0));
    return result;
  }
  // The marker is whole UTF-8, so both sides of it decode. Later markers stay in the text.
  find_language(decode_utf8_or_throw(s.substr(0, m)), result);
  result.text = encode_utf8(trim_code_points(decode_utf8_or_throw(s.substr(m + asr_text_.size())), 0));
  return result;
}

void Qwen3AsrOutput::find_language(const CodePoints& p, Qwen3AsrText& result) const {
  static const CodePoints none_phrase = decode_utf8_or_throw("language none");
  CodePoints folded(p.size());
  for (size_t i = 0; i < p.size(); ++i) folded[i] = fold(p[i]);
  if (folded.size() >= none_phrase.size()) {
    for (size_t i = 0; i + none_phrase.size() <= folded.size(); ++i) {
      // The phrase anywhere before the marker means no language, whatever the lines say.
      if (std::equal(none_phrase.begin(), none_phrase.end(), folded.begin() + static_cast<std::ptrdiff_t>(i))) return;
    }
  }
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = start;
    while (end < p.size() && !is_line_separator(p[end])) ++end;
    const CodePoints line = trim_code_points(CodePoints(p.begin() + static_cast<std::ptrdiff_t>(start),
                                                        p.begin() + static_cast<std::ptrdiff_t>(end)),
                                             0);
    bool is_language_line = line.size() >= prefix_.size();
    for (size_t i = 0; is_language_line && i < prefix_.size(); ++i) is_language_line = fold(line[i]) == prefix_[i];
    // The first line with the prefix decides, even when its name is empty or unlisted.
    if (is_language_line) {
      const CodePoints name = trim_code_points(line, prefix_.size());
      if (name.empty()) return;
      for (size_t n = 0; n < names_.size(); ++n) {
        const CodePoints& entry = names_[n];
        // "english" and "ENGLISH" both match "English". The empty check above makes `name[0]`
        // valid.
        bool match = entry.size() == name.size() && capitalize(name[0]) == entry[0];
        for (size_t i = 1; match && i < name.size(); ++i) match = fold(name[i]) == entry[i];
        if (match) {
          result.language = static_cast<int64_t>(n);
          return;
        }
      }
      result.unlisted_language = encode_utf8(name);
      return;
    }
    if (end >= p.size()) break;
    start = end + 1;
  }
}

}  // namespace speech
