/*
 * Moves float32 values between memory and files that hold nothing else, so that a GGUF writer's
 * tensors can be compared elsewhere. write_tensors_as_floats brings each F32 or F16 tensor into a
 * vector of floats and hands it to write_floats; read_floats goes the other way. The files carry
 * no header, so a tensor's shape has to be known from another source.
 */
#include "speech/testing/reference.h"

#include <cstring>
#include <fstream>

namespace speech::fixtures {

void write_floats(const std::string& path, const std::vector<float>& values) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

std::vector<float> read_floats(const std::string& path) {
  const std::vector<uint8_t> bytes = read_file(path);
  // A partial float at the end is dropped: 10 bytes give 2 values.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

void write_tensors_as_floats(const TempDir& dir, const GgufWriter& w) {
  for (const GgufWriter::Tensor& t : w.tensors()) {
    std::vector<float> values;
    if (t.type == GGML_TYPE_F16) {
      const auto* half = reinterpret_cast<const ggml_fp16_t*>(t.data.data());
      for (size_t i = 0; i < t.data.size() / 2; ++i) values.push_back(ggml_fp16_to_fp32(half[i]));
    } else if (t.type == GGML_TYPE_F32) {
      values.resize(t.data.size() / sizeof(float));
      std::memcpy(values.data(), t.data.data(), values.size() * sizeof(float));
    } else {
      continue;  // quantized: no float file says what its blocks hold
    }
    write_floats(dir.file(t.name + ".f32"), values);
  }
}

}  // namespace speech::fixtures
