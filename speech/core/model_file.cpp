/*
 * Opens GGUF model files, checks their keys and tensors against a layout, and brings the weights
 * into backend memory. read_header() comes first, since it fills the keys and tensor descriptions
 * that the getters, checks and messages read. A load then goes through check_data_in_file(),
 * allocate_weights() and read_weights(), which meet in tensors_, the map from name to placed
 * tensor; load_from() copies from another loaded file instead. Faults of a file are thrown as
 * Error, mistakes of the calling code as std::logic_error.
 */
#include "speech/core/model_file.h"

#include <cerrno>
#include <algorithm>
#include <limits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "platform/speech/speech_memory.h"
#include "speech/core/devices.h"
#include "speech/core/file_io.h"
#include "speech/core/gguf_bytes.h"
#include "speech/core/json_text.h"
#include "speech/core/model_keys.h"

namespace speech {
namespace {

// The largest 32-bit int, so a value checked against it can be returned as int without changing.
constexpr int64_t kMaxWidth = 2147483647;
// Weights pass through one host buffer of at most this size on their way to the backend.
constexpr size_t kReadChunk = size_t{16} << 20;

struct FileCloser {
  void operator()(FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The weights of a CPU buffer in memory of huge pages, as libllama's file mapping reads them from
// a page cache of large folios: a step streams every matrix, and small pages cost it about a
// tenth of its rate. Null where that memory cannot be had (the caller allocates as usual).
ggml_backend_buffer_t alloc_in_weight_memory(ggml_context* ctx, ggml_backend_buffer_type_t type,
                                             std::vector<std::unique_ptr<WeightMemory>>& memories) {
  // Only the CPU's default buffer type can be replaced by a mapping wrapped with
  // ggml_backend_cpu_buffer_from_ptr(); other backends go back to the caller's own allocation.
  if (type != ggml_backend_cpu_buffer_type()) return nullptr;
  const size_t alignment = ggml_backend_buft_get_alignment(type);
  size_t bytes = 0;
  // The total must match what the placer uses, or the last tensors would not fit. With an
  // alignment of 32, a tensor of 100 bytes counts as (100 + 31) / 32 * 32 = 128.
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
    // As the placer below counts: each tensor's size padded to the alignment.
    bytes += (ggml_backend_buft_get_alloc_size(type, t) + alignment - 1) / alignment * alignment;
  }
  // Smaller weights fit in the caches, or in a page or two; they gain nothing.
  if (bytes < (size_t{2} << 20)) return nullptr;
  void* memory = tovami::platform::map_weight_memory(bytes);
  if (memory == nullptr) return nullptr;
  // From here on the owner unmaps the memory on every early exit. The ggml buffer only borrows the
  // pointer and does not free it.
  auto owner = std::make_unique<WeightMemory>(memory, bytes);
  ggml_backend_buffer_t buffer = ggml_backend_cpu_buffer_from_ptr(memory, bytes);
  if (buffer == nullptr) return nullptr;
  ggml_tallocr placer = ggml_tallocr_new(buffer);
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
    if (ggml_tallocr_alloc(&placer, t) != GGML_STATUS_SUCCESS) {
      // The buffer goes first; the mapping follows when the exception unwinds the owner.
      ggml_backend_buffer_free(buffer);
      throw std::logic_error("the weights do not fit the memory counted for them");
    }
  }
  // The mapping has to live as long as the weights, so it is handed to the caller's list only once
  // every tensor has its place.
  memories.push_back(std::move(owner));
  return buffer;
}

// Short names for messages about key types. An unlisted number gives "?" instead of failing,
// because this runs while an error text is being put together.
const char* scalar_type_name(gguf_type type) {
  switch (type) {
    case GGUF_TYPE_UINT8: return "u8";
    case GGUF_TYPE_INT8: return "i8";
    case GGUF_TYPE_UINT16: return "u16";
    case GGUF_TYPE_INT16: return "i16";
    case GGUF_TYPE_UINT32: return "u32";
    case GGUF_TYPE_INT32: return "i32";
    case GGUF_TYPE_FLOAT32: return "f32";
    case GGUF_TYPE_BOOL: return "bool";
    case GGUF_TYPE_STRING: return "str";
    case GGUF_TYPE_UINT64: return "u64";
    case GGUF_TYPE_INT64: return "i64";
    case GGUF_TYPE_FLOAT64: return "f64";
    case GGUF_TYPE_ARRAY: return "array";
    default: return "?";
  }
}

// The shortest "%.*g" text that reads back to the value, in fixed form where that is not huge.
template <typename T>
std::string float_json(T value, int max_precision) {
  // JSON has no infinity or NaN.
  if (!std::isfinite(value)) return "null";
  // The text is parsed back at the width of T. 0.1f widened to double is 0.10000000149..., yet
  // "0.1" read by strtof is the same float, so the short text is accepted; a comparison as doubles
  // would demand many more digits.
  auto reads_back = [value](const char* text) {
    if constexpr (sizeof(T) == sizeof(float)) return std::strtof(text, nullptr) == value;
    else return std::strtod(text, nullptr) == value;
  };
  // The longest fixed text has a sign, 17 digits, a point and 20 decimals, 39 characters in all,
  // so 64 bytes hold it.
  char text[64];
  for (int precision = 1; precision <= max_precision; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
    if (reads_back(text)) break;
  }
  const double magnitude = std::fabs(static_cast<double>(value));
  // "%g" turns to an exponent when the number has more places before the point than digits asked
  // for: 100000 gives "1e+05" and is rewritten as "100000". Values from 1e17 up or below 1e-4 keep
  // the exponent.
  if (std::strchr(text, 'e') != nullptr && magnitude >= 1e-4 && magnitude < 1e17) {
    for (int decimals = 0; decimals <= 20; ++decimals) {
      std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
      if (reads_back(text)) break;
    }
  }
  return text;
}

}  // namespace

OpenedGguf open_gguf(const std::string& path, bool with_meta) {
  route_ggml_log();
  {
    FilePtr file(ggml_fopen(path.c_str(), "rb"));
    if (!file) {
      throw Error(ErrorCode::io, "cannot open " + path + "; check the path and that the file can be read");
    }
    // Ahead of ggml's reader, which stores type numbers into its enums before it checks them
    // (even when the read failed) and multiplies the widths before checking either. A file that is
    // no GGUF file of a version ggml reads is left to ggml to refuse.
    const gguf_bytes::header_walk walk = gguf_bytes::walk_header(file.get());
    // A faulty header comes with a description that goes into the message; one that is merely cut
    // short gets the general text below.
    if (walk.result == gguf_bytes::header_walk::faulty) {
      throw Error(ErrorCode::model_file, "cannot read " + path + " as a GGUF file: " + walk.fault +
                                             "; check that it is a model file and that the download is complete");
    }
    if (walk.result == gguf_bytes::header_walk::cut) {
      throw Error(ErrorCode::model_file, "cannot read " + path +
                                             " as a GGUF file; check that it is a model file and that the "
                                             "download is complete");
    }
  }
  // When params.ctx is set, gguf also builds a context that describes every tensor by type and
  // shape. With no_alloc it holds no weight data, so opening even a large file stays cheap.
  ggml_context* meta = nullptr;
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = with_meta ? &meta : nullptr;
  gguf_context* keys = gguf_init_from_file(path.c_str(), params);
  if (keys == nullptr) {
    // The description may have been created before the reader failed, and nothing owns it yet.
    if (meta != nullptr) ggml_free(meta);
    throw Error(ErrorCode::model_file, "cannot read " + path +
                                           " as a GGUF file; check that it is a model file and that the "
                                           "download is complete");
  }
  OpenedGguf opened;
  // Shared ownership lets load_from() give a second ModelFile the same header.
  opened.keys = std::shared_ptr<gguf_context>(keys, GgufDeleter{});
  if (meta != nullptr) opened.meta = std::shared_ptr<ggml_context>(meta, GgmlContextDeleter{});
  return opened;
}

// Reads the header without tensor descriptions, enough to choose which layout to open the file
// with. The string is copied out before the header is released on return.
std::string read_architecture(const std::string& path) {
  const OpenedGguf opened = open_gguf(path, false);
  if (gguf_find_key(opened.keys.get(), key::layout) < 0) {
    throw Error(ErrorCode::model_file, path +
                                           " has no speech.layout: it was written for a release of Vosquet "
                                           "before 0.7.0, which this release does not read; convert it "
                                           "again or download it again");
  }
  const int64_t id = gguf_find_key(opened.keys.get(), key::architecture);
  // The type is tested first because gguf's string getter ends the process when the key holds
  // another type.
  if (id < 0 || gguf_get_kv_type(opened.keys.get(), id) != GGUF_TYPE_STRING) {
    throw Error(ErrorCode::model_file, path + " names no general.architecture as a string");
  }
  return gguf_get_val_str(opened.keys.get(), id);
}

uint64_t file_size(const std::string& path) {
  std::error_code error;
  // The overload with an error code does not throw for a missing file, so the failure can be
  // reported as an Error that names the path.
  const uintmax_t size = std::filesystem::file_size(fs_path(path), error);
  if (error) throw Error(ErrorCode::io, "cannot read the size of " + path + ": " + error.message());
  return size;
}

// ggml fills unused axes with 1, which is dropped from the end: {512, 80, 1, 1} reads "[512, 80]".
// The first axis stays, so {1, 1, 1, 1} reads "[1]".
std::string shape_text(const Shape& shape) {
  size_t axes = shape.size();
  while (axes > 1 && shape[axes - 1] == 1) --axes;
  std::string text = "[";
  for (size_t i = 0; i < axes; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// Keeps messages short when many names are wrong: seven items with a count of 5 show five names
// and " and 2 more".
std::string list_text(const std::vector<std::string>& items, size_t count) {
  std::string text;
  const size_t shown = std::min(count, items.size());
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) text += ", ";
    text += items[i];
  }
  if (items.size() > shown) text += " and " + std::to_string(items.size() - shown) + " more";
  return text;
}

// An array of F32 reads "[f32]"; an array whose element type is not given reads "[?]".
std::string gguf_type_text(gguf_type type, std::optional<gguf_type> element) {
  if (type == GGUF_TYPE_ARRAY) {
    return std::string("[") + (element ? scalar_type_name(*element) : "?") + "]";
  }
  return scalar_type_name(type);
}

std::string scalar_json(gguf_type type, const void* value) {
  // Copies the bytes instead of casting the pointer, so the value may lie at any address, such as
  // inside an array's data.
  auto read = [value]<typename T>(T) {
    T out;
    std::memcpy(&out, value, sizeof out);
    return out;
  };
  switch (type) {
    case GGUF_TYPE_UINT8: return std::to_string(read(uint8_t{}));
    case GGUF_TYPE_INT8: return std::to_string(read(int8_t{}));
    case GGUF_TYPE_UINT16: return std::to_string(read(uint16_t{}));
    case GGUF_TYPE_INT16: return std::to_string(read(int16_t{}));
    case GGUF_TYPE_INT32: return std::to_string(read(int32_t{}));
    case GGUF_TYPE_UINT32: return std::to_string(read(uint32_t{}));
    case GGUF_TYPE_UINT64: return std::to_string(read(uint64_t{}));
    case GGUF_TYPE_INT64: return std::to_string(read(int64_t{}));
    // gguf stores a bool as one byte; any non-zero byte is true.
    case GGUF_TYPE_BOOL: return read(uint8_t{}) != 0 ? "true" : "false";
    // Nine significant digits identify any float and seventeen any double, so these limits always
    // reach a text that reads back.
    case GGUF_TYPE_FLOAT32: return float_json(read(float{}), 9);
    case GGUF_TYPE_FLOAT64: return float_json(read(double{}), 17);
    default: throw std::logic_error("scalar_json() was given a string or an array");
  }
}

// The sizes must match the types scalar_json() reads, because key_json() steps through array data
// by them.
size_t gguf_scalar_size(gguf_type type) {
  switch (type) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_BOOL: return 1;
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16: return 2;
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_FLOAT32: return 4;
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
    case GGUF_TYPE_FLOAT64: return 8;
    default: throw std::logic_error("gguf_scalar_size() was given a string or an array");
  }
}

