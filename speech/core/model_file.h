// Opening, checking and loading the engine's GGUF model files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/conventions.h"
#include "speech/core/error.h"

namespace speech {

// One model family's current file layout.
struct Layout {
  std::string architecture;
  // The layout number this release writes and reads.
  uint32_t number = 0;
  // The sentence that ends most refusals.
  std::string advice;
  // The tensors the file must hold; may read keys of the file.
  std::function<std::vector<TensorSpec>(const ModelFile&)> specs;
  // Decides on a file of an older layout: returns to accept it (after rewriting keys in
  // memory if need be) or raises a refusal. Empty: older files are refused.
  std::function<void(ModelFile&)> accept_older;
  // The matrices the family only multiplies by rows of activations (never gathers rows of, views
  // or reads back): on the CPU they are kept in the layout of its interleaved quantized kernels
  // where it has one for their type. Empty: none are.
  std::function<bool(const std::string& name)> multiplied_only;
  // Groups of matrices that the family multiplies by the same rows: where a group's matrices
  // share their backend, type and row width they are loaded one after another, and a tensor
  // under the group's name spans them all, so that one product computes the group. Each is the
  // group's name and its matrices in order; empty: no groups.
  std::function<std::vector<std::pair<std::string, std::vector<std::string>>>(const ModelFile&)> joined;
};

using TensorFilter = std::function<bool(const std::string& name)>;
using TensorPlacement = std::function<ggml_backend_t(const std::string& name)>;

struct GgufDeleter {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};
struct GgmlContextDeleter {
  void operator()(ggml_context* ctx) const noexcept { ggml_free(ctx); }
};
struct BackendBufferDeleter {
  void operator()(ggml_backend_buffer_t buffer) const noexcept { ggml_backend_buffer_free(buffer); }
};

// Host memory that a CPU weight buffer was placed in; given back after the buffer is freed.
class WeightMemory {
 public:
  WeightMemory(void* memory, size_t bytes) noexcept : memory_(memory), bytes_(bytes) {}
  ~WeightMemory();
  WeightMemory(const WeightMemory&) = delete;
  WeightMemory& operator=(const WeightMemory&) = delete;

 private:
  void* memory_;
  size_t bytes_;
};

struct OpenedGguf {
  std::shared_ptr<gguf_context> keys;
  // The data-less tensor descriptions; null unless asked for.
  std::shared_ptr<ggml_context> meta;
};

// A model file opened for one family. Shared and read-only once constructed, except through
// the key setters while it is being opened.
class ModelFile {
 public:
  // Keys and tensor descriptions only.
  static std::shared_ptr<ModelFile> open(const std::string& path, const Layout& layout);
  // Loads every tensor the filter accepts (all when it is empty) onto the backend.
  static std::shared_ptr<ModelFile> load(const std::string& path, ggml_backend_t backend,
                                         const Layout& layout, const TensorFilter& filter = {});
  // Loads each tensor onto the backend the placement names; one placed nowhere stays unloaded.
  static std::shared_ptr<ModelFile> load_placed(const std::string& path, const Layout& layout,
                                                const TensorPlacement& placement);
  // Copies the accepted tensors that the source has loaded onto another backend, without
  // reading the file again.
  static std::shared_ptr<ModelFile> load_from(const ModelFile& source, ggml_backend_t backend,
                                              const TensorFilter& filter = {});

  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;
  ~ModelFile();

  const std::string& path() const noexcept { return path_; }
  const std::string& architecture() const noexcept { return architecture_; }
  const std::string& advice() const noexcept { return advice_; }
  // The file's speech.layout; 0 until it has been read.
  uint32_t layout() const noexcept { return layout_; }
  // "layout N of ARCH", or the architecture alone while the layout is unread.
  std::string layout_name() const;

  gguf_context* keys() const noexcept { return keys_.get(); }
  ggml_context* meta() const noexcept { return meta_.get(); }

  // gguf's index of the key after checking its type; refuses a missing or mistyped key.
  int64_t key_id(const std::string& key, gguf_type type,
                 std::optional<gguf_type> element = std::nullopt) const;

