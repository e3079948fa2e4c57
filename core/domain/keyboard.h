// Rules for every answer that goes back to the text service while the user types pinyin:
// rankings, completions, and the user's vocabulary as keyboard terms with readings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/vocabulary.h"
#include "core/support/error.h"

namespace tovami::domain {

struct Candidate {
  std::string ID;
  std::string Text;
  std::string Source;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The stretch [Start, End) of the typed input that the candidate covers.
struct KeyboardCandidate : Candidate {
  std::int64_t Start = 0;
  std::int64_t End = 0;

  friend bool operator==(const KeyboardCandidate&, const KeyboardCandidate&) = default;
};

struct RankedCandidate {
  std::string ID;
  std::optional<double> Score;

  friend bool operator==(const RankedCandidate&, const RankedCandidate&) = default;
};

struct KeyboardCompletion {
  std::string Input;    // the typed letters
  std::string Text;     // the proposed characters
  std::string Reading;  // their pinyin, syllables separated by single spaces
};

struct KeyboardTerm {
  std::string ID;
  std::string Text;
  std::string Reading;

  friend bool operator==(const KeyboardTerm&, const KeyboardTerm&) = default;
};

// One character (as text) to its pinyin readings; only the first reading counts.
using KeyboardReadings = std::unordered_map<std::string, std::vector<std::string>>;

inline constexpr std::size_t kMaxReadingBytes = 448;
inline constexpr std::size_t kMaxReadingSyllables = 64;
inline constexpr std::size_t kMaxTypedBytes = 256;
inline constexpr std::size_t kMaxCompletionSyllables = 32;
inline constexpr std::size_t kMaxKeyboardTerms = 2000;
inline constexpr std::size_t kMaxKeyboardTermIDBytes = 128;
// How much a model's score must beat the first candidate's before it moves.
inline constexpr double kKeyboardScoreMargin = 0.2;

// "ranking must preserve a nonempty candidate set"
const support::Err& ErrRankingChangesCandidates();
const support::Err& ErrEmptyKeyboardCandidates();     // "empty keyboard candidate set"
const support::Err& ErrIncompatibleKeyboardCandidate();  // "unknown or incompatible keyboard candidate"
const support::Err& ErrIncompleteKeyboardOrder();     // "incomplete keyboard order"
const support::Err& ErrInvalidKeyboardOrder();        // "invalid keyboard order"
const support::Err& ErrIncompleteKeyboardScores();    // "incomplete keyboard comparison scores"
const support::Err& ErrNonfiniteKeyboardScore();      // "nonfinite keyboard score"
// "keyboard reading requires bounded lowercase pinyin syllables separated by spaces"
const support::Err& ErrInvalidKeyboardReading();
// "invalid or over-budget keyboard vocabulary projection"
const support::Err& ErrInvalidKeyboardProjection();

// Null when the ranking is an exact permutation of the candidates with finite scores.
support::Err ValidateRanking(const std::vector<Candidate>& candidates,
                             const std::vector<RankedCandidate>& ranking);
bool KeyboardRankEligible(const KeyboardCandidate& first, const KeyboardCandidate& candidate);
support::Result<std::vector<RankedCandidate>> PromoteKeyboardCandidate(
    const std::vector<KeyboardCandidate>& candidates, std::string_view id);
// `order` is a model's new order of the eligible candidates.
support::Result<std::vector<RankedCandidate>> OrderKeyboardCandidates(
    const std::vector<KeyboardCandidate>& candidates, const std::vector<std::string>& order);
// Candidate indices, best first; the first candidate keeps its place unless beaten by more
// than the margin.
support::Result<std::vector<std::size_t>> CompareKeyboardScores(const std::vector<double>& scores,
                                                                std::size_t count);

bool MatchKeyboardReading(std::string_view typed, std::string_view reading);
bool ValidKeyboardCompletion(const KeyboardCompletion& completion, std::string_view typed);

std::string NormalizeKeyboardPinyin(std::string_view text);
support::Err ValidateKeyboardPinyin(std::string_view text, std::string_view reading);
// Empty when a character has no reading or the result is not a valid reading.
std::string DefaultKeyboardPinyin(std::string_view text, const KeyboardReadings& readings);
// Entries with a reading, as terms sorted by id.
support::Result<std::vector<KeyboardTerm>> KeyboardTerms(const std::vector<MemoryEntry>& entries);

// The records as the keyboard ranking messages carry them; zero stretches and absent scores
// are left out.
nlohmann::json ToJson(const Candidate& c);
nlohmann::json ToJson(const KeyboardCandidate& c);
nlohmann::json ToJson(const RankedCandidate& c);
nlohmann::json ToJson(const KeyboardCompletion& c);
nlohmann::json ToJson(const KeyboardTerm& t);
support::Result<KeyboardCandidate> KeyboardCandidateFromJson(const nlohmann::json& json);
support::Result<RankedCandidate> RankedCandidateFromJson(const nlohmann::json& json);
support::Result<KeyboardCompletion> KeyboardCompletionFromJson(const nlohmann::json& json);
support::Result<KeyboardTerm> KeyboardTermFromJson(const nlohmann::json& json);

}  // namespace tovami::domain