// --- construction -------------------------------------------------------------------------

ModelFile::~ModelFile() = default;

// Reads and checks the header alone. Keys, shapes and types can be asked for afterwards, but no
// weight is loaded, so tensor() throws for every name.
std::shared_ptr<ModelFile> ModelFile::open(const std::string& path, const Layout& layout) {
  std::shared_ptr<ModelFile> file(new ModelFile());
  file->read_header(path, layout);
  return file;
}

std::shared_ptr<ModelFile> ModelFile::load(const std::string& path, ggml_backend_t backend,
                                           const Layout& layout, const TensorFilter& filter) {
  if (backend == nullptr) throw std::logic_error("ModelFile::load() was given no backend");
  std::shared_ptr<ModelFile> file(new ModelFile());
  file->read_header(path, layout);
  // An empty filter takes every tensor. A null backend is the sign for a tensor to leave out,
  // which all the steps below understand.
  const TensorPlacement placement = [&](const std::string& name) -> ggml_backend_t {
    return !filter || filter(name) ? backend : nullptr;
  };
  // Checked before any memory is taken, so a file that was cut short is refused without first
  // allocating its weights.
  file->check_data_in_file(placement);
  file->allocate_weights(placement);
  file->read_weights();
  return file;
}

// As load(), but the placement picks a backend for each tensor, so one file's weights can be
// spread over several devices.
std::shared_ptr<ModelFile> ModelFile::load_placed(const std::string& path, const Layout& layout,
                                                  const TensorPlacement& placement) {
  if (!placement) throw std::logic_error("ModelFile::load_placed() was given no placement");
  std::shared_ptr<ModelFile> file(new ModelFile());
  file->read_header(path, layout);
  file->check_data_in_file(placement);
  file->allocate_weights(placement);
  file->read_weights();
  return file;
}

