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
#include "speech/testing/reference.h"

namespace speech::drama3_test {

using BackendPtr = fixtures::BackendHandle;
using fixtures::read_floats;
using fixtures::write_floats;

inline bool have_torch() { return fixtures::python_has("torch, numpy"); }

// Writes bare 4-byte values in the machine's byte order with no count or shape, so three values
// make a 12-byte file and the reader must know the shape already.
inline void write_ints(const std::string& path, const std::vector<int32_t>& values) {
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // script started next reads it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

// Waits for the script to finish; 0 means it succeeded.
inline int run_reference(const fixtures::TempDir& dir, const std::string& config, const std::string& mode) {
  // Single quotes keep spaces and double quotes inside one argument; mode goes bare, so it must be
  // one plain word.
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                              "/speech/tts/drama3/drama3_text_reference.py' '" + dir.path().string() + "' '" + config +
                              "' " + mode;
  return std::system(command.c_str());
}

}  // namespace speech::drama3_test
