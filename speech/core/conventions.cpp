/*
 * Checks model files against the engine's format and builds the lists of tensors a family expects.
 * weight_types() is the shared table: the storage rules are derived from it or keyed by its types,
 * and read_general_info() looks the file's weight type up in it. A TensorSpec carries a name, a
 * shape and a pointer to a Storage, whose choose_type() picks the tensor's type for a given file
 * and confirms through release_of() that a release is known for it. check_speech_keys() runs
 * read_general_info() first and then the speech keys. Faults in a family's own definitions are
 * thrown as std::logic_error, faults in a file as Error with ErrorCode::model_file.
 */
#include "speech/core/conventions.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/core/model_keys.h"

namespace speech {
namespace {


// These three compare ASCII ranges directly, so the result does not depend on the locale and a
// negative char simply falls outside the range.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Checks the form only: "xx" passes although nothing here knows such a language, while "EN" and
// "en-US" do not.
bool is_language_code(const std::string& code) {
  return (code.size() == 2 || code.size() == 3) && std::all_of(code.begin(), code.end(), is_lower_letter);
}

}  // namespace

// Built on the first call and kept for the whole run, so pointers to its rows stay valid. The row
// order shows in the list of known types that read_general_info() puts in its message.
const std::vector<WeightType>& weight_types() {
  static const std::vector<WeightType> table = {
      {0, GGML_TYPE_F32, "0.7.0"},  {1, GGML_TYPE_F16, "0.7.0"},  {7, GGML_TYPE_Q8_0, "0.7.0"},
      {18, GGML_TYPE_Q6_K, "0.8.0"}, {16, GGML_TYPE_Q5_K, "0.8.0"}, {14, GGML_TYPE_Q4_K, "0.8.0"},
  };
  return table;
}

// Searches by value because the numbers are not positions: 18 is in the fourth row. The result
// points into the static table and must not be freed.
const WeightType* find_weight_type(uint32_t file_type) {
  for (const WeightType& row : weight_types()) {
    if (row.file_type == file_type) return &row;
  }
  return nullptr;
}

std::string storage_type_name(ggml_type type) {
  const char* name = ggml_type_name(type);
  std::string text = name != nullptr ? name : "?";
  // std::toupper is undefined for negative values, so each char passes through unsigned char
  // first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Finds the row for the file's weight type, then walks its candidates. With storage_release_map()
// a row of 96 values in a Q4_K file skips Q4_K, whose blocks hold 256, and takes Q8_0, since 96 is
// 3 blocks of 32. A row of 1000 fits neither (remainders 232 and 8) and ends at F16, whose block
// is 1.
ggml_type Storage::choose_type(std::string_view tensor_name, int64_t row_length,
                               ggml_type file_weight_type) const {
  for (const auto& [weight_type, candidates] : by_file_type) {
    if (weight_type != file_weight_type) continue;
    for (ggml_type candidate : candidates) {
      const int64_t block = ggml_blck_size(candidate);
      // The test for a positive block size must come first, or the remainder could divide by zero.
      if (block > 0 && row_length % block == 0) {
        // Called only for its exception. A candidate that fits but has no release ends the search;
        // the next candidate is not tried.
        release_of(tensor_name, candidate);  // a candidate must be readable by some release
        return candidate;
      }
    }
    // Reached when the weight type has a row but no candidate fits. The throw sits inside the
    // loop, so a second row for the same weight type would never be consulted.
    throw std::logic_error("the storage of " + std::string(tensor_name) + " gives a file of " +
                           storage_type_name(file_weight_type) + " no type whose blocks its rows of " +
                           std::to_string(row_length) + " values are");
  }
  throw std::logic_error("the storage of " + std::string(tensor_name) + " says nothing of a file of " +
                         storage_type_name(file_weight_type));
}

// A linear search in which the first entry for a type wins. It throws rather than returning an
// empty text, and choose_type() relies on that.
std::string Storage::release_of(std::string_view tensor_name, ggml_type type) const {
  for (const auto& [held, release] : releases) {
    if (held == type) return release;
  }
  throw std::logic_error("the storage of " + std::string(tensor_name) +
                         " gives no release that reads it in " + storage_type_name(type));
}

std::vector<ggml_type> Storage::types() const {
  std::vector<ggml_type> out;
  out.reserve(releases.size());
  for (const auto& entry : releases) out.push_back(entry.first);
  return out;
}

Storage storage_releases_f32() {
  Storage storage;
  // Looping over the table gives each weight type a row, so a type added there is covered here
  // too. F32 has a block size of 1, so a row of any length fits.
  for (const WeightType& row : weight_types()) storage.by_file_type.push_back({row.type, {GGML_TYPE_F32}});
  storage.releases = {{GGML_TYPE_F32, "0.7.0"}};
  return storage;
}

Storage storage_releases_flagged() {
  Storage storage;
  for (const WeightType& row : weight_types()) {
    storage.by_file_type.push_back({row.type, {row.type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16}});
  }
  // This order is what types() returns and what a message shows: "F16 or F32".
  storage.releases = {{GGML_TYPE_F16, "0.7.0"}, {GGML_TYPE_F32, "0.7.0"}};
  return storage;
}

// The caller's map must also cover the fallbacks: without Q8_0 in it, a row of 96 values in a Q4_K
// file makes choose_type() throw instead of moving on to F16.
Storage storage_release_map(std::vector<std::pair<ggml_type, std::string>> releases) {
  Storage storage;
  // Written out by hand, unlike the two rules above, so a weight type added to weight_types()
  // needs a row here as well. Each quantized row ends in F16, which fits any length.
  storage.by_file_type = {
      {GGML_TYPE_F32, {GGML_TYPE_F32}},
      {GGML_TYPE_F16, {GGML_TYPE_F16}},
      {GGML_TYPE_Q8_0, {GGML_TYPE_Q8_0, GGML_TYPE_F16}},
      {GGML_TYPE_Q6_K, {GGML_TYPE_Q6_K, GGML_TYPE_Q8_0, GGML_TYPE_F16}},
      {GGML_TYPE_Q5_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q8_0, GGML_TYPE_F16}},
      {GGML_TYPE_Q4_K, {GGML_TYPE_Q4_K, GGML_TYPE_Q8_0, GGML_TYPE_F16}},
  };
  storage.releases = std::move(releases);
  return storage;
}

// Static, so that specs can keep its address for the whole run.
const Storage& storage_releases_of_weight_types() {
  static const Storage storage = [] {
    std::vector<std::pair<ggml_type, std::string>> releases;
    for (const WeightType& row : weight_types()) releases.emplace_back(row.type, std::string(row.release));
    return storage_release_map(std::move(releases));
  }();
  return storage;
}

Shape to_ggml_shape(const std::vector<int64_t>& widths) {
  // Must precede the copy, which would otherwise write past the four elements of the array.
  if (widths.size() > 4) throw std::logic_error("a shape has more axes than ggml's tensors");
  Shape shape = {1, 1, 1, 1};
  std::copy(widths.begin(), widths.end(), shape.begin());
  return shape;
}

// Keeps the address of the storage, not a copy, so the storage must outlive the spec. The
// functions that return a Storage by value need their result held somewhere lasting before it is
// passed here.
TensorSpec tensor_entry(std::string name, const std::vector<int64_t>& widths, const Storage& storage) {
  return {std::move(name), to_ggml_shape(widths), &storage};
}

// The new entries share the Storage pointers of the originals. The two vectors must be distinct,
// because push_back may move the elements the loop is reading.
void add_prefixed_specs(std::vector<TensorSpec>& list, std::string_view prefix,
                        const std::vector<TensorSpec>& specs) {
  for (const TensorSpec& expected : specs) {
    list.push_back({std::string(prefix) + expected.name, expected.shape, expected.storage});
  }
}

// A block count of zero or less appends nothing. No separator is put between prefix and index, so
// the prefix brings its own dot: "blk." gives "blk.0".
void add_block_specs(std::vector<TensorSpec>& list, std::string_view prefix, int block_count,
                     const std::vector<TensorSpec>& specs) {
  for (int block = 0; block < block_count; ++block) {
    const std::string block_prefix = std::string(prefix) + std::to_string(block);
    for (const TensorSpec& expected : specs) {
      list.push_back({expected.name.empty() ? block_prefix : block_prefix + "." + expected.name, expected.shape,
                      expected.storage});
    }
  }
}

// Returns nothing for malformed text instead of throwing. For "0.8.11" the parts start at 0, 2 and
// 4, giving {0, 8, 11}. Leading zeros are accepted, so "007" reads as 7.
std::optional<std::array<uint32_t, 3>> parse_release(std::string_view text) {
  std::array<uint32_t, 3> numbers{};
  size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    // The last part runs to the end of the text, so a fourth part leaves a dot among its digits
    // and is refused. In "0.8." the last part starts exactly at the end and is empty, which is
    // refused too.
    size_t end = part < 2 ? text.find('.', start) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(start, end - start);
    // Nine digits always fit in 32 bits.
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), is_digit)) {
      return std::nullopt;
    }
    uint32_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<uint32_t>(c - '0');
    numbers[static_cast<size_t>(part)] = value;
    start = end + 1;
  }
  return numbers;
}

