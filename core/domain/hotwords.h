// Hot words: vocabulary terms the speech recognizer is told to expect, bounded and cleaned
// because they reach the recognition model as one space-separated context text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/vocabulary.h"
#include "core/support/error.h"

namespace tovami::domain {

// Budgets in code points.
inline constexpr std::size_t kMaxHotwordChars = 64;
inline constexpr std::size_t kMaxLearnedHotwordChars = 16;
inline constexpr std::size_t kMaxHotwords = 64;
inline constexpr std::size_t kMaxHotwordContextChars = 2048;

// "hotword must be a bounded term without control characters or model tokens"
const support::Err& ErrInvalidHotword();
// "ASR hotword context exceeds its budget"
const support::Err& ErrHotwordBudget();

// The trimmed term, or ErrInvalidHotword.
support::Result<std::string> NormalizeHotword(std::string_view text);
// Accepted by NormalizeHotword and returned unchanged.
bool IsNormalizedHotword(std::string_view text);

bool ASRHotwordEligible(const MemoryEntry& entry);
// The terms that feed the recognizer, best first, within the count and context budgets.
std::vector<std::string> ASRHotwords(const std::vector<MemoryEntry>& entries);
// The space-joined context, or ErrHotwordBudget / ErrInvalidHotword.
support::Result<std::string> ASRContext(const std::vector<std::string>& hotwords);

}  // namespace tovami::domain
