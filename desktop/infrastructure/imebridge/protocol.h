// The text service's wire record: one JSON object per line in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts/contracts.h"
#include "core/domain/keyboard.h"
#include "core/support/error.h"

namespace tovami::imebridge {

inline constexpr std::size_t kMaxLineBytes = 1 << 20;  // a read line, its line feed included

inline constexpr const char* kCapabilityOrdering = "keyboard-ordering-v1";
inline constexpr const char* kCapabilityCompletion = "keyboard-completion-v1";
inline constexpr const char* kCapabilityRanking = "keyboard-ranking-v2";
inline constexpr const char* kCapabilityVocabulary = "keyboard-vocabulary-v1";

struct Message {
  std::string RankingReason;
  std::optional<std::uint64_t> EligibleCount;  // absent and 0 differ
  std::optional<contracts::KeyboardRankRequest> RankRequest;
  std::optional<contracts::KeyboardRankResult> RankResult;
  std::vector<std::string> Capabilities;
  std::uint64_t Request = 0;
  std::uint64_t VocabularyRevision = 0;
  std::optional<std::vector<domain::KeyboardTerm>> Terms;
  std::string Status;
  std::string Build;
  std::int64_t Protocol = 0;
  std::string Op;
  std::string Activation;
  std::string Session;
  std::string Client;
  std::string Text;
  std::uint64_t Revision = 0;
};

// Compact JSON in field order, without the line feed; "<", ">", "&", U+2028 and U+2029 escaped.
std::string Encode(const Message& message);
// Lenient: unknown keys ignored, keys matched without regard to case, missing keys zero.
// Refuses a line that is not one JSON object of these types.
support::Result<Message> Decode(std::string_view line);

// Compact JSON with the escapes above; invalid UTF-8 becomes U+FFFD.
std::string DumpSafe(const nlohmann::ordered_json& value);

}  // namespace tovami::imebridge
