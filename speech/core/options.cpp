/*
 * Turns an option id into its name and type through a table built at compile time from the
 * header's list, and looks up one request's values by the same ids. A row's index is its id, which
 * the compile-time check below enforces, so both table lookups index directly instead of
 * searching.
 */
#include "speech/core/options.h"

#include <array>
#include <stdexcept>

namespace speech {
namespace {

struct OptionRow {
  int32_t id;
  const char* name;
  int32_t type;
};

constexpr std::array<OptionRow, option_vocabulary_size> kOptions = {{
#define SPEECH_OPTION_ROW(id, name, type) {id, #name, type},
    SPEECH_OPTION_LIST(SPEECH_OPTION_ROW)
#undef SPEECH_OPTION_ROW
}};

constexpr bool ids_are_positions() {
  for (size_t i = 0; i < kOptions.size(); ++i) {
    if (kOptions[i].id != static_cast<int32_t>(i)) return false;
  }
  return true;
}
static_assert(ids_are_positions(),
              "the option list's ids must run 0, 1, 2… in order: a new option goes last with the next id");

}  // namespace

const char* option_name(int32_t id) noexcept {
  // The cast folds two range checks into one: -1 becomes 4294967295, which is past the last row,
  // just as 47 is.
  if (static_cast<uint32_t>(id) >= kOptions.size()) return nullptr;
  return kOptions[static_cast<size_t>(id)].name;
}

int32_t option_type(int32_t id) noexcept {
  if (static_cast<uint32_t>(id) >= kOptions.size()) return -1;
  return kOptions[static_cast<size_t>(id)].type;
}

std::string option_type_word(int32_t type) {
  switch (type) {
    case SPEECH_OPTION_STRING: return "string";
    case SPEECH_OPTION_INT: return "int";
    case SPEECH_OPTION_FLOAT: return "float";
    case SPEECH_OPTION_BOOL: return "bool";
    default: return "";
  }
}

const OptionValue& OptionValues::value(int32_t id) const {
  auto it = values.find(id);
  if (it == values.end()) {
    const char* name = option_name(id);
    throw std::logic_error("a request has no value of " + (name ? std::string(name) : std::to_string(id)));
  }
  return it->second;
}

}  // namespace speech
