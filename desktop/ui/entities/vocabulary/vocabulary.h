// The flat vocabulary list grouped into terms, as the vocabulary editor shows and searches it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::vocabulary {

struct Term {
  std::string Text;
  std::vector<runtime::Replacement> Records;   // every entry for the term, in list order
  std::vector<runtime::Replacement> Variants;  // those that replace a form
  // Those with a keyboard reading; a term without one shows its own entry (or its first).
  std::vector<runtime::Replacement> Readings;
};

// Terms newest first (by their first entry); with a query, only terms whose text or a
// variant's form contains it, without regard to case.
std::vector<Term> Groups(const std::vector<runtime::Replacement>& entries, std::string_view query);

}  // namespace tovami::ui::vocabulary