// Makes a second set of weights from tensors already in memory, without opening the file again.
// The rules for interleaving and joining are not taken over, so the copies get plain buffers and
// no group tensors.
std::shared_ptr<ModelFile> ModelFile::load_from(const ModelFile& source, ggml_backend_t backend,
                                                const TensorFilter& filter) {
  if (backend == nullptr) throw std::logic_error("ModelFile::load_from() was given no backend");
  std::shared_ptr<ModelFile> file(new ModelFile());
  file->path_ = source.path_;
  file->architecture_ = source.architecture_;
  file->advice_ = source.advice_;
  file->layout_ = source.layout_;
  // The header is shared and not copied: a key changed through a set method on one of the two
  // files shows in the other.
  file->keys_ = source.keys_;
  file->meta_ = source.meta_;
  file->allocate_weights([&](const std::string& name) -> ggml_backend_t {
    // The filter chooses among what the source has loaded; a tensor the source left out is left
    // out here as well.
    if (filter && !filter(name)) return nullptr;
    return source.tensors_.count(name) != 0 ? backend : nullptr;
  });
  for (const auto& [name, tensor] : file->tensors_) {
    auto it = source.tensors_.find(name);
    if (it == source.tensors_.end()) {
      throw std::logic_error("the tensor " + name + " of " + source.path_ + " is not loaded");
    }
    // An interleaving buffer holds the values rearranged, so its bytes are not the tensor as the
    // file stores it and cannot serve as the source of a copy.
    if (source.set_whole_.count(it->second) != 0) {
      throw std::logic_error("the tensor " + name + " of " + source.path_ + " is interleaved and cannot be read back");
    }
    ggml_backend_tensor_copy(it->second, tensor);
  }
  return file;
}

// Does not return. Callers count on that: get_choice() ends with it in place of a return, and
// others use a pointer right after testing it for null.
void ModelFile::refuse(const std::string& message) const {
  throw Error(ErrorCode::model_file, message);
}

void ModelFile::require_layout_key() const {
  if (gguf_find_key(keys_.get(), key::layout) < 0) {
    refuse(path_ + " has no speech.layout: it was written for a release of Vosquet before 0.7.0, "
                   "which this release does not read; " + advice_);
  }
}

void ModelFile::read_header(const std::string& path, const Layout& layout) {
  // These are set before anything can fail, because the messages from here on quote the path and
  // the advice.
  path_ = path;
  architecture_ = layout.architecture;
  multiplied_only_ = layout.multiplied_only;
  joined_ = layout.joined;
  advice_ = layout.advice;
  OpenedGguf opened = open_gguf(path, true);
  keys_ = std::move(opened.keys);
  meta_ = std::move(opened.meta);

  // Comes before the architecture is looked at, so a file without a layout number is reported for
  // that and not for whatever else is missing.
  require_layout_key();
  const int64_t arch_id = gguf_find_key(keys_.get(), key::architecture);
  if (arch_id < 0 || gguf_get_kv_type(keys_.get(), arch_id) != GGUF_TYPE_STRING) {
    refuse(path_ + " names no general.architecture as a string; " + advice_);
  }
  const std::string value = gguf_get_val_str(keys_.get(), arch_id);
  // Tested ahead of the layout number, which has a meaning only within its architecture.
  if (value != layout.architecture) {
    refuse(path_ + " is a file of " + value + ", where a file of " + layout.architecture + " is expected");
  }

  layout_ = get_u32(key::layout);
  // With a layout number of 3, a file of 4 or more is refused by naming the release it asks for, 3
  // goes on, and 1 or 2 go to accept_older if the layout has one. A file of 0 is refused.
  if (layout_ > layout.number) {
    const std::string requires_text = get_string(key::required_release);
    refuse(path_ + " has layout " + std::to_string(layout_) + " of " + architecture_ + ", which Vosquet " +
           requires_text + " and later read; this is " + speech_version());
  }
  if (layout_ != layout.number) {
    if (layout_ != 0 && layout.accept_older) {
      // Runs before the tensor check, so keys it sets on this file are the ones the expected
      // tensors are worked out from.
      layout.accept_older(*this);
    } else {
      refuse(path_ + " has layout " + std::to_string(layout_) + " of " + architecture_ +
             ", which no release of Vosquet writes; " + advice_);
    }
  }
  // Last, because the list of expected tensors is computed from keys that must have passed the
  // checks above.
  check_tensors(layout);
}

std::string ModelFile::layout_name() const {
  // Zero stands for no layout number, so the architecture is named alone.
  if (layout_ == 0) return architecture_;
  return "layout " + std::to_string(layout_) + " of " + architecture_;
}

// --- keys -----------------------------------------------------------------------------------

