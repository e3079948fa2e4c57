#pragma once
// What tests that check our numbers against an independent Python reference share: the
// backend they start, the raw float files both sides read and write, and the check that the
// test's Python has the module the reference needs.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "speech/testing/gguf_writer.h"

namespace speech::fixtures {

struct BackendFree {
  void operator()(ggml_backend_t b) const { ggml_backend_free(b); }
};
using BackendHandle = std::unique_ptr<ggml_backend, BackendFree>;

// Native-endian float32 files, the references' exchange format.
void write_floats(const std::string& path, const std::vector<float>& values);
std::vector<float> read_floats(const std::string& path);

// Each F32 or F16 tensor of `w` as `<dir>/<name>.f32`, F16 widened to float32; quantized
// tensors are left out.
void write_tensors_as_floats(const TempDir& dir, const GgufWriter& w);

#ifdef TOVAMI_PYTHON
// Whether the tests' Python can import `module` (python3-torch, python3-numpy, ...).
inline bool python_has(const std::string& module) {
  return std::system((std::string(TOVAMI_PYTHON) + " -c 'import " + module + "' 2>/dev/null").c_str()) == 0;
}
#endif

}  // namespace speech::fixtures