// Throws a model_file Error if either text is malformed; callers that must not throw test both
// with parse_release() first.
bool is_later_release(std::string_view a, std::string_view b) {
  auto parse = [](std::string_view text) {
    auto numbers = parse_release(text);
    if (!numbers) {
      throw Error(ErrorCode::model_file,
                  "\"" + std::string(text) + "\" is not a release of Vosquet, MAJOR.MINOR.PATCH");
    }
    return *numbers;
  };
  const auto second = parse(b);
  const auto first = parse(a);
  // Arrays compare element by element from the major number on, so 0.8.2 is earlier than 0.8.11
  // because 2 is less than 11.
  return first > second;
}

std::string requirement_advice(const ModelFile& file) {
  const int64_t id = gguf_find_key(file.keys(), key::required_release);
  // The type is tested before the value is read, since gguf_get_val_str() may only be used on a
  // string key.
  if (id >= 0 && gguf_get_kv_type(file.keys(), id) == GGUF_TYPE_STRING) {
    const std::string requires_text = gguf_get_val_str(file.keys(), id);
    // Parsing both texts first keeps is_later_release() from throwing. This text goes into another
    // error's message, and an exception here would replace that error.
    if (parse_release(requires_text) && parse_release(speech_version()) &&
        is_later_release(requires_text, speech_version())) {
      return "Vosquet " + requires_text + " and later read it, and this is " + speech_version();
    }
  }
  return file.advice();
}