int64_t ModelFile::key_id(const std::string& key, gguf_type type, std::optional<gguf_type> element) const {
  // The typed getters pass through here, because gguf's own getters end the process on a missing
  // key or a wrong type. An id returned from here has exactly the type asked for.
  const int64_t id = gguf_find_key(keys_.get(), key.c_str());
  if (id < 0) {
    refuse(path_ + " has no key " + key + ", which " + layout_name() + " requires; " + advice_);
  }
  const gguf_type file_type = gguf_get_kv_type(keys_.get(), id);
  std::optional<gguf_type> file_element;
  // An element type exists for arrays only; gguf must not be asked for one on a scalar.
  if (file_type == GGUF_TYPE_ARRAY) file_element = gguf_get_arr_type(keys_.get(), id);
  // Clears an element type given along with a scalar type, so that both sides compare as empty.
  // For arrays both parts must agree: [f64] in the file does not pass for [f32].
  if (type != GGUF_TYPE_ARRAY) element.reset();
  if (file_type != type || file_element != element) {
    refuse("the key " + key + " of " + path_ + " has the type " + gguf_type_text(file_type, file_element) +
           ", where " + layout_name() + " gives it the type " + gguf_type_text(type, element) + "; " +
           advice_);
  }
  return id;
}

bool ModelFile::get_bool(const std::string& key) const {
  return gguf_get_val_bool(keys_.get(), key_id(key, GGUF_TYPE_BOOL));
}

uint32_t ModelFile::get_u32(const std::string& key) const {
  return gguf_get_val_u32(keys_.get(), key_id(key, GGUF_TYPE_UINT32));
}

// Bounding the count by the number of tensors keeps loops over layers short even when the key is
// nonsense: a file of 300 tensors takes 1 to 300, while 0 and 301 are refused.
int ModelFile::get_count(const std::string& key) const {
  const uint32_t value = get_u32(key);
  if (value < 1 || value > static_cast<uint64_t>(tensor_count())) {
    refuse("the key " + key + " of " + path_ + " is " + std::to_string(value) + ", where " + layout_name() +
           " takes a number of layers or blocks from 1 to the " + std::to_string(tensor_count()) +
           " tensors the file holds; " + advice_);
  }
  return static_cast<int>(value);
}

int ModelFile::get_size(const std::string& key) const {
  const uint32_t value = get_u32(key);
  // The limit is a 64-bit constant, so the comparison is made in 64 bits and a key of 3000000000
  // is seen as too large instead of turning negative.
  if (value < 1 || value > kMaxWidth) {
    refuse("the key " + key + " of " + path_ + " is " + std::to_string(value) + ", where " + layout_name() +
           " takes a size from 1 to 2147483647; " + advice_);
  }
  return static_cast<int>(value);
}

float ModelFile::get_f32(const std::string& key) const {
  return gguf_get_val_f32(keys_.get(), key_id(key, GGUF_TYPE_FLOAT32));
}

double ModelFile::get_f64(const std::string& key) const {
  return gguf_get_val_f64(keys_.get(), key_id(key, GGUF_TYPE_FLOAT64));
}

std::string ModelFile::get_string(const std::string& key) const {
  return gguf_get_val_str(keys_.get(), key_id(key, GGUF_TYPE_STRING));
}

std::string ModelFile::get_nonempty_string(const std::string& key) const {
  std::string value = get_string(key);
  if (value.empty()) refuse("the key " + key + " of " + path_ + " is empty; " + advice_);
  return value;
}

// Absence is the one thing forgiven here: a key that is present with another type or an empty text
// is still refused.
std::optional<std::string> ModelFile::find_nonempty_string(const std::string& key) const {
  if (gguf_find_key(keys_.get(), key.c_str()) < 0) return std::nullopt;
  return get_nonempty_string(key);
}

std::string ModelFile::get_choice(const std::string& key, const std::vector<std::string_view>& choices) const {
  std::string value = get_string(key);
  for (std::string_view choice : choices) {
    if (value == choice) return value;
  }
  // Reached when no choice matched; lists the known values in quotes, separated by commas, for the
  // message.
  std::string known;
  for (std::string_view choice : choices) {
    if (!known.empty()) known += ", ";
    known += "\"";
    known += choice;
    known += "\"";
  }
  refuse("the key " + key + " of " + path_ + " is \"" + value + "\", which " + layout_name() +
         " does not know; it knows " + known + "; " + advice_);
}

namespace {
template <typename T>
std::vector<T> array_values(const gguf_context* keys, int64_t id) {
  // T must be the element type that key_id() has just checked, since the bytes are copied as they
  // are.
  std::vector<T> values(gguf_get_arr_n(keys, id));
  // An empty array may have no data pointer, so it is not copied from.
  if (!values.empty()) std::memcpy(values.data(), gguf_get_arr_data(keys, id), values.size() * sizeof(T));
  return values;
}
}  // namespace

std::vector<float> ModelFile::get_f32_array(const std::string& key) const {
  return array_values<float>(keys_.get(), key_id(key, GGUF_TYPE_ARRAY, GGUF_TYPE_FLOAT32));
}

std::vector<double> ModelFile::get_f64_array(const std::string& key) const {
  return array_values<double>(keys_.get(), key_id(key, GGUF_TYPE_ARRAY, GGUF_TYPE_FLOAT64));
}

std::vector<int32_t> ModelFile::get_i32_array(const std::string& key) const {
  return array_values<int32_t>(keys_.get(), key_id(key, GGUF_TYPE_ARRAY, GGUF_TYPE_INT32));
}

std::vector<std::string> ModelFile::get_string_array(const std::string& key) const {
  const int64_t id = key_id(key, GGUF_TYPE_ARRAY, GGUF_TYPE_STRING);
  std::vector<std::string> values;
  const size_t count = gguf_get_arr_n(keys_.get(), id);
  values.reserve(count);
  // gguf keeps the strings of an array as separate objects and not as one block, so they are
  // fetched one at a time.
  for (size_t i = 0; i < count; ++i) values.emplace_back(gguf_get_arr_str(keys_.get(), id, i));
  return values;
}

// The setters change the header in memory and leave the file alone. gguf removes an existing key
// and appends the new one, so an id or index obtained earlier may point to another key afterwards.
void ModelFile::set_bool(const std::string& key, bool value) { gguf_set_val_bool(keys_.get(), key.c_str(), value); }
void ModelFile::set_u32(const std::string& key, uint32_t value) { gguf_set_val_u32(keys_.get(), key.c_str(), value); }
void ModelFile::set_f32(const std::string& key, float value) { gguf_set_val_f32(keys_.get(), key.c_str(), value); }

