/*
 * Cuts a UTF-8 text into chunks, working on code points while counting the bytes they take in
 * UTF-8. split_drama3_text decodes the text, has split_speaker_segments part it at speaker tags
 * and hands each segment to split_text_pieces. That lifts out markup whole with markup_end, sends
 * the plain runs between to split_text_units, which tries ever finer cuts, and packs the results
 * greedily. Without a speaker tag those pieces are the chunks; otherwise each gets its tag back
 * and they are packed again, by bytes and by speakers. No function keeps state between calls.
 */
#include "speech/tts/drama3/drama3_chunks.h"

#include <algorithm>

#include "speech/core/error.h"

namespace speech {
namespace {

// The ranges must be sorted by first and must not overlap: the search finds the first range that
// starts after cp, so the one before it is the only range that can hold cp.
bool in_ranges(std::span<const unicode::CodePointRange> ranges, uint32_t cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](uint32_t v, const unicode::CodePointRange& r) { return v < r.first; });
  // Here cp lies before the first range or the table is empty, and stepping back would leave the
  // span.
  if (it == ranges.begin()) return false;
  --it;
  return cp <= it->last;
}

uint64_t utf8_size(uint32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

uint64_t utf8_size(const CodePoints& cps) {
  uint64_t n = 0;
  for (uint32_t cp : cps) n += utf8_size(cp);
  return n;
}

// White_Space, which leaves out the separators 0x1C to 0x1F.
bool is_white(uint32_t cp) {
  return (cp >= 9 && cp <= 13) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool all_white(const CodePoints& cps) {
  return std::all_of(cps.begin(), cps.end(), is_white);
}

CodePoints trim_white_space(const CodePoints& cps) {
  size_t a = 0, b = cps.size();
  while (a < b && is_white(cps[a])) ++a;
  while (b > a && is_white(cps[b - 1])) --b;
  return CodePoints(cps.begin() + static_cast<std::ptrdiff_t>(a), cps.begin() + static_cast<std::ptrdiff_t>(b));
}

CodePoints slice(const CodePoints& cps, size_t a, size_t b) {
  return CodePoints(cps.begin() + static_cast<std::ptrdiff_t>(a), cps.begin() + static_cast<std::ptrdiff_t>(b));
}

bool matches(const CodePoints& cps, size_t at, std::u32string_view what) {
  // Testing at first keeps the unsigned subtraction from wrapping around.
  if (at > cps.size() || cps.size() - at < what.size()) return false;
  for (size_t k = 0; k < what.size(); ++k) {
    if (cps[at + k] != what[k]) return false;
  }
  return true;
}

// A period between two digits is part of a number, so "3.14" has no end while "3. Then" has one. A
// period that is first or last in the text given here counts as an end, whatever stood beside it
// in a longer text.
bool is_sentence_end(const CodePoints& text, size_t i) {
  const uint32_t cp = text[i];
  if (cp == '.') {
    const bool inner = i > 0 && i + 1 < text.size();
    return !(inner && is_drama3_digit(text[i - 1]) && is_drama3_digit(text[i + 1]));
  }
  return cp == 0x0A || cp == '!' || cp == ';' || cp == '?' || cp == 0x2026 || cp == 0x3002 || cp == 0xFF01 ||
         cp == 0xFF1B || cp == 0xFF1F;
}

bool is_clause_mark(const CodePoints& text, size_t i) {
  const uint32_t cp = text[i];
  return cp == ',' || cp == ':' || cp == 0x3001 || cp == 0xFF0C || cp == 0xFF1A;
}

bool is_space_mark(const CodePoints& text, size_t i) { return text[i] == 0x20; }

// The last resort, which cuts between code points and so never inside a UTF-8 sequence. Five
// characters of 3 bytes with a budget of 6 give pieces of two, two and one.
std::vector<CodePoints> split_by_bytes(const CodePoints& text, uint64_t budget) {
  std::vector<CodePoints> out;
  size_t a = 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint64_t size = utf8_size(text[i]);
    // The test a < i gives each piece at least one code point, so a character larger than the
    // budget goes out alone and no empty piece appears.
    if (a < i && sum + size > budget) {
      out.push_back(slice(text, a, i));
      a = i;
      sum = 0;
    }
    sum += size;
  }
  if (a < text.size()) out.push_back(slice(text, a, text.size()));
  return out;
}

bool is_ascii_letter(uint32_t cp) { return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z'); }

// Finds the end of an element's closing tag, or none. It takes the longest name first and then
// shorter ones that stop at a word boundary: for "my-tag" the tries are "my-tag", "my-" and "my",
// each against the text after the opening tag.
std::optional<size_t> element_end(const CodePoints& text, size_t i) {
  if (i + 1 >= text.size() || !is_ascii_letter(text[i + 1])) return std::nullopt;
  size_t run_end = i + 2;
  while (run_end < text.size() && (is_drama3_word_char(text[run_end]) || text[run_end] == '-')) ++run_end;
  for (size_t c = run_end; c >= i + 2; --c) {
    const bool before = is_drama3_word_char(text[c - 1]);
    const bool at = c < text.size() && is_drama3_word_char(text[c]);
    if (before == at) continue;
    size_t close = c;
    while (close < text.size() && text[close] != '>') ++close;
    // Shorter names cannot help: the characters given up are word characters and hyphens, so a '>'
    // would still be missing.
    if (close == text.size()) return std::nullopt;
    CodePoints tag = {'<', '/'};
    tag.insert(tag.end(), text.begin() + static_cast<std::ptrdiff_t>(i + 1), text.begin() + static_cast<std::ptrdiff_t>(c));
    tag.push_back('>');
    auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(close + 1), text.end(), tag.begin(), tag.end());
    if (found != text.end()) return static_cast<size_t>(found - text.begin()) + tag.size();
  }
  return std::nullopt;
}

std::string join_pieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '\n';
    out += pieces[i];
  }
  return out;
}

}  // namespace