// One type gives its bare name, two are joined by " or ", and an empty list gives an empty text.
std::string tensor_types_text(const std::vector<ggml_type>& types) {
  std::string text;
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) text += i + 1 == types.size() ? " or " : ", ";
    text += storage_type_name(types[i]);
  }
  return text;
}

// Reads the naming keys first, then checks three relations: the source URL against the repository,
// the file type against the table, and the table's type against the tensors' bytes. The order
// decides which fault is reported when there are several.
GeneralInfo read_general_info(const ModelFile& file) {
  GeneralInfo info;
  info.name = file.get_nonempty_string(key::name);
  info.organization = file.get_nonempty_string(key::organization);
  info.basename = file.get_nonempty_string(key::basename);
  info.size_label = file.get_nonempty_string(key::size_label);
  info.finetune = file.find_nonempty_string(key::finetune);
  info.version = file.find_nonempty_string(key::version);
  info.license = file.get_nonempty_string(key::license);
  info.repo_url = file.get_nonempty_string(key::repo_url);
  const std::string url = file.get_nonempty_string(key::source_url);

  const std::string tree = info.repo_url + "/tree/";
  // The strict comparison demands at least one character after "/tree/", so a URL that ends there
  // is refused.
  const bool has_tree = url.size() > tree.size() && url.compare(0, tree.size(), tree) == 0;
  if (has_tree) info.revision = url.substr(tree.size());
  // A slash in the remainder means the URL goes on past the revision, as in "<repo>/tree/abc/sub",
  // and is refused.
  if (!has_tree || info.revision.find('/') != std::string::npos) {
    throw Error(ErrorCode::model_file, "the key " + std::string(key::source_url) + " of " + file.path() + " is " + url +
                                           ", where Vosquet takes " + tree + "<revision>, a revision of " +
                                           key::repo_url + "; " +
                                           file.advice());
  }

  const uint32_t file_type = file.get_u32(key::file_type);
  const WeightType* row = find_weight_type(file_type);
  if (row == nullptr) {
    std::string list;
    for (const WeightType& known : weight_types()) {
      if (!list.empty()) list += ", ";
      list += std::to_string(known.file_type) + " (" + storage_type_name(known.type) + ")";
    }
    throw Error(ErrorCode::model_file, "the key " + std::string(key::file_type) + " of " + file.path() + " is " +
                                           std::to_string(file_type) +
                                           ", which names none of the weight types this release reads, " +
                                           list + "; " + requirement_advice(file));
  }

  const std::map<ggml_type, uint64_t> by_type = file.bytes_by_type();
  const std::string named = "the key " + std::string(key::file_type) + " of " + file.path() + " names " +
                            storage_type_name(row->type) + ", where ";
  // Must come before the search below, which dereferences begin().
  if (by_type.empty()) {
    throw Error(ErrorCode::model_file, named + "the file holds no tensor; " + file.advice());
  }
  // The map runs in ascending type order, so a tie keeps the lower type.
  auto dominant = by_type.begin();
  for (auto it = by_type.begin(); it != by_type.end(); ++it) {
    if (it->second > dominant->second) dominant = it;
  }
  // With 900 bytes of Q8_0 and 100 of F16 the file must be named Q8_0. Fallback tensors count as
  // well: if they outweigh the named type, the file is refused.
  if (dominant->first != row->type) {
    throw Error(ErrorCode::model_file, named + "most of its tensors' bytes are " +
                                           storage_type_name(dominant->first) + "; " + file.advice());
  }
  // One quantized type is enough to look the key up, so the loop stops there. A file of only F32
  // and F16 tensors never gets to the lookup.
  for (const auto& entry : by_type) {
    if (ggml_is_quantized(entry.first)) {
      file.key_id(key::quantization_version, GGUF_TYPE_UINT32);
      break;
    }
  }
  info.weight_type = storage_type_name(row->type);
  return info;
}

