/*
 * Ranks keyboard candidates, matches typed letters against pinyin readings, and prepares readings
 * and vocabulary terms for the keyboard. Reordering is confined to candidates covering the same
 * input span as the first one, and every order built here from candidates passes through
 * ValidateRanking before it is returned, so none is lost, added or repeated. Readings are
 * lowercase syllables separated by spaces; one shared syllable check serves typed matching, stored
 * readings and generated ones. The JSON functions at the end carry these values in and out.
 */
#include "core/domain/keyboard.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "core/domain/hotwords.h"
#include "core/domain/utf8_chars.h"
#include "core/support/json.h"
#include "core/support/text.h"

namespace tovami::domain {
namespace {

// The functions below keep their result in a static, so each hands out one shared object that can
// be recognized by comparison.
support::Err Fixed(const char* text) { return support::NewError(text); }

bool Syllable(std::string_view s) {
  // Six letters are enough for the longest pinyin syllables, such as "zhuang". Digits, capitals
  // and "ü" are refused, so tones must be stripped and "ü" written as "v" beforehand.
  return !s.empty() && s.size() <= 6 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Syllables of a reading, or empty when the reading is not within the bounds.
std::vector<std::string_view> Syllables(std::string_view reading, std::size_t min,
                                        std::size_t max) {
  if (reading.size() > kMaxReadingBytes) return {};
  std::vector<std::string_view> parts = internal::SplitSpaces(reading);
  // An empty result means refusal, which is unambiguous only because callers ask for at least one
  // syllable.
  if (parts.size() < min || parts.size() > max) return {};
  if (!std::all_of(parts.begin(), parts.end(), Syllable)) return {};
  return parts;
}

std::vector<RankedCandidate> Identity(const std::vector<KeyboardCandidate>& candidates) {
  std::vector<RankedCandidate> out;
  out.reserve(candidates.size());
  // The producer's own order with no scores is the starting point that promotion then changes.
  for (const auto& c : candidates) out.push_back({c.ID, std::nullopt});
  return out;
}

support::Err ValidateKeyboardRanking(const std::vector<KeyboardCandidate>& candidates,
                                     const std::vector<RankedCandidate>& ranking) {
  // Copies only the Candidate part of each item, so spans play no role in this check.
  return ValidateRanking(std::vector<Candidate>(candidates.begin(), candidates.end()), ranking);
}

}  // namespace

const support::Err& ErrRankingChangesCandidates() {
  static const support::Err err = Fixed("ranking must preserve a nonempty candidate set");
  return err;
}
const support::Err& ErrEmptyKeyboardCandidates() {
  static const support::Err err = Fixed("empty keyboard candidate set");
  return err;
}
const support::Err& ErrIncompatibleKeyboardCandidate() {
  static const support::Err err = Fixed("unknown or incompatible keyboard candidate");
  return err;
}
const support::Err& ErrIncompleteKeyboardOrder() {
  static const support::Err err = Fixed("incomplete keyboard order");
  return err;
}
const support::Err& ErrInvalidKeyboardOrder() {
  static const support::Err err = Fixed("invalid keyboard order");
  return err;
}
const support::Err& ErrIncompleteKeyboardScores() {
  static const support::Err err = Fixed("incomplete keyboard comparison scores");
  return err;
}
const support::Err& ErrNonfiniteKeyboardScore() {
  static const support::Err err = Fixed("nonfinite keyboard score");
  return err;
}
const support::Err& ErrInvalidKeyboardReading() {
  static const support::Err err =
      Fixed("keyboard reading requires bounded lowercase pinyin syllables separated by spaces");
  return err;
}
const support::Err& ErrInvalidKeyboardProjection() {
  static const support::Err err = Fixed("invalid or over-budget keyboard vocabulary projection");
  return err;
}

support::Err ValidateRanking(const std::vector<Candidate>& candidates,
                             const std::vector<RankedCandidate>& ranking) {
  // Equal sizes, together with the known and unrepeated ids checked below, make the ranking an
  // exact permutation of the candidates.
  if (candidates.empty() || ranking.size() != candidates.size()) {
    return ErrRankingChangesCandidates();
  }
  std::unordered_set<std::string_view> ids;
  for (const Candidate& c : candidates) {
    // The insertion does the duplicate test and comes last, so an empty field is refused before
    // the id is recorded.
    if (c.ID.empty() || c.Text.empty() || c.Source.empty() || !ids.insert(c.ID).second) {
      return support::NewError("invalid or duplicate producer candidate: " + support::Quote(c.ID));
    }
  }
  std::unordered_set<std::string_view> used;
  for (const RankedCandidate& r : ranking) {
    if (!ids.contains(r.ID) || !used.insert(r.ID).second) {
      return support::NewError("unknown or duplicate ranked candidate: " + support::Quote(r.ID));
    }
    // A missing score is fine; only a present one has to be finite.
    if (r.Score && !std::isfinite(*r.Score)) {
      return support::NewError("nonfinite ranking score: " + support::Quote(r.ID));
    }
  }
  return nullptr;
}

bool KeyboardRankEligible(const KeyboardCandidate& first, const KeyboardCandidate& candidate) {
  // The first candidate is eligible for its own place even when its span is empty or negative, and
  // in that case only candidates equal to it are.
  if (candidate == first) return true;
  // With a first span of 0 to 4, another candidate over 0 to 4 qualifies and one over 0 to 2 does
  // not, since swapping them would change how much input is consumed.
  return 0 <= first.Start && first.Start < first.End && candidate.Start == first.Start &&
         candidate.End == first.End;
}

support::Result<std::vector<RankedCandidate>> PromoteKeyboardCandidate(
    const std::vector<KeyboardCandidate>& candidates, std::string_view id) {
  if (candidates.empty()) return support::Fail(ErrEmptyKeyboardCandidates());
  std::vector<RankedCandidate> ranking = Identity(candidates);
  // Checked before the search, so ids are known to be unique and the first hit is the only one.
  if (auto err = ValidateKeyboardRanking(candidates, ranking)) return support::Fail(err);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].ID != id) continue;
    if (!KeyboardRankEligible(candidates[0], candidates[i])) break;
    // Moves one entry to the front and shifts those before it back by one: promoting c in a, b, c,
    // d gives c, a, b, d. For the first candidate this changes nothing.
    std::rotate(ranking.begin(), ranking.begin() + static_cast<std::ptrdiff_t>(i),
                ranking.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return ranking;
  }
  return support::Fail(ErrIncompatibleKeyboardCandidate());
}