  bool get_bool(const std::string& key) const;
  uint32_t get_u32(const std::string& key) const;
  // A number of layers or blocks: 1 to the file's tensor count.
  int get_count(const std::string& key) const;
  // 1 to 2147483647.
  int get_size(const std::string& key) const;
  float get_f32(const std::string& key) const;
  double get_f64(const std::string& key) const;
  std::string get_string(const std::string& key) const;
  std::string get_nonempty_string(const std::string& key) const;
  std::optional<std::string> find_nonempty_string(const std::string& key) const;
  std::string get_choice(const std::string& key, const std::vector<std::string_view>& choices) const;
  std::vector<float> get_f32_array(const std::string& key) const;
  std::vector<double> get_f64_array(const std::string& key) const;
  std::vector<int32_t> get_i32_array(const std::string& key) const;
  std::vector<std::string> get_string_array(const std::string& key) const;

  // Change the key set in memory only; for accept_older while the file is being opened.
  void set_bool(const std::string& key, bool value);
  void set_u32(const std::string& key, uint32_t value);
  void set_f32(const std::string& key, float value);
  void set_string(const std::string& key, const std::string& value);
  void set_f32_array(const std::string& key, const std::vector<float>& value);
  void set_i32_array(const std::string& key, const std::vector<int32_t>& value);

  // The loaded tensor; a logic error when it is not loaded.
  ggml_tensor* tensor(const std::string& name) const;
  bool is_loaded(const std::string& name) const { return tensors_.count(name) != 0; }
  ggml_type tensor_type(const std::string& name) const;
  // Width on axis 0..3, from 1 to 2147483647.
  int dimension(const std::string& name, int axis) const;
  int64_t tensor_count() const;
  uint64_t tensor_bytes(const TensorFilter& filter) const;
  uint64_t weight_bytes() const;
  std::map<ggml_type, uint64_t> bytes_by_type() const;

  int64_t key_count() const;
  std::string key_name(int64_t index) const;
  // The value as JSON text.
  std::string key_json(int64_t index) const;

  // Names, shapes and types of the file's tensors against the layout's specs.
  void check_tensors(const Layout& layout) const;

 private:
  ModelFile() = default;
  void read_header(const std::string& path, const Layout& layout);
  void require_layout_key() const;
  [[noreturn]] void refuse(const std::string& message) const;
  // Refuses a file that ends before the data of a placed tensor, before anything is allocated.
  void check_data_in_file(const TensorPlacement& selector) const;
  void allocate_weights(const TensorPlacement& selector);
  // Places the tensors of the context in a buffer of the CPU's that interleaves them; those it
  // has no layout for are made again in the plain context. A group's tensor goes with its
  // matrices (`members`: the descriptions of each group's matrices) or stays plain.
  void place_interleaved(ggml_context* interleaved, ggml_context* plain, ggml_backend_t backend,
                         const std::unordered_map<std::string, std::vector<const ggml_tensor*>>& members);
  void read_weights();

  // Members are released in the reverse of this order: buffers first, keys last.
  std::string path_;
  std::string architecture_;
  std::string advice_;
  uint32_t layout_ = 0;
  std::function<bool(const std::string& name)> multiplied_only_;
  std::function<std::vector<std::pair<std::string, std::vector<std::string>>>(const ModelFile&)> joined_;
  std::shared_ptr<gguf_context> keys_;
  std::shared_ptr<ggml_context> meta_;
  std::vector<std::unique_ptr<ggml_context, GgmlContextDeleter>> weight_contexts_;
  std::unordered_map<std::string, ggml_tensor*> tensors_;
  std::vector<std::unique_ptr<WeightMemory>> memories_;
  std::vector<std::unique_ptr<ggml_backend_buffer, BackendBufferDeleter>> buffers_;
  // Tensors that are set whole, never in pieces nor read back (their buffer interleaves them).
  std::unordered_set<const ggml_tensor*> set_whole_;
};

OpenedGguf open_gguf(const std::string& path, bool with_meta);
// general.architecture of a file, for finding the family that reads it.
std::string read_architecture(const std::string& path);
uint64_t file_size(const std::string& path);

// "[1024, 80]": trailing axes of width 1 left out, at least one axis kept.
std::string shape_text(const Shape& shape);
// The first `count` items joined by ", ", then " and N more" for the rest.
std::string list_text(const std::vector<std::string>& items, size_t count);
// "u32", "str", or "[f32]" for an array of f32.
std::string gguf_type_text(gguf_type type, std::optional<gguf_type> element = std::nullopt);
// One GGUF scalar as JSON; `value` points at the scalar's bytes.
std::string scalar_json(gguf_type type, const void* value);
size_t gguf_scalar_size(gguf_type type);

}  // namespace speech