void ModelFile::set_string(const std::string& key, const std::string& value) {
  gguf_set_val_str(keys_.get(), key.c_str(), value.c_str());
}

void ModelFile::set_f32_array(const std::string& key, const std::vector<float>& value) {
  // The element type is given by hand and must fit the vector, as gguf only receives a bare
  // pointer and a count.
  gguf_set_arr_data(keys_.get(), key.c_str(), GGUF_TYPE_FLOAT32, value.data(), value.size());
}

void ModelFile::set_i32_array(const std::string& key, const std::vector<int32_t>& value) {
  gguf_set_arr_data(keys_.get(), key.c_str(), GGUF_TYPE_INT32, value.data(), value.size());
}

int64_t ModelFile::key_count() const { return gguf_get_n_kv(keys_.get()); }

std::string ModelFile::key_name(int64_t index) const {
  // gguf ends the process on an index out of range, so it is tested here first.
  if (index < 0 || index >= key_count()) throw std::logic_error("a key index beyond the file's keys");
  return gguf_get_key(keys_.get(), index);
}

std::string ModelFile::key_json(int64_t index) const {
  // Also checks the index, so it has to come before the direct gguf calls below.
  const std::string name = key_name(index);
  const gguf_context* keys = keys_.get();
  const gguf_type type = gguf_get_kv_type(keys, index);
  if (type == GGUF_TYPE_STRING) return json_quote(gguf_get_val_str(keys, index));
  if (type != GGUF_TYPE_ARRAY) return scalar_json(type, gguf_get_val_data(keys, index));
  const gguf_type element = gguf_get_arr_type(keys, index);
  const size_t count = gguf_get_arr_n(keys, index);
  // Neither scalar_json() nor gguf_scalar_size() knows arrays, so nested ones are refused before
  // either is called.
  if (element == GGUF_TYPE_ARRAY) {
    refuse("the key " + name + " of " + path_ + " holds arrays of arrays, which no layout has; " + advice_);
  }
  std::string text = "[";
  if (element == GGUF_TYPE_STRING) {
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) text += ",";
      text += json_quote(gguf_get_arr_str(keys, index, i));
    }
  } else {
    // The data is one packed block: element i starts at byte i * size. An i32 array of 1 and 2
    // becomes "[1,2]", an empty one "[]".
    const size_t size = gguf_scalar_size(element);
    const auto* data = static_cast<const unsigned char*>(gguf_get_arr_data(keys, index));
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) text += ",";
      text += scalar_json(element, data + i * size);
    }
  }
  return text + "]";
}

// --- tensors --------------------------------------------------------------------------------

ggml_tensor* ModelFile::tensor(const std::string& name) const {
  // Holds the tensors that were placed, and with them the joined tensors of groups, which go by a
  // group name the file itself does not contain.
  auto it = tensors_.find(name);
  if (it == tensors_.end()) throw std::logic_error("the tensor " + name + " of " + path_ + " is not loaded");
  return it->second;
}

namespace {
const ggml_tensor* find_meta(const ggml_context* meta, const std::string& name) {
  // Gives null both for an unknown name and for a header opened without descriptions. The cast is
  // needed because ggml's lookup takes a non-const context though it changes nothing.
  return meta != nullptr ? ggml_get_tensor(const_cast<ggml_context*>(meta), name.c_str()) : nullptr;
}
}  // namespace

ggml_type ModelFile::tensor_type(const std::string& name) const {
  // Answers from the header's description, so it also works for a tensor that was not loaded.
  const ggml_tensor* t = find_meta(meta_.get(), name);
  if (t == nullptr) {
    refuse(path_ + " does not hold the tensor " + name + ", which " + layout_name() + " calls for; " + advice_);
  }
  return t->type;
}

int ModelFile::dimension(const std::string& name, int axis) const {
  // ggml gives every tensor four axes, with 1 on the unused ones, so axis 3 of a matrix is a valid
  // question with the answer 1.
  if (axis < 0 || axis > 3) throw std::logic_error("a tensor axis beyond ggml's four");
  const ggml_tensor* t = find_meta(meta_.get(), name);
  if (t == nullptr) {
    refuse(path_ + " does not hold the tensor " + name + ", which " + layout_name() + " calls for; " + advice_);
  }
  const int64_t width = t->ne[axis];
  if (width < 1 || width > kMaxWidth) {
    refuse("the tensor " + name + " of " + path_ + " has the shape " +
           shape_text({t->ne[0], t->ne[1], t->ne[2], t->ne[3]}) + ", where " + layout_name() +
           " takes a width from 1 to 2147483647 on its axis " + std::to_string(axis) + "; " + advice_);
  }
  return static_cast<int>(width);
}

int64_t ModelFile::tensor_count() const { return gguf_get_n_tensors(keys_.get()); }

uint64_t ModelFile::tensor_bytes(const TensorFilter& filter) const {
  if (!filter) throw std::logic_error("ModelFile::tensor_bytes() was given no filter");
  uint64_t total = 0;
  for (int64_t i = 0; i < tensor_count(); ++i) {
    // Sums the sizes of the tensors themselves; the padding a buffer puts between them is not
    // counted.
    if (filter(gguf_get_tensor_name(keys_.get(), i))) total += gguf_get_tensor_size(keys_.get(), i);
  }
  return total;
}

uint64_t ModelFile::weight_bytes() const {
  return tensor_bytes([](const std::string&) { return true; });
}

std::map<ggml_type, uint64_t> ModelFile::bytes_by_type() const {
  std::map<ggml_type, uint64_t> by_type;
  for (int64_t i = 0; i < tensor_count(); ++i) {
    by_type[gguf_get_tensor_type(keys_.get(), i)] += gguf_get_tensor_size(keys_.get(), i);
  }
  return by_type;
}

