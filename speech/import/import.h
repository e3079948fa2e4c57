// Importing a publisher's checkpoint folder (safetensors, config files, tokenizer) straight into
// the engine's model file of a weight type, tensor by tensor, with no F32 file between.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace speech::import {

struct import_request {
  // The family's architecture name (qwen3-asr, silero-vad, qwen3-tts); empty: found from the
  // folder (config.json's model_type, or silero_vad_16k.safetensors).
  std::string family;
  // The checkpoint folder as the publisher ships it.
  std::string folder;
  // The model file to write; it appears only once complete (written beside it, then renamed).
  std::string out;
  // The weight type: f32, f16, q8_0, q6_k, q5_k or q4_k.
  std::string type;
  // "<owner>/<name>@<commit>", "<commit>" alone, or empty: then the folder's own, a Hugging Face
  // cache snapshot's name or a git clone's commit, and a folder that is neither is refused.
  std::string revision;
  // Row workers for the quantizer; 0 takes the machine's hardware threads.
  int threads = 0;
};

// Called after each tensor with the source bytes read so far and in all; false cancels, and
// import_checkpoint then returns false having written nothing.
using import_progress = std::function<bool(uint64_t done, uint64_t total)>;

// Writes `out` as the family's converter followed by `speech quantize --type TYPE` would, byte
// for byte. Throws std::runtime_error whose what() is one user-facing line naming the file and
// the fault. Returns false when `progress` cancelled.
bool import_checkpoint(const import_request& request, const import_progress& progress = {});

// The parts of the model file's name by GGUF's naming convention, as the checkpoint gives them
// (general.basename, size_label, finetune, version); reads the folder's files but no weights.
struct import_naming {
  std::string basename;
  std::string size_label;
  std::string finetune;
  std::string version;
};
import_naming import_name_of(const import_request& request);

// The family a checkpoint folder holds, from its config.json; throws as above when none fits.
std::string detect_family(const std::string& folder);

// The families import_checkpoint reads, by architecture name.
std::vector<std::string> imported_families();

}  // namespace speech::import
