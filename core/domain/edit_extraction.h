// Learning from the user's edits: whether a change of the field after an insertion is a small,
// local, word-level correction of the inserted text, and which word pairs it teaches.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/domain/text_value.h"
#include "core/domain/vocabulary.h"
#include "core/support/error.h"

namespace tovami::domain {

class EditVerdict : public TextValue<EditVerdict> {
 public:
  using TextValue::TextValue;
  static const EditVerdict kCleared;
  static const EditVerdict kUnchanged;
  static const EditVerdict kNotFound;
  static const EditVerdict kOutside;
  static const EditVerdict kTooLarge;
  static const EditVerdict kRewrite;
  static const EditVerdict kWordsUnavailable;
  static const EditVerdict kNoPair;
  static const EditVerdict kLearned;
};
inline const EditVerdict EditVerdict::kCleared{"cleared"};
inline const EditVerdict EditVerdict::kUnchanged{"unchanged"};
inline const EditVerdict EditVerdict::kNotFound{"not_found"};
inline const EditVerdict EditVerdict::kOutside{"outside"};
inline const EditVerdict EditVerdict::kTooLarge{"too_large"};
inline const EditVerdict EditVerdict::kRewrite{"rewrite"};
inline const EditVerdict EditVerdict::kWordsUnavailable{"words_unavailable"};
inline const EditVerdict EditVerdict::kNoPair{"no_pair"};
inline const EditVerdict EditVerdict::kLearned{"learned"};

struct EditOutcome {
  EditVerdict Verdict;
  std::vector<Replacement> Pairs;  // only with "learned": From as inserted, To as corrected
};

// One word, in characters (code points), `End` exclusive.
struct WordSpan {
  std::int64_t Start = 0;
  std::int64_t End = 0;
  friend bool operator==(const WordSpan&, const WordSpan&) = default;
};

// Word segmentation for Chinese, Japanese and Korean text. Must be safe to call from any thread.
class WordSegmenter {
 public:
  virtual ~WordSegmenter() = default;
  virtual support::Result<std::vector<WordSpan>> Words(std::string_view text) const = 0;
};

// `before` is the field right after the insertion, `after` when the watch ended. Without a
// segmenter, edits that need word alignment end as "words_unavailable". Never fails.
EditOutcome ExtractCorrections(std::string_view inserted, std::string_view before,
                               std::string_view after, const WordSegmenter* segmenter);

}  // namespace tovami::domain