support::Result<std::vector<RankedCandidate>> OrderKeyboardCandidates(
    const std::vector<KeyboardCandidate>& candidates, const std::vector<std::string>& order) {
  if (candidates.empty()) return support::Fail(ErrEmptyKeyboardCandidates());
  std::unordered_set<std::string_view> eligible;
  for (const auto& c : candidates) {
    if (KeyboardRankEligible(candidates[0], c)) eligible.insert(c.ID);
  }
  // The order must list the eligible ids exactly; leaving out the ineligible ones is required, not
  // optional.
  if (order.size() != eligible.size()) return support::Fail(ErrIncompleteKeyboardOrder());
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : order) {
    if (!eligible.contains(id) || !seen.insert(id).second) {
      return support::Fail(ErrInvalidKeyboardOrder());
    }
  }
  std::vector<RankedCandidate> ranking;
  ranking.reserve(candidates.size());
  std::size_t next = 0;
  // Ineligible candidates keep their positions and the given order fills the other slots. With
  // candidates a, x, b where x is ineligible, the order b, a gives b, x, a.
  for (const auto& c : candidates) {
    // Eligible candidates that share an id outnumber the order; the extra ones keep their own
    // id and are refused as duplicates below.
    if (KeyboardRankEligible(candidates[0], c) && next < order.size()) {
      ranking.push_back({order[next++], std::nullopt});
    } else {
      ranking.push_back({c.ID, std::nullopt});
    }
  }
  if (auto err = ValidateKeyboardRanking(candidates, ranking)) return support::Fail(err);
  return ranking;
}

