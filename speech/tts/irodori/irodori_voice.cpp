/*
 * Writes voice files, GGUF files with one f32 tensor, from recordings or from a learned embedding.
 * Recordings are read, resampled, levelled and encoded one by one by the model's codec, and their
 * latents are joined into a tensor named "latent". An embedding is only checked against the
 * model's speaker width and stored as "speaker". Both ways share the helpers that hold the tensor
 * and set the common keys, and most errors are tied to the argument that caused them.
 */
#include "speech/tts/irodori/irodori_voice.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "gguf.h"
#include "speech/core/devices.h"
#include "speech/core/file_io.h"
#include "speech/core/model_keys.h"
#include "speech/core/resampler.h"
#include "speech/core/wave.h"
#include "speech/tts/irodori/irodori_codec.h"
#include "speech/tts/irodori/irodori_loudness.h"
#include "speech/tts/irodori/irodori_file.h"

namespace speech {
namespace {

const std::string v = "irodori-tts-voice.";

// "%f" gives six decimals, 30 as "30.000000"; snprintf cuts a longer number to fit the 64 chars.
std::string fixed(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

// One f32 tensor in a context of its own, for the writer.
std::unique_ptr<ggml_context, GgmlContextDeleter> tensor_context(const std::vector<float>& values, const char* what) {
  // The pool holds the values, one tensor header and 64 bytes to spare, so it is meant for a
  // single tensor. The false is no_alloc: ggml reserves the data in the pool, which filled needs
  // for its copy.
  ggml_init_params params{values.size() * sizeof(float) + ggml_tensor_overhead() + 64, nullptr, false};
  ggml_context* context = ggml_init(params);
  if (!context) {
    throw Error(ErrorCode::out_of_memory, std::string("cannot hold the ") + what + " of a voice file in memory");
  }
  return std::unique_ptr<ggml_context, GgmlContextDeleter>(context);
}

// width is ggml's first dimension, so the values lie row after row: 96 values at width 32 make 3
// rows. The count must be a multiple of width, since the division drops a rest that the copy would
// still write.
ggml_tensor* filled(ggml_context* context, const char* name, const std::vector<float>& values, int64_t width) {
  ggml_tensor* t = ggml_new_tensor_2d(context, GGML_TYPE_F32, width, static_cast<int64_t>(values.size()) / width);
  ggml_set_name(t, name);
  std::memcpy(t->data, values.data(), values.size() * sizeof(float));
  return t;
}

std::unique_ptr<gguf_context, GgufDeleter> voice_keys(const std::string& source) {
  std::unique_ptr<gguf_context, GgufDeleter> gguf(gguf_init_empty());
  gguf_set_val_str(gguf.get(), key::architecture, "irodori-tts-voice");
  gguf_set_val_u32(gguf.get(), key::layout, irodori_voice_layout_number);
  gguf_set_val_str(gguf.get(), key::required_release, "0.8.0");
  gguf_set_val_str(gguf.get(), (v + "source").c_str(), source.c_str());
  return gguf;
}

}  // namespace

ReferenceSettings::ReferenceSettings(const ModelFile& file)
    : max_seconds(file.get_f32("irodori-tts.reference.max_seconds")),
      lufs(file.get_f32("irodori-tts.reference.lufs")),
      normalize(true) {}

bool is_codec_encoder_tensor(const std::string& name) {
  return name.rfind("codec.enc.", 0) == 0 || name.rfind("codec.bottleneck.", 0) == 0;
}

std::vector<float> join_references(const std::vector<EncodedReference>& references, int64_t latent_dim,
                                   uint32_t sample_rate, uint32_t hop_length, double max_seconds,
                                   const std::string& parameter) {
  std::vector<float> joined;
  for (const EncodedReference& r : references) joined.insert(joined.end(), r.latent.begin(), r.latent.end());
  // Computed in doubles, so that the product can't overflow 32 bits and a part frame counts as
  // one: 44100 Hz for 30 s at a hop of 2048 is 645.996, hence 646 frames. References that each fit
  // alone can still be too long together.
  const auto limit = static_cast<int64_t>(std::ceil(static_cast<double>(sample_rate) * max_seconds / hop_length));
  const auto frames = static_cast<int64_t>(joined.size()) / latent_dim;
  if (frames > limit) {
    throw Error(ErrorCode::out_of_range,
                "the references are " + std::to_string(frames) +
                    " frames of the codec together and a voice takes at most " + std::to_string(limit) + ", " +
                    fixed(max_seconds) + " s; give shorter references",
                parameter);
  }
  return joined;
}

void write_irodori_voice_file(const std::string& voice_path, const std::vector<float>& latent, int64_t latent_dim,
                              const std::string& codec_sha256, const VoiceReferences& refs) {
  auto context = tensor_context(latent, "latent");
  ggml_tensor* tensor = filled(context.get(), "latent", latent, latent_dim);
  auto gguf = voice_keys("references");
  gguf_set_val_str(gguf.get(), (v + "codec_sha256").c_str(), codec_sha256.c_str());
  std::vector<float> seconds;
  std::vector<int32_t> rates;
  for (const auto& [s, r] : refs.references) {
    seconds.push_back(static_cast<float>(s));
    rates.push_back(r);
  }
  gguf_set_arr_data(gguf.get(), (v + "references.seconds").c_str(), GGUF_TYPE_FLOAT32, seconds.data(), seconds.size());
  gguf_set_arr_data(gguf.get(), (v + "references.sample_rates").c_str(), GGUF_TYPE_INT32, rates.data(), rates.size());
  gguf_set_val_bool(gguf.get(), (v + "normalized").c_str(), refs.normalized);
  // The loudness is stored only if it was applied, so a reader has to look at "normalized" first.
  if (refs.normalized) gguf_set_val_f32(gguf.get(), (v + "lufs").c_str(), static_cast<float>(refs.lufs));
  gguf_set_val_str(gguf.get(), (v + "device_kind").c_str(), refs.device_kind.c_str());
  // gguf keeps a pointer to the values and doesn't copy them, so context has to live until the
  // file is written.
  gguf_add_tensor(gguf.get(), tensor);
  // No parameter is named here, as write_irodori_voice_from_references wraps this call and names
  // voice_path itself.
  write_gguf_renamed(gguf.get(), voice_path, "");
}

void write_irodori_voice_from_embedding(const std::string& model_path, const std::vector<float>& values, size_t tokens,
                                        const std::string& voice_path) {
  const std::shared_ptr<ModelFile> model =
      with_error_parameter("model_path", [&] { return ModelFile::open(model_path, irodori_tts_layout()); });
  const uint32_t d = model->get_u32("irodori-tts.speaker.dim");
  // Has to come before the message below, which divides by tokens.
  if (tokens == 0) throw std::invalid_argument("an embedding of no tokens reached the voice writer");
  // With a width of 512, 3 tokens need 1536 values; 2304 would be reported as 768 a token.
  if (values.size() != tokens * d) {
    throw Error(ErrorCode::invalid_argument,
                "the embedding has " + std::to_string(values.size() / tokens) + " values a token, and " +
                    model->get_string(key::name) + "'s speaker condition " + std::to_string(d) +
                    "; give an embedding learned against this model",
                "embedding");
  }
  auto context = tensor_context(values, "embedding");
  ggml_tensor* tensor = filled(context.get(), "speaker", values, d);
  auto gguf = voice_keys("embedding");
  gguf_set_val_str(gguf.get(), (v + "model").c_str(), model->get_string(key::source_url).c_str());
  gguf_add_tensor(gguf.get(), tensor);
  write_gguf_renamed(gguf.get(), voice_path, "voice_path");
}

EncodedReference encode_reference_wave(IrodoriCodec& codec, const std::string& path, const ReferenceSettings& settings) {
  const WaveAudio audio = read_wave_file(path);
  std::unique_ptr<Resampler> resampler;
  try {
    // Built inside the try so that a sample rate it refuses is reported with the path; the pointer
    // lets it outlive the block.
    resampler = std::make_unique<Resampler>(audio.sample_rate, static_cast<int32_t>(codec.sample_rate()), resampler_high);
  } catch (const std::invalid_argument& e) {
    throw Error(ErrorCode::invalid_argument, path + ": " + e.what());
  }
  std::vector<float> samples = audio.mono();
  EncodedReference r;
  r.sample_rate = audio.sample_rate;
  // Counts mono samples at the file's own rate, 441000 at 44100 Hz being 10 s, so it has to
  // precede the resampling. A file that is too long is refused before that work.
  r.seconds = static_cast<double>(samples.size()) / audio.sample_rate;
  if (r.seconds > settings.max_seconds) {
    throw Error(ErrorCode::out_of_range, path + " is " + fixed(r.seconds) + " s long; a reference voice is at most " +
                                             fixed(settings.max_seconds) + " s");
  }
  samples = resampler->process(std::move(samples));
  samples = settings.normalize ? normalize_loudness(samples, codec.sample_rate(), settings.lufs)
                               : limit_peak(std::move(samples));
  r.latent = codec.encode(samples, 100);
  return r;
}

void write_irodori_voice_from_references(const std::string& model_path, const std::vector<std::string>& paths,
                                         const LoudnessOptions& options, const std::string& voice_path,
                                         ggml_backend_t backend) {
  // Only the tensors that pass is_codec_encoder_tensor are loaded. model is declared before codec,
  // which is built on it, and so outlives it.
  const std::shared_ptr<ModelFile> model = with_error_parameter(
      "model_path", [&] { return ModelFile::load(model_path, backend, irodori_tts_layout(), is_codec_encoder_tensor); });
  IrodoriCodec codec(*model, backend);
  ReferenceSettings settings(*model);
  // Switching normalization off wins over a given loudness, which is then ignored; with neither,
  // the model file's own loudness holds.
  if (!options.normalize) {
    settings.normalize = false;
  } else if (options.lufs) {
    settings.lufs = *options.lufs;
  }
  VoiceReferences refs;
  refs.device_kind = device_kind_name(backend);
  refs.lufs = settings.lufs;
  refs.normalized = settings.normalize;
  // Errors name reference_path for a single path and references for any other count.
  const std::string name = paths.size() == 1 ? "reference_path" : "references";
  std::vector<EncodedReference> encoded;
  for (const std::string& path : paths) {
    encoded.push_back(with_error_parameter(name, [&] { return encode_reference_wave(codec, path, settings); }));
    refs.references.emplace_back(encoded.back().seconds, encoded.back().sample_rate);
  }
  const std::vector<float> latent =
      join_references(encoded, codec.latent_dim(), codec.sample_rate(), codec.hop_length(), settings.max_seconds, name);
  with_error_parameter("voice_path", [&] {
    write_irodori_voice_file(voice_path, latent, codec.latent_dim(), codec.codec_sha256(), refs);
  });
}

}  // namespace speech
