// The size of the model file `speech pull` makes of a publisher's checkpoint, estimated before
// anything is fetched from the checkpoint's shape (the dimensions its config files give): every
// tensor the family's file holds in the type the file's weight type gives it, and a bound on the
// header with the tokenizer's text taken from the source's own files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/store/catalog.h"
#include "speech/worker/json.h"

namespace speech::store {

struct SizeEstimate {
  uint64_t tensors = 0;  // the tensors' data, each padded to the file's alignment
  uint64_t header = 0;   // a bound on the keys and the tensors' descriptions
  uint64_t total() const { return tensors + header; }
};

// The families whose files are estimated from a shape.
bool estimates_family(const std::string& family);

// Qwen3-ASR: `shape` holds the publisher's "audio_config" and "text_config" objects (their
// num_mel_bins, d_model, encoder_layers, encoder_ffn_dim, downsample_hidden_size; vocab_size,
// hidden_size, intermediate_size, num_hidden_layers, num_attention_heads, num_key_value_heads,
// head_dim, tie_word_embeddings) and the feature extractor's "n_fft". Silero VAD: the STFT's
// "n_fft", the convolutions' output "channels" (four) and the LSTM's "hidden". `text_bytes` is what the
// source's files other than its weights hold (the tokenizer's vocabulary and merges). Throws
// std::runtime_error naming what the shape lacks.
SizeEstimate estimate_size(const std::string& family, const worker::JsonValue& shape, const std::string& type,
                           uint64_t text_bytes);

// The bytes of a source's files that are not weights (*.safetensors).
uint64_t source_text_bytes(const CatalogSource& source);

}  // namespace speech::store