support::Result<std::vector<std::size_t>> CompareKeyboardScores(const std::vector<double>& scores,
                                                                std::size_t count) {
  if (count == 0 || count != scores.size()) return support::Fail(ErrIncompleteKeyboardScores());
  // Has to precede the sort: NaN breaks the strict ordering that sorting relies on.
  if (!std::all_of(scores.begin(), scores.end(), [](double s) { return std::isfinite(s); })) {
    return support::Fail(ErrNonfiniteKeyboardScore());
  }
  // The result holds indexes into scores, best first, not the scores themselves.
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so equal scores keep the producer's order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  // The producer's first choice, index 0, gives way only when the best score beats it by more than
  // the margin. Otherwise it moves back to the front and the rest keep their sorted order: 2, 1, 0
  // becomes 0, 2, 1.
  if (scores[order[0]] - scores[0] <= kKeyboardScoreMargin) {
    auto zero = std::find(order.begin(), order.end(), std::size_t{0});
    std::rotate(order.begin(), zero, zero + 1);
  }
  return order;
}

bool MatchKeyboardReading(std::string_view typed, std::string_view reading) {
  // Tells whether the typed letters can spell the whole reading, each syllable being given in
  // full, by its first letter, or by its zh, ch or sh. All these possibilities are followed at
  // once instead of choosing one per syllable, because an early choice can block a later one.
  if (typed.empty() || typed.size() > kMaxTypedBytes) return false;
  if (!std::all_of(typed.begin(), typed.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || c == '\''; })) {
    return false;
  }
  const std::vector<std::string_view> syllables = Syllables(reading, 2, kMaxCompletionSyllables);
  if (syllables.empty()) return false;

  const std::size_t n = typed.size();
  // at[p] is set when the syllables handled so far can use up exactly the first p typed bytes.
  // Before the first syllable only position 0 is reachable.
  std::vector<char> at(n + 1, 0);
  at[0] = 1;
  for (std::string_view syllable : syllables) {
    std::vector<char> next(n + 1, 0);
    // For "zhong" these are "zhong", "z" and "zh". The third stays empty for other syllables and
    // is skipped below.
    std::string_view spellings[3] = {syllable, syllable.substr(0, 1), {}};
    if (syllable.starts_with("zh") || syllable.starts_with("ch") || syllable.starts_with("sh")) {
      spellings[2] = syllable.substr(0, 2);
    }
    for (std::size_t p = 0; p <= n; ++p) {
      if (!at[p]) continue;
      // For "gan" against "ga an", the first syllable reaches 2 by "ga" and 1 by "g". From 2 only
      // "n" is left and fails, but from 1 "an" reaches 3, the end, so it matches.
      std::size_t q = p;
      // One apostrophe may stand between syllables, as in "xi'an". A leading, doubled or trailing
      // one is never consumed, so it makes the match fail.
      if (q > 0 && q < n && typed[q] == '\'') ++q;
      for (std::string_view s : spellings) {
        if (!s.empty() && typed.substr(q).starts_with(s)) next[q + s.size()] = 1;
      }
    }
    // Replacing the set forces every syllable to use at least one letter; none can be left out.
    at = std::move(next);
  }
  // All typed letters must be used up, not just a prefix of them.
  return at[n] != 0;
}

bool ValidKeyboardCompletion(const KeyboardCompletion& completion, std::string_view typed) {
  if (completion.Input != typed || !support::IsValidUtf8(completion.Text)) return false;
  // One character per syllable: a text of two characters needs a reading such as "ni hao".
  if (support::CodePointCount(completion.Text) != internal::SplitSpaces(completion.Reading).size()) {
    return false;
  }
  // Also refuses an empty completion, whose counts agree at zero, because a reading here needs at
  // least two syllables.
  if (!MatchKeyboardReading(typed, completion.Reading)) return false;
  const std::u32string chars = support::DecodeUtf8(completion.Text);
  return std::all_of(chars.begin(), chars.end(), [](char32_t c) { return support::IsHan(c); });
}

