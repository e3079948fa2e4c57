// DRAMA-3 voices: reference recordings with their transcripts, speaker numbers and codec codes,
// stored as drama3-voice files (GGUF keys, no tensors) and turned into prompt turns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "speech/core/model_file.h"
#include "speech/tts/drama3/drama3_prompt.h"

namespace speech {

struct Drama3Reference {
  int32_t speaker = 0;
  // Without speaker tags.
  std::string transcript;
  // Codebook-major: frames codes of codebook 0, then frames of each residual codebook.
  std::vector<int32_t> codes;
  int64_t frames = 0;
};

// One entry of what a voice is made of.
struct Drama3ReferenceSource {
  // 0: a WAVE recording; otherwise a drama3-voice file.
  uint8_t kind = 0;
  std::string path;
  std::optional<std::string> transcript;
  std::optional<int32_t> speaker;
};

inline constexpr const char* kDrama3VoiceAdvice = "make it again with speech voice from its WAVE files and their transcripts";

// Loads the codec from the model, encodes the recordings and writes the voice file.
void write_drama3_voice(const std::string& model_path, const std::vector<Drama3ReferenceSource>& sources,
                        const std::string& voice_path, ggml_backend_t backend);
// Written under a temporary name and renamed into place, so a failed write leaves nothing.
void write_drama3_voice_file(const std::string& voice_path, const std::vector<Drama3Reference>& references,
                             const std::string& codec_sha256, const std::string& device_kind);
// Opens, checks against the model and reads a voice file.
std::vector<Drama3Reference> read_drama3_voice(const std::string& voice_path, const ModelFile& model);
// The layout function voice files are opened under; a voice file holds no tensors.
std::vector<TensorSpec> check_drama3_voice(const ModelFile& model, const ModelFile& voice);
Layout drama3_voice_layout(const ModelFile& model);

std::vector<Drama3Turn> tag_reference_transcripts(const std::vector<Drama3Reference>& references);
// "speaker 1", "speakers 0 and 1", "speakers 0, 2 and 5".
std::string describe_speakers(const std::vector<Drama3Reference>& references);

}  // namespace speech
