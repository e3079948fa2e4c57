// Writing a model's F32 file again in a smaller weight type (F16, Q8_0, Q6_K, Q5_K, Q4_K).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "speech/core/conventions.h"
#include "speech/core/gguf_bytes.h"
#include "speech/core/model_file.h"

namespace speech {

using HeaderRecord = gguf_bytes::header_record;

// A raw scan of a GGUF header.
struct HeaderScan {
  uint32_t version = 0;
  std::vector<HeaderRecord> keys;
  std::vector<HeaderRecord> tensors;
};

struct QuantizeOptions {
  // Row workers per tensor; 0 takes the machine's hardware threads.
  int threads = 0;
  // Receives the fraction done after each tensor; a false answer stops the run and leaves no
  // output (a file already at the output path stays as it was).
  std::function<bool(double fraction)> progress;
  // Gives F32 values of the tensor at `index` in the model file's order, from the value `first`
  // on (a block of whole rows), in place of reading them from the file: then the model file
  // need hold no more than its header, as an import writes it, so the weights are read from
  // their source a block at a time.
  std::function<void(int64_t index, uint64_t first, std::span<float> values)> read_tensor;
};

// Writes the copy of the model file at out_path, or raises. The output is written beside the
// target under a temporary name and takes the target's place only once the engine's own reader
// has accepted it, so a failed run never harms a file already there. Returns false when the
// progress callable stopped the run.
bool quantize_model_file(const std::string& model_path, const std::string& out_path, const WeightType& row,
                         const Layout& layout, const QuantizeOptions& options = {});

// The writer: writes the output to write_path (messages name out_path) and sets `created` once
// that file exists. Returns false when stopped by the progress callable.
bool write_quantized_file(const std::string& model_path, const std::string& out_path, const WeightType& row,
                          const Layout& layout, bool& created, const std::string& write_path,
                          const QuantizeOptions& options = {});

HeaderScan scan_gguf_header(std::span<const uint8_t> header, const std::string& model_path);

// Refuses a source whose tensors are not all F32.
void require_f32_weights(const gguf_context* keys, const GeneralInfo& info, const std::string& model_path,
                         const Layout& layout);

// The rows of `values` in `type`, converted by up to `threads` workers (0: hardware threads).
std::vector<uint8_t> quantize_rows(std::span<const float> values, int64_t row_length, ggml_type type,
                                   int threads = 0);

void write_bytes(FILE* file, std::span<const uint8_t> bytes, const std::string& out_path);

}  // namespace speech
