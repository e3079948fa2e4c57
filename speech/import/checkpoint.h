// What every family's import shares: reading the checkpoint's JSON files and numbers with the
// converters' rules, the model file's keys as the converters write them, and the plan of
// tensors a family hands to the writer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/support/json.h"
#include "speech/core/model_keys.h"
#include "speech/import/safetensors.h"

namespace speech::import {

using tovami::support::Json;

// What a file read whole may be by its role, in bytes: parsed JSON takes some 25 times its
// size, so each role is held to a few times the publishers' largest (configs a few kB, the
// shard index 65 kB, vocab.json and merges.txt under 3 MB, a tokenizer.json 21 MB).
// reference/common/files.py has the same table.
enum class file_role { config, index, vocabulary, tokenizer };
uint64_t size_limit(file_role role);

// A JSON object file; refuses a missing file, one larger than its role allows, a text that is
// not JSON and one that is not an object.
Json read_json_object(const std::string& path, file_role role = file_role::config);
// A file's text with every line ending made "\n", as Python's text mode reads it.
std::string read_text_lines(const std::string& path, file_role role = file_role::config);
// The merges of a byte-level BPE merges.txt, in order: "A B" each, a first #version line and
// empty lines skipped, any other line refused with its number.
std::vector<std::string> read_merges(const std::string& path);
// Why a JSON text was refused, as the sentence after its file's name.
std::string json_fault(const tovami::support::Err& error);
// The whole number at `key`, within low..high; JSON's true and 1.0 are not whole numbers.
int64_t config_int(const Json& object, const std::string& key, const std::string& where, int64_t low = 1,
                   int64_t high = 2147483647);
// The number at `key` (or `fallback` when the key is absent), within the bounds given.
double config_float(const Json& object, const std::string& key, const std::string& where,
                    std::optional<double> low = std::nullopt, std::optional<double> high = std::nullopt,
                    const Json& fallback = Json());
// Python's truth of a JSON value.
bool truthy(const Json& value);
// The value at `key`, or null.
const Json& member(const Json& object, const std::string& key);
// Python's repr of a JSON value, as the converters' messages quote it.
std::string python_repr(const Json& value);

// The revision given, else the snapshot of the Hugging Face cache folder (…/models--OWNER--NAME/
// snapshots/REVISION), else the commit of the git clone the folder is (or, for a file, that
// tracks it); anything else is refused, since a branch name would not say which files were read.
std::string revision_of(const std::string& folder, const std::string& given);
// OWNER, NAME and REVISION of a Hugging Face cache folder's path, as given or resolved.
std::optional<std::array<std::string, 3>> cache_folder_of(const std::string& folder);
// The commit checked out in the git clone whose top folder is `path` (a folder), or which tracks
// `path` (a file); empty when there is no such clone or git cannot tell.
std::string clone_commit(const std::string& path);

// A model file's keys in order, encoded as GGUF version 3 writes them; the shared head goes in
// through write_model_head.
class gguf_keys : public KeySink {
 public:
  void u32(const std::string& name, uint64_t value) override;
  void f32(const std::string& name, double value);
  void f64(const std::string& name, double value);
  void boolean(const std::string& name, bool value);
  void string(const std::string& name, const std::string& value) override;
  void strings(const std::string& name, const std::vector<std::string>& values) override;
  void i32s(const std::string& name, const std::vector<int64_t>& values);

  uint64_t count() const noexcept { return count_; }
  const std::vector<uint8_t>& bytes() const noexcept { return bytes_; }

