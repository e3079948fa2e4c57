// The engine's model-file format: weight types, storage rules, expected tensors, releases,
// and the general and speech keys that every family checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ggml.h"

namespace speech {

class ModelFile;

// One row of the weight-type table: a value of general.file_type.
struct WeightType {
  uint32_t file_type;
  ggml_type type;
  // The first release of the engine that reads files of this weight type.
  std::string_view release;
};

// The fixed table, in order: F32, F16, Q8_0, Q6_K, Q5_K, Q4_K. Built once, never changed.
const std::vector<WeightType>& weight_types();

// The row whose file_type is the number, or null.
const WeightType* find_weight_type(uint32_t file_type);

// Upper-case ggml type name: "F32", "Q8_0", "Q4_K".
std::string storage_type_name(ggml_type type);

// The storage rule of a tensor: which type it gets in a file of each weight type.
struct Storage {
  // (file weight type, candidate tensor types in order of preference).
  std::vector<std::pair<ggml_type, std::vector<ggml_type>>> by_file_type;
  // The tensor types the storage may hold, each with the first release that reads it.
  std::vector<std::pair<ggml_type, std::string>> releases;

  // The first candidate for the file's weight type whose block size divides the row length.
  ggml_type choose_type(std::string_view tensor_name, int64_t row_length,
                        ggml_type file_weight_type) const;
  std::string release_of(std::string_view tensor_name, ggml_type type) const;
  // The tensor types of `releases`, in their order.
  std::vector<ggml_type> types() const;
};

// F32 in every file.
Storage storage_releases_f32();
// F32 in an F32 file, F16 in every other.
Storage storage_releases_flagged();
// Follows the file's weight type, falling back to Q8_0 and F16 for rows that do not fit.
Storage storage_release_map(std::vector<std::pair<ggml_type, std::string>> releases);
// storage_release_map with each type read from the release of weight_types(): the rule of the
// families that came with the weight types themselves (Qwen3-ASR, Qwen3-TTS). Built once.
const Storage& storage_releases_of_weight_types();

using Shape = std::array<int64_t, 4>;

// One expected tensor of a layout. Shapes are in ggml order, axis 0 (the row) first.
struct TensorSpec {
  std::string name;
  Shape shape;
  // Owned statically by the family; never null.
  const Storage* storage;
};

// Pads up to four widths with 1.
Shape to_ggml_shape(const std::vector<int64_t>& widths);
// The expected tensor `name` of the given widths (row first), stored as `storage` says.
TensorSpec tensor_entry(std::string name, const std::vector<int64_t>& widths, const Storage& storage);
// Appends each expected tensor renamed prefix + name.
void add_prefixed_specs(std::vector<TensorSpec>& list, std::string_view prefix,
                        const std::vector<TensorSpec>& specs);
// Appends, block by block, prefix + index + "." + name (prefix + index for an empty name).
void add_block_specs(std::vector<TensorSpec>& list, std::string_view prefix, int block_count,
                     const std::vector<TensorSpec>& specs);

// Releases, MAJOR.MINOR.PATCH.
std::optional<std::array<uint32_t, 3>> parse_release(std::string_view text);
bool is_later_release(std::string_view a, std::string_view b);
// Names the release that reads the file when speech.requires is later than this one;
// the file's advice otherwise.
std::string requirement_advice(const ModelFile& file);

// "F32, F16, Q8_0 or Q4_K".
std::string tensor_types_text(const std::vector<ggml_type>& types);

struct GeneralInfo {
  std::string name;
  std::string organization;
  std::string basename;
  std::string size_label;
  std::optional<std::string> finetune;
  std::optional<std::string> version;
  std::string license;
  std::string repo_url;
  std::string revision;
  std::string weight_type;
};

GeneralInfo read_general_info(const ModelFile& file);

// The checks of general.* and speech.* that every family's specs function runs. A detection
// family passes no language use.
void check_speech_keys(const ModelFile& file, std::string_view task,
                       std::optional<std::string_view> language_use);

// Whether a requested language ("en-US", "EN") names the model language ("en").
bool starts_with_ignoring_case(std::string_view requested, std::string_view model_language);
bool is_auto(std::string_view text);

}  // namespace speech