std::string NormalizeKeyboardPinyin(std::string_view text) {
  std::string out;
  // A space is only remembered here and written when another character follows, which drops
  // leading and trailing spaces and shrinks runs to one.
  bool pending_space = false;
  for (const internal::Utf8Char& c : internal::Utf8Chars(text)) {
    if (!c.valid) {
      // Broken bytes are kept as they are instead of vanishing; being outside a to z, they make
      // ValidateKeyboardPinyin refuse the reading.
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(c.pos, c.size));
      continue;
    }
    char32_t cp = c.cp;
    // Full-width forms are folded first so the later steps see plain ASCII: U+FF21 becomes "A" and
    // then "a", and a full-width apostrophe ends up as a space.
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
    if (cp == 0x3000) cp = U' ';
    if (cp >= U'A' && cp <= U'Z') cp += U'a' - U'A';
    if (cp == U'ü' || cp == U'Ü') cp = U'v';
    // Apostrophes separate syllables in typed pinyin, so "Xi'an" comes out as "xi an".
    if (cp == U'\'' || cp == U'\u2019') cp = U' ';
    if (support::IsWhiteSpace(cp)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    support::AppendUtf8(out, cp);
  }
  return out;
}

support::Err ValidateKeyboardPinyin(std::string_view text, std::string_view reading) {
  // An empty reading is valid and means that the term has none.
  if (reading.empty()) return nullptr;
  // The term itself must be a normalized hot word, so a reading cannot be attached to text that
  // breaks those limits.
  if (!IsNormalizedHotword(text)) return ErrInvalidKeyboardReading();
  if (Syllables(reading, 1, kMaxReadingSyllables).empty()) return ErrInvalidKeyboardReading();
  return nullptr;
}

std::string DefaultKeyboardPinyin(std::string_view text, const KeyboardReadings& readings) {
  std::string joined;
  for (const internal::Utf8Char& c : internal::Utf8Chars(text)) {
    auto it = readings.find(std::string(text.substr(c.pos, c.size)));
    // One character without a usable reading gives up the whole term, since a partial reading
    // would not line up with its characters.
    if (!c.valid || it == readings.end() || it->second.empty()) return {};
    // The first listed reading is taken; the others are not considered.
    std::string syllable = it->second.front();
    // Strips the tone digits, so "hao3" becomes "hao".
    while (!syllable.empty() && syllable.back() >= '0' && syllable.back() <= '5') {
      syllable.pop_back();
    }
    if (!joined.empty()) joined.push_back(' ');
    // "ü" is written "v".
    constexpr std::string_view kUmlaut = "ü";
    for (std::size_t at = 0; at < syllable.size();) {
      // Compared as bytes, since the letter takes more than one in UTF-8; "lü4" thus ends up as
      // "lv".
      if (std::string_view(syllable).substr(at, kUmlaut.size()) == kUmlaut) {
        joined.push_back('v');
        at += kUmlaut.size();
      } else {
        joined.push_back(syllable[at++]);
      }
    }
  }
  // Any error counts as "no default", so callers get either a reading that passes validation or an
  // empty string.
  if (ValidateKeyboardPinyin(text, joined)) return {};
  return joined;
}

