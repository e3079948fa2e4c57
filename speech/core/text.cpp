/*
 * Decodes, repairs and encodes UTF-8, and brings code points into the composed normal forms.
 * Decoding and sanitizing both step through the text by the lengths that utf8_sequence_length
 * reports. Normalising runs three passes in a fixed order: full decomposition, sorting of
 * combining marks, then composition. The lookups are binary searches over sorted tables, and the
 * normalisation lookups skip entries newer than the requested Unicode version.
 */
#include "speech/core/text.h"

#include <algorithm>

#include "speech/core/unicode_tables.h"

namespace speech {
namespace {

constexpr uint32_t hangul_first = 0xAC00;
constexpr uint32_t hangul_last = 0xD7A3;
constexpr uint32_t lead_first = 0x1100;
constexpr uint32_t vowel_first = 0x1161;
// One below the first trailing consonant, 0x11A8, so that a trail index of 0 can mean a syllable
// without one.
constexpr uint32_t trail_base = 0x11A7;

bool in_ranges(std::span<const unicode::CodePointRange> ranges, uint32_t cp) {
  // upper_bound finds the first range that starts after cp, so only the range before it can
  // contain cp. This needs ranges that are sorted and do not overlap.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](uint32_t c, const unicode::CodePointRange& r) { return c < r.first; });
  return it != ranges.begin() && cp <= std::prev(it)->last;
}

const unicode::Decomposition* find_decomposition(uint32_t cp, UnicodeVersion version) {
  auto table = unicode::decompositions;
  auto it = std::lower_bound(table.begin(), table.end(), cp,
                             [](const unicode::Decomposition& d, uint32_t c) { return d.code_point < c; });
  // An entry newer than the version counts as absent, so the code point passes through unchanged.
  if (it == table.end() || it->code_point != cp || it->version > static_cast<int>(version)) return nullptr;
  return &*it;
}

void decompose_code_point(uint32_t cp, bool compatibility, UnicodeVersion version, CodePoints& out) {
  if (cp >= hangul_first && cp <= hangul_last) {
    // Syllables are numbered by lead, vowel and trail, with 21 * 28 = 588 per lead. For 0xAC01, i
    // is 1, which gives 0x1100, 0x1161 and 0x11A8.
    const uint32_t i = cp - hangul_first;
    out.push_back(lead_first + i / 588);
    out.push_back(vowel_first + (i % 588) / 28);
    if (i % 28 != 0) out.push_back(trail_base + i % 28);
    return;
  }
  const unicode::Decomposition* d = find_decomposition(cp, version);
  if (d != nullptr && (!d->compatibility || compatibility)) {
    for (uint32_t k = 0; k < d->length; ++k) {
      // A mapping may contain code points that decompose further, so each one goes through the
      // same steps with the same flags.
      decompose_code_point(unicode::decomposition_code_points[d->first + k], compatibility, version, out);
    }
    return;
  }
  out.push_back(cp);
}

// The composite of a starter and the next code point, or 0 when they do not compose.
uint32_t compose_pair(uint32_t s, uint32_t x, UnicodeVersion version) {
  if (s >= lead_first && s <= 0x1112 && x >= vowel_first && x <= 0x1175) {
    return hangul_first + ((s - lead_first) * 21 + (x - vowel_first)) * 28;
  }
  // Only a syllable without a trail, whose offset is a multiple of 28, can take one: 0xAC00 with
  // 0x11A8 gives 0xAC01.
  if (s >= hangul_first && s <= hangul_last && (s - hangul_first) % 28 == 0 && x >= 0x11A8 && x <= 0x11C2) {
    return s + (x - trail_base);
  }
  auto table = unicode::composites;
  auto it = std::lower_bound(table.begin(), table.end(), std::pair{s, x},
                             [](const unicode::Composite& c, std::pair<uint32_t, uint32_t> key) {
                               return std::pair{c.first, c.second} < key;
                             });
  if (it == table.end() || it->first != s || it->second != x || it->version > static_cast<int>(version)) return 0;
  return it->composite;
}

CodePoints normalize_code_points(const CodePoints& input, bool compatibility, UnicodeVersion version) {
  CodePoints buffer;
  buffer.reserve(input.size());
  for (uint32_t cp : input) decompose_code_point(cp, compatibility, version, buffer);

  // Canonical ordering of every run of non-starters.
  for (size_t i = 0; i < buffer.size();) {
    if (combining_class(buffer[i], version) == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < buffer.size() && combining_class(buffer[j], version) != 0) ++j;
    // Marks are sorted only between starters, and stability keeps marks of equal class in their
    // given order. After 0x41, the marks 0x302 (230) and 0x323 (220) change places, which the
    // blocking test below relies on.
    std::stable_sort(buffer.begin() + static_cast<std::ptrdiff_t>(i), buffer.begin() + static_cast<std::ptrdiff_t>(j),
                     [version](uint32_t a, uint32_t b) { return combining_class(a, version) < combining_class(b, version); });
    i = j;
  }

  // Canonical composition.
  constexpr int last_is_starter = -1;
  CodePoints out;
  out.reserve(buffer.size());
  std::optional<size_t> starter;
  int marker = last_is_starter;
  for (uint32_t x : buffer) {
    const int k = combining_class(x, version);
    // x can reach the starter only if nothing was kept between them, or if the last kept mark has
    // a lower class. A later starter has class 0 and is therefore blocked by any kept mark.
    if (starter && (marker == last_is_starter || marker < k)) {
      const uint32_t composite = compose_pair(out[*starter], x, version);
      if (composite != 0) {
        // marker stays as it was because x leaves no mark behind. So 0x41, 0x323, 0x302 becomes
        // 0x1EA0 and then 0x1EAC.
        out[*starter] = composite;
        continue;
      }
    }
    out.push_back(x);
    if (k == 0) {
      starter = out.size() - 1;
      marker = last_is_starter;
    } else {
      marker = k;
    }
  }
  return out;
}

}  // namespace

Utf8Sequence utf8_sequence_length(std::string_view text, size_t position) {
  const auto b = static_cast<uint8_t>(text[position]);
  if (b < 0x80) return {1, true};
  size_t length = 0;
  // Some lead bytes narrow the range of the second byte: 0xE0 and 0xF0 to exclude overlong forms,
  // 0xED to exclude surrogates, and 0xF4 to stay within 0x10FFFF.
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b == 0xE0) {
    length = 3;
    low = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    length = 3;
  } else if (b == 0xED) {
    length = 3;
    high = 0x9F;
  } else if (b == 0xF0) {
    length = 4;
    low = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    length = 4;
  } else if (b == 0xF4) {
    length = 4;
    high = 0x8F;
  } else {
    return {1, false};
  }
  for (size_t k = 1; k < length; ++k) {
    // On truncation or a bad byte, k counts the bytes that fitted so far. It is at least 1, so
    // callers stepping by it always advance.
    if (position + k >= text.size()) return {k, false};
    const auto c = static_cast<uint8_t>(text[position + k]);
    const uint8_t lo = k == 1 ? low : 0x80;
    const uint8_t hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return {k, false};
  }
  return {length, true};
}