bool is_drama3_digit(uint32_t code_point) { return in_ranges(drama3_tables::digits, code_point); }
bool is_drama3_word_char(uint32_t code_point) { return in_ranges(drama3_tables::words, code_point); }

// A length of 0 means that no complete tag starts here. The digits stay text, so leading zeros
// survive and no number can overflow.
SpeakerTag read_speaker_tag(const CodePoints& text, size_t position) {
  static constexpr std::u32string_view open = U"<|speaker:";
  if (!matches(text, position, open)) return {};
  size_t p = position + open.size();
  std::string digits;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') digits += static_cast<char>(text[p++]);
  if (digits.empty() || !matches(text, p, U"|>")) return {};
  // p stands behind the digits, and the 2 covers the closing bar and bracket: with two digits the
  // length is 10 + 2 + 2 = 14.
  return {p + 2 - position, digits};
}

// Tries bar markup, then an element, then brackets. A result other than i lies behind it, which is
// how split_text_pieces tells markup from plain text and moves on.
size_t markup_end(const CodePoints& text, size_t i) {
  if (i >= text.size()) return i;
  if (matches(text, i, U"<|")) {
    size_t p = i + 2;
    while (p < text.size() && text[p] != '|' && text[p] != '>') ++p;
    if (p + 1 < text.size() && text[p] == '|' && text[p + 1] == '>') return p + 2;
  }
  if (text[i] == '<') {
    if (auto end = element_end(text, i)) return *end;
  }
  if (text[i] == '[' && i + 1 < text.size()) {
    // A second '[' ends the scan without a span, so of nested brackets only the innermost pair is
    // taken whole.
    size_t p = i + 1;
    while (p < text.size() && text[p] != '[' && text[p] != ']') ++p;
    if (p < text.size() && text[p] == ']') return p + 1;
  }
  return i;
}

// Joining the units gives the text back unchanged, since each mark stays at the end of its part.
// Only parts over the budget go one level down, and level 3 ends the recursion. With a budget of
// 10, "alpha, beta gamma delta" is first cut after the comma; the 17 bytes left over are then cut
// at spaces.
std::vector<CodePoints> split_text_units(const CodePoints& text, uint64_t budget, int level) {
  if (level >= 3) return split_by_bytes(text, budget);
  bool (*test)(const CodePoints&, size_t) = level == 0 ? is_sentence_end : level == 1 ? is_clause_mark : is_space_mark;
  std::vector<CodePoints> parts;
  size_t a = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (test(text, i)) {
      parts.push_back(slice(text, a, i + 1));
      a = i + 1;
    }
  }
  if (a < text.size()) parts.push_back(slice(text, a, text.size()));
  std::vector<CodePoints> out;
  for (CodePoints& part : parts) {
    if (utf8_size(part) > budget) {
      for (CodePoints& unit : split_text_units(part, budget, level + 1)) out.push_back(std::move(unit));
    } else {
      out.push_back(std::move(part));
    }
  }
  return out;
}

