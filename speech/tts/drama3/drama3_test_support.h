// Helpers of the DRAMA-3 text tests: a CPU backend, tensors written for the python references,
// and running a reference script.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/testing/gguf_writer.h"

namespace speech::drama3_test {

struct BackendFree {
  void operator()(ggml_backend_t b) const { ggml_backend_free(b); }
};
using BackendPtr = std::unique_ptr<ggml_backend, BackendFree>;

inline bool have_torch() {
  return std::system((std::string(TOVAMI_PYTHON) + " -c 'import torch, numpy' 2>/dev/null").c_str()) == 0;
}

inline void write_floats(const std::string& path, const std::vector<float>& values) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

inline void write_ints(const std::string& path, const std::vector<int32_t>& values) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

inline std::vector<float> read_floats(const std::string& path) {
  const std::vector<uint8_t> bytes = fixtures::read_file(path);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// Every F32 or F16 tensor of the writer as NAME.f32 (F16 widened).
inline void write_tensors(const fixtures::TempDir& dir, const fixtures::GgufWriter& w) {
  for (const fixtures::GgufWriter::Tensor& t : w.tensors()) {
    std::vector<float> values;
    if (t.type == GGML_TYPE_F16) {
      const auto* half = reinterpret_cast<const ggml_fp16_t*>(t.data.data());
      for (size_t i = 0; i < t.data.size() / 2; ++i) values.push_back(ggml_fp16_to_fp32(half[i]));
    } else if (t.type == GGML_TYPE_F32) {
      values.resize(t.data.size() / 4);
      std::memcpy(values.data(), t.data.data(), t.data.size());
    } else {
      continue;
    }
    write_floats(dir.file(t.name + ".f32"), values);
  }
}

inline int run_reference(const fixtures::TempDir& dir, const std::string& config, const std::string& mode) {
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                              "/speech/tts/drama3/drama3_text_reference.py' '" + dir.path().string() + "' '" + config +
                              "' " + mode;
  return std::system(command.c_str());
}

}  // namespace speech::drama3_test
