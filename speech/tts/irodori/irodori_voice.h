// Irodori-TTS voices: reference recordings prepared for the codec (length, rate, one channel,
// loudness), joined latent frames, and the irodori-tts-voice files written of references or of
// an embedding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "speech/core/error.h"
#include "speech/core/model_file.h"

namespace speech {

class IrodoriCodec;

// The limits of reference recordings, from the model's keys.
struct ReferenceSettings {
  explicit ReferenceSettings(const ModelFile& file);
  double max_seconds = 0;
  double lufs = 0;
  bool normalize = true;
};

// The caller's loudness choice when a voice file is made of references.
struct LoudnessOptions {
  bool normalize = true;
  std::optional<double> lufs;
};

struct EncodedReference {
  std::vector<float> latent;
  // The mono recording's samples over its own rate.
  double seconds = 0;
  int32_t sample_rate = 0;
};

// What a voice file of references records besides its frames.
struct VoiceReferences {
  std::vector<std::pair<double, int32_t>> references;
  double lufs = 0;
  bool normalized = true;
  std::string device_kind;
};

// The tensors voice making loads: the codec's encoder and bottleneck.
bool is_codec_encoder_tensor(const std::string& name);

// The recording read, limited in length, at the codec's rate, mono, loudness-normalized or
// peak-limited, and encoded.
EncodedReference encode_reference_wave(IrodoriCodec& codec, const std::string& path, const ReferenceSettings& settings);
// The references' frames joined; refuses more than max_seconds of them, naming the parameter.
std::vector<float> join_references(const std::vector<EncodedReference>& references, int64_t latent_dim,
                                   uint32_t sample_rate, uint32_t hop_length, double max_seconds,
                                   const std::string& parameter);

// Written under a temporary name beside the voice path and renamed into place, so that a failed
// write leaves nothing behind and an earlier file there stays whole.
void write_irodori_voice_file(const std::string& voice_path, const std::vector<float>& latent, int64_t latent_dim,
                              const std::string& codec_sha256, const VoiceReferences& references);
void write_irodori_voice_from_embedding(const std::string& model_path, const std::vector<float>& values, size_t tokens,
                                        const std::string& voice_path);
void write_irodori_voice_from_references(const std::string& model_path, const std::vector<std::string>& paths,
                                         const LoudnessOptions& options, const std::string& voice_path,
                                         ggml_backend_t backend);

}  // namespace speech