void ModelFile::check_tensors(const Layout& layout) const {
  // Without a list of specs nothing is expected, so every tensor in the file would count as extra.
  const std::vector<TensorSpec> specs = layout.specs ? layout.specs(*this) : std::vector<TensorSpec>{};
  std::unordered_set<std::string> expected_names;
  std::vector<std::string> missing;
  for (const TensorSpec& expected : specs) {
    expected_names.insert(expected.name);
    if (gguf_find_tensor(keys_.get(), expected.name.c_str()) < 0) missing.push_back(expected.name);
  }
  std::vector<std::string> extra;
  for (int64_t i = 0; i < tensor_count(); ++i) {
    std::string name = gguf_get_tensor_name(keys_.get(), i);
    if (expected_names.count(name) == 0) extra.push_back(std::move(name));
  }
  // Names are settled in both directions before shapes and types. The loop below can then look up
  // each expected tensor without testing for a missing one.
  if (!missing.empty() || !extra.empty()) {
    std::string details;
    if (!missing.empty()) details = "it lacks " + list_text(missing, 5);
    if (!extra.empty()) {
      if (!missing.empty()) details += ", and ";
      details += "its keys call for no " + list_text(extra, 5);
    }
    refuse(path_ + " does not hold the tensors that " + layout_name() + " calls for: " + details + "; " +
           advice_);
  }
  for (const TensorSpec& expected : specs) {
    const int64_t id = gguf_find_tensor(keys_.get(), expected.name.c_str());
    const int64_t* ne = gguf_get_tensor_ne(keys_.get(), id);
    // All four axes are compared, so a spec has to state the trailing ones too.
    const Shape file_shape = {ne[0], ne[1], ne[2], ne[3]};
    if (file_shape != expected.shape) {
      refuse("the tensor " + expected.name + " of " + path_ + " has the shape " + shape_text(file_shape) +
             ", where " + layout_name() + " gives it the shape " + shape_text(expected.shape) + "; " + advice_);
    }
    if (expected.storage == nullptr) throw std::logic_error("the expected tensor " + expected.name + " has no storage");
    const ggml_type type = gguf_get_tensor_type(keys_.get(), id);
    // A spec may allow several types, since the same tensor can be stored plain or quantized; the
    // message lists all of them.
    const std::vector<ggml_type> allowed = expected.storage->types();
    if (std::find(allowed.begin(), allowed.end(), type) == allowed.end()) {
      refuse("the tensor " + expected.name + " of " + path_ + " has the type " + storage_type_name(type) +
             ", where " + layout_name() + " stores it in " + tensor_types_text(allowed) + "; " +
             requirement_advice(*this));
    }
  }
}

// --- weights --------------------------------------------------------------------------------

namespace {
std::string short_file_text(const std::string& name, const std::string& path) {
  return "cannot read the tensor " + name + " of " + path + "; the file is shorter than its header says";
}
}  // namespace

// Compares each chosen tensor's place with the real size of the file; tensors without a backend
// are not read and may be missing from the end.
void ModelFile::check_data_in_file(const TensorPlacement& selector) const {
  const uint64_t size = file_size(path_);
  const uint64_t data_offset = gguf_get_data_offset(keys_.get());
  for (int64_t i = 0; i < tensor_count(); ++i) {
    const std::string name = gguf_get_tensor_name(keys_.get(), i);
    if (selector(name) == nullptr) continue;
    const uint64_t offset = gguf_get_tensor_offset(keys_.get(), i);
    const uint64_t bytes = gguf_get_tensor_size(keys_.get(), i);
    // Each subtraction is covered by the test before it, so no unsigned value wraps and no sum of
    // header numbers overflows. With a size of 1000, data at 200 and a tensor at 700, there are
    // 1000 - 200 - 700 = 100 bytes left: a tensor of 100 passes, one of 101 is refused.
    if (data_offset > size || offset > size - data_offset || bytes > size - data_offset - offset) {
      refuse(short_file_text(name, path_));
    }
  }
}

// Buffers made over this memory do not own it and must no longer be in use when it is unmapped.
WeightMemory::~WeightMemory() { tovami::platform::unmap_weight_memory(memory_, bytes_); }