// A text within the budget comes back as it is, outer spaces included; one that had to be cut has
// its pieces trimmed.
std::vector<CodePoints> split_text_pieces(const CodePoints& text, uint64_t budget) {
  if (all_white(text)) return {};
  if (utf8_size(text) <= budget) return {text};
  std::vector<CodePoints> atoms;
  size_t s = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t e = markup_end(text, i);
    if (e == i) {
      ++i;
      continue;
    }
    if (s < i) {
      for (CodePoints& unit : split_text_units(slice(text, s, i), budget, 0)) atoms.push_back(std::move(unit));
    }
    // Markup becomes one atom whatever its size, so a piece can exceed the budget when a single
    // span does.
    atoms.push_back(slice(text, i, e));
    s = i = e;
  }
  if (s < text.size()) {
    for (CodePoints& unit : split_text_units(slice(text, s, text.size()), budget, 0)) atoms.push_back(std::move(unit));
  }
  std::vector<CodePoints> packed;
  CodePoints current;
  uint64_t sum = 0;
  for (const CodePoints& atom : atoms) {
    const uint64_t size = utf8_size(atom);
    // An oversized atom gets a piece to itself, because an empty piece is never closed. Sizes are
    // taken before trimming: with a budget of 6, "A." and " B." make 5 bytes, and " C." would make
    // 8, so it starts the next piece.
    if (!current.empty() && sum + size > budget) {
      packed.push_back(std::move(current));
      current.clear();
      sum = 0;
    }
    current.insert(current.end(), atom.begin(), atom.end());
    sum += size;
  }
  packed.push_back(std::move(current));
  std::vector<CodePoints> out;
  for (const CodePoints& piece : packed) {
    CodePoints trimmed = trim_white_space(piece);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

std::optional<std::vector<SpeakerSegment>> split_speaker_segments(const CodePoints& text) {
  // Text before the first tag belongs to speaker "0". This segment stays, perhaps empty, when the
  // text opens with a tag.
  std::vector<SpeakerSegment> segments{{"0", {}}};
  size_t from = 0;
  size_t p = 0;
  while (p < text.size()) {
    SpeakerTag tag = read_speaker_tag(text, p);
    if (tag.length > 0) {
      segments.back().text = slice(text, from, p);
      segments.push_back({std::move(tag.digits), {}});
      from = p = p + tag.length;
    } else {
      ++p;
    }
  }
  if (segments.size() == 1) return std::nullopt;
  segments.back().text = slice(text, from, text.size());
  return segments;
}

std::vector<std::string> split_drama3_text(const std::string& text, uint64_t chunk_bytes, uint64_t chunk_speakers) {
  const std::optional<CodePoints> cps = decode_utf8(text);
  if (!cps) throw Error(ErrorCode::invalid_argument, "the text is not valid UTF-8; give UTF-8", "text");
  std::vector<std::string> chunks;
  const auto segments = split_speaker_segments(*cps);
  if (!segments) {
    for (const CodePoints& piece : split_text_pieces(*cps, chunk_bytes)) chunks.push_back(encode_utf8(piece));
    return chunks;
  }
  std::vector<std::string> pieces;
  std::vector<std::string> speakers;
  uint64_t bytes = 0;
  auto close = [&] {
    chunks.push_back(join_pieces(pieces));
    pieces.clear();
    speakers.clear();
    bytes = 0;
  };
  for (const SpeakerSegment& segment : *segments) {
    if (all_white(segment.text)) continue;
    for (const CodePoints& piece : split_text_pieces(segment.text, chunk_bytes)) {
      std::string tagged = "<|speaker:" + segment.speaker + "|> " + encode_utf8(piece);
      const uint64_t size = tagged.size();
      const bool known = std::find(speakers.begin(), speakers.end(), segment.speaker) != speakers.end();
      // A speaker already in the chunk adds nothing to the speaker count. An empty chunk is never
      // closed, so a piece too large for the budget still goes out. The tag counts as bytes: 14
      // for the tag and its space plus 4 letters make 18, and a second such piece passes a budget
      // of 20.
      if (!pieces.empty() && ((!known && speakers.size() >= chunk_speakers) || bytes + size > chunk_bytes)) close();
      // Searched anew because close() may just have emptied the list, which leaves known out of
      // date.
      if (std::find(speakers.begin(), speakers.end(), segment.speaker) == speakers.end()) {
        speakers.push_back(segment.speaker);
      }
      pieces.push_back(std::move(tagged));
      bytes += size;
    }
  }
  if (!pieces.empty()) close();
  return chunks;
}

}  // namespace speech