 private:
  void name(const std::string& name, uint32_t type);
  std::vector<uint8_t> bytes_;
  uint64_t count_ = 0;
};

struct planned_tensor {
  std::string name;
  // NumPy order: the last axis is ggml's axis 0.
  std::vector<int64_t> shape;
  // Fills the tensor's values (the product of `shape` of them) in F32.
  std::function<void(std::span<float>)> fill;
  // Fills the values from element `first` on, as many as the span holds; set where a part can be
  // read alone (a tensor copied as stored), so that a large tensor is never held whole.
  std::function<void(uint64_t first, std::span<float>)> fill_part;
  // The checkpoint bytes it reads, for progress.
  uint64_t source_bytes = 0;
};

struct import_plan {
  std::string architecture;
  gguf_keys keys;
  std::vector<planned_tensor> tensors;
  // The checkpoint, as messages about its tensors name it.
  std::string source;
  // Refuse a tensor that holds a value other than a finite number, as the synthesis converters do.
  bool refuse_non_finite = false;
  // The parts of the file's name by GGUF's naming convention.
  std::string basename, size_label, finetune, version;
};

// The F32 file's header: keys, then each tensor's name, axes, type F32 and offset, padded to 32.
std::vector<uint8_t> f32_header(const import_plan& plan);
uint64_t element_count(const std::vector<int64_t>& shape);

// The checkpoint's tensors, each taken at most once, so that what is left over is refused as
// extra and a missing one, a wrong shape or a stored type that is no float is refused with its
// file's name. `where` names the checkpoint in the refusal of a missing tensor.
class checkpoint_tensors {
 public:
  checkpoint_tensors(std::map<std::string, stored_tensor> tensors, std::string where)
      : tensors_(std::move(tensors)), where_(std::move(where)) {}
  bool has(const std::string& name) const { return tensors_.count(name) != 0; }
  // A tensor looked at without being taken; `has` it first.
  const stored_tensor& at(const std::string& name) const { return tensors_.at(name); }
  const stored_tensor& take(const std::string& name, const std::vector<int64_t>& shape);
  // The stored tensor without a shape or type check.
  const stored_tensor& take_any(const std::string& name);
  // Refuses the tensors not taken, but those named by one of the prefixes (or `ignored` says).
  void check_all_taken(const std::vector<std::string>& ignored_prefixes = {}) const;
  void check_all_taken(const std::function<bool(const std::string&)>& ignored) const;
  const std::map<std::string, stored_tensor>& all() const { return tensors_; }

 private:
  std::map<std::string, stored_tensor> tensors_;
  std::string where_;
  std::set<std::string> taken_;
};

// A tensor copied as stored, under a name of the layout.
planned_tensor copied(std::string name, const stored_tensor& source, std::vector<int64_t> shape);

// One row of a family's table of tensors kept as stored: the checkpoint's name, the layout's
// name and the shape (PyTorch order), each name after a prefix the caller gives.
struct stored_as {
  std::string source;
  std::string name;
  std::vector<int64_t> shape;
};
using stored_table = std::vector<stored_as>;
// Appends each layer's weight and bias rows: `source`.weight and `source`.bias as `name`.weight
// and `name`.bias, the weight of the layer's shape and the bias as long as its first axis.
void add_weights_and_biases(stored_table& table, const stored_table& layers);
// A pre-norm transformer layer as the Qwen3 checkpoints name it: its two norms, the attention's
// projections (queries `q_width` wide, keys and values `kv_width`), `after_attention`, the gated
// MLP of `inter`, then `after_mlp`.
stored_table transformer_layer(int64_t hidden, int64_t q_width, int64_t kv_width, int64_t inter,
                               const stored_table& after_attention, const stored_table& after_mlp = {});
// A Qwen3 decoder layer: the transformer layer with its queries' and keys' norms.
stored_table qwen3_decoder_layer(int64_t hidden, int64_t heads, int64_t kv_heads, int64_t head_dim, int64_t inter);
// Takes each row's tensor (its shape checked) and appends it to `out` under the layout's name.
void as_stored(checkpoint_tensors& tensors, const stored_table& table, const std::string& source_prefix,
               const std::string& layout_prefix, std::vector<planned_tensor>& out);
// A tensor the import computes.
planned_tensor computed(std::string name, std::vector<int64_t> shape, std::vector<float> values);

// Each family's planner, by architecture name.
import_plan plan_qwen3_asr(const std::string& folder, const std::string& revision);
import_plan plan_silero_vad(const std::string& folder, const std::string& revision);
import_plan plan_qwen3_tts(const std::string& folder, const std::string& revision);

}  // namespace speech::import