// Works in four steps: find the groups that can be joined, describe every chosen tensor in a
// context, give each context its buffer, then lay the group matrices inside their joined tensors.
// Afterwards tensors_ has places for the data, but the data itself is still to be written.
void ModelFile::allocate_weights(const TensorPlacement& selector) {
  std::vector<ggml_backend_t> backends;
  const int64_t count = tensor_count();
  auto new_context = [&] {
    ggml_init_params params{};
    // Room for descriptions only. The count is enough for each context: a joined tensor stands in
    // for at least one matrix that goes to the grouped context, and a matrix handed back to the
    // plain context was not there before.
    params.mem_size = ggml_tensor_overhead() * static_cast<size_t>(count);
    params.mem_buffer = nullptr;
    params.no_alloc = true;
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) throw Error(ErrorCode::out_of_memory, "cannot create a ggml context for the tensors of " + path_);
    weight_contexts_.emplace_back(ctx);
    return ctx;
  };
  // A matrix qualifies only if the layout says it is used for nothing but products, because other
  // operations could not read rearranged values. It must also be a quantized two-axis tensor on a
  // CPU backend.
  auto interleaves = [&](const std::string& name, const ggml_tensor* description, ggml_backend_t backend) {
    return multiplied_only_ && ggml_backend_is_cpu(backend) && ggml_is_quantized(description->type) &&
           ggml_n_dims(description) == 2 && multiplied_only_(name);
  };
  // The groups whose matrices can lie one after another: each matrix's group and byte offset.
  struct Member {
    std::string group;
    size_t offset;
  };
  std::unordered_map<std::string, Member> member_of;
  std::unordered_map<std::string, std::vector<const ggml_tensor*>> members;
  // Keeps the first matrix, which gives the joined tensor its type and width, and the sum of the
  // rows.
  std::unordered_map<std::string, std::pair<const ggml_tensor*, int64_t>> group_shape;
  if (joined_) {
    for (const auto& [group, names] : joined_(*this)) {
      std::vector<const ggml_tensor*> parts;
      for (const std::string& name : names) parts.push_back(find_meta(meta_.get(), name));
      // A group whose name the file already uses for a tensor is not joined, as both would claim
      // the same entry in tensors_.
      if (parts.empty() || find_meta(meta_.get(), group) != nullptr) continue;
      const ggml_backend_t backend = parts[0] != nullptr ? selector(names[0]) : nullptr;
      bool fits = backend != nullptr;
      int64_t rows = 0;
      // The matrices must agree in backend, type, width and interleaving, or they could not be one
      // tensor, and none may belong to an earlier group. A single misfit drops the whole group,
      // and its matrices are then placed one by one. The null test stands first because the other
      // conditions read the tensor.
      for (size_t i = 0; fits && i < parts.size(); ++i) {
        const ggml_tensor* t = parts[i];
        fits = t != nullptr && selector(names[i]) == backend && t->type == parts[0]->type && t->ne[0] == parts[0]->ne[0] &&
               ggml_n_dims(t) == 2 && member_of.count(names[i]) == 0 &&
               interleaves(names[i], t, backend) == interleaves(names[0], parts[0], backend);
        if (fits) rows += t->ne[1];
      }
      if (!fits) continue;
      // Equal widths make the rows follow one another without gaps. F32 matrices of width 4 with 2
      // and 3 rows take 32 and 48 bytes: they start at 0 and 32 in a joined tensor of 5 rows and
      // 80 bytes.
      size_t offset = 0;
      for (size_t i = 0; i < parts.size(); ++i) {
        member_of[names[i]] = {group, offset};
        offset += ggml_nbytes(parts[i]);
      }
      members[group] = parts;
      group_shape[group] = {parts[0], rows};
    }
  }
  // Per backend: the context of its plain buffer and, on the CPU, that of its interleaved one.
  std::vector<ggml_context*> plain;
  std::vector<ggml_context*> interleaved;
  // The matrices of groups, placed inside their group's tensor once it has its memory.
  ggml_context* grouped = member_of.empty() ? nullptr : new_context();
  // The pointers lead into member_of, which is not changed any more from here on.
  std::vector<std::pair<ggml_tensor*, const Member*>> placed_later;
  for (int64_t i = 0; i < count; ++i) {
    const std::string name = gguf_get_tensor_name(keys_.get(), i);
    ggml_backend_t backend = selector(name);
    if (backend == nullptr) continue;
    // backends, plain and interleaved are parallel lists; a backend gets its slot when its first
    // tensor turns up.
    size_t slot = 0;
    while (slot < backends.size() && backends[slot] != backend) ++slot;
    if (slot == backends.size()) {
      backends.push_back(backend);
      plain.push_back(new_context());
      interleaved.push_back(nullptr);
    }
    const ggml_tensor* description = find_meta(meta_.get(), name);
    if (description == nullptr) throw std::logic_error("the tensor " + name + " has no description");
    const bool interleave = interleaves(name, description, backend);
    // Created on demand, so a null entry later means that this backend has nothing to interleave.
    if (interleave && interleaved[slot] == nullptr) interleaved[slot] = new_context();
    ggml_context* home = interleave ? interleaved[slot] : plain[slot];
    auto member = member_of.find(name);
    if (member != member_of.end()) {
      const std::string& group = member->second.group;
      // The first matrix met creates the joined tensor. The checks on the group make all its
      // matrices share one home, so it does not matter which of them comes first in the file.
      if (tensors_.count(group) == 0) {
        const auto& [first, rows] = group_shape[group];
        ggml_tensor* all = ggml_new_tensor_2d(home, first->type, first->ne[0], rows);
        ggml_set_name(all, group.c_str());
        tensors_[group] = all;
      }
      // Described in the grouped context, which gets no buffer of its own; the matrix will point
      // into the memory of the joined tensor.
      ggml_tensor* t = ggml_dup_tensor(grouped, description);
      ggml_set_name(t, name.c_str());
      tensors_[name] = t;
      placed_later.emplace_back(t, &member->second);
      continue;
    }
    ggml_tensor* t = ggml_dup_tensor(home, description);
    ggml_set_name(t, name.c_str());
    tensors_[name] = t;
  }
  for (size_t slot = 0; slot < backends.size(); ++slot) {
    // Must come before the plain buffer is allocated, because matrices that no interleaving type
    // takes are added to the plain context.
    if (interleaved[slot] != nullptr) place_interleaved(interleaved[slot], plain[slot], backends[slot], members);
    // Nothing is left to allocate when every tensor went to an interleaving buffer, and a null
    // buffer below would be taken for lack of memory.
    if (ggml_get_first_tensor(plain[slot]) == nullptr) continue;
    ggml_backend_buffer_type_t type = ggml_backend_get_default_buffer_type(backends[slot]);
    ggml_backend_buffer_t buffer = alloc_in_weight_memory(plain[slot], type, memories_);
    // The usual allocation, for other backends, for small weights and for hosts where the mapping
    // failed.
    if (buffer == nullptr) buffer = ggml_backend_alloc_ctx_tensors_from_buft(plain[slot], type);
    if (buffer == nullptr) {
      throw Error(ErrorCode::out_of_memory,
                  "cannot allocate the weights of " + path_ + " on " + ggml_backend_name(backends[slot]));
    }
    buffers_.emplace_back(buffer);
    // Marks the buffer as holding weights, which ggml's scheduler takes into account when it
    // decides where an operation runs.
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  }
  for (const auto& [t, member] : placed_later) {
    // Looked up by name only now, because place_interleaved() may have put a new tensor under the
    // group's name.
    const ggml_tensor* all = tensors_.at(member->group);
    if (ggml_backend_tensor_alloc(all->buffer, t, static_cast<char*>(all->data) + member->offset) != GGML_STATUS_SUCCESS) {
      throw std::logic_error("the matrix " + std::string(t->name) + " does not fit its group " + member->group);
    }
    // A matrix inside an interleaved tensor is rearranged when written too, so it must be set in
    // one piece and cannot be copied from.
    if (set_whole_.count(all) != 0) set_whole_.insert(t);
  }
}

