// A GGUF (version 3) writer for test fixtures. It encodes every field itself, little-endian,
// so that it stays independent of the gguf reader the tests check.
//
//   GgufWriter w;
//   w.set("general.architecture", "silero-vad").set("speech.layout", uint32_t{1});
//   w.add_f32("stft.weight", {258, 1, 256}, values);
//   std::string path = w.write_to(dir, "model.gguf");
//
// A writer is a plain value: copy it, change the copy (set, retype_key, remove_key,
// drop_tensor, rename_tensor) and write the copy to get a mutated fixture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "speech/core/model_keys.h"
#include "testsupport/temp_dir.h"

namespace speech::fixtures {

// GGUF's default data alignment, used unless the file sets general.alignment (u32).
inline constexpr uint32_t default_alignment = 32;

// The GGUF value type of a C++ scalar type (bool, the fixed-width integers, float, double).
template <typename T>
constexpr gguf_type gguf_type_of() {
  if constexpr (std::is_same_v<T, uint8_t>) return GGUF_TYPE_UINT8;
  else if constexpr (std::is_same_v<T, int8_t>) return GGUF_TYPE_INT8;
  else if constexpr (std::is_same_v<T, uint16_t>) return GGUF_TYPE_UINT16;
  else if constexpr (std::is_same_v<T, int16_t>) return GGUF_TYPE_INT16;
  else if constexpr (std::is_same_v<T, uint32_t>) return GGUF_TYPE_UINT32;
  else if constexpr (std::is_same_v<T, int32_t>) return GGUF_TYPE_INT32;
  else if constexpr (std::is_same_v<T, float>) return GGUF_TYPE_FLOAT32;
  else if constexpr (std::is_same_v<T, bool>) return GGUF_TYPE_BOOL;
  else if constexpr (std::is_same_v<T, uint64_t>) return GGUF_TYPE_UINT64;
  else if constexpr (std::is_same_v<T, int64_t>) return GGUF_TYPE_INT64;
  else if constexpr (std::is_same_v<T, double>) return GGUF_TYPE_FLOAT64;
  else static_assert(sizeof(T) == 0, "no GGUF scalar type for this C++ type");
}

class GgufWriter {
 public:
  // A key's encoded value. For an array, `element` is its element type and `count` its
  // length; `bytes` holds the value as it appears after the type field.
  struct Key {
    std::string name;
    gguf_type type;
    gguf_type element;
    std::vector<uint8_t> bytes;
  };
  struct Tensor {
    std::string name;
    // ggml order, axis 0 (the row) first; written as that many dimensions.
    std::vector<int64_t> shape;
    ggml_type type;
    std::vector<uint8_t> data;
  };

  // Scalars: the GGUF type follows the C++ type, so write uint32_t{1} for a u32.
  // A key that exists keeps its place and takes the new value and type.
  template <typename T>
  GgufWriter& set(const std::string& name, T value) {
    std::vector<uint8_t> bytes(sizeof(T));
    if constexpr (std::is_same_v<T, bool>) bytes[0] = value ? 1 : 0;
    else put_le(bytes.data(), &value, sizeof(T));
    return put_key({name, gguf_type_of<T>(), GGUF_TYPE_COUNT, std::move(bytes)});
  }
  GgufWriter& set(const std::string& name, const std::string& value);
  GgufWriter& set(const std::string& name, const char* value) { return set(name, std::string(value)); }

  template <typename T>
  GgufWriter& set_array(const std::string& name, const std::vector<T>& values) {
    std::vector<uint8_t> bytes = array_head(gguf_type_of<T>(), values.size());
    for (const T& v : values) {
      const size_t at = bytes.size();
      bytes.resize(at + sizeof(T));
      if constexpr (std::is_same_v<T, bool>) bytes[at] = v ? 1 : 0;
      else {
        const T copy = v;
        put_le(bytes.data() + at, &copy, sizeof(T));
      }
    }
    return put_key({name, GGUF_TYPE_ARRAY, gguf_type_of<T>(), std::move(bytes)});
  }
  GgufWriter& set_array(const std::string& name, const std::vector<std::string>& values);
  // An array whose elements are arrays: GGUF allows it, the engine refuses it.
  GgufWriter& set_array_of_arrays(const std::string& name, gguf_type inner_element,
                                  const std::vector<std::vector<uint8_t>>& inner_values);
  // The keys every model file starts with, through the engine's one writer of them.
  GgufWriter& set_model_head(const ModelHead& head);