support::Result<std::vector<KeyboardTerm>> KeyboardTerms(const std::vector<MemoryEntry>& entries) {
  std::vector<KeyboardTerm> out;
  // The views point into entries and not into out, whose growth could move its strings.
  std::unordered_set<std::string_view> ids;
  for (const MemoryEntry& e : entries) {
    // Entries without a reading are skipped unchecked, so they cannot fail the call or use up the
    // term limit.
    if (e.KeyboardPinyin.empty()) continue;
    // The insertion comes last in the chain, so it also catches an id already used by an earlier
    // term.
    const bool id_ok = !e.ID.empty() && e.ID.size() <= kMaxKeyboardTermIDBytes &&
                       support::IsValidUtf8(e.ID) &&
                       e.ID.find('\0') == std::string::npos && ids.insert(e.ID).second;
    const bool origin_ok =
        e.Origin == MemoryOrigin::kUserApproved || e.Origin == MemoryOrigin::kLearnedEdit;
    if (!id_ok || !origin_ok || ValidateKeyboardPinyin(e.To, e.KeyboardPinyin)) {
      // One bad entry refuses the whole list, so no term goes missing unnoticed.
      return support::Fail(ErrInvalidKeyboardProjection());
    }
    out.push_back({e.ID, e.To, e.KeyboardPinyin});
    // Tested after adding, so exactly kMaxKeyboardTerms terms are still accepted.
    if (out.size() > kMaxKeyboardTerms) return support::Fail(ErrInvalidKeyboardProjection());
  }
  // Ids are unique by now, so the result does not depend on the order of entries.
  std::sort(out.begin(), out.end(),
            [](const KeyboardTerm& a, const KeyboardTerm& b) { return a.ID < b.ID; });
  return out;
}

nlohmann::json ToJson(const Candidate& c) {
  return {{"id", c.ID}, {"text", c.Text}, {"source", c.Source}};
}

nlohmann::json ToJson(const KeyboardCandidate& c) {
  nlohmann::json j = ToJson(static_cast<const Candidate&>(c));
  // Zero is left out, so a span of 0 to 4 writes only "end".
  if (c.Start != 0) j["start"] = c.Start;
  if (c.End != 0) j["end"] = c.End;
  return j;
}

nlohmann::json ToJson(const RankedCandidate& c) {
  nlohmann::json j = {{"id", c.ID}};
  // The key is left out when there is no score, which keeps "no score" apart from a score of 0.
  if (c.Score) j["score"] = *c.Score;
  return j;
}

nlohmann::json ToJson(const KeyboardCompletion& c) {
  return {{"input", c.Input}, {"text", c.Text}, {"reading", c.Reading}};
}

nlohmann::json ToJson(const KeyboardTerm& t) {
  return {{"id", t.ID}, {"text", t.Text}, {"reading", t.Reading}};
}

support::Result<KeyboardCandidate> KeyboardCandidateFromJson(const nlohmann::json& json) {
  KeyboardCandidate c;
  support::ObjectReader r(json, support::Decoding::kLenient, "keyboard candidate");
  r.Field("id", c.ID);
  r.Field("text", c.Text);
  r.Field("source", c.Source);
  r.Field("start", c.Start);
  r.Field("end", c.End);
  if (auto err = r.Finish()) return support::Fail(err);
  return c;
}

support::Result<RankedCandidate> RankedCandidateFromJson(const nlohmann::json& json) {
  RankedCandidate c;
  support::ObjectReader r(json, support::Decoding::kLenient, "ranked candidate");
  r.Field("id", c.ID);
  // Absent and null both mean "no score".
  if (const nlohmann::json* score = support::FindKey(json, "score"); score && !score->is_null()) {
    // Read through a plain double, so c.Score is set only when the member is present; an error
    // that Finish reports still discards the whole value.
    double value = 0;
    r.Field("score", value);
    c.Score = value;
  }
  if (auto err = r.Finish()) return support::Fail(err);
  return c;
}

support::Result<KeyboardCompletion> KeyboardCompletionFromJson(const nlohmann::json& json) {
  KeyboardCompletion c;
  support::ObjectReader r(json, support::Decoding::kLenient, "keyboard completion");
  r.Field("input", c.Input);
  r.Field("text", c.Text);
  r.Field("reading", c.Reading);
  if (auto err = r.Finish()) return support::Fail(err);
  return c;
}

support::Result<KeyboardTerm> KeyboardTermFromJson(const nlohmann::json& json) {
  KeyboardTerm t;
  support::ObjectReader r(json, support::Decoding::kLenient, "keyboard term");
  r.Field("id", t.ID);
  r.Field("text", t.Text);
  r.Field("reading", t.Reading);
  if (auto err = r.Finish()) return support::Fail(err);
  return t;
}

}  // namespace tovami::domain