// Splits the candidates among the CPU's extra buffer types by trying them in turn. Whatever no
// type takes is described again in the plain context, so every candidate ends up in tensors_
// exactly once.
void ModelFile::place_interleaved(ggml_context* interleaved, ggml_context* plain, ggml_backend_t backend,
                                  const std::unordered_map<std::string, std::vector<const ggml_tensor*>>& members) {
  ggml_backend_dev_t device = ggml_backend_get_device(backend);
  ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
  // The list of extra buffer types is an optional function of the backend, looked up by name. If
  // the device, the registry or the function is missing, the list stays null and all matrices go
  // to the plain context.
  auto extra_types = reg != nullptr ? reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
                                          ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"))
                                    : nullptr;
  ggml_backend_buffer_type_t* types = extra_types != nullptr ? extra_types(device) : nullptr;
  std::vector<ggml_tensor*> left;
  for (ggml_tensor* t = ggml_get_first_tensor(interleaved); t != nullptr; t = ggml_get_next_tensor(interleaved, t)) {
    left.push_back(t);
  }
  // Static, so that the reference returned for a matrix without a group stays valid after the
  // lambda ends.
  static const std::vector<const ggml_tensor*> alone;
  auto members_of = [&](const ggml_tensor* t) -> const std::vector<const ggml_tensor*>& {
    auto it = members.find(t->name);
    return it != members.end() ? it->second : alone;
  };
  // Each buffer type the CPU offers takes the matrices whose product by F32 rows it computes (a
  // group's tensor when it computes those of each of its matrices too).
  for (; types != nullptr && *types != nullptr && !left.empty(); ++types) {
    size_t tensors = 0;
    // A joined tensor of three matrices counts as four, since the whole and each part are tried
    // separately.
    for (const ggml_tensor* t : left) tensors += 1 + members_of(t).size();
    // Each matrix, an F32 row and their product.
    ggml_init_params params{ggml_tensor_overhead() * (3 * tensors + 1), nullptr, true};
    std::unique_ptr<ggml_context, GgmlContextDeleter> probe(ggml_init(params));
    if (!probe) throw Error(ErrorCode::out_of_memory, "cannot create a ggml context for the tensors of " + path_);
    std::vector<std::vector<ggml_tensor*>> copies;
    for (const ggml_tensor* t : left) {
      // copies stays in step with left: entry i holds a copy of left[i], followed by copies of its
      // group's matrices.
      copies.push_back({ggml_dup_tensor(probe.get(), t)});
      for (const ggml_tensor* m : members_of(t)) copies.back().push_back(ggml_dup_tensor(probe.get(), m));
    }
    // Only the layout is asked for here: the buffer is never written and goes at once.
    std::unique_ptr<ggml_backend_buffer, BackendBufferDeleter> trial(ggml_backend_alloc_ctx_tensors_from_buft(probe.get(), *types));
    // A type that cannot allocate the copies is passed over and left stays whole for the next one,
    // so this is no error.
    if (!trial) continue;
    std::vector<ggml_tensor*> taken, rest;
    for (size_t i = 0; i < left.size(); ++i) {
      bool takes = true;
      for (ggml_tensor* copy : copies[i]) {
        // The backend judges a product by the buffer its matrix lies in, which is why the copies
        // had to be placed first. One row is enough to ask, and nothing is computed.
        ggml_tensor* rows = ggml_new_tensor_2d(probe.get(), GGML_TYPE_F32, copy->ne[0], 1);
        takes = takes && ggml_backend_dev_supports_op(device, ggml_mul_mat(probe.get(), copy, rows));
      }
      (takes ? taken : rest).push_back(left[i]);
    }
    // Freed before the real buffer is allocated, so the weights do not take their memory twice.
    trial.reset();
    if (taken.empty()) continue;
    ggml_init_params own{ggml_tensor_overhead() * taken.size(), nullptr, true};
    ggml_context* ctx = ggml_init(own);
    if (ctx == nullptr) throw Error(ErrorCode::out_of_memory, "cannot create a ggml context for the tensors of " + path_);
    weight_contexts_.emplace_back(ctx);
    for (ggml_tensor* t : taken) {
      // A new description is needed in a context of its own, since the whole context goes into one
      // buffer of this type. It replaces the earlier entry in tensors_, which never receives
      // memory.
      ggml_tensor* placed = ggml_dup_tensor(ctx, t);
      ggml_set_name(placed, t->name);
      tensors_[t->name] = placed;
      // Tells read_weights() to write this tensor in one piece and load_from() not to copy it.
      set_whole_.insert(placed);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, *types);
    if (buffer == nullptr) {
      throw Error(ErrorCode::out_of_memory, "cannot allocate the weights of " + path_ + " on " + ggml_backend_name(backend));
    }
    // Streamed whole at every step, as the plain weights are; asked before the weights are written.
    tovami::platform::advise_weight_memory(ggml_backend_buffer_get_base(buffer), ggml_backend_buffer_get_size(buffer));
    buffers_.emplace_back(buffer);
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The next type is offered only what this one turned down.
    left = std::move(rest);
  }
  // The product runs from plain memory too, so these matrices only lose the special arrangement.
  // The caller allocates the plain context after this returns.
  for (const ggml_tensor* t : left) {
    ggml_tensor* again = ggml_dup_tensor(plain, t);
    ggml_set_name(again, t->name);
    tensors_[t->name] = again;
  }
}

// Needs the places made by allocate_weights(). It goes through the tensors of the file, so joined
// tensors are not read as such; they fill up as their matrices are written.
void ModelFile::read_weights() {
  FilePtr file(ggml_fopen(path_.c_str(), "rb"));
  if (!file) throw Error(ErrorCode::io, "cannot open " + path_);
  std::vector<unsigned char> staging;
  const uint64_t data_offset = gguf_get_data_offset(keys_.get());
  for (int64_t i = 0; i < tensor_count(); ++i) {
    const std::string name = gguf_get_tensor_name(keys_.get(), i);
    auto it = tensors_.find(name);
    if (it == tensors_.end()) continue;
    ggml_tensor* t = it->second;
    const std::string short_file = short_file_text(name, path_);
    // Tensor offsets in the header count from the start of the data section, so its own offset is
    // added.
    if (!seek_to(file.get(), data_offset + gguf_get_tensor_offset(keys_.get(), i))) {
      refuse(short_file);
    }
    const size_t total = ggml_nbytes(t);
    // An interleaving buffer rearranges a tensor as it is set: it takes the tensor in one piece.
    const size_t most = set_whole_.count(t) != 0 ? total : kReadChunk;
    // A plain tensor of 40 MiB arrives in pieces of 16, 16 and 8 MiB, while an interleaved one of
    // that size is read at once.
    for (size_t done = 0; done < total;) {
      const size_t chunk = std::min(most, total - done);
      // The buffer only grows and is used again for the following tensors, so its size is that of
      // the largest piece so far.
      if (staging.size() < chunk) staging.resize(chunk);
      // The size was checked before allocation, but the read can still come up short, for example
      // when the file changes in the meantime.
      if (std::fread(staging.data(), 1, chunk, file.get()) != chunk) refuse(short_file);
      ggml_backend_tensor_set(t, staging.data(), done, chunk);
      done += chunk;
    }
  }
}

}  // namespace speech