  // Changes only the type field of a key (the element type of an array), keeping its value
  // bytes: u32 as i32 or f32, u8 as bool... Throws std::invalid_argument when the new type
  // has another size, or is str or array.
  GgufWriter& retype_key(const std::string& name, gguf_type new_type);
  GgufWriter& remove_key(const std::string& name);
  bool has_key(const std::string& name) const;

  // Tensors are written in the order they are added.
  GgufWriter& add_f32(const std::string& name, std::vector<int64_t> shape,
                      const std::vector<float>& values);
  // Converted to half precision (round to nearest even).
  GgufWriter& add_f16(const std::string& name, std::vector<int64_t> shape,
                      const std::vector<float>& values);
  // Data already in `type`'s encoding, e.g. from ggml_quantize_chunk; its size must be the
  // type's row size times the rows.
  GgufWriter& add_raw(const std::string& name, std::vector<int64_t> shape, ggml_type type,
                      std::vector<uint8_t> data);
  // Stored as `type`: F32, F16, or quantized by ggml (rows of shape[0] values).
  GgufWriter& add_as(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values,
                     ggml_type type);
  GgufWriter& drop_tensor(const std::string& name);
  GgufWriter& rename_tensor(const std::string& name, const std::string& new_name);

  // The GGUF version written in the header (3 unless changed).
  GgufWriter& set_version(uint32_t version) {
    version_ = version;
    return *this;
  }

  // general.alignment when it is a u32 key, else 32.
  uint32_t alignment() const;
  const std::vector<Key>& keys() const { return keys_; }
  const std::vector<Tensor>& tensors() const { return tensors_; }

  // The whole file.
  std::vector<uint8_t> bytes() const;
  // The size of everything before the tensor data (header and padding): gguf's data offset.
  size_t data_offset() const;
  // Where a tensor's data begins in the file.
  size_t tensor_data_position(const std::string& name) const;
  void write(const std::filesystem::path& path) const;
  // Writes into the folder and gives the file's path as text.
  std::string write_to(const std::filesystem::path& folder, const std::string& file_name) const;

 private:
  static void put_le(uint8_t* out, const void* value, size_t size);
  static std::vector<uint8_t> array_head(gguf_type element, uint64_t count);
  GgufWriter& put_key(Key key);
  std::vector<uint8_t> header() const;
  std::vector<Key>::iterator find_key(const std::string& name);
  std::vector<Tensor>::iterator find_tensor(const std::string& name);

  uint32_t version_ = 3;
  std::vector<Key> keys_;
  std::vector<Tensor> tensors_;
};

// The number of values a tensor of `shape` holds.
int64_t element_count(const std::vector<int64_t>& shape);

// Normal values (mean 0, deviation 1) times `scale` plus `offset`, all from one seeded stream:
// the weights of a tiny model, the same on every run.
class NormalValues {
 public:
  explicit NormalValues(uint32_t seed) : random_(seed) {}
  std::vector<float> operator()(int64_t count, float scale, float offset = 0.0f);

 private:
  std::mt19937 random_;
  std::normal_distribution<float> normal_{0.0f, 1.0f};
};

// A folder of its own under the system's temporary folder, removed with everything in it
// when the object goes.
// testsupport's, in the engine's names.
class TempDir {
 public:
  TempDir() : dir_("speech-test"), path_(dir_.Path()) {}

  const std::filesystem::path& path() const { return path_; }
  // A path inside the folder, as text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  tovami::testsupport::TempDir dir_;
  std::filesystem::path path_;
};

// File-level mutations of a written file.
std::vector<uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
// A copy of the first `size` bytes of a file.
void write_truncated_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                          size_t size);

// A tiny model file's head as the fixtures write it: made by Tovami, from
// https://huggingface.co/tovami/<basename> at revision abc123, layout 1, release 0.8.0, F32, size
// label 1M, licence apache-2.0, 16000 Hz; a fixture changes what its family's files say otherwise.
ModelHead tiny_model_head(const std::string& architecture, const std::string& name, const std::string& basename,
                          const std::string& task);

}  // namespace speech::fixtures
