// The safetensors container of the sentence models: header length, JSON header, data region.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tovami::ranker {

// Why a model file could not be loaded. The texts are fixed; the kind names are the
// diagnostic names.
class ModelError {
 public:
  enum class Kind { Truncated, Header, MissingTensor, MissingMetadata, Geometry };

  static ModelError truncated() { return ModelError(Kind::Truncated, ""); }
  static ModelError header(std::string text) { return ModelError(Kind::Header, std::move(text)); }
  static ModelError missing_tensor(std::string name) {
    return ModelError(Kind::MissingTensor, std::move(name));
  }
  static ModelError missing_metadata(std::string key) {
    return ModelError(Kind::MissingMetadata, std::move(key));
  }
  static ModelError geometry(std::string text) {
    return ModelError(Kind::Geometry, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;
  std::string_view name() const;

 private:
  ModelError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <typename T>
using ModelResult = tl::expected<T, ModelError>;

inline tl::unexpected<ModelError> refuse(ModelError e) { return tl::unexpected<ModelError>(std::move(e)); }

// A weight matrix or vector in memory: floats, or signed bytes with one scale per row.
struct Weights {
  bool quantized = false;
  std::vector<float> dense;
  std::vector<std::int8_t> values;
  std::vector<float> scales;

  std::size_t count() const { return quantized ? values.size() : dense.size(); }
};

struct Tensor {
  std::vector<std::uint64_t> shape;
  Weights weights;
};

struct TensorFile {
  std::map<std::string, Tensor> tensors;  // ordered by the bytes of the name
  std::map<std::string, std::string> metadata;
};

// Reads the whole content of one model file. Every tensor is copied out of `bytes`.
ModelResult<TensorFile> read_tensor_file(std::string_view bytes);

// The exact binary32 value of an IEEE binary16 element.
float widen_half(std::uint16_t half);

}  // namespace tovami::ranker