std::optional<CodePoints> decode_utf8(std::string_view text) {
  CodePoints out;
  out.reserve(text.size());
  // Indexed by sequence length, each mask keeps the lead byte's payload bits. For E2 82 AC, 0xE2
  // gives 2, then 0x82, then 0x20AC.
  static constexpr uint8_t payload_mask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  for (size_t i = 0; i < text.size();) {
    const Utf8Sequence s = utf8_sequence_length(text, i);
    if (!s.well_formed) return std::nullopt;
    uint32_t cp = static_cast<uint8_t>(text[i]) & payload_mask[s.length];
    for (size_t k = 1; k < s.length; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += s.length;
  }
  return out;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Sequence s = utf8_sequence_length(text, i);
    if (s.well_formed) out.append(text.substr(i, s.length));
    else out.append("\xEF\xBF\xBD");
    i += s.length;
  }
  return out;
}

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(const CodePoints& code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (uint32_t c : code_points) append_utf8(out, c);
  return out;
}

int combining_class(uint32_t cp, UnicodeVersion version) {
  auto table = unicode::combining_classes;
  auto it = std::upper_bound(table.begin(), table.end(), cp,
                             [](uint32_t c, const unicode::CombiningRange& r) { return c < r.first; });
  if (it == table.begin()) return 0;
  --it;
  // The range found may end before cp, since code points of class 0 lie in the gaps.
  if (cp > it->last || it->version > static_cast<int>(version)) return 0;
  return it->combining_class;
}

CodePoints normalize_nfc(const CodePoints& code_points, UnicodeVersion version) {
  return normalize_code_points(code_points, false, version);
}

CodePoints normalize_nfkc(const CodePoints& code_points, UnicodeVersion version) {
  return normalize_code_points(code_points, true, version);
}

bool is_space_code_point(uint32_t c) {
  // The controls 0x1C to 0x1F count as spaces here, although Unicode's White_Space property leaves
  // them out; the zero width space 0x200B does not count.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_letter_code_point(uint32_t c) { return in_ranges(unicode::letters, c); }
bool is_mark_code_point(uint32_t c) { return in_ranges(unicode::marks, c); }
bool is_number_code_point(uint32_t c) { return in_ranges(unicode::numbers, c); }

}  // namespace speech