void check_speech_keys(const ModelFile& file, std::string_view task,
                       std::optional<std::string_view> language_use) {
  // The result is dropped; the call is made for the checks it throws from.
  read_general_info(file);
  const std::string file_task = file.get_choice(key::task, {"synthesis", "recognition", "detection"});
  if (file_task != task) {
    throw Error(ErrorCode::model_file, file.path() + " says its " + key::task + " is " + file_task +
                                           ", where its family does " + std::string(task) + "; " +
                                           file.advice());
  }
  // Placed before the detection branch so that it applies to all three tasks.
  file.get_size(key::sample_rate);
  if (task == "detection") {
    // Whether a language use is given comes from the family's code and not from the file, so a
    // mismatch here or below is a logic_error.
    if (language_use) {
      throw std::logic_error("a family of " + std::string(task) + " gives a use of languages");
    }
    return;
  }
  if (!language_use) {
    throw std::logic_error("a family of " + std::string(task) + " gives no use of languages");
  }
  const std::string file_use = file.get_choice(key::language_use, {"steers", "checked"});
  if (file_use != *language_use) {
    throw Error(ErrorCode::model_file, file.path() + " says its " + key::language_use + " is " + file_use +
                                           ", where its family's is " + std::string(*language_use) +
                                           "; " + file.advice());
  }
  const std::vector<std::string> languages = file.get_string_array(key::languages);
  bool good = !languages.empty();
  for (size_t i = 0; good && i < languages.size(); ++i) {
    // Strictly less than the previous entry proves order and uniqueness at once: "de", "en"
    // passes, while "en", "en" fails.
    good = is_language_code(languages[i]) && (i == 0 || languages[i - 1] < languages[i]);
  }
  if (!good) {
    throw Error(ErrorCode::model_file,
                std::string(key::languages) + " of " + file.path() +
                    " is empty, holds what is not an ISO 639 code of two or three lowercase letters, "
                    "or is not sorted without repeats; " +
                    file.advice());
  }
}

// The order of the arguments matters: "en-US" names "en", but "en" does not name "en-US". After
// the common part the text must end or go on with '-', so "eng" does not match "en".
bool starts_with_ignoring_case(std::string_view requested, std::string_view model_language) {
  // Keeps the indexing below within the requested text.
  if (requested.size() < model_language.size()) return false;
  for (size_t i = 0; i < model_language.size(); ++i) {
    if (ascii_lower(requested[i]) != ascii_lower(model_language[i])) return false;
  }
  return requested.size() == model_language.size() || requested[model_language.size()] == '-';
}

bool is_auto(std::string_view text) {
  // The length test refuses "auto-" and "auto-x", which the prefix rule alone would accept.
  return text.size() == 4 && starts_with_ignoring_case(text, "auto");
}

}  // namespace speech
