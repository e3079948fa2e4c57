// Whether a focused accessible element takes typed text and whether it is a password field,
// decided from the facts its accessibility interfaces give.
#pragma once

#include <cstdint>

namespace tovami::focusclass {

// Control-type ids of the facts (the Windows automation numbering, which the callers share).
inline constexpr std::int32_t kControlButton = 50000;
inline constexpr std::int32_t kControlComboBox = 50003;
inline constexpr std::int32_t kControlEdit = 50004;
inline constexpr std::int32_t kControlListItem = 50007;
inline constexpr std::int32_t kControlText = 50020;
inline constexpr std::int32_t kControlCustom = 50025;
inline constexpr std::int32_t kControlGroup = 50026;
inline constexpr std::int32_t kControlDataItem = 50029;
inline constexpr std::int32_t kControlDocument = 50030;
inline constexpr std::int32_t kControlPane = 50033;
inline constexpr std::int32_t kControlTable = 50036;

struct FieldFacts {
  std::int32_t ControlType = 0;
  bool Password = false;
  bool HasValue = false;
  bool ValueReadOnly = false;
  bool HasText = false;
  bool TextReadOnly = false;
  bool TextReadOnlyKnown = false;
  bool HasTextEdit = false;
  bool CaretEditable = false;  // the caret or selection probe found a writable selection
  bool CaretFailed = false;
};

struct Decision {
  bool editable = false;
  bool secure = false;
  bool decided = false;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// First matching rule wins; an undecided answer means the kind of field is unknown.
Decision DecideWindows(const FieldFacts& facts);

// Control types whose caret may live in a text-bearing ancestor.
bool WindowsCaretHost(std::int32_t control_type);

}  // namespace tovami::focusclass
